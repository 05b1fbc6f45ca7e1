// config.dat and tune.dat: loading, saving, printing, and the message of the
// last failure.
//
// A load reads the whole file, parses it into local records and hands them
// over only when every line and every cross-check passed. A save checks the
// record, writes the text to a temporary file beside the target (created
// exclusively, so two savers never share one), syncs it, closes it and
// renames it over the target; rename replaces the name in one step, so a
// crash leaves the old file or the new one. The directory is synced after
// the rename where the platform allows it, so that the new name survives a
// power loss.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "kor.h"
#include "platform/zelsys/config_schema.h"
#include "zelsys.h"

namespace zelsys::config {
namespace {

constexpr char kConfigName[] = "$VRAX_REPOSITORY_DAT/config.dat";
constexpr char kTuneName[] = "$VRAX_REPOSITORY_DAT/tune.dat";

// A configuration file larger than this is refused rather than read.
constexpr size_t kMaxFileBytes = size_t{256} << 20;
constexpr int kChunk = 1 << 16;

thread_local std::string g_error;

std::atomic<unsigned> g_temp_counter{0};

std::string Expand(const char* name) {
  const char* expanded = kor_get_logical(name);
  return expanded != nullptr ? std::string(expanded) : std::string(name);
}

int Fail(int status, const std::string& file, int line, const std::string& what) {
  g_error = file;
  if (line > 0) g_error += ":" + std::to_string(line);
  g_error += ": " + what;
  return status;
}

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

int ReadWhole(const std::string& path, std::string* out) {
  KorFile file(kor_openf(path.c_str(), KOR_MODE_READ, 0));
  if (!file.valid()) return Fail(ZELSYS_CONFIG_OPEN, path, 0, "cannot be opened");
  std::string chunk(kChunk, '\0');
  for (;;) {
    const int n = kor_readf(file.get(), chunk.data(), kChunk);
    if (n < 0) return Fail(ZELSYS_CONFIG_READ, path, 0, "cannot be read");
    if (n == 0) return 0;
    if (out->size() + n > kMaxFileBytes) {
      return Fail(ZELSYS_CONFIG_READ, path, 0, "larger than 256 MiB");
    }
    out->append(chunk.data(), n);
  }
}

std::string TempName(const std::string& path) {
  return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++g_temp_counter);
}

int WriteTemp(const std::string& temp, const std::string& text, const std::string& path) {
  KorFile file(kor_openf(temp.c_str(), KOR_O_WRONLY | KOR_O_CREAT | KOR_O_EXCL, KOR_PERM_ALL));
  if (!file.valid()) return Fail(ZELSYS_CONFIG_WRITE, path, 0, "cannot create " + temp);
  for (size_t done = 0; done < text.size();) {
    const int n = static_cast<int>(std::min<size_t>(kChunk, text.size() - done));
    if (kor_writef(file.get(), text.data() + done, n) != n) {
      return Fail(ZELSYS_CONFIG_WRITE, path, 0, "cannot write " + temp);
    }
    done += n;
  }
  if (kor_syncf(file.get()) != 0) return Fail(ZELSYS_CONFIG_WRITE, path, 0, "cannot sync " + temp);
  if (file.Close() != 0) return Fail(ZELSYS_CONFIG_WRITE, path, 0, "cannot close " + temp);
  return 0;
}

// Best effort: a directory that cannot be opened or synced is left as it is.
void SyncDirectory(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  KorFile file(kor_openf(dir.c_str(), KOR_MODE_READ, 0));
  if (file.valid()) kor_syncf(file.get());
}

int WriteAtomically(const std::string& path, const std::string& text) {
  const std::string temp = TempName(path);
  int status = WriteTemp(temp, text, path);
  if (status == 0 && kor_renamef(temp.c_str(), path.c_str()) != 0) {
    status = Fail(ZELSYS_CONFIG_WRITE, path, 0, "cannot rename " + temp + " into place");
  }
  if (status != 0) {
    kor_removef(temp.c_str());
    return status;
  }
  SyncDirectory(path);
  return 0;
}

}  // namespace
}  // namespace zelsys::config

using zelsys::config::Expand;
using zelsys::config::Fail;
using zelsys::config::Problem;

extern "C" int zel_load_tune_data(zel_tune_data* tune) {
  const std::string path = Expand(zelsys::config::kTuneName);
  if (tune == nullptr) return Fail(ZELSYS_CONFIG_INVALID, path, 0, "no tuning record given");
  std::string text;
  if (const int status = zelsys::config::ReadWhole(path, &text)) return status;
  Problem problem;
  zel_tune_data parsed{};
  if (const int status = zelsys::config::ParseTune(text, &parsed, &problem)) {
    return Fail(status, path, problem.line, problem.what);
  }
  *tune = parsed;
  return 0;
}

extern "C" int zel_save_tune_data(const zel_tune_data* tune) {
  const std::string path = Expand(zelsys::config::kTuneName);
  if (tune == nullptr) return Fail(ZELSYS_CONFIG_INVALID, path, 0, "no tuning record given");
  return zelsys::config::WriteAtomically(path, zelsys::config::FormatTune(*tune));
}

extern "C" int zel_load_config_data(zel_tune_data* /*tune*/, zel_config_data* config) {
  const std::string path = Expand(zelsys::config::kConfigName);
  if (config == nullptr) return Fail(ZELSYS_CONFIG_INVALID, path, 0, "no configuration given");
  std::string text;
  if (const int status = zelsys::config::ReadWhole(path, &text)) return status;
  Problem problem;
  if (const int status = zelsys::config::ParseConfig(text, config, &problem)) {
    return Fail(status, path, problem.line, problem.what);
  }
  return 0;
}

extern "C" void zel_free_config_data(zel_config_data* config) {
  if (config == nullptr) return;
  if (config->repositories != nullptr) {
    for (int r = 0; r < config->repository_count; ++r) std::free(config->repositories[r].filesets);
    std::free(config->repositories);
  }
  config->repositories = nullptr;
  config->repository_count = 0;
}

extern "C" int zel_save_config_data(const zel_config_data* config) {
  const std::string path = Expand(zelsys::config::kConfigName);
  if (config == nullptr) return Fail(ZELSYS_CONFIG_INVALID, path, 0, "no configuration given");
  Problem problem;
  if (const int status = zelsys::config::CheckConfig(*config, &problem)) {
    return Fail(status, path, 0, "not saved: " + problem.what);
  }
  return zelsys::config::WriteAtomically(path, zelsys::config::FormatConfig(*config));
}

extern "C" void zel_print_config_data(const zel_config_data* config) {
  if (config == nullptr) {
    std::fputs("# no configuration\n", stdout);
    return;
  }
  const std::string text = zelsys::config::FormatConfig(*config);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

extern "C" const char* zelsys_config_error(void) { return zelsys::config::g_error.c_str(); }
