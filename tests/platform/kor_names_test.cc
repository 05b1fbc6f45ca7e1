// Logical names, environment lookups and %NAME% expansion.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "kor.h"
#include "tests/support/test_env.h"

namespace {

using zel::test::ScopedEnv;

// Checks three kinds of lookup against environment variables set by the fixture: a leading $NAME
// replaced by its value, a plain variable read, and %NAME% references expanded into a caller's
// buffer. gtest builds a new fixture for each test, so the ScopedEnv members are in place before
// the body runs. They supply a normal value, a name with a second $ in it, a value that itself
// starts with a reference, an empty value and an unset name, which lets the tables tell empty from
// undefined.
class KorNamesTest : public ::testing::Test {
 protected:
  ScopedEnv dat_{"KORT_DAT", "/srv/dat"};
  ScopedEnv dollar_{"KORT$SUB", "x"};
  ScopedEnv chained_{"KORT_CHAIN", "$KORT_DAT/z"};
  ScopedEnv home_{"KORT_HOME", "/home/t"};
  ScopedEnv empty_{"KORT_EMPTY", ""};
  ScopedEnv undefined_{"KORT_UNDEFINED", std::nullopt};
};

TEST_F(KorNamesTest, GetLogical) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"$KORT_DAT", "/srv/dat"},
      {"$KORT_DAT\\config.dat", "/srv/dat\\config.dat"},
      {"$KORT_DAT:config.dat", "/srv/dat:config.dat"},
      {"$KORT$SUB/y", "x/y"},
      {"$KORT_EMPTY/y", "/y"},
      {"$KORT_UNDEFINED\\x", "$KORT_UNDEFINED\\x"},
      {"x$KORT_DAT", "x$KORT_DAT"},  // only a leading name
      {"plain", "plain"},
      {"$", "$"},
      {"$/x", "$/x"},
      {"", ""},
  };
  // In "$KORT$SUB/y" the second $ belongs to the name, so KORT$SUB is looked up and the result is
  // "x/y". A variable set to "" vanishes from the result, while an unset one leaves the whole
  // input as it was.
  for (const auto& c : cases) EXPECT_STREQ(kor_get_logical(c.in), c.out) << c.in;
  EXPECT_STREQ(kor_get_logical(nullptr), "");
}

TEST_F(KorNamesTest, GetLogicalOfItsOwnResult) {
  const char* first = kor_get_logical("$KORT_CHAIN");
  ASSERT_STREQ(first, "$KORT_DAT/z");
  // The previous result goes straight back in as the argument, so it must still be readable while
  // the new result is built. Each call resolves one level only.
  EXPECT_STREQ(kor_get_logical(first), "/srv/dat/z");
}

TEST_F(KorNamesTest, GetLogicalIsCutAtTheBuffer) {
  // The value alone is longer than the buffer, so the cut falls inside it and "/tail" never shows.
  const std::string value(KOR_NAME_BUFFER + 100, 'v');
  ScopedEnv big("KORT_BIG", value);
  const char* result = kor_get_logical("$KORT_BIG/tail");
  EXPECT_EQ(std::strlen(result), static_cast<size_t>(KOR_NAME_BUFFER - 1));
  EXPECT_EQ(std::string(result), value.substr(0, KOR_NAME_BUFFER - 1));
}

TEST_F(KorNamesTest, Getenv) {
  EXPECT_STREQ(kor_getenv("KORT_DAT"), "/srv/dat");
  EXPECT_EQ(kor_getenv("KORT_UNDEFINED"), nullptr);
  EXPECT_EQ(kor_getenv(nullptr), nullptr);
}

TEST_F(KorNamesTest, ExpandVar) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%KORT_HOME%\\x", "/home/t\\x"},
      {"a%KORT_HOME%b%KORT_HOME%c", "a/home/tb/home/tc"},
      {"%KORT_EMPTY%x", "x"},
      {"%KORT_UNDEFINED%x", "%KORT_UNDEFINED%x"},
      {"%KORT_UNDEFINED%%KORT_HOME%", "%KORT_UNDEFINED%/home/t"},
      {"%KORT_HOME", "%KORT_HOME"},  // unterminated
      {"x%KORT_HOME%%", "x/home/t%"},
      {"50% off", "50% off"},
      {"50% off %KORT_HOME%", "50% off %KORT_HOME%"},  // the lone % pairs first
      {"%%", "%%"},
      {"no references", "no references"},
      {"", ""},
  };
  // An unknown reference is copied with both its percent signs and scanning resumes after the
  // closing one, which is why the KORT_HOME directly behind %KORT_UNDEFINED% still expands.
  for (const auto& c : cases) {
    char buffer[KOR_EXPAND_SIZE];
    EXPECT_EQ(kor_expand_var(c.in, buffer), buffer);
    EXPECT_STREQ(buffer, c.out) << c.in;
  }
}

TEST_F(KorNamesTest, ExpandVarIsBounded) {
  struct Case {
    const char* in;
    int size;
    const char* out;
  } cases[] = {
      {"%KORT_HOME%\\abc", 8, "/home/t"},
      {"%KORT_HOME%\\abc", 12, "/home/t\\abc"},
      {"%KORT_UNDEFINED%", 5, "%KOR"},
      {"abc", 1, ""},
  };
  // The size counts the terminator: 8 leaves room for the 7 characters of "/home/t", and 1 for an
  // empty string only.
  for (const auto& c : cases) {
    char buffer[32];
    std::memset(buffer, 'q', sizeof(buffer));
    kor_expand_var_n(c.in, buffer, c.size);
    EXPECT_STREQ(buffer, c.out) << c.in << " " << c.size;
    EXPECT_EQ(buffer[c.size], 'q') << "wrote past the buffer";
  }
  char untouched[4] = "abc";
  // With size 0 there is no room even for a terminator, so the buffer must stay unchanged.
  EXPECT_EQ(kor_expand_var_n("x", untouched, 0), untouched);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(kor_expand_var_n("x", nullptr, 10), nullptr);
  EXPECT_STREQ(kor_expand_var_n(nullptr, untouched, 4), "");

  const std::string long_text(KOR_EXPAND_SIZE + 50, 'a');
  char buffer[KOR_EXPAND_SIZE + 1];
  // kor_expand_var takes no size and relies on KOR_EXPAND_SIZE bytes; the extra byte behind them
  // shows an overrun.
  buffer[KOR_EXPAND_SIZE] = 'q';
  kor_expand_var(long_text.c_str(), buffer);
  EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(KOR_EXPAND_SIZE - 1));
  EXPECT_EQ(buffer[KOR_EXPAND_SIZE], 'q');
}

TEST_F(KorNamesTest, ExpandVarInPlace) {
  char buffer[KOR_EXPAND_SIZE] = "%KORT_HOME%/x/%KORT_HOME%";
  // Source and destination are the same array, so writing the output must not spoil input that is
  // still to be read.
  kor_expand_var(buffer, buffer);
  EXPECT_STREQ(buffer, "/home/t/x//home/t");
}

}  // namespace
