// Path translation: the Windows-form paths that the history system builds,
// stores and compares become local POSIX paths at the file-system call.
//
//   "D:\hist\rep1\arc.dat"  with KOR_DRIVE_D=/srv/hist-d  ->  /srv/hist-d/hist/rep1/arc.dat
//   "\tmp\x"                                               ->  /tmp/x
//   "/var/lib/x"                                           ->  /var/lib/x (unchanged)
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kor.h"
#include "platform/kor/kor_internal.h"

namespace {

using kor_internal::BoundedText;

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasDriveLetter(const char* path) { return IsAsciiLetter(path[0]) && path[1] == ':'; }

// The directory that stands for drive letter (either case): the value of
// KOR_DRIVE_<upper-case letter>, or null when it is unset or empty.
const char* DriveRoot(char letter) {
  char name[] = "KOR_DRIVE_X";
  name[sizeof(name) - 2] = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
  const char* root = std::getenv(name);
  return (root != nullptr && root[0] != '\0') ? root : nullptr;
}

// Appends root without its trailing slashes; a root of slashes only is "/".
void AppendRoot(BoundedText& text, const char* root) {
  size_t n = 0;
  while (root[n] != '\0') ++n;
  while (n > 1 && root[n - 1] == '/') --n;
  text.Append(root, n);
}

// Appends path with every backslash turned into a slash.
void AppendTranslated(BoundedText& text, const char* path) {
  for (; *path != '\0'; ++path) text.Append(*path == '\\' ? '/' : *path);
}

// A path with a drive letter: the drive's root, one slash, and the rest of
// the path translated.
int TranslateWithDrive(const char* path, char* out, int out_size) {
  const char* root = DriveRoot(path[0]);
  if (root == nullptr) {
    errno = ENOENT;
    return -1;
  }
  BoundedText text(out, out_size);
  AppendRoot(text, root);
  const char* rest = path + 2;
  while (IsSeparator(*rest)) ++rest;
  // Exactly one slash between the root and the rest.
  if (*rest != '\0' && text.last() != '/') text.Append('/');
  AppendTranslated(text, rest);
  if (text.truncated()) {
    out[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// A path without a drive letter, the common case (every file open): the
// same text as AppendTranslated builds, in one pass over a known length
// (which the compiler vectorises) instead of a bounded append per character.
// A path that does not fit leaves the buffer as BoundedText does: the part
// that fitted, then the empty text.
int TranslateWithoutDrive(const char* path, char* out, int out_size) {
  const size_t length = std::strlen(path);
  const bool fits = length < static_cast<size_t>(out_size);
  const size_t copied = fits ? length : static_cast<size_t>(out_size) - 1;
  for (size_t i = 0; i < copied; ++i) out[i] = path[i] == '\\' ? '/' : path[i];
  out[copied] = '\0';
  if (fits) return 0;
  out[0] = '\0';
  errno = ENAMETOOLONG;
  return -1;
}

}  // namespace

extern "C" int kor_local_path(const char* path, char* out, int out_size) {
  if (out == nullptr || out_size <= 0) {
    errno = EINVAL;
    return -1;
  }
  out[0] = '\0';
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return HasDriveLetter(path) ? TranslateWithDrive(path, out, out_size)
                              : TranslateWithoutDrive(path, out, out_size);
}

kor_internal::LocalPath::LocalPath(const char* system_path)
    : ok_(kor_local_path(system_path, buffer_, kLocalPathMax) == 0) {}
