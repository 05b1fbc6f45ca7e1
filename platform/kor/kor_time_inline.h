// kor_time_inline.h - the kor_time comparisons of kor.h, inline, for the
// library's own hot loops (key search, event walks), which would otherwise
// pay a call into libkor per comparison. Not exported.
//
// Same contract as kor_time_eq ... kor_time_ge: seconds compare first, then
// microseconds, both signed; a null operand makes every comparison false.
// libkor's exported functions run this same body.
#ifndef ZEL_PLATFORM_KOR_KOR_TIME_INLINE_H
#define ZEL_PLATFORM_KOR_KOR_TIME_INLINE_H

#include "kor.h"

namespace kor_inline {

// -1, 0 or 1 as a is before, equal to or after b.
inline int TimeCompare(const kor_time& a, const kor_time& b) {
  if (a.seconds != b.seconds) return a.seconds < b.seconds ? -1 : 1;
  if (a.microseconds != b.microseconds) return a.microseconds < b.microseconds ? -1 : 1;
  return 0;
}

inline bool TimeEq(const kor_time* a, const kor_time* b) { return a && b && TimeCompare(*a, *b) == 0; }
inline bool TimeNe(const kor_time* a, const kor_time* b) { return a && b && TimeCompare(*a, *b) != 0; }
inline bool TimeLt(const kor_time* a, const kor_time* b) { return a && b && TimeCompare(*a, *b) < 0; }
inline bool TimeLe(const kor_time* a, const kor_time* b) { return a && b && TimeCompare(*a, *b) <= 0; }
inline bool TimeGt(const kor_time* a, const kor_time* b) { return a && b && TimeCompare(*a, *b) > 0; }
inline bool TimeGe(const kor_time* a, const kor_time* b) { return a && b && TimeCompare(*a, *b) >= 0; }

}  // namespace kor_inline

#endif  // ZEL_PLATFORM_KOR_KOR_TIME_INLINE_H
