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

// What a point-in-time lookup costs in memory accesses alone, without any
// system call or protocol: arc.key and arc.dat read whole into memory first
// (untimed), then for each probe one descent of the key B-tree over the
// same nodes (a binary search of the entries of each node on the way), and
// a binary search of the found record's events (fixed layout) or a walk
// over them (variable layout) for the last event before the time. Probes
// are (point, time in microseconds); records of fixed_type have fixed-size
// events of fixed_length bytes of data. Lookups per second (*digest: of
// the answers' times), or 0 when the files could not be read.
struct Probe64 {
  int32_t point_id;
  int64_t time;
};
double KeyDescentRate(const std::string& key_path, const std::string& data_path,
                      const std::vector<Probe64>& probes, int32_t fixed_type, int32_t fixed_length,
                      uint64_t* digest);

}  // namespace zel::bench

#endif  // ZEL_BENCH_MACHINE_LIMITS_H
