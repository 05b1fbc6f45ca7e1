// Files of libkor: open modes, transfers, seeking and the path-based calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "kor.h"
#include "tests/support/fault.h"
#include "tests/support/test_env.h"

namespace {

using zel::test::ReadFile;
using zel::test::Repeat;
using zel::test::RunInChild;
using zel::test::ScopedEnv;
using zel::test::ScopedFault;
using zel::test::ScopedSyscalls;
using zel::test::TempDir;
using zel::test::WriteFile;

// Runs the kor file calls on real files in a temporary directory and checks both what each call
// returns and what is left on disk. Most tests open through kor_openf, keep the result in a Handle
// that closes it at the end of the scope, and then look at the file with plain system calls or
// ReadFile. Failures that a real file system seldom gives are made by changing entries of the
// kor_syscalls table: ScopedFault fails a chosen call, ScopedSyscalls lets a test put in its own
// function. These changes and those to umask and environment are process-wide, so each is held by
// a scoped object.
constexpr int64_t kGiB = int64_t{1} << 30;

// Closes a kor handle at the end of the scope.
class Handle {
 public:
  explicit Handle(int handle) : handle_(handle) {}
  ~Handle() {
    // A failed open gives a negative number and 0 is not a valid handle, so only positive values
    // are closed. That lets a test wrap the result of an open before checking it.
    if (handle_ > 0) kor_closef(handle_);
  }
  // A copy would close the same number twice, and the second close could hit a file opened in
  // between.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int get() const { return handle_; }

 private:
  int handle_;
};

class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one, so a single call both saves and changes it.
  // The mask belongs to the whole process and would otherwise carry over into later tests.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

class KorFilesTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Join(name); }
  // Google Test builds a new fixture object for each test, so tests can reuse short names such as
  // "f" without meeting each other's files.
  TempDir dir_;
};

// ---- Open modes -------------------------------------------------------

struct ModeCase {
  const char* name;
  int mode;
  bool exists_before;    // the file holds "abcdef" before the open
  bool opens;
  bool readable;
  bool writable;         // a write of "XY" succeeds
  const char* content;   // the file afterwards; null = no file
};

// Refused opens must leave the file alone: the truncating read-only row still expects "abcdef". In
// the update row the write starts at position 0 and replaces two bytes, giving "XYcdef", while
// append puts them at the end whatever the position.
const ModeCase kModeCases[] = {
    {"read", KOR_MODE_READ, true, true, true, false, "abcdef"},
    {"read missing", KOR_MODE_READ, false, false, false, false, nullptr},
    {"update", KOR_MODE_UPDATE, true, true, true, true, "XYcdef"},
    {"update missing", KOR_MODE_UPDATE, false, false, false, false, nullptr},
    {"create missing", KOR_MODE_CREATE, false, true, true, true, "XY"},
    {"create truncates", KOR_MODE_CREATE, true, true, true, true, "XY"},
    {"write only create", KOR_O_WRONLY | KOR_O_CREAT, false, true, false, true, "XY"},
    {"append", KOR_O_RDWR | KOR_O_APPEND, true, true, true, true, "abcdefXY"},
    {"exclusive existing", KOR_O_RDWR | KOR_O_CREAT | KOR_O_EXCL, true, false, false, false, "abcdef"},
    {"exclusive missing", KOR_O_RDWR | KOR_O_CREAT | KOR_O_EXCL, false, true, true, true, "XY"},
    {"access 3", 3, true, false, false, false, "abcdef"},
    {"unknown bit", KOR_O_RDWR | 0x800, true, false, false, false, "abcdef"},
    {"truncate read only", KOR_O_TRUNC, true, false, false, false, "abcdef"},
};

TEST_F(KorFilesTest, OpenModes) {
  for (const ModeCase& c : kModeCases) {
    SCOPED_TRACE(c.name);
    // The loop variable is a reference into the table, so the subtraction gives the row's index:
    // m_0, m_1 and so on. A copied element would break this. A file per row keeps exists_before
    // true to its word.
    const std::string path = Path(std::string("m_") + std::to_string(&c - kModeCases));
    if (c.exists_before) {
      ASSERT_TRUE(WriteFile(path, "abcdef"));
    }
    Handle h(kor_openf(path.c_str(), c.mode, 0600));
    EXPECT_EQ(h.get() >= 1, c.opens) << h.get();
    if (h.get() >= 1) {
      char byte = 0;
      // The probe is a positioned read so that the write after it still starts at 0; a plain read
      // would turn the update row into "aXYdef". Zero bytes count as readable, because a created
      // file is empty.
      EXPECT_EQ(kor_preadf(h.get(), &byte, 1, 0) >= 0, c.readable);
      EXPECT_EQ(kor_writef(h.get(), "XY", 2) == 2, c.writable);
    }
    const auto content = ReadFile(path);
    // Stops the test when a file is missing against expectation, before the optional is
    // dereferenced below.
    ASSERT_EQ(content.has_value(), c.content != nullptr);
    if (c.content != nullptr) {
      EXPECT_EQ(*content, c.content);
    }
  }
}

TEST_F(KorFilesTest, CreatedPermissionGoesThroughUmask) {
  struct Case {
    mode_t mask;
    int permission;
    // The permission bits without those in the mask: 0777 without 027 leaves 0750, and the leading
    // 4 of 04777 is dropped.
    mode_t expected;
  } cases[] = {
      {022, KOR_PERM_ALL, 0644},
      {0, KOR_PERM_ALL, 0666},
      {027, 04777, 0750},  // no set-id bits, umask applied
  };
  for (const Case& c : cases) {
    ScopedUmask mask(c.mask);
    // A new file for each row matters, since the permission argument of an open takes effect only
    // when the file is created. The number in the name is decimal: 0644 gives "perm420".
    const std::string path = Path("perm" + std::to_string(c.expected));
    Handle h(kor_openf(path.c_str(), KOR_MODE_CREATE, c.permission));
    ASSERT_GE(h.get(), 1);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits in the comparison, so a set-id bit that got
    // through would show up.
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.mask;
  }
}

// The permission change after an open makes a read-only file writable for
// those the umask lets write, and never for others.
TEST_F(KorFilesTest, PermissionChangeGoesThroughUmask) {
  struct Case {
    mode_t mask;
    int permission;
    // False makes the lookup of the umask fail. In that row the real mask 027 would give 0640, so
    // the expected 0644 can only come from the substitute 022.
    bool umask_readable;
    mode_t expected;
  } cases[] = {
      {022, KOR_PERM_ALL, true, 0644},
      {027, KOR_PERM_ALL, true, 0640},
      {002, KOR_PERM_ALL, true, 0664},
      {0, KOR_PERM_ALL, true, 0664},  // others never get write
      {077, 04777, true, 0700},
      {027, KOR_PERM_ALL, false, 0644},  // unknown umask: 022 stands in
  };
  for (const Case& c : cases) {
    ScopedUmask mask(c.mask);
    // Rows with the same expected mode share a file. Setting it to 0444 below gives each row the
    // same read-only start.
    const std::string path = Path("chmod" + std::to_string(c.expected));
    ASSERT_TRUE(WriteFile(path, "x"));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    {
      // Calls are counted from 1, so a failing call of 0 lets all of them through.
      ScopedFault unreadable(&kor_syscalls::get_umask, c.umask_readable ? 0 : 1, EACCES);
      EXPECT_EQ(kor_chmodf(path.c_str(), c.permission), 0);
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.mask;
  }
}

TEST_F(KorFilesTest, HandleIsNotInherited) {
  Handle h(kor_openf(Path("f").c_str(), KOR_MODE_CREATE, KOR_PERM_ALL));
  ASSERT_GE(h.get(), 1);
  // Close-on-exec keeps a program started by this process from holding the file open.
  EXPECT_NE(fcntl(h.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(KorFilesTest, HandleIsNeverZero) {
  const std::string path = Path("f");
  ASSERT_TRUE(WriteFile(path, "x"));
  const int code = RunInChild([&] {
    // The system hands out the lowest free descriptor, so with 0 closed the next open receives it
    // and kor_openf has to move the file to another number. A child process does this, as the test
    // process would lose its own standard input. Each failed check has its own exit code.
    close(0);
    const int h = kor_openf(path.c_str(), KOR_MODE_READ, 0);
    if (h < 1) return 1;
    if (fcntl(0, F_GETFD) != -1) return 2;  // descriptor 0 is free again
    // Descriptor flags are not copied by a plain duplicate, so the moved handle needs its own
    // check.
    if ((fcntl(h, F_GETFD) & FD_CLOEXEC) == 0) return 3;
    char byte = 0;
    return kor_readf(h, &byte, 1) == 1 && byte == 'x' ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(KorFilesTest, FailedMoveOffZeroFailsTheOpen) {
  const std::string path = Path("f");
  ASSERT_TRUE(WriteFile(path, "x"));
  const int code = RunInChild([&] {
    close(0);
    // The fault acts on the table entry only. The direct fcntl call below still reaches the system
    // and tells truly whether descriptor 0 is open.
    ScopedFault fault(&kor_syscalls::fcntl, 1, EMFILE);
    if (kor_openf(path.c_str(), KOR_MODE_READ, 0) >= 0) return 1;
    return fcntl(0, F_GETFD) == -1 ? 0 : 2;  // nothing left open
  });
  EXPECT_EQ(code, 0);
}

// ---- Transfers ----------------------------------------------------------

TEST_F(KorFilesTest, ReadWriteAndPositioned) {
  Handle h(kor_openf(Path("f").c_str(), KOR_MODE_CREATE, KOR_PERM_ALL));
  ASSERT_GE(h.get(), 1);
  ASSERT_EQ(kor_writef(h.get(), "0123456789", 10), 10);
  ASSERT_EQ(kor_pwritef(h.get(), "ab", 2, 3), 2);
  // The positioned write did not move the file position.
  ASSERT_EQ(kor_writef(h.get(), "Z", 1), 1);
  // The buffer starts zeroed and is longer than the file, so the 11 bytes read are followed by a
  // terminator for the string comparison.
  char buf[32] = {};
  ASSERT_EQ(kor_preadf(h.get(), buf, 32, 0), 11);  // short at end of file
  EXPECT_STREQ(buf, "012ab56789Z");
  ASSERT_EQ(kor_lseekf(h.get(), 8, 0), 8);
  // From position 8 of 11 bytes only "89Z" is left. The next read, at the end of the file, gives 0
  // and not -1.
  EXPECT_EQ(kor_readf(h.get(), buf, 10), 3);
  EXPECT_EQ(kor_readf(h.get(), buf, 10), 0);
  EXPECT_EQ(kor_preadf(h.get(), buf, 4, 100), 0);
}

// A file's identity by handle and by path, and a read-only map that shows
// what the file holds at each access, also after it grew under the map.
TEST_F(KorFilesTest, IdentityAndReadOnlyMaps) {
  const std::string path = Path("m");
  Handle w(kor_openf(path.c_str(), KOR_MODE_CREATE, KOR_PERM_ALL));
  ASSERT_GE(w.get(), 1);
  ASSERT_EQ(kor_writef(w.get(), "abcdef", 6), 6);
  Handle r(kor_openf(path.c_str(), KOR_MODE_READ, 0));
  kor_file_id by_handle{}, by_path{};
  ASSERT_EQ(kor_file_identity(r.get(), &by_handle), 0);
  ASSERT_EQ(kor_path_identity(path.c_str(), &by_path), 0);
  EXPECT_EQ(by_handle.device, by_path.device);
  EXPECT_EQ(by_handle.inode, by_path.inode);
  EXPECT_EQ(by_handle.size, 6);

  const int64_t length = 1 << 20;  // past the end: room to grow
  const char* map = static_cast<const char*>(kor_map_read(r.get(), length));
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(std::string(map, 6), "abcdef");
  ASSERT_EQ(kor_pwritef(w.get(), "XY", 2, 1), 2);
  // Grows the file to 8004 bytes before the map is read at 8000. Touching a mapped page that lies
  // wholly past the end of the file would kill the process with SIGBUS.
  ASSERT_EQ(kor_pwritef(w.get(), "tail", 4, 8000), 4);
  EXPECT_EQ(std::string(map, 3), "aXY");
  EXPECT_EQ(std::string(map + 8000, 4), "tail");
  EXPECT_EQ(kor_unmap(map, length), 0);

  // Another file at the path is another identity.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(WriteFile(path, "new"));
  kor_file_id again{};
  ASSERT_EQ(kor_path_identity(path.c_str(), &again), 0);
  EXPECT_NE(again.inode, by_handle.inode);
  EXPECT_EQ(again.size, 3);

  // Failures: zeroed identities, no map.
  EXPECT_EQ(kor_path_identity(Path("missing").c_str(), &again), -1);
  // The variable still held the identity of the new file, so a zero here shows that the failed
  // call cleared it.
  EXPECT_EQ(again.inode, 0u);
  EXPECT_EQ(kor_file_identity(-1, &again), -1);
  EXPECT_EQ(kor_file_identity(r.get(), nullptr), -1);
  EXPECT_EQ(kor_map_read(r.get(), 0), nullptr);
  EXPECT_EQ(kor_map_read(-1, 4096), nullptr);
  {
    // mmap itself reports failure as MAP_FAILED, which is not null; callers of kor_map_read get a
    // null pointer.
    ScopedFault fault(&kor_syscalls::mmap, 1, ENOMEM);
    EXPECT_EQ(kor_map_read(r.get(), 4096), nullptr);
  }
  EXPECT_EQ(kor_unmap(nullptr, 4096), -1);
}

TEST_F(KorFilesTest, BadTransferArguments) {
  Handle h(kor_openf(Path("f").c_str(), KOR_MODE_CREATE, KOR_PERM_ALL));
  ASSERT_GE(h.get(), 1);
  char buf[4];
  EXPECT_EQ(kor_writef(h.get(), buf, 0), 0);
  EXPECT_EQ(kor_writef(h.get(), buf, -1), -1);
  EXPECT_EQ(kor_readf(h.get(), nullptr, 4), -1);
  EXPECT_EQ(kor_preadf(h.get(), buf, 4, -1), -1);
  // The start is a valid offset, but start plus 4 bytes goes past INT64_MAX.
  EXPECT_EQ(kor_pwritef(h.get(), buf, 4, INT64_MAX - 2), -1);
  EXPECT_EQ(kor_readf(-1, buf, 4), -1);
  EXPECT_EQ(kor_writef(987654, buf, 4), -1);
}

// Replacements that move one byte per call and fail every other call with
// EINTR, to prove that transfers are resumed.
bool Interrupt() {
  // The count is shared by the four replacements and starts with a failure, so moving 10 bytes
  // takes at least 20 calls.
  static int calls = 0;
  if (++calls % 2 == 1) {
    errno = EINTR;
    return true;
  }
  return false;
}
// A request for zero bytes stays zero, so the replacement never touches more than the caller asked
// for.
ssize_t SlowRead(int fd, void* b, size_t n) { return Interrupt() ? -1 : ::read(fd, b, n > 0 ? 1 : 0); }
ssize_t SlowWrite(int fd, const void* b, size_t n) { return Interrupt() ? -1 : ::write(fd, b, n > 0 ? 1 : 0); }
ssize_t SlowPread(int fd, void* b, size_t n, off_t o) {
  return Interrupt() ? -1 : ::pread(fd, b, n > 0 ? 1 : 0, o);
}
ssize_t SlowPwrite(int fd, const void* b, size_t n, off_t o) {
  return Interrupt() ? -1 : ::pwrite(fd, b, n > 0 ? 1 : 0, o);
}
// Has no interruptions, so the number of a call is also the number of the byte it moves.
ssize_t OneByteWrite(int fd, const void* b, size_t n) { return ::write(fd, b, n > 0 ? 1 : 0); }

TEST_F(KorFilesTest, ShortAndInterruptedTransfersAreResumed) {
  struct Case {
    const char* name;
    bool writes;
    void (*install)(kor_syscalls*);
    int (*run)(int handle, char* buffer);
  } cases[] = {
      {"read", false, [](kor_syscalls* t) { t->read = SlowRead; },
       [](int h, char* b) { return kor_readf(h, b, 10); }},
      {"write", true, [](kor_syscalls* t) { t->write = SlowWrite; },
       [](int h, char* b) { return kor_writef(h, b, 10); }},
      {"pread", false, [](kor_syscalls* t) { t->pread = SlowPread; },
       [](int h, char* b) { return kor_preadf(h, b, 10, 0); }},
      {"pwrite", true, [](kor_syscalls* t) { t->pwrite = SlowPwrite; },
       [](int h, char* b) { return kor_pwritef(h, b, 10, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    ASSERT_TRUE(WriteFile(path, c.writes ? "" : "0123456789"));
    Handle h(kor_openf(path.c_str(), KOR_MODE_UPDATE, 0));
    ASSERT_GE(h.get(), 1);
    // Writing cases start with the digits in the buffer and an empty file, reading cases the other
    // way round. Afterwards both must hold the same text, so one pair of checks serves all four.
    char buf[11] = "0123456789";
    if (!c.writes) std::memset(buf, 0, sizeof(buf));
    {
      ScopedSyscalls syscalls;
      c.install(syscalls.table());
      EXPECT_EQ(c.run(h.get(), buf), 10);
    }
    EXPECT_STREQ(buf, "0123456789");
    EXPECT_EQ(ReadFile(path).value_or(""), "0123456789");
  }
}

TEST_F(KorFilesTest, FailedWriteReportsBytesMoved) {
  struct Case {
    // With the 4th call failing, three bytes are already written and 3 is returned. The 11th call
    // is not reached by a 10-byte write, so that row gets the full count.
    int failing_call;
    int expected;
  } cases[] = {{1, -1}, {4, 3}, {11, 10}};  // one byte per call
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_call);
    Handle h(kor_openf(Path("w").c_str(), KOR_MODE_CREATE, KOR_PERM_ALL));
    ASSERT_GE(h.get(), 1);
    ScopedSyscalls syscalls;
    syscalls.table()->write = OneByteWrite;
    // Set after the replacement, so the calls before the failing one still go through
    // OneByteWrite.
    ScopedFault fault(&kor_syscalls::write, c.failing_call, ENOSPC);
    EXPECT_EQ(kor_writef(h.get(), "0123456789", 10), c.expected);
  }
}

TEST_F(KorFilesTest, FailedReadBeforeAnyByteIsMinusOne) {
  ASSERT_TRUE(WriteFile(Path("r"), "0123456789"));
  Handle h(kor_openf(Path("r").c_str(), KOR_MODE_READ, 0));
  ASSERT_GE(h.get(), 1);
  char buf[10];
  ScopedFault fault(&kor_syscalls::pread, 1, EIO);
  EXPECT_EQ(kor_preadf(h.get(), buf, 10, 0), -1);
  // The fault hits one call only; the same handle works again right after the error.
  EXPECT_EQ(kor_preadf(h.get(), buf, 10, 0), 10);
}

TEST_F(KorFilesTest, FailedOpen) {
  const std::string path = Path("f");
  {
    ScopedFault fault(&kor_syscalls::open, 1, EMFILE);
    EXPECT_LT(kor_openf(path.c_str(), KOR_MODE_CREATE, KOR_PERM_ALL), 0);
  }
  {
    // An interrupted open is repeated.
    ScopedFault fault(&kor_syscalls::open, 1, EINTR);
    Handle h(kor_openf(path.c_str(), KOR_MODE_CREATE, KOR_PERM_ALL));
    EXPECT_GE(h.get(), 1);
    EXPECT_EQ(fault.calls(), 2);
  }
}

// ---- Seeking --------------------------------------------------------------

TEST_F(KorFilesTest, Seek) {
  ASSERT_TRUE(WriteFile(Path("f"), std::string(100, 'x')));
  Handle h(kor_openf(Path("f").c_str(), KOR_MODE_READ, 0));
  ASSERT_GE(h.get(), 1);
  struct Case {
    int offset, whence, expected;
  } cases[] = {
      {10, 0, 10}, {5, 1, 15}, {-10, 2, 90}, {0, 2, 100}, {-1, 0, -1}, {0, 3, -1}, {0, -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kor_lseekf(h.get(), c.offset, c.whence), c.expected) << c.offset << "," << c.whence;
  }
  EXPECT_EQ(kor_lseek64(h.get(), 0, 0, 2), 100);
  EXPECT_EQ(kor_lseek64(h.get(), 0, 0, 7), -1);
}

// A sparse file of 3 GiB: lseekf refuses positions past 31 bits and leaves
// the position where it was; lseek64 reaches them.
TEST_F(KorFilesTest, LargeFileOffsets) {
  Handle h(kor_openf(Path("big").c_str(), KOR_MODE_CREATE, KOR_PERM_ALL));
  ASSERT_GE(h.get(), 1);
  // Extending by truncation writes no data, so the 3 GiB take up hardly any disk space where
  // sparse files are supported.
  ASSERT_EQ(kor_truncatef(h.get(), 3 * kGiB), 0);
  EXPECT_EQ(kor_file_size(Path("big").c_str()), 3 * kGiB);

  ASSERT_EQ(kor_lseekf(h.get(), 100, 0), 100);
  // The end lies at 3221225472, above INT32_MAX, and cannot be returned as an int. The query that
  // follows must still find position 100.
  EXPECT_EQ(kor_lseekf(h.get(), 0, 2), -1);
  EXPECT_EQ(kor_lseek64(h.get(), 0, 0, 1), 100);
  EXPECT_EQ(kor_lseekf(h.get(), INT32_MAX, 0), INT32_MAX);
  EXPECT_EQ(kor_lseekf(h.get(), 1, 1), -1);
  EXPECT_EQ(kor_lseek64(h.get(), 0, 0, 1), INT32_MAX);
  EXPECT_EQ(kor_lseek64(h.get(), 0, 0, 2), 3 * kGiB);

  // The position is high * 2^32 plus low read as unsigned: low 16 and high 1 give 4294967312, and
  // low -1 with high 0 gives 4294967295. Positions past the end of the file are allowed.
  struct Case {
    int low, high;
    int64_t expected;
  } halves[] = {
      {static_cast<int>(0x80000000u), 0, int64_t{1} << 31},  // low is unsigned
      {-1, 0, 0xFFFFFFFFll},
      {16, 1, (int64_t{1} << 32) + 16},
      {0, -1, -1},  // negative position
  };
  for (const Case& c : halves) {
    EXPECT_EQ(kor_lseek64(h.get(), c.low, c.high, 0), c.expected) << c.low << "," << c.high;
  }

  const int64_t far = (int64_t{1} << 32) + 5;
  ASSERT_EQ(kor_pwritef(h.get(), "far", 3, far), 3);
  char buf[4] = {};
  EXPECT_EQ(kor_preadf(h.get(), buf, 3, far), 3);
  EXPECT_STREQ(buf, "far");
}

// ---- Path-based calls -------------------------------------------------------

TEST_F(KorFilesTest, PathCallsOnMappedDrive) {
  // The variable names the directory that drive Q stands for. The calls below use either case of
  // the letter and backslashes, while the checks use the real path.
  ScopedEnv drive("KOR_DRIVE_Q", dir_.path());
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  {
    Handle h(kor_openf("Q:\\sub\\f.dat", KOR_MODE_CREATE, KOR_PERM_ALL));
    ASSERT_GE(h.get(), 1);
    ASSERT_EQ(kor_writef(h.get(), "hello", 5), 5);
    EXPECT_EQ(kor_syncf(h.get()), 0);
  }
  // The target exists before the rename, so finding "hello" in it afterwards proves that it was
  // replaced.
  ASSERT_TRUE(WriteFile(Path("sub/g.dat"), "old"));
  EXPECT_EQ(kor_existsf("q:\\sub\\f.dat"), 1);
  EXPECT_EQ(kor_file_size("Q:\\sub\\f.dat"), 5);
  EXPECT_EQ(kor_renamef("Q:\\sub\\f.dat", "q:\\sub\\g.dat"), 0);  // replaces g
  EXPECT_EQ(kor_existsf("Q:\\sub\\f.dat"), 0);
  EXPECT_EQ(ReadFile(Path("sub/g.dat")).value_or(""), "hello");
  // The value carries the file type bits of a regular file, as st_mode does; only 0640 may take
  // effect.
  EXPECT_EQ(kor_chmodf("Q:\\sub\\g.dat", 0100640), 0);
  struct stat st {};
  ASSERT_EQ(stat(Path("sub/g.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(kor_removef("Q:\\sub\\g.dat"), 0);
  EXPECT_EQ(kor_existsf("Q:\\sub\\g.dat"), 0);
  EXPECT_EQ(kor_removef("Q:\\sub\\g.dat"), -1);
  EXPECT_EQ(kor_file_size("Q:\\sub\\g.dat"), -1);
}

TEST_F(KorFilesTest, PathCallsFailOnUnmappedDrive) {
  // No value means the variable is unset for the scope, so a mapping of R in the caller's
  // environment cannot change the result.
  ScopedEnv unmapped("KOR_DRIVE_R", std::nullopt);
  const std::string real = Path("real");
  ASSERT_TRUE(WriteFile(real, "x"));
  const char* bad = "R:\\real";
  EXPECT_LT(kor_openf(bad, KOR_MODE_CREATE, KOR_PERM_ALL), 0);
  EXPECT_EQ(kor_existsf(bad), 0);
  EXPECT_EQ(kor_file_size(bad), -1);
  EXPECT_EQ(kor_removef(bad), -1);
  EXPECT_EQ(kor_chmodf(bad, 0600), -1);
  EXPECT_EQ(kor_renamef(bad, real.c_str()), -1);
  // A rename has two paths to translate, and either one failing must stop it before the real file
  // is touched.
  EXPECT_EQ(kor_renamef(real.c_str(), bad), -1);
  EXPECT_EQ(kor_existsf(real.c_str()), 1);  // untouched
  EXPECT_EQ(kor_existsf(nullptr), 0);
  EXPECT_LT(kor_openf(nullptr, KOR_MODE_READ, 0), 0);
}

TEST_F(KorFilesTest, TooLongPathFails) {
  const std::string path = Path(std::string(5000, 'a'));
  // Cleared first, so that the value checked below comes from this open and not from an earlier
  // call.
  errno = 0;
  EXPECT_LT(kor_openf(path.c_str(), KOR_MODE_CREATE, KOR_PERM_ALL), 0);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(KorFilesTest, HandleCalls) {
  // A plain int instead of a Handle, because the test closes it itself and a Handle would close
  // the number once more.
  const int h = kor_openf(Path("f").c_str(), KOR_MODE_CREATE, KOR_PERM_ALL);
  ASSERT_GE(h, 1);
  EXPECT_EQ(kor_truncatef(h, -1), -1);
  EXPECT_EQ(kor_truncatef(h, 7), 0);
  EXPECT_EQ(kor_lseek64(h, 0, 0, 2), 7);
  {
    ScopedFault fault(&kor_syscalls::fsync, 1, EIO);
    EXPECT_EQ(kor_syncf(h), -1);
  }
  EXPECT_EQ(kor_closef(h), 0);
  // The number is no longer open, as nothing was opened since the first close that could have
  // taken it over.
  EXPECT_EQ(kor_closef(h), -1);
  EXPECT_EQ(kor_closef(-1), -1);
  EXPECT_EQ(kor_syncf(h), -1);
}

}  // namespace
