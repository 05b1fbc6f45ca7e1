// zelsys and the other users of the machine: an object of the instance
// (memory, lock segment, name file) that another user made, or that is open
// to other users, is refused on every attach; no other user can know the
// names in advance, so none can block a creation or put a fake in its way;
// and a creation killed at any moment leaves nothing that its name file
// does not name.
//
// The tests with a second user run where the test process may switch to
// uid 65534 (as root in CI): a forked child drops to that user and plays
// the attacker. Elsewhere they are skipped with a message.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "tests/support/test_env.h"
#include "zelsys.h"
#include "zeluser.h"

namespace {

using zel::test::InstanceSpec;
using zel::test::RunInChild;
using zel::test::ScopedEnv;
using zel::test::StartChild;
using zel::test::TempDir;
using zel::test::TestInstance;
using zel::test::WaitChild;

constexpr uid_t kAttacker = 65534;
constexpr int kCannotSwitch = 77;

// Runs fn in a child as the attacker; kCannotSwitch when the child may not
// become that user.
int RunAsAttacker(const std::function<int()>& fn) {
  return RunInChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(kAttacker) != 0 || setuid(kAttacker) != 0) {
      return kCannotSwitch;
    }
    return fn();
  });
}

bool CanPlayAttacker() {
  static const bool can = RunAsAttacker([] { return 0; }) == 0;
  return can;
}

#define SKIP_WITHOUT_SECOND_USER()                                                             \
  if (!CanPlayAttacker()) {                                                                    \
    GTEST_SKIP() << "needs a process that may switch to uid " << kAttacker << " (run as root)"; \
  }

std::string ShmPath(const std::string& name) { return "/dev/shm" + name; }

// The bytes of an object under /dev/shm.
std::string ObjectBytes(const std::string& name) { return zel::test::ReadFile(ShmPath(name)).value_or(""); }

// Makes name an object of the calling user, open to everyone, holding bytes.
// 0, or the errno of the step that failed.
int PlantObject(const std::string& name, const std::string& bytes) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return errno;
  int error = 0;
  if (fchmod(fd, 0666) != 0 || ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    error = errno;
  }
  close(fd);
  return error;
}

// The five shared objects of an instance, by their index in the tables
// below: 0 the memory, 1 to 3 the lock segments (map, queue, reps), 4 the
// point share area.
enum { kMemory = 0, kPointShare = 4, kNameFile = 5 };

std::string ObjectName(const zelsys::Instance& instance, int object) {
  if (object == kMemory) return instance.name;
  return object == kPointShare ? instance.point_share : instance.locks[object - 1];
}

zelsys::Instance Resolved() {
  zelsys::Instance instance;
  EXPECT_EQ(zelsys::ResolveInstance(&instance), 0);
  return instance;
}

// The parent gives up its mapping and lock attachments, so that its next
// calls attach afresh, as a process started now would.
void Detach(TestInstance& instance) {
  zel_internal_close(instance.header(), &instance.view());
}

// The object used once: a lock of a segment taken and released, or the
// point share area opened (flag 0: attach only) and closed.
int UseObject(int object) {
  switch (object) {
    case kPointShare: {
      void* base = nullptr;
      const int s = zel_open_point_share(0, &base);
      return s != 0 ? s : zel_close_point_share(&base);
    }
    case 1: {
      const int s = zel_lock_map_table2(1069);
      return s != 0 ? s : zel_unlock_map_table();
    }
    case 2: {
      const int s = zel_lock_event_queue2(1001);
      return s != 0 ? s : zel_unlock_event_queue();
    }
    default: {
      const int s = zel_lock_arc_control(0);
      return s != 0 ? s : zel_unlock_arc_control(0);
    }
  }
}

// ---- Objects open to others ----------------------------------------------

struct ObjectCase {
  const char* what;
  int object;
};
constexpr ObjectCase kSharedObjects[] = {{"memory", kMemory},       {"map lock", 1},
                                         {"queue lock", 2},         {"repository locks", 3},
                                         {"point share", kPointShare}};

// A fresh instance with its point share area, from which the process has
// detached; the names its name file holds.
zelsys::Instance MadeAndLeft(TestInstance& instance) {
  EXPECT_EQ(instance.status(), 0);
  void* area = nullptr;
  EXPECT_EQ(zel_open_point_share(1, &area), 0);
  EXPECT_EQ(zel_close_point_share(&area), 0);
  Detach(instance);
  return Resolved();
}

TEST(ZelsysForeign, ObjectsOpenToOtherUsersAreRefused) {
  std::vector<ObjectCase> cases(std::begin(kSharedObjects), std::end(kSharedObjects));
  cases.push_back({"name file", kNameFile});
  for (const ObjectCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestInstance instance;
    const zelsys::Instance names = MadeAndLeft(instance);
    const std::string path = c.object == kNameFile ? names.name_file : ShmPath(ObjectName(names, c.object));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(chmod(path.c_str(), (st.st_mode & 0777) | 0004), 0);  // readable by all

    const int opened = zel_open();
    if (c.object == kMemory || c.object == kNameFile) {
      EXPECT_EQ(opened, ZELSYS_FOREIGN);
      EXPECT_EQ(zelsys_instance_exists(), 0);
    } else {
      EXPECT_EQ(opened, 0);
      for (const ObjectCase& other : kSharedObjects) {
        if (other.object == kMemory) continue;
        // The point share area is opened under the event-queue lock.
        const bool refused = other.object == c.object || (other.object == kPointShare && c.object == 2);
        EXPECT_EQ(UseObject(other.object), refused ? ZELSYS_FOREIGN : 0) << other.what;
      }
    }
    if (opened == 0) zel_close();

    ASSERT_EQ(chmod(path.c_str(), st.st_mode & 0777), 0);
    ASSERT_EQ(zel_open(), 0);
    EXPECT_STREQ(zel_default_repository(), "REP1");
    for (int object = 1; object <= kPointShare; ++object) EXPECT_EQ(UseObject(object), 0) << object;
    EXPECT_EQ(zel_close(), 0);
  }
}

TEST(ZelsysForeign, ADamagedNameFileIsSaidSoAndANewCreationMendsIt) {
  TestInstance instance;
  ASSERT_EQ(instance.status(), 0);
  Detach(instance);
  const zelsys::Instance names = Resolved();
  const std::string sound = zel::test::ReadFile(names.name_file).value();
  const std::vector<std::string> damaged = {
      sound.substr(0, sound.size() - 1),                      // last line end missing
      sound + sound,                                          // too many names
      std::string(sound).replace(9, 1, "G"),                  // not a hex digit
      std::string(sound).replace(sound.find(".map"), 4, ".qqq"),  // wrong suffix
      "/etc/passwd\n" + sound.substr(sound.find('\n') + 1),
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(zel::test::WriteFile(names.name_file, text));
    zel_shm_view view{};
    EXPECT_EQ(zel_internal_open(&view), ZELSYS_NAME_FILE);
    EXPECT_EQ(zel_lock_event_queue(), ZELSYS_NAME_FILE);
    EXPECT_EQ(zelsys_instance_exists(), 0);
  }
  // Nothing valid is named: the next creation draws new names (the old
  // memory stays until the system removes it; here the test does).
  shm_unlink(names.name.c_str());
  for (const std::string& lock : names.locks) shm_unlink(lock.c_str());
  void* base = nullptr;
  ASSERT_EQ(zel_create_shared_mem(1, 4096, &base), 0);
  EXPECT_NE(Resolved().name, names.name);
  EXPECT_EQ(zel_close_shared_mem(1, &base), 0);
}

// ---- A second user ---------------------------------------------------------

// The name that a scheme derived from the directory and the user id alone
// would give (FNV-1a over the path, a zero byte and the uid): what an
// attacker computes in advance when names are predictable.
std::string PredictableName(const std::string& directory, uid_t uid) {
  uint64_t hash = 14695981039346656037ull;
  auto add = [&hash](const void* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      hash ^= static_cast<const unsigned char*>(data)[i];
      hash *= 1099511628211ull;
    }
  };
  add(directory.data(), directory.size());
  const unsigned char zero = 0;
  add(&zero, 1);
  const uint32_t id = uid;
  const unsigned char bytes[4] = {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                                  static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24)};
  add(bytes, 4);
  char name[32];
  std::snprintf(name, sizeof name, "/zelhist-%016llx", static_cast<unsigned long long>(hash));
  return name;
}

TEST(ZelsysForeign, AnotherUserCanNeitherBlockTheCreationNorReachTheObjects) {
  SKIP_WITHOUT_SECOND_USER();
  // Before the system starts, the attacker takes every name it can compute
  // from the directory and the victim's user id, with a header of its own,
  // open to all.
  std::vector<std::string> squatted;
  InstanceSpec setup;
  setup.before_create = [&](const std::string& directory) {
    zelsys::Instance located;
    ASSERT_EQ(zelsys::LocateInstance(&located), 0);
    ASSERT_EQ(located.directory, std::filesystem::canonical(directory).string());
    for (const char* suffix : {"", ".map", ".queue", ".reps"}) {
      squatted.push_back(PredictableName(located.directory, geteuid()) + suffix);
    }
    std::string fake(8192, '\0');
    std::memcpy(fake.data(), ZEL_SHM_LABEL, sizeof ZEL_SHM_LABEL);
    ASSERT_EQ(RunAsAttacker([&] {
                for (const std::string& name : squatted) {
                  if (PlantObject(name, fake) != 0) return 1;
                }
                return 0;
              }),
              0);
  };
  {
    TestInstance instance(setup);
    EXPECT_EQ(instance.status(), 0);
    ASSERT_EQ(zel_open(), 0);
    EXPECT_STREQ(zel_default_repository(), "REP1");
    EXPECT_EQ(UseObject(2), 0);
    EXPECT_EQ(zel_close(), 0);

    // Even knowing the names (they show under /dev/shm), the attacker can
    // open or remove none of the objects, nor read the name file.
    const zelsys::Instance names = Resolved();
    std::vector<std::string> objects = {names.name};
    objects.insert(objects.end(), names.locks.begin(), names.locks.end());
    const int reached = RunAsAttacker([&] {
      int bits = 0;
      for (size_t i = 0; i < objects.size(); ++i) {
        const int rw = shm_open(objects[i].c_str(), O_RDWR, 0);
        const int ro = shm_open(objects[i].c_str(), O_RDONLY, 0);
        if (rw >= 0 || ro >= 0) bits |= 1 << i;
        if (shm_unlink(objects[i].c_str()) == 0) bits |= 16 << i;
      }
      if (open(names.name_file.c_str(), O_RDONLY) >= 0) bits |= 256;
      return bits;
    });
    EXPECT_EQ(reached, 0);
  }
  for (const std::string& name : squatted) shm_unlink(name.c_str());
}

// The objects of an instance vanish while its name file stays (for
// instance /dev/shm is emptied by a restart of the machine), and another
// user puts objects of its own under the names, open to all.
TEST(ZelsysForeign, FakesUnderTheNamesOfTheNameFileAreRefused) {
  SKIP_WITHOUT_SECOND_USER();
  for (const ObjectCase& c : kSharedObjects) {
    SCOPED_TRACE(c.what);
    TestInstance instance;
    const zelsys::Instance names = MadeAndLeft(instance);
    const std::string name = ObjectName(names, c.object);
    std::string bytes = ObjectBytes(name);
    ASSERT_FALSE(bytes.empty());
    if (c.object == kMemory) {  // the victim would read the attacker's repository name
      rep_data* rep = reinterpret_cast<rep_data*>(bytes.data() + 96 + 12 * 64 + 65536);
      std::strcpy(rep->rep_name, "EVIL");
    }
    ASSERT_EQ(shm_unlink(name.c_str()), 0);
    ASSERT_EQ(RunAsAttacker([&] { return PlantObject(name, bytes); }), 0);

    const int opened = zel_open();
    if (c.object == kMemory) {
      EXPECT_EQ(opened, ZELSYS_FOREIGN);
      EXPECT_EQ(zelsys_instance_exists(), 0);
      // Nothing of the user's own is named: a new creation is not blocked.
      ASSERT_EQ(zel_create_global_mem(0, 0, 0), 0);
      EXPECT_STREQ(zel_default_repository(), "REP1");
      EXPECT_NE(Resolved().name, names.name);
    } else {
      ASSERT_EQ(opened, 0);
      EXPECT_STREQ(zel_default_repository(), "REP1");
      EXPECT_EQ(UseObject(c.object), ZELSYS_FOREIGN);
    }
    EXPECT_EQ(zel_close(), 0);
    shm_unlink(name.c_str());  // the attacker's object (root may remove it)
  }
}

// ---- Crashes -----------------------------------------------------------------

// Every name the child passes to shm_open with O_CREAT, written to the log
// before the object can exist.
int g_log = -1;
int (*g_real_shm_open)(const char*, int, mode_t) = nullptr;

int LoggingShmOpen(const char* name, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0) {
    const std::string line = std::string(name) + "\n";
    if (write(g_log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
  }
  return g_real_shm_open(name, flags, mode);
}

// A child creates and removes instances (memory and locks) over and over
// and is killed at a random moment. Afterwards the name file is sound, the
// system's removal leaves none of the objects the child made, and a new
// creation works.
TEST(ZelsysForeign, ACreationKilledAtAnyMomentLeavesNothingUnnamed) {
  TempDir dir;
  ScopedEnv env("VRAX_REPOSITORY_DAT", dir.path());
  const std::string log_path = dir.Join("created.log");
  const char* rounds_text = std::getenv("ZEL_CRASH_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 40;
  std::mt19937 rng(2024);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = StartChild([&] {
      g_log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      g_real_shm_open = kor_syscall_table()->shm_open;
      kor_syscall_table()->shm_open = LoggingShmOpen;
      for (;;) {
        void* base = nullptr;
        if (zel_create_shared_mem(1, 65536, &base) != 0) return 1;
        if (zel_create_map_table_mutex() != 0 || zel_create_event_queue_mutex() != 0 ||
            zel_create_repositories_mutex(0, 4) != 0) {
          return 2;
        }
        zel_close_repositories_mutex(4);
        zel_close_event_queue_mutex();
        zel_close_map_table_mutex();
        zel_close_shared_mem(1, &base);
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    kill(child, SIGKILL);
    ASSERT_EQ(WaitChild(child), 128 + SIGKILL);

    zelsys::Instance left;
    ASSERT_EQ(zelsys::ResolveInstance(&left), 0);  // never a torn name file
    zelsys_remove_instance();
    std::ifstream created(log_path);
    for (std::string name; std::getline(created, name);) {
      struct stat st {};
      EXPECT_NE(stat(ShmPath(name).c_str(), &st), 0) << name << " left behind";
    }
    void* base = nullptr;
    ASSERT_EQ(zel_create_shared_mem(1, 4096, &base), 0);
    ASSERT_EQ(zel_close_shared_mem(1, &base), 0);
  }
}

}  // namespace
