// The name file of an instance and the ownership check of its objects.
#include "platform/zelsys/name_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/kor/kor_syscall.h"
#include "zelsys.h"

namespace zelsys {
namespace {

constexpr mode_t kNameFileMode = 0640;
constexpr char kNamePrefix[] = "/zelhist-";
constexpr size_t kRandomBytes = 16;  // per name: 32 hex digits
// The objects in the order of the file's lines.
constexpr size_t kNames = 5;
// Longer than the names and their line ends; a longer file is damaged.
constexpr size_t kMaxFileBytes = 512;

// The suffix of the name on line i.
const char* SuffixOf(size_t i) {
  if (i == 0) return "";
  return i <= kLockSuffixes.size() ? kLockSuffixes[i - 1] : kPointShareSuffix;
}

// The name on line i of names.
std::string& NameOf(InstanceNames& names, size_t i) {
  if (i == 0) return names.memory;
  return i <= names.locks.size() ? names.locks[i - 1] : names.point_share;
}

int OpenFailure(int error) {
  if (error == ENOENT) return ZELSYS_NO_INSTANCE;
  // A symbolic link at the path (O_NOFOLLOW), or a file this user may not
  // open: something that is not the user's own stands there.
  if (error == ELOOP || error == EACCES || error == EPERM) return ZELSYS_FOREIGN;
  return ZELSYS_NAME_FILE;
}

int Lock(int fd, int operation) {
  kor_syscalls* sys = kor_syscall_table();
  int rc;
  do {
    rc = sys->flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : ZELSYS_NAME_FILE;
}

// Opens path and checks it: a regular file of the user's own, closed to
// others. flags are O_RDONLY or O_RDWR, perhaps with O_CREAT.
int OpenChecked(const std::string& path, int flags, ShmFd* out) {
  ShmFd fd(kor_syscall_table()->open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, kNameFileMode));
  if (!fd.valid()) return OpenFailure(errno);
  struct stat st {};
  if (const int status = CheckOwnDescriptor(fd.get(), &st); status != 0) {
    return status == ZELSYS_FOREIGN ? status : ZELSYS_NAME_FILE;
  }
  if (!S_ISREG(st.st_mode)) return ZELSYS_FOREIGN;
  *out = std::move(fd);
  return 0;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether line is a name of the prefix, 32 hex digits and suffix.
bool SoundName(std::string_view line, std::string_view suffix) {
  const size_t digits = 2 * kRandomBytes;
  const size_t prefix = sizeof kNamePrefix - 1;
  if (line.size() != prefix + digits + suffix.size()) return false;
  if (line.substr(0, prefix) != kNamePrefix || line.substr(prefix + digits) != suffix) return false;
  for (char c : line.substr(prefix, digits)) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

// The names of text, one a line; false unless all are sound.
bool ParseNames(std::string_view text, InstanceNames* out) {
  InstanceNames names;
  for (size_t i = 0; i < kNames; ++i) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    const std::string_view line = text.substr(0, end);
    if (!SoundName(line, SuffixOf(i))) return false;
    NameOf(names, i) = std::string(line);
    text.remove_prefix(end + 1);
  }
  if (!text.empty()) return false;
  *out = std::move(names);
  return true;
}

std::string FormatNames(InstanceNames names) {
  if (names.empty()) return {};
  std::string text;
  for (size_t i = 0; i < kNames; ++i) text += NameOf(names, i) + "\n";
  return text;
}

int ReadNamesFrom(int fd, InstanceNames* out) {
  *out = InstanceNames{};
  char buffer[kMaxFileBytes + 1];
  size_t have = 0;
  kor_syscalls* sys = kor_syscall_table();
  for (;;) {
    const ssize_t n = sys->pread(fd, buffer + have, sizeof buffer - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ZELSYS_NAME_FILE;
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (have > kMaxFileBytes) return ZELSYS_NAME_FILE;
  }
  if (have == 0) return 0;
  return ParseNames(std::string_view(buffer, have), out) ? 0 : ZELSYS_NAME_FILE;
}

std::string Hex(const unsigned char* bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

std::string NameFilePath(const std::string& directory, uid_t uid) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "zelhist-" + std::to_string(static_cast<unsigned long>(uid)) + ".names";
}

int CheckOwnObject(const struct stat& st) {
  if (st.st_uid != geteuid()) return ZELSYS_FOREIGN;
  if ((st.st_mode & S_IRWXO) != 0) return ZELSYS_FOREIGN;
  return 0;
}

int CheckOwnDescriptor(int fd, struct stat* st) {
  struct stat own {};
  if (st == nullptr) st = &own;
  if (kor_syscall_table()->fstat(fd, st) != 0) return ZELSYS_SHM_FAILED;
  return CheckOwnObject(*st);
}

int NewInstanceNames(InstanceNames* out) {
  kor_syscalls* sys = kor_syscall_table();
  ShmFd source(sys->open("/dev/urandom", O_RDONLY | O_CLOEXEC, 0));
  if (!source.valid()) return ZELSYS_SHM_FAILED;
  unsigned char bytes[kNames * kRandomBytes];
  for (size_t have = 0; have < sizeof bytes;) {
    const ssize_t n = sys->read(source.get(), bytes + have, sizeof bytes - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ZELSYS_SHM_FAILED;
    have += static_cast<size_t>(n);
  }
  for (size_t i = 0; i < kNames; ++i) {
    NameOf(*out, i) = kNamePrefix + Hex(bytes + i * kRandomBytes, kRandomBytes) + SuffixOf(i);
  }
  return 0;
}

int ReadInstanceNames(const std::string& path, InstanceNames* out) {
  *out = InstanceNames{};
  ShmFd fd;
  if (const int status = OpenChecked(path, O_RDONLY, &fd); status != 0) {
    return status == ZELSYS_NO_INSTANCE ? 0 : status;
  }
  if (const int status = Lock(fd.get(), LOCK_SH); status != 0) return status;
  return ReadNamesFrom(fd.get(), out);
}

int LockedNameFile::Open(const std::string& path, bool create, LockedNameFile* out) {
  ShmFd fd;
  if (const int status = OpenChecked(path, O_RDWR | (create ? O_CREAT : 0), &fd); status != 0) {
    return status;
  }
  if (const int status = Lock(fd.get(), LOCK_EX); status != 0) return status;
  out->fd_ = std::move(fd);
  return 0;
}

int LockedNameFile::Read(InstanceNames* out) const { return ReadNamesFrom(fd_.get(), out); }

int LockedNameFile::Write(const InstanceNames& names) const {
  kor_syscalls* sys = kor_syscall_table();
  const std::string text = FormatNames(names);
  if (sys->ftruncate(fd_.get(), 0) != 0) return ZELSYS_NAME_FILE;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n =
        sys->pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ZELSYS_NAME_FILE;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace zelsys
