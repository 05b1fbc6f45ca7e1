// test_time.h - kor_time in test expectations: equality and printing for
// gtest (in the global namespace, where argument-dependent lookup finds
// them), and event times as seconds from a fixed base in the past.
#ifndef ZEL_TESTS_SUPPORT_TEST_TIME_H
#define ZEL_TESTS_SUPPORT_TEST_TIME_H

#include <ostream>

#include "kor.h"

inline bool operator==(const kor_time& a, const kor_time& b) {
  return a.seconds == b.seconds && a.microseconds == b.microseconds;
}

inline std::ostream& operator<<(std::ostream& o, const kor_time& t) {
  return o << "{" << t.seconds - 1500000000 << "s+" << t.microseconds << "us}";
}

namespace zel::test {

inline constexpr int kBase = 1500000000;

// Event times: seconds from a fixed base in the past.
inline kor_time At(int seconds, int microseconds = 0) {
  return kor_time{kBase + seconds, microseconds};
}

}  // namespace zel::test

#endif  // ZEL_TESTS_SUPPORT_TEST_TIME_H
