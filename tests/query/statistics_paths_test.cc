// zel_get_statistics: the fast path (numbers loaded straight from the
// record bytes) against the general path (every event decoded into a
// sample and selected) on a table of data types and selectors, event- and
// time-weighted, with and without the step flag, over periods that split
// records, a gap between file sets, bad statuses and invalid numbers, a
// value in arc.byte, the active record's cached tail, trailing samples and
// a damaged value.
// The two must give the same records byte for byte, the same status and
// the same count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "archive/coding.h"
#include "tests/query/query_fixture.h"

namespace zel {
// Test hooks of query/statistics.cc.
void StatisticsFastPath(bool on);
int64_t StatisticsFastRuns();
}  // namespace zel

namespace zel::test {
namespace {

class StatisticsPathsTest : public QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    bytes_after_ = DefineQueryMap({1, 2, 15, 52, 0});   // the float, then bytes
    bytes_before_ = DefineQueryMap({1, 2, 52, 0, 15});  // bytes, then the float
    bits_ = DefineQueryMap({1, 3, 58, 12, 15, 58, 40});
    late_float_ = DefineQueryMap({1, 2, 58, 40, 15});   // the float in the last bytes
    ASSERT_GT(late_float_, 0);
    zel_qlevel_threshold(0.01, 0.5);
  }
  void TearDown() override {
    StatisticsFastPath(true);
    QueryFixture::TearDown();
  }

  static int StatusAt(int s) {
    if (s % 7 == 0) return 2;
    if (s % 11 == 0) return 6;
    if (s % 13 == 0) return -3;
    if (s % 5 == 0) return 1;
    if (s % 17 == 0) return 5;
    return 0;
  }

  static float FloatAt(int s) {
    if (s % 19 == 0) return std::numeric_limits<float>::infinity();
    if (s % 23 == 0) return std::numeric_limits<float>::quiet_NaN();
    return 0.25f * static_cast<float>((s * 37) % 101) - 5.0f;
  }

  void Put(int point, int type, int s, int micros, const std::string& v) {
    ASSERT_EQ(filer_->AppendEncoded(point, type, At(s, micros), StatusAt(s), 0, v.data(),
                                    static_cast<int>(v.size())),
              0)
        << point << " at " << s;
  }

  // One event of every point at second s.
  void FileAll(int s, int micros) {
    const float f = FloatAt(s);
    std::string fb(reinterpret_cast<const char*>(&f), 4);
    Put(1, maps_.float_value, s, micros, fb);
    std::string pair = fb;
    const double d = s % 29 == 0 ? 1e300 : s * 1.5e10;
    pair.append(reinterpret_cast<const char*>(&d), 8);
    const int32_t i = -s;
    pair.append(reinterpret_cast<const char*>(&i), 4);
    Put(2, maps_.pair, s, micros, pair);
    std::string bytes(4, '\0');
    EncodeInt32(bytes.data(), s % 6);
    bytes.append(static_cast<size_t>(s % 6), 'x');
    Put(3, bytes_after_, s, micros, fb + bytes);
    Put(4, bytes_before_, s, micros, bytes + fb);
    Put(5, bits_, s, micros, BitsValue(s, f));
    char late[9] = {};
    for (int k = 0; k < 5; ++k) late[k] = static_cast<char>(s + k);
    std::memcpy(late + 5, &f, 4);
    Put(6, late_float_, s, micros, std::string(late, 9));
    FileText(7, s, StatusAt(s), s % 31 == 0 ? 3000 : 0);  // now and then in arc.byte
  }

  struct Answer {
    int status = 0;
    int count = 0;
    std::vector<unsigned char> bytes;  // the whole record array
  };

  struct Query {
    int point, type, kind, index;
    int weighting, step, period, oldest;
    bool trailing;
  };

  Answer Ask(const Query& q) {
    const kor_time start = At(-5), end = At(300), period{q.period, 0};
    kor_sample* trailing = nullptr;
    const int trailing_count = q.trailing ? 2 : 0;
    if (q.trailing) {
      EXPECT_EQ(kor_build_samples(maps_.float_value, 2, &trailing), 0);
      trailing[0].time = At(280);
      trailing[0].value.value.f = 7.5f;
      trailing[1].time = At(290, 5);
      trailing[1].status = 1;
      trailing[1].value.value.f = -2.0f;
    }
    stat_record* records = nullptr;
    Answer a;
    const int max = 400;
    a.status = zel_get_statistics(0, q.point, nullptr, &start, &end, &period, 0, q.type,
                                  q.weighting, q.step, q.kind, q.index, max, trailing,
                                  trailing_count, &records, &a.count, q.oldest);
    if (records != nullptr) {
      const auto* p = reinterpret_cast<const unsigned char*>(records);
      a.bytes.assign(p, p + (a.count + 1) * sizeof(stat_record));
      std::free(records);
    }
    if (trailing != nullptr) kor_free_sample(2, trailing);
    return a;
  }

  // The query on both paths: the same status, count and records. Returns
  // the general path's answer; *fast_runs: the runs the fast path took.
  Answer BothPaths(const Query& q, int64_t* fast_runs = nullptr) {
    StatisticsFastPath(false);
    const Answer general = Ask(q);
    StatisticsFastPath(true);
    const int64_t before = StatisticsFastRuns();
    const Answer fast = Ask(q);
    if (fast_runs != nullptr) *fast_runs = StatisticsFastRuns() - before;
    EXPECT_EQ(fast.status, general.status);
    EXPECT_EQ(fast.count, general.count);
    EXPECT_TRUE(fast.bytes == general.bytes);
    return general;
  }

  int bytes_after_ = -1;
  int bytes_before_ = -1;
  int bits_ = -1;
  int late_float_ = -1;
};

TEST_F(StatisticsPathsTest, FastAndGeneralPathsGiveTheSameRecords) {
  FileAcrossAGap([this](int s, int micros) { FileAll(s, micros); });

  struct Selector {
    const char* name;
    int point;
    int type;
    int kind;
    int index;
    bool fast;  // the fast path serves it
  };
  const Selector selectors[] = {
      {"float", 1, maps_.float_value, -1, -1, true},
      {"status of a float", 1, maps_.float_value, -1, -3, true},
      {"float as a double: refused", 1, maps_.float_value, -8, -1, false},
      {"float of a group", 2, maps_.pair, -1, 0, true},
      {"double of a group", 2, maps_.pair, -8, 1, true},
      {"int of a group: refused", 2, maps_.pair, -1, 2, false},
      {"no such child: refused", 2, maps_.pair, -1, 3, false},
      {"float before bytes", 3, bytes_after_, -1, 0, true},
      {"float behind bytes", 4, bytes_before_, -1, 1, false},
      {"narrowed bits", 5, bits_, 12, 0, true},
      {"bits as they are", 5, bits_, 76, 0, true},
      {"float between bits", 5, bits_, -2, 1, true},
      {"wide bits", 5, bits_, 104, 2, true},
      {"float in the last bytes", 6, late_float_, -1, 1, true},
      {"status of a text", 7, maps_.text, 0, -3, true},
  };
  struct Variant {
    const char* name;
    int weighting, step, period, oldest;
    bool trailing;
  };
  const Variant variants[] = {
      {"event-weighted, periods inside records", 0, 0, 7, 0, false},
      {"time-weighted, periods inside records", 1, 0, 7, 0, false},
      {"event-weighted, long periods", 0, 0, 100, 0, false},
      {"time-weighted, long periods", 1, 0, 100, 0, false},
      {"event-weighted, step flag", 0, 1, 30, 0, false},
      {"time-weighted, step flag", 1, 1, 30, 0, false},
      {"event-weighted, oldest-time limit", 0, 0, 45, kBase + 40, false},
      {"time-weighted, oldest-time limit", 1, 0, 45, kBase + 40, false},
      {"time-weighted, one period", 1, 0, 400, 0, false},
  };
  for (const Selector& sel : selectors) {
    for (const Variant& v : variants) {
      SCOPED_TRACE(std::string(sel.name) + ", " + v.name);
      const Query q{sel.point, sel.type, sel.kind, sel.index, v.weighting, v.step, v.period,
                    v.oldest, false};
      int64_t fast_runs = 0;
      const Answer general = BothPaths(q, &fast_runs);
      EXPECT_EQ(fast_runs, sel.fast ? 1 : 0);
      if (sel.fast) {
        EXPECT_EQ(general.status, 0);
        EXPECT_GT(general.count, 0);
      }
    }
  }
  // A damaged value (its array's count passes its bytes) on the fast
  // path's point: the run leaves it to the reader, whose decode refuses it
  // as the general path's does.
  for (int s = 262; s < 290; ++s) {
    std::string v(4, '\0');
    const float f = FloatAt(s);
    std::memcpy(v.data(), &f, 4);
    v.append(4, '\0');
    EncodeInt32(v.data() + 4, s == 275 ? 1000 : 1);
    v.append(1, 'y');
    Put(3, bytes_after_, s, 0, v);
  }
  for (const Variant& v : variants) {
    SCOPED_TRACE(std::string("a damaged value, ") + v.name);
    const Query q{3, bytes_after_, -1, 0, v.weighting, v.step, v.period, v.oldest, false};
    EXPECT_NE(BothPaths(q).status, 0);
  }
  // Trailing samples behind the history (float type only: they are
  // samples of the caller's type).
  for (const Variant& v : variants) {
    SCOPED_TRACE(std::string("trailing samples, ") + v.name);
    const Query q{1, maps_.float_value, -1, -1, v.weighting, v.step, v.period, v.oldest, true};
    EXPECT_EQ(BothPaths(q).status, 0);
  }
}

}  // namespace
}  // namespace zel::test
