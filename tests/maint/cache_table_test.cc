// The cache table operations: the index search, taking a new slot, the
// check of the table against the configured point lists, and the save
// request answered by the archiving process.
#include <atomic>
#include <thread>

#include "tests/maint/check_fixture.h"

namespace zel::test {
namespace {

class CacheTableTest : public CheckFixture {
 protected:
  std::vector<int32_t> IndexPoints() {
    std::vector<int32_t> points;
    for (int k = 0; k < cache().slots_in_use; ++k) points.push_back(rep().cache_headers[rep().cache_index[k]].point_id);
    return points;
  }

  // The bytes of the whole table, to see that a refusal changed nothing.
  std::string TableBytes() {
    const int slots = rep().rep_data->cache_slots;
    const auto* begin = reinterpret_cast<const char*>(rep().cache_control);
    const auto* end = reinterpret_cast<const char*>(rep().cache_data) + slots * rep().rep_data->cache_record_size;
    return std::string(begin, end);
  }

  void Take(std::initializer_list<int> points) {
    for (int p : points) {
      int slot = -1;
      ASSERT_EQ(zel_find_new_cache(0, p, &slot), 0) << p;
    }
  }
};

TEST_F(CacheTableTest, NewSlotsKeepTheIndexInOrderOfPointIds) {
  int position = -1;
  EXPECT_EQ(zel_search_cache_index(0, 5, &position), ZEL_NOT_IN_CACHE);
  EXPECT_EQ(position, 0);
  Take({50, 20, 70});
  int slot = -1;
  ASSERT_EQ(zel_find_new_cache(0, 10, &slot), 0);
  EXPECT_EQ(slot, 3);  // the lowest free slot
  EXPECT_EQ(IndexPoints(), (std::vector<int32_t>{10, 20, 50, 70}));
  EXPECT_EQ(rep().cache_index[0], 3);  // inserted at position 0, the others moved up
  EXPECT_EQ(cache().free_slot_hint, 4);
  EXPECT_EQ(rep().cache_slot_used[3], 1);
  ASSERT_EQ(zel_search_cache_index(0, 50, &position), 0);
  EXPECT_EQ(position, 2);
  EXPECT_EQ(zel_search_cache_index(0, 60, &position), ZEL_NOT_IN_CACHE);
  EXPECT_EQ(position, 3);
}

TEST_F(CacheTableTest, NoSlotIsGivenWhenNoneCanBe) {
  Take({50, 20});
  struct Case {
    const char* name;
    int point;
    void (*prepare)(rep_entry& rep);
  };
  const Case cases[] = {
      {"the point has a slot", 20, [](rep_entry&) {}},
      {"the lowest free slot is in use", 30, [](rep_entry& rep) { rep.cache_control->free_slot_hint = 1; }},
      {"the table is full", 30, [](rep_entry& rep) { rep.cache_control->slots_in_use = rep.rep_data->cache_slots; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = TableBytes();
    c.prepare(rep());
    const std::string prepared = TableBytes();
    int slot = 7;
    EXPECT_EQ(zel_find_new_cache(0, c.point, &slot), ZEL_NO_CACHE_SLOT);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(TableBytes(), prepared);
    std::memcpy(rep().cache_control, before.data(), before.size());
  }
  int position = 0;
  EXPECT_EQ(zel_search_cache_index(1, 5, &position), ZEL_BAD_REPOSITORY);
  EXPECT_EQ(zel_search_cache_index(0x10000, 50, &position), 0);  // the low 16 bits
  EXPECT_EQ(zel_search_cache_index(0, 5, nullptr), ZEL_NULL_ARGUMENT);
  EXPECT_EQ(zel_find_new_cache(-1, 5, &position), ZEL_BAD_REPOSITORY);
}

TEST_F(CacheTableTest, ValidationSortsTheListsAndDropsUnlistedSlots) {
  Take({40, 10, 30, 20});
  std::vector<int32_t> ids = {30, 99, 10, 40};
  std::vector<int32_t> first = {3, 99, 1, 4};
  std::vector<int16_t> second = {3, 99, 1, 4};
  std::vector<int32_t> positions(4, -7);
  zel_cache_point_list items[2] = {};
  std::snprintf(items[0].repository_name, sizeof items[0].repository_name, "%s", "OTHER");
  std::snprintf(items[1].repository_name, sizeof items[1].repository_name, "%s", "rep1");
  items[1].point_count = 4;
  items[1].point_ids = ids.data();
  items[1].companion1 = first.data();
  items[1].companion2 = second.data();
  items[1].cache_positions = positions.data();
  items[1].repository_index = -1;

  // Point 20 is not listed: refused without repair, the table unchanged.
  const std::string before = TableBytes();
  EXPECT_EQ(zel_validate_cache_tables(items, 2, 0), ZEL_NO_CACHE_SLOT);
  EXPECT_EQ(TableBytes(), before);
  EXPECT_EQ(ids, (std::vector<int32_t>{10, 30, 40, 99}));
  EXPECT_EQ(first, (std::vector<int32_t>{1, 3, 4, 99}));
  EXPECT_EQ(second, (std::vector<int16_t>{1, 3, 4, 99}));
  EXPECT_EQ(items[1].repository_index, 0);

  // With repair its slot goes; the positions are those after the removal.
  ASSERT_EQ(zel_validate_cache_tables(items, 2, 1), 0);
  EXPECT_EQ(IndexPoints(), (std::vector<int32_t>{10, 30, 40}));
  EXPECT_EQ(positions, (std::vector<int32_t>{0, 1, 2, -7}));
  EXPECT_EQ(cache().free_slot_hint, 3);  // point 20's slot
  EXPECT_EQ(rep().cache_slot_used[3], 0);
  const cache_slot_header zero{};
  EXPECT_EQ(std::memcmp(&rep().cache_headers[3], &zero, sizeof zero), 0);

  // A table whose points are all listed stays as it is.
  const std::string after = TableBytes();
  ASSERT_EQ(zel_validate_cache_tables(items, 2, 1), 0);
  EXPECT_EQ(TableBytes(), after);

  EXPECT_EQ(zel_validate_cache_tables(items, 0, 1), ZEL_NULL_ARGUMENT);
  EXPECT_EQ(zel_validate_cache_tables(nullptr, 1, 1), ZEL_NULL_ARGUMENT);
}

TEST_F(CacheTableTest, SaveRequestIsAnsweredByTheArchivingProcess) {
  int result = 5;
  control().run_word = 0;
  EXPECT_EQ(zel_save_cache_local(0, 10, &result), ZEL_NOT_RUNNING);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(control().cache_save_request, 1);
  control().run_word = 1;
  control().archiver_pid = getpid();
  control().process_word = 0;
  EXPECT_EQ(zel_save_cache_local(0, 10, &result), ZEL_ALREADY_PAUSED);
  control().process_word = 1;
  EXPECT_EQ(zel_save_cache_local(0, 2, &result), ZEL_CACHE_SAVE_TIMEOUT);

  // The archiving process: an active file set with tails in the cache,
  // and a thread that answers the request.
  ASSERT_EQ(FileAndLeave(Floats(7, {10, 11, 12}) + Floats(8, {10})), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread archiver([&] {
    while (!stop.load()) {
      if (maint::AnswerCacheSaveRequest(0) == 1) ++answered;
      kor_nap(1000);
    }
  });
  const int status = zel_save_cache_local(0, 5000, &result);
  stop = true;
  archiver.join();
  ASSERT_EQ(status, 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(control().cache_save_request, 0);
  // The request left set by the refusals above may have been answered first.
  EXPECT_EQ(control().cache_save_count, answered.load());
  EXPECT_GE(answered.load(), 1);
  CacheFileHeader header;
  maint::CacheTableDescriptor loaded;
  ASSERT_EQ(maint::LoadCacheFile(0, &header, &loaded), 0);
  EXPECT_EQ(header.fileset_index, 0);
  EXPECT_EQ(loaded.slots_in_use, 2);
}

}  // namespace
}  // namespace zel::test
