// The printed form of elements and samples, compared with golden texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "zeluser.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Runs print with stdout redirected and returns what it wrote. The redirection sits below stdio's
// buffer, so the first flush keeps earlier text out of the capture and the second brings the
// printed text into it.
std::string Captured(const std::function<void()>& print) {
  std::fflush(stdout);
  CaptureStdout();
  print();
  std::fflush(stdout);
  return GetCapturedStdout();
}

// The indent of a group's children equals the width of a sample line before its value when the
// seconds have ten digits: 3 + 18 + 2 + 17 + 6 + 2 = 48.
const std::string k48(48, ' ');
// The indent of an array's second and later items. The golden texts also end each filled array
// with a line of just this indent.
const std::string k52(52, ' ');

// The value starts out zeroed, so an element with a nonzero count and no further setup is an array
// whose storage pointer is null.
kor_data_element Element(int type, int count) {
  kor_data_element e{};
  e.type = type;
  e.count = count;
  return e;
}

// Writes the 32-bit member for the narrow types too; the expected text shows the value at the
// element's own width, such as -5 for a byte.
kor_data_element Int(int type, int32_t v) {
  kor_data_element e = Element(type, 1);
  e.value.i = v;
  return e;
}

char g_abc[] = "abc";
char g_field[4] = {'w', 'x', 'y', 'z'};  // no terminating zero
// Passed with count 6 but printed as "ab": the zeros after the text end the output before the
// count does.
char g_short_field[6] = {'a', 'b', 0, 0, 0, 0};
signed char g_bytes[] = {1, -2, 127};
int16_t g_shorts[] = {-300, 4};
int32_t g_ints[] = {123456, -1};
float g_floats[] = {0.5f};
double g_doubles[] = {-1.25, 1000.0};

// The element points into the arrays above and owns nothing, so cases can be copied freely and are
// not released. The text is the complete output, with its newlines.
struct DumpCase {
  const char* name;
  kor_data_element element;
  std::string text;
};

// Counts are given with both signs because the dump prints the magnitude: -3 and 3 both show as 3.
// A zero count is reported before the type is judged, so type 7 with count 0 gives NO DATA, while
// type 99 with count 2 gives BAD TYPE.
TEST(Dump, ElementTexts) {
  kor_data_element f = Element(KOR_TYPE_FLOAT, 1);
  f.value.f = 1.5f;
  kor_data_element d = Element(KOR_TYPE_DOUBLE, 1);
  d.value.d = -2.25;
  auto with = [](kor_data_element e, void* p) {
    e.value.p = p;
    return e;
  };
  const std::vector<DumpCase> cases = {
      {"char", Int(KOR_TYPE_CHAR, 'A'), "C    1  A\n"},
      {"byte", Int(KOR_TYPE_BYTE, -5), "B    1  -5\n"},
      {"short", Int(KOR_TYPE_SHORT, 300), "S    1         300\n"},
      {"int", Int(KOR_TYPE_INT, -42), "I    1         -42\n"},
      {"long", Int(KOR_TYPE_LONG, 7), "L    1           7\n"},
      {"float", f, "F    1     1.500000\n"},
      {"double", d, "D    1    -2.250000\n"},
      {"bits",
       [] {
         // For bits the count is the width, not a number of items, and the value is printed in
         // hexadecimal.
         kor_data_element e = Element(KOR_TYPE_BITS, 12);
         e.value.i = 0xabc;
         return e;
       }(),
       "Bits12  abc\n"},
      {"string has no label", with(Element(KOR_TYPE_STRING, -3), g_abc), "51   3  abc\n"},
      {"char field without a zero", with(Element(KOR_TYPE_CHAR_FIELD, -4), g_field),
       "CF[] 4  wxyz\n"},
      {"char field with zeros", with(Element(KOR_TYPE_CHAR_FIELD, 6), g_short_field),
       "CF[] 6  ab\n"},
      {"byte array", with(Element(KOR_TYPE_BYTE_ARRAY, -3), g_bytes),
       "B[]  3    1\n" + k52 + " -2\n" + k52 + "127\n" + k52 + "\n"},
      {"byte field", with(Element(KOR_TYPE_BYTE_FIELD, -1), g_bytes), "BF[] 1    1\n" + k52 + "\n"},
      {"short array", with(Element(KOR_TYPE_SHORT_ARRAY, 2), g_shorts),
       "S[]  2   -300\n" + k52 + "    4\n" + k52 + "\n"},
      {"int array", with(Element(KOR_TYPE_INT_ARRAY, -2), g_ints),
       "I[]  2      123456\n" + k52 + "        -1\n" + k52 + "\n"},
      {"long array", with(Element(KOR_TYPE_LONG_ARRAY, -1), g_ints),
       "L[]  1      123456\n" + k52 + "\n"},
      {"float array", with(Element(KOR_TYPE_FLOAT_ARRAY, -1), g_floats),
       "F[]  1     0.500000\n" + k52 + "\n"},
      {"double array", with(Element(KOR_TYPE_DOUBLE_ARRAY, -2), g_doubles),
       "D[]  2    -1.250000\n" + k52 + "1000.000000\n" + k52 + "\n"},
      {"no data", Element(KOR_TYPE_INT_ARRAY, 0), "I[] NO DATA\n"},
      {"no data, no label", Element(KOR_TYPE_STRING, 0), "51  NO DATA\n"},
      {"empty group", Element(KOR_TYPE_GROUP, 0), "NO DATA\n"},
      {"bad type", Element(99, 2), "99   2  BAD TYPE\n"},
      {"bad type, no data", Element(7, 0), "7   NO DATA\n"},
      {"array without storage", Element(KOR_TYPE_INT_ARRAY, -2), "I[]  2  NULL PTR\n"},
  };
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Captured([&] { kor_dump_data(&c.element); }), c.text);
  }
  EXPECT_EQ(Captured([] { kor_dump_data(nullptr); }), "NULL PTR\n");
}

// The first line has no indent, since it continues whatever the caller has printed. Nesting does
// not deepen the indent: the inner group and its child both stand at 48 columns.
TEST(Dump, GroupsIndentTheirChildren) {
  kor_data_element inner[1] = {Int(KOR_TYPE_BYTE, 3)};
  kor_data_element children[3] = {Int(KOR_TYPE_INT, 7), Element(KOR_TYPE_GROUP, -1),
                                  Element(KOR_TYPE_SHORT_ARRAY, 0)};
  // Negative counts mark owned storage elsewhere, but these children are arrays on the stack, so
  // this group must not be passed to a freeing function.
  children[1].value.group = inner;
  kor_data_element group = Element(KOR_TYPE_GROUP, -3);
  group.value.group = children;
  EXPECT_EQ(Captured([&] { kor_dump_data(&group); }),
            " Data group of 3 elements\n" +            //
                k48 + "I    1           7\n" +         //
                k48 + " Data group of 1 elements\n" +  //
                k48 + "B    1   3\n" +                 //
                k48 + "S[] NO DATA\n");
}

TEST(Dump, SampleLines) {
  // The timestamps are printed in local time, so the zone is fixed, and tzset makes the C library
  // take it up before the first conversion.
  zel::test::ScopedEnv tz("TZ", "UTC");
  tzset();
  kor_data_element children[2] = {Int(KOR_TYPE_INT, 5), Element(KOR_TYPE_BITS, 3)};
  children[1].value.i = 6;
  kor_sample samples[2]{};
  // One day after the epoch, hence 02-JAN-70. The 5 microseconds are padded with blanks to six
  // places, not with zeros.
  samples[0].time = kor_time{86400, 5};
  samples[0].status = 12;
  samples[0].value = Int(KOR_TYPE_SHORT, -1);
  samples[1].time = kor_time{1000000000, 999999};
  samples[1].status = -7;
  samples[1].value = Element(KOR_TYPE_GROUP, -2);
  samples[1].value.value.group = children;
  const std::string text = Captured([&] { kor_dump_sample(7, 2, samples); });
  tzset();
  EXPECT_EQ(text,
            "DT      Timestamp         Secs & Usecs    Stat  DT  EN  Values     \n"
            "--  ------------------  ----------------  ----  --  --  -----------\n"
            " 7 02-JAN-70 00:00:00  86400.     5    12  S    1          -1\n"
            " 7 09-SEP-01 01:46:40  1000000000.999999    -7   Data group of 2 elements\n" +
                k48 + "I    1           5\n" + k48 + "Bits 3  6\n");
  // Without samples the two heading lines are still printed, and the count of 3 is not followed.
  EXPECT_EQ(Captured([] { kor_dump_sample(7, 3, nullptr); }),
            "DT      Timestamp         Secs & Usecs    Stat  DT  EN  Values     \n"
            "--  ------------------  ----------------  ----  --  --  -----------\n");
}

}  // namespace
