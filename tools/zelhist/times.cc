// Reading and writing the tool's times and durations.
#include "times.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>

namespace zelhist {
namespace {

// Turns the texts of times and durations into kor_time values and back. ParseTime trims its text,
// chooses a reader by the first characters and hands the text on; ParseDuration also serves the
// amount after "now". The readers move a cursor from left to right, and a time has to pass InRange
// before *out is written. The error string is shared state: both public parsers clear it on entry,
// and code further down tests whether it is empty to see if a more exact message is already there.
constexpr int64_t kMicros = 1000000;
constexpr int64_t kMaxSeconds = std::numeric_limits<int32_t>::max();
constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year. 1970-01-01 is taken as y = 1969 and gives 719468 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is lowered by 399 first to round down:
  // January of year 0 has y = -1, era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // March is month 0 here and February 11. The first term is the number of days before the month:
  // 2 / 5 = 0 for March, 155 / 5 = 31 for April, 1532 / 5 = 306 for January.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// m must be 1 to 12, as it indexes the table. 2000 has a 29th of February, 1900 has not.
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A cursor over the text being read.
struct Reader {
  std::string_view s;
  size_t at = 0;

  bool done() const { return at >= s.size(); }
  char peek() const { return done() ? '\0' : s[at]; }
  // Moves only on a match, so callers can try one alternative after another at the same place.
  bool take(char c) {
    if (peek() != c) return false;
    ++at;
    return true;
  }
  // Exactly n digits.
  bool digits(int n, int* value) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      // On failure *value keeps its old content, but digits already read stay consumed; the
      // callers give up then, so the cursor is not set back.
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
      v = v * 10 + (s[at++] - '0');
    }
    *value = v;
    return true;
  }
  // A fraction after a point: 1 to 6 digits as microseconds.
  bool fraction(int* micros, std::string* error) {
    int v = 0, n = 0;
    while (std::isdigit(static_cast<unsigned char>(peek()))) {
      if (n == 6) {
        *error = "more than 6 digits after the point (the system keeps microseconds)";
        return false;
      }
      v = v * 10 + (s[at++] - '0');
      ++n;
    }
    if (n == 0) {
      *error = "digits must follow the point";
      return false;
    }
    // Scales a short fraction up to microseconds: "25" has v = 25 and n = 2, and four more steps
    // make 250000.
    for (; n < 6; ++n) v *= 10;
    *micros = v;
    return true;
  }
};

bool InRange(int64_t seconds, std::string* error) {
  if (seconds < 1 || seconds > kMaxSeconds) {
    *error = "outside the system's times (1970-01-01T00:00:01Z to 2038-01-19T03:14:07Z)";
    return false;
  }
  return true;
}

// Local wall-clock fields to seconds, with the date text's rules (the first
// of two instants with one text).
bool LocalToSeconds(int y, int mo, int d, int h, int mi, int sec, int64_t* out,
                    std::string* error) {
  // The date text covers the years 1969 .. 2068; a 32-bit time ends in 2038.
  const int64_t as_utc = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
  // The text built below carries only two digits of the year, so other centuries are refused here:
  // 2069 would be written as 69 and be taken for 1969. InRange(-1) serves to set the range message
  // and return false.
  if (y < 1969 || y > 2068) return InRange(-1, error);
  char text[80];
  std::snprintf(text, sizeof text, "%02d-%s-%02d %02d:%02d:%02d", d, kMonths[mo - 1], y % 100, h,
                mi, sec);
  const int32_t seconds = kor_date_to_int(text);
  if (seconds == -1) {
    // Zone offsets stay within a day: near the ends, the range is the cause.
    if (as_utc < 86400 || as_utc > kMaxSeconds - 86400) return InRange(-1, error);
    *error = "that local time does not exist (the clocks skip it)";
    return false;
  }
  *out = seconds;
  return InRange(*out, error);
}

// ISO 8601 date, optional time, optional zone.
bool ParseIso(Reader& r, kor_time* out, std::string* error) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, micros = 0;
  if (!r.digits(4, &y) || !r.take('-') || !r.digits(2, &mo) || !r.take('-') || !r.digits(2, &d)) {
    *error = "expected YYYY-MM-DD";
    return false;
  }
  // The month is tested before DaysInMonth uses it as an index; the order of these tests matters.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) {
    *error = "no such date";
    return false;
  }
  bool has_time = false;
  if (r.take('T') || r.take('t') || r.take(' ')) {
    has_time = true;
    if (!r.digits(2, &h) || !r.take(':') || !r.digits(2, &mi)) {
      *error = "expected hh:mm after the date";
      return false;
    }
    if (r.take(':')) {
      if (!r.digits(2, &sec)) {
        *error = "expected two digits of seconds";
        return false;
      }
      // A fraction can follow only the seconds: in 08:00.5 the point stays unread and is refused
      // below as unexpected text.
      if (r.take('.') && !r.fraction(&micros, error)) return false;
    }
    if (h > 23 || mi > 59 || sec > 59) {
      *error = "no such time of day";
      return false;
    }
  }
  int64_t seconds = 0;
  if (r.done()) {
    if (!LocalToSeconds(y, mo, d, h, mi, sec, &seconds, error)) return false;
  } else {
    if (!has_time) {
      *error = "a zone needs a time of day";
      return false;
    }
    int offset = 0;
    if (r.take('Z') || r.take('z')) {
      offset = 0;
    } else {
      const char sign = r.peek();
      if (sign != '+' && sign != '-') {
        *error = "unexpected text after the time";
        return false;
      }
      ++r.at;
      int oh = 0, om = 0;
      if (!r.digits(2, &oh)) {
        *error = "expected the zone as +hh:mm";
        return false;
      }
      if (!r.done()) {
        // The colon is optional, hence the ignored result: +01:00 and +0100 both give oh = 1 and
        // om = 0, while "+01:" fails for want of digits.
        r.take(':');
        if (!r.digits(2, &om)) {
          *error = "expected the zone as +hh:mm";
          return false;
        }
      }
      if (oh > 23 || om > 59) {
        *error = "no such zone offset";
        return false;
      }
      offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    }
    if (!r.done()) {
      *error = "unexpected text after the zone";
      return false;
    }
    // The fields are the wall clock of the given zone, so its offset is subtracted:
    // 2025-12-21T08:00:00+01:00 is 20443 * 86400 + 28800 - 3600 = 1766300400.
    seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
    if (!InRange(seconds, error)) return false;
  }
  *out = kor_time{static_cast<int32_t>(seconds), micros};
  return true;
}

// The system's date text, with an optional fraction.
bool ParseDateText(std::string_view text, kor_time* out, std::string* error) {
  if (text.size() < 18) {
    *error = "the date text has 18 characters, as 21-DEC-25 08:00:00";
    return false;
  }
  const std::string head(text.substr(0, 18));
  const int32_t seconds = kor_date_to_int(head.c_str());
  if (seconds == -1) {
    *error = "not a date text of the local zone (as 21-DEC-25 08:00:00)";
    return false;
  }
  int micros = 0;
  if (text.size() > 18) {
    Reader r{text, 18};
    if (!r.take('.') || !r.fraction(&micros, error) || !r.done()) {
      // fraction() may already have said what is wrong, so the general message only fills an empty
      // string. This relies on ParseTime having cleared it.
      if (error->empty()) *error = "unexpected text after the date text";
      return false;
    }
  }
  if (!InRange(seconds, error)) return false;
  *out = kor_time{seconds, micros};
  return true;
}

// Seconds with an optional fraction, for "@..." times.
bool ParseEpoch(std::string_view text, kor_time* out, std::string* error) {
  Reader r{text, 0};
  int64_t seconds = 0;
  int n = 0;
  // Twelve digits fit in int64_t with room to spare; a thirteenth stays unread, and the done()
  // test below then refuses the text.
  while (std::isdigit(static_cast<unsigned char>(r.peek())) && n < 12) {
    seconds = seconds * 10 + (text[r.at++] - '0');
    ++n;
  }
  int micros = 0;
  if (n == 0 || (r.take('.') && !r.fraction(&micros, error)) || !r.done()) {
    if (error->empty()) *error = "expected @ and a number of seconds";
    return false;
  }
  if (!InRange(seconds, error)) return false;
  *out = kor_time{static_cast<int32_t>(seconds), micros};
  return true;
}

}  // namespace

int64_t ToMicros(const kor_time& t) { return int64_t{t.seconds} * kMicros + t.microseconds; }

kor_time FromMicros(int64_t micros) {
  int64_t seconds = micros / kMicros, rest = micros % kMicros;
  // A negative count leaves a negative rest, as division truncates toward zero. Borrowing one
  // second keeps the microseconds within 0 to 999999: -1 becomes seconds = -1 and microseconds =
  // 999999.
  if (rest < 0) {
    rest += kMicros;
    --seconds;
  }
  return kor_time{static_cast<int32_t>(seconds), static_cast<int32_t>(rest)};
}

bool ParseDuration(std::string_view text, kor_time* out, std::string* error) {
  error->clear();
  if (text.empty()) {
    *error = "empty duration";
    return false;
  }
  Reader r{text, 0};
  int64_t total = 0;
  while (!r.done()) {
    int64_t whole = 0;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(r.peek()))) {
      if (++digits > 12) {
        *error = "number too long";
        return false;
      }
      whole = whole * 10 + (text[r.at++] - '0');
    }
    int64_t part = 0, scale = 1;
    if (r.take('.')) {
      while (std::isdigit(static_cast<unsigned char>(r.peek()))) {
        if (scale < kMicros * 1000) {
          part = part * 10 + (text[r.at] - '0');
          scale *= 10;
        }
        ++r.at;
        ++digits;
      }
    }
    // digits counts both sides of the point, so .5h and 5.h pass, while a lone point or a bare
    // unit does not.
    if (digits == 0) {
      *error = "expected a number, as 90s, 15m, 1h30m, 1.5d";
      return false;
    }
    int64_t unit = kMicros;  // a plain number is seconds
    const std::string_view rest = text.substr(r.at);
    // The two-letter units are tested before the switch, or the "ms" of 250ms would be read as
    // minutes followed by a stray s.
    if (rest.rfind("us", 0) == 0) {
      unit = 1, r.at += 2;
    } else if (rest.rfind("ms", 0) == 0) {
      unit = 1000, r.at += 2;
    } else if (!rest.empty()) {
      switch (rest[0]) {
        case 's': unit = kMicros; break;
        case 'm': unit = 60 * kMicros; break;
        case 'h': unit = 3600 * kMicros; break;
        case 'd': unit = 86400 * kMicros; break;
        case 'w': unit = 7 * 86400 * kMicros; break;
        default:
          *error = "unknown unit (us, ms, s, m, h, d, w)";
          return false;
      }
      ++r.at;
    } else if (total != 0) {
      *error = "a unit must follow the number";
      return false;
    }
    total += whole * unit + part * unit / scale;
    if (total > kMaxSeconds * kMicros) {
      *error = "too long (at most 68 years)";
      return false;
    }
  }
  *out = FromMicros(total);
  return true;
}

bool ParseTime(std::string_view text, kor_time* out, std::string* error) {
  error->clear();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) {
    *error = "empty";
    return false;
  }
  if (text.rfind("now", 0) == 0) {
    kor_time now{};
    kor_get_time(&now);
    if (now.seconds == 0) {
      *error = "the clock cannot be read";
      return false;
    }
    const std::string_view rest = text.substr(3);
    int64_t micros = ToMicros(now);
    if (!rest.empty()) {
      kor_time d{};
      if ((rest[0] != '-' && rest[0] != '+') || !ParseDuration(rest.substr(1), &d, error)) {
        if (error->empty()) *error = "expected now, now-DURATION or now+DURATION";
        return false;
      }
      // Adding in microseconds needs no separate carry for the fraction. A result before 1970 is
      // negative here, and the range test refuses it before FromMicros narrows the seconds to 32
      // bits.
      micros += (rest[0] == '-' ? -1 : 1) * ToMicros(d);
    }
    if (!InRange(micros / kMicros, error)) return false;
    *out = FromMicros(micros);
    return true;
  }
  if (text[0] == '@') return ParseEpoch(text.substr(1), out, error);
  // The date text has dashes at indexes 2 and 6, where a valid ISO date has digits, so the two
  // forms cannot be confused. The size test comes first because it guards the indexing.
  if (text.size() >= 9 && text[2] == '-' && text[6] == '-') return ParseDateText(text, out, error);
  Reader r{text, 0};
  return ParseIso(r, out, error);
}

namespace {

std::string Format(const kor_time& t, bool utc, bool micro, bool iso) {
  const time_t seconds = t.seconds;
  std::tm fields{};
  const bool ok = utc ? gmtime_r(&seconds, &fields) != nullptr : localtime_r(&seconds, &fields) != nullptr;
  char buffer[128];
  if (!ok) {
    std::snprintf(buffer, sizeof buffer, "@%d.%06d", t.seconds, t.microseconds);
    return buffer;
  }
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d%c%02d:%02d:%02d", fields.tm_year + 1900,
                        fields.tm_mon + 1, fields.tm_mday, iso ? 'T' : ' ', fields.tm_hour,
                        fields.tm_min, fields.tm_sec);
  if (micro) n += std::snprintf(buffer + n, sizeof buffer - n, ".%06d", t.microseconds);
  if (utc) {
    std::snprintf(buffer + n, sizeof buffer - n, "Z");
  } else if (iso) {
    // tm_gmtoff is in seconds east of UTC. The sign is written apart from the absolute value, or
    // the minutes would carry a sign of their own: -12600 gives a = 12600 and the text -03:30.
    const long offset = fields.tm_gmtoff;
    const long a = offset < 0 ? -offset : offset;
    std::snprintf(buffer + n, sizeof buffer - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600,
                  a / 60 % 60);
  }
  return buffer;
}

}  // namespace

std::string IsoTime(const kor_time& t, bool utc, bool micro) { return Format(t, utc, micro, true); }

std::string PlainTime(const kor_time& t, bool utc, bool micro) { return Format(t, utc, micro, false); }

std::string DurationText(const kor_time& d) {
  int64_t micros = ToMicros(d);
  // Zero would pass through the loop without adding any text, so it is answered here; a negative
  // duration also becomes "0s".
  if (micros <= 0) return "0s";
  std::string text;
  const struct {
    int64_t size;
    const char* unit;
  } kUnits[] = {{86400 * kMicros, "d"}, {3600 * kMicros, "h"}, {60 * kMicros, "m"},
                {kMicros, "s"},         {1000, "ms"},          {1, "us"}};
  for (const auto& u : kUnits) {
    // Sizes descend and only the remainder is carried on, so a unit appears at most once and empty
    // ones are left out: 1500000 gives 1s, then 500ms.
    if (micros >= u.size) {
      text += std::to_string(micros / u.size) + u.unit;
      micros %= u.size;
    }
  }
  return text;
}

}  // namespace zelhist
