// The repository summary: the statistics of one file set for an
// administrator (sizes, points, events, record size classes, event-count
// classes, intervals, the most active points).
//
// The key file is walked twice in key order, one 5096-byte node read at a
// time with one node buffer per tree level. The first walk counts the
// points and finds the largest event count D of a point, from which the
// event-count classes follow; the second gathers the figures. The counts of
// an active record come from its cache slot, read without the arc-control
// lock as the readers do. arc.key and arc.dat are held read-locked for the
// call, so that maintenance cannot change them meanwhile; the walks are
// made again when the archiving process changed the key file under them.
//
// Damaged key files never make a walk loop or read past a buffer: it reads
// at most as many nodes as the file can hold and descends at most
// kMaxDepth levels; a node not read whole, with a bad entry count or leaf
// flag, keys out of point order, a point id not positive, or an active
// record without a sound cache slot ends it with -2114.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "archive/consistency.h"
#include "archive/engine.h"
#include "archive/file_io.h"
#include "archive/format.h"
#include "connection/connection.h"
#include "connection/lock_tags.h"
#include "write/kor_file.h"
#include "zeluser.h"

namespace zel {
namespace {

constexpr int kNodeLength = static_cast<int>(KeyNode::kEncodedLength);
constexpr int kEntryLength = static_cast<int>(KeyEntry::kEncodedLength);
constexpr int kMaxDepth = 16;  // 127-entry nodes never come near it
constexpr int kSizeClasses = 9;
constexpr int kEventClasses = 5;
constexpr int32_t kSmallestClassSize = 256;

// What the walks take from one key entry (one record).
struct Record {
  int32_t point_id = 0;
  int64_t events = 0;
  int64_t allocated = 0;
  int64_t used = 0;
  kor_time first_time{0, 0};
  kor_time last_time{0, 0};
};

// The figures of one point, summed over its records.
struct Point {
  int32_t point_id = 0;
  int64_t events = 0;
  int64_t allocated = 0;
  int64_t used = 0;
  int64_t data_bytes = 0;
  kor_time first_time{0, 0};
  kor_time last_time{0, 0};
};

float Percent(int64_t used, int64_t allocated) {
  return allocated == 0 ? 0.0f : static_cast<float>(static_cast<double>(used) * 100.0 / static_cast<double>(allocated));
}

// The key file's entries in key order, each handed to visit(const Record&),
// which returns false to fail the walk.
template <typename Visit>
class KeyWalk {
 public:
  KeyWalk(int repository, int handle, int64_t key_size, Visit& visit)
      : repository_(repository), handle_(handle), nodes_left_(key_size / kNodeLength + 1), visit_(visit) {}

  // From the root node already read.
  bool Run(const char* root) { return Node(root, 0); }

 private:
  // A node read whole with a sound entry count and leaf flag.
  bool Read(int32_t ref, char* node) {
    if (nodes_left_-- <= 0) return false;
    if (!ReadExactAt(handle_, DecodeNodeRef(ref), node, kNodeLength).ok()) return false;
    return KeyNode::IsSound(node);
  }

  bool Node(const char* node, int depth) {
    const int32_t count = DecodeInt32(node + KeyNode::kCountOffset);
    const bool leaf = DecodeInt32(node + KeyNode::kLeafOffset) == 1;
    char child[kNodeLength];
    for (int i = 0; i <= count; ++i) {
      if (!leaf) {
        const int32_t ref = DecodeInt32(node + KeyNode::kChildrenOffset + 4 * i);
        if (depth >= kMaxDepth || !Read(ref, child) || !Node(child, depth + 1)) return false;
      }
      if (i < count && !Entry(node + KeyNode::kEntriesOffset + i * kEntryLength)) return false;
    }
    return true;
  }

  bool Entry(const char* bytes) {
    zel_key_entry e;
    KeyEntry::Decode(bytes, &e);
    if (e.point_id <= 0 || e.point_id < last_point_) return false;
    last_point_ = e.point_id;
    Record r;
    r.point_id = e.point_id;
    r.first_time = e.first_time;
    if (e.last_time.seconds != -1) {
      r.events = e.event_count;
      r.allocated = DecodeRecRefSize({e.addr_low, e.size_high});
      r.used = e.used;
      r.last_time = e.last_time;
    } else if (!FromCache(&r, RecRef{e.addr_low, e.size_high})) {
      return false;
    }
    return visit_(r);
  }

  // The active record's counts from the point's cache slot, which must
  // carry the point and this record (matched by its address) and a tail
  // within the slot.
  bool FromCache(Record* r, RecRef record) const {
    int32_t slot = -1;
    CacheSlotWords w;
    if (zel_find_cache_slot(repository_, r->point_id, &slot) != 1 ||
        !ReadCacheSlot(repository_, r->point_id, slot, &w) || w.point_id != r->point_id ||
        !SameRecRef(w.record, record) || w.tail_length < 0 ||
        w.tail_length > CacheRecordSize(repository_)) {
      return false;
    }
    r->events = w.event_count;
    r->allocated = DecodeRecRefSize(w.record);
    r->used = int64_t{w.used} + w.tail_length;
    r->last_time = w.last_time;
    return true;
  }

  int repository_;
  int handle_;
  int64_t nodes_left_;
  Visit& visit_;
  int32_t last_point_ = 0;
};

template <typename Visit>
bool WalkKeys(int repository, int handle, int64_t key_size, const char* root, Visit& visit) {
  KeyWalk<Visit> walk(repository, handle, key_size, visit);
  return walk.Run(root);
}

// The second walk's running figures and the finish of each point.
class Gather {
 public:
  Gather(zel_summary* s, int64_t max_events, int32_t top_size, int64_t* top_events)
      : s_(s), top_size_(top_size), top_events_(top_events) {
    // Event-count classes from D with q = D / 5 by a running bound.
    const int64_t q = max_events / kEventClasses;
    int64_t bound = 0;
    lowest_[0] = 0;
    for (int k = 1; k < kEventClasses; ++k) {
      bound += q;
      highest_[k - 1] = bound;
      bound += 1;
      lowest_[k] = bound;
    }
    highest_[kEventClasses - 1] = max_events;
  }

  bool operator()(const Record& r) {
    events_ += r.events;
    allocated_ += r.allocated;
    used_ += r.used;
    for (int i = 0; i < kSizeClasses; ++i) {
      if (r.allocated == int64_t{kSmallestClassSize} << i) records_[i] += 1;
    }
    if (r.point_id != point_.point_id) {
      if (point_.point_id != 0) Finish(false);
      point_ = Point{};
      point_.point_id = r.point_id;
      point_.first_time = r.first_time;
    }
    point_.events += r.events;
    point_.allocated += r.allocated;
    point_.used += r.used;
    point_.data_bytes += r.used - static_cast<int64_t>(RecordHeader::kEncodedLength);
    point_.last_time = r.last_time;
    return true;
  }

  // Finishes the last point and writes the classes and the means.
  void End(int64_t points) {
    if (point_.point_id != 0) Finish(true);
    for (int k = 0; k < kEventClasses; ++k) {
      s_->event_classes[k] = {EncodeLargeValue(lowest_[k]), EncodeLargeValue(highest_[k]),
                              EncodeLargeValue(class_points_[k])};
    }
    for (int i = 0; i < kSizeClasses; ++i) {
      s_->size_classes[i] = {kSmallestClassSize << i, EncodeLargeValue(records_[i])};
    }
    s_->average_interval = static_cast<float>(interval_sum_ / static_cast<double>(points));
    s_->average_bytes = static_cast<float>(bytes_sum_ / static_cast<double>(points));
  }

  int64_t events() const { return events_; }
  int64_t allocated() const { return allocated_; }
  int64_t used() const { return used_; }

 private:
  void Finish(bool last) {
    const Point& p = point_;
    // A point without events has no bytes per event: it counts 0.
    const double bytes = p.events > 0 ? static_cast<double>(p.data_bytes) / static_cast<double>(p.events) : 0.0;
    bytes_sum_ += bytes;
    if (p.events > 1 || (last && p.events == 1)) {
      const double interval =
          p.events == 1 ? 1.0 : kor_time_diff(&p.last_time, &p.first_time) / static_cast<double>(p.events - 1);
      interval_sum_ += interval;
      Offer(interval, bytes);
    }
    int k = kEventClasses - 1;
    while (k > 0 && lowest_[k] > p.events) --k;
    class_points_[k] += 1;
  }

  // Enters the point before the first entry with fewer events (after those
  // with as many); the last one drops off a full list.
  void Offer(double interval, double bytes) {
    int pos = 0;
    while (pos < filled_ && top_events_[pos] >= point_.events) ++pos;
    if (pos >= top_size_) return;
    const int moved = (filled_ < top_size_ ? filled_ : top_size_ - 1) - pos;
    zel_summary_top_point* top = s_->top_points;
    std::memmove(top + pos + 1, top + pos, sizeof *top * static_cast<size_t>(moved));
    std::memmove(top_events_ + pos + 1, top_events_ + pos, sizeof *top_events_ * static_cast<size_t>(moved));
    if (filled_ < top_size_) ++filled_;
    top[pos] = {point_.point_id,
                static_cast<float>(interval),
                static_cast<float>(bytes),
                EncodeLargeValue(point_.events),
                static_cast<float>(point_.allocated),
                static_cast<float>(point_.used),
                Percent(point_.used, point_.allocated)};
    top_events_[pos] = point_.events;
  }

  zel_summary* s_;
  int32_t top_size_;
  int64_t* top_events_;
  int32_t filled_ = 0;
  int64_t lowest_[kEventClasses] = {};
  int64_t highest_[kEventClasses] = {};
  int64_t class_points_[kEventClasses] = {};
  int64_t records_[kSizeClasses] = {};
  int64_t events_ = 0, allocated_ = 0, used_ = 0;
  double interval_sum_ = 0.0, bytes_sum_ = 0.0;
  Point point_;
};

// A file of the file set opened read only, read-locked when asked; the
// lock is released before the file is closed.
class SetFile {
 public:
  ~SetFile() { Close(); }
  // 0, open_failure or lock_failure.
  int Open(int repository, int fileset, const char* name, bool lock, int open_failure, int lock_failure) {
    char path[kFilesetPathBufferSize];
    if (!BuildFilesetPath(repository, fileset, name, path)) return open_failure;
    file_ = KorFile(path, KOR_MODE_READ, 0);
    if (!file_.ok()) return open_failure;
    if (lock && kor_lockf_read(file_.handle()) != 0) return lock_failure;
    locked_ = lock;
    return ZEL_OK;
  }
  int handle() const { return file_.handle(); }
  int64_t Size() const { return file_.Size(); }
  void Close() {
    if (locked_) kor_unlockf(file_.handle());
    locked_ = false;
    file_.Close();
  }

 private:
  KorFile file_;
  bool locked_ = false;
};

// A time whose seconds are -1 and whose microseconds stay as they were.
void OpenEnded(kor_time* t) { t->seconds = -1; }

// Steps 3 to 11: the files, the sizes and the two walks.
int SummarizeFiles(int r, int f, int max_top, zel_summary* s) {
  SetFile key, data;
  if (int st = key.Open(r, f, "arc.key", true, ZEL_KEY_OPEN, ZEL_KEY_SEARCH); st != ZEL_OK) return st;
  if (int st = data.Open(r, f, "arc.dat", true, ZEL_DATA_OPEN, ZEL_DATA_READ); st != ZEL_OK) return st;
  char data_header[DataFileHeader::kEncodedLength];
  if (!ReadExactAt(data.handle(), 0, data_header, sizeof data_header).ok()) return ZEL_DATA_READ;

  const int64_t data_size = data.Size(), key_size = key.Size();
  int64_t byte_size = 0;
  {
    SetFile bytes;
    if (int st = bytes.Open(r, f, "arc.byte", false, ZEL_BYTE_OPEN, ZEL_BYTE_OPEN); st != ZEL_OK) return st;
    byte_size = bytes.Size();
  }
  s->data_size = EncodeLargeValue(data_size);
  s->key_size = EncodeLargeValue(key_size);
  s->byte_size = EncodeLargeValue(byte_size);
  s->total_size = EncodeLargeValue(data_size + key_size + byte_size);

  KeyFileHeader key_header;
  char root[kNodeLength];
  if (!ReadStructAt(key.handle(), 0, &key_header).ok() ||
      !ReadExactAt(key.handle(), key_header.RootOffset(), root, kNodeLength).ok()) {
    return ZEL_KEY_SEARCH;
  }
  if (!KeyNode::IsSound(root)) return ZEL_COUNT_MISMATCH;

  // First walk: the points and the largest event count of a point.
  int64_t points = 0, max_events = 0, point_events = 0;
  int32_t current = 0;
  auto count = [&](const Record& rec) {
    if (rec.point_id != current) {
      current = rec.point_id;
      points += 1;
      point_events = 0;
    }
    point_events += rec.events;
    if (point_events > max_events) max_events = point_events;
    return true;
  };
  if (!WalkKeys(r, key.handle(), key_size, root, count)) return ZEL_COUNT_MISMATCH;
  if (points == 0) return ZEL_SUMMARY_FAILED;

  const int64_t top_size = max_top < 0 ? 0 : (max_top < points ? max_top : points);
  std::unique_ptr<int64_t[]> top_events(new (std::nothrow) int64_t[static_cast<size_t>(top_size) + 1]);
  auto* top = static_cast<zel_summary_top_point*>(std::calloc(static_cast<size_t>(top_size) + 1, sizeof(zel_summary_top_point)));
  if (!top_events || top == nullptr) {
    std::free(top);
    return ZEL_NO_MEMORY;
  }
  s->top_points = top;

  s->zero_184 = 0;
  s->average_interval = s->average_bytes = 0.0f;
  s->events = 0;
  s->allocated = s->used = s->percent_used = 0.0f;
  Gather gather(s, max_events, static_cast<int32_t>(top_size), top_events.get());
  if (!WalkKeys(r, key.handle(), key_size, root, gather)) return ZEL_COUNT_MISMATCH;
  gather.End(points);
  data.Close();
  key.Close();

  s->points = static_cast<int32_t>(points < INT32_MAX ? points : INT32_MAX);
  s->events = EncodeLargeValue(gather.events());
  s->allocated = static_cast<float>(gather.allocated());
  s->used = static_cast<float>(gather.used());
  s->percent_used = Percent(gather.used(), gather.allocated());
  return ZEL_OK;
}

}  // namespace
}  // namespace zel

extern "C" int zel_summary_local(int repository, int fileset, int max_top, zel_summary* summary) {
  using namespace zel;
  if (!IsOpen()) return ZEL_NOT_OPEN;
  int r = 0;
  if (const int s = CheckRepository16(repository, &r); s != ZEL_OK) return s;
  if (summary == nullptr) return ZEL_OK;
  summary->top_points = nullptr;
  int f = 0;
  if (const int s = CheckFileset16(fileset, Repository(r).rep_data->fileset_count, &f); s != ZEL_OK) return s;

  kor_time start{0, 0}, end{0, 0};
  if (zelsys_lock_archives2(r, tag::kSummaryLocal) != 0) return ZEL_LOCK_FAILED;
  const arc_data& set = Repository(r).arc_data[f];
  const bool mounted = (set.fileset_flags & ZEL_FILESET_MOUNTED) != 0;
  if (mounted) {
    start = set.fileset_start;
    end = set.fileset_end;
  }
  if (zelsys_unlock_archives(r) != 0) return ZEL_LOCK_FAILED;
  if (!mounted) return ZEL_NOT_MOUNTED;

  // The walks read the key file and the cache table while the archiving
  // process may change them: they are made again until they come from one
  // moment of the key file and the file sets (archive/consistency.h). The
  // counts of the active records are those of the moment each is read.
  StableRead stable(r, 0, kWatchGeneration | kWatchTables, /*may_lock=*/true);
  int status = ZEL_OK;
  do {
    if (const int b = stable.Begin(); b != ZEL_OK) return b;
    std::free(summary->top_points);
    summary->top_points = nullptr;
    status = SummarizeFiles(r, f, max_top, summary);
  } while (!stable.Stable());
  if (status != ZEL_OK) return status;

  summary->repository = r;
  summary->fileset = f;
  summary->start = start;
  if (end.seconds == 0) {
    OpenEnded(&summary->duration);
    OpenEnded(&summary->end);
  } else {
    kor_time duration = end;
    kor_time_subtract(&duration, &start);
    summary->duration = duration;
    summary->end = end;
  }
  return ZEL_OK;
}

extern "C" int zel_free_summary_local(zel_summary* summary) {
  if (summary == nullptr) return ZEL_OK;
  std::free(summary->top_points);
  summary->top_points = nullptr;
  return ZEL_OK;
}
