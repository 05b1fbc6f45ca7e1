// machine_limits.h - this machine's raw rates for the work the library does:
// reading its data files sequentially from the page cache, copying memory,
// and the file operations that one point-in-time lookup must make.
#ifndef ZEL_BENCH_MACHINE_LIMITS_H
#define ZEL_BENCH_MACHINE_LIMITS_H

#include <cstdint>
#include <string>
#include <vector>

namespace zel::bench {

// A part of a file to read: from offset, length bytes, or to the end when
// length is negative.
struct FilePart {
  std::string path;
  int64_t offset = 0;
  int64_t length = -1;
};

struct FileReadRate {
  int64_t bytes = 0;          // bytes of all files, read once per pass
  double bytes_per_second = 0;
  bool ok = false;            // false when a file could not be read
};

// Reads the files front to back in 1 MiB pieces, once to bring them into
// the page cache and then `passes` more times, timed; the rate is the best
// pass (the one least disturbed by other work on the machine).
FileReadRate PageCacheReadRate(const std::vector<FilePart>& files, int passes);

// Copies a buffer of `bytes` bytes (the page faults of a first touch are
// taken before timing) `passes` times; best pass in bytes per second.
double MemoryCopyRate(int64_t bytes, int passes);

// The file operations of one point-in-time lookup alone, as the file-locking
// design requires them of every query: open arc.key and take its shared
// lock, read its root word and two nodes (5096 bytes each), open arc.dat and
// take its lock, drop the key file's lock and close it, read one record
// (4096 bytes), drop the data file's lock and close it. The reads are at
// pseudo-random places in the files (the page cache warm). Repeated
// `lookups` times; lookups per second, or 0 when a file could not be used.
double LookupFileOperationRate(const std::string& key_path, const std::string& data_path,
                               int lookups);

}  // namespace zel::bench

#endif  // ZEL_BENCH_MACHINE_LIMITS_H
