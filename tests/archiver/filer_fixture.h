// filer_fixture.h - a connected instance with the test maps, a filer on its
// first repository, and the values the filing tests append.
#ifndef ZEL_TESTS_ARCHIVER_FILER_FIXTURE_H
#define ZEL_TESTS_ARCHIVER_FILER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "archive/format.h"
#include "archiver/filer.h"
#include "connection/connection.h"
#include "tests/support/fileset_check.h"
#include "tests/support/test_env.h"

namespace zel::test {

// Event times: seconds from a fixed base in the past.
inline kor_time At(int seconds, int microseconds = 0) {
  return kor_time{1600000000 + seconds, microseconds};
}

inline InstanceSpec FilerSpec(int filesets = 3, int cache_slots = 256,
                              int cache_record_size = 1024) {
  InstanceSpec setup;
  setup.repos[0].filesets = filesets;
  setup.repos[0].cache_slots = cache_slots;
  setup.repos[0].cache_record_size = cache_record_size;
  return setup;
}

// The encoded value of event i of a point for one of the test maps; the
// variable types vary their length between 0 and 199 bytes.
inline std::vector<char> ValueFor(const TestMaps& maps, int type, int point, int i) {
  const int n = (point * 7 + i * 13) % 200;
  std::vector<char> v;
  if (type == maps.float_value) {
    v.resize(4);
  } else if (type == maps.int_pair) {
    v.resize(8);
  } else if (type == maps.wide_fixed) {
    v.resize(300);
  } else if (type == maps.bytes_group) {
    v.resize(8 + static_cast<size_t>(n));
    EncodeInt32(v.data() + 4, n);  // the array's length prefix
  } else {
    v.resize(static_cast<size_t>(n));
  }
  for (size_t k = 0; k < v.size(); ++k) {
    if (type != maps.bytes_group || k < 4 || k >= 8) v[k] = static_cast<char>(point + i + k);
  }
  return v;
}

class FilerFixture : public ::testing::Test {
 protected:
  explicit FilerFixture(const InstanceSpec& setup = FilerSpec()) : instance_(setup) {}

  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
    maps_ = DefineTestMaps();
    ASSERT_GT(maps_.float_value, 0);
    ASSERT_GT(maps_.text, 0);
  }

  std::unique_ptr<filer::Filer> OpenFiler(const filer::FilerOptions& options = {}, int first = 0) {
    std::unique_ptr<filer::Filer> f;
    EXPECT_EQ(filer::Filer::Open(0, options, &f, first), 0);
    return f;
  }

  int Append(filer::Filer& f, int point, int type, int i, const kor_time& t, bool force = false) {
    const std::vector<char> v = ValueFor(maps_, type, point, i);
    return f.AppendEncoded(point, type, t, i % 5, -i % 3, v.data(), static_cast<int>(v.size()),
                           force);
  }

  void ExpectSound() {
    const std::vector<Violation> v = CheckRepository(0);
    EXPECT_TRUE(v.empty()) << Describe(v);
  }

  rep_entry& rep() { return Repository(0); }
  const cache_slot_header& Slot(int point) {
    for (int k = 0; k < rep().cache_control->slots_in_use; ++k) {
      const int s = rep().cache_index[k];
      if (rep().cache_headers[s].point_id == point) return rep().cache_headers[s];
    }
    static const cache_slot_header none{};
    return none;
  }

  TestInstance instance_;
  TestMaps maps_;
};

}  // namespace zel::test

#endif  // ZEL_TESTS_ARCHIVER_FILER_FIXTURE_H
