// Random damage of many kinds at once, repaired by the scan: the harness of
// the fuzz target run over a fixed series of rounds (ZEL_DAMAGE_ROUNDS sets
// another number), so that the suite and its sanitizer build see it too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "tests/maint/scan_harness.h"

namespace zel::test {
namespace {

TEST(RandomDamageTest, EveryRepairKeepsTheProperties) {
  ScanHarness harness;
  ASSERT_EQ(harness.Build(), 0);
  const char* env = std::getenv("ZEL_DAMAGE_ROUNDS");
  const int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 150;
  std::mt19937 random(20240611);
  for (int round = 0; round < rounds; ++round) {
    std::vector<ScanHarness::Damage> damage;
    const int n = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < n; ++i) {
      damage.push_back({static_cast<ScanHarness::Kind>(random() % ScanHarness::kKinds),
                        static_cast<int>(random() % 6), static_cast<int64_t>(random()),
                        static_cast<int>(random() % 65536)});
    }
    maint::CheckOptions options;
    options.purge = static_cast<int>(random() % 2);
    options.allow_newer = static_cast<int>(random() % 2);
    options.detail_flags = static_cast<int>(random() % 8) & 6;
    const int fileset = static_cast<int>(random() % 2);
    EXPECT_EQ(harness.Check(damage, fileset, options), "") << "round " << round;
  }
}

}  // namespace
}  // namespace zel::test
