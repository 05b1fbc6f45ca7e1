// zelsys shared memory: instance naming, creation, attachment from another
// process, the view's layout, refusal of damaged headers, and failures of
// the system calls on the way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kor/kor_syscall.h"
#include "platform/zelsys/instance.h"
#include "tests/support/fault.h"
#include "tests/support/test_env.h"
#include "zelsys.h"

namespace {

using zel::test::RunInChild;
using zel::test::ScopedFault;
using zel::test::ScopedEnv;
using zel::test::TempDir;

// N, S, R, Q of one repository block.
struct Shape {
  // Each file set adds 288 bytes to the arc data of the block.
  int filesets;
  // Besides its record, a slot takes 4 bytes in the index, 4 in the use marks and 80 in the
  // headers, hence the 88 in BlockSize.
  int slots;
  int record;
  // Length of the primary queue alone; the overflow queue behind it has a fixed 16384 bytes.
  int queue;
};

// The constant sums the fixed parts of a block: 584 for rep_data, 8 for the semaphores, 44 for arc
// control, 48 for cache control, 36 for queue control and 16384 for the overflow queue. For {3, 5,
// 40, 1000} the result is 17104 + 864 + 640 + 1000 = 19608. PointersFollowTheLayoutForEveryRecord
// spells out the same parts singly, so the two must change together.
int64_t BlockSize(const Shape& s) {
  return 17104 + 288LL * s.filesets + (88LL + s.record) * s.slots + s.queue;
}

// A history memory laid out by hand in an 8-byte aligned buffer: header,
// map area and one block per shape with its counts in rep_data.
struct Memory {
  // The element type is what gives the buffer its alignment. The accessors below derive their
  // pointers from data() on each call, so a Memory can be returned by value without stale
  // pointers.
  std::vector<uint64_t> words;
  // The byte count that goes into the header. The vector may hold up to 7 bytes more, because it
  // is made of whole words.
  int64_t size = 0;

  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words.data()); }
  shm_header* header() { return reinterpret_cast<shm_header*>(words.data()); }
  // The first block starts here. The fixed 96 bytes are 84 of header and 12 of map header; 12
  // bytes per map index entry and the map data follow. With 4 maps and 100 bytes of data the
  // result is 96 + 48 + 100 = 244. max_maps and map_data must be set before the call.
  int64_t MapEnd() const { return 96 + 12LL * max_maps + map_data; }
  // The offset counts from the start of the memory and must be that of a block, such as MapEnd()
  // for the first one.
  rep_data* rep(int64_t offset) { return reinterpret_cast<rep_data*>(bytes() + offset); }

  int max_maps = 0;
  int map_data = 0;
};

// The size is narrowed to the header's 32-bit field, so callers have to keep it within int32_t.
// Fields not set here keep their content, which is zero in both kinds of memory the tests lay out.
void WriteHeader(uint8_t* base, int repositories, int max_maps, int map_data, int64_t size) {
  auto* h = reinterpret_cast<shm_header*>(base);
  std::memcpy(h->label, ZEL_SHM_LABEL, sizeof ZEL_SHM_LABEL);
  h->repository_count = repositories;
  h->shm_size = static_cast<int32_t>(size);
  h->max_maps = max_maps;
  h->map_data_size = map_data;
}

// A block stores these four counts and no offsets from the tests, so the position of whatever
// follows a counted area depends on them. Changing one count later, as the damage cases do, shifts
// the expected place of everything behind it.
void WriteShape(uint8_t* block, const Shape& s) {
  auto* data = reinterpret_cast<rep_data*>(block);
  data->fileset_count = s.filesets;
  data->cache_slots = s.slots;
  data->cache_record_size = s.record;
  data->queue_size = s.queue;
}

// Lays out the shapes at base; returns the end of the last block.
int64_t LayOut(uint8_t* base, const std::vector<Shape>& shapes, int max_maps, int map_data, int64_t size) {
  WriteHeader(base, static_cast<int>(shapes.size()), max_maps, map_data, size);
  int64_t offset = 96 + 12LL * max_maps + map_data;
  for (const Shape& s : shapes) {
    WriteShape(base + offset, s);
    offset += BlockSize(s);
  }
  return offset;
}

// The total has to be known before the buffer can be allocated, so the blocks are summed here and
// walked again by LayOut. With the default slack of 0 the size ends exactly at the last block,
// which is why a header size one byte smaller already cuts into that block.
Memory MakeMemory(const std::vector<Shape>& shapes, int max_maps, int map_data, int64_t slack = 0) {
  Memory m;
  m.max_maps = max_maps;
  m.map_data = map_data;
  int64_t end = m.MapEnd();
  for (const Shape& s : shapes) end += BlockSize(s);
  m.size = end + slack;
  // Rounds up to whole words: 36400 bytes give 4550 words, and 36401 would give 4551.
  m.words.assign(static_cast<size_t>(m.size + 7) / 8, 0);
  LayOut(m.bytes(), shapes, max_maps, map_data, m.size);
  return m;
}

// How many mappings of the instance's shared memory the process has.
int MappingsOf(const std::string& shm_name) {
  std::ifstream maps("/proc/self/maps");
  const std::string needle = "/dev/shm" + shm_name;
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    // The path is the last field of a maps line, so the name is compared at the end. The lock
    // objects share the "/zelhist-" beginning but carry a suffix of their own and do not match.
    // Linux adds " (deleted)" to the path of an unlinked object, so such a mapping is not counted
    // either.
    if (line.size() >= needle.size() && line.compare(line.size() - needle.size(), needle.size(), needle) == 0) {
      ++count;
    }
  }
  return count;
}

// Every test has an instance directory of its own and removes its instance.
class ZelsysShm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Locating fills in the directory and the name file's path; the object names stay empty until
    // a creation has written them and Resolve has read them.
    ASSERT_EQ(zelsys::LocateInstance(&instance_), 0);
  }
  void TearDown() override {
    // The members are destroyed after TearDown, so env_ still points at this test's directory
    // here. Tests that close the memory themselves leave base_ null. The result of the removal is
    // ignored because the instance may already be gone.
    if (base_ != nullptr) zel_close_shared_mem(1, &base_);
    zelsys_remove_instance();
  }

  // Creates the instance's memory with a valid header and the shapes.
  void Create(const std::vector<Shape>& shapes, int max_maps = 4, int map_data = 64) {
    int64_t end = 96 + 12LL * max_maps + map_data;
    for (const Shape& s : shapes) end += BlockSize(s);
    // Goes to the next multiple of 1024 strictly above the end, so at least one spare byte follows
    // the last block. For one block {1, 1, 8, 64} the end is 208 + 17552 = 17760 and the size
    // 18432.
    size_ = static_cast<int>(end - end % 1024 + 1024);
    // A fatal assertion leaves just the function it stands in, so a failed creation ends Create
    // while the calling test goes on.
    ASSERT_EQ(zel_create_shared_mem(1, size_, &base_), 0);
    LayOut(static_cast<uint8_t*>(base_), shapes, max_maps, map_data, size_);
    // The names are drawn during creation, so instance_ would otherwise still hold those of an
    // earlier instance, or none.
    Resolve();
  }

  // instance_ with the names its name file holds now.
  void Resolve() { ASSERT_EQ(zelsys::ResolveInstance(&instance_), 0); }

  TempDir dir_;
  // Initialised from dir_, so it has to be declared after it. Destruction runs in reverse order,
  // and the variable's override ends before the directory object does.
  ScopedEnv env_{"VRAX_REPOSITORY_DAT", dir_.path()};
  zelsys::Instance instance_;
  void* base_ = nullptr;
  int size_ = 0;
};

// ---- Naming --------------------------------------------------------------

TEST_F(ZelsysShm, OneDirectoryOneNameFileWhateverThePathLooksLike) {
  // The link lies inside the directory it points to, so following it leads back to the same place.
  const std::string link = dir_.Join("link");
  std::filesystem::create_directory(dir_.Join("sub"));
  std::filesystem::create_directory_symlink(dir_.path(), link);
  const std::vector<std::string> same = {dir_.path() + "/", dir_.path() + "/.", link,
                                         dir_.path() + "/sub/.."};
  for (const std::string& path : same) {
    ScopedEnv env("VRAX_REPOSITORY_DAT", path);
    zelsys::Instance other;
    ASSERT_EQ(zelsys::LocateInstance(&other), 0) << path;
    EXPECT_EQ(other.name_file, instance_.name_file) << path;
  }
  // A real subdirectory is the counter-check: different directories must not share a name file.
  ScopedEnv env("VRAX_REPOSITORY_DAT", dir_.Join("sub"));
  zelsys::Instance sub;
  ASSERT_EQ(zelsys::LocateInstance(&sub), 0);
  EXPECT_NE(sub.name_file, instance_.name_file);

  EXPECT_EQ(instance_.name_file, instance_.directory + "/zelhist-" + std::to_string(geteuid()) + ".names");
  // The user id is part of the file name, so two users with the same directory get separate name
  // files.
  EXPECT_NE(zelsys::NameFilePath(instance_.directory, 1000), zelsys::NameFilePath(instance_.directory, 1001));
  EXPECT_FALSE(instance_.named());  // nothing created yet
}

// A name is "/zelhist-", 32 hex digits and the object's suffix.
void ExpectSoundName(const std::string& name, const std::string& suffix) {
  // Counts the characters before the digits, 9 in all, so a name without suffix is 41 characters
  // long.
  const size_t prefix = std::string("/zelhist-").size();
  // The length must be checked first and fatally, since the substr calls below rely on it.
  ASSERT_EQ(name.size(), prefix + 32 + suffix.size()) << name;
  EXPECT_EQ(name.rfind("/zelhist-", 0), 0u) << name;
  EXPECT_EQ(name.substr(prefix, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_EQ(name.substr(prefix + 32), suffix) << name;
}

// Compares the name file with the five names as text, one per line in the order memory, map lock,
// queue lock, repositories lock, point share. A second creation then has to replace all of them.
TEST_F(ZelsysShm, EveryCreationDrawsFiveFreshNamesAndTheNameFileKeepsThem) {
  const mode_t old_umask = umask(0);  // the file's access bits do not come from it
  ASSERT_EQ(zel_create_shared_mem(1, 4096, &base_), 0);
  umask(old_umask);
  Resolve();
  const zelsys::Instance first = instance_;
  auto names = [](const zelsys::Instance& i) {
    return std::vector<std::string>{i.name, i.locks[0], i.locks[1], i.locks[2], i.point_share};
  };
  const std::vector<std::string> suffixes = {"", ".map", ".queue", ".reps", ".pshare"};
  std::string lines;
  for (size_t k = 0; k < suffixes.size(); ++k) {
    ExpectSoundName(names(first)[k], suffixes[k]);
    lines += names(first)[k] + "\n";
  }
  // Equality with the whole text also rules out extra lines and settles the order.
  EXPECT_EQ(zel::test::ReadFile(first.name_file), lines);
  struct stat st {};
  ASSERT_EQ(stat(first.name_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ASSERT_EQ(zel_close_shared_mem(1, &base_), 0);
  EXPECT_EQ(zel::test::ReadFile(first.name_file), std::string());  // emptied: nothing named
  ASSERT_EQ(zel_create_shared_mem(1, 4096, &base_), 0);
  Resolve();
  std::vector<std::string> all = names(first);
  for (const std::string& name : names(instance_)) all.push_back(name);
  std::sort(all.begin(), all.end());
  // Sorting puts equal names side by side, and unique returns the end only if it found no such
  // pair.
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());  // ten different names
}

// Covers an unset variable, an empty one, a path that does not exist and a path that is a regular
// file. Creating and opening report the error, while the existence query simply answers 0.
TEST_F(ZelsysShm, NoDirectoryIsRefusedEverywhere) {
  ASSERT_TRUE(zel::test::WriteFile(dir_.Join("file"), "x"));
  const std::vector<std::optional<std::string>> values = {std::nullopt, std::string(""),
                                                          dir_.Join("missing"), dir_.Join("file")};
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ScopedEnv env("VRAX_REPOSITORY_DAT", value);
    // A non-null start value shows that the failing call itself resets the pointer.
    void* base = reinterpret_cast<void*>(1);
    EXPECT_EQ(zel_create_shared_mem(1, 4096, &base), ZELSYS_NO_DIRECTORY);
    EXPECT_EQ(base, nullptr);
    zel_shm_view view{};
    EXPECT_EQ(zel_internal_open(&view), ZELSYS_NO_DIRECTORY);
    EXPECT_EQ(zelsys_instance_exists(), 0);
  }
}

// ---- Life of an instance --------------------------------------------------

TEST_F(ZelsysShm, CreateIsExclusiveZeroFilledAndPrivateToOwnerAndGroup) {
  const mode_t old_umask = umask(077);  // the access bits must not depend on it
  EXPECT_EQ(zelsys_instance_exists(), 0);
  ASSERT_EQ(zel_create_shared_mem(1, 8192, &base_), 0);
  umask(old_umask);
  Resolve();
  EXPECT_EQ(zelsys_instance_exists(), 1);
  // The bytes are counted before anything is written to the memory, so this sees what creation
  // left there.
  const auto* bytes = static_cast<const uint8_t*>(base_);
  EXPECT_EQ(std::count(bytes, bytes + 8192, 0), 8192);

  struct stat st {};
  ASSERT_EQ(stat(("/dev/shm" + instance_.name).c_str(), &st), 0);
  // With a umask of 077 a mode given at creation would shrink from 0660 to 0600, so the full value
  // shows that the bits are set independently of it.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_size, 8192);

  void* second = nullptr;
  EXPECT_EQ(zel_create_shared_mem(1, 8192, &second), ZELSYS_INSTANCE_EXISTS);
  EXPECT_EQ(second, nullptr);
  // The one mapping is that of base_; the refused second creation added none.
  EXPECT_EQ(MappingsOf(instance_.name), 1);
}

TEST_F(ZelsysShm, CreateRefusesBadArguments) {
  void* base = nullptr;
  EXPECT_EQ(zel_create_shared_mem(0, 8192, &base), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_create_shared_mem(1, 8192, nullptr), ZEL_BAD_ARGUMENT);
  // 83 is one byte less than the 84-byte header that precedes the map header.
  EXPECT_EQ(zel_create_shared_mem(1, 83, &base), ZELSYS_BAD_SIZE);
  EXPECT_EQ(zel_create_shared_mem(1, -1, &base), ZELSYS_BAD_SIZE);
  EXPECT_EQ(zelsys_instance_exists(), 0);
}

// The parent writes before the child starts and reads after it has ended, so the test needs no
// locking. The child opens the memory itself instead of using the parent's view, and its exit code
// tells which step failed.
TEST_F(ZelsysShm, ChildAttachesAndBothSeeEachOthersWrites) {
  Create({{2, 4, 16, 1024}});
  zel_shm_view view{};
  ASSERT_EQ(zel_map_to_memory(base_, &view), 0);
  view.map_data[0] = 0x5a;

  const int code = RunInChild([] {
    zel_shm_view child{};
    if (zel_internal_open(&child) != 0) return 1;
    if (child.map_data[0] != 0x5a) return 2;
    std::strcpy(child.repositories[0].rep_data->rep_name, "CHILD");
    // Index 1023 is the last byte of the 1024-byte primary queue, so both processes must agree on
    // the layout up to its end.
    child.repositories[0].primary_queue[1023] = 7;
    return zel_internal_close(child.shm_header, &child) == 0 ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(view.repositories[0].rep_data->rep_name, "CHILD");
  EXPECT_EQ(view.repositories[0].primary_queue[1023], 7);
  // This view came from zel_map_to_memory over base_, so it has no mapping of its own to detach.
  // Closing with a null header gives up the repository table and reports ZELSYS_NOT_MAPPED, which
  // is the expected result here.
  EXPECT_EQ(zel_internal_close(nullptr, &view), ZELSYS_NOT_MAPPED);  // the table only
}

TEST_F(ZelsysShm, OpenAndCloseOwnTheirMappingOnly) {
  Create({{1, 1, 8, 64}});
  zel_shm_view view{};
  ASSERT_EQ(zel_internal_open(&view), 0);
  // Opening in the creating process makes a second mapping at another address, and closing it must
  // leave base_ usable.
  EXPECT_NE(static_cast<void*>(view.shm_header), base_);
  EXPECT_EQ(MappingsOf(instance_.name), 2);
  ASSERT_EQ(zel_internal_close(view.shm_header, &view), 0);
  EXPECT_EQ(view.shm_header, nullptr);
  EXPECT_EQ(view.repositories, nullptr);
  EXPECT_EQ(MappingsOf(instance_.name), 1);

  shm_header foreign{};
  // The header is an ordinary local variable. Closing must refuse to unmap it, yet still clear the
  // view.
  zel_shm_view other{&foreign, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(zel_internal_close(&foreign, &other), ZELSYS_NOT_MAPPED);
  EXPECT_EQ(other.shm_header, nullptr);
  void* unknown = &foreign;
  EXPECT_EQ(zel_close_shared_mem(1, &unknown), ZELSYS_NOT_MAPPED);
  EXPECT_EQ(zelsys_instance_exists(), 1);  // nothing removed for a foreign base
}

// The headers are damaged through base_, which shares its memory with the mapping that the open
// makes for its checks. A refusal has to drop that mapping again, leaving one.
TEST_F(ZelsysShm, OpenWithoutInstanceOrWithBadMemoryLeavesNothingMapped) {
  zel_shm_view view{};
  EXPECT_EQ(zel_internal_open(&view), ZELSYS_NO_INSTANCE);

  Create({{1, 1, 8, 64}});
  struct Case {
    const char* what;
    std::function<void(shm_header*)> damage;
  };
  const std::vector<Case> cases = {
      {"label", [](shm_header* h) { h->label[0] = 'X'; }},
      {"size above the object", [this](shm_header* h) { h->shm_size = size_ + 1; }},
      {"block beyond size", [](shm_header* h) { h->repository_count = 2; }},
  };
  // A copy of the sound header is written back after each case, so that the damages do not add up.
  const shm_header good = *static_cast<shm_header*>(base_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage(static_cast<shm_header*>(base_));
    // Starts from a non-null value to prove that a failed open clears it.
    view.shm_header = reinterpret_cast<shm_header*>(1);
    EXPECT_EQ(zel_internal_open(&view), ZELSYS_BAD_MEMORY);
    EXPECT_EQ(view.shm_header, nullptr);
    EXPECT_EQ(MappingsOf(instance_.name), 1);
    *static_cast<shm_header*>(base_) = good;
  }
}

// Covers two ways of ending an instance: closing with the first argument 1, which also removes it,
// and removing it while base_ and a view are still attached.
TEST_F(ZelsysShm, CloseAndRemoveTakeTheInstanceAway) {
  Create({{1, 1, 8, 64}});
  ASSERT_EQ(zel_close_shared_mem(1, &base_), 0);
  EXPECT_EQ(base_, nullptr);
  EXPECT_EQ(zelsys_instance_exists(), 0);
  EXPECT_EQ(MappingsOf(instance_.name), 0);

  Create({{1, 1, 8, 64}});
  zel_shm_view view{};
  ASSERT_EQ(zel_internal_open(&view), 0);
  EXPECT_EQ(zelsys_remove_instance(), 0);
  EXPECT_EQ(zelsys_instance_exists(), 0);
  // The first removal took the names away, so the second finds no instance and says so.
  EXPECT_EQ(zelsys_remove_instance(), ZELSYS_NO_INSTANCE);
  // Those still attached keep working on the memory until they detach.
  view.map_data[0] = 1;
  EXPECT_EQ(zel_internal_close(view.shm_header, &view), 0);
  zel_shm_view again{};
  EXPECT_EQ(zel_internal_open(&again), ZELSYS_NO_INSTANCE);
}

// The first memory is closed before the variable changes, so nothing is attached when the second
// directory comes into play. The second instance has two repositories where the first had one,
// which makes the count tell them apart.
TEST_F(ZelsysShm, TheLastDetachLetsTheNextOpenFollowTheEnvironment) {
  Create({{1, 1, 8, 64}});
  ASSERT_EQ(zel_close_shared_mem(1, &base_), 0);
  TempDir other;
  ScopedEnv env("VRAX_REPOSITORY_DAT", other.path());
  Create({{1, 1, 8, 64}, {1, 1, 8, 64}});
  zel_shm_view view{};
  ASSERT_EQ(zel_internal_open(&view), 0);
  EXPECT_EQ(view.shm_header->repository_count, 2);
  EXPECT_EQ(zel_internal_close(view.shm_header, &view), 0);
  // Has to happen while env still names the other directory, because TearDown runs after env is
  // gone and looks in dir_.
  EXPECT_EQ(zel_close_shared_mem(1, &base_), 0);
  EXPECT_EQ(zelsys_instance_exists(), 0);
}

// ---- The view ---------------------------------------------------------------

TEST(ZelsysLayout, PointersFollowTheLayoutForEveryRecord) {
  const std::vector<Shape> shapes = {{3, 5, 40, 1000}, {1, 2, 12, 4096}};
  // 100 bytes of map data put the first block at 244, a multiple of 4 but not of 8, so this layout
  // also shows that blocks need no 8-byte alignment.
  Memory m = MakeMemory(shapes, 4, 100);
  zel_shm_view view{};
  ASSERT_EQ(zel_map_to_memory(m.bytes(), &view), 0);
  uint8_t* base = m.bytes();
  EXPECT_EQ(static_cast<void*>(view.shm_header), base);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(view.map_header), base + 84);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(view.map_index), base + 96);
  EXPECT_EQ(view.map_data, base + 96 + 12 * 4);

  auto at = [&](const void* p) { return static_cast<const uint8_t*>(p) - base; };
  int64_t b = 96 + 12 * 4 + 100;
  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(i);
    const Shape& s = shapes[i];
    const rep_entry& e = view.repositories[i];
    // For the first shape this is 244 + 636 + 864 = 1744. The queue control then lies at 1744 + 48
    // + 128 * 5 = 2432, and the block ends at 2432 + 36 + 1000 + 16384 = 19852, which is 244 +
    // 19608.
    const int64_t cache = b + 584 + 8 + 44 + 288LL * s.filesets;
    const int64_t queue = cache + 48 + (4 + 4 + 80LL + s.record) * s.slots;
    EXPECT_EQ(at(e.rep_data), b);
    EXPECT_EQ(at(e.rep_semaphores), b + 584);
    EXPECT_EQ(at(e.arc_control), b + 592);
    EXPECT_EQ(at(e.arc_data), b + 636);
    EXPECT_EQ(at(e.cache_control), cache);
    EXPECT_EQ(at(e.cache_index), cache + 48);
    EXPECT_EQ(at(e.cache_slot_used), cache + 48 + 4LL * s.slots);
    EXPECT_EQ(at(e.cache_headers), cache + 48 + 8LL * s.slots);
    EXPECT_EQ(at(e.cache_data), cache + 48 + 88LL * s.slots);
    EXPECT_EQ(at(e.queue_control), queue);
    EXPECT_EQ(at(e.primary_queue), queue + 36);
    EXPECT_EQ(at(e.overflow_queue), queue + 36 + s.queue);
    EXPECT_EQ(queue + 36 + s.queue + 16384, b + BlockSize(s));
    b += BlockSize(s);
  }
  // No slack was asked for, so the last block must end exactly at the size of the memory.
  EXPECT_EQ(b, m.size);
  EXPECT_EQ(zel_internal_close(nullptr, &view), ZELSYS_NOT_MAPPED);
  EXPECT_EQ(view.repositories, nullptr);
}

// Each case damages a fresh sound memory in one respect, and the sound case proves that the
// starting point is accepted. The blocks start at 152 and 152 + 18504 = 18656, and the memory ends
// at 36400. A third block would therefore begin right at the end.
TEST(ZelsysLayout, HeadersThatWouldOverrunTheMemoryAreRefused) {
  const std::vector<Shape> shapes = {{2, 3, 16, 512}, {1, 1, 8, 256}};
  const int64_t first_block = 96 + 12 * 2 + 32;
  const int64_t second_block = first_block + BlockSize(shapes[0]);
  struct Case {
    const char* what;
    std::function<void(Memory&)> change;
    int expected;
  };
  const std::vector<Case> cases = {
      {"sound", [](Memory&) {}, 0},
      {"label", [](Memory& m) { m.header()->label[10] = '!'; }, ZELSYS_BAD_MEMORY},
      {"negative repository count", [](Memory& m) { m.header()->repository_count = -1; }, ZELSYS_BAD_MEMORY},
      {"negative max_maps", [](Memory& m) { m.header()->max_maps = -1; }, ZELSYS_BAD_MEMORY},
      {"negative map data", [](Memory& m) { m.header()->map_data_size = -1; }, ZELSYS_BAD_MEMORY},
      {"size below the header", [](Memory& m) { m.header()->shm_size = 83; }, ZELSYS_BAD_MEMORY},
      {"map area beyond size", [](Memory& m) { m.header()->max_maps = INT_MAX; }, ZELSYS_BAD_MEMORY},
      {"one block too many", [](Memory& m) { m.header()->repository_count = 3; }, ZELSYS_BAD_MEMORY},
      {"huge repository count", [](Memory& m) { m.header()->repository_count = INT_MAX; }, ZELSYS_BAD_MEMORY},
      {"size ends inside the last block",
       [](Memory& m) { m.header()->shm_size = static_cast<int32_t>(m.size - 1); }, ZELSYS_BAD_MEMORY},
      {"size ends inside the second rep_data",
       [=](Memory& m) { m.header()->shm_size = static_cast<int32_t>(second_block + 100); }, ZELSYS_BAD_MEMORY},
      {"negative file set count", [=](Memory& m) { m.rep(first_block)->fileset_count = -1; }, ZELSYS_BAD_MEMORY},
      {"negative queue size", [=](Memory& m) { m.rep(second_block)->queue_size = -1; }, ZELSYS_BAD_MEMORY},
      // 65536 * 65536 is 0 in 32-bit arithmetic: only 64-bit sums catch it.
      {"slots times record wraps 32 bits",
       [=](Memory& m) {
         // The record size is reduced by 88 because a slot costs 88 + record bytes: 88 + 65448 =
         // 65536, times 65536 slots. Wrapped to 0, the block would seem small enough to fit.
         m.rep(first_block)->cache_slots = 65536;
         m.rep(first_block)->cache_record_size = 65536 - 88;
       },
       ZELSYS_BAD_MEMORY},
      {"file sets overrun", [=](Memory& m) { m.rep(first_block)->fileset_count = INT_MAX; }, ZELSYS_BAD_MEMORY},
      // Sizes that would leave the records after their area unaligned.
      {"map data size 30", [](Memory& m) { m.header()->map_data_size = 30; }, ZELSYS_BAD_MEMORY},
      {"queue size 510", [=](Memory& m) { m.rep(first_block)->queue_size = 510; }, ZELSYS_BAD_MEMORY},
      {"record size 7", [=](Memory& m) { m.rep(second_block)->cache_record_size = 7; }, ZELSYS_BAD_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Memory m = MakeMemory(shapes, 2, 32);
    c.change(m);
    // The non-null header pointer lets the check below see that a refusal clears it.
    zel_shm_view view{reinterpret_cast<shm_header*>(1), nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(zel_map_to_memory(m.bytes(), &view), c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(view.shm_header, nullptr);
    }
    // Gives back the table of the accepted case; for refused ones the view is already empty. The
    // result does not matter, as no mapping is involved.
    zel_internal_close(nullptr, &view);
  }
  EXPECT_EQ(zel_map_to_memory(nullptr, nullptr), ZEL_BAD_ARGUMENT);
  zel_shm_view view{};
  EXPECT_EQ(zel_map_to_memory(nullptr, &view), ZELSYS_BAD_MEMORY);
  // A sound memory one byte off its alignment.
  Memory m = MakeMemory(shapes, 2, 32);
  // One extra word leaves room for the copy to start a byte late without running past the buffer.
  std::vector<uint64_t> shifted(m.words.size() + 1);
  auto* odd = reinterpret_cast<uint8_t*>(shifted.data()) + 1;
  std::memcpy(odd, m.bytes(), static_cast<size_t>(m.size));
  EXPECT_EQ(zel_map_to_memory(odd, &view), ZELSYS_BAD_MEMORY);
}

// The memory is just the 96 fixed bytes. It is valid, so mapping succeeds, but there is no table
// and index 0 is refused as well.
TEST(ZelsysLayout, NoRepositoriesGiveAnEmptyTable) {
  Memory m = MakeMemory({}, 0, 0);
  zel_shm_view view{};
  ASSERT_EQ(zel_map_to_memory(m.bytes(), &view), 0);
  EXPECT_EQ(view.repositories, nullptr);
  EXPECT_EQ(zel_find_repository(0, &view), ZEL_BAD_REPOSITORY);
}

// 65537 would become the valid index 1 if it were cut to 16 bits, and INT_MIN would become 0, so
// both show that the full value is compared. A null view and one without a table must be refused
// too.
TEST(ZelsysLayout, FindRepositoryAcceptsOnlyIndexesOfTheTable) {
  Memory m = MakeMemory({{1, 1, 8, 64}, {1, 1, 8, 64}, {1, 1, 8, 64}}, 0, 0);
  zel_shm_view view{};
  ASSERT_EQ(zel_map_to_memory(m.bytes(), &view), 0);
  const std::vector<std::pair<int, int>> cases = {
      {0, 0}, {2, 2}, {3, ZEL_BAD_REPOSITORY}, {-1, ZEL_BAD_REPOSITORY},
      {65536 + 1, ZEL_BAD_REPOSITORY}, {INT_MIN, ZEL_BAD_REPOSITORY}};
  for (const auto& [designation, expected] : cases) {
    EXPECT_EQ(zel_find_repository(designation, &view), expected) << designation;
  }
  EXPECT_EQ(zel_find_repository(0, nullptr), ZEL_BAD_REPOSITORY);
  zel_shm_view empty{};
  EXPECT_EQ(zel_find_repository(0, &empty), ZEL_BAD_REPOSITORY);
  zel_internal_close(nullptr, &view);
}

// ---- Failing system calls -----------------------------------------------

// Makes one call of one syscall-table entry fail.
struct Fault {
  const char* what;
  // Builds the fault when called, not when the table of cases is made. The fault lasts as long as
  // the returned object, so a case limits it to one block.
  std::function<std::unique_ptr<ScopedFault>()> install;
  int expected = ZELSYS_SHM_FAILED;  // what the failing operation returns
};

template <typename Fn>
Fault NthCallFails(const char* what, Fn kor_syscalls::*entry, int nth, int error,
                   int expected = ZELSYS_SHM_FAILED) {
  // The member pointer selects the entry, and Fn adapts to its signature, so one template serves
  // entries of different types. The capture is by value because the lambda outlives this call. nth
  // counts from 1.
  return {what, [=] { return std::make_unique<ScopedFault>(entry, nth, error); }, expected};
}

template <typename Fn>
Fault FirstCallFails(const char* what, Fn kor_syscalls::*entry, int error,
                     int expected = ZELSYS_SHM_FAILED) {
  return NthCallFails(what, entry, 1, error, expected);
}

// Each case starts without a name file, so the calls come in one order:
// the name file (open, fstat, flock, pread), the random source (open,
// read), the names written (ftruncate, pwrite), then the memory (shm_open,
// fchmod, ftruncate, mmap).
TEST_F(ZelsysShm, FailedCreateLeavesNoInstanceAndNoMapping) {
  // Where a call occurs twice, the number picks the stage: the second open is the random source,
  // and the second ftruncate sizes the memory after the first has emptied the name file. The
  // expected code follows the stage, ZELSYS_NAME_FILE for the name file and the default for the
  // rest.
  const std::vector<Fault> faults = {
      FirstCallFails("name file open", &kor_syscalls::open, EMFILE, ZELSYS_NAME_FILE),
      FirstCallFails("name file fstat", &kor_syscalls::fstat, EIO, ZELSYS_NAME_FILE),
      FirstCallFails("name file lock", &kor_syscalls::flock, ENOLCK, ZELSYS_NAME_FILE),
      NthCallFails("random source open", &kor_syscalls::open, 2, EMFILE),
      FirstCallFails("random source read", &kor_syscalls::read, EIO),
      FirstCallFails("names truncated", &kor_syscalls::ftruncate, EIO, ZELSYS_NAME_FILE),
      FirstCallFails("names written", &kor_syscalls::pwrite, ENOSPC, ZELSYS_NAME_FILE),
      FirstCallFails("shm_open", &kor_syscalls::shm_open, EMFILE),
      FirstCallFails("fchmod", &kor_syscalls::fchmod, EPERM),
      NthCallFails("ftruncate", &kor_syscalls::ftruncate, 2, ENOSPC),
      FirstCallFails("mmap", &kor_syscalls::mmap, ENOMEM),
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    // Restores the starting state, since an earlier case may have left a name file behind.
    // Removing a file that does not exist is no error here.
    std::filesystem::remove(instance_.name_file);
    void* base = nullptr;
    {
      auto fault = f.install();
      EXPECT_EQ(zel_create_shared_mem(1, 8192, &base), f.expected);
      // Confirms that the planned call was reached, so the error cannot have come from somewhere
      // else.
      EXPECT_EQ(fault->failures(), 1);
    }
    EXPECT_EQ(base, nullptr);
    EXPECT_EQ(zelsys_instance_exists(), 0);
    zelsys::Instance attempted;
    // Faults after the names were written can leave a name file that names a memory object. The
    // object itself must then be absent, both from the file system and from this process.
    if (zelsys::ResolveInstance(&attempted) == 0 && attempted.named()) {
      struct stat st {};
      EXPECT_NE(stat(("/dev/shm" + attempted.name).c_str(), &st), 0);  // not left behind
      EXPECT_EQ(MappingsOf(attempted.name), 0);
    }
  }
  ASSERT_EQ(zel_create_shared_mem(1, 8192, &base_), 0);  // nothing stale in the way
}

// The calls of an open: the name file (open, fstat, flock, pread), then the
// memory (shm_open, fstat, mmap).
TEST_F(ZelsysShm, FailedOpenLeavesNoMapping) {
  // The instance stays up throughout, and the one mapping expected after each case is that of
  // base_.
  Create({{1, 1, 8, 64}});
  const std::vector<Fault> faults = {
      FirstCallFails("name file open", &kor_syscalls::open, EMFILE, ZELSYS_NAME_FILE),
      FirstCallFails("name file fstat", &kor_syscalls::fstat, EIO, ZELSYS_NAME_FILE),
      FirstCallFails("name file lock", &kor_syscalls::flock, ENOLCK, ZELSYS_NAME_FILE),
      FirstCallFails("name file read", &kor_syscalls::pread, EIO, ZELSYS_NAME_FILE),
      FirstCallFails("shm_open", &kor_syscalls::shm_open, EMFILE),
      NthCallFails("fstat", &kor_syscalls::fstat, 2, EIO),
      FirstCallFails("mmap", &kor_syscalls::mmap, ENOMEM),
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    zel_shm_view view{};
    {
      auto fault = f.install();
      EXPECT_EQ(zel_internal_open(&view), f.expected);
      EXPECT_EQ(fault->failures(), 1);
    }
    EXPECT_EQ(view.shm_header, nullptr);
    EXPECT_EQ(MappingsOf(instance_.name), 1);
  }
  // The same open succeeds once the faults are gone, so the failures left nothing that blocks it.
  zel_shm_view view{};
  ASSERT_EQ(zel_internal_open(&view), 0);
  EXPECT_EQ(zel_internal_close(view.shm_header, &view), 0);
}

// After each failed creation the lock call must report ZELSYS_NO_LOCKS instead of working with a
// half-made set. The final creation without a fault shows that the failed attempts do not stand in
// its way.
TEST_F(ZelsysShm, FailedLockCreationLeavesNoLocks) {
  Create({{1, 1, 8, 64}});
  const std::vector<Fault> faults = {
      FirstCallFails("shm_open", &kor_syscalls::shm_open, EMFILE),
      FirstCallFails("fchmod", &kor_syscalls::fchmod, EPERM),
      FirstCallFails("ftruncate", &kor_syscalls::ftruncate, ENOSPC),
      FirstCallFails("mmap", &kor_syscalls::mmap, ENOMEM),
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    {
      auto fault = f.install();
      EXPECT_EQ(zel_create_repositories_mutex(0, 1), ZELSYS_SHM_FAILED);
    }
    EXPECT_EQ(zel_lock_arc_control(0), ZELSYS_NO_LOCKS);
  }
  ASSERT_EQ(zel_create_repositories_mutex(0, 1), 0);
  EXPECT_EQ(zel_lock_arc_control(0), 0);
  EXPECT_EQ(zel_unlock_arc_control(0), 0);
  EXPECT_EQ(zel_close_repositories_mutex(1), 0);
}

}  // namespace
