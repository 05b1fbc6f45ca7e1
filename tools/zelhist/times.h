// times.h - the times and durations of the command line and of CSV files.
//
// A time is read from any of these forms:
//   2025-12-21T08:00:00.25+01:00   ISO 8601 with a zone (Z, +hh:mm, +hhmm,
//   2025-12-21 08:00:00Z           +hh); the T may be a blank; seconds and
//                                  their fraction (1 to 6 digits) optional
//   2025-12-21T08:00, 2025-12-21   ISO 8601 without a zone: local time (a
//                                  date alone is its local midnight)
//   21-DEC-25 08:00:00[.uuuuuu]    the system's 18-character date text, in
//                                  local time ('*' at position 9 for the
//                                  second pass of a repeated hour)
//   @1766300400[.5]                seconds since 1970-01-01 UTC
//   now, now-1h30m, now+10m        the current time, moved by a duration
// Local times are read with the date text's rules (docs/kor.md): a
// wall-clock time that occurs twice is its first instant, one that the
// clocks skip is refused. The system's times are 32-bit seconds: a time
// outside 1970-01-01T00:00:01Z .. 2038-01-19T03:14:07Z is refused.
//
// A duration is a number with a unit (us, ms, s, m, h, d, w), several of
// them in a row ("1h30m"), or a plain number of seconds; each number may
// have a fraction ("1.5h"). The result is kept to the microsecond.
#ifndef ZEL_TOOLS_ZELHIST_TIMES_H
#define ZEL_TOOLS_ZELHIST_TIMES_H

#include <cstdint>
#include <string>
#include <string_view>

#include "kor.h"

namespace zelhist {

// Reads a time. On failure returns false and sets *error to a phrase that
// completes "cannot read time 'TEXT': ...". *out is set only on success.
bool ParseTime(std::string_view text, kor_time* out, std::string* error);

// Reads a duration (positive or zero). Same failure convention.
bool ParseDuration(std::string_view text, kor_time* out, std::string* error);

// A time as ISO 8601 with its offset, in local time ("+01:00") or in UTC
// ("Z"): 2025-12-21T08:00:00+01:00, with ".uuuuuu" when micro is true.
// A time that the host cannot convert is written "@seconds.uuuuuu".
std::string IsoTime(const kor_time& t, bool utc, bool micro);

// The same for people: "2025-12-21 08:00:00" (".uuuuuu" when micro is true),
// without the offset in local time, with a "Z" in UTC.
std::string PlainTime(const kor_time& t, bool utc, bool micro);

// A duration in the form ParseDuration reads: "1h30m", "250ms", "0s".
std::string DurationText(const kor_time& d);

// kor_time <-> microseconds since 1970 (exact within the 32-bit range).
int64_t ToMicros(const kor_time& t);
kor_time FromMicros(int64_t micros);

}  // namespace zelhist

#endif  // ZEL_TOOLS_ZELHIST_TIMES_H
