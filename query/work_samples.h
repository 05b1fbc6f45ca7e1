// work_samples.h - small tools the query implementations share: samples
// built for a query's own use, time steps and microsecond counts.
#ifndef ZEL_QUERY_WORK_SAMPLES_H
#define ZEL_QUERY_WORK_SAMPLES_H

#include <cstdint>

#include "zeluser.h"

namespace zel {

inline constexpr kor_time kOneMicrosecond{0, 1};

// Samples of one data type built for a query's own use, freed with the
// plain kor_free_sample when the scope ends.
class WorkSamples {
 public:
  WorkSamples() = default;
  ~WorkSamples() {
    if (samples_ != nullptr) kor_free_sample(count_, samples_);
  }
  WorkSamples(const WorkSamples&) = delete;
  WorkSamples& operator=(const WorkSamples&) = delete;

  int Build(int32_t data_type, int count) {
    const int status = kor_build_samples(data_type, count, &samples_);
    if (status == ZEL_OK) count_ = count;
    return status;
  }
  kor_sample* at(int i) { return samples_ + i; }

 private:
  kor_sample* samples_ = nullptr;
  int count_ = 0;
};

// t + d and t - d, normalised.
inline kor_time Plus(kor_time t, const kor_time& d) {
  kor_time_add(&t, &d);
  return t;
}

inline kor_time Minus(kor_time t, const kor_time& d) {
  kor_time_subtract(&t, &d);
  return t;
}

// Microseconds since time 0 (exact in 64 bits), and back (the microseconds
// of the result always 0 to 999999).
inline int64_t Micros(const kor_time& t) { return int64_t{t.seconds} * 1000000 + t.microseconds; }

inline kor_time FromMicros(int64_t us) {
  int64_t seconds = us / 1000000;
  int64_t rest = us % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  return kor_time{static_cast<int32_t>(seconds), static_cast<int32_t>(rest)};
}

}  // namespace zel

#endif  // ZEL_QUERY_WORK_SAMPLES_H
