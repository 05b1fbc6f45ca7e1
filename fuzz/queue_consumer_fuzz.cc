// Fuzz target: the queue consumer's taking and parsing of queued entries,
// and the filing of what it parses.
//
// Input, laid into the queue of the filed repository (fuzz/filed_repository.h,
// put back to its snapshot first): 36 bytes of queue_control, the 4096
// bytes of the ring, a 32-bit little-endian count V and V bytes of the
// overflow area (at most 16384), then the bytes of event.dat; a short input
// leaves the rest zero. A filer is opened on the repository and the queue
// consumed into it. The result must add up (entries filed and refused are
// among those taken), and a consumption that returns 0 leaves the ring
// empty and the queue in state 0 (with its overflow and disk words cleared
// when it was in state 1 or 2). A crash, a hang or a sanitizer report is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "archive/coding.h"
#include "archiver/filer.h"
#include "archiver/queue_consumer.h"
#include "fuzz/filed_repository.h"
#include "kor.h"
#include "zelstatus.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Copies up to n bytes of the input into area; returns the bytes taken.
size_t Take(const uint8_t* data, size_t size, size_t at, void* area, size_t n) {
  const size_t have = at < size ? std::min(n, size - at) : 0;
  std::memset(area, 0, n);
  if (have > 0) std::memcpy(area, data + at, have);
  return have;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zel::fuzz::FiledRepository& repository = zel::fuzz::ProcessRepository();
  repository.Restore();
  rep_entry& rep = repository.Repository();
  size_t at = 0;
  at += Take(data, size, at, rep.queue_control, sizeof(queue_control));
  at += Take(data, size, at, rep.primary_queue, static_cast<size_t>(rep.rep_data->queue_size));
  char word[4] = {};
  at += Take(data, size, at, word, sizeof word);
  const size_t overflow = std::min<size_t>(zel::DecodeFixed32(word), ZEL_OVERFLOW_QUEUE_SIZE);
  at += Take(data, size, at, rep.overflow_queue, overflow);
  const std::string event = repository.RepDir() + "event.dat";
  const int h = kor_openf(event.c_str(), KOR_MODE_CREATE, KOR_PERM_ALL);
  Check(h >= 1);
  const int rest = static_cast<int>(size - at);
  if (rest > 0) Check(kor_pwritef(h, data + at, rest, 0) == rest);
  kor_closef(h);

  const int32_t state = rep.queue_control->queue_state;
  zel::filer::FilerOptions options;
  options.record_size = 256;
  options.tail_size = 40;
  std::unique_ptr<zel::filer::Filer> filer;
  Check(zel::filer::Filer::Open(0, options, &filer) == 0);  // the snapshot is sound
  zel::filer::ConsumeResult result;
  const int status = zel::filer::ConsumeQueue(*filer, &result);
  Check(result.filed >= 0 && result.refused >= 0 && result.filed + result.refused <= result.entries);
  if (status == 0) {
    const queue_control& q = *rep.queue_control;
    Check(q.queue_state == ZEL_QUEUE_NORMAL && q.queue_read == q.queue_write);
    // The overflow and disk words belong to states 1 and 2.
    if (state != ZEL_QUEUE_NORMAL) Check(q.overflow_used == 0 && q.disk_read == 0 && q.disk_write == 0);
  }
  filer->Close();
  return 0;
}
