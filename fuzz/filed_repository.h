// filed_repository.h - a small repository filed through the filer's public
// interface, whose files and shared memory go back to a snapshot after
// every fuzz input. Used by the fuzz targets of the filer's resume, the
// queue consumer and the shared-memory view, and by the seed generator.
//
// The repository (one, with file sets 0 and 1, a gap between them, file
// set 1 active; 8 cache slots of 64 bytes, a 4096-byte queue):
//   point 7  float (fixed layout), 20 events in set 0, 10 in set 1
//   point 8  int + byte array (variable layout), 10 and 5 events, every
//            third payload in arc.byte
//   point 9  float, 5 events in set 0 only
// filed with 256-byte records and cached tails of 40 bytes by a child
// process that ends with its filer open, as an archiving process that is
// killed does: every point has closed records, an active record and a tail
// in its cache slot. Then three values are queued with zel_put_value.
// The process stays connected to the instance.
#ifndef ZEL_FUZZ_FILED_REPOSITORY_H
#define ZEL_FUZZ_FILED_REPOSITORY_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/test_env.h"
#include "zelshm.h"
#include "zeluser.h"

namespace zel::fuzz {

class FiledRepository {
 public:
  // What damage may hit: the three files of either file set, the cache
  // table (cache_control to the end of the slot data) and the file set
  // records.
  enum Target { kData0, kKey0, kByte0, kData1, kKey1, kByte1, kCacheTable, kFilesetTable, kTargets };

  static constexpr int kBase = 1500000000;
  static kor_time At(int s, int us = 0) { return kor_time{kBase + s, us}; }

  FiledRepository();
  ~FiledRepository();
  FiledRepository(const FiledRepository&) = delete;
  FiledRepository& operator=(const FiledRepository&) = delete;

  // Builds the repository and takes the snapshot: 0 or the failing status.
  int Build();

  // Puts the files and the whole shared memory back as the snapshot holds
  // them (the queue included).
  void Restore();

  // XORs mask into the byte at offset (modulo the target's size).
  void Flip(Target target, int64_t offset, uint8_t mask);
  int64_t Size(Target target) const { return sizes_[target]; }

  // The memory as the snapshot holds it.
  const std::string& Image() const { return image_; }
  rep_entry& Repository() const;
  // The path of a file target.
  std::string Path(Target target) const;
  std::string RepDir() const;

  int float_type() const { return float_type_; }
  int bytes_type() const { return bytes_type_; }

  // Queues one float value of point with zel_put_value (the caller holds
  // the event-queue lock or needs none).
  int QueueFloat(int point, const kor_time& t, float value);
  // Queues an int and n bytes for point 8's data type.
  int QueueBytes(int point, const kor_time& t, int n);

 private:
  int DefineMaps();
  int FileHistory();
  int TakeSnapshot();

  std::unique_ptr<test::TestInstance> instance_;
  int float_type_ = -1;
  int bytes_type_ = -1;
  std::array<int64_t, kTargets> sizes_{};
  std::array<std::string, kCacheTable> files_;  // the file targets' bytes
  std::string image_;                           // the whole memory
};

// The repository of a fuzz target's process: built at the first call (the
// process aborts when that fails) and removed, with its instance and
// directory, when the process exits, so that no run leaves shared memory
// behind.
FiledRepository& ProcessRepository();

}  // namespace zel::fuzz

#endif  // ZEL_FUZZ_FILED_REPOSITORY_H
