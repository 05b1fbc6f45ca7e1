// The connection, the repository lookups and the index rules.
#include "connection/connection.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

using test::InstanceSpec;
using test::RepoSpec;
using test::TestInstance;

// BETA is the default with index 1, so a lookup that wrongly fell back to index 0 would answer
// ALPHA and fail. The file set counts differ between repositories as well.
InstanceSpec ThreeRepositories() {
  InstanceSpec setup;
  setup.repos = {RepoSpec{.name = "ALPHA"}, RepoSpec{.name = "BETA", .filesets = 3},
                RepoSpec{.name = "GAMMA", .filesets = 1}};
  setup.default_repository = 1;
  return setup;
}

// Both ways to open are tried while the connection is up. One zel_close is enough afterwards and
// the next one reports ZEL_NOT_OPEN, so a refused open must not count as a further user.
TEST(Connection, OpenTwiceIsRefusedAndTheFirstStaysUsable) {
  TestInstance instance(ThreeRepositories());
  ASSERT_EQ(instance.status(), 0);
  ASSERT_EQ(zel_open(), 0);
  EXPECT_EQ(zel_open(), ZEL_ALREADY_OPEN);
  EXPECT_EQ(x_zel_open(&instance.view()), ZEL_ALREADY_OPEN);
  EXPECT_STREQ(zel_default_repository(), "BETA");
  EXPECT_EQ(zel_close(), 0);
  EXPECT_EQ(zel_close(), ZEL_NOT_OPEN);
}

// The instance exists, but zel_open was not called. Each lookup has its own way to refuse: null
// for a name, -1 for the default index, ZEL_NOT_OPEN for zel_find_repository_id.
TEST(Connection, ClosedConnectionRefusesLookups) {
  TestInstance instance(ThreeRepositories());
  ASSERT_EQ(instance.status(), 0);
  EXPECT_EQ(zel_default_repository(), nullptr);
  EXPECT_EQ(zel_default_repository_id(), -1);
  EXPECT_EQ(zel_find_repository_id(0), ZEL_NOT_OPEN);
  EXPECT_EQ(zel_repository_name(0), nullptr);
}

// The environment points at a fresh directory in which no instance was created. The ZELSYS code
// must come through zel_open unchanged, and the failed open must leave nothing for zel_close to
// close.
TEST(Connection, OpenWithoutInstancePassesTheSystemStatusOn) {
  test::TempDir dir;
  test::ScopedEnv env("VRAX_REPOSITORY_DAT", dir.path());
  EXPECT_EQ(zel_open(), ZELSYS_NO_INSTANCE);
  EXPECT_FALSE(IsOpen());
  EXPECT_EQ(zel_close(), ZEL_NOT_OPEN);
}

TEST(Connection, OpenWithAViewUsesExactlyItsPointersAndClosesThem) {
  TestInstance instance(ThreeRepositories());
  ASSERT_EQ(instance.status(), 0);
  zel_shm_view mapped{};
  ASSERT_EQ(zel_internal_open(&mapped), 0);
  ASSERT_NE(mapped.shm_header, instance.view().shm_header);  // a mapping of its own

  ASSERT_EQ(x_zel_open(&mapped), 0);
  EXPECT_EQ(View()->shm_header, mapped.shm_header);
  EXPECT_EQ(View()->repositories, mapped.repositories);
  // Compares addresses, not text: the name must be read through the caller's mapping. Equal text
  // would prove nothing, since both mappings show the same shared memory.
  EXPECT_EQ(zel_default_repository(), mapped.repositories[1].rep_data->rep_name);
  EXPECT_EQ(zel_close(), 0);

  // The close handed the caller's mapping to zelsys, which released it.
  zel_shm_view again = mapped;
  EXPECT_EQ(zel_internal_close(mapped.shm_header, &again), ZELSYS_NOT_MAPPED);
}

// Each case spoils one pointer in a fresh copy of a good view, so a refusal can only come from
// that pointer. After it the connection must still count as closed.
TEST(Connection, AViewWithNullPointersIsRefused) {
  TestInstance instance(ThreeRepositories());
  ASSERT_EQ(instance.status(), 0);
  const zel_shm_view good = instance.view();
  struct Case {
    const char* what;
    void (*spoil)(zel_shm_view*);
  };
  const Case cases[] = {
      {"header", [](zel_shm_view* v) { v->shm_header = nullptr; }},
      {"map header", [](zel_shm_view* v) { v->map_header = nullptr; }},
      {"map index", [](zel_shm_view* v) { v->map_index = nullptr; }},
      {"map data", [](zel_shm_view* v) { v->map_data = nullptr; }},
      {"repository table", [](zel_shm_view* v) { v->repositories = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zel_shm_view view = good;
    c.spoil(&view);
    EXPECT_EQ(x_zel_open(&view), ZEL_BAD_ARGUMENT);
    EXPECT_FALSE(IsOpen());
    EXPECT_EQ(zel_default_repository_id(), -1);
    EXPECT_EQ(zel_default_repository(), nullptr);
  }
  // No repositories: the table may be null. The view is a mapping of its
  // own, which the close releases.
  zel_shm_view mapped{};
  ASSERT_EQ(zel_internal_open(&mapped), 0);
  const int32_t count = instance.header()->repository_count;
  // Written through the instance's mapping and seen through the second one, as both map the same
  // memory. It must be 0 before x_zel_open, because a null table is accepted only without
  // repositories.
  instance.header()->repository_count = 0;
  // A copy, so that mapped keeps the table pointer needed for the release at the end.
  zel_shm_view empty = mapped;
  empty.repositories = nullptr;
  EXPECT_EQ(x_zel_open(&empty), 0);
  EXPECT_EQ(zel_repository_name(0), nullptr);
  EXPECT_EQ(zel_default_repository_id(), -1);
  EXPECT_EQ(zel_close(), 0);
  instance.header()->repository_count = count;
  zel_internal_close(nullptr, &mapped);  // its table
}

TEST(Connection, RepositoryNamesByIndex) {
  TestInstance instance(ThreeRepositories());
  ASSERT_EQ(instance.status(), 0);
  ASSERT_EQ(zel_open(), 0);
  struct Case {
    int index;
    const char* name;  // null: refused
  };
  // The valid indexes are 0 to 2. 65537 would become 1 if cut to 16 bits and would wrongly name
  // BETA, so null shows that the full 32 bits are checked.
  const Case cases[] = {
      {0, "ALPHA"}, {2, "GAMMA"}, {-1, nullptr}, {3, nullptr}, {65536 + 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const char* name = zel_repository_name(c.index);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
    }
  }
  EXPECT_EQ(zel_find_repository_id(2), 2);
  EXPECT_EQ(zel_find_repository_id(3), ZEL_BAD_REPOSITORY);
  EXPECT_EQ(zel_find_repository_id(-1), ZEL_BAD_REPOSITORY);
  EXPECT_EQ(zel_close(), 0);
}

TEST(Connection, DefaultRepositoryOutsideTheTableIsNotValid) {
  TestInstance instance(ThreeRepositories());
  ASSERT_EQ(instance.status(), 0);
  ASSERT_EQ(zel_open(), 0);
  for (int value : {-1, 3, 1000}) {
    SCOPED_TRACE(value);
    // Changed while the connection is open: the lookups have to read the header at each call and
    // check the range again, not keep the value found at the open. 3 is the first index past the
    // table.
    instance.header()->default_repository = value;
    EXPECT_EQ(zel_default_repository_id(), -1);
    EXPECT_EQ(zel_default_repository(), nullptr);
  }
  instance.header()->default_repository = 2;
  EXPECT_EQ(zel_default_repository_id(), 2);
  EXPECT_STREQ(zel_default_repository(), "GAMMA");
  EXPECT_EQ(zel_close(), 0);
}

// The 16-bit rule cuts the argument to its low half, reads that as signed and then checks the
// range: 65537 becomes 1 and passes, 0x8000 becomes -32768 and 0xFFFF becomes -1, both refused.
// The 32-bit rule checks the whole value. The index16 of a refused row is not compared.
TEST(IndexRules, SixteenAndThirtyTwoBitRepositoryIndexes) {
  struct Case {
    int argument;
    int status16;
    int index16;
    int status32;
  };
  // Three repositories.
  const Case cases[] = {
      {0, 0, 0, 0},
      {2, 0, 2, 0},
      {3, ZEL_BAD_REPOSITORY, -1, ZEL_BAD_REPOSITORY},
      {-1, ZEL_BAD_REPOSITORY, -1, ZEL_BAD_REPOSITORY},
      {65536 + 1, 0, 1, ZEL_BAD_REPOSITORY},     // low half 1
      {0x8000, ZEL_BAD_REPOSITORY, -1, ZEL_BAD_REPOSITORY},  // negative as 16 bits
      {0xFFFF, ZEL_BAD_REPOSITORY, -1, ZEL_BAD_REPOSITORY},
      {0x10000, 0, 0, ZEL_BAD_REPOSITORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    int index = -1;
    EXPECT_EQ(CheckRepository16(c.argument, 3, &index), c.status16);
    if (c.status16 == 0) {
      EXPECT_EQ(index, c.index16);
    }
    // Reset, so that an index left by the 16-bit check cannot pass for a result of the 32-bit one.
    index = -1;
    EXPECT_EQ(CheckRepository32(c.argument, 3, &index), c.status32);
    if (c.status32 == 0) {
      EXPECT_EQ(index, c.argument);
    }
  }
}

// File set indexes follow the 16-bit rule, here with two file sets: 65537 becomes 1 and passes,
// 0x8001 becomes -32767 and is refused.
TEST(IndexRules, FilesetIndexes) {
  const struct {
    int argument;
    int status;
  } cases[] = {{0, 0}, {1, 0}, {2, ZEL_BAD_FILESET}, {-1, ZEL_BAD_FILESET},
               {65536 + 1, 0}, {0x8001, ZEL_BAD_FILESET}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    int index = -1;
    EXPECT_EQ(CheckFileset16(c.argument, 2, &index), c.status);
  }
}

// These forms take no count and get it from the connection. When closed, even index 0 is out of
// range, and the status is ZEL_BAD_REPOSITORY, not the ZEL_NOT_OPEN that zel_find_repository_id
// gives.
TEST(IndexRules, ClosedConnectionHasNoRepositories) {
  int index = -1;
  EXPECT_EQ(CheckRepository16(0, &index), ZEL_BAD_REPOSITORY);
  EXPECT_EQ(CheckRepository32(0, &index), ZEL_BAD_REPOSITORY);
}

}  // namespace
}  // namespace zel
