/*
 * Measures upper bounds for the benchmarks by doing the bare work with plain reads, copies and
 * lookups in memory. The two throughput functions run a number of passes and keep the shortest
 * time. The lookup rate loads both files whole before its clock starts, then takes each probe down
 * the key tree to a record offset and searches that record for the answer. Results of the file
 * reads and lookups end in one volatile variable, so the compiler has to keep the work that
 * produced them.
 */
#include "bench/machine_limits.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "archive/coding.h"
#include "archive/format.h"
#include "bench/harness.h"

namespace zel::bench {
namespace {

// Both the largest single read and the size of the buffer that PageCacheReadRate allocates;
// ReadPart relies on the two being equal.
constexpr size_t kChunk = 1 << 20;

// Where the byte sums of the reads end up, so they cannot be left out.
volatile uint64_t g_sink = 0;

// A stdio file, closed on destruction.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads one file part; its byte count, or -1. A byte of each piece goes
// into *sink.
int64_t ReadPart(const FilePart& part, char* buffer, uint64_t* sink) {
  File f(std::fopen(part.path.c_str(), "rb"));
  if (!f) return -1;
  // Must come before any other operation on the stream. Unbuffered, fread has no stdio buffer to
  // fill and copy from, which would add to the measured cost.
  std::setvbuf(f.get(), nullptr, _IONBF, 0);
  if (part.offset > 0 && std::fseek(f.get(), static_cast<long>(part.offset), SEEK_SET) != 0) return -1;
  int64_t total = 0;
  size_t n;
  // A negative length reads until fread returns 0. Otherwise the last piece is cut to fit: a
  // length of 2.5 MiB is read as 1, 1 and 0.5 MiB.
  while (part.length < 0 || total < part.length) {
    size_t want = kChunk;
    if (part.length >= 0 && part.length - total < static_cast<int64_t>(want)) {
      want = static_cast<size_t>(part.length - total);
    }
    // Zero means end of file or an error, which ferror tells apart below. A file shorter than the
    // requested part gives a smaller count, not -1.
    if ((n = std::fread(buffer, 1, want, f.get())) == 0) break;
    total += static_cast<int64_t>(n);
    *sink += static_cast<unsigned char>(buffer[n - 1]);
  }
  return std::ferror(f.get()) ? -1 : total;
}

// One unreadable part fails the whole set, so a total never covers just some of the files.
int64_t ReadAll(const std::vector<FilePart>& parts, char* buffer, uint64_t* sink) {
  int64_t total = 0;
  for (const FilePart& p : parts) {
    const int64_t n = ReadPart(p, buffer, sink);
    if (n < 0) return -1;
    total += n;
  }
  return total;
}

}  // namespace

FileReadRate PageCacheReadRate(const std::vector<FilePart>& paths, int passes) {
  FileReadRate rate;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  uint64_t sink = 0;
  // This untimed pass also fixes the byte count that each timed pass must reproduce.
  rate.bytes = ReadAll(paths, buffer.get(), &sink);
  // An empty set leaves ok false, just as a failed read does.
  if (rate.bytes <= 0) return rate;
  double best = 0;
  for (int p = 0; p < passes; ++p) {
    Stopwatch w;
    if (ReadAll(paths, buffer.get(), &sink) != rate.bytes) return rate;
    const double s = w.Seconds();
    if (best == 0 || s < best) best = s;
  }
  rate.bytes_per_second = static_cast<double>(rate.bytes) / best;
  g_sink = sink;
  rate.ok = true;
  return rate;
}

double MemoryCopyRate(int64_t bytes, int passes) {
  const size_t n = static_cast<size_t>(bytes);
  std::unique_ptr<char[]> from(new char[n]);
  std::unique_ptr<char[]> to(new char[n]);
  std::memset(from.get(), 1, n);
  std::memset(to.get(), 2, n);
  double best = 0;
  for (int p = 0; p < passes; ++p) {
    Stopwatch w;
    std::memcpy(to.get(), from.get(), n);
    const double s = w.Seconds();
    if (best == 0 || s < best) best = s;
    // Changes the source between passes; the modulo keeps the index inside the buffer when there
    // are more passes than bytes.
    from[static_cast<size_t>(p) % n] = to[n - 1];  // the copy is used
  }
  return static_cast<double>(bytes) / best;
}

namespace {

// A whole file in memory.
bool Slurp(const std::string& path, std::vector<char>* bytes) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
  return std::ferror(f.get()) == 0;
}

// An offset outside the buffer reads as 0, so the tree code can follow offsets from a truncated
// file without leaving the vector.
int32_t Word(const std::vector<char>& b, int64_t at) {
  if (at < 0 || at + 4 > static_cast<int64_t>(b.size())) return 0;
  return DecodeInt32(b.data() + at);
}

// (point, time) of key entry i of the node at `node` against the probe.
bool EntryAfter(const std::vector<char>& key, int64_t node, int i, const Probe64& p) {
  const int64_t e = node + KeyNode::kEntriesOffset + int64_t{i} * KeyEntry::kEncodedLength;
  const int32_t point = Word(key, e);
  if (point != p.point_id) return point > p.point_id;
  // Widened to 64 bits before multiplying, since seconds times 1000000 does not fit in 32 bits.
  const int64_t first = int64_t{Word(key, e + KeyEntry::kFirstOffset)} * 1000000 +
                        Word(key, e + KeyEntry::kFirstOffset + 4);
  return first > p.time;
}

// The record of the last entry of the point not after the probe: its
// offset in arc.dat, or -1.
int64_t Descend(const std::vector<char>& key, const Probe64& p) {
  // The first word of the key file refers to the root node.
  int64_t node = DecodeNodeRef(Word(key, 0));
  // Offset in the key file of the best entry so far, carried down the levels because the match may
  // sit above the leaf.
  int64_t floor = -1;
  // The depth limit ends the walk even if child references form a loop.
  for (int depth = 0; depth < 16; ++depth) {
    if (node < 4 || node + kKeyNodeLength > static_cast<int64_t>(key.size())) return -1;
    const int n = Word(key, node + KeyNode::kCountOffset);
    // With entries at times 10, 20, 30 of one point and a probe at 25, lo ends at 2: entry 1 is
    // the candidate and child 2 covers the gap between 20 and 30.
    int lo = 0, hi = n;  // the first entry after the probe
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (EntryAfter(key, node, mid, p)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    // Entries further down this path sort after entry lo - 1, so a later match may overwrite
    // floor. An entry of another point leaves the earlier candidate in place.
    if (lo > 0) {
      const int64_t e = node + KeyNode::kEntriesOffset + int64_t{lo - 1} * KeyEntry::kEncodedLength;
      if (Word(key, e) == p.point_id) floor = e;
    }
    if (Word(key, node + KeyNode::kLeafOffset) == 1) break;
    node = DecodeNodeRef(Word(key, node + KeyNode::kChildrenOffset + 4 * lo));
  }
  if (floor < 0) return -1;
  return DecodeRecRefOffset(RecRef{Word(key, floor + KeyEntry::kAddrOffset),
                                   Word(key, floor + KeyEntry::kSizeOffset)});
}

// The time of the last event of the record before the probe (0 if none).
int64_t LastBefore(const std::vector<char>& data, int64_t record, const Probe64& p,
                   int32_t fixed_type, int32_t fixed_length) {
  // Events start 60 bytes into the record. The -1 from Descend also ends here, as the answer 0.
  if (record < 0 || record + 60 > static_cast<int64_t>(data.size())) return 0;
  const char* r = data.data() + record;
  const int32_t count = DecodeInt32(r + RecordHeader::kCountOffset);
  const int32_t used = DecodeInt32(r + RecordHeader::kUsedOffset);
  const auto flags = static_cast<uint32_t>(DecodeInt32(r + RecordHeader::kFlagsOffset));
  const EventLayout fixed = EventLayout::From(flags, fixed_length);
  auto time_at = [&](int64_t off) {
    return int64_t{DecodeInt32(r + off)} * 1000000 + (fixed.microseconds ? DecodeInt32(r + off + 4) : 0);
  };
  int64_t best = 0;
  if (DecodeInt32(r + RecordHeader::kTypeOffset) == fixed_type && fixed.fixed && count > 0) {
    // Events of one size: bisection.
    const int64_t size = fixed.FixedEventSize();
    // Finds the first event at or after the probe; the one before it is the answer. For times 10,
    // 20, 30 and a probe at 20, lo ends at 1 and the result is 10.
    int lo = 0, hi = count;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (record + 60 + mid * size + 8 > static_cast<int64_t>(data.size())) return 0;
      if (time_at(60 + mid * size) < p.time) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo > 0) best = time_at(60 + (lo - 1) * size);
    return best;
  }
  // Here each event carries its own length after time and status, so it can be reached only by
  // stepping over those before it. The offset counts from the record's start, as does used.
  const EventLayout layout = EventLayout::From(flags, 0);
  int64_t off = 60;
  for (int i = 0; i < count && off + layout.TimeAndStatusLength() + 4 <= used; ++i) {
    if (record + off + 64 > static_cast<int64_t>(data.size())) break;
    const int64_t t = time_at(off);
    if (t >= p.time) break;
    best = t;
    const int32_t length = DecodeInt32(r + off + layout.TimeAndStatusLength());
    // A negative length is followed by 8 bytes of data; a length of 5 moves on by time and status
    // plus 9, a length of -1 by time and status plus 12.
    off += layout.TimeAndStatusLength() + 4 + (length >= 0 ? length : 8);
  }
  return best;
}

}  // namespace

double KeyDescentRate(const std::string& key_path, const std::string& data_path,
                      const std::vector<Probe64>& probes, int32_t fixed_type, int32_t fixed_length,
                      uint64_t* digest) {
  std::vector<char> key, data;
  if (!Slurp(key_path, &key) || !Slurp(data_path, &data) || probes.empty()) return 0;
  uint64_t sum = 0;
  Stopwatch clock;
  // Each answer is mixed into the running sum, so the digest depends on every lookup and on the
  // order of the probes.
  for (const Probe64& p : probes) sum = Mix64(sum ^ static_cast<uint64_t>(LastBefore(data, Descend(key, p), p, fixed_type, fixed_length)));
  const double seconds = clock.Seconds();
  *digest = sum;
  g_sink = g_sink + sum;
  return seconds > 0 ? static_cast<double>(probes.size()) / seconds : 0;
}

}  // namespace zel::bench
