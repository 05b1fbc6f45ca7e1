// query_fixture.h - a connected instance with file sets filed by the filer,
// the maps the query tests use, output samples, and the checks that a query
// left no file, file lock or named lock behind.
#ifndef ZEL_TESTS_QUERY_QUERY_FIXTURE_H
#define ZEL_TESTS_QUERY_QUERY_FIXTURE_H

#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "archiver/filer.h"
#include "connection/connection.h"
#include "data/map_table.h"
#include "diag/diag.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"
#include "tests/support/trace_watch.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::test {

// A sample reduced to what the tests compare.
struct Got {
  kor_time time;
  int32_t status;
  int32_t substatus;
  double value;  // the float or double (first child of a group; an int child as a number)

  bool operator==(const Got& o) const {
    return time == o.time && status == o.status && substatus == o.substatus && value == o.value;
  }
};

inline std::ostream& operator<<(std::ostream& o, const Got& g) {
  return o << "{" << g.time.seconds - kBase << "s+" << g.time.microseconds << "us st " << g.status
           << "/" << g.substatus << " v " << g.value << "}";
}

inline double ValueOf(const kor_data_element& v) {
  switch (v.type) {
    case KOR_TYPE_FLOAT: return v.value.f;
    case KOR_TYPE_DOUBLE: return v.value.d;
    case KOR_TYPE_GROUP:
      return v.value.group != nullptr && v.count != 0 ? ValueOf(v.value.group[0]) : NAN;
    case KOR_TYPE_STRING:  // texts hold a number
      return v.value.chars != nullptr && v.count != 0
                 ? std::atof(std::string(v.value.chars, std::abs(v.count)).c_str())
                 : NAN;
    default: return v.value.i;
  }
}

inline Got GotOf(const kor_sample& s) { return {s.time, s.status, s.substatus, ValueOf(s.value)}; }

// Samples built with the plain kor_build_samples, freed at the end.
class Samples {
 public:
  Samples(int data_type, int count) : count_(count) {
    EXPECT_EQ(kor_build_samples(data_type, count, &samples_), 0) << "type " << data_type;
  }
  ~Samples() { kor_free_sample(count_, samples_); }
  Samples(const Samples&) = delete;
  Samples& operator=(const Samples&) = delete;
  kor_sample* get() { return samples_; }
  kor_sample& operator[](int i) { return samples_[i]; }
  std::vector<Got> First(int n) const {
    std::vector<Got> g;
    for (int i = 0; i < n; ++i) g.push_back(GotOf(samples_[i]));
    return g;
  }

 private:
  kor_sample* samples_ = nullptr;
  int count_;
};

// An event to file: its time (seconds and microseconds), status and float
// value (the seconds by default).
struct Ev {
  int seconds;
  int status = 0;
  double value = NAN;
  int microseconds = 0;
};

inline Got Expect(const Ev& e) {
  return {At(e.seconds, e.microseconds), e.status, 0,
          std::isnan(e.value) ? static_cast<double>(e.seconds) : e.value};
}

inline std::vector<Got> ExpectAll(const std::vector<Ev>& events) {
  std::vector<Got> g;
  for (const Ev& e : events) g.push_back(Expect(e));
  return g;
}

// Seconds s0, s0 + step, ... (n of them), all with status 0.
inline std::vector<Ev> Series(int s0, int n, int step = 10) {
  std::vector<Ev> v;
  for (int i = 0; i < n; ++i) v.push_back({s0 + i * step});
  return v;
}

// The same under its first name (a fixture's own Run() hides it inside test
// bodies; call it zel::test::Run there).
inline std::vector<Ev> Run(int s0, int n, int step = 10) { return Series(s0, n, step); }

// The 11 value bytes of the map {1, 3, 58, 12, 15, 58, 40} (12 bits, a
// float, 40 bits) at second s: the bits of s with the high bit set, f, and
// bytes that differ with s.
inline std::string BitsValue(int s, float f) {
  char b[11] = {};
  const uint64_t low = (static_cast<uint64_t>(s) & 0x7FF) | 0x800;
  b[0] = static_cast<char>(low & 0xFF);
  b[1] = static_cast<char>((low >> 8) & 0x0F);
  std::memcpy(b + 2, &f, 4);
  for (int k = 6; k < 11; ++k) b[k] = static_cast<char>(0xA5 ^ s ^ k);
  return std::string(b, 11);
}

// ---- Leaks ----------------------------------------------------------------------

inline int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}


// ---- The fixture -----------------------------------------------------------------

struct QueryMaps {
  int float_value = -1;  // {15}: one float, fixed layout
  int pair = -1;         // {1, 3, 15, 16, 14}: float, double, int
  int ints = -1;         // {1, 2, 14, 14}: two ints (manual-entry codes)
  int text = -1;         // {51, 0}: a variable string, variable layout
};

inline int DefineQueryMap(const std::vector<short>& desc) {
  const std::vector<short> fields = {0, 64, 0, 0, 0, 0};
  int id = -1;
  EXPECT_EQ(zel_put_map(&id, desc.data(), static_cast<int>(desc.size()), 0, fields.data(),
                        static_cast<int>(fields.size())),
            0);
  return id;
}

inline InstanceSpec QuerySpec(int filesets = 4) {
  InstanceSpec setup;
  setup.repos[0].filesets = filesets;
  setup.repos[0].cache_slots = 32;
  setup.repos[0].cache_record_size = 1024;
  return setup;
}

// A connected instance whose file sets start unmounted and empty, the query
// maps, and a filer on file set 0 with small records (256 bytes: 13 float
// events; a cached tail of 40 bytes), so that a few events of a point make
// several records, closed and active.
class QueryFixture : public ::testing::Test {
 protected:
  explicit QueryFixture(const InstanceSpec& setup = QuerySpec()) : instance_(setup) {}

  void SetUp() override {
    EnableTrace();
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
    ResetMapCompareCache();
    for (int f = 0; f < Repository(0).rep_data->fileset_count; ++f) {
      arc_data& a = Repository(0).arc_data[f];
      a.fileset_flags = 0;
      a.fileset_start = {0, 0};
      a.fileset_end = {0, 0};
    }
    maps_.float_value = DefineQueryMap({15});
    maps_.pair = DefineQueryMap({1, 3, 15, 16, 14});
    maps_.ints = DefineQueryMap({1, 2, 14, 14});
    maps_.text = DefineQueryMap({51, 0});
    ASSERT_GT(maps_.text, 0);
    filer::FilerOptions o;
    o.record_size = 256;
    o.tail_size = 40;
    ASSERT_EQ(filer::Filer::Open(0, o, &filer_, 0), 0);
  }

  void TearDown() override {
    if (filer_ != nullptr) filer_->Close();
    filer_.reset();
    zelsys_set_lock_wait(5000);
    ResetMapCompareCache();
  }

  // Float events of a point.
  void File(int point, const std::vector<Ev>& events) {
    for (const Ev& e : events) {
      const float v = static_cast<float>(std::isnan(e.value) ? e.seconds : e.value);
      ASSERT_EQ(filer_->AppendEncoded(point, maps_.float_value, At(e.seconds, e.microseconds),
                                      e.status, 0, &v, 4),
                0)
          << "point " << point << " at " << e.seconds;
    }
  }

  // An event of the pair map: float f, double d, int i.
  void FilePair(int point, int seconds, int status, float f, double d, int i) {
    Samples s(maps_.pair, 1);
    s[0].time = At(seconds);
    s[0].status = status;
    kor_data_element* c = s[0].value.value.group;
    c[0].value.f = f;
    c[1].value.d = d;
    c[2].value.i = i;
    ASSERT_EQ(filer_->Append(point, s[0]), 0);
  }

  // An event of the ints map: the two ints.
  void FileInts(int point, int seconds, int first, int second) {
    const int32_t v[2] = {first, second};
    ASSERT_EQ(filer_->AppendEncoded(point, maps_.ints, At(seconds), 0, 0, v, 8), 0);
  }

  // An event of the text map: the seconds as text, padded to `length`
  // characters (long ones go to arc.byte).
  void FileText(int point, int seconds, int status, int length = 0) {
    std::string v = std::to_string(seconds);
    if (static_cast<int>(v.size()) < length) v.append(length - v.size(), ' ');
    ASSERT_EQ(filer_->AppendEncoded(point, maps_.text, At(seconds), status, 0, v.data(),
                                    static_cast<int>(v.size())),
              0);
  }

  // Events at seconds 0 to 149 (at 0 or 1000 s microseconds), a shift to
  // file set 1 with a gap from 160 s, and events at 170 to 259 (at 17
  // microseconds): file_one(seconds, microseconds) files one of each.
  // With the small records, every point has closed records in both file
  // sets, and its newest events are in the cache's tail of its active
  // record.
  template <typename FileOne>
  void FileAcrossAGap(FileOne file_one) {
    for (int s = 0; s < 150; ++s) file_one(s, s % 3 == 0 ? 0 : 1000 * s);
    const kor_time gap = At(160);
    Shift(1, &gap);
    for (int s = 170; s < 260; ++s) file_one(s, 17);
  }

  // Closes the active file set and continues in file set `next`, with a
  // gap when gap_start is given.
  void Shift(int next, const kor_time* gap_start = nullptr) {
    ASSERT_EQ(filer_->Shift(next, gap_start), 0);
  }

  // Closes the connection (and first the filer, which works on the
  // connection's view; the filed history stays).
  void Disconnect() {
    if (filer_ != nullptr) filer_->Close();
    filer_.reset();
    ASSERT_EQ(zel_close(), 0);
  }

  std::string FilesetFile(int f, const char* name) { return instance_.FilesetDir(0, f) + name; }

  // True when nothing a query takes is still held: the archives lock is
  // free, and arc.dat and arc.key of every file set can be locked
  // exclusively (the read locks of a cursor would refuse it).
  void ExpectNothingHeld(const std::string& where) {
    zelsys_lock_state lock{};
    ASSERT_EQ(zelsys_lock_query(ZELSYS_LOCK_ARCHIVES, 0, &lock), 0);
    EXPECT_EQ(lock.held, 0) << where << ": archives lock held, tag " << lock.tag;
    for (int f = 0; f < Repository(0).rep_data->fileset_count; ++f) {
      for (const char* name : {"arc.dat", "arc.key"}) {
        const std::string path = FilesetFile(f, name);
        const int fd = kor_openf(path.c_str(), KOR_MODE_READ, 0);
        if (fd < 0) continue;  // never created
        EXPECT_EQ(kor_lockf_write(fd), 0) << where << ": " << path << " still locked";
        kor_unlockf(fd);
        kor_closef(fd);
      }
    }
  }

  // ---- Query wrappers ----

  struct Result {
    int status = 0;
    std::vector<Got> samples;
  };

  struct Range {
    int type = 4;
    uint32_t flags = 0;
    int max = 100;
    int step = 0;
    int oldest = 0;
    const std::vector<Ev>* trailing = nullptr;
    int data_type = 0;  // 0: the float map
  };

  Result Events(int point, const kor_time& from, const kor_time& to, const Range& r) {
    const int type = r.data_type != 0 ? r.data_type : maps_.float_value;
    Samples out(type, r.max > 0 ? r.max : 1);
    std::unique_ptr<Samples> trailing;
    int trailing_count = 0;
    if (r.trailing != nullptr) {
      trailing_count = static_cast<int>(r.trailing->size());
      trailing = std::make_unique<Samples>(type, trailing_count);
      for (int i = 0; i < trailing_count; ++i) {
        const Ev& e = (*r.trailing)[i];
        (*trailing)[i].time = At(e.seconds, e.microseconds);
        (*trailing)[i].status = e.status;
        (*trailing)[i].value.value.f =
            static_cast<float>(std::isnan(e.value) ? e.seconds : e.value);
      }
    }
    int count = -5;
    Result res;
    res.status = zel_get_events(0, point, 0, 0, &from, &to, nullptr, 0, r.type, r.flags, r.step,
                                r.max, &count, out.get(), trailing ? trailing->get() : nullptr,
                                trailing_count, r.oldest);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, r.max);
    res.samples = out.First(count);
    return res;
  }

  TestInstance instance_;
  QueryMaps maps_;
  std::unique_ptr<filer::Filer> filer_;
};

}  // namespace zel::test

#endif  // ZEL_TESTS_QUERY_QUERY_FIXTURE_H
