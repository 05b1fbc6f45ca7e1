// kor_time to text and back: zel_kortimetoasc and zel_asctokortime.
//
// The text is the 18-character date text of libkor, a point and the
// microseconds as six digits: "DD-MMM-YY hh:mm:ss.uuuuuu".
#include <cstdio>
#include <cstring>

#include "kor.h"
#include "zeluser.h"

namespace {

constexpr int kDateLength = 18;
constexpr int kTextSize = 26;  // date, point, six digits, terminator
constexpr int kMicroDigits = 6;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The microseconds of the digits after the point: at most six, stopping at
// the first non-digit, padded on the right with zeros.
int32_t ParseMicroseconds(const char* digits) {
  int32_t value = 0;
  int i = 0;
  for (; i < kMicroDigits && IsDigit(digits[i]); ++i) value = value * 10 + (digits[i] - '0');
  for (; i < kMicroDigits; ++i) value *= 10;
  return value;
}

}  // namespace

extern "C" char* zel_kortimetoasc(const kor_time* t) {
  thread_local char text[kTextSize];
  if (t == nullptr || t->seconds < 0 || t->microseconds < 0 || t->microseconds > 999999) {
    std::snprintf(text, sizeof text, "Invalid timestamp");
    return text;
  }
  const char* date = kor_date_to_str(&t->seconds);
  if (date == nullptr) {
    std::snprintf(text, sizeof text, "Invalid timestamp");
    return text;
  }
  std::snprintf(text, sizeof text, "%.18s.%06d", date, static_cast<int>(t->microseconds));
  return text;
}

extern "C" void zel_asctokortime(const char* text, kor_time* t) {
  if (t == nullptr) return;
  t->microseconds = 0;
  if (text == nullptr) {
    t->seconds = -1;  // not a date, as kor_date_to_int reports one
    return;
  }
  t->seconds = kor_date_to_int(text);
  // Look at position 18 only when the text reaches it.
  if (strnlen(text, kDateLength + 1) <= static_cast<size_t>(kDateLength) || text[kDateLength] != '.') return;
  t->microseconds = ParseMicroseconds(text + kDateLength + 1);
}
