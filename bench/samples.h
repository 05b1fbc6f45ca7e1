// samples.h - the library's value records as the benchmark uses them: an
// owning array of built samples, the digest view of a filled sample, the
// encoded value that the filer takes, and a sample filled for writing.
#ifndef ZEL_BENCH_SAMPLES_H
#define ZEL_BENCH_SAMPLES_H

#include <vector>

#include "bench/dataset.h"
#include "bench/harness.h"
#include "zeluser.h"

namespace zel::bench {

// count samples of data_type built with kor_build_samples, freed with
// kor_free_sample.
class SampleArray {
 public:
  SampleArray(int data_type, int count) : count_(count) {
    status_ = kor_build_samples(data_type, count, &samples_);
  }
  ~SampleArray() { kor_free_sample(count_, samples_); }
  SampleArray(const SampleArray&) = delete;
  SampleArray& operator=(const SampleArray&) = delete;

  int status() const { return status_; }
  int count() const { return count_; }
  kor_sample* get() { return samples_; }
  kor_sample& operator[](int i) { return samples_[i]; }

 private:
  int count_;
  int status_ = 0;
  kor_sample* samples_ = nullptr;
};

// The float of a sample of either data type (the group's first child).
float SampleValue(const kor_sample& s);

// The digest view of a filled sample of point_id.
EventView SampleView(int point_id, const kor_sample& s);

// The encoded value of an event, as value writing encodes it: the float's
// four bytes and, for the group, the array's int32 length and its bytes.
void EncodeEvent(int point_id, const Event& e, std::vector<char>* out);

// Fills a sample built for the point's data type with e: time, status,
// value; the group's byte array points at e's payload (caller storage).
void FillSample(int point_id, const Event& e, kor_sample* s);

}  // namespace zel::bench

#endif  // ZEL_BENCH_SAMPLES_H
