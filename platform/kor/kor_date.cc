// Date text: "DD-MMM-YY hh:mm:ss" in local time, 18 characters.
//
//   OFFSET SIZE MEANING
//   0      2    day of the month, 01 to 31
//   2      1    '-'
//   3      3    month, JAN to DEC (read in any case)
//   6      1    '-'
//   7      2    year: 69 to 99 = 1969 to 1999, 00 to 68 = 2000 to 2068
//   9      1    ' ', or '*' for the later of two instants with the same
//                wall-clock text (the hour that repeats when clocks go back)
//   10     8    hh:mm:ss, 24-hour clock
//
// Reading a text does not trust mktime() to guess daylight saving time.
// The text is read as if it were UTC (L); every instant t whose local time
// is the text satisfies t = L - offset(t), where offset is the zone's UTC
// offset in force at t. So the candidates are L minus each offset in force
// around L (a day before, at L, a day after, and at the candidates found),
// and an instant is kept when localtime_r() gives back exactly the text.
// A blank picks the earliest such instant, '*' the latest; none (a time in
// the gap when clocks go forward) means the text is not a date.
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <optional>

#include "kor.h"

namespace {

constexpr int kTextLength = 18;
// "??-???-?? ??:??:??", escaped against trigraphs.
constexpr char kInvalidText[kTextLength + 1] = "?\?-?\?\?-?\? ?\?:?\?:?\?";
constexpr const char* kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr int kPivotYear = 69;  // two-digit years from here on are 19xx
constexpr int kFirstYear = 1900 + kPivotYear;
constexpr int kLastYear = kFirstYear + 99;
constexpr int64_t kSecondsPerDay = 86400;

// A wall-clock time, month 1 to 12.
struct Wall {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool operator==(const Wall&) const = default;
};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The wall-clock time read as if it were UTC.
int64_t WallAsUtc(const Wall& w) {
  return DaysFromCivil(w.year, w.month, w.day) * kSecondsPerDay + w.hour * 3600 + w.minute * 60 + w.second;
}

// The local wall-clock time and UTC offset (seconds east) at t.
bool LocalWall(int64_t t, Wall* wall, long* offset) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return false;
  *wall = Wall{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  *offset = tm.tm_gmtoff;
  return true;
}

// The instants whose local time is a given wall-clock time.
class Instants {
 public:
  // known_offset: an offset already known to be in force at one of the
  // instants (the writer's own), so that instant is surely found.
  explicit Instants(const Wall& wall, std::optional<long> known_offset = std::nullopt)
      : wall_(wall), as_utc_(WallAsUtc(wall)) {
    if (known_offset) AddOffset(*known_offset);
    for (int64_t probe : {as_utc_ - kSecondsPerDay, as_utc_, as_utc_ + kSecondsPerDay}) AddOffsetAt(probe);
    // offsets_ grows while candidates reveal offsets not seen yet.
    for (int i = 0; i < offset_count_; ++i) TryCandidate(as_utc_ - offsets_[i]);
  }

  bool empty() const { return !found_; }
  int64_t earliest() const { return earliest_; }
  int64_t latest() const { return latest_; }

 private:
  static constexpr int kMaxOffsets = 8;

  void AddOffset(long offset) {
    for (int i = 0; i < offset_count_; ++i) {
      if (offsets_[i] == offset) return;
    }
    if (offset_count_ < kMaxOffsets) offsets_[offset_count_++] = offset;
  }

  void AddOffsetAt(int64_t t) {
    Wall ignored;
    long offset = 0;
    if (LocalWall(t, &ignored, &offset)) AddOffset(offset);
  }

  void TryCandidate(int64_t t) {
    Wall local;
    long offset = 0;
    if (!LocalWall(t, &local, &offset)) return;
    AddOffset(offset);
    if (local != wall_) return;
    if (!found_ || t < earliest_) earliest_ = t;
    if (!found_ || t > latest_) latest_ = t;
    found_ = true;
  }

  Wall wall_;
  int64_t as_utc_;
  long offsets_[kMaxOffsets] = {};
  int offset_count_ = 0;
  bool found_ = false;
  int64_t earliest_ = 0;
  int64_t latest_ = 0;
};

// ---- Writing ----

void PutTwoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

void FormatWall(const Wall& w, bool later, char* out) {
  PutTwoDigits(out, w.day);
  out[2] = '-';
  for (int i = 0; i < 3; ++i) out[3 + i] = kMonths[w.month - 1][i];
  out[6] = '-';
  PutTwoDigits(out + 7, w.year % 100);
  out[9] = later ? '*' : ' ';
  PutTwoDigits(out + 10, w.hour);
  out[12] = ':';
  PutTwoDigits(out + 13, w.minute);
  out[15] = ':';
  PutTwoDigits(out + 16, w.second);
  out[kTextLength] = '\0';
}

// ---- Reading ----

// Reads the fixed fields of a text left to right; stops at the first
// character that does not fit, so it never reads past a terminator.
class TextReader {
 public:
  explicit TextReader(const char* text) : text_(text) {}

  bool Digits2(int* value) {
    if (!IsDigit(text_[pos_]) || !IsDigit(text_[pos_ + 1])) return false;
    *value = (text_[pos_] - '0') * 10 + (text_[pos_ + 1] - '0');
    pos_ += 2;
    return true;
  }
  bool Literal(char c) {
    if (text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool Month(int* month) {
    char name[3];
    for (int i = 0; i < 3; ++i) {
      name[i] = Upper(text_[pos_ + i]);
      if (name[i] < 'A' || name[i] > 'Z') return false;
    }
    for (int m = 0; m < 12; ++m) {
      if (name[0] == kMonths[m][0] && name[1] == kMonths[m][1] && name[2] == kMonths[m][2]) {
        *month = m + 1;
        pos_ += 3;
        return true;
      }
    }
    return false;
  }
  bool Marker(bool* later) {
    if (text_[pos_] != ' ' && text_[pos_] != '*') return false;
    *later = text_[pos_++] == '*';
    return true;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

  const char* text_;
  int pos_ = 0;
};

bool ParseText(const char* text, Wall* w, bool* later) {
  TextReader r(text);
  int yy = 0;
  if (!(r.Digits2(&w->day) && r.Literal('-') && r.Month(&w->month) && r.Literal('-') && r.Digits2(&yy) &&
        r.Marker(later) && r.Digits2(&w->hour) && r.Literal(':') && r.Digits2(&w->minute) &&
        r.Literal(':') && r.Digits2(&w->second))) {
    return false;
  }
  w->year = yy >= kPivotYear ? 1900 + yy : 2000 + yy;
  // Calendar validity (31-FEB and the like) is settled by the round trip
  // through localtime_r(); these bounds keep the arithmetic small.
  return w->day >= 1 && w->day <= 31 && w->hour <= 23 && w->minute <= 59 && w->second <= 60;
}

}  // namespace

extern "C" char* kor_date_to_str(const int32_t* seconds) {
  thread_local char text[kTextLength + 1];
  Wall wall;
  long offset = 0;
  // Outside 1969 to 2068 the two-digit year would read back as another
  // century, so such a time has no text.
  if (seconds == nullptr || !LocalWall(*seconds, &wall, &offset) || wall.year < kFirstYear ||
      wall.year > kLastYear) {
    for (int i = 0; i <= kTextLength; ++i) text[i] = kInvalidText[i];
    return text;
  }
  const Instants same_text(wall, offset);
  const bool later = same_text.earliest() < *seconds;
  FormatWall(wall, later, text);
  return text;
}

extern "C" int32_t kor_date_to_int(const char* text) {
  if (text == nullptr) return -1;
  Wall wall;
  bool later = false;
  if (!ParseText(text, &wall, &later)) return -1;
  const Instants instants(wall);
  if (instants.empty()) return -1;
  const int64_t t = later ? instants.latest() : instants.earliest();
  if (t < std::numeric_limits<int32_t>::min() || t > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(t);
}
