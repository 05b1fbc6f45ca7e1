// The columnar read against zel_get_events (type 4, no flags): every event
// of a table of data types and selectors over ranges inside a record,
// across records, across file sets and into the active record's tail, read
// whole and in pieces with the cursor; and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "query/query.h"
#include "tests/query/query_fixture.h"
#include "zelcolumns.h"

namespace zel::test {
namespace {

// Files the same moments for five points, each point with its own data map, and reads them back in
// two ways, as samples and as columns. The samples are the reference: Number works out from a
// sample what the column value has to be, and Read joins the pieces a cursor delivers into one
// Column for the comparison. SetUp has to run before any filing, because the maps it defines are
// used by FileAll and by the table of selectors. The refusal test skips the comparison and checks
// statuses and counts directly.
class ColumnsTest : public QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    // The float comes after an array whose length changes from event to event, so it cannot be
    // found at a fixed offset.
    behind_array_ = DefineQueryMap({1, 2, 52, 0, 15});  // bytes, then the float
    bits_ = DefineQueryMap({1, 3, 58, 12, 15, 58, 40});
    ASSERT_GT(bits_, 0);
  }

  // Files one event for each of points 1 to 5, with values derived from the second. Points 2 and 5
  // do not get the microseconds. A failing ASSERT ends just this helper; the calling test goes on.
  void FileAll(int seconds, int microseconds) {
    const kor_time t = At(seconds, microseconds);
    // The first match wins: second 35 divides by 7 and by 5 and gets 2, second 10 gets 1, second
    // 11 gets 0. Second 0 gets 2 as well.
    const int status = seconds % 7 == 0 ? 2 : seconds % 5 == 0 ? 1 : 0;
    const float f = 0.5f * static_cast<float>(seconds);
    ASSERT_EQ(filer_->AppendEncoded(1, maps_.float_value, t, status, 3, &f, 4), 0);
    FilePair(2, seconds, status, f, seconds * 1e10, -seconds);  // at whole seconds
    std::string v(4, '\0');
    // The value is a count, that many bytes, then the float. Second 33 gives n = 3, so the float
    // starts at byte 7 and the value is 11 bytes long. Second 30 gives n = 0, an empty array.
    const int n = seconds % 6;
    EncodeInt32(v.data(), n);
    v.append(static_cast<size_t>(n), 'x');
    v.append(reinterpret_cast<const char*>(&f), 4);
    ASSERT_EQ(filer_->AppendEncoded(3, behind_array_, t, status, 0, v.data(),
                                    static_cast<int>(v.size())),
              0);
    const std::string b = BitsValue(seconds, f);
    ASSERT_EQ(filer_->AppendEncoded(4, bits_, t, status, 0, b.data(), 11), 0);
    FileText(5, seconds, status);
  }

  // The number the columnar read must give for a sample.
  static double Number(const kor_sample& s, int kind, int index) {
    // Index -3 asks for the status and goes to the selector under any kind. Kind 0 is replaced by
    // -1 because the selector refuses 0 for a plain value.
    if (kind != ZEL_COLUMN_NATURAL || index == -3) {
      double n = 0;
      int32_t invalid = 0;
      EXPECT_EQ(SelectValue(kind == 0 ? -1 : kind, index, s, &n, &invalid), 0);
      // A number the selector marks invalid, such as an infinite float, is expected as NaN and not
      // as itself.
      return invalid ? NAN : n;
    }
    const kor_data_element& e = index >= 0 ? s.value.value.group[index] : s.value;
    switch (e.type) {
      case KOR_TYPE_FLOAT: return e.value.f;
      case KOR_TYPE_DOUBLE: return e.value.d;
      case KOR_TYPE_BITS:
        // Natural bits are unsigned: the 12-bit word 0x801 gives 2049, where kind 12 extends the
        // sign and gives -2047. From 32 bits on the whole word is taken, since shifting a 32-bit 1
        // by 32 is undefined.
        return static_cast<double>(static_cast<uint32_t>(e.value.i) &
                                   (e.count >= 32 ? 0xFFFFFFFFu : (1u << e.count) - 1));
      default: return e.value.i;
    }
  }

  // The three vectors run in parallel, one entry per event; status is that of the last call made.
  struct Column {
    std::vector<int64_t> times;
    std::vector<double> values;
    std::vector<int32_t> statuses;
    int status = 0;
  };

  // The whole range in calls of at most `max` events.
  Column Read(int point, int type, int kind, int index, const kor_time& from, const kor_time& to,
              int max) {
    Column c;
    // The zeroed cursor starts a new read. It carries the position, so the same one goes into each
    // call of the loop.
    zel_column_cursor cursor{};
    std::vector<int64_t> t(max);
    std::vector<double> v(max);
    std::vector<int32_t> s(max);
    // The bound on the calls ends the loop even if the cursor never reports that it is done.
    for (int call = 0; cursor.done == 0 && call < 100000; ++call) {
      int count = -1;
      c.status = zel_get_columns(0, point, type, kind, index, &from, &to, max, t.data(), v.data(),
                                 s.data(), &count, &cursor);
      if (c.status != 0) break;
      EXPECT_LE(count, max);
      c.times.insert(c.times.end(), t.begin(), t.begin() + count);
      c.values.insert(c.values.end(), v.begin(), v.begin() + count);
      c.statuses.insert(c.statuses.end(), s.begin(), s.begin() + count);
      // A piece that is not full has to be the last one. A full piece says nothing: seven events
      // read with max 7 may take a second call that gives 0.
      if (count < max) {
        EXPECT_EQ(cursor.done, 1);
      }
    }
    return c;
  }

  int behind_array_ = -1;
  int bits_ = -1;
};

TEST_F(ColumnsTest, AgreesWithTheEventsOfARangeRead) {
  FileAcrossAGap([this](int s, int micros) { FileAll(s, micros); });

  struct Selector {
    const char* name;
    int point;
    int type;
    int kind;
    int index;
  };
  const Selector selectors[] = {
      {"float", 1, maps_.float_value, ZEL_COLUMN_NATURAL, -1},
      {"float by the selector", 1, maps_.float_value, -1, -1},
      {"status", 1, maps_.float_value, 0, -3},
      {"float of a group", 2, maps_.pair, -1, 0},
      {"double of a group", 2, maps_.pair, -8, 1},
      {"double as it is", 2, maps_.pair, ZEL_COLUMN_NATURAL, 1},
      {"int of a group", 2, maps_.pair, ZEL_COLUMN_NATURAL, 2},
      {"float behind an array", 3, behind_array_, -3, 1},
      {"narrowed bits", 4, bits_, 12, 0},
      {"bits as they are", 4, bits_, 76, 0},
      {"natural bits", 4, bits_, ZEL_COLUMN_NATURAL, 0},
      {"wide bits", 4, bits_, ZEL_COLUMN_NATURAL, 2},
      {"text, its status", 5, maps_.text, 0, -3},
  };
  struct Span {
    const char* name;
    kor_time from, to;
  };
  // Where from equals to, an event is found only if both ends count as inside. Points 2 and 5 are
  // filed at whole seconds, so for them the span at 33 s and 33000 microseconds holds nothing.
  const Span spans[] = {
      {"whole", At(-10), At(1000)},
      {"inside a record", At(20, 500), At(24)},
      {"across records", At(5, 1), At(120)},
      {"across file sets", At(140), At(180)},
      {"the active record's tail", At(250), At(300)},
      {"one event", At(33, 33000), At(33, 33000)},
      {"nothing", At(155), At(165)},
      {"reversed", At(50), At(40)},
  };
  for (const Selector& sel : selectors) {
    for (const Span& span : spans) {
      SCOPED_TRACE(std::string(sel.name) + ", " + span.name);
      // The reference read is a single call, so its 2000 samples must hold the longest span; a cut
      // reference would disagree with the columns.
      Samples out(sel.type, 2000);
      int count = 0;
      ASSERT_EQ(zel_get_events(0, sel.point, 0, 0, &span.from, &span.to, nullptr, 0, 4, 0, 0, 2000,
                               &count, out.get(), nullptr, 0, 0),
                0);
      // With 1 the cursor has to resume after each event, with 7 the pieces end at varying places,
      // and 5000 is more than the reference can hold, so the first call has to finish the read.
      for (int max : {1, 7, 5000}) {
        SCOPED_TRACE("max " + std::to_string(max));
        const Column c = Read(sel.point, sel.type, sel.kind, sel.index, span.from, span.to, max);
        ASSERT_EQ(c.status, 0);
        // The sizes are compared first, so the indexing below stays inside the vectors.
        ASSERT_EQ(static_cast<int>(c.times.size()), count);
        for (int i = 0; i < count; ++i) {
          const kor_sample& e = out[i];
          // The column holds microseconds counted from time 0. The seconds are widened before the
          // multiplication, which would overflow 32 bits.
          ASSERT_EQ(c.times[i], int64_t{e.time.seconds} * 1000000 + e.time.microseconds) << i;
          ASSERT_EQ(c.statuses[i], e.status) << i;
          const double want = Number(e, sel.kind, sel.index);
          // NaN is unequal to itself, so two NaNs are accepted as a separate case.
          ASSERT_TRUE(c.values[i] == want || (std::isnan(want) && std::isnan(c.values[i])))
              << i << ": " << c.values[i] << " want " << want;
        }
      }
    }
  }
  ExpectNothingHeld("after the columnar reads");
}

TEST_F(ColumnsTest, RefusesWhatItCannotRead) {
  for (int s = 0; s < 5; ++s) FileAll(s, 0);
  const kor_time from = At(0), to = At(10);
  int64_t t[8];
  double v[8];
  int32_t st[8];
  struct Case {
    const char* name;
    int repository;
    int type;
    int kind;
    int index;
    int max;
    bool null_count;
    int status;
  };
  // Each row has one thing wrong. The point stays 1 even where the type is another point's map, so
  // the refusal has to come from the arguments and not from the stored events.
  const Case cases[] = {
      {"repository out of range", 3, maps_.float_value, 0, -1, 4, false, ZEL_BAD_REPOSITORY},
      {"no room", 0, maps_.float_value, 0, -1, 0, false, ZEL_BAD_ARGUMENT},
      {"no count", 0, maps_.float_value, 0, -1, 4, true, ZEL_BAD_ARGUMENT},
      {"a double selector on a float", 0, maps_.float_value, -8, -1, 4, false, ZEL_BAD_ARGUMENT},
      {"a child of a value that is no group", 0, maps_.float_value, 0, 0, 4, false, ZEL_BAD_ARGUMENT},
      {"a group as a number", 0, maps_.pair, 0, -1, 4, false, ZEL_BAD_ARGUMENT},
      {"a text as a number", 0, maps_.text, 0, -1, 4, false, ZEL_BAD_ARGUMENT},
      {"no such child", 0, maps_.pair, 0, 3, 4, false, ZEL_BAD_ARGUMENT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int count = -1;
    zel_column_cursor cursor{};
    EXPECT_EQ(zel_get_columns(k.repository, 1, k.type, k.kind, k.index, &from, &to, k.max, t, v,
                              st, k.null_count ? nullptr : &count, &cursor),
              k.status);
    // The count starts at -1, so 0 shows that a refused call still writes it.
    if (!k.null_count) {
      EXPECT_EQ(count, 0);
    }
  }
  int count = -1;
  EXPECT_NE(zel_get_columns(0, 1, 9999, 0, -1, &from, &to, 4, t, v, st, &count, nullptr), 0);
  // Null columns are not written; a finished cursor gives nothing more.
  zel_column_cursor cursor{};
  // Room for 8 with 5 events filed, so one call reads them and finishes the cursor.
  ASSERT_EQ(zel_get_columns(0, 1, maps_.float_value, 0, -1, &from, &to, 8, nullptr, v, nullptr,
                            &count, &cursor),
            0);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(cursor.done, 1);
  // The finished cursor is passed on unchanged, and the count has to drop from 5 to 0.
  ASSERT_EQ(zel_get_columns(0, 1, maps_.float_value, 0, -1, &from, &to, 8, t, v, st, &count,
                            &cursor),
            0);
  EXPECT_EQ(count, 0);
  Disconnect();
  // These arguments are valid, so the status can come only from the closed connection.
  EXPECT_EQ(zel_get_columns(0, 1, maps_.float_value, 0, -1, &from, &to, 4, t, v, st, &count,
                            nullptr),
            ZEL_NOT_OPEN);
}

}  // namespace
}  // namespace zel::test
