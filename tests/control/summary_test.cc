// The repository summary, checked against figures the test computes itself:
// from the events it filed (counts and times per point) and from a scan of
// arc.dat record by record (sizes, used lengths, the active records' counts
// in their cache slots), never through the key file the summary walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archiver/filer.h"
#include "connection/connection.h"
#include "tests/archiver/filer_fixture.h"
#include "tests/support/fault.h"
#include "write/kor_file.h"
#include "zeluser.h"

namespace zel::test {
namespace {

// The top-points pointer by value: it sits at offset 212, not 8-byte
// aligned, so no reference may bind to it.
zel_summary_top_point* TopOf(const zel_summary& s) { return s.top_points; }

// What the test filed for one point.
struct Filed {
  int64_t events = 0;
  kor_time first{0, 0}, last{0, 0};
};

// One record of arc.dat as the scan finds it.
struct Scanned {
  int32_t point;
  int64_t size, used, events;
};

// The summary's figures as the rules give them from the scan and the log.
struct Expected {
  int64_t points = 0, events = 0, allocated = 0, used = 0;
  int64_t size_classes[9] = {};
  int64_t lowest[5] = {}, highest[5] = {}, class_points[5] = {};
  double interval = 0, bytes = 0;
  std::vector<zel_summary_top_point> top;
};

class Summary : public FilerFixture {
 protected:
  void SetUp() override {
    FilerFixture::SetUp();
    f_ = OpenFiler(Options(256));
    ASSERT_NE(f_, nullptr);
  }
  void TearDown() override {
    if (f_) f_->Close();
    kor_syscall_reset();
  }
  static filer::FilerOptions Options(int record_size) {
    filer::FilerOptions o;
    o.record_size = record_size;
    return o;
  }
  // Reopens the filer with another record size for new records.
  void Reopen(int record_size) {
    ASSERT_EQ(f_->Close(), 0);
    f_ = OpenFiler(Options(record_size));
    ASSERT_NE(f_, nullptr);
  }

  // n events of point p, `step` seconds apart from `from`.
  void File(int p, int n, int from, int step = 1) {
    for (int i = 0; i < n; ++i) {
      const kor_time t = At(clock_ = std::max(clock_ + 1, from + i * step));
      ASSERT_EQ(Append(*f_, p, maps_.float_value, i, t), 0) << p << " " << i;
      Filed& filed = log_[p];
      if (filed.events == 0) filed.first = t;
      filed.last = t;
      filed.events += 1;
    }
  }

  std::vector<Scanned> Scan(int fileset) {
    std::vector<Scanned> out;
    const std::optional<std::string> bytes = ReadFile(current_->FilesetDir(0, fileset) + "arc.dat");
    EXPECT_TRUE(bytes.has_value());
    DataFileHeader h;
    EXPECT_TRUE(h.DecodeFrom(bytes->data(), bytes->size()).ok());
    for (int64_t at = kDataStart; at < h.LastAddress();) {
      RecordHeader r;
      r.DecodeFields(bytes->data() + at);
      EXPECT_GT(r.size(), 0);
      if (r.size() <= 0) break;
      Scanned s{r.point_id, r.size(), r.used, r.event_count};
      if (r.is_active()) {
        const cache_slot_header& c = Slot(r.point_id);
        s.used = int64_t{c.used} + c.tail_length;
        s.events = c.event_count;
      }
      out.push_back(s);
      at += r.size();
    }
    return out;
  }

  // The rules of the summary applied to the scan and the log.
  Expected Expect(int fileset, int max_top) {
    Expected e;
    struct Sums {
      int64_t size = 0, used = 0, events = 0, records = 0;
    };
    std::map<int32_t, Sums> per_point;  // in point id order, the key order
    for (const Scanned& s : Scan(fileset)) {
      Sums& p = per_point[s.point];
      p.size += s.size;
      p.used += s.used;
      p.events += s.events;
      p.records += 1;
      e.events += s.events;
      e.allocated += s.size;
      e.used += s.used;
      for (int i = 0; i < 9; ++i) e.size_classes[i] += s.size == (256 << i) ? 1 : 0;
    }
    e.points = static_cast<int64_t>(per_point.size());
    EXPECT_GT(e.points, 0);
    if (e.points == 0) return e;
    int64_t d = 0;
    for (const auto& [id, p] : per_point) {
      EXPECT_EQ(p.events, log_[id].events) << "the scan and the log disagree on point " << id;
      d = std::max(d, p.events);
    }
    const int64_t q = d / 5;
    for (int k = 0; k < 5; ++k) {
      e.lowest[k] = k == 0 ? 0 : k * q + k;
      e.highest[k] = k == 4 ? d : (k + 1) * q + k;
    }
    struct Candidate {
      zel_summary_top_point entry;
      int64_t events;
    };
    std::vector<Candidate> candidates;
    double interval_sum = 0, bytes_sum = 0;
    int32_t last_id = per_point.rbegin()->first;
    for (const auto& [id, p] : per_point) {
      const double bytes = p.events > 0 ? double(p.used - 60 * p.records) / double(p.events) : 0.0;
      bytes_sum += bytes;
      const bool last = id == last_id;
      if (p.events > 1 || (last && p.events == 1)) {
        const Filed& filed = log_[id];
        const double interval =
            p.events == 1 ? 1.0 : kor_time_diff(&filed.last, &filed.first) / double(p.events - 1);
        interval_sum += interval;
        candidates.push_back({{id, float(interval), float(bytes), EncodeLargeValue(p.events), float(p.size),
                               float(p.used), float(double(p.used) * 100.0 / double(p.size))},
                              p.events});
      }
      int k = 4;
      while (k > 0 && e.lowest[k] > p.events) --k;
      e.class_points[k] += 1;
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.events > b.events; });
    const size_t cap = static_cast<size_t>(std::min<int64_t>(std::max(max_top, 0), e.points));
    for (size_t i = 0; i < cap; ++i) {
      e.top.push_back(i < candidates.size() ? candidates[i].entry : zel_summary_top_point{});
    }
    e.interval = interval_sum / double(e.points);
    e.bytes = bytes_sum / double(e.points);
    return e;
  }

  void ExpectSummary(const zel_summary& s, const Expected& e) {
    EXPECT_EQ(s.points, e.points);
    EXPECT_EQ(DecodeLargeValue(s.events), e.events);
    EXPECT_FLOAT_EQ(s.allocated, float(e.allocated));
    EXPECT_FLOAT_EQ(s.used, float(e.used));
    EXPECT_FLOAT_EQ(s.percent_used, float(double(e.used) * 100.0 / double(e.allocated)));
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(s.size_classes[i].size, 256 << i);
      EXPECT_EQ(s.size_classes[i].records, e.size_classes[i]) << "size class " << i;
    }
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(s.event_classes[k].lowest, e.lowest[k]) << "class " << k;
      EXPECT_EQ(s.event_classes[k].highest, e.highest[k]) << "class " << k;
      EXPECT_EQ(s.event_classes[k].points, e.class_points[k]) << "class " << k;
    }
    EXPECT_EQ(s.zero_184, 0);
    EXPECT_NEAR(s.average_interval, e.interval, 1e-5 * std::max(1.0, e.interval));
    EXPECT_NEAR(s.average_bytes, e.bytes, 1e-5 * std::max(1.0, e.bytes));
    ASSERT_NE(TopOf(s), nullptr);
    for (size_t i = 0; i < e.top.size(); ++i) {
      SCOPED_TRACE(i);
      const zel_summary_top_point& got = s.top_points[i];
      const zel_summary_top_point& want = e.top[i];
      EXPECT_EQ(got.point_id, want.point_id);
      EXPECT_EQ(got.events, want.events);
      EXPECT_FLOAT_EQ(got.average_interval, want.average_interval);
      EXPECT_FLOAT_EQ(got.average_bytes, want.average_bytes);
      EXPECT_FLOAT_EQ(got.allocated, want.allocated);
      EXPECT_FLOAT_EQ(got.used, want.used);
      EXPECT_FLOAT_EQ(got.percent_used, want.percent_used);
    }
  }

  std::unique_ptr<filer::Filer> f_;
  TestInstance* current_ = &instance_;  // the instance the scan reads
  std::map<int32_t, Filed> log_;
  int clock_ = 0;
};

TEST_F(Summary, FiguresAgreeWithWhatWasFiledActiveAndClosedRecordsAlike) {
  // Records of 256, 1024 and 65535 bytes, closed ones and active ones
  // whose counts are only in the cache, several records per point.
  File(3, 40, 10, 2);   // 256-byte records of 9 events: 4 closed, 1 active
  File(7, 1, 20);       // a point with one event, not the last: no interval
  File(9, 12, 30, 3);
  ASSERT_EQ(f_->CloseRecord(9), 0);
  Reopen(1024);
  File(12, 60, 200, 5);
  File(15, 9, 300);
  ASSERT_EQ(f_->CloseRecord(15), 0);
  Reopen(65535);
  File(20, 25, 500, 7);
  File(3, 8, 700);  // point 3 fills its 256-byte record and goes on in a larger one
  ASSERT_EQ(f_->Flush(), 0);
  File(21, 3, 800);  // a tail still in the cache

  const Expected want = Expect(0, 4);
  zel_summary s{};
  ASSERT_EQ(zel_summary_local(0, 0, 4, &s), 0);
  EXPECT_EQ(s.repository, 0);
  EXPECT_EQ(s.fileset, 0);
  ExpectSummary(s, want);
  EXPECT_EQ(s.top_points[0].point_id, 12);  // 60 events
  EXPECT_EQ(s.top_points[1].point_id, 3);   // 48
  EXPECT_EQ(zel_free_summary_local(&s), 0);
  EXPECT_EQ(TopOf(s), nullptr);
  EXPECT_EQ(zel_free_summary_local(&s), 0);
  EXPECT_EQ(zel_free_summary_local(nullptr), 0);
}

// Per-point event counts in point id order, and the cases of the rules
// they show.
struct Shape {
  const char* what;
  std::vector<int> events;
  int max_top;
};

TEST_F(Summary, TheRulesForClassesIntervalsAndTheTopList) {
  const Shape shapes[] = {
      {"1, 10 and 4 events", {1, 10, 4}, 50},
      {"the only point has one event", {1}, 5},
      {"the last point has one event", {6, 2, 1}, 5},
      {"ties keep key order and the last drops off", {5, 8, 5, 5, 8}, 3},
      {"seven points, fifty asked", {3, 3, 3, 3, 3, 3, 3}, 50},
      {"no top entries asked", {2, 3}, 0},
      {"a negative maximum", {2, 3}, -4},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    // A fresh history system for each shape.
    if (f_) {
      ASSERT_EQ(f_->Close(), 0);
    }
    f_.reset();
    if (IsOpen()) {
      ASSERT_EQ(zel_close(), 0);
    }
    TestInstance instance(FilerSpec());
    ASSERT_EQ(instance.status(), 0);
    ASSERT_EQ(instance.Open(), 0);
    current_ = &instance;
    maps_ = DefineTestMaps();
    f_ = OpenFiler(Options(256));
    log_.clear();
    clock_ = 0;
    for (size_t p = 0; p < shape.events.size(); ++p) {
      File(static_cast<int>(10 * (p + 1)), shape.events[p], 100 * static_cast<int>(p), 2);
    }
    const Expected want = Expect(0, shape.max_top);
    zel_summary s{};
    ASSERT_EQ(zel_summary_local(0, 0, shape.max_top, &s), 0);
    ExpectSummary(s, want);
    zel_free_summary_local(&s);
    ASSERT_EQ(f_->Close(), 0);
    f_.reset();
    current_ = &instance_;
  }
}

// The example of the rules worked by hand: three points of 1, 10 and 4
// events give D = 10, q = 2, classes 0-2, 3-5, 6-8, 9-11 and 12-10.
TEST_F(Summary, TheWorkedExample) {
  File(1, 1, 0);
  File(2, 10, 10, 3);
  File(3, 4, 100, 10);
  zel_summary s{};
  ASSERT_EQ(zel_summary_local(0, 0, 50, &s), 0);
  const int32_t classes[5][3] = {{0, 2, 1}, {3, 5, 1}, {6, 8, 0}, {9, 11, 1}, {12, 10, 0}};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(s.event_classes[k].lowest, classes[k][0]);
    EXPECT_EQ(s.event_classes[k].highest, classes[k][1]);
    EXPECT_EQ(s.event_classes[k].points, classes[k][2]);
  }
  EXPECT_EQ(s.points, 3);
  EXPECT_EQ(s.events, 15);
  // Point 1 (one event, not the last) is not in the list and adds no
  // interval; points 2 and 3 have 3 s and 10 s between events.
  EXPECT_EQ(s.top_points[0].point_id, 2);
  EXPECT_FLOAT_EQ(s.top_points[0].average_interval, 3.0f);
  EXPECT_EQ(s.top_points[1].point_id, 3);
  EXPECT_FLOAT_EQ(s.top_points[1].average_interval, 10.0f);
  EXPECT_EQ(s.top_points[2].point_id, 0);  // allocated for 3 points, 2 filled
  EXPECT_FLOAT_EQ(s.average_interval, 13.0f / 3.0f);
  // Fixed events of 4 data bytes (20 with their headers) in one record each.
  EXPECT_FLOAT_EQ(s.average_bytes, 20.0f);
  // Point 2's ten events: nine fill a 256-byte record, one starts the next.
  EXPECT_FLOAT_EQ(s.top_points[0].allocated, 512.0f);
  EXPECT_FLOAT_EQ(s.top_points[0].used, (60.0f + 180.0f) + (60.0f + 20.0f));
  EXPECT_FLOAT_EQ(s.top_points[0].percent_used, 62.5f);
  EXPECT_EQ(s.size_classes[0].records, 4);
  zel_free_summary_local(&s);
}

TEST_F(Summary, TheActiveFileSetIsOpenEndedAndAClosedOneHasItsRange) {
  File(5, 3, 10);
  zel_summary s{};
  s.duration.microseconds = 4242;
  s.end.microseconds = 4243;
  ASSERT_EQ(zel_summary_local(0, 0, 1, &s), 0);
  EXPECT_EQ(s.duration.seconds, -1);
  EXPECT_EQ(s.duration.microseconds, 4242);  // not written
  EXPECT_EQ(s.end.seconds, -1);
  EXPECT_EQ(s.end.microseconds, 4243);
  EXPECT_TRUE(kor_time_eq(&s.start, &rep().arc_data[0].fileset_start));
  zel_free_summary_local(&s);

  ASSERT_EQ(f_->Shift(1), 0);
  File(5, 2, 100);
  ASSERT_EQ(zel_summary_local(0, 0, 1, &s), 0);
  const arc_data& closed = rep().arc_data[0];
  EXPECT_TRUE(kor_time_eq(&s.start, &closed.fileset_start));
  EXPECT_TRUE(kor_time_eq(&s.end, &closed.fileset_end));
  kor_time duration = closed.fileset_end;
  kor_time_subtract(&duration, &closed.fileset_start);
  EXPECT_TRUE(kor_time_eq(&s.duration, &duration));
  EXPECT_EQ(s.duration.seconds, 2);  // At(10) to At(12)
  zel_free_summary_local(&s);
  ASSERT_EQ(zel_summary_local(0, 1, 1, &s), 0);
  EXPECT_EQ(s.points, 1);
  EXPECT_EQ(s.events, 2);
  EXPECT_EQ(s.end.seconds, -1);
  zel_free_summary_local(&s);
}

TEST_F(Summary, RefusalsAndFilesThatCannotBeRead) {
  File(5, 3, 10);
  File(6, 12, 20);
  ASSERT_EQ(f_->Flush(), 0);
  zel_summary s{};
  EXPECT_EQ(zel_summary_local(0, 0, 1, nullptr), 0);
  EXPECT_EQ(zel_summary_local(1, 0, 1, &s), ZEL_BAD_REPOSITORY);
  EXPECT_EQ(zel_summary_local(0x10000, 0, 1, &s), 0);  // the low 16 bits
  zel_free_summary_local(&s);
  EXPECT_EQ(zel_summary_local(0, 3, 1, &s), ZEL_BAD_FILESET);
  EXPECT_EQ(TopOf(s), nullptr);
  {
    CallCounter opens(&kor_syscalls::open);
    EXPECT_EQ(zel_summary_local(0, 2, 1, &s), ZEL_NOT_MOUNTED);
    EXPECT_EQ(opens.count(), 0);
  }
  const std::string dir = instance_.FilesetDir(0, 0);
  struct Missing {
    const char* file;
    int status;
  };
  for (const Missing& m : {Missing{"arc.byte", ZEL_BYTE_OPEN}, Missing{"arc.key", ZEL_KEY_OPEN},
                           Missing{"arc.dat", ZEL_DATA_OPEN}}) {
    std::filesystem::rename(dir + m.file, dir + "moved");
    EXPECT_EQ(zel_summary_local(0, 0, 1, &s), m.status) << m.file;
    EXPECT_EQ(TopOf(s), nullptr);
    std::filesystem::rename(dir + "moved", dir + m.file);
  }
  // A file held exclusively (by the archive check) cannot be read-locked.
  for (const Missing& m : {Missing{"arc.key", ZEL_KEY_SEARCH}, Missing{"arc.dat", ZEL_DATA_READ}}) {
    KorFile holder((dir + m.file).c_str(), KOR_MODE_READ, 0);
    ASSERT_EQ(kor_lockf_write(holder.handle()), 0);
    EXPECT_EQ(zel_summary_local(0, 0, 1, &s), m.status) << m.file;
  }
  EXPECT_EQ(zel_summary_local(0, 0, 1, &s), 0);
  zel_free_summary_local(&s);

  ASSERT_EQ(zel_close(), 0);
  EXPECT_EQ(zel_summary_local(0, 0, 1, &s), ZEL_NOT_OPEN);
  ASSERT_EQ(zel_open(), 0);
}

TEST_F(Summary, DamagedKeysAndCacheSlotsEndTheWalk) {
  File(5, 3, 10);
  File(6, 4, 20);
  ASSERT_EQ(f_->Flush(), 0);
  const std::string key = instance_.FilesetDir(0, 0) + "arc.key";
  const std::optional<std::string> sound = ReadFile(key);
  ASSERT_TRUE(sound.has_value());
  const int64_t root = 4;
  struct Damage {
    const char* what;
    int64_t at;
    int32_t value;
    int status;
  };
  const int64_t entry1 = root + KeyNode::kEntriesOffset + KeyEntry::kEncodedLength;
  for (const Damage& d : {
           Damage{"entry count", root + KeyNode::kCountOffset, 128, ZEL_COUNT_MISMATCH},
           Damage{"leaf flag", root + KeyNode::kLeafOffset, 2, ZEL_COUNT_MISMATCH},
           Damage{"an inner root whose children lead nowhere", root + KeyNode::kLeafOffset, 0,
                  ZEL_COUNT_MISMATCH},
           Damage{"point id 0", entry1 + KeyEntry::kPointOffset, 0, ZEL_COUNT_MISMATCH},
           Damage{"points out of order", entry1 + KeyEntry::kPointOffset, 4, ZEL_COUNT_MISMATCH},
           Damage{"root beyond the file", 0, 1 << 20, ZEL_KEY_SEARCH},
       }) {
    std::string bytes = *sound;
    EncodeInt32(bytes.data() + d.at, d.value);
    ASSERT_TRUE(WriteFile(key, bytes));
    zel_summary s{};
    EXPECT_EQ(zel_summary_local(0, 0, 2, &s), d.status) << d.what;
    zel_free_summary_local(&s);
  }
  ASSERT_TRUE(WriteFile(key, *sound));

  // An active record whose cache slot names another point.
  cache_slot_header& slot = const_cast<cache_slot_header&>(Slot(6));
  const int32_t held = slot.point_id;
  slot.point_id = 999;
  zel_summary s{};
  EXPECT_EQ(zel_summary_local(0, 0, 2, &s), ZEL_COUNT_MISMATCH);
  slot.point_id = held;
  // A tail longer than the slot.
  const int32_t tail = slot.tail_length;
  slot.tail_length = rep().rep_data->cache_record_size + 1;
  EXPECT_EQ(zel_summary_local(0, 0, 2, &s), ZEL_COUNT_MISMATCH);
  slot.tail_length = tail;
  ASSERT_EQ(zel_summary_local(0, 0, 2, &s), 0);
  zel_free_summary_local(&s);
}

TEST_F(Summary, AnEmptyFileSetHasNoPoints) {
  File(5, 3, 10);
  ASSERT_EQ(f_->Shift(1), 0);  // file set 1 is mounted, its key file empty
  zel_summary s{};
  EXPECT_EQ(zel_summary_local(0, 1, 3, &s), ZEL_SUMMARY_FAILED);
  EXPECT_EQ(TopOf(s), nullptr);
}

// Files past 2147483647 bytes: the sizes are whole mebibytes, negated.
TEST_F(Summary, SizesPastTwoGibibytesAreEncodedAsMebibytes) {
  File(5, 3, 10);
  ASSERT_EQ(f_->Close(), 0);
  f_.reset();
  const std::string dir = instance_.FilesetDir(0, 0);
  const int64_t byte_size = (int64_t{3} << 30) + 12345;  // sparse
  std::filesystem::resize_file(dir + "arc.byte", static_cast<uintmax_t>(byte_size));
  const auto data_size = static_cast<int64_t>(std::filesystem::file_size(dir + "arc.dat"));
  const auto key_size = static_cast<int64_t>(std::filesystem::file_size(dir + "arc.key"));
  zel_summary s{};
  ASSERT_EQ(zel_summary_local(0, 0, 1, &s), 0);
  EXPECT_EQ(s.byte_size, -3072);
  EXPECT_EQ(s.data_size, data_size);
  EXPECT_EQ(s.key_size, key_size);
  EXPECT_EQ(s.total_size, -((byte_size + data_size + key_size) / 1048576));
  zel_free_summary_local(&s);
}

}  // namespace
}  // namespace zel::test
