// kor_time comparisons and arithmetic, and the clock.
#include <cmath>
#include <cstdint>
#include <ctime>

#include "kor.h"
#include "platform/kor/kor_syscall.h"
#include "platform/kor/kor_time_inline.h"

namespace {

// Compares, adds and subtracts kor_time values and reads the wall clock. Sums, differences and
// clock readings are formed in 64 bits and stored through Normalise, the one place where
// microseconds are brought into range and seconds cut to 32 bits. kor_time_diff skips it because
// its result is a double.
constexpr int64_t kMicrosPerSecond = 1000000;

// Stores seconds + microseconds (both in 64 bits, microseconds of any sign
// and size) as a normalised kor_time: microseconds 0 to 999999, the seconds
// wrapped to 32 bits.
kor_time Normalise(int64_t seconds, int64_t micros) {
  int64_t carry = micros / kMicrosPerSecond;
  micros %= kMicrosPerSecond;
  // Division truncates toward zero, so a negative total leaves a negative remainder and must
  // borrow a second: -1 gives carry 0, remainder -1, then carry -1, micros 999999.
  if (micros < 0) {
    micros += kMicrosPerSecond;
    --carry;
  }
  return kor_time{static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds + carry))),
                  static_cast<int32_t>(micros)};
}

}  // namespace

// A null operand compares false in every sense (kor_time_inline.h).
extern "C" int kor_time_eq(const kor_time* a, const kor_time* b) { return kor_inline::TimeEq(a, b); }
extern "C" int kor_time_ne(const kor_time* a, const kor_time* b) { return kor_inline::TimeNe(a, b); }
extern "C" int kor_time_lt(const kor_time* a, const kor_time* b) { return kor_inline::TimeLt(a, b); }
extern "C" int kor_time_le(const kor_time* a, const kor_time* b) { return kor_inline::TimeLe(a, b); }
extern "C" int kor_time_gt(const kor_time* a, const kor_time* b) { return kor_inline::TimeGt(a, b); }
extern "C" int kor_time_ge(const kor_time* a, const kor_time* b) { return kor_inline::TimeGe(a, b); }

extern "C" void kor_time_add(kor_time* a, const kor_time* b) {
  if (a == nullptr || b == nullptr) return;
  *a = Normalise(int64_t{a->seconds} + b->seconds, int64_t{a->microseconds} + b->microseconds);
}

// 5 s 100000 us minus 3 s 600000 us passes 2 and -500000 to Normalise, which stores 1 s 500000 us.
extern "C" void kor_time_subtract(kor_time* a, const kor_time* b) {
  if (a == nullptr || b == nullptr) return;
  *a = Normalise(int64_t{a->seconds} - b->seconds, int64_t{a->microseconds} - b->microseconds);
}

// Returns a minus b in seconds, negative when a is earlier. The 64-bit differences cannot wrap,
// unlike the seconds kor_time_subtract stores.
extern "C" double kor_time_diff(const kor_time* a, const kor_time* b) {
  if (a == nullptr || b == nullptr) return std::nan("");
  const int64_t seconds = int64_t{a->seconds} - b->seconds;
  const int64_t micros = int64_t{a->microseconds} - b->microseconds;
  return static_cast<double>(seconds) + static_cast<double>(micros) / static_cast<double>(kMicrosPerSecond);
}

extern "C" void kor_get_time(kor_time* t) {
  if (t == nullptr) return;
  struct timespec now {};
  // A failed clock read stores zero, so *t is set either way.
  if (kor_syscall_table()->clock_gettime(CLOCK_REALTIME, &now) != 0) {
    *t = kor_time{0, 0};
    return;
  }
  *t = Normalise(static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec / 1000));
}
