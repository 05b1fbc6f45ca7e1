/*
 * Builds one small repository with a known history, then lets a caller damage it and put it back
 * between runs. Build opens the instance, defines two maps, has a child process file events into
 * both file sets, queues three values and takes the snapshot last, so that the snapshot holds all
 * of it. The snapshot fills files_, image_ and sizes_: Restore writes the first two back, and Flip
 * uses the third to keep damage inside its target.
 */
#include "fuzz/filed_repository.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/coding.h"
#include "archive/file_io.h"
#include "archive/format.h"
#include "archiver/filer.h"
#include "connection/connection.h"
#include "kor.h"
#include "zelsys.h"

namespace zel::fuzz {
namespace {

// Counted in bytes: 4 of flags and 16 of times, the part of each record that Flip can reach.
constexpr int kTableWords = 4 + 16;  // flags, start and end of a file set record

test::InstanceSpec Setup() {
  test::InstanceSpec setup;
  setup.max_maps = 16;
  setup.map_data_size = 4096;
  test::RepoSpec& r = setup.repos[0];
  r.filesets = 2;
  r.cache_slots = 8;
  r.cache_record_size = 64;
  r.queue_size = 4096;
  r.fileset_size = 1 << 20;  // data files of 128 KiB: cheap to restore
  return setup;
}

// A file that cannot be opened, is empty or reads short gives an empty string, which TakeSnapshot
// takes as a failure.
std::string ReadWhole(const std::string& path) {
  const int h = kor_openf(path.c_str(), KOR_MODE_READ, 0);
  if (h < 0) return {};
  const int64_t size = kor_lseek64(h, 0, 0, 2);
  std::string bytes(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0 && kor_preadf(h, bytes.data(), static_cast<int>(size), 0) != size) bytes.clear();
  kor_closef(h);
  return bytes;
}

void WriteWhole(const std::string& path, const std::string& bytes) {
  const int h = kor_openf(path.c_str(), KOR_MODE_UPDATE, 0);
  if (h < 0) return;
  // Cut first, so that a file that grew during a run returns to its snapshot length.
  kor_truncatef(h, static_cast<int64_t>(bytes.size()));
  kor_pwritef(h, bytes.data(), static_cast<int>(bytes.size()), 0);
  kor_closef(h);
}

void FlipFileByte(const std::string& path, int64_t at, uint8_t mask) {
  const int h = kor_openf(path.c_str(), KOR_MODE_UPDATE, 0);
  if (h < 0) return;
  char b = 0;
  if (kor_preadf(h, &b, 1, at) == 1) {
    b = static_cast<char>(b ^ mask);
    kor_pwritef(h, &b, 1, at);
  }
  kor_closef(h);
}

int AppendFloat(filer::Filer& f, int type, int point, const kor_time& t) {
  // Seconds since kBase are small enough for a float to hold exactly; near 1500000000 neighbouring
  // floats are 128 apart.
  const float v = static_cast<float>(t.seconds - FiledRepository::kBase);
  char bytes[4];
  std::memcpy(bytes, &v, 4);
  return f.AppendEncoded(point, type, t, 0, 0, bytes, 4);
}

int AppendBytes(filer::Filer& f, int type, int point, const kor_time& t, int n, bool byte_file) {
  // Two 4-byte integers, the seconds since kBase and n, come before the payload: n = 10 gives 18
  // bytes.
  std::vector<char> v(8 + static_cast<size_t>(n));
  EncodeInt32(v.data(), t.seconds - FiledRepository::kBase);
  EncodeInt32(v.data() + 4, n);
  for (int k = 0; k < n; ++k) v[8 + k] = static_cast<char>(k);
  return f.AppendEncoded(point, type, t, 1, 2, v.data(), static_cast<int>(v.size()), byte_file);
}

}  // namespace

FiledRepository::FiledRepository() = default;

FiledRepository::~FiledRepository() {
  // Disconnect while the instance still exists; a Build that failed early may have left nothing
  // open.
  if (IsOpen()) zel_close();
  instance_.reset();
}

rep_entry& FiledRepository::Repository() const { return zel::Repository(0); }

std::string FiledRepository::RepDir() const { return instance_->RepDir(0); }

std::string FiledRepository::Path(Target t) const {
  // Relies on the order of Target: kKey1 is 4, so 4 % 3 picks arc.key and 4 >= kData1 picks file
  // set 1. Only the six file targets have a path.
  static const char* const names[] = {"arc.dat", "arc.key", "arc.byte"};
  return instance_->FilesetDir(0, t >= kData1 ? 1 : 0) + names[t % 3];
}

int FiledRepository::Build() {
  instance_ = std::make_unique<test::TestInstance>(Setup());
  if (instance_->status() != 0) return instance_->status();
  if (int s = instance_->Open(); s != 0) return s;
  if (int s = DefineMaps(); s != 0) return s;
  if (int s = FileHistory(); s != 0) return s;
  if (int s = zel_lock_rep_queue(0); s != 0) return s;
  // The first failure skips the later puts, but the lock is released either way. The times follow
  // the last filed event, At(255), and point 11 has no filed history.
  int s = QueueFloat(7, At(300), 1.5f);
  if (s == 0) s = QueueBytes(8, At(301), 12);
  if (s == 0) s = QueueFloat(11, At(302), 2.5f);
  zel_unlock_rep_queue(0);
  if (s != 0) return s;
  return TakeSnapshot();
}

int FiledRepository::DefineMaps() {
  const short float_desc[] = {15};
  const short float_fields[] = {0, 64, 1, 0, 0, 0, 1, 3 * 1024 + 4, 0, 0};
  const short bytes_desc[] = {1, 2, 14, 52, 0};
  const short bytes_fields[] = {0, 64, 2, 0, 0, 0, 1, 4, 0, 0, 2, 5 * 1024 + 60, 0, 0};
  // The counts passed are the lengths of the arrays above and must change with them.
  int s = zel_put_map(&float_type_, float_desc, 1, 0, float_fields, 10);
  if (s == 0) s = zel_put_map(&bytes_type_, bytes_desc, 5, 0, bytes_fields, 14);
  return s;
}

// A child files the history and ends with its filer open: the active
// records keep their tails in the cache slots, as after a kill.
int FiledRepository::FileHistory() {
  const int code = test::RunInChild([this] {
    filer::FilerOptions o;
    o.record_size = 256;
    o.tail_size = 40;
    std::unique_ptr<filer::Filer> f;
    if (filer::Filer::Open(0, o, &f, 0) != 0) return 1;
    // The offsets 10, 11 and 12 interleave the points so that events are filed in ascending time,
    // ending at At(105), before the gap at At(200).
    for (int i = 0; i < 20; ++i) {
      if (AppendFloat(*f, float_type_, 7, At(10 + 5 * i)) != 0) return 2;
      if (i < 10 && AppendBytes(*f, bytes_type_, 8, At(11 + 5 * i), 10 + 7 * i, i % 3 == 0) != 0) return 3;
      if (i < 5 && AppendFloat(*f, float_type_, 9, At(12 + 5 * i)) != 0) return 4;
    }
    const kor_time gap = At(200);
    if (f->Shift(1, &gap) != 0) return 5;
    for (int i = 0; i < 10; ++i) {
      if (AppendFloat(*f, float_type_, 7, At(210 + 5 * i)) != 0) return 6;
      if (i < 5 && AppendBytes(*f, bytes_type_, 8, At(211 + 5 * i), 20 + 9 * i, i % 3 == 1) != 0) return 7;
    }
    // Giving up ownership keeps the filer's destructor from running in the child.
    f.release();  // never closed: the process ends as if killed
    return 0;
  });
  return code == 0 ? 0 : ZEL_DATA_WRITE;
}

int FiledRepository::QueueFloat(int point, const kor_time& t, float value) {
  kor_sample s{};
  s.time = t;
  s.data_type = float_type_;
  s.value.type = KOR_TYPE_FLOAT;
  s.value.count = 1;
  s.value.value.f = value;
  return zel_put_value(0, point, 0, nullptr, &s, 0);
}

int FiledRepository::QueueBytes(int point, const kor_time& t, int n) {
  std::vector<signed char> bytes(static_cast<size_t>(n));
  // The leading int is n here, while AppendBytes stores the seconds since kBase there.
  for (int k = 0; k < n; ++k) bytes[k] = static_cast<signed char>(k);
  kor_data_element kids[2] = {};
  kids[0].type = KOR_TYPE_INT;
  kids[0].count = 1;
  kids[0].value.i = n;
  kids[1].type = KOR_TYPE_BYTE_ARRAY;
  kids[1].count = n;
  kids[1].value.bytes = bytes.data();
  kor_sample s{};
  s.time = t;
  s.status = 1;
  s.data_type = bytes_type_;
  s.value.type = KOR_TYPE_GROUP;
  s.value.count = 2;
  s.value.value.group = kids;
  return zel_put_value(0, point, 0, nullptr, &s, 0);
}

int FiledRepository::TakeSnapshot() {
  for (int t = kData0; t <= kByte1; ++t) {
    files_[t] = ReadWhole(Path(static_cast<Target>(t)));
    if (files_[t].empty()) return ZEL_DATA_OPEN;
    int64_t size = static_cast<int64_t>(files_[t].size());
    if (t % 3 == 0) {  // arc.dat: the records up to the last address
      DataFileHeader header;
      if (!header.DecodeFrom(files_[t].data(), files_[t].size()).ok()) return ZEL_DATA_READ;
      // Flips stay below the last address, where they can hit records; files_ still keeps the
      // whole file for Restore.
      if (header.LastAddress() < size) size = header.LastAddress();
    }
    sizes_[t] = size;
  }
  const rep_data& r = *Repository().rep_data;
  // With the 8 slots of 64 bytes from Setup this is 48 + 8 * (88 + 64) = 1264 bytes; the file set
  // table below is 2 * 20 = 40.
  sizes_[kCacheTable] = 48 + int64_t{r.cache_slots} * (88 + r.cache_record_size);
  sizes_[kFilesetTable] = int64_t{r.fileset_count} * kTableWords;
  const shm_header* header = instance_->header();
  image_.assign(reinterpret_cast<const char*>(header), static_cast<size_t>(header->shm_size));
  return 0;
}

void FiledRepository::Restore() {
  for (int t = kData0; t <= kByte1; ++t) WriteWhole(Path(static_cast<Target>(t)), files_[t]);
  // The length comes from the image, not from the header's shm_size, which a run may have changed.
  // State the process keeps outside the shared memory is not put back.
  std::memcpy(instance_->header(), image_.data(), image_.size());
}

void FiledRepository::Flip(Target target, int64_t offset, uint8_t mask) {
  const int64_t size = sizes_[target];
  if (size <= 0 || mask == 0) return;
  // The second modulo brings negative offsets into range: with size 1264, -1 becomes 1263.
  const int64_t at = (offset % size + size) % size;
  if (target == kCacheTable) {
    reinterpret_cast<uint8_t*>(Repository().cache_control)[at] ^= mask;
  } else if (target == kFilesetTable) {
    // Offset 27 gives record 1 and word 7, which is byte 260 + 3 = 263 of that record; words 0 to
    // 3 are its first four bytes.
    const int64_t record = at / kTableWords, word = at % kTableWords;
    auto* bytes = reinterpret_cast<uint8_t*>(&Repository().arc_data[record]);
    bytes[word < 4 ? word : 260 + (word - 4)] ^= mask;
  } else {
    FlipFileByte(Path(target), at, mask);
  }
}

namespace {

FiledRepository* g_process_repository = nullptr;

void RemoveProcessRepository() {
  delete g_process_repository;
  g_process_repository = nullptr;
}

}  // namespace

FiledRepository& ProcessRepository() {
  if (g_process_repository == nullptr) {
    g_process_repository = new FiledRepository();
    if (g_process_repository->Build() != 0) std::abort();
    // Registered only after a successful build; abort does not run exit handlers.
    std::atexit(RemoveProcessRepository);
  }
  return *g_process_repository;
}

}  // namespace zel::fuzz
