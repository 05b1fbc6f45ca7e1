// map_fixture.h - a connected instance with maps added to its table, for
// the tests of the value records and the map table.
#ifndef ZEL_TESTS_DATA_MAP_FIXTURE_H
#define ZEL_TESTS_DATA_MAP_FIXTURE_H

#include <gtest/gtest.h>

#include <vector>

#include "data/map_table.h"
#include "tests/support/test_env.h"
#include "zeluser.h"

namespace zel::test {

// A field list with a header and no field entries.
inline std::vector<short> NoFields() { return {0, 0, 0, 0, 0, 0}; }

// zel_put_map of the lists; the id, or -1 after reporting a failure.
inline int AddMap(const std::vector<short>& desc, int attribute = 0,
                  const std::vector<short>& fields = NoFields()) {
  int id = -1;
  const int status = zel_put_map(&id, desc.data(), static_cast<int>(desc.size()), attribute,
                                 fields.data(), static_cast<int>(fields.size()));
  EXPECT_EQ(status, 0) << "zel_put_map";
  return status == 0 ? id : -1;
}

// A live instance, connected, with a fresh compare memory.
class ConnectedTest : public ::testing::Test {
 protected:
  explicit ConnectedTest(const InstanceSpec& shape = InstanceSpec{}) : instance_(shape) {}

  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
    ResetMapCompareCache();
  }
  void TearDown() override { ResetMapCompareCache(); }

  zel_shm_view& view() { return instance_.view(); }

  TestInstance instance_;
};

}  // namespace zel::test

#endif  // ZEL_TESTS_DATA_MAP_FIXTURE_H
