// The share table: the local directory of each share of this computer.
//
// A text file, one share per line as "name = local directory"; blank lines
// and lines whose first non-blank character is '#' are skipped, and so is a
// line without '=' or with an empty name or directory. Blanks around the
// name and the directory are dropped; the first line of a name wins.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "kor.h"
#include "platform/kor/kor_syscall.h"
#include "platform/winsvc/winsvc.h"

namespace zel::host {
namespace {

using detail::ErrorFromErrno;
using detail::FileDescriptor;

// A table larger than this is refused rather than read without bound.
constexpr size_t kMaxTableBytes = 1 << 20;

struct ShareEntry {
  std::string_view name;
  std::string_view directory;
};

std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

bool ParseShareLine(std::string_view line, ShareEntry* out) {
  line = Trim(line);
  if (line.empty() || line.front() == '#') return false;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  out->name = Trim(line.substr(0, eq));
  out->directory = Trim(line.substr(eq + 1));
  return !out->name.empty() && !out->directory.empty();
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The table's path in system form: $ZEL_SHARE_TABLE, else
// $VRAX_REPOSITORY_DAT followed by shares.dat. Empty when neither is set.
std::string TablePath() {
  const char* named = kor_getenv("ZEL_SHARE_TABLE");
  if (named != nullptr && named[0] != '\0') return named;
  const char* dat = kor_getenv("VRAX_REPOSITORY_DAT");
  if (dat == nullptr || dat[0] == '\0') return {};
  std::string path = dat;
  const char last = path.back();
  if (last != '\\' && last != '/') path += '\\';
  return path + "shares.dat";
}

// Reads the whole table into text. 0 or an error code.
int ReadTable(std::string* text) {
  const std::string path = TablePath();
  if (path.empty()) return kFileNotFound;
  char local[detail::kLocalPathSize];
  if (int rc = detail::ToLocalPath(path.c_str(), local); rc != kOk) return rc;
  FileDescriptor fd = detail::OpenLocal(local, O_RDONLY, 0);
  if (!fd.is_open()) return ErrorFromErrno(errno);
  char chunk[4096];
  for (;;) {
    const ssize_t n = kor_syscall_table()->read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kReadFault;
    if (n == 0) return kOk;
    if (text->size() + static_cast<size_t>(n) > kMaxTableBytes) return kFileTooLarge;
    text->append(chunk, static_cast<size_t>(n));
  }
}

// The directory of share in the table text; false when it has none.
bool FindShare(std::string_view text, std::string_view share, std::string_view* directory) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ShareEntry entry;
    if (ParseShareLine(line, &entry) && SameName(entry.name, share)) {
      *directory = entry.directory;
      return true;
    }
  }
  return false;
}

}  // namespace

int share_local_directory(const char* share, char* out, int out_size) {
  if (share == nullptr || out == nullptr || out_size < 1) return kInvalidParameter;
  out[0] = '\0';
  std::string text;
  if (int rc = ReadTable(&text); rc != kOk) return rc;
  std::string_view directory;
  if (!FindShare(text, share, &directory)) return kShareNotFound;
  if (directory.size() >= static_cast<size_t>(out_size)) return kInsufficientBuffer;
  std::memcpy(out, directory.data(), directory.size());
  out[directory.size()] = '\0';
  return kOk;
}

}  // namespace zel::host
