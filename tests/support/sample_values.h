// sample_values.h - values of any data type for the tests that queue,
// file and read back samples: random values for a map description, and a
// bit-for-bit comparison of two value trees.
#ifndef ZEL_TESTS_SUPPORT_SAMPLE_VALUES_H
#define ZEL_TESTS_SUPPORT_SAMPLE_VALUES_H

#include <gtest/gtest.h>

#include <random>

#include "zeluser.h"

namespace zel::test {

// Bytes of one item of an array type (51 .. 57).
int UnitOf(int type);
bool IsArray(int type);

// Fills an element built from a description (kor_build_samples) with values
// drawn from rng, starting at desc[*pos] and moving *pos past the element;
// arrays get a length of their own (their declared count when positive).
void Fill(kor_data_element* e, const short* desc, int* pos, std::mt19937* rng);

// Compares two element trees bit for bit.
::testing::AssertionResult Same(const kor_data_element& a, const kor_data_element& b);

}  // namespace zel::test

#endif  // ZEL_TESTS_SUPPORT_SAMPLE_VALUES_H
