// work_samples.h - small tools the query implementations share: samples
// built for a query's own use, and time steps.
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

}  // namespace zel

#endif  // ZEL_QUERY_WORK_SAMPLES_H
