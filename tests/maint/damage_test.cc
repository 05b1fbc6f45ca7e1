// The record scan on file sets made with the filer and then damaged on
// purpose: for every kind of damage the events of every record the scan
// keeps read back through the queries as they were filed, the rebuilt key
// file passes the invariant checker, and a second scan changes nothing. A
// record torn at any byte keeps every event written before the tear.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <set>

#include "tests/maint/maint_fixture.h"

namespace zel::test {
namespace {

// A repository whose preallocation is small (131072 bytes), so the data
// file holds little beyond its records.
InstanceSpec SmallFilesets() {
  InstanceSpec s = MaintSpec();
  s.repos[0].fileset_size = 5000000;
  return s;
}

class DamageTest : public MaintFixture {
 protected:
  DamageTest() : MaintFixture(SmallFilesets()) {}

  // Points 7 (float) and 8 (int and bytes, every third payload in
  // arc.byte) and 9 (float), interleaved, in 256-byte records; then `tail`
  // more events of the point `last_point`, so that the last record of the
  // file is that point's.
  void File(int last_point = 7, int tail = 12) {
    StartFiler();
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(AddFloat(7, At(10 + 3 * i)), 0);
      if (i < 25) {
        ASSERT_EQ(AddBytes(8, At(11 + 3 * i), 10 + (7 * i) % 30, i % 3 == 0), 0);
      }
      if (i < 12) {
        ASSERT_EQ(AddFloat(9, At(12 + 3 * i)), 0);
      }
    }
    for (int i = 0; i < tail; ++i) {
      const kor_time t = At(200 + i);
      ASSERT_EQ(last_point == 8 ? AddBytes(8, t, 12, true) : AddFloat(last_point, t), 0);
    }
    StopFiler();
    for (const char* name : {"arc.dat", "arc.key", "arc.byte"}) {
      pristine_[name] = FileBytes(FilesetFile(0, name)).value_or("");
    }
    held_ = HeldEvents();
  }

  void Restore() {
    for (const auto& [name, bytes] : pristine_) ASSERT_TRUE(RestoreFile(FilesetFile(0, name.c_str()), bytes));
  }

  std::string Data() { return FilesetFile(0, "arc.dat"); }

  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> f;
    for (const char* name : {"arc.dat", "arc.key", "arc.byte"}) f[name] = FileBytes(FilesetFile(0, name)).value_or("");
    return f;
  }

  // The events each record of the pristine data file holds: point and times.
  struct Held {
    int point = 0;
    std::vector<kor_time> times;
  };
  std::vector<Held> HeldEvents() {
    std::vector<Held> held;
    const std::string& data = pristine_["arc.dat"];
    for (const RecordPlace& r : ListRecords(Data(), false)) {
      Held h;
      h.point = r.header.point_id;
      int32_t m = 0;
      EXPECT_EQ(kor_map_data_length(View(), r.header.data_type, &m), 0);
      const char* bytes = data.data() + r.offset;
      for (int offset = 60; offset < r.size();) {
        event_header_info info{};
        int hl = 0;
        if (zel_read_event_header_data(bytes, &info, nullptr, offset, r.size(), &hl, m) != 0 ||
            info.time.seconds == 0) {
          break;
        }
        h.times.push_back(info.time);
        offset += hl + std::max(0, info.inline_length);
      }
      held.push_back(h);
    }
    return held;
  }

  // The repair and what must hold after it. With as_filed, every event read
  // back is the filed event of its time (points not filed are not judged);
  // every event of a pristine record not in may_lose (by index) is read
  // back.
  void RepairAndCheck(const std::string& what, bool as_filed = true,
                      const std::set<int>& may_lose = {}) {
    SCOPED_TRACE(what);
    ASSERT_EQ(Repair(0).status, 0);
    const std::vector<Violation> v = CheckScannedFileset(0, 0);
    EXPECT_TRUE(v.empty()) << Describe(v);
    const std::map<int, int> keyed = KeyedEventCounts(0);
    std::map<int, std::vector<Event>> read;
    for (const auto& [point, count] : keyed) {
      int status = 0;
      read[point] = ReadBack(point, &status);
      EXPECT_EQ(status, 0) << "point " << point;
      EXPECT_EQ(static_cast<int>(read[point].size()), count) << "point " << point;
      if (!as_filed || filed_.count(point) == 0) continue;
      for (const Event& e : read[point]) {
        const std::vector<Event>& f = filed_[point];
        auto it = std::find_if(f.begin(), f.end(), [&](const Event& x) { return SameTime(x.time, e.time); });
        ASSERT_NE(it, f.end()) << "point " << point << " " << e;
        EXPECT_EQ(*it, e) << "point " << point;
      }
    }
    const std::vector<Held>& held = held_;
    for (int i = 0; i < static_cast<int>(held.size()); ++i) {
      if (may_lose.count(i) != 0) continue;
      for (const kor_time& t : held[i].times) {
        const std::vector<Event>& r = read[held[i].point];
        EXPECT_TRUE(std::any_of(r.begin(), r.end(), [&](const Event& e) { return SameTime(e.time, t); }))
            << "record " << i << " of point " << held[i].point << " lost " << t;
      }
    }
    // A second scan changes nothing.
    const auto once = Files();
    ASSERT_EQ(Repair(0).status, 0);
    const auto twice = Files();
    for (const auto& [name, bytes] : once) EXPECT_TRUE(bytes == twice.at(name)) << name << " changed";
  }

  // Tears the last record of the file at every byte: the events wholly
  // written before the tear are kept as filed, nothing after it is, and at
  // most the one event the tear cut through survives in its place.
  void TearSweep(int point) {
    const std::vector<RecordPlace> records = ListRecords(FilesetFile(0, "arc.dat"), false);
    ASSERT_FALSE(records.empty());
    const RecordPlace last = records.back();
    ASSERT_EQ(last.header.point_id, point);
    // The events of the record and where each ends, decoded as stored.
    std::string bytes = FileBytes(FilesetFile(0, "arc.dat")).value_or("").substr(last.offset, last.size());
    int32_t m = 0;
    ASSERT_EQ(kor_map_data_length(View(), last.header.data_type, &m), 0);
    std::vector<std::pair<kor_time, int>> events;  // time, end offset
    for (int offset = 60; offset < last.size();) {
      event_header_info info{};
      int hl = 0;
      if (zel_read_event_header_data(bytes.data(), &info, nullptr, offset, last.size(), &hl, m) != 0 ||
          info.time.seconds == 0) {
        break;
      }
      offset += hl + std::max(0, info.inline_length);
      events.emplace_back(info.time, offset);
    }
    ASSERT_GT(events.size(), 2u);
    const std::vector<Event>& filed = filed_[point];
    // The events of the point in earlier records.
    size_t before = 0;
    while (before < filed.size() && !SameTime(filed[before].time, events[0].first)) ++before;
    for (int32_t k = 0; k <= last.size(); ++k) {
      SCOPED_TRACE("torn at " + std::to_string(k));
      Restore();
      ASSERT_TRUE(TearRecord(FilesetFile(0, "arc.dat"), last, k));
      ASSERT_EQ(Repair(0).status, 0);
      ASSERT_TRUE(CheckScannedFileset(0, 0).empty()) << Describe(CheckScannedFileset(0, 0));
      size_t whole = 0;
      while (whole < events.size() && last.offset + events[whole].second <= last.offset + k) ++whole;
      if (k < 60) whole = 0;  // without its header the record is gone
      const std::vector<Event> read = ReadBack(point);
      ASSERT_GE(read.size(), before + whole);
      ASSERT_LE(read.size(), before + whole + 1);
      for (size_t i = 0; i < before + whole; ++i) ASSERT_EQ(read[i], filed[i]) << i;
      if (read.size() > before + whole) {
        const Event& cut = read.back();
        EXPECT_TRUE(kor_time_le(&cut.time, &filed[before + whole].time));
      }
    }
  }

  std::map<std::string, std::string> pristine_;
  std::vector<Held> held_;
};

TEST_F(DamageTest, EveryKindOfDamage) {
  File();
  const std::vector<RecordPlace> records = ListRecords(Data(), false);
  ASSERT_GT(records.size(), 12u);
  const RecordPlace& r1 = records[1];
  const RecordPlace& r3 = records[3];
  const RecordPlace& r5 = records[5];
  const int64_t end = records.back().end();
  // Where r3's bytes in use end (its zeros up to the next record follow).
  const std::string& data = pristine_["arc.dat"];
  int64_t r3_zeros = r3.end();
  while (r3_zeros > r3.offset && data[static_cast<size_t>(r3_zeros - 1)] == 0) --r3_zeros;
  // The record holding point 8's first event, whose payload is the first
  // byte record.
  int first_byte_event = -1;
  for (size_t i = 0; i < records.size() && first_byte_event < 0; ++i) {
    if (records[i].header.point_id == 8) first_byte_event = static_cast<int>(i);
  }
  std::set<int> from5;
  for (int i = 5; i < static_cast<int>(records.size()); ++i) from5.insert(i);
  struct Case {
    const char* what;
    std::function<bool()> damage;
    std::set<int> may_lose = {};
    int purge = 0;
  } cases[] = {
      {"none", [] { return true; }},
      {"key file deleted", [&] { return RemoveFile(FilesetFile(0, "arc.key")); }},
      {"zeros inside a record's events", [&] { return ZeroStretch(Data(), r3.offset + 100, 40); }, {3}},
      {"a record header zeroed", [&] { return ZeroStretch(Data(), r3.offset, 60); }, {3}},
      {"zeros across two records", [&] { return ZeroStretch(Data(), r3_zeros, r3.end() + 40 - r3_zeros); }, {4}},
      {"a record duplicated", [&] { return DuplicateRecord(Data(), r1, end); }},
      {"a record duplicated, purge", [&] { return DuplicateRecord(Data(), r1, end); }, {}, 1},
      {"own location", [&] { return FlipBytes(Data(), r3.offset, {0x04}); }, {3}},
      {"size grown", [&] { return FlipBytes(Data(), r3.offset + 5, {0x02}); }, {3}},
      {"size shrunk", [&] { return FlipBytes(Data(), r3.offset + 5, {0x01}); }, {3}},
      {"used", [&] { return FlipBytes(Data(), r3.offset + 8, {0x30}); }},
      {"point id", [&] { return FlipBytes(Data(), r3.offset + 13, {0x40}); }, {3}},
      {"data type", [&] { return FlipBytes(Data(), r3.offset + 16, {0x40}); }, {3}},
      {"layout flags", [&] { return FlipBytes(Data(), r3.offset + 22, {0x02}); }, {3}},
      {"event count", [&] { return FlipBytes(Data(), r3.offset + 24, {0xFF}); }},
      {"next link", [&] { return FlipBytes(Data(), r3.offset + 29, {0x01}); }},
      {"previous link", [&] { return FlipBytes(Data(), r5.offset + 37, {0x08}); }},
      {"first time", [&] { return FlipBytes(Data(), r3.offset + 44, {0x20}); }},
      {"last time", [&] { return FlipBytes(Data(), r5.offset + 52, {0x08}); }},
      {"a byte record header", [&] { return FlipBytes(FilesetFile(0, "arc.byte"), 131072, {0x10}); },
       {first_byte_event}},
      {"data file cut inside a record",
       [&] { return kor_truncatef(KorFile(Data().c_str(), KOR_MODE_UPDATE, 0).handle(), r5.offset + 100) == 0; },
       from5},
  };
  for (const Case& c : cases) {
    Restore();
    ASSERT_TRUE(c.damage()) << c.what;
    maint::ProcessCheckOptions().purge = c.purge;
    RepairAndCheck(c.what, true, c.may_lose);
  }
}

TEST_F(DamageTest, TornLastRecordOfFixedEvents) {
  File(7, 12);
  TearSweep(7);
}

TEST_F(DamageTest, TornLastRecordOfByteFileEvents) {
  File(8, 10);
  TearSweep(8);
}

}  // namespace
}  // namespace zel::test
