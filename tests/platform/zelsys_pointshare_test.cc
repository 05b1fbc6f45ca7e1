// zelsys point share: the area's creation and attachment, the content
// operations, the saved file's round trip, files truncated at every byte or
// damaged in their links, failed writes, and saves killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/kor/kor_syscall.h"
#include "platform/zelsys/instance.h"
#include "platform/zelsys/pointshare_image.h"
#include "pointshare/layout.h"
#include "tests/support/fault.h"
#include "tests/support/test_env.h"
#include "zelsys.h"

namespace {

using zel::pointshare::AreaLength;
using zel::pointshare::AreaView;
using zel::test::RepositoriesNamed;
using zel::test::ReadFile;
using zel::test::Repeat;
using zel::test::ScopedEnv;
using zel::test::ScopedFault;
using zel::test::StartChild;
using zel::test::TestInstance;
using zel::test::WaitChild;
using zel::test::WriteFile;
using zelsys::pointshare::CheckImage;
using zelsys::pointshare::DecodeFile;
using zelsys::pointshare::EncodeFile;
using zelsys::pointshare::Image;
using zelsys::pointshare::InitImage;
using zelsys::pointshare::SetFileChecksum;

// An image built by hand: lists made of given entries, point id 100 + x.
struct HandImage {
  // Kept as 32-bit words and not bytes, so that the storage is aligned for the int32 fields the
  // view reads and writes.
  std::vector<int32_t> words;
  int32_t list_sets, entries;

  // words is declared first and so initialised first. Its size must come from the parameters,
  // because list_sets and entries have no value yet at that point.
  HandImage(int32_t l, int32_t e)
      : words(static_cast<size_t>(AreaLength(l, e) / 4)), list_sets(l), entries(e) {
    InitImage(words.data(), l, e);
  }
  // The view points into words and owns nothing, so it must not outlive the image. Changes made
  // through it go straight into what File encodes.
  AreaView view() { return AreaView(words.data(), list_sets, entries); }
  int64_t length() const { return AreaLength(list_sets, entries); }

  // Appends the entries in the order given, so {3, 1} makes 3 the head and 1 the tail. in_use is
  // raised by hand for each entry, because an image whose count disagrees with its lists is
  // refused with "in-use count".
  void Link(int32_t r, int32_t t, const std::vector<int32_t>& chain) {
    AreaView v = view();
    for (int32_t x : chain) {
      v.entry(x).point_id = 100 + x;
      v.Append(r, x, t, 1000 + x);
      v.header().in_use += 1;
    }
  }
  std::string File() {
    std::string bytes;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(EncodeFile(words.data(), length(), &bytes));
    return bytes;
  }
};

// Two list sets of eight entries: repository 0 list 1 holds 0, 1, 2 and
// list 3 holds 3; repository 1 list 4 holds 4, 5; 6 and 7 are free.
HandImage Sample() {
  // The shape equals that of the fixture's area, so the sample's file can be loaded there. Its
  // in_use comes to 3 + 1 + 2 = 6.
  HandImage image(2, 8);
  image.Link(0, 1, {0, 1, 2});
  image.Link(0, 3, {3});
  image.Link(1, 4, {4, 5});
  return image;
}

// Gives each test a fresh instance with a mapped area of two list sets and eight entries. The area
// is small enough to fill, to compare byte by byte and to cut at each offset.
class PointShareArea : public ::testing::Test {
 protected:
  // entries_ is declared before instance_, so the entry count is in the environment before the
  // instance is made and stays there until the instance is gone. The two repository names give the
  // two list sets.
  PointShareArea() : entries_("ZELSYS_POINTSHARE_ENTRIES", "8"), instance_(RepositoriesNamed({"REP1", "REP2"})) {}

  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(zel_open_point_share(1, &base_), 0);
  }
  void TearDown() override {
    // The system calls are put back first, so the close below does not run on a table that a test
    // left changed.
    kor_syscall_reset();
    if (base_ != nullptr) zel_close_point_share(&base_);
  }

  // Takes the shape from the mapped header, so base_ must not be null. The view is writable
  // although the method is const; ADamagedAreaIsNotSaved uses that to break a link in place.
  AreaView Area() const {
    const auto& h = *static_cast<const zelpoint_header*>(base_);
    return AreaView(base_, h.list_sets, h.entries);
  }
  // Copies the whole area, header included. Equal strings before and after a call show that a
  // refused operation changed nothing at all, not even a counter or the changed flag.
  std::string AreaBytes() const {
    return std::string(static_cast<const char*>(base_), static_cast<size_t>(AreaLength(2, 8)));
  }
  std::string FilePath() const { return instance_.dir() + "/ZELPOINTSHARE.dat"; }
  // Linux shows POSIX shared memory objects as files under /dev/shm, which lets the tests check an
  // object's mode, shorten it or remove it by path.
  std::string ObjectPath() const {
    zelsys::Instance instance;
    EXPECT_EQ(zelsys::ResolveInstance(&instance), 0);
    return "/dev/shm" + instance.point_share;
  }
  // The arguments differ from one another so that a swapped field would show: point 53 is stored
  // with value 530 and the words 1 to 5 after it.
  int Add(int r, int point, int list, int* entry = nullptr) {
    return zel_add_to_working_list_nolock(r, point, list, point * 10, 1, 2, 3, 4, 5, 1, entry);
  }
  // Runs the full link and count check on the live area. On failure it prints which check failed
  // and at what place.
  void ExpectWhole() {
    const zelsys::pointshare::Verdict v = CheckImage(base_, AreaLength(2, 8));
    EXPECT_TRUE(v.ok()) << v.what << " at " << v.at;
  }
  std::vector<std::string> FilesInDirectory() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(instance_.dir())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  ScopedEnv entries_;
  TestInstance instance_;
  // Null while the fixture holds no mapping; TearDown closes only what is still open here.
  void* base_ = nullptr;
};

TEST_F(PointShareArea, ANewAreaIsEmptyOfItsShapeAndOwnerAndGroupOnly) {
  const AreaView v = Area();
  EXPECT_EQ(std::memcmp(v.header().magic, "ZPSH", 4), 0);
  EXPECT_EQ(v.list_sets(), 2);  // one list set per repository
  EXPECT_EQ(v.entries(), 8);    // ZELSYS_POINTSHARE_ENTRIES
  EXPECT_EQ(v.header().length, AreaLength(2, 8));
  for (int r = 0; r < 2; ++r) {
    // Lists are numbered 1 to 4 while repositories and entries count from 0. A head of -1 means an
    // empty list, and a list number of -1 marks a free entry.
    for (int t = 1; t <= 4; ++t) EXPECT_EQ(v.list(r, t).head, -1);
  }
  for (int x = 0; x < 8; ++x) EXPECT_EQ(v.entry(x).list, -1);
  ExpectWhole();
  struct stat st {};
  ASSERT_EQ(stat(ObjectPath().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions, 0660.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // Opening again gives the same mapping; each use is closed on its own.
  void* again = nullptr;
  ASSERT_EQ(zel_open_point_share(0, &again), 0);
  EXPECT_EQ(again, base_);
  EXPECT_EQ(zel_close_point_share(&again), 0);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(Area().entries(), 8);  // still mapped
  // The first argument takes only 0 (attach) or 1 (create if needed). On the refusal the pointer
  // stays null, so the close that follows finds nothing to release although base_ still maps the
  // area.
  EXPECT_EQ(zel_open_point_share(2, &again), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(zel_close_point_share(&again), ZELSYS_NOT_MAPPED);
}

TEST_F(PointShareArea, AnUnfinishedAreaIsMadeAnewAndADamagedOneIsRefused) {
  // The fixture's own mapping has to go first; while it is open, another open returns that same
  // mapping and would not look at the replaced object.
  ASSERT_EQ(zel_close_point_share(&base_), 0);
  // A creator that died before it wrote the magic: the object is there, empty.
  std::filesystem::remove(ObjectPath());
  { std::ofstream(ObjectPath()) << std::string(100, '\0'); }
  // Owner and group only, as every object of the instance is made.
  namespace fs = std::filesystem;
  // The stream created the file with a mode that depends on the umask, so the mode is set outright
  // to 0660.
  fs::permissions(ObjectPath(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::group_write);
  // Without the create argument, an object that has no magic counts as no area. With it, the next
  // open builds the area in its place.
  EXPECT_EQ(zel_open_point_share(0, &base_), ZELSYS_POINTSHARE_NONE);
  ASSERT_EQ(zel_open_point_share(1, &base_), 0);
  ExpectWhole();
  ASSERT_EQ(zel_close_point_share(&base_), 0);

  // The magic is there but the size is not the header's.
  std::filesystem::resize_file(ObjectPath(), 1000);
  // Even with the create argument a finished area of the wrong size is refused and not rebuilt,
  // since it may have held data.
  EXPECT_EQ(zel_open_point_share(1, &base_), ZELSYS_POINTSHARE_DAMAGED);
  EXPECT_EQ(base_, nullptr);
  std::filesystem::remove(ObjectPath());
  EXPECT_EQ(zel_open_point_share(0, &base_), ZELSYS_POINTSHARE_NONE);
  // Without the area the content operations have nothing to work on.
  EXPECT_EQ(zel_is_space_left_in_pointshare_nolock(nullptr), ZELSYS_POINTSHARE_NONE);
  EXPECT_EQ(zel_save_point_share_nolock(nullptr, -1, nullptr), ZELSYS_POINTSHARE_NONE);
}

TEST_F(PointShareArea, AddRemoveAndTheSpaceChecks) {
  // entry starts at -2, a value the calls do not produce, so the -1 after the first refusal shows
  // that the failed call wrote it.
  int entry = -2, free = -1;
  EXPECT_EQ(zel_is_space_left_in_pointshare_nolock(&free), 1);
  EXPECT_EQ(free, 8);
  struct Bad {
    int r, point, list;
  };
  // One wrong argument at a time: repository 2 of 0 to 1, repository -1, point id 0, then list 0
  // and list 5 of 1 to 4.
  for (const Bad& b : {Bad{2, 5, 1}, Bad{-1, 5, 1}, Bad{0, 0, 1}, Bad{0, 5, 0}, Bad{0, 5, 5}}) {
    EXPECT_EQ(Add(b.r, b.point, b.list, &entry), ZEL_BAD_ARGUMENT) << b.r << " " << b.point << " " << b.list;
    EXPECT_EQ(entry, -1);
  }
  for (int i = 0; i < 8; ++i) {
    // Spreads the eight points over both repositories: i = 2 puts point 52 on repository 0's list
    // 3, and i = 3 puts point 53 on repository 1's list 4. The checks further down rely on these
    // two.
    ASSERT_EQ(Add(i % 2, 50 + i, 1 + i % 4, &entry), 0);
    EXPECT_EQ(entry, i);  // the first free entry
  }
  EXPECT_EQ(Add(0, 99, 1, &entry), ZELSYS_POINTSHARE_FULL);
  EXPECT_EQ(zel_is_space_left_in_pointshare_nolock(&free), 0);
  EXPECT_EQ(free, 0);
  const zelpoint& e = Area().entry(3);
  EXPECT_EQ(e.point_id, 53);
  EXPECT_EQ(e.word4, 1);
  EXPECT_EQ(e.pair8[1], 3);
  EXPECT_EQ(e.word20, 5);
  EXPECT_EQ(e.value, 530);
  EXPECT_EQ(e.list, 4);
  EXPECT_EQ(Area().header().in_use, 8);
  EXPECT_EQ(Area().header().changed, 1);
  ExpectWhole();

  // Remove: the entry must hold the point and be in the repository's list.
  struct Removal {
    int r, point, entry;
  };
  const std::string before = AreaBytes();
  // In turn: an entry past the end, a negative entry, a repository that does not exist, an entry
  // that holds another point, and a point held by the other repository.
  for (const Removal& b : {Removal{0, 52, 9}, Removal{0, 52, -1}, Removal{2, 52, 2},
                           Removal{0, 53, 2} /* 2 holds 52 */, Removal{1, 52, 2} /* 2 heads a list of 0 */}) {
    EXPECT_EQ(zel_remove_from_working_list_nolock(b.r, b.point, b.entry), ZEL_BAD_ARGUMENT)
        << b.r << " " << b.point << " " << b.entry;
  }
  EXPECT_EQ(AreaBytes(), before);
  ASSERT_EQ(zel_put_changed_flag_pointshare_nolock(0, &free), 0);
  // free is reused here and receives the flag's previous value, 1 from the adds. The call has set
  // it to 0, so the 1 read after the removal shows that removing marks the area as changed again.
  EXPECT_EQ(free, 1);
  EXPECT_EQ(zel_remove_from_working_list_nolock(0, 52, 2), 0);
  EXPECT_EQ(zel_remove_from_working_list_nolock(0, 52, 2), ZEL_BAD_ARGUMENT);  // free now
  EXPECT_EQ(Area().header().changed, 1);
  // Just one entry is free now, so a need of 1 is met and a need of 2 is not. Too little room is
  // the answer 0 and not an error status; a negative need is an error.
  EXPECT_EQ(zel_is_enough_entries_in_pointshare_nolock(1, &free), 1);
  EXPECT_EQ(zel_is_enough_entries_in_pointshare_nolock(2, &free), 0);
  EXPECT_EQ(zel_is_enough_entries_in_pointshare_nolock(-1, &free), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_put_changed_flag_pointshare_nolock(2, nullptr), ZEL_BAD_ARGUMENT);
  ASSERT_EQ(Add(1, 77, 2, &entry), 0);
  EXPECT_EQ(entry, 2);  // the freed entry is taken again
  ExpectWhole();
}

TEST_F(PointShareArea, SaveAndLoadRoundTrip) {
  int entry = 0, saved = 0;
  ASSERT_EQ(Add(0, 11, 1), 0);
  ASSERT_EQ(Add(0, 12, 1), 0);
  ASSERT_EQ(Add(1, 13, 4), 0);
  EXPECT_EQ(zel_load_point_share_nolock(nullptr), ZEL_POINTSHARE_OPEN);  // nothing saved yet
  const kor_time t{1700000000, 25};
  EXPECT_EQ(zel_save_point_share_nolock(&t, 3, &saved), ZEL_BAD_ARGUMENT);
  // Fixes the umask so the file's mode is predictable wherever the test runs: 0666 without the
  // bits of 022 is 0644. The old mask is put back after the save.
  const mode_t mask = umask(022);
  ASSERT_EQ(zel_save_point_share_nolock(&t, 0, &saved), 0);
  umask(mask);
  EXPECT_EQ(saved, 3);
  EXPECT_EQ(Area().header().save_count, 1);
  EXPECT_TRUE(kor_time_eq(&Area().header().snapshot_time, &t));
  EXPECT_EQ(Area().header().changed, 0);
  // Taken after the save, because the save itself changes the header: its time, its changed flag
  // and its save count.
  const std::string at_save = AreaBytes();
  const std::optional<std::string> file = ReadFile(FilePath());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), static_cast<size_t>(AreaLength(2, 8)));
  struct stat st {};
  ASSERT_EQ(stat(FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 438 through the umask: not writable by others

  ASSERT_EQ(Add(1, 14, 2, &entry), 0);
  ASSERT_EQ(zel_remove_from_working_list_nolock(0, 11, 0), 0);
  const kor_time other{1700000001, 25};
  EXPECT_EQ(zel_load_point_share_nolock(&other), ZEL_SNAPSHOT_MISMATCH);
  // The area was altered after the save, so a difference here shows that the mismatched time
  // stopped the load before it copied anything.
  EXPECT_NE(AreaBytes(), at_save);
  ASSERT_EQ(zel_load_point_share_nolock(&t), 0);
  EXPECT_EQ(AreaBytes(), at_save);
  // A null time asks for no comparison, so the file loads whatever snapshot it belongs to.
  ASSERT_EQ(zel_load_point_share_nolock(nullptr), 0);
  EXPECT_EQ(AreaBytes(), at_save);

  // A save keeps the area's time and flag unless told otherwise.
  ASSERT_EQ(zel_put_changed_flag_pointshare_nolock(1, nullptr), 0);
  // A null time and a flag of -1 both mean "keep what the area has". The file must then carry the
  // first save's time and the flag of 1 set just above.
  ASSERT_EQ(zel_save_point_share_nolock(nullptr, -1, nullptr), 0);
  Image decoded;
  const std::optional<std::string> second = ReadFile(FilePath());
  ASSERT_TRUE(DecodeFile(second->data(), second->size(), &decoded).ok());
  const auto& h = *reinterpret_cast<const zelpoint_header*>(decoded.words.get());
  EXPECT_TRUE(kor_time_eq(&h.snapshot_time, &t));
  EXPECT_EQ(h.changed, 1);
  EXPECT_EQ(h.save_count, 2);
}

TEST_F(PointShareArea, ASmallerFileLoadsIntoTheFirstPlacesAndALargerOneIsRefused) {
  HandImage small(1, 4);
  // The order 3, 1 goes against the entry numbers, so the load must keep the links and cannot pass
  // by rebuilding lists in index order.
  small.Link(0, 2, {3, 1});
  ASSERT_TRUE(WriteFile(FilePath(), small.File()));
  ASSERT_EQ(zel_load_point_share_nolock(nullptr), 0);
  ExpectWhole();
  const AreaView v = Area();
  EXPECT_EQ(v.list(0, 2).head, 3);
  EXPECT_EQ(v.list(0, 2).tail, 1);
  EXPECT_EQ(v.entry(3).point_id, 103);
  EXPECT_EQ(v.list(1, 2).head, -1);  // the list set the file did not have
  EXPECT_EQ(v.entry(6).list, -1);    // entries beyond the file's are free
  EXPECT_EQ(v.header().in_use, 2);

  const std::string before = AreaBytes();
  // Each shape exceeds the area in one direction only: three list sets with just four entries,
  // then nine entries with a single list set. Either one is enough for a refusal.
  for (const auto& [l, e] : {std::pair{3, 4}, std::pair{1, 9}}) {
    HandImage large(l, e);
    ASSERT_TRUE(WriteFile(FilePath(), large.File()));
    EXPECT_EQ(zel_load_point_share_nolock(nullptr), ZELSYS_POINTSHARE_SHAPE);
  }
  EXPECT_EQ(AreaBytes(), before);
}

TEST_F(PointShareArea, AFileCutAtAnyByteIsRefusedAndChangesNothing) {
  const std::string file = Sample().File();
  // Puts a point in the area, so a load that cleared it or copied half a file would show in the
  // final comparison.
  ASSERT_EQ(Add(0, 42, 3), 0);
  const std::string before = AreaBytes();
  for (size_t n = 0; n < file.size(); ++n) {
    ASSERT_TRUE(WriteFile(FilePath(), file.substr(0, n)));
    ASSERT_EQ(zel_load_point_share_nolock(nullptr), ZEL_POINTSHARE_READ) << n;
  }
  // One byte too many is reported as damage and not as a short read. The untouched file loads at
  // the end, which shows that the refusals came from the changed length alone.
  ASSERT_TRUE(WriteFile(FilePath(), file + std::string(1, '\0')));
  EXPECT_EQ(zel_load_point_share_nolock(nullptr), ZELSYS_POINTSHARE_DAMAGED);
  EXPECT_EQ(AreaBytes(), before);
  ASSERT_TRUE(WriteFile(FilePath(), file));
  EXPECT_EQ(zel_load_point_share_nolock(nullptr), 0);
}

// A damage of the sample, its checksum made to agree, and the check that
// must find it.
struct Damage {
  const char* name;
  std::function<void(AreaView&)> apply;
  // Compared in full with the verdict's text, so a case fails when the damage is caught by a check
  // other than the one it is meant for.
  const char* found;
};

// Tries each damage twice, through DecodeFile for the exact finding and through the load for the
// status a caller sees. The area must be unchanged after all of them.
TEST_F(PointShareArea, DamagedLinksAreRefusedWhereverTheyAre) {
  const std::vector<Damage> cases = {
      {"head outside", [](AreaView& v) { v.list(0, 1).head = 8; }, "list end outside the entries"},
      {"tail negative", [](AreaView& v) { v.list(1, 4).tail = -5; }, "list end outside the entries"},
      {"one end only", [](AreaView& v) { v.list(0, 2).tail = 6; }, "list ends disagree"},
      {"next outside", [](AreaView& v) { v.entry(1).next = 99; }, "link outside the entries"},
      {"previous outside", [](AreaView& v) { v.entry(5).prev = INT32_MIN; }, "link outside the entries"},
      {"cycle", [](AreaView& v) { v.entry(2).next = 0; }, "entry met twice (cycle or shared)"},
      {"self loop", [](AreaView& v) { v.entry(3).next = 3; }, "entry met twice (cycle or shared)"},
      {"on two lists",
       [](AreaView& v) { v.list(1, 2) = {2, 2}; }, "entry met twice (cycle or shared)"},
      {"previous disagrees", [](AreaView& v) { v.entry(1).prev = 2; }, "previous link"},
      {"tail not last", [](AreaView& v) { v.list(0, 1).tail = 1; }, "list tail"},
      {"list number", [](AreaView& v) { v.entry(3).list = 2; }, "list number"},
      {"list number 5", [](AreaView& v) { v.entry(6).list = 5; }, "list number"},
      {"free with links", [](AreaView& v) { v.entry(7).next = 6; }, "free entry with links"},
      {"on no chain",
       [](AreaView& v) {
         // Entry 6 is made to look properly used, with a list number, a point id and its place in
         // the in-use count. The one thing wrong is that no chain reaches it.
         v.entry(6).list = 2;
         v.entry(6).point_id = 9;
         v.header().in_use += 1;
       },
       "entry on no list's chain"},
      {"point id 0 on a list", [](AreaView& v) { v.entry(0).point_id = 0; }, "point id"},
      {"in-use count", [](AreaView& v) { v.header().in_use = 5; }, "in-use count"},
      {"magic", [](AreaView& v) { v.header().magic[0] = 'z'; }, "magic"},
      {"version", [](AreaView& v) { v.header().version = 2; }, "version"},
      {"changed flag", [](AreaView& v) { v.header().changed = 2; }, "changed flag"},
      {"list set count", [](AreaView& v) { v.header().list_sets = -1; }, "list set count"},
      {"entry count", [](AreaView& v) { v.header().entries = 7; }, "length"},
  };
  ASSERT_EQ(Add(1, 42, 3), 0);
  const std::string before = AreaBytes();
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    // A fresh sample for each case, so damages do not add up and hide one another.
    HandImage image = Sample();
    AreaView v = image.view();
    d.apply(v);
    std::string file = image.File();
    // EncodeFile writes any image; the checksum agrees with the damage.
    SetFileChecksum(file.data(), file.size());
    Image decoded;
    const zelsys::pointshare::Verdict verdict = DecodeFile(file.data(), file.size(), &decoded);
    EXPECT_EQ(verdict.status, ZELSYS_POINTSHARE_DAMAGED);
    EXPECT_STREQ(verdict.what, d.found);
    ASSERT_TRUE(WriteFile(FilePath(), file));
    EXPECT_EQ(zel_load_point_share_nolock(nullptr), ZELSYS_POINTSHARE_DAMAGED);
  }
  // One flipped bit anywhere, the checksum left as it was.
  const std::string sound = Sample().File();
  // A step of 3 does not divide the 4-byte words, so the flips fall on the different byte
  // positions in turn: offsets 0, 3, 6 and 9 are bytes 0, 3, 2 and 1 of their words.
  for (size_t at = 0; at < sound.size(); at += 3) {
    std::string file = sound;
    file[at] = static_cast<char>(file[at] ^ 0x10);
    ASSERT_TRUE(WriteFile(FilePath(), file));
    const int status = zel_load_point_share_nolock(nullptr);
    // A length word that grew reads as a file cut short.
    const bool in_length = at >= offsetof(zelpoint_header, length) && at < offsetof(zelpoint_header, checksum);
    EXPECT_TRUE(status == ZELSYS_POINTSHARE_DAMAGED || (in_length && status == ZEL_POINTSHARE_READ))
        << at << ": " << status;
  }
  EXPECT_EQ(AreaBytes(), before);
}

TEST_F(PointShareArea, ADamagedAreaIsNotSaved) {
  const kor_time t{5, 0};
  ASSERT_EQ(Add(0, 42, 3), 0);
  ASSERT_EQ(zel_save_point_share_nolock(&t, 0, nullptr), 0);
  const std::optional<std::string> good = ReadFile(FilePath());
  // Entry 0 is the only one in use and now follows itself. The save must notice this before it
  // touches the file, or the last good copy would be lost.
  Area().entry(0).next = 0;  // a cycle
  EXPECT_EQ(zel_save_point_share_nolock(nullptr, -1, nullptr), ZELSYS_POINTSHARE_DAMAGED);
  EXPECT_EQ(ReadFile(FilePath()), good);
  // The last good file puts the area right.
  ASSERT_EQ(zel_load_point_share_nolock(&t), 0);
  ExpectWhole();
}

TEST_F(PointShareArea, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const kor_time first{100, 0}, second{200, 0};
  ASSERT_EQ(Add(0, 42, 3), 0);
  ASSERT_EQ(zel_save_point_share_nolock(&first, 0, nullptr), 0);
  const std::optional<std::string> good = ReadFile(FilePath());
  ASSERT_EQ(Add(1, 43, 1), 0);
  struct Step {
    const char* name;
    // A function and not a ready fault, so that each fault is set up only when its own step runs.
    std::function<std::unique_ptr<ScopedFault>()> fault;
  };
  const std::vector<Step> steps = {
      {"create", [] { return std::make_unique<ScopedFault>(&kor_syscalls::open, 1, EACCES); }},
      {"write", [] { return std::make_unique<ScopedFault>(&kor_syscalls::write, 1, ENOSPC); }},
      {"sync", [] { return std::make_unique<ScopedFault>(&kor_syscalls::fsync, 1, EIO); }},
      {"rename", [] { return std::make_unique<ScopedFault>(&kor_syscalls::rename, 1, EXDEV); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    {
      // The inner block ends the fault before the file is read back and the directory is listed. A
      // failure count of 1 shows that the save failed at the intended call and not for some other
      // reason.
      const std::unique_ptr<ScopedFault> fault = step.fault();
      EXPECT_EQ(zel_save_point_share_nolock(&second, 1, nullptr), ZELSYS_POINTSHARE_WRITE);
      EXPECT_EQ(fault->failures(), 1);
    }
    EXPECT_EQ(ReadFile(FilePath()), good);
    for (const std::string& name : FilesInDirectory()) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
    // The area took nothing of the failed save.
    EXPECT_TRUE(kor_time_eq(&Area().header().snapshot_time, &first));
    // The new time and count may reach the area only once the file is in place. After four failed
    // saves the count is still 1, and the good save below makes it 2.
    EXPECT_EQ(Area().header().save_count, 1);
  }
  ASSERT_EQ(zel_save_point_share_nolock(&second, 1, nullptr), 0);
  EXPECT_EQ(Area().header().save_count, 2);
}

// A child changes the area and saves it, over and over, under the
// event-queue lock; it is killed at a random moment. The file is then
// always one whole save (old or new), and it loads.
TEST_F(PointShareArea, ASaveKilledAtAnyMomentLeavesAFileThatLoads) {
  // Runs for four seconds, or for a minute when ZEL_LONG_TESTS is set. The loop also insists on
  // ten rounds, so a slow machine still tests something.
  const auto budget = std::chrono::milliseconds(std::getenv("ZEL_LONG_TESTS") ? 60000 : 4000);
  const auto until = std::chrono::steady_clock::now() + budget;
  // The fixed seed repeats the delays and the children's choices, but where a kill lands still
  // depends on scheduling.
  std::mt19937 rng(12345);
  int rounds = 0;
  // Saves once before the first child starts, so there is a whole file to find even if a child is
  // killed before its own first save.
  ASSERT_EQ(zel_save_point_share_nolock(nullptr, 0, nullptr), 0);
  while (std::chrono::steady_clock::now() < until || rounds < 10) {
    const unsigned seed = rng();
    const pid_t child = StartChild([seed] {
      std::mt19937 r(seed);
      void* base = nullptr;
      if (zel_open_point_share(0, &base) != 0) return 1;
      const AreaView v(base, 2, 8);
      // The loop has no normal end. The child leaves it only by an error: 1 for a failed open or
      // lock, 2 for a failed save, 3 for an entry that neither repository would release.
      for (int i = 0;; ++i) {
        if (zel_lock_event_queue() != 0) return 1;
        const int point = 1 + static_cast<int>(r() % 1000);
        const int repository = static_cast<int>(r() % 2);
        if (zel_add_to_working_list_nolock(repository, point, 1 + static_cast<int>(r() % 4), i, 0, 0,
                                           0, 0, 0, 1, nullptr) == ZELSYS_POINTSHARE_FULL) {
          // Free half the entries; each is in one of the two list sets.
          for (int x = 0; x < 8; x += 2) {
            // The removal checks the point id against the entry, so the id is read first. The
            // child does not know which repository holds the entry and tries both; the wrong one
            // refuses and changes nothing.
            const int held = v.entry(x).point_id;
            if (zel_remove_from_working_list_nolock(0, held, x) != 0 &&
                zel_remove_from_working_list_nolock(1, held, x) != 0) {
              return 3;
            }
          }
        }
        const kor_time t{i, 0};
        const int saved = zel_save_point_share_nolock(&t, static_cast<int>(r() % 2), nullptr);
        zel_unlock_event_queue();
        if (saved != 0) return 2;
      }
    });
    // Waits between 200 and 20199 microseconds, so kills can fall from the child's start to well
    // into its saving.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 20000));
    kill(child, SIGKILL);
    const int code = WaitChild(child);
    // WaitChild reports death by a signal as 128 plus its number, here 128 + 9 = 137. Any other
    // code means that the child stopped before the kill.
    ASSERT_EQ(code, 128 + SIGKILL) << "the child failed by itself";
    const std::optional<std::string> file = ReadFile(FilePath());
    ASSERT_TRUE(file.has_value());
    Image decoded;
    const zelsys::pointshare::Verdict v = DecodeFile(file->data(), file->size(), &decoded);
    ASSERT_TRUE(v.ok()) << v.what << " at " << v.at << " in round " << rounds;
    // The lock the child held passes on; the file loads and makes the area whole.
    ASSERT_EQ(zel_lock_event_queue(), 0);
    EXPECT_EQ(zel_load_point_share_nolock(nullptr), 0);
    ExpectWhole();
    zel_unlock_event_queue();
    ++rounds;
  }
  // The children did save, round after round (each went on from the file).
  EXPECT_GT(Area().header().save_count, rounds);
  // Temporary files of killed saves stay behind; nothing reads them.
  for (const std::string& name : FilesInDirectory()) {
    if (name.find(".tmp.") != std::string::npos) std::filesystem::remove(instance_.dir() + "/" + name);
  }
}

}  // namespace
