// kor_file.h - a move-only owner of a kor file handle, closed on every path.
#ifndef ZEL_WRITE_KOR_FILE_H
#define ZEL_WRITE_KOR_FILE_H

#include <cstdint>

#include "kor.h"

namespace zel {

class KorFile {
 public:
  KorFile() = default;
  // Opens path with kor_openf; check ok().
  KorFile(const char* path, int mode, int permission) : handle_(kor_openf(path, mode, permission)) {}
  ~KorFile() { Close(); }
  KorFile(KorFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  KorFile& operator=(KorFile&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = -1;
    }
    return *this;
  }
  KorFile(const KorFile&) = delete;
  KorFile& operator=(const KorFile&) = delete;

  // kor_openf handles are at least 1.
  bool ok() const { return handle_ >= 1; }
  int handle() const { return handle_; }

  // Exactly count bytes at offset, or false.
  bool ReadAt(int64_t offset, void* buffer, int count) const {
    return count == 0 || kor_preadf(handle_, buffer, count, offset) == count;
  }
  bool WriteAt(int64_t offset, const void* buffer, int count) const {
    return count == 0 || kor_pwritef(handle_, buffer, count, offset) == count;
  }
  bool Sync() const { return kor_syncf(handle_) == 0; }
  // The file's size, or -1.
  int64_t Size() const { return kor_lseek64(handle_, 0, 0, 2); }

  void Close() {
    if (ok()) kor_closef(handle_);
    handle_ = -1;
  }

  // Gives up the handle without closing it; the caller closes it.
  int Release() {
    const int handle = handle_;
    handle_ = -1;
    return handle;
  }

 private:
  int handle_ = -1;
};

}  // namespace zel

#endif  // ZEL_WRITE_KOR_FILE_H
