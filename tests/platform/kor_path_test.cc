// Path translation: Windows-form system paths to local POSIX paths.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "kor.h"
#include "tests/support/test_env.h"

namespace {

using zel::test::ScopedEnv;

// Checks kor_local_path, which turns a path with drive letters and backslashes into a local one
// and reports failure by -1 and an empty output. The fixture maps drive letters through KOR_DRIVE_
// variables, covering a plain prefix, one with trailing slashes, the root, an empty value and an
// unset one. The tests then go through the translated text, the exact buffer size needed and bad
// arguments.
class KorPathTest : public ::testing::Test {
 protected:
  ScopedEnv c_{"KOR_DRIVE_C", "/mnt/c"};
  ScopedEnv d_{"KOR_DRIVE_D", "/mnt/d//"};  // trailing slashes
  ScopedEnv e_{"KOR_DRIVE_E", "/"};         // the root itself
  ScopedEnv y_{"KOR_DRIVE_Y", ""};          // empty = no mapping
  ScopedEnv z_{"KOR_DRIVE_Z", std::nullopt};
};

TEST_F(KorPathTest, Translation) {
  struct Case {
    const char* in;
    const char* out;  // null = the translation fails
  } cases[] = {
      {"C:\\hist\\rep1\\arc.dat", "/mnt/c/hist/rep1/arc.dat"},
      {"c:\\hist", "/mnt/c/hist"},  // lower-case drive
      {"C:hist", "/mnt/c/hist"},
      {"C:\\\\hist", "/mnt/c/hist"},
      {"C:/mixed\\seps/", "/mnt/c/mixed/seps/"},
      {"C:\\", "/mnt/c"},
      {"C:", "/mnt/c"},
      {"D:\\x", "/mnt/d/x"},
      {"E:\\x", "/x"},
      {"E:", "/"},
      {"Y:\\x", nullptr},
      {"Z:\\x", nullptr},
      {"z:\\x", nullptr},
      {"\\tmp\\x", "/tmp/x"},
      {"/var/lib/x", "/var/lib/x"},
      {"rel\\path", "rel/path"},
      {"1:\\x", "1:/x"},  // not a drive letter
      {":x", ":x"},
      {"C", "C"},
      {"a\\", "a/"},
      {"\\\\server\\share\\", "//server/share/"},
      {"\\hist\\repository1\\fileset12\\archive/mixed\\arc.dat",
       "/hist/repository1/fileset12/archive/mixed/arc.dat"},  // longer than one vector step
      {"", ""},
  };
  for (const auto& c : cases) {
    char out[256];
    // The join between prefix and rest gets exactly one slash: "D:\x" with the prefix "/mnt/d//"
    // becomes "/mnt/d/x", and "C:hist" gains the slash it lacks. Without a drive letter, doubled
    // separators are kept, so a leading "\\" becomes "//".
    const int rc = kor_local_path(c.in, out, sizeof(out));
    if (c.out == nullptr) {
      EXPECT_EQ(rc, -1) << c.in;
      EXPECT_STREQ(out, "") << c.in;
    } else {
      EXPECT_EQ(rc, 0) << c.in;
      EXPECT_STREQ(out, c.out) << c.in;
    }
  }
}

TEST_F(KorPathTest, ResultMustFit) {
  struct Case {
    const char* in;
    int size;
    bool fits;
  } cases[] = {
      {"abc\\d", 6, true},
      {"abc\\d", 5, false},
      {"\\x\\", 4, true},
      {"\\x\\", 3, false},
      {"C", 2, true},
      {"C", 1, false},
      {"C:\\x", 9, true},  // "/mnt/c/x"
      {"C:\\x", 8, false},
      {"C:", 7, true},
      {"C:", 6, false},
      {"", 1, true},
  };
  // Sizes come in pairs around the limit, terminator included: "C:\x" becomes the 8 characters
  // "/mnt/c/x", so 9 fits and 8 does not. "\x\" keeps its last separator and needs 4.
  for (const auto& c : cases) {
    char out[16];
    std::memset(out, 'q', sizeof(out));
    errno = 0;
    const int rc = kor_local_path(c.in, out, c.size);
    EXPECT_EQ(rc, c.fits ? 0 : -1) << c.in << " " << c.size;
    // A result that does not fit is dropped whole, never cut, since a shortened path could name
    // another file.
    if (!c.fits) {
      EXPECT_EQ(errno, ENAMETOOLONG);
      EXPECT_STREQ(out, "");
    }
    EXPECT_EQ(out[c.size], 'q') << "wrote past the buffer";
  }
}

TEST_F(KorPathTest, BadArguments) {
  char out[8] = "x";
  EXPECT_EQ(kor_local_path(nullptr, out, sizeof(out)), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(kor_local_path("a", nullptr, 8), -1);
  // The earlier null-input call emptied the buffer; a fresh mark shows that size 0 writes nothing.
  out[0] = 'x';
  EXPECT_EQ(kor_local_path("a", out, 0), -1);
  EXPECT_EQ(out[0], 'x');
}

}  // namespace
