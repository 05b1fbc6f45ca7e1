// Line formatting: the I64 modifier, the 199-character cut, and the time
// stamp of diagnostic file names.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "diag/diag.h"
#include "tests/support/test_env.h"

namespace zel::diag {
namespace {

// FormatLine with a line that sits between two guard areas, to see that
// nothing is written outside it.
struct GuardedLine {
  char before[16];
  char line[kLineSize];
  char after[16];
};

int Format(GuardedLine* g, const char* format, ...) {
  std::memset(g, '#', sizeof *g);
  va_list args;
  va_start(args, format);
  const int n = FormatLine(g->line, format, args);
  va_end(args);
  return n;
}

bool GuardsIntact(const GuardedLine& g) {
  for (char c : g.before) if (c != '#') return false;
  for (char c : g.after) if (c != '#') return false;
  return true;
}

TEST(TranslateFormat, ReplacesI64OnlyAsALengthModifier) {
  struct Case {
    const char* format;
    const char* expected;
  };
  const Case cases[] = {
      {"%I64d", "%lld"},
      {"id %I64u, off %I64x\n", "id %llu, off %llx\n"},
      {"%-08I64d|%+5.3I64d|%*I64d", "%-08lld|%+5.3lld|%*lld"},
      {"%%I64d", "%%I64d"},            // an escaped percent sign
      {"%%%I64d", "%%%lld"},
      {"I64 stays", "I64 stays"},
      {"%sI64", "%sI64"},              // after a conversion, not a modifier
      {"%I6d", "%I6d"},
      {"%d %ld %lld", "%d %ld %lld"},
      {"ends with %", "ends with %"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TranslateFormat(c.format), c.expected) << c.format;
}

TEST(FormatLine, FormatsI64AndCutsLongLines) {
  GuardedLine g;
  EXPECT_EQ(Format(&g, "%I64d %I64u %d", INT64_MIN, UINT64_MAX, 7), 43);
  EXPECT_STREQ(g.line, "-9223372036854775808 18446744073709551615 7");

  const std::string long_text(500, 'z');
  struct Case {
    int length;  // of the text formatted
    int expected;
  };
  for (const Case& c : {Case{198, 198}, Case{199, 199}, Case{200, 199}, Case{500, 199}}) {
    EXPECT_EQ(Format(&g, "%.*s", c.length, long_text.c_str()), c.expected) << c.length;
    EXPECT_EQ(std::strlen(g.line), static_cast<size_t>(c.expected)) << c.length;
    EXPECT_TRUE(GuardsIntact(g)) << c.length;
  }
  EXPECT_EQ(Format(&g, "%s", ""), 0);
  EXPECT_EQ(Format(&g, nullptr), -1);
  EXPECT_STREQ(g.line, "");
}

// Sets TZ for the scope and makes the C library read it again.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) : env_(std::in_place, "TZ", std::string(tz)) { ::tzset(); }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<test::ScopedEnv> env_;
};

TEST(FileStamp, TwelveDigitsOfLocalTime) {
  ScopedTimeZone tz("UTC0");
  struct Case {
    int64_t seconds;
    const char* expected;
  };
  const Case cases[] = {
      {1700000000, "231114221320"},
      {0, "700101000000"},
      {946684799, "991231235959"},
      {4102444800, "000101000000"},   // 2100: the year modulo 100
      {INT64_MAX, "000000000000"},    // cannot be converted
  };
  for (const Case& c : cases) {
    char stamp[13];
    FileStamp(c.seconds, stamp);
    EXPECT_STREQ(stamp, c.expected) << c.seconds;
  }
}

}  // namespace
}  // namespace zel::diag
