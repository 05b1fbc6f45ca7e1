// interleave.h - a reader and the filer at one exact point of each other's
// work, made through the platform's syscall table.
//
// WriteStop holds the filer inside one chosen pwrite: the first `split`
// bytes of it are written, the query runs on a thread of its own, and the
// filer goes on (with the rest of the write) once the query has finished or
// a grace period has passed; a query that waits for the filer finishes
// after it. The test joins the query before it looks at its answer:
//
//   WriteStop stop(
//       [](const FileWrite& w) { return w.file == "arc.key" && w.count == 5096; },
//       [](const FileWrite&) { return 4096; },
//       [&] { status = zel_get_event(...); });
//   filer_->AppendEncoded(...);   // the write happens in here
//   stop.Join();
//   EXPECT_TRUE(stop.fired());
//
// ReadStop runs an action (the filer's calls, on the reader's own thread)
// right after one chosen pread of a query, so that the query's next step
// meets what the action wrote. While it lives the process's handle cache
// keeps no maps (every read of a query is a pread); it is emptied at both
// ends.
//
// Each fires once. Like the fault helpers, they change the process-wide
// syscall table: other threads must make no platform calls except the
// query they start, and only one stop is active at a time.
#ifndef ZEL_TESTS_SUPPORT_INTERLEAVE_H
#define ZEL_TESTS_SUPPORT_INTERLEAVE_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/fault.h"

namespace zel::test {

// One positioned read or write: the file's base name (arc.dat, arc.key,
// ...), where, how many bytes, and the bytes (written, or just read).
struct FileWrite {
  std::string file;
  int64_t offset = 0;
  const char* bytes = nullptr;
  size_t count = 0;
};
using FileRead = FileWrite;

// The base name of the file an open descriptor names ("" when unknown).
std::string FileOfDescriptor(int fd);

class WriteStop {
 public:
  using Match = std::function<bool(const FileWrite&)>;
  using Split = std::function<size_t(const FileWrite&)>;

  // split gives how many of the write's bytes are written before the query
  // runs (at most the whole write). grace: how long the filer waits for the
  // query before it goes on.
  WriteStop(Match match, Split split, std::function<void()> query,
            std::chrono::milliseconds grace = std::chrono::milliseconds(200));
  ~WriteStop();
  WriteStop(const WriteStop&) = delete;
  WriteStop& operator=(const WriteStop&) = delete;

  // Waits for the query (when it was started) and puts the table back.
  void Join();
  bool fired() const { return fired_.load(); }
  // Whether the query finished while the filer was held in its write.
  bool answered_inside() const { return answered_inside_; }

 private:
  static ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset);
  ssize_t Stop(int fd, const char* buf, size_t count, off_t offset);

  Match match_;
  Split split_;
  std::function<void()> query_;
  std::chrono::milliseconds grace_;
  ScopedSyscalls syscalls_;
  std::atomic<bool> fired_{false};
  bool answered_inside_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool restored_ = false;
};

class ReadStop {
 public:
  using Match = std::function<bool(const FileRead&)>;

  // action runs once, right after the first read that match accepts.
  ReadStop(Match match, std::function<void()> action);
  ~ReadStop();
  ReadStop(const ReadStop&) = delete;
  ReadStop& operator=(const ReadStop&) = delete;

  bool fired() const { return fired_; }

 private:
  static ssize_t Pread(int fd, void* buf, size_t count, off_t offset);

  Match match_;
  std::function<void()> action_;
  ScopedSyscalls syscalls_;
  bool fired_ = false;
  bool inside_ = false;
};

}  // namespace zel::test

#endif  // ZEL_TESTS_SUPPORT_INTERLEAVE_H
