// values.h - a point's values as text and JSON, values read from text, and
// the number of a value that statistics and plots use.
//
// Text forms (the same for reading and writing):
//   integers, bit fields     decimal (a bit field unsigned, within its bits)
//   floats, doubles          the shortest decimal that reads back exactly;
//                            nan, inf, -inf
//   texts (51), fields (59)  the characters (a field at most its size)
//   arrays, byte fields      [1, 2, 3] (the brackets may be left out)
//   groups                   {a; b; c}: the children in order, separated by
//                            semicolons (the braces may be left out)
// JSON gives numbers as numbers (null for nan and inf), texts as strings,
// arrays and groups as arrays.
#ifndef ZEL_TOOLS_ZELHIST_VALUES_H
#define ZEL_TOOLS_ZELHIST_VALUES_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"
#include "zeluser.h"

namespace zelhist {

// Samples built by kor_build_samples (plain family), freed on destruction.
class Samples {
 public:
  Samples() = default;
  ~Samples() { kor_free_sample(count_, samples_); }
  Samples(const Samples&) = delete;
  Samples& operator=(const Samples&) = delete;

  // 0 or the status of kor_build_samples.
  int Build(int data_type, int count);
  kor_sample* data() { return samples_; }
  kor_sample& operator[](int i) { return samples_[i]; }
  int count() const { return count_; }

 private:
  kor_sample* samples_ = nullptr;
  int count_ = 0;
};

// A map description in words: "float", "group(float, bytes[])", "text[16]".
std::string LayoutText(const std::vector<short>& desc);

// The value of a sample as a cell; empty (null) for the statuses that carry
// no value (-7 no event, -1 no data).
Cell SampleValueCell(const kor_sample& sample);
// The value of an element, whatever the status.
Cell ElementCell(const kor_data_element& element);

// Buffers that a parsed value points into; they must outlive its use.
struct ValueStorage {
  std::vector<std::unique_ptr<std::vector<char>>> buffers;
};

// Fills sample (built for its data type) with the value read from text.
// Arrays and texts point into *storage. Returns false with *error set when
// the text does not fit the shape.
bool ParseSampleValue(std::string_view text, kor_sample* sample, ValueStorage* storage,
                      std::string* error);

// The number of a value: its value selector (zel_get_events,
// zel_get_statistics) and the same choice for reading samples.
struct Selector {
  int kind = -1;   // -1 float, -8 double, 1..32 a bit field of that many bits
  int index = -1;  // -1 the value itself, else the group child (from 0)
};

// The selector for samples shaped as sample: element 0 = the first float,
// double or bit field (of a group, the first such child); element N >= 1 =
// child N of a group. False with *error when there is no such number.
bool ChooseSelector(const kor_sample& sample, int element, Selector* out, std::string* error);

// The selected number of a sample; false when the shape does not match or
// the number is not finite.
bool NumberOf(const kor_sample& sample, const Selector& selector, double* number);

// Whether a sample status is usable (interpolated, drawn as a line): not
// negative, not 2, not 6.
inline bool UsableStatus(int status) { return status >= 0 && status != 2 && status != 6; }

}  // namespace zelhist

#endif  // ZEL_TOOLS_ZELHIST_VALUES_H
