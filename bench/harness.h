// harness.h - timing, answer digests and the report of the benchmark.
//
// Every measure produces a rate for the library, one for SQLite where it has
// one, and one for this machine's raw limit where one applies; each is either
// a number or "n/a" (the piece is not in the library yet). A measure also
// carries the outcome of its own answer check: the count and digest of what
// the library returned against what SQLite returned. A failed check, or a
// library call that returned a failure status, fails the run.
#ifndef ZEL_BENCH_HARNESS_H
#define ZEL_BENCH_HARNESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kor.h"

namespace zel::bench {

// Wall time on the monotonic clock.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  void Restart() { start_ = std::chrono::steady_clock::now(); }
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Accumulates the seconds of many short timed sections.
class SectionTimer {
 public:
  void Begin() { start_ = std::chrono::steady_clock::now(); }
  // Ends the section and returns its length in seconds.
  double End() {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    total_ += s;
    return s;
  }
  double total() const { return total_; }

 private:
  std::chrono::steady_clock::time_point start_;
  double total_ = 0;
};

// 64-bit finaliser of splitmix64: a strong mix of one word.
inline uint64_t Mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// FNV-1a of a byte string.
uint64_t HashBytes(const void* data, int length);

// One event as both sides report it.
struct EventView {
  int32_t point_id = 0;
  kor_time time{0, 0};
  int32_t status = 0;
  float value = 0;
  bool has_payload = false;  // the variable-layout type
  const unsigned char* payload = nullptr;
  int payload_length = 0;
};

// Order-sensitive digest of a sequence of events: their number and a hash
// chained over each one's point, time, status, value bits and payload in
// the order they were added, so that two answers agree only when they hold
// the same events in the same order.
class Digest {
 public:
  void Add(const EventView& e);
  // Adds a raw word (for answers that are not events).
  void AddWord(uint64_t word) {
    ++count_;
    sum_ = Mix64(sum_ ^ Mix64(word));
  }
  uint64_t count() const { return count_; }
  uint64_t sum() const { return sum_; }
  bool operator==(const Digest& o) const { return count_ == o.count_ && sum_ == o.sum_; }
  bool operator!=(const Digest& o) const { return !(*this == o); }

 private:
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
};

// One row of the report.
struct Measure {
  Measure(std::string n, std::string u, bool is_rate = true)
      : name(std::move(n)), unit(std::move(u)), rate(is_rate) {}

  std::string name;  // short key for the script lines, e.g. "range_read"
  std::string unit;  // e.g. "events/s"
  bool rate = true;  // ratios are shown only for rates (higher is better)
  // Each rate is the median of its repeats (Repeat below); the spread is
  // (highest - lowest) / median of the same repeats, 0 for a single one.
  std::optional<double> library;
  std::optional<double> sqlite;
  std::optional<double> lmdb;
  std::optional<double> limit;
  double library_spread = 0;
  double sqlite_spread = 0;
  double lmdb_spread = 0;
  bool failed = false;
  std::string check;  // what was compared, or why it failed
};

// The rows of one data size.
struct SizeReport {
  std::string label;  // e.g. "100x10000"
  std::string title;  // e.g. "100 points x 10000 events = 1000000 events"
  std::vector<Measure> measures;
  std::vector<std::string> notes;
};

// How many times each measure runs; its rate is the median of the runs.
inline constexpr int kRepeats = 3;

// The rates of repeated runs of one side of a measure.
struct Rates {
  std::vector<double> rates;
  bool ok = true;  // false once a run failed
  void Add(double rate) { rates.push_back(rate); }
  double Median() const;
  double Spread() const;  // (highest - lowest) / median; 0 for fewer than two
};

// Runs run() `times` times (each run returns its rate, or a negative value
// when it failed, which ends the repeats).
Rates Repeat(int times, const std::function<double()>& run);

// Sets one side of a measure from its rates: the median and the spread.
void SetSide(const Rates& r, std::optional<double>* rate, double* spread);

// Prints the table of a size.
void PrintTable(const SizeReport& report, std::FILE* out);

// Prints every figure of every size as "name value" lines (n/a for a
// missing one).
void PrintScriptLines(const std::vector<SizeReport>& reports, std::FILE* out);

// True when any measure of any size failed.
bool AnyFailed(const std::vector<SizeReport>& reports);

}  // namespace zel::bench

#endif  // ZEL_BENCH_HARNESS_H
