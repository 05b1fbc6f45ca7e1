// The map table: lookups, adding and finding maps, comparing layouts, the
// map file after each change, saves that fail or are cut short at every
// step, and two processes adding maps at once.
#include "data/map_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data/map_file.h"
#include "platform/kor/kor_syscall.h"
#include "tests/data/map_fixture.h"
#include "tests/support/fault.h"
#include "tests/support/test_env.h"
#include "zelsys.h"
#include "zeluser.h"

namespace {

using zel::test::AddMap;
using zel::test::ConnectedTest;
using zel::test::InstanceSpec;
using zel::test::NoFields;
using zel::test::ScopedFault;

// Hands back the bare status, where AddMap reports a failure to the test. Use it when a refusal is
// expected or when the id left behind by a failed call matters.
int Put(int* id, const std::vector<short>& desc, int attribute = 0,
        const std::vector<short>& fields = NoFields()) {
  return zel_put_map(id, desc.data(), static_cast<int>(desc.size()), attribute, fields.data(),
                     static_cast<int>(fields.size()));
}

// A query that fails also counts as not free, so a test cannot pass because the lock state was
// unreadable.
bool MapLockFree() {
  zelsys_lock_state state{};
  return zelsys_lock_query(ZELSYS_LOCK_MAP_TABLE, 0, &state) == 0 && state.held == 0;
}

// A map table as header, entries in use and data in use: the image that
// the map file holds.
struct Table {
  int status = 0;
  map_header header{};
  std::vector<map_index> index;
  std::vector<uint8_t> data;

  // The status is left out, so tests that need the load itself to succeed check it separately. The
  // sizes are compared before memcmp runs, which keeps it within both vectors.
  bool operator==(const Table& o) const {
    return header.map_count == o.header.map_count && header.last_map_id == o.header.last_map_id &&
           header.map_bytes_used == o.header.map_bytes_used && data == o.data &&
           index.size() == o.index.size() &&
           std::memcmp(index.data(), o.index.data(), index.size() * sizeof(map_index)) == 0;
  }
};

// Copies just the used part of the shared table, which is what the file holds as well. It takes no
// lock, so call it when no other process is adding maps.
Table Image(const zel_shm_view& v) {
  Table t;
  t.header = *v.map_header;
  t.index.assign(v.map_index, v.map_index + t.header.map_count);
  t.data.assign(v.map_data, v.map_data + t.header.map_bytes_used);
  return t;
}

// Loads a map file as the creation does, into a fresh table of the
// instance's sizes.
Table LoadFile(const std::string& path, const shm_header& shm) {
  Table t;
  // LoadMapFile takes a pointer to the sizes, so it gets a copy and the caller's header stays out
  // of reach.
  shm_header header = shm;
  std::vector<map_index> index(shm.max_maps, map_index{-1, 0, 0});
  std::vector<uint8_t> data(shm.map_data_size);
  // This is the state of a table with no maps, where the next id is 100. A failed load copies
  // nothing, so the counts stay 0 and the two assigns below yield empty vectors.
  t.header = map_header{0, 99, 0};
  const int handle = kor_openf(path.c_str(), KOR_MODE_READ, 0);
  if (handle < 1) {
    t.status = -1083;
    return t;
  }
  t.status = zel::LoadMapFile(handle, &header, &t.header, index.data(), data.data());
  kor_closef(handle);
  t.index.assign(index.begin(), index.begin() + t.header.map_count);
  t.data.assign(data.begin(), data.begin() + t.header.map_bytes_used);
  return t;
}

// What the next creation would load: map.dat, else map.bak.
Table Restore(const std::string& dir, const shm_header& shm) {
  // The backup is tried when map.dat is absent or fails a check. If both fail, the caller gets the
  // status of map.bak.
  Table t = LoadFile(dir + "/map.dat", shm);
  if (t.status == 0) return t;
  return LoadFile(dir + "/map.bak", shm);
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

class MapTable : public ConnectedTest {
 protected:
  std::string File(const char* name) const { return instance_.dir() + "/" + name; }
  // Reads the file again on each call and passes the limits of the live instance, so a file too
  // big for this instance would fail to load.
  Table OnDisk() { return LoadFile(File("map.dat"), *view().shm_header); }
};

// ---- Lookups and arguments ---------------------------------------------

TEST(MapTableClosed, OperationsNeedAConnection) {
  // A plain TEST without the fixture, so nothing has connected. The outputs start at 5 and 9 to
  // show that failed calls still set the id to -1 and the list length to 0.
  int id = 5;
  const short words[] = {14};
  short desc[4096];
  short fields[4096];
  int n = 9;
  int attribute = 9;
  int m = 9;
  EXPECT_EQ(zel_put_map(&id, words, 1, 0, words, 1), -100);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(zel_get_map(100, desc, &n, &attribute, fields, &m), -100);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(zel_save_map(), -100);
  EXPECT_EQ(zel_compare_maps(100, 100), 0);  // the same id needs no lookup
  // Maps that cannot be read count as different, so the answer is 1 and not an error status.
  EXPECT_EQ(zel_compare_maps(100, 101), 1);
}

TEST_F(MapTable, PutRefusesBadArguments) {
  // The list really has 4097 words, one above the limit, so the count passed with it matches the
  // buffer.
  const std::vector<short> big(4097, 14);
  const std::vector<short> one = {14};
  struct Case {
    const char* name;
    std::function<int(int*)> put;
  };
  const std::vector<Case> cases = {
      {"no description words",
       [&](int* id) { return zel_put_map(id, one.data(), 0, 0, one.data(), 1); }},
      {"4097 description words",
       [&](int* id) { return zel_put_map(id, big.data(), 4097, 0, one.data(), 1); }},
      {"no field words", [&](int* id) { return zel_put_map(id, one.data(), 1, 0, one.data(), 0); }},
      {"4097 field words",
       [&](int* id) { return zel_put_map(id, one.data(), 1, 0, big.data(), 4097); }},
      {"negative length",
       [&](int* id) { return zel_put_map(id, one.data(), -1, 0, one.data(), 1); }},
      {"null description", [&](int* id) { return zel_put_map(id, nullptr, 1, 0, one.data(), 1); }},
      {"null field list", [&](int* id) { return zel_put_map(id, one.data(), 1, 0, nullptr, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value that is neither a real id nor -1, which proves that the refused call wrote
    // the -1.
    int id = 7;
    EXPECT_EQ(c.put(&id), 12);
    EXPECT_EQ(id, -1);
  }
  EXPECT_EQ(zel_put_map(nullptr, one.data(), 1, 0, one.data(), 1), 12);
  // None of the refusals may leave an entry in the table or the lock held.
  EXPECT_EQ(view().map_header->map_count, 0);
  EXPECT_TRUE(MapLockFree());
}

TEST_F(MapTable, IdsFromOneHundredAndLookups) {
  const std::vector<short> desc = {1, 2, 14, 58, 3};
  const std::vector<short> fields = {1, 2, 3, 4, 5, 6, 7};
  int first = 0;
  // The negative attribute checks that the sign survives storing and reading back.
  ASSERT_EQ(Put(&first, desc, -9, fields), 0);
  EXPECT_EQ(first, 100);
  EXPECT_EQ(AddMap({15}), 101);
  EXPECT_EQ(view().map_header->last_map_id, 101);

  // 4096 words is the longest list a map can have. The -1 fill makes a write past the returned
  // length visible.
  std::vector<short> got_desc(4096, -1);
  std::vector<short> got_fields(4096, -1);
  int n_desc = 0;
  int attribute = 0;
  int n_fields = 0;
  ASSERT_EQ(zel_get_map(100, got_desc.data(), &n_desc, &attribute, got_fields.data(), &n_fields),
            0);
  EXPECT_EQ(std::vector<short>(got_desc.begin(), got_desc.begin() + n_desc), desc);
  EXPECT_EQ(std::vector<short>(got_fields.begin(), got_fields.begin() + n_fields), fields);
  EXPECT_EQ(attribute, -9);
  EXPECT_EQ(got_desc[n_desc], -1);  // nothing written past the list
  // Each output may be null when the caller does not want it; here just the description length is
  // asked for.
  EXPECT_EQ(zel_get_map(101, nullptr, &n_desc, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(n_desc, 1);

  // Ids 100 and 101 exist, so 99 and 102 are the nearest misses on either side. The length is set
  // to 5 before each call to show that a failed lookup clears it.
  for (int id : {99, 102, -1, 0}) {
    SCOPED_TRACE(id);
    n_desc = 5;
    EXPECT_EQ(zel_get_map(id, got_desc.data(), &n_desc, &attribute, got_fields.data(), &n_fields),
              12);
    EXPECT_EQ(n_desc, 0);
  }
}

TEST_F(MapTable, DamagedEntriesAreNotRead) {
  const int id = AddMap({14, 15});
  // This is a reference into the shared table, so the assignments below damage the live entry. The
  // entry itself takes 12 + 2 * (2 + 6) = 28 bytes, since the default field list adds six words.
  map_index& entry = view().map_index[0];
  const map_index saved = entry;
  short desc[4096];
  int n = 0;
  const std::vector<map_index> damaged = {
      {id, saved.map_offset, 4096},                  // past the data in use
      {id, -4, saved.map_length},                    // negative offset
      {id, saved.map_offset, saved.map_length - 2},  // disagrees with its words
  };
  for (const map_index& d : damaged) {
    entry = d;
    EXPECT_EQ(zel_get_map(id, desc, &n, nullptr, nullptr, nullptr), 12);
  }
  // With the index entry put back the same lookup works, so the refusals came from the damaged
  // entry and not from the data.
  entry = saved;
  EXPECT_EQ(zel_get_map(id, desc, &n, nullptr, nullptr, nullptr), 0);
}

// ---- Finding identical maps and comparing layouts ------------------------

TEST_F(MapTable, IdenticalMapKeepsItsIdAndWritesNoFile) {
  const int id = AddMap({1, 1, 54, 0}, 3);
  ASSERT_TRUE(Exists(File("map.dat")));
  // With the file gone, any save would create it again. Its absence after the second Put shows
  // that finding an identical map skips the save.
  std::filesystem::remove(File("map.dat"));
  int again = 0;
  ASSERT_EQ(Put(&again, {1, 1, 54, 0}, 3), 0);
  EXPECT_EQ(again, id);
  EXPECT_FALSE(Exists(File("map.dat")));
  EXPECT_EQ(view().map_header->map_count, 1);
}

TEST_F(MapTable, CompareLayouts) {
  // Six header words come first, then four words for each field. The entries therefore start at 6
  // and 10, and with(8, 99) changes word 2 of the first field while with(13, 1) changes word 3 of
  // the second.
  const std::vector<short> fields = {0, 8, 2, 0, 0, 0, /*field*/ 11, 1028, 5, 6, /*field*/ 12,
                                     4, 0, 0};
  auto with = [&](int word, short value) {
    std::vector<short> f = fields;
    f[word] = value;
    return f;
  };
  const int base = AddMap({1, 2, 14, 15}, 0, fields);
  struct Case {
    const char* name;
    std::vector<short> desc;
    int attribute;
    std::vector<short> fields;
    int expected;
  };
  // Expected 0 means the same layout and 1 a different one. Ids and kinds of fields, header words
  // 1 and 2, the attribute and the whole description count; the words listed with 0 do not.
  const std::vector<Case> cases = {
      {"entry words 2 and 3 differ", {1, 2, 14, 15}, 0, with(8, 99), 0},
      {"entry word 3 of the second field", {1, 2, 14, 15}, 0, with(13, 1), 0},
      {"header words 3 to 5 differ", {1, 2, 14, 15}, 0, with(5, 1), 0},
      {"attribute differs", {1, 2, 14, 15}, 1, fields, 1},
      {"description differs", {1, 2, 14, 16}, 0, fields, 1},
      {"description longer", {1, 2, 14, 15, 0}, 0, fields, 1},
      {"field id differs", {1, 2, 14, 15}, 0, with(10, 13), 1},
      {"field kind differs", {1, 2, 14, 15}, 0, with(7, 1029), 1},
      {"header word 1 differs", {1, 2, 14, 15}, 0, with(1, 9), 1},
      {"field count differs", {1, 2, 14, 15}, 0, with(2, 1), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgetting earlier pairs makes the first comparison read the table. The second, with the ids
    // swapped, can then be answered from the memory.
    zel::ResetMapCompareCache();
    const int id = AddMap(c.desc, c.attribute, c.fields);
    // Even a map with an equal layout gets its own id, because zel_put_map reuses an id for a
    // fully identical map and not for one that merely compares as 0.
    EXPECT_NE(id, base);
    EXPECT_EQ(zel_compare_maps(base, id), c.expected);
    EXPECT_EQ(zel_compare_maps(id, base), c.expected);  // also from the memory
  }
  EXPECT_EQ(zel_compare_maps(base, base), 0);
  EXPECT_EQ(zel_compare_maps(base, 5000), 1);
  EXPECT_EQ(zel_compare_maps(5000, 5000), 0);
}

TEST_F(MapTable, CompareRemembersTheLastPairs) {
  const int a = AddMap({14});
  // Differs from the first map in header word 3, which the comparison ignores, so the pair has a
  // remembered answer of 0. That answer cannot be mistaken for the 1 given when maps are
  // unreadable.
  const int b = AddMap({14}, 0, {0, 0, 0, 1, 0, 0});
  const int c = AddMap({15});
  EXPECT_EQ(zel_compare_maps(a, b), 0);
  EXPECT_EQ(zel_compare_maps(c, a), 1);
  ASSERT_EQ(zel_close(), 0);  // only the remembered pairs can answer now
  // Both pairs are asked in the opposite order from before, so the memory must not depend on which
  // id comes first.
  EXPECT_EQ(zel_compare_maps(b, a), 0);
  EXPECT_EQ(zel_compare_maps(a, c), 1);
  EXPECT_EQ(zel_compare_maps(b, c), 1);  // not remembered: unreadable
  EXPECT_EQ(instance_.Open(), 0);
}

// ---- Room ------------------------------------------------------------------

InstanceSpec SmallInstance() {
  // Three entries and 100 data bytes are small enough for a few puts to reach either limit. Every
  // entry costs 12 bytes of header plus two for each word, including the six words of the default
  // field list.
  InstanceSpec shape;
  shape.max_maps = 3;
  shape.map_data_size = 100;
  return shape;
}

class SmallMapTable : public ConnectedTest {
 protected:
  SmallMapTable() : ConnectedTest(SmallInstance()) {}
};

TEST_F(SmallMapTable, AppendMustLeaveAByteFree) {
  int id = 0;
  // 12 + 2 * 44 = 100 bytes: would fill the data area exactly.
  EXPECT_EQ(Put(&id, std::vector<short>(38, 14)), 11);
  // A refusal for lack of room must not use up an id either, so the last id stays at 99.
  EXPECT_EQ(id, -1);
  EXPECT_EQ(view().map_header->map_count, 0);
  EXPECT_EQ(view().map_header->last_map_id, 99);
  EXPECT_TRUE(MapLockFree());
  // One word fewer gives 12 + 2 * 43 = 98, which is below 100 and fits.
  ASSERT_EQ(Put(&id, std::vector<short>(37, 14)), 0);  // 98 bytes
  EXPECT_EQ(view().map_header->map_bytes_used, 98);
  EXPECT_EQ(Put(&id, {14}), 11);  // 26 bytes more
  EXPECT_EQ(view().map_header->map_count, 1);
}

TEST_F(SmallMapTable, IndexFull) {
  // The attribute alone makes these three maps distinct; with equal attributes the later puts
  // would return id 100 again.
  for (int attribute = 0; attribute < 3; ++attribute)
    EXPECT_EQ(AddMap({14}, attribute), 100 + attribute);
  int id = 0;
  EXPECT_EQ(Put(&id, {14}, 3), 11);
  EXPECT_EQ(id, -1);
  // The search for an identical map has to come before the check for room, or a full table would
  // refuse maps it already holds.
  EXPECT_EQ(Put(&id, {14}, 1), 0);  // an identical map is still found
  EXPECT_EQ(id, 101);
  EXPECT_EQ(view().map_header->map_count, 3);
}

// ---- The map file ------------------------------------------------------------

TEST_F(MapTable, FileFollowsEveryAddAndSave) {
  AddMap({14});
  AddMap({1, 2, 13, 60, 5}, 7, {0, 0, 1, 0, 0, 0, 3, 4, 0, 0});
  EXPECT_EQ(OnDisk(), Image(view()));
  EXPECT_EQ(OnDisk().header.map_count, 2);
  EXPECT_EQ(OnDisk().header.last_map_id, 101);
  EXPECT_FALSE(Exists(File("map.tmp")));
  EXPECT_FALSE(Exists(File("map.bak")));

  // The header in its little-endian form, as other tools read it.
  const std::optional<std::string> bytes = zel::test::ReadFile(File("map.dat"));
  ASSERT_TRUE(bytes.has_value());
  ASSERT_GE(bytes->size(), 12u);
  // Count 2 and last id 101, which is 0x65. The explicit length of 8 is needed because the literal
  // contains zero bytes.
  EXPECT_EQ(bytes->substr(0, 8), std::string("\x02\0\0\0\x65\0\0\0", 8));
  // Header, two index entries of 12 bytes and the used data: 12 + 24 + (26 + 42) = 104 bytes for
  // these two maps.
  EXPECT_EQ(bytes->size(), 12u + 24u + view().map_header->map_bytes_used);

  // A save rewrites the file and clears leftovers of an earlier save.
  ASSERT_TRUE(zel::test::WriteFile(File("map.bak"), "old"));
  // Removing map.dat leaves the table in memory as the sole source, so the save must write
  // everything from there.
  std::filesystem::remove(File("map.dat"));
  EXPECT_EQ(zel_save_map(), 0);
  EXPECT_EQ(OnDisk(), Image(view()));
  EXPECT_FALSE(Exists(File("map.bak")));
  EXPECT_FALSE(Exists(File("map.tmp")));
  EXPECT_TRUE(MapLockFree());
}

// Saves that fail at a system call: the new map stays in the table with its
// id, map.dat keeps the old table, the lock is free, and the next save
// writes the new one.
TEST_F(MapTable, FailedWritesKeepTheOldFile) {
  struct Case {
    const char* name;
    // Holds a maker and not a fault, because each case needs the fault twice and it must be in
    // force just within the block that creates it.
    std::function<std::unique_ptr<ScopedFault>()> fault;
  };
  // Picks the system call by its member in kor_syscalls and fails the nth call with EIO. The three
  // writes are header, index and data; the first rename moves map.dat to map.bak and the second
  // moves map.tmp to map.dat.
  auto fault = [](auto entry, int nth) {
    return [=] { return std::make_unique<ScopedFault>(entry, nth, EIO); };
  };
  const std::vector<Case> cases = {
      {"map.tmp does not open", fault(&kor_syscalls::open, 1)},
      {"header write", fault(&kor_syscalls::write, 1)},
      {"index write", fault(&kor_syscalls::write, 2)},
      {"data write", fault(&kor_syscalls::write, 3)},
      {"sync", fault(&kor_syscalls::fsync, 1)},
      {"close", fault(&kor_syscalls::close, 1)},
      {"map.tmp cannot become map.dat", fault(&kor_syscalls::rename, 2)},
  };
  AddMap({14});
  int attribute = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Table before = OnDisk();
    ASSERT_EQ(before.status, 0);
    int id = 0;
    {
      auto f = c.fault();
      // A new attribute each time keeps the map from matching one already stored, which would
      // return 0 without a save.
      EXPECT_EQ(Put(&id, {15}, ++attribute), 7);
      // Confirms that the fault was really hit, and once, so the case tests the step it names.
      EXPECT_EQ(f->failures(), 1);
    }
    // The caller gets a valid id along with status 7: the map is usable in memory although it has
    // not reached the disk.
    EXPECT_EQ(id, view().map_header->last_map_id);
    EXPECT_EQ(zel_get_map(id, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // For the second rename this means more than leaving the file alone: map.dat has already
    // become map.bak by then and has to be moved back.
    EXPECT_EQ(OnDisk(), before);
    EXPECT_FALSE(Exists(File("map.bak")));
    EXPECT_TRUE(MapLockFree());
    {
      auto f = c.fault();
      EXPECT_EQ(zel_save_map(), 7);
    }
    EXPECT_TRUE(MapLockFree());
    // This save brings the file level with the table again, so the next case starts from a file
    // that holds all maps so far.
    EXPECT_EQ(zel_save_map(), 0);
    EXPECT_EQ(OnDisk(), Image(view()));
  }
}

TEST_F(MapTable, IgnoredStepsOfTheSave) {
  AddMap({14});
  {
    // From the first call on, each chmod fails, yet the add succeeds and the file is complete.
    // Permissions are set on a best effort basis.
    ScopedFault f(&kor_syscalls::chmod, 1, EACCES, zel::test::Repeat::kFromThenOn);
    EXPECT_EQ(AddMap({14}, 1), 101);
    EXPECT_EQ(OnDisk(), Image(view()));
  }
  {
    // Failing to remove leftovers must not fail the save either, since map.dat already holds the
    // new table.
    ScopedFault f(&kor_syscalls::unlink, 1, EACCES, zel::test::Repeat::kFromThenOn);
    EXPECT_EQ(AddMap({14}, 2), 102);
    EXPECT_EQ(OnDisk(), Image(view()));
  }
  {
    // ENOENT is what this rename gives when there is no map.dat yet. The later rename of map.tmp
    // still runs and replaces the map.dat that is in fact there.
    ScopedFault f(&kor_syscalls::rename, 1, ENOENT);  // map.dat to map.bak
    EXPECT_EQ(AddMap({14}, 3), 103);
    EXPECT_EQ(OnDisk(), Image(view()));
  }
  EXPECT_FALSE(Exists(File("map.tmp")));
}

// ---- A save cut short ----------------------------------------------------------

// Every file call of the child counts as a step; at step g_crash_at the
// child dies on the spot, as in a crash.
constexpr int kCrashed = 42;
// The counter, the crash point and the saved system calls are globals because the replacements
// below are plain functions and cannot carry state.
int g_step = 0;
int g_crash_at = 0;
kor_syscalls g_real;

void Step() {
  // Counting comes before the real call, so a crash at step n leaves calls 1 to n - 1 done and
  // call n not begun. _exit skips destructors and exit handlers, so no cleanup in the process can
  // repair the files.
  if (++g_step == g_crash_at) _exit(kCrashed);
}
int StepOpen(const char* p, int f, mode_t m) {
  Step();
  return g_real.open(p, f, m);
}
int StepClose(int fd) {
  Step();
  return g_real.close(fd);
}
ssize_t StepWrite(int fd, const void* b, size_t n) {
  Step();
  return g_real.write(fd, b, n);
}
off_t StepSeek(int fd, off_t o, int w) {
  Step();
  return g_real.lseek(fd, o, w);
}
int StepSync(int fd) {
  Step();
  return g_real.fsync(fd);
}
int StepChmod(const char* p, mode_t m) {
  Step();
  return g_real.chmod(p, m);
}
int StepRename(const char* a, const char* b) {
  Step();
  return g_real.rename(a, b);
}
int StepUnlink(const char* p) {
  Step();
  return g_real.unlink(p);
}

int PutCrashingAt(int step, const std::vector<short>& desc) {
  return zel::test::RunInChild([&] {
    // Save the real calls before replacing them; otherwise g_real would point at the wrappers and
    // they would call themselves without end.
    g_real = *kor_syscall_table();
    g_step = 0;
    g_crash_at = step;
    kor_syscalls* t = kor_syscall_table();
    t->open = StepOpen;
    t->close = StepClose;
    t->write = StepWrite;
    t->lseek = StepSeek;
    t->fsync = StepSync;
    t->chmod = StepChmod;
    t->rename = StepRename;
    t->unlink = StepUnlink;
    int id = 0;
    // The exit code separates three outcomes: 0 when the put finished before reaching the crash
    // step, 1 when it failed, and kCrashed when it was cut short.
    return Put(&id, desc) == 0 ? 0 : 1;
  });
}

TEST_F(MapTable, SaveCutShortAtEveryStepLeavesALoadableTable) {
  AddMap({1, 2, 14, 15});
  const zel_shm_view& v = view();
  const std::string dat = File("map.dat");
  const std::optional<std::string> old_file = zel::test::ReadFile(dat);
  ASSERT_TRUE(old_file.has_value());
  const Table old_table = Image(v);
  // The whole index and data areas are saved, not just the used part, so reset() also wipes what
  // an interrupted add wrote beyond the old counts.
  const std::vector<uint8_t> old_index(
      reinterpret_cast<uint8_t*>(v.map_index),
      reinterpret_cast<uint8_t*>(v.map_index + v.shm_header->max_maps));
  const std::vector<uint8_t> old_data(v.map_data, v.map_data + v.shm_header->map_data_size);
  const std::vector<short> added = {1, 1, 54, 3};
  // A complete add yields the expected new table. After reset() restores the old last id, the
  // child's add receives the same id, so its result can be compared byte for byte.
  AddMap(added);
  const Table new_table = Image(v);

  auto reset = [&] {
    *v.map_header = old_table.header;
    std::memcpy(v.map_index, old_index.data(), old_index.size());
    std::memcpy(v.map_data, old_data.data(), old_data.size());
    ASSERT_TRUE(zel::test::WriteFile(dat, *old_file));
    std::filesystem::remove(File("map.tmp"));
    std::filesystem::remove(File("map.bak"));
  };
  int step = 1;
  // Tries each crash point in turn until a child completes the put. The bound of 40 keeps the loop
  // finite should that not happen.
  for (; step < 40; ++step) {
    SCOPED_TRACE("crash at step " + std::to_string(step));
    reset();
    const int code = PutCrashingAt(step, added);
    if (code == 0) break;
    ASSERT_EQ(code, kCrashed);
    // The shared table may already hold the new map here, so the check reads the files alone, as a
    // fresh start would. Between the two renames map.dat is missing and map.bak must serve.
    const Table loaded = Restore(instance_.dir(), *v.shm_header);
    ASSERT_EQ(loaded.status, 0);
    // Either table is acceptable, but a mixture of the two is not.
    EXPECT_TRUE(loaded == old_table || loaded == new_table);
  }
  EXPECT_GE(step, 12);  // open, chmod, seek, 3 writes, sync, close, 4 renames and removals
  // The last child ran to the end, so the new table is on disk and both helper files are gone.
  EXPECT_EQ(OnDisk(), new_table);
  EXPECT_FALSE(Exists(File("map.tmp")));
  EXPECT_FALSE(Exists(File("map.bak")));
}

// ---- Other processes ----------------------------------------------------------

TEST_F(MapTable, TwoProcessesAddingAtOnceGetDistinctIds) {
  constexpr int kEach = 25;
  // Returns the child's body with its own copy of who. The attributes run from 1000 to 1024 and
  // from 2000 to 2024, so no two maps are identical and each put must add one.
  auto adder = [](int who) {
    return [who] {
      for (int i = 0; i < kEach; ++i) {
        int id = 0;
        if (Put(&id, {1, 2, 14, 54, 0}, who * 1000 + i) != 0 || id < 100) return 1;
      }
      return 0;
    };
  };
  const pid_t first = zel::test::StartChild(adder(1));
  const pid_t second = zel::test::StartChild(adder(2));
  EXPECT_EQ(zel::test::WaitChild(first), 0);
  EXPECT_EQ(zel::test::WaitChild(second), 0);

  ASSERT_EQ(view().map_header->map_count, 2 * kEach);
  std::set<int> attributes;
  // The ids must be 100 to 149 without a gap. The 50 distinct attributes then show that neither
  // process overwrote a map of the other.
  for (int id = 100; id < 100 + 2 * kEach; ++id) {
    int attribute = 0;
    ASSERT_EQ(zel_get_map(id, nullptr, nullptr, &attribute, nullptr, nullptr), 0) << id;
    attributes.insert(attribute);
  }
  EXPECT_EQ(attributes.size(), 2u * kEach);
  EXPECT_EQ(OnDisk(), Image(view()));
}

TEST_F(MapTable, BusyLockIsReportedAndChangesNothing) {
  // The pipes fix the order: the child reports once it holds the lock, then keeps it until the
  // parent sends a byte. Its exit codes 1 to 3 tell which of its steps failed.
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  const pid_t holder = zel::test::StartChild([&] {
    if (zel_lock_map_table2(1) != 0) return 1;
    char c = 'x';
    if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) return 2;
    return zel_unlock_map_table() == 0 ? 0 : 3;
  });
  char c = 0;
  // Blocks until the child has the lock, so the calls below are sure to find it taken.
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  // The wait is shortened so that the two refused calls give up soon, and the old value is put
  // back before the child is released.
  const int wait = zelsys_lock_wait();
  zelsys_set_lock_wait(50);
  int id = 0;
  EXPECT_EQ(Put(&id, {14}), -2105);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(zel_save_map(), -2105);
  EXPECT_EQ(view().map_header->map_count, 0);
  zelsys_set_lock_wait(wait);
  ASSERT_EQ(write(to_child[1], &c, 1), 1);
  EXPECT_EQ(zel::test::WaitChild(holder), 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
  // The first id is still free, so the put refused by the busy lock did not use one up.
  EXPECT_EQ(AddMap({14}), 100);
}

}  // namespace
