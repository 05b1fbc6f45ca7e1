// Whole-file reads and crash-safe whole-file writes.
#include "platform/zelsys/file_util.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace zelsys {
namespace {

constexpr int kChunk = 1 << 16;

std::atomic<unsigned> g_temp_counter{0};

// The process id keeps processes apart and the atomic counter keeps threads apart. The name
// extends the target's own path, so the later rename stays within one directory.
std::string TempName(const std::string& path) {
  return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++g_temp_counter);
}

WriteStep WriteTemp(const std::string& temp, const char* data, size_t size) {
  KorFile file(kor_openf(temp.c_str(), KOR_O_WRONLY | KOR_O_CREAT | KOR_O_EXCL, KOR_PERM_ALL));
  if (!file.valid()) return WriteStep::kCreate;
  for (size_t done = 0; done < size;) {
    const int n = static_cast<int>(std::min<size_t>(kChunk, size - done));
    // A short write counts as a failure and is not continued.
    if (kor_writef(file.get(), data + done, n) != n) return WriteStep::kWrite;
    done += n;
  }
  // The data must be synced before the caller renames the file; otherwise a power loss could leave
  // the new name on incomplete contents.
  if (kor_syncf(file.get()) != 0) return WriteStep::kSync;
  // Closed explicitly because the destructor would discard the result.
  if (file.Close() != 0) return WriteStep::kClose;
  return WriteStep::kNone;
}

// Best effort: a directory that cannot be opened or synced is left as it is.
void SyncDirectory(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  // The slash is kept, so that /config.dat gives / and not an empty name.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  KorFile file(kor_openf(dir.c_str(), KOR_MODE_READ, 0));
  if (file.valid()) kor_syncf(file.get());
}

}  // namespace

ReadOutcome ReadWholeFile(const std::string& path, size_t max_bytes, std::string* out) {
  KorFile file(kor_openf(path.c_str(), KOR_MODE_READ, 0));
  if (!file.valid()) return ReadOutcome::kOpen;
  try {
    std::string chunk(kChunk, '\0');
    size_t total = 0;
    for (;;) {
      const int n = kor_readf(file.get(), chunk.data(), kChunk);
      if (n < 0) return ReadOutcome::kRead;
      if (n == 0) return ReadOutcome::kOk;
      // Tested before appending, so at most max_bytes are added to *out. Chunks appended before a
      // failure stay there, so callers should use *out only after kOk.
      if (total + static_cast<size_t>(n) > max_bytes) return ReadOutcome::kTooLarge;
      out->append(chunk.data(), static_cast<size_t>(n));
      total += static_cast<size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return ReadOutcome::kNoMemory;
  }
}

WriteOutcome WriteFileAtomically(const std::string& path, const void* data, size_t size) {
  WriteOutcome outcome;
  outcome.temp = TempName(path);
  outcome.failed = WriteTemp(outcome.temp, static_cast<const char*>(data), size);
  if (outcome.ok() && kor_renamef(outcome.temp.c_str(), path.c_str()) != 0) {
    outcome.failed = WriteStep::kRename;
  }
  if (!outcome.ok()) {
    kor_removef(outcome.temp.c_str());
    return outcome;
  }
  // The new file is already in place by now, so the result of the directory sync does not affect
  // the outcome.
  SyncDirectory(path);
  return outcome;
}

}  // namespace zelsys
