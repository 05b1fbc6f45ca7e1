// The point share in zeluser: the operations before the area is set up,
// the read-only view, moving entries between lists (also with damaged
// links), the wrappers' locks and tags, the saved file's changed flag, and
// several processes moving entries at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/kor/kor_syscall.h"
#include "platform/zelsys/pointshare_image.h"
#include "pointshare/layout.h"
#include "tests/support/fault.h"
#include "tests/support/test_env.h"
#include "zelsys.h"
#include "zeluser.h"

namespace {

using zel::pointshare::AreaLength;
using zel::pointshare::AreaView;
using zel::test::RepositoriesNamed;
using zel::test::RunInChild;
using zel::test::ScopedEnv;
using zel::test::ScopedSyscalls;
using zel::test::StartChild;
using zel::test::TestInstance;
using zel::test::WaitChild;
using zel::test::WriteFile;

// The fields zel_get_zelpointinfo gives, in offset order, and the entry read.
struct Info {
  int point_id = 0, word4 = 0, pair8[2] = {0, 0}, word16 = 0, word20 = 0, value = 0, list = 0,
      next = 0, prev = 0, entry_used = 0;
};

// Entry -1 asks for the first entry of the repository's lists. Any other entry is read directly.
// The return value is the call's status, and the outputs land in *i even when it fails.
int GetInfo(int entry, int repository, Info* i) {
  return zel_get_zelpointinfo(entry, repository, &i->point_id, &i->word4, i->pair8, &i->word16,
                              &i->word20, &i->value, &i->list, &i->next, &i->prev, &i->entry_used);
}

// Gives each test two repositories and, unless a derived fixture says otherwise, an area of 8
// entries, so valid entries are 0 to 7. The instance is opened in SetUp but the point share is
// not: a test calls Init itself, which lets the first one look at the state before that.
class PointShare : public ::testing::Test {
 protected:
  explicit PointShare(const char* entries = "8")
      : entries_("ZELSYS_POINTSHARE_ENTRIES", entries), instance_(RepositoriesNamed({"REP1", "REP2"})) {}

  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
  }
  void TearDown() override { kor_syscall_reset(); }

  // Area and the helpers built on it read through base_, so they must not be used before this has
  // succeeded.
  void Init() {
    ASSERT_EQ(zel_init_zelpoint(), 0);
    ASSERT_EQ(zel_open_point_share(0, &base_), 0);  // the test's own look at the area
  }
  // Runs before the members are destroyed, so the area is closed while instance_ still exists. A
  // test that never called Init leaves base_ null.
  ~PointShare() override {
    if (base_ != nullptr) zel_close_point_share(&base_);
  }

  // The sizes come from the area's own header on each call. The method is const but the view can
  // be written through, which is how tests damage links.
  AreaView Area() const {
    const auto& h = *static_cast<const zelpoint_header*>(base_);
    return AreaView(base_, h.list_sets, h.entries);
  }
  // A copy of the whole area, used to show that a refused call changed no byte and to put the area
  // back after deliberate damage.
  std::string AreaBytes() const {
    const AreaView v = Area();
    return std::string(static_cast<const char*>(base_),
                       static_cast<size_t>(AreaLength(v.list_sets(), v.entries())));
  }
  void ExpectWhole() const {
    const AreaView v = Area();
    const zelsys::pointshare::Verdict verdict =
        zelsys::pointshare::CheckImage(base_, AreaLength(v.list_sets(), v.entries()));
    EXPECT_TRUE(verdict.ok()) << verdict.what << " at " << verdict.at;
  }
  // Adds point to the end of list `list` of the repository; its entry.
  int Add(int repository, int point, int list) {
    // Stays -1 if the add fails. The value stored is point + 1000, so a test can predict it: point
    // 13 is read back with value 1013.
    int entry = -1;
    EXPECT_EQ(zel_add_pointshare(repository, point, list, 777, point + 1000, &entry), 0);
    return entry;
  }
  std::vector<int> Chain(int repository, int list) const {
    std::vector<int> out;
    const AreaView v = Area();
    // The bound of 100 ends the walk if damaged links form a cycle. It is above the 64 entries of
    // the largest area used here, so a whole list is not cut.
    for (int x = v.list(repository, list).head; x != -1 && out.size() < 100; x = v.entry(x).next) {
      out.push_back(x);
    }
    return out;
  }
  std::string FilePath() const { return instance_.dir() + "/ZELPOINTSHARE.dat"; }

  // Declared before instance_, so the variable is set before the instance is constructed and is
  // restored only after the instance is gone.
  ScopedEnv entries_;
  TestInstance instance_;
  void* base_ = nullptr;
};

TEST_F(PointShare, BeforeTheAreaIsSetUpItsOperationsSayNotSetUp) {
  Info i;
  EXPECT_EQ(GetInfo(-1, 0, &i), ZEL_NO_POINTSHARE);
  EXPECT_EQ(i.point_id, -1);  // outputs are -1 first
  EXPECT_EQ(i.pair8[1], -1);
  EXPECT_EQ(i.entry_used, -1);
  // A start value other than -1 shows that the failing call really wrote the output.
  int index = 5;
  EXPECT_EQ(zel_get_zelpoint_index(1, &index), ZEL_NO_POINTSHARE);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(zel_move_zelpoint(0, 1, 0, 0, 1), ZEL_NO_POINTSHARE);
  // The wrappers pass zelsys's answer on: the process has no area open.
  EXPECT_EQ(zel_is_space_left_in_pointshare(nullptr), ZELSYS_POINTSHARE_NONE);

  // zel_close gives the attachment up; a new connection needs a new set-up.
  Init();
  EXPECT_EQ(GetInfo(-1, 0, &i), 0);
  ASSERT_EQ(zel_close(), 0);
  EXPECT_EQ(GetInfo(-1, 0, &i), ZEL_NO_POINTSHARE);
  ASSERT_EQ(zel_open(), 0);
  EXPECT_EQ(zel_init_zelpoint(), 0);
  EXPECT_EQ(GetInfo(-1, 0, &i), 0);
}

TEST_F(PointShare, TheViewReadsTheFirstListFromFourDownAndEveryField) {
  Init();
  Info i;
  EXPECT_EQ(GetInfo(-1, 1, &i), 0);  // all four lists empty
  for (int v : {i.point_id, i.word4, i.pair8[0], i.pair8[1], i.word16, i.word20, i.value, i.list,
                i.next, i.prev, i.entry_used}) {
    EXPECT_EQ(v, -1);
  }
  const int a = Add(0, 11, 1);
  const int b = Add(0, 13, 3);
  const int c = Add(0, 14, 3);
  // Lists are tried in the order 4, 3, 2, 1. List 4 is empty, so the head of list 3 is given
  // although entry a was added first.
  ASSERT_EQ(GetInfo(-1, 0, &i), 0);
  EXPECT_EQ(i.entry_used, b);  // list 3 comes before list 1
  EXPECT_EQ(i.point_id, 13);
  EXPECT_EQ(i.word4, -1);  // the wrapper gives zelsys -1 for its words
  EXPECT_EQ(i.pair8[0], -1);
  EXPECT_EQ(i.word20, -1);
  EXPECT_EQ(i.value, 1013);
  EXPECT_EQ(i.list, 3);
  EXPECT_EQ(i.next, c);
  EXPECT_EQ(i.prev, -1);
  ASSERT_EQ(GetInfo(c, 7, &i), 0);  // the repository counts only for entry -1
  EXPECT_EQ(i.prev, b);
  ASSERT_EQ(GetInfo(a, 0, &i), 0);
  EXPECT_EQ(i.point_id, 11);
  EXPECT_EQ(i.list, 1);

  // One step outside each range: entry 8 of 8, an entry below the special -1, and repository 2
  // where only 0 and 1 exist.
  for (const auto& [entry, repository] : {std::pair{8, 0}, std::pair{-2, 0}, std::pair{-1, 2}}) {
    EXPECT_EQ(GetInfo(entry, repository, &i), ZEL_BAD_ARGUMENT) << entry << " " << repository;
    EXPECT_EQ(i.point_id, -1);
  }
  // Null outputs are skipped.
  EXPECT_EQ(zel_get_zelpointinfo(-1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
            0);
  // A head outside the entries is not followed.
  Area().list(1, 4).head = 99;
  // 99 is past the 8 entries. List 4 is the first one looked at, so the call meets the bad head at
  // once.
  Area().list(1, 4).tail = 99;
  EXPECT_EQ(GetInfo(-1, 1, &i), ZELSYS_POINTSHARE_DAMAGED);
}

TEST_F(PointShare, TheLowestEntryOfAPointIsFound) {
  Init();
  // Point 22 is stored twice, in different repositories and lists. The search goes by entry number
  // alone, so the entry added earlier wins although it belongs to repository 1.
  Add(0, 21, 1);
  const int first = Add(1, 22, 2);
  Add(0, 22, 4);
  int index = 0;
  EXPECT_EQ(zel_get_zelpoint_index(22, &index), 0);
  EXPECT_EQ(index, first);
  // A point that is not found gives 1, not a ZEL_ error, and the index is -1.
  EXPECT_EQ(zel_get_zelpoint_index(23, &index), 1);
  EXPECT_EQ(index, -1);
}

TEST_F(PointShare, MovesKeepTheListsWholeAndAFailedMoveChangesNothing) {
  Init();
  const int only = Add(0, 31, 2);
  // Taking out a list's only entry must set both its ends to -1, and the entry must become both
  // head and tail of the empty target. The fourth argument replaces the entry's value.
  ASSERT_EQ(zel_move_zelpoint(0, 31, only, 5, 1), 0);
  EXPECT_EQ(Area().list(0, 2).head, -1);
  EXPECT_EQ(Area().list(0, 2).tail, -1);
  EXPECT_EQ(Area().list(0, 1).head, only);
  EXPECT_EQ(Area().list(0, 1).tail, only);
  EXPECT_EQ(Area().entry(only).value, 5);
  ExpectWhole();

  const int b = Add(0, 32, 1), c = Add(0, 33, 1);
  ASSERT_EQ(zel_move_zelpoint(0, 31, only, 6, 1), 0);  // to the end of its own list
  EXPECT_EQ(Chain(0, 1), (std::vector<int>{b, c, only}));
  ASSERT_EQ(zel_move_zelpoint(0, 33, c, 7, 4), 0);  // from the middle
  EXPECT_EQ(Chain(0, 1), (std::vector<int>{b, only}));
  EXPECT_EQ(Chain(0, 4), (std::vector<int>{c}));
  ASSERT_EQ(zel_move_zelpoint(0, 32, b, 8, 1), 0);  // the head to the end
  EXPECT_EQ(Chain(0, 1), (std::vector<int>{only, b}));
  ExpectWhole();

  // Numbers outside the repositories or entries give ZEL_BAD_ARGUMENT. A request that is in range
  // but does not fit the entry gives 1, and so do the list numbers 0 and 5. Entry 7 is free
  // because only three entries have been added.
  struct Refused {
    const char* what;
    int repository, point, entry, list, status;
  };
  const std::string before = AreaBytes();
  for (const Refused& r : {
           Refused{"another point id", 0, 99, only, 2, 1},
           Refused{"list 0", 0, 31, only, 0, 1},
           Refused{"list 5", 0, 31, only, 5, 1},
           Refused{"another repository's head", 1, 31, only, 2, 1},
           Refused{"a free entry", 0, 0, 7, 1, 1},
           Refused{"repository out of range", 2, 31, only, 2, ZEL_BAD_ARGUMENT},
           Refused{"entry out of range", 0, 31, 8, 2, ZEL_BAD_ARGUMENT},
       }) {
    EXPECT_EQ(zel_move_zelpoint(r.repository, r.point, r.entry, 9, r.list), r.status) << r.what;
  }
  // Also covers the value: a refused move must not store its 9.
  EXPECT_EQ(AreaBytes(), before);

  // Damaged links: the move is refused before anything is changed. The
  // lists now: 1 = {only, b}, 4 = {c}.
  struct Damaged {
    const char* what;
    std::function<void()> apply;
    // The target decides which check is reached. The first three cases damage the source side and
    // move to the empty list 2; the last two damage the target list itself. List 3 is empty, so a
    // tail of c contradicts its head of -1.
    int target;
  };
  const std::vector<Damaged> damage = {
      {"next outside", [&] { Area().entry(only).next = 40; }, 2},
      {"neighbour disagrees", [&] { Area().entry(b).prev = c; }, 2},
      {"list number outside", [&] { Area().entry(only).list = 6; }, 2},
      {"target tail not last", [&] { Area().entry(c).next = b; }, 4},
      {"target ends disagree", [&] { Area().list(0, 3).tail = c; }, 3},
  };
  for (const Damaged& d : damage) {
    d.apply();
    // Taken after the damage, so a difference below can only come from the move.
    const std::string damaged = AreaBytes();
    EXPECT_EQ(zel_move_zelpoint(0, 31, only, 9, d.target), 1) << d.what;
    EXPECT_EQ(AreaBytes(), damaged) << d.what;
    // Puts the area back after each case, so the cases do not add up and each has a single fault.
    std::memcpy(base_, before.data(), before.size());
  }
}

TEST_F(PointShare, TheWrappersHoldTheEventQueueLockWithTheirTags) {
  Init();
  Add(0, 41, 1);
  // The tag of the event-queue lock's holder at the moment of a system call.
  static int seen_tag;
  ScopedSyscalls calls;
  // The replacement calls capture nothing, so what they use (real, record and seen_tag) has to be
  // static.
  static kor_syscalls real;
  // The replacements forward to this copy. Going through the table again would make them call
  // themselves.
  real = calls.saved();
  auto tag_now = [] {
    zelsys_lock_state s{};
    zelsys_lock_query(ZELSYS_LOCK_EVENT_QUEUE, 0, &s);
    seen_tag = s.tag;
  };
  static std::function<void()> record;
  record = tag_now;
  // A save reaches fsync and a load reaches read while the wrapper still holds the lock, so a
  // query made there sees the tag.
  calls.table()->fsync = [](int fd) {
    record();
    return real.fsync(fd);
  };
  calls.table()->read = [](int fd, void* b, size_t n) {
    record();
    return real.read(fd, b, n);
  };
  seen_tag = 0;
  ASSERT_EQ(zel_save_point_share(nullptr, 0, nullptr), 0);
  EXPECT_EQ(seen_tag, 1007);
  // Cleared between the two calls, so the tag left by the save cannot pass for the load's. The
  // load reads the file that was just saved.
  seen_tag = 0;
  ASSERT_EQ(zel_load_point_share(nullptr), 0);
  EXPECT_EQ(seen_tag, 1008);
  zelsys_lock_state after{};
  ASSERT_EQ(zelsys_lock_query(ZELSYS_LOCK_EVENT_QUEUE, 0, &after), 0);
  EXPECT_EQ(after.held, 0);
}

TEST_F(PointShare, ALockNotObtainedIsReturnedUnchanged) {
  Init();
  const int entry = Add(0, 51, 1);
  // The child writes a byte once it has the lock, and the parent's read waits for it. Without this
  // the calls below could run before the lock is taken.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t holder = StartChild([&] {
    if (zel_lock_event_queue2(1001) != 0) return 1;
    char c = 'x';
    if (write(fds[1], &c, 1) != 1) return 2;
    // Keeps the lock held until the parent kills the child.
    pause();
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  // A short wait, so that ten calls timing out one after another do not hold up the test.
  zelsys_set_lock_wait(30);
  Info i;
  int n = 0;
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"add", [&] { return zel_add_pointshare(0, 52, 1, 0, 0, &n); }},
      {"delete", [&] { return zel_delete_pointshare(0, 51, entry); }},
      {"space", [&] { return zel_is_space_left_in_pointshare(&n); }},
      {"enough", [&] { return zel_is_enough_entries_in_pointshare(1, &n); }},
      {"save", [&] { return zel_save_point_share(nullptr, 0, &n); }},
      {"load", [&] { return zel_load_point_share(nullptr); }},
      {"changed", [&] { return zel_put_changed_flag_pointshare(1, &n); }},
      {"info", [&] { return GetInfo(-1, 0, &i); }},
      {"index", [&] { return zel_get_zelpoint_index(51, &n); }},
      {"move", [&] { return zel_move_zelpoint(0, 51, entry, 0, 2); }},
  };
  // Each call must return the lock's own status, not a status of its own, and that includes the
  // calls that only read.
  for (const auto& [what, call] : calls) EXPECT_EQ(call(), ZELSYS_LOCK_TIMEOUT) << what;
  // The holder dies without unlocking, and is waited for so that it is gone before the next
  // attempt.
  kill(holder, SIGKILL);
  WaitChild(holder);
  zelsys_set_lock_wait(5000);
  close(fds[0]);
  close(fds[1]);
  // Success shows two things: the lock can be had again after its holder's death, and the delete
  // that timed out did not remove the entry.
  EXPECT_EQ(zel_move_zelpoint(0, 51, entry, 0, 2), 0);
}

TEST_F(PointShare, TheChangedFlagOfTheSavedFile) {
  Init();
  int flag = 7;
  EXPECT_EQ(zel_get_changed_flag_from_pointshare_file(&flag), ZEL_POINTSHARE_OPEN);
  EXPECT_EQ(flag, 0);
  // One byte short of a 52-byte header. The file opens but the read fails, and the flag is 0
  // although every byte in the file is 1.
  ASSERT_TRUE(WriteFile(FilePath(), std::string(51, '\1')));
  flag = 7;
  EXPECT_EQ(zel_get_changed_flag_from_pointshare_file(&flag), ZEL_POINTSHARE_READ);
  EXPECT_EQ(flag, 0);
  // Saving 1 and then 0 shows that the second save replaces the flag of the first.
  for (int saved : {1, 0}) {
    ASSERT_EQ(zel_save_point_share(nullptr, saved, nullptr), 0);
    EXPECT_EQ(zel_get_changed_flag_from_pointshare_file(&flag), 0);
    EXPECT_EQ(flag, saved);
  }
}

// A path that does not fit in 255 characters is not cut to one that does:
// the cut name could be another file.
TEST_F(PointShare, AFilePathTooLongIsNotCut) {
  const std::string name = "/ZELPOINTSHARE.dat";
  std::string dir = instance_.dir() + "/";
  // Pads the directory so that the full path is exactly 260 characters. The count is unsigned, so
  // the instance's directory must be short enough for the subtraction not to wrap.
  dir += std::string(260 - dir.size() - name.size(), 'd');
  std::filesystem::create_directories(dir);
  ASSERT_EQ((dir + name).size(), 260u);
  // Drops the last five characters, which leaves a file named ZELPOINTSHAR in the same directory.
  const std::string cut = (dir + name).substr(0, 255);
  // A complete header under the cut name, with a zero time. If the path were cut, the time check
  // against {0, 0} would succeed instead of failing to open.
  char header[52] = {};
  header[24] = 1;
  ASSERT_TRUE(WriteFile(cut, std::string(header, sizeof header)));
  ScopedEnv here("VRAX_REPOSITORY_DAT", dir);
  int flag = 7;
  EXPECT_EQ(zel_get_changed_flag_from_pointshare_file(&flag), ZEL_POINTSHARE_OPEN);
  EXPECT_EQ(zel_check_snapshot_saved_time_pointshare(kor_time{0, 0}), ZEL_POINTSHARE_OPEN);
}

// The same fixture with 64 entries, enough for 32 in each repository.
class PointShareProcesses : public PointShare {
 protected:
  PointShareProcesses() : PointShare("64") {}
};

// Four processes move entries between the lists at once, each move under
// the lock: afterwards every entry is on exactly one list, the links agree
// both ways, and no entry changed repository.
TEST_F(PointShareProcesses, MovesFromSeveralProcessesKeepTheListsWhole) {
  Init();
  // Everything about an entry follows from its number x, so the children need not read the area.
  // Entry 37 holds point 137 in repository 1 and starts on list 2.
  for (int x = 0; x < 64; ++x) ASSERT_EQ(Add(x / 32, 100 + x, 1 + x % 4), x);
  constexpr int kChildren = 4;
  const int moves = std::getenv("ZEL_LONG_TESTS") ? 50000 : 5000;
  std::vector<pid_t> children;
  for (int k = 0; k < kChildren; ++k) {
    children.push_back(StartChild([k, moves] {
      // A fixed seed for each child makes its choices repeatable and different from the others'.
      // How the children interleave still varies.
      std::mt19937 rng(k + 1);
      for (int n = 0; n < moves; ++n) {
        const int x = static_cast<int>(rng() % 64);
        const int list = 1 + static_cast<int>(rng() % 4);
        // The entry's repository is fixed; its list changes under us.
        if (zel_move_zelpoint(x / 32, 100 + x, x, k * 100000 + n, list) != 0) return 1;
      }
      return 0;
    }));
  }
  // All children must have ended before the lists are examined, because the checks below read the
  // area without the lock.
  for (pid_t child : children) EXPECT_EQ(WaitChild(child), 0);
  ExpectWhole();
  int listed = 0;
  for (int r = 0; r < 2; ++r) {
    for (int t = 1; t <= 4; ++t) {
      for (int x : Chain(r, t)) {
        EXPECT_EQ(x / 32, r) << x;
        ++listed;
      }
    }
  }
  // A lost entry would make the sum smaller, and one found on two lists would make it larger.
  EXPECT_EQ(listed, 64);
}

}  // namespace
