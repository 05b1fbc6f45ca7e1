// zel_kortimetoasc and zel_asctokortime.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kor.h"
#include "tests/support/test_env.h"
#include "zeluser.h"

namespace {

// The date text of libkor for seconds, as a string.
std::string DateText(int32_t seconds) { return std::string(kor_date_to_str(&seconds), 18); }

// Fixes the zone to UTC for each test, so that the expected date texts don't depend on the host's
// own TZ.
class TimeTextTest : public ::testing::Test {
 protected:
  // tzset runs in the body, after the member has put the variable in place; the C library would
  // otherwise keep the zone it read earlier.
  TimeTextTest() : tz_(std::in_place, "TZ", std::string("UTC0")) { ::tzset(); }
  // Members are destroyed only after this body, which would be too late for tzset. The optional
  // lets the override end first, so that tzset rereads the environment without it.
  ~TimeTextTest() override {
    tz_.reset();
    ::tzset();
  }
  std::optional<zel::test::ScopedEnv> tz_;
};

TEST_F(TimeTextTest, InvalidTimesHaveTheFixedText) {
  // Both fields are checked, and 1000000 is the first microsecond value past the valid 0 to
  // 999999.
  const kor_time cases[] = {
      {-1, 0}, {INT32_MIN, 0}, {0, -1}, {0, 1000000}, {1700000000, INT32_MAX}, {-1, 1000000},
  };
  for (const kor_time& t : cases) {
    EXPECT_STREQ(zel_kortimetoasc(&t), "Invalid timestamp") << t.seconds << " " << t.microseconds;
  }
  EXPECT_STREQ(zel_kortimetoasc(nullptr), "Invalid timestamp");
}

TEST_F(TimeTextTest, DateTextPointAndSixDigits) {
  const kor_time cases[] = {{0, 0}, {0, 7}, {1700000000, 999999}, {1700000000, 123456}, {INT32_MAX, 10}};
  for (const kor_time& t : cases) {
    char micro[8];
    std::snprintf(micro, sizeof micro, "%06d", t.microseconds);
    // Copied into a string at once, because a later call on this thread may reuse the buffer
    // behind the pointer.
    const std::string text = zel_kortimetoasc(&t);
    EXPECT_EQ(text, DateText(t.seconds) + "." + micro) << t.seconds;
    // 18 characters of date, the point and six digits make 25.
    EXPECT_EQ(text.size(), 25u);
  }
  const kor_time seven{0, 7};
  EXPECT_EQ(std::string(zel_kortimetoasc(&seven)).substr(18), ".000007");
}

TEST_F(TimeTextTest, ReadsMicrosecondsAfterThePoint) {
  const int32_t seconds = 1700000000;
  const std::string date = DateText(seconds);
  struct Case {
    std::string suffix;  // after the 18-character date text
    int32_t microseconds;
  };
  // Digits count by position, not as a whole number: ".5" is 500000, and ".12x45" stops at the x
  // and gives 120000.
  const Case cases[] = {
      {"", 0},              {".", 0},                {".5", 500000},
      {".000123", 123},     {".123456", 123456},     {".1234567", 123456},   // at most six digits
      {".12x45", 120000},   {".-5", 0},              {".999999", 999999},
      {" .5", 0},           {":5", 0},               {"5", 0},               // no point at 18
  };
  for (const Case& c : cases) {
    // Starts at 7 in both fields, so that a field the call leaves unwritten fails the comparison.
    kor_time t{7, 7};
    zel_asctokortime((date + c.suffix).c_str(), &t);
    EXPECT_EQ(t.seconds, seconds) << c.suffix;
    EXPECT_EQ(t.microseconds, c.microseconds) << c.suffix;
  }
}

TEST_F(TimeTextTest, ShortAndMissingTexts) {
  // Texts that end before position 18 are never read past their end (the
  // sanitizer build checks the bytes read).
  for (const char* text : {"", "14-NOV-23", "not a date at all!", "xxxxxxxxxxxxxxxxxx.5"}) {
    // The heap block ends exactly at the terminator, so a read one byte further leaves the
    // allocation.
    const size_t size = std::strlen(text) + 1;
    std::unique_ptr<char[]> exact(new char[size]);
    std::memcpy(exact.get(), text, size);
    kor_time t{7, 7};
    zel_asctokortime(exact.get(), &t);
    EXPECT_EQ(t.seconds, -1) << text;
    // Only the last text is longer than 18 characters. Its ".5" still counts although its date
    // part is unreadable, so seconds and microseconds are parsed independently.
    EXPECT_EQ(t.microseconds, std::strlen(text) > 18 ? 500000 : 0) << text;
  }
  kor_time t{7, 7};
  zel_asctokortime(nullptr, &t);
  EXPECT_EQ(t.seconds, -1);
  EXPECT_EQ(t.microseconds, 0);
  zel_asctokortime("ignored", nullptr);  // no crash
}

TEST_F(TimeTextTest, RoundTripAndPerThreadBuffers) {
  for (const kor_time& t : {kor_time{0, 0}, kor_time{1, 1}, kor_time{1700000000, 654321}}) {
    kor_time back{};
    zel_asctokortime(zel_kortimetoasc(&t), &back);
    EXPECT_EQ(back.seconds, t.seconds);
    EXPECT_EQ(back.microseconds, t.microseconds);
  }
  const kor_time mine{0, 1};
  // Keeps the raw pointer next to a copy of its text. With one buffer for all threads, the other
  // thread's call would change what the pointer shows.
  const char* text = zel_kortimetoasc(&mine);
  const std::string before = text;
  std::thread([] {
    const kor_time other{1700000000, 2};
    zel_kortimetoasc(&other);
  }).join();
  EXPECT_EQ(std::string(text), before);  // another thread's call left it alone
}

}  // namespace
