// copy_file: results, whole replacement, and faults that must leave the old
// target as it was with no temporary file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/kor/kor_syscall.h"
#include "platform/winsvc/winsvc.h"
#include "tests/support/test_env.h"

namespace zel::host {
namespace {

using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;
using test::ToSystemPath;
using test::WriteFile;

// The names in a directory, to see that no temporary file is left.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // directory_iterator gives entries in no set order, so sorting is needed before comparing with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// A fault to inject: the n-th call (from 1) of one syscall fails with errno.
struct Fault {
  // The state is static because the syscall table holds plain function pointers, which cannot
  // carry data of their own.
  static inline int calls = 0;
  static inline int fail_at = 0;
  static inline int error = 0;
  // Counts the call before comparing, so the first is number 1; once counting has started from 0,
  // a fail_at of 0 matches none. Later calls succeed again, as the count has moved past fail_at.
  static bool Hit() { return ++calls == fail_at; }
};

ssize_t FailingWrite(int fd, const void* buf, size_t count) {
  if (Fault::Hit()) {
    errno = Fault::error;
    return -1;
  }
  // Calls the system function directly; going through the table would lead back into this
  // function.
  return ::write(fd, buf, count);
}

// Writes at most 100 bytes per call, to exercise the partial-write loop.
ssize_t ShortWrite(int fd, const void* buf, size_t count) {
  return ::write(fd, buf, count < 100 ? count : 100);
}

// Counts on the same Fault counter as the other failing functions, so only one of them should be
// installed at a time.
int FailingFsync(int fd) {
  if (Fault::Hit()) {
    errno = Fault::error;
    return -1;
  }
  return ::fsync(fd);
}

int FailingRename(const char* from, const char* to) {
  if (Fault::Hit()) {
    errno = Fault::error;
    return -1;
  }
  return std::rename(from, to);
}

class CopyFileTest : public ::testing::Test {
 protected:
  // Each test starts with a long source and a different, shorter target, so both a missing and a
  // partial replacement show up in the content.
  void SetUp() override {
    ASSERT_TRUE(WriteFile(Source(), big_));
    ASSERT_TRUE(WriteFile(Target(), "the old target, longer than nothing"));
    Fault::calls = 0;
  }
  // Runs even when an ASSERT ends the test early, so a replaced syscall entry cannot leak into the
  // next test.
  void TearDown() override { kor_syscall_reset(); }

  std::string Source() const { return dir_.Join("source.dat"); }
  std::string Target() const { return dir_.Join("target.dat"); }

  TempDir dir_;
  // Longer than one copy buffer, with a pattern that shows misplaced bytes.
  std::string big_ = [] {
    std::string s;
    // The pattern repeats every 23 bytes, so a block shifted by any distance that is not a
    // multiple of 23 reads differently.
    for (int i = 0; i < 200000; ++i) s += static_cast<char>('a' + i % 23);
    return s;
  }();
};

TEST_F(CopyFileTest, CopiesAndReplacesWhole) {
  ASSERT_EQ(copy_file(Source().c_str(), Target().c_str(), false), kOk);
  EXPECT_EQ(ReadFile(Target()), big_);
  // A shorter source replaces the longer target with nothing left over.
  ASSERT_TRUE(WriteFile(Source(), "short"));
  ASSERT_EQ(copy_file(Source().c_str(), Target().c_str(), false), kOk);
  EXPECT_EQ(ReadFile(Target()), "short");
  // A new target in system form; an empty source.
  ASSERT_TRUE(WriteFile(Source(), ""));
  const std::string fresh = ToSystemPath(dir_.Join("fresh.dat"));
  // The third argument forbids an existing target; the copy succeeds because fresh.dat is not
  // there yet.
  ASSERT_EQ(copy_file(ToSystemPath(Source()).c_str(), fresh.c_str(), true), kOk);
  EXPECT_EQ(ReadFile(dir_.Join("fresh.dat")), "");
  // The complete list is compared, so a leftover temporary file under any name fails the test.
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"fresh.dat", "source.dat", "target.dat"}));
}

TEST_F(CopyFileTest, FailIfExistsLeavesTargetAlone) {
  const std::string before = *ReadFile(Target());
  EXPECT_EQ(copy_file(Source().c_str(), Target().c_str(), true), kFileExists);
  EXPECT_EQ(ReadFile(Target()), before);
  // Copying a file onto itself.
  EXPECT_EQ(copy_file(Target().c_str(), Target().c_str(), true), kFileExists);
  // Copying a file onto itself must keep its content, which would be lost if the target were
  // emptied before the source was read.
  EXPECT_EQ(copy_file(Target().c_str(), Target().c_str(), false), kOk);
  EXPECT_EQ(ReadFile(Target()), before);
}

TEST_F(CopyFileTest, ReportsBadSourcesAndTargets) {
  ASSERT_EQ(::mkdir(dir_.Join("sub").c_str(), 0777), 0);
  // Unsets the drive variable for this test, so that a value in the surrounding environment cannot
  // make Q: translate.
  ScopedEnv no_drive("KOR_DRIVE_Q", std::nullopt);
  struct Case {
    std::string from, to;
    int expected;
  };
  const Case cases[] = {
      {dir_.Join("missing"), Target(), kFileNotFound},
      {dir_.Join("sub"), Target(), kAccessDenied},              // a directory as source
      {Source(), dir_.Join("no/such/dir/t"), kPathNotFound},   // target directory missing
      {Source(), dir_.Join("sub"), kAccessDenied},              // a directory as target
      {"Q:\\source.dat", Target(), kPathNotFound},
      {Source(), "", kInvalidParameter},
  };
  const std::string before = *ReadFile(Target());
  // Each row fails, so they can share one target and the order does not matter; its content and
  // the directory listing are checked once after the loop.
  for (const Case& c : cases) EXPECT_EQ(copy_file(c.from.c_str(), c.to.c_str(), false), c.expected) << c.from << " -> " << c.to;
  EXPECT_EQ(ReadFile(Target()), before);
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"source.dat", "sub", "target.dat"}));
  EXPECT_EQ(copy_file(nullptr, Target().c_str(), false), kInvalidParameter);
}

TEST_F(CopyFileTest, FaultsLeaveTheOldTargetAndNoTemporary) {
  struct Case {
    const char* what;
    void (*install)();
    int fail_at;
    int error;
    int expected;
  };
  // The same errno gives different results by step: EIO is kWriteFault from write but
  // kGeneralFailure from fsync. The disk-full row fails the second write, when part of the data
  // has already been written, so there is something to clean up. The lambdas capture nothing and
  // therefore convert to the plain function pointer in install.
  const Case cases[] = {
      {"first write", [] { kor_syscall_table()->write = FailingWrite; }, 1, EIO, kWriteFault},
      {"middle write, disk full", [] { kor_syscall_table()->write = FailingWrite; }, 2, ENOSPC, kDiskFull},
      {"fsync", [] { kor_syscall_table()->fsync = FailingFsync; }, 1, EIO, kGeneralFailure},
      {"rename", [] { kor_syscall_table()->rename = FailingRename; }, 1, EACCES, kAccessDenied},
  };
  const std::string before = *ReadFile(Target());
  for (const Case& c : cases) {
    // Removes the fault of the previous row, so that only the one installed next is active.
    kor_syscall_reset();
    c.install();
    // The counter is restarted for each row, since fail_at counts calls from the start of this
    // copy.
    Fault::calls = 0;
    Fault::fail_at = c.fail_at;
    Fault::error = c.error;
    EXPECT_EQ(copy_file(Source().c_str(), Target().c_str(), false), c.expected) << c.what;
    kor_syscall_reset();
    EXPECT_EQ(ReadFile(Target()), before) << c.what;
    EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"source.dat", "target.dat"})) << c.what;
  }
}

TEST_F(CopyFileTest, PartialWritesAreResumed) {
  // At 100 bytes a call, the 200000 bytes take at least 2000 writes, each of which must go on
  // where the last one stopped.
  kor_syscall_table()->write = ShortWrite;
  ASSERT_EQ(copy_file(Source().c_str(), Target().c_str(), false), kOk);
  kor_syscall_reset();
  EXPECT_EQ(ReadFile(Target()), big_);
}

TEST_F(CopyFileTest, TakesTheSourcePermissions) {
  ASSERT_EQ(::chmod(Source().c_str(), 0640), 0);
  // The umask belongs to the process, so it is set to a known value here and put back afterwards.
  // 022 clears none of the bits in 0640, so the copy should show the source's mode unchanged.
  const mode_t old_mask = ::umask(022);
  ASSERT_EQ(copy_file(Source().c_str(), dir_.Join("copy").c_str(), false), kOk);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("copy").c_str(), &st), 0);
  // Masks off the file type, which st_mode holds along with the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace zel::host
