// kor_internal.h - helpers shared by the sources of libkor. Not exported.
#ifndef ZEL_PLATFORM_KOR_KOR_INTERNAL_H
#define ZEL_PLATFORM_KOR_KOR_INTERNAL_H

#include <cerrno>
#include <cstddef>

namespace kor_internal {

// Size of a translated local path, terminator included (Linux PATH_MAX).
inline constexpr int kLocalPathMax = 4096;

// A system path translated by kor_local_path() into its own bounded buffer.
// ok() is false when the translation failed (errno tells why); c_str() is
// then the empty text.
class LocalPath {
 public:
  explicit LocalPath(const char* system_path);
  LocalPath(const LocalPath&) = delete;
  LocalPath& operator=(const LocalPath&) = delete;

  bool ok() const { return ok_; }
  const char* c_str() const { return buffer_; }

 private:
  char buffer_[kLocalPathMax];
  bool ok_;
};

// Builds a text in a caller's buffer of size bytes (size >= 1), cutting it
// at size - 1 characters; the buffer is terminated after every step.
class BoundedText {
 public:
  BoundedText(char* out, int size) : out_(out), capacity_(size - 1) { out_[0] = '\0'; }
  BoundedText(const BoundedText&) = delete;
  BoundedText& operator=(const BoundedText&) = delete;

  void Append(char c) {
    if (length_ >= capacity_) {
      truncated_ = true;
      return;
    }
    out_[length_++] = c;
    out_[length_] = '\0';
  }
  void Append(const char* text, size_t n) {
    for (size_t i = 0; i < n && !truncated_; ++i) Append(text[i]);
  }
  void Append(const char* text) {
    while (*text != '\0' && !truncated_) Append(*text++);
  }

  int length() const { return length_; }
  char last() const { return length_ > 0 ? out_[length_ - 1] : '\0'; }
  // True when some character did not fit.
  bool truncated() const { return truncated_; }

 private:
  char* out_;
  int capacity_;
  int length_ = 0;
  bool truncated_ = false;
};

// Calls fn() again while it fails with EINTR; returns its last result.
template <typename Fn>
auto RetryOnEintr(Fn fn) {
  auto result = fn();
  while (result == -1 && errno == EINTR) result = fn();
  return result;
}

}  // namespace kor_internal

#endif  // ZEL_PLATFORM_KOR_KOR_INTERNAL_H
