// The filer's public face: opening on a repository, the calls of filer.h,
// and closing. The steps themselves live in append.cc, records.cc,
// fileset.cc and resume.cc.
#include "archiver/filer.h"

#include <utility>

#include "archive/format.h"
#include "archive/key_journal.h"
#include "archiver/filer_impl.h"
#include "connection/connection.h"
#include "write/value_encoder.h"
#include "zelstatus.h"

namespace zel::filer {
namespace {

int CheckOptions(const FilerOptions& o, const rep_data& rep) {
  if (!IsValidRecordSize(o.record_size)) return ZEL_BAD_ARGUMENT;
  if (!EventLayout::From(o.layout_flags, 0).valid) return ZEL_BAD_ARGUMENT;
  if (o.byte_file_threshold < 0) return ZEL_BAD_ARGUMENT;
  if (o.tail_size < 0 || o.tail_size > rep.cache_record_size) return ZEL_BAD_ARGUMENT;
  return ZEL_OK;
}

// The active file set: mounted, with a path, holding data (start seconds
// not 0) and with an open end. Among several (a damaged table) the one with
// the latest start. A mounted set that holds no data is not taken for it.
int FindActive(const rep_entry& rep) {
  int found = -1;
  for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
    const arc_data& set = rep.arc_data[f];
    if ((set.fileset_flags & ZEL_FILESET_MOUNTED) == 0 || set.fileset_path[0] == '\0' ||
        set.fileset_start.seconds == 0 || set.fileset_end.seconds != 0) {
      continue;
    }
    if (found < 0 || kor_time_gt(&set.fileset_start, &rep.arc_data[found].fileset_start)) found = f;
  }
  return found;
}

// Ends the changes of one call of the filer on every path: the words that
// the call made odd become even and the writer lock is released.
class CallSpan {
 public:
  explicit CallSpan(Filer::Impl* impl) : impl_(impl) {}
  ~CallSpan() { impl_->span.End(); }
  CallSpan(const CallSpan&) = delete;
  CallSpan& operator=(const CallSpan&) = delete;

 private:
  Filer::Impl* impl_;
};

}  // namespace

Filer::Impl::Impl(int repository_index, const FilerOptions& opts, rep_entry* rep_entry_ptr,
                  zel_shm_view* shm_view)
    : repository(repository_index),
      options(opts),
      rep(rep_entry_ptr),
      view(shm_view),
      span(repository_index),
      cache(repository_index, rep_entry_ptr, &span),
      journal(KeyJournalOf(repository_index)),
      tail_capacity(opts.tail_size > 0 ? opts.tail_size
                                       : rep_entry_ptr->rep_data->cache_record_size),
      scratch(new char[kScratchLength]()),
      byte_record(new char[kRecRefSizeMask + 1]()),
      encoded(new char[kEncodeBuffer]()) {}

Filer::Filer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Filer::~Filer() {
  if (impl_ != nullptr && !impl_->closed) Close();
}

namespace {

// What every open shares: the checks, the process registered as the
// repository's writer, one span for the open's changes, the registration
// dropped again when the open fails. open_step(impl, rep) is the open's
// own work, run in the span; *out is set only on success.
template <typename OpenStep>
int OpenImpl(int repository, const FilerOptions& options, OpenStep open_step,
             std::unique_ptr<Filer::Impl>* out) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  int index = -1;
  if (int s = CheckRepository32(repository, &index); s != ZEL_OK) return s;
  rep_entry* rep = &Repository(index);
  if (int s = CheckOptions(options, *rep->rep_data); s != ZEL_OK) return s;
  auto impl = std::make_unique<Filer::Impl>(index, options, rep, View());
  // This process becomes the repository's writer; what a writer that died
  // before it left half published is published no more.
  if (int s = RegisterWriter(index); s != ZEL_OK) return s;
  int s = ZEL_OK;
  {
    CallSpan call(impl.get());
    int active = -1;
    {
      ArchivesHold lock(index);
      if (!lock.ok()) {
        s = ZEL_LOCK_FAILED;
      } else {
        active = FindActive(*rep);
      }
    }
    if (s == ZEL_OK) s = open_step(impl.get(), active);
  }
  if (s != ZEL_OK) {
    impl->closed = true;
    UnregisterWriter(index);
    return s;
  }
  *out = std::move(impl);
  return ZEL_OK;
}

}  // namespace

int Filer::Open(int repository, const FilerOptions& options, std::unique_ptr<Filer>* out,
                int first_fileset) {
  if (out == nullptr) return ZEL_BAD_ARGUMENT;
  std::unique_ptr<Impl> impl;
  const int s = OpenImpl(
      repository, options,
      [first_fileset](Impl* i, int active) {
        return active >= 0 ? i->OpenActive(active) : i->OpenFirst(first_fileset);
      },
      &impl);
  if (s == ZEL_OK) out->reset(new Filer(std::move(impl)));
  return s;
}

int Filer::OpenContinuing(int repository, const FilerOptions& options, int next,
                          std::unique_ptr<Filer>* out) {
  if (out == nullptr) return ZEL_BAD_ARGUMENT;
  std::unique_ptr<Impl> impl;
  const int s = OpenImpl(
      repository, options,
      [next](Impl* i, int active) { return active >= 0 ? int{ZEL_BAD_ARGUMENT} : i->OpenContinuing(next); },
      &impl);
  if (s == ZEL_OK) out->reset(new Filer(std::move(impl)));
  return s;
}

int Filer::Append(int point_id, const kor_sample& sample, bool force_byte_file) {
  if (int s = impl_->Usable(); s != ZEL_OK) return s;
  CallSpan call(impl_.get());
  int length = 0;
  if (int s = EncodeValue(sample.value, impl_->encoded.get(), kEncodeBuffer, &length);
      s != ZEL_OK) {
    return s;
  }
  return impl_->AppendEvent(point_id, sample.data_type, sample.time, sample.status,
                            sample.substatus, impl_->encoded.get(), length, force_byte_file);
}

int Filer::AppendEncoded(int point_id, int data_type, const kor_time& time, int32_t status,
                         int32_t substatus, const void* data, int length, bool force_byte_file) {
  if (int s = impl_->Usable(); s != ZEL_OK) return s;
  CallSpan call(impl_.get());
  return impl_->AppendEvent(point_id, data_type, time, status, substatus, data, length,
                            force_byte_file);
}

int Filer::SetSequence(int point_id, int32_t next_sequence) {
  if (int s = impl_->Usable(); s != ZEL_OK) return s;
  if (next_sequence < 0) return ZEL_BAD_ARGUMENT;
  int status = ZEL_OK;
  PointState* p = impl_->Point(point_id, &status);
  if (p == nullptr) return status;
  if (p->has_events) return ZEL_BAD_ARGUMENT;
  p->first_sequence = next_sequence;
  return ZEL_OK;
}

int Filer::Flush() {
  if (int s = impl_->Usable(); s != ZEL_OK) return s;
  CallSpan call(impl_.get());
  for (auto& [id, p] : impl_->points) {
    if (!p.active) continue;
    if (int s = impl_->FlushTail(&p); s != ZEL_OK) return impl_->Fail(s);
  }
  return ZEL_OK;
}

int Filer::Sync() {
  if (int s = Flush(); s != ZEL_OK) return s;
  return impl_->Fail(impl_->files.Sync());
}

int Filer::CloseRecord(int point_id) {
  if (int s = impl_->Usable(); s != ZEL_OK) return s;
  CallSpan call(impl_.get());
  auto it = impl_->points.find(point_id);
  if (it == impl_->points.end() || !it->second.active) return ZEL_OK;
  return impl_->Fail(impl_->CloseActive(&it->second, /*release_slot=*/true));
}

int Filer::Shift(int next, const kor_time* gap_start) {
  if (int s = impl_->Usable(); s != ZEL_OK) return s;
  CallSpan call(impl_.get());
  return impl_->DoShift(next, gap_start);
}

int Filer::Close() {
  if (impl_->closed) return ZEL_BAD_ARGUMENT;
  // After a failed change Flush writes nothing and returns the failure:
  // the files are left as it left them, for the archive check.
  const int s = Flush();
  impl_->files.Close();
  impl_->closed = true;
  const int u = UnregisterWriter(impl_->repository);
  return s != ZEL_OK ? s : u;
}

int64_t Filer::active_size() const {
  const FilesetFiles& f = impl_->files;
  if (!f.is_open()) return 0;
  const int64_t key = kor_lseek64(f.key(), 0, 0, 2);
  return f.last_address() + f.byte_end() + (key > 0 ? key : 0);
}

bool Filer::active_has_events() const { return impl_->has_events; }

int Filer::repository() const { return impl_->repository; }

int Filer::active_fileset() const { return impl_->active; }

}  // namespace zel::filer
