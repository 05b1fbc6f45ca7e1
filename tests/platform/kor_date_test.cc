// Date text of libkor: "DD-MMM-YY hh:mm:ss" in local time, with '*' for the
// later of two instants that share a wall-clock text.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kor.h"
#include "tests/support/test_env.h"

namespace {

using zel::test::ScopedEnv;

// "??-???-?? ??:??:??", escaped against trigraphs.
constexpr char kInvalid[] = "?\?-?\?\?-?\? ?\?:?\?:?\?";

// Sets TZ for the scope and makes the C library read it.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) : env_(std::in_place, "TZ", zone) { tzset(); }
  ~ScopedZone() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

std::string Text(int32_t seconds) { return kor_date_to_str(&seconds); }

TEST(KorDateTest, KnownTexts) {
  struct Case {
    const char* zone;
    int32_t seconds;
    const char* text;
  } cases[] = {
      {"UTC", 0, "01-JAN-70 00:00:00"},
      {"UTC", INT32_MAX, "19-JAN-38 03:14:07"},
      {"UTC", 946684800, "01-JAN-00 00:00:00"},
      {"UTC", 1640995199, "31-DEC-21 23:59:59"},
      {"UTC", -1, "31-DEC-69 23:59:59"},
      {"America/New_York", 0, "31-DEC-69 19:00:00"},
      // Berlin, 31 October 2021: 02:30 summer time, then 02:30 again.
      {"Europe/Berlin", 1635640200, "31-OCT-21 02:30:00"},
      {"Europe/Berlin", 1635643800, "31-OCT-21*02:30:00"},
      // Lord Howe Island goes back by 30 minutes.
      {"Australia/Lord_Howe", 1617461100, "04-APR-21 01:45:00"},
      {"Australia/Lord_Howe", 1617461100 + 1800, "04-APR-21*01:45:00"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(Text(c.seconds), c.text) << c.zone << " " << c.seconds;
    EXPECT_EQ(kor_date_to_int(c.text), c.seconds) << c.zone << " " << c.text;
  }
}

TEST(KorDateTest, ReadingTexts) {
  struct Case {
    const char* zone;
    const char* text;
    int32_t seconds;
  } cases[] = {
      {"UTC", "01-jan-70 00:00:00", 0},           // any case
      {"UTC", "01-Jan-70*00:00:00", 0},           // '*' with one instant: that one
      {"UTC", "01-JAN-70 00:00:00.123456", 0},    // only 18 characters count
      {"UTC", "01-JAN-69 00:00:00", -31536000},   // 69 is 1969
      {"UTC", "13-DEC-01 20:45:52", 1008276352},  // 01 is 2001
      {"UTC", "29-FEB-20 12:00:00", 1582977600},
      {"UTC", "19-JAN-38 03:14:08", -1},  // past 32 bits
      {"UTC", "31-DEC-68 23:59:59", -1},  // 2068
      {"Europe/Berlin", "28-MAR-21 02:30:00", -1},  // in the gap: no such time
      {"Europe/Berlin", "28-MAR-21 01:59:59", 1616893199},
      {"Europe/Berlin", "28-MAR-21 03:00:00", 1616893200},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(kor_date_to_int(c.text), c.seconds) << c.zone << " " << c.text;
  }
}

TEST(KorDateTest, MalformedTexts) {
  ScopedZone zone("UTC");
  const char* texts[] = {
      "",
      "01-JAN-70",
      "01-JAN-70 00:00:0",
      "01/JAN/70 00:00:00",
      "01-JAX-70 00:00:00",
      "01-JA1-70 00:00:00",
      "00-JAN-70 00:00:00",
      "32-JAN-70 00:00:00",
      "31-FEB-21 00:00:00",
      "29-FEB-21 00:00:00",
      "31-APR-21 00:00:00",
      "01-JAN-70 24:00:00",
      "01-JAN-70 00:60:00",
      "01-JAN-70 00:00:61",
      " 1-JAN-70 00:00:00",
      "+1-JAN-70 00:00:00",
      "01-JAN-70#00:00:00",
      "01-JAN-70 00-00-00",
      "01-JAN-7O 00:00:00",
      kInvalid,
  };
  for (const char* text : texts) EXPECT_EQ(kor_date_to_int(text), -1) << '"' << text << '"';
  EXPECT_EQ(kor_date_to_int(nullptr), -1);
}

TEST(KorDateTest, TimesWithoutText) {
  ScopedZone zone("UTC");
  // Before 1969 the two-digit year would read back as 20xx.
  EXPECT_STREQ(Text(INT32_MIN).c_str(), kInvalid);
  EXPECT_STREQ(Text(-31536001).c_str(), kInvalid);
  EXPECT_EQ(Text(-31536000), "01-JAN-69 00:00:00");
  EXPECT_STREQ(kor_date_to_str(nullptr), kInvalid);
}

TEST(KorDateTest, BufferIsPerThread) {
  ScopedZone zone("UTC");
  const int32_t zero = 0;
  const char* mine = kor_date_to_str(&zero);
  const char* theirs = nullptr;
  std::string their_text;
  std::thread other([&] {
    const int32_t later = 946684800;
    theirs = kor_date_to_str(&later);
    their_text = theirs;
  });
  other.join();
  EXPECT_NE(mine, theirs);
  EXPECT_STREQ(mine, "01-JAN-70 00:00:00");
  EXPECT_EQ(their_text, "01-JAN-00 00:00:00");
}

// ---- Round trip ------------------------------------------------------------

long OffsetAt(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

struct Transition {
  int64_t at;    // first second of the new offset
  long change;   // new offset - old offset
};

// The zone's offset changes in 0 ... INT32_MAX, found day by day and then
// to the second.
std::vector<Transition> Transitions() {
  std::vector<Transition> found;
  constexpr int64_t kDay = 86400;
  for (int64_t day = 0; day + kDay <= INT32_MAX; day += kDay) {
    const long before = OffsetAt(day);
    const long after = OffsetAt(day + kDay);
    if (before == after) continue;
    int64_t lo = day, hi = day + kDay;  // offset(lo) == before, offset(hi) != before
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (OffsetAt(mid) == before ? lo : hi) = mid;
    }
    found.push_back({hi, OffsetAt(hi) - before});
  }
  return found;
}

// Seconds to check in the zone: the ends of the range, a stride over it,
// and the neighbourhood of each change of offset (densest where the clocks
// go back: every second of the repeated interval for the first, a middle
// and the last such change, every 7th second for the others).
std::vector<int64_t> Samples(const std::vector<Transition>& transitions) {
  std::vector<int64_t> samples = {0, 1, INT32_MAX - 1, INT32_MAX};
  for (int64_t t = 0; t <= INT32_MAX; t += 42947) samples.push_back(t);
  std::vector<size_t> back;
  for (size_t i = 0; i < transitions.size(); ++i) {
    if (transitions[i].change < 0) back.push_back(i);
  }
  for (size_t i = 0; i < transitions.size(); ++i) {
    const Transition& tr = transitions[i];
    for (int64_t d = -3; d <= 3; ++d) samples.push_back(tr.at + d);
    for (int64_t d = -7200; d <= 7200; d += 61) samples.push_back(tr.at + d);
    if (tr.change >= 0) continue;
    const bool dense = !back.empty() && (i == back.front() || i == back[back.size() / 2] || i == back.back());
    const int64_t reach = -tr.change + 60;
    for (int64_t d = -reach; d <= reach; d += dense ? 1 : 7) samples.push_back(tr.at + d);
  }
  std::erase_if(samples, [](int64_t t) { return t < 0 || t > INT32_MAX; });
  return samples;
}

TEST(KorDateTest, RoundTripInSeveralZones) {
  const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe"};
  for (const char* name : zones) {
    SCOPED_TRACE(name);
    ScopedZone zone(name);
    const std::vector<Transition> transitions = Transitions();
    if (std::strcmp(name, "UTC") != 0) {
      EXPECT_GT(transitions.size(), 50u);
    }
    std::vector<std::string> failures;
    int marked = 0;
    for (int64_t t : Samples(transitions)) {
      const int32_t seconds = static_cast<int32_t>(t);
      const char* text = kor_date_to_str(&seconds);
      const std::string copy = text;
      if (copy.size() != 18 || (copy[9] != ' ' && copy[9] != '*') || kor_date_to_int(text) != seconds) {
        if (failures.size() < 10) failures.push_back(std::to_string(t) + " -> \"" + copy + "\"");
      }
      marked += copy[9] == '*';
    }
    EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);
    if (std::strcmp(name, "UTC") == 0) {
      EXPECT_EQ(marked, 0);
    } else {
      EXPECT_GT(marked, 0);
    }
  }
}

}  // namespace
