#include "bench/machine_limits.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bench/harness.h"

namespace zel::bench {
namespace {

constexpr size_t kChunk = 1 << 20;

// Where the byte sums of the reads end up, so they cannot be left out.
volatile uint64_t g_sink = 0;

// A stdio file, closed on destruction.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads one file part; its byte count, or -1. A byte of each piece goes
// into *sink.
int64_t ReadPart(const FilePart& part, char* buffer, uint64_t* sink) {
  File f(std::fopen(part.path.c_str(), "rb"));
  if (!f) return -1;
  std::setvbuf(f.get(), nullptr, _IONBF, 0);
  if (part.offset > 0 && std::fseek(f.get(), static_cast<long>(part.offset), SEEK_SET) != 0) return -1;
  int64_t total = 0;
  size_t n;
  while (part.length < 0 || total < part.length) {
    size_t want = kChunk;
    if (part.length >= 0 && part.length - total < static_cast<int64_t>(want)) {
      want = static_cast<size_t>(part.length - total);
    }
    if ((n = std::fread(buffer, 1, want, f.get())) == 0) break;
    total += static_cast<int64_t>(n);
    *sink += static_cast<unsigned char>(buffer[n - 1]);
  }
  return std::ferror(f.get()) ? -1 : total;
}

int64_t ReadAll(const std::vector<FilePart>& parts, char* buffer, uint64_t* sink) {
  int64_t total = 0;
  for (const FilePart& p : parts) {
    const int64_t n = ReadPart(p, buffer, sink);
    if (n < 0) return -1;
    total += n;
  }
  return total;
}

}  // namespace

FileReadRate PageCacheReadRate(const std::vector<FilePart>& paths, int passes) {
  FileReadRate rate;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  uint64_t sink = 0;
  rate.bytes = ReadAll(paths, buffer.get(), &sink);
  if (rate.bytes <= 0) return rate;
  double best = 0;
  for (int p = 0; p < passes; ++p) {
    Stopwatch w;
    if (ReadAll(paths, buffer.get(), &sink) != rate.bytes) return rate;
    const double s = w.Seconds();
    if (best == 0 || s < best) best = s;
  }
  rate.bytes_per_second = static_cast<double>(rate.bytes) / best;
  g_sink = sink;
  rate.ok = true;
  return rate;
}

double MemoryCopyRate(int64_t bytes, int passes) {
  const size_t n = static_cast<size_t>(bytes);
  std::unique_ptr<char[]> from(new char[n]);
  std::unique_ptr<char[]> to(new char[n]);
  std::memset(from.get(), 1, n);
  std::memset(to.get(), 2, n);
  double best = 0;
  for (int p = 0; p < passes; ++p) {
    Stopwatch w;
    std::memcpy(to.get(), from.get(), n);
    const double s = w.Seconds();
    if (best == 0 || s < best) best = s;
    from[static_cast<size_t>(p) % n] = to[n - 1];  // the copy is used
  }
  return static_cast<double>(bytes) / best;
}

namespace {

int64_t FileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// One lookup's file operations; false when one failed.
bool LookupOnce(const char* key_path, const char* data_path, int64_t key_at[2], int64_t data_at,
                char* buffer, uint64_t* sink) {
  constexpr size_t kNode = 5096, kRecord = 4096;
  const int key = ::open(key_path, O_RDONLY | O_CLOEXEC);
  if (key < 0) return false;
  bool ok = ::flock(key, LOCK_SH | LOCK_NB) == 0;
  ok = ok && ::pread(key, buffer, 4, 0) == 4;
  ok = ok && ::pread(key, buffer, kNode, key_at[0]) > 0;
  *sink += static_cast<unsigned char>(buffer[0]);
  ok = ok && ::pread(key, buffer, kNode, key_at[1]) > 0;
  *sink += static_cast<unsigned char>(buffer[0]);
  const int data = ok ? ::open(data_path, O_RDONLY | O_CLOEXEC) : -1;
  ok = data >= 0 && ::flock(data, LOCK_SH | LOCK_NB) == 0;
  ::flock(key, LOCK_UN);
  ::close(key);
  ok = ok && ::pread(data, buffer, kRecord, data_at) > 0;
  *sink += static_cast<unsigned char>(buffer[0]);
  if (data >= 0) {
    ::flock(data, LOCK_UN);
    ::close(data);
  }
  return ok;
}

}  // namespace

double LookupFileOperationRate(const std::string& key_path, const std::string& data_path,
                               int lookups) {
  const int64_t key_size = FileSize(key_path), data_size = FileSize(data_path);
  if (key_size < 5096 * 2 || data_size < 4096 * 2 || lookups < 1) return 0;
  std::vector<char> buffer(8192);
  uint64_t sink = 0, state = 0x6c6f6f6b7570ull;
  auto next = [&state](int64_t below) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int64_t>((state >> 17) % static_cast<uint64_t>(below));
  };
  Stopwatch clock;
  for (int i = 0; i < lookups; ++i) {
    int64_t key_at[2] = {next(key_size - 5096), next(key_size - 5096)};
    if (!LookupOnce(key_path.c_str(), data_path.c_str(), key_at, next(data_size - 4096),
                    buffer.data(), &sink)) {
      return 0;
    }
  }
  const double seconds = clock.Seconds();
  g_sink = g_sink + sink;
  return seconds > 0 ? lookups / seconds : 0;
}

}  // namespace zel::bench
