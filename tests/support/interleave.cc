/*
 * Lets a test act in the middle of a chosen pwrite, or right after a chosen pread, by replacing
 * entries of the process's syscall table. The table takes plain functions, so each hook finds its
 * object through a file-level pointer and the real call through a saved entry, both set before the
 * hook goes in. Calls pass through until the match accepts one, and again once the stop has fired.
 */
#include "tests/support/interleave.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdio>
#include <utility>

#include "archive/handle_cache.h"

namespace zel::test {
namespace {

WriteStop* g_write_stop = nullptr;
ReadStop* g_read_stop = nullptr;
// The entries the stops replaced.
ssize_t (*g_real_pwrite)(int, const void*, size_t, off_t) = nullptr;
ssize_t (*g_real_pread)(int, void*, size_t, off_t) = nullptr;

}  // namespace

std::string FileOfDescriptor(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return "";
  const std::string path(target, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- WriteStop ----------------------------------------------------------------

WriteStop::WriteStop(Match match, Split split, std::function<void()> query,
                     std::chrono::milliseconds grace)
    : match_(std::move(match)), split_(std::move(split)), query_(std::move(query)), grace_(grace) {
  g_write_stop = this;
  g_real_pwrite = syscalls_.saved().pwrite;
  syscalls_.table()->pwrite = &Pwrite;
}

WriteStop::~WriteStop() { Join(); }

void WriteStop::Join() {
  // The query may still be calling through the table, so its thread ends before the entries are
  // put back. restored_ lets the destructor come here again after a test's own Join.
  if (thread_.joinable()) thread_.join();
  if (!restored_) {
    *syscalls_.table() = syscalls_.saved();
    g_write_stop = nullptr;
    restored_ = true;
  }
}

ssize_t WriteStop::Pwrite(int fd, const void* buf, size_t count, off_t offset) {
  WriteStop* stop = g_write_stop;
  if (stop == nullptr || stop->fired_.load()) return g_real_pwrite(fd, buf, count, offset);
  return stop->Stop(fd, static_cast<const char*>(buf), count, offset);
}

ssize_t WriteStop::Stop(int fd, const char* buf, size_t count, off_t offset) {
  const auto real = g_real_pwrite;
  const FileWrite w{FileOfDescriptor(fd), static_cast<int64_t>(offset), buf, count};
  if (!match_(w)) return real(fd, buf, count, offset);
  // Set before the thread starts, so that a pwrite made by the query goes straight to the real
  // call.
  fired_.store(true);
  size_t first = split_(w);
  // Keeps the unsigned rest from wrapping. With count 5096 and a split of 4096, rest is 1000,
  // written at offset + 4096.
  if (first > count) first = count;
  if (first > 0 && real(fd, buf, first, offset) != static_cast<ssize_t>(first)) return -1;
  thread_ = std::thread([this] {
    query_();
    std::lock_guard<std::mutex> hold(mutex_);
    done_ = true;
    done_cv_.notify_all();
  });
  {
    std::unique_lock<std::mutex> hold(mutex_);
    // Waiting releases mutex_, so the query's thread can set done_; the predicate also covers a
    // query that finished before the wait began.
    answered_inside_ = done_cv_.wait_for(hold, grace_, [this] { return done_; });
  }
  const size_t rest = count - first;
  if (rest > 0 && real(fd, buf + first, rest, offset + static_cast<off_t>(first)) !=
                      static_cast<ssize_t>(rest)) {
    return -1;
  }
  return static_cast<ssize_t>(count);
}

// ---- ReadStop -----------------------------------------------------------------

ReadStop::ReadStop(Match match, std::function<void()> action)
    : match_(std::move(match)), action_(std::move(action)) {
  g_read_stop = this;
  g_real_pread = syscalls_.saved().pread;
  syscalls_.table()->pread = &Pread;
  // The files read afresh and without maps, so that every read of the
  // query is a pread.
  syscalls_.table()->mmap = [](void*, size_t, int, int, int, off_t) -> void* {
    errno = ENOMEM;
    return MAP_FAILED;
  };
  ReleaseHandleCache();
}

ReadStop::~ReadStop() {
  g_read_stop = nullptr;
  ReleaseHandleCache();  // no file stays without its map
}

ssize_t ReadStop::Pread(int fd, void* buf, size_t count, off_t offset) {
  ReadStop* stop = g_read_stop;
  const ssize_t n = g_real_pread(fd, buf, count, offset);
  // Only a full read is offered to the match, so all count bytes of r are valid. The action's own
  // preads come through here too and must not start it again.
  if (stop == nullptr || stop->fired_ || stop->inside_ || n != static_cast<ssize_t>(count)) return n;
  const FileRead r{FileOfDescriptor(fd), static_cast<int64_t>(offset), static_cast<const char*>(buf),
                   count};
  if (!stop->match_(r)) return n;
  stop->fired_ = true;
  stop->inside_ = true;
  stop->action_();
  stop->inside_ = false;
  return n;
}

}  // namespace zel::test
