// dataset.h - the benchmark's events, generated deterministically from a
// seed so that every event can be recomputed from (point, index) alone and
// nothing of the data set has to be kept in memory.
//
// Point ids run 1 .. points. Odd points have the fixed-layout type (one
// 32-bit float), even points the variable-layout type (a group of a float
// and a variable byte array of 0 .. kMaxPayload bytes). Event i of a point
// lies in second base + i with a jitter of 0 .. 999999 microseconds, so the
// events of a point rise strictly and [base + i, base + i + n) seconds holds
// exactly events i .. i + n - 1. Statuses are mostly 0, with some 1, 2 and 6.
#ifndef ZEL_BENCH_DATASET_H
#define ZEL_BENCH_DATASET_H

#include <cstdint>

#include "bench/harness.h"
#include "kor.h"

namespace zel::bench {

inline constexpr int kMaxPayload = 32;

// The first second of every point's history: a whole hour in the past.
inline constexpr int32_t kBaseSeconds = 1699999200;

struct DataSize {
  int points = 0;
  int events_per_point = 0;
  int64_t events() const { return static_cast<int64_t>(points) * events_per_point; }
};

struct Event {
  kor_time time{0, 0};
  int32_t status = 0;
  float value = 0;
  int payload_length = 0;                // 0 for a fixed-layout point
  unsigned char payload[kMaxPayload] = {};
};

class Dataset {
 public:
  Dataset(uint64_t seed, DataSize size) : seed_(seed), size_(size) {}

  const DataSize& size() const { return size_; }
  int points() const { return size_.points; }
  int events_per_point() const { return size_.events_per_point; }

  // Point ids 1 .. points(), in order.
  static int PointId(int ordinal) { return ordinal + 1; }
  // Even points carry the variable-layout type.
  static bool IsGroupPoint(int point_id) { return point_id % 2 == 0; }

  // Event `index` of a point (index may pass events_per_point: the values
  // that the writing measure queues after the stored history).
  Event At(int point_id, int index) const;

  // The time of event `index` of a point.
  kor_time TimeOf(int point_id, int index) const;

  // A view of e (which must outlive it) for the digests.
  static EventView View(int point_id, const Event& e);

 private:
  uint64_t Hash(int point_id, int index) const;

  uint64_t seed_;
  DataSize size_;
};

// Times as one 64-bit count of microseconds (the SQLite key) and back.
inline int64_t Micros(const kor_time& t) {
  return static_cast<int64_t>(t.seconds) * 1000000 + t.microseconds;
}
inline kor_time FromMicros(int64_t us) {
  return kor_time{static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000)};
}

// A reproducible stream of random numbers for choosing query arguments.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() { return Mix64(state_++); }
  // Uniform in 0 .. n-1 (n > 0).
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }

 private:
  uint64_t state_;
};

}  // namespace zel::bench

#endif  // ZEL_BENCH_DATASET_H
