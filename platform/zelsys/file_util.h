// file_util.h - whole-file reads and crash-safe whole-file writes for the
// files zelsys keeps (config.dat, tune.dat, ZELPOINTSHARE.dat).
//
// A write goes to a temporary file beside the target (created exclusively,
// so two writers never share one), is synced and closed, and is renamed
// over the target; rename replaces the name in one step, so a crash leaves
// the old file or the new one, never a mix. The directory is synced after
// the rename where the platform allows it, so that the new name survives a
// power loss. A process killed between the creation and the rename leaves
// its temporary file behind (named <target>.tmp.<pid>.<n>); nothing reads
// such files.
//
// Every call goes through libkor and so through the syscall table, so tests
// can make any step fail. Thread-safe.
#ifndef ZEL_PLATFORM_ZELSYS_FILE_UTIL_H
#define ZEL_PLATFORM_ZELSYS_FILE_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "kor.h"

namespace zelsys {

// An open kor file handle, closed on destruction.
class KorFile {
 public:
  explicit KorFile(int handle) : handle_(handle) {}
  ~KorFile() {
    if (valid()) kor_closef(handle_);
  }
  KorFile(KorFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  KorFile& operator=(KorFile&&) = delete;
  KorFile(const KorFile&) = delete;
  KorFile& operator=(const KorFile&) = delete;

  bool valid() const { return handle_ >= 0; }
  int get() const { return handle_; }
  // Closes now; 0 or -1 (a close can report a failed write-back).
  int Close() { return kor_closef(std::exchange(handle_, -1)); }

 private:
  int handle_;
};

// How a whole-file read ended.
enum class ReadOutcome { kOk, kOpen, kRead, kTooLarge, kNoMemory };

// Reads the whole file at path into *out (appended). A file longer than
// max_bytes is not read beyond that length: kTooLarge. kNoMemory when *out
// cannot grow (nothing is thrown).
ReadOutcome ReadWholeFile(const std::string& path, size_t max_bytes, std::string* out);

// The step at which a crash-safe write failed.
enum class WriteStep { kNone, kCreate, kWrite, kSync, kClose, kRename };

struct WriteOutcome {
  WriteStep failed = WriteStep::kNone;
  std::string temp;  // the temporary file's name (removed again on failure)
  bool ok() const { return failed == WriteStep::kNone; }
};

// Writes size bytes at data to path through a temporary file (see above).
// On failure the temporary file is removed and the target is untouched.
// The new file's permission is 438 through the umask, as every file kor
// creates.
WriteOutcome WriteFileAtomically(const std::string& path, const void* data, size_t size);

}  // namespace zelsys

#endif  // ZEL_PLATFORM_ZELSYS_FILE_UTIL_H
