// shm_handles.h - move-only owners of a shared-memory descriptor, a mapping
// and a not-yet-committed shared-memory name.
//
// Every call goes through kor_syscall_table(), so a test can make any of
// them fail. Each owner releases its resource in its destructor, so every
// error path of the callers gives back what it took.
#ifndef ZEL_PLATFORM_ZELSYS_SHM_HANDLES_H
#define ZEL_PLATFORM_ZELSYS_SHM_HANDLES_H

#include <cstddef>
#include <string>
#include <utility>

#include "platform/kor/kor_syscall.h"

namespace zelsys {

// An open shared-memory descriptor; closed on destruction.
class ShmFd {
 public:
  ShmFd() = default;
  explicit ShmFd(int fd) : fd_(fd) {}
  ~ShmFd() { Reset(); }
  ShmFd(ShmFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ShmFd& operator=(ShmFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ShmFd(const ShmFd&) = delete;
  ShmFd& operator=(const ShmFd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  void Reset() {
    if (fd_ >= 0) kor_syscall_table()->close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// A shared mapping of length bytes; unmapped on destruction unless
// Release() handed it to a longer-lived owner.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* base, size_t length) : base_(base), length_(length) {}
  ~Mapping() { Reset(); }
  Mapping(Mapping&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      Reset();
      base_ = std::exchange(other.base_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  bool valid() const { return base_ != nullptr; }
  void* base() const { return base_; }
  size_t length() const { return length_; }

  // Gives up ownership; the caller unmaps.
  void* Release() {
    length_ = 0;
    return std::exchange(base_, nullptr);
  }

 private:
  void Reset() {
    if (base_ != nullptr) kor_syscall_table()->munmap(base_, length_);
    base_ = nullptr;
    length_ = 0;
  }
  void* base_ = nullptr;
  size_t length_ = 0;
};

// A shared-memory name that this process has just created. Unless Commit()
// is called, the destructor unlinks it again, so a creation that fails
// half-way leaves no object behind.
class NewShmName {
 public:
  explicit NewShmName(std::string name) : name_(std::move(name)) {}
  ~NewShmName() {
    if (!committed_) kor_syscall_table()->shm_unlink(name_.c_str());
  }
  NewShmName(const NewShmName&) = delete;
  NewShmName& operator=(const NewShmName&) = delete;

  void Commit() { committed_ = true; }

 private:
  std::string name_;
  bool committed_ = false;
};

// Maps length bytes of fd read-write and shared. Returns an invalid
// Mapping when the OS refuses.
Mapping MapShared(int fd, size_t length);

}  // namespace zelsys

#endif  // ZEL_PLATFORM_ZELSYS_SHM_HANDLES_H
