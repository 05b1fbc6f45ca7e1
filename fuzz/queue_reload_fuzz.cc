// Fuzz target: the reload of a repository's event queue from save.dat and
// event.dat at the creation of the shared memory.
//
// Input: a 32-bit little-endian length S, then S bytes of save.dat, then
// the bytes of event.dat (S = 0xFFFFFFFF: no save.dat; a length beyond the
// input takes the rest). The queue is reloaded into a repository of a
// 4096-byte ring, as the creation does. Afterwards every queue word must lie
// in its documented range: the state 0, 1 or 2 (1 only with overflow bytes,
// 2 exactly when event.dat gave blocks), queue_read 0 and queue_write inside
// the ring, overflow_used 0 ... 16384, 0 <= disk_read <= disk_write <= the
// length of event.dat; save.dat is gone. A word out of range, a status the
// reload does not document, a crash or a sanitizer report is a finding.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/coding.h"
#include "kor.h"
#include "write/queue_files.h"
#include "zelstatus.h"

namespace {

constexpr int kQueueSize = 4096;

std::string g_dir;

void Check(bool ok) {
  if (!ok) std::abort();
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int h = kor_openf(path.c_str(), KOR_MODE_CREATE, KOR_PERM_ALL);
  Check(h >= 1);
  if (size > 0) Check(kor_pwritef(h, data, static_cast<int>(size), 0) == static_cast<int>(size));
  kor_closef(h);
}

void RemoveDirectory() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = "/tmp/zel-fuzz-reload-" + std::to_string(getpid()) + "/";
  std::filesystem::create_directories(g_dir);
  std::atexit(RemoveDirectory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string save = g_dir + zel::kSaveFileName;
  const std::string event = g_dir + zel::kEventFileName;
  kor_removef(save.c_str());
  size_t at = 0;
  if (size >= 4) {
    const uint32_t length = zel::DecodeFixed32(reinterpret_cast<const char*>(data));
    at = 4;
    if (length != 0xFFFFFFFFu) {
      const size_t n = std::min<size_t>(length, size - at);
      WriteFile(save, data + at, n);
      at += n;
    }
  }
  WriteFile(event, data + at, size - at);
  const int64_t event_length = static_cast<int64_t>(size - at);

  rep_data rep{};
  std::snprintf(rep.rep_path, sizeof rep.rep_path, "%s", g_dir.c_str());
  rep.queue_size = kQueueSize;
  queue_control q;
  std::memset(&q, 0x5a, sizeof q);  // the reload sets every word
  std::vector<uint8_t> ring(kQueueSize, 0xa5), overflow(ZEL_OVERFLOW_QUEUE_SIZE, 0xa5);
  rep_entry entry{};
  entry.rep_data = &rep;
  entry.queue_control = &q;
  entry.primary_queue = ring.data();
  entry.overflow_queue = overflow.data();

  const int status = zel::ReloadEventQueue(entry);
  Check(status == 0 || status == ZEL_SAVE_PRIMARY || status == ZEL_SAVE_READ || status == ZEL_SAVE_OVERFLOW);
  Check(kor_removef(save.c_str()) != 0);  // consumed
  Check(q.queue_state == ZEL_QUEUE_NORMAL || q.queue_state == ZEL_QUEUE_OVERFLOW ||
        q.queue_state == ZEL_QUEUE_DISK);
  Check(q.queue_read == 0);
  Check(q.queue_write >= 0 && q.queue_write < kQueueSize);
  Check(q.overflow_used >= 0 && q.overflow_used <= ZEL_OVERFLOW_QUEUE_SIZE);
  Check(q.queue_state != ZEL_QUEUE_OVERFLOW || q.overflow_used > 0);
  Check((q.queue_state == ZEL_QUEUE_DISK) == (q.disk_write > 0));
  Check(q.disk_read >= 0 && q.disk_read <= q.disk_write && q.disk_write <= event_length);
  Check(q.write_count == 0 && q.disk_switch_count == 0);
  return 0;
}
