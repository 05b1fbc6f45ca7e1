#include "archiver/queue_consumer.h"

#include "connection/connection.h"
#include "connection/locks.h"
#include "write/kor_file.h"
#include "write/queue_entry.h"
#include "write/queue_files.h"

namespace zel::filer {
namespace {

// Appends n bytes of the ring from offset `from`, across the wrap.
void CopyRing(const rep_entry& rep, int32_t from, int32_t n, std::vector<char>* out) {
  const int32_t size = rep.rep_data->queue_size;
  const int32_t first = std::min(n, size - from);
  const char* ring = reinterpret_cast<const char*>(rep.primary_queue);
  out->insert(out->end(), ring + from, ring + from + first);
  out->insert(out->end(), ring, ring + (n - first));
}

int TakeRing(rep_entry& rep, std::vector<char>* out) {
  queue_control& q = *rep.queue_control;
  const int32_t size = rep.rep_data->queue_size;
  if (size <= 0 || q.queue_read < 0 || q.queue_read > size || q.queue_write < 0 ||
      q.queue_write > size) {
    return ZEL_BAD_REPOSITORY;
  }
  const int32_t read = q.queue_read % size;
  const int32_t write = q.queue_write % size;
  const int32_t used = write >= read ? write - read : write - read + size;
  CopyRing(rep, read, used, out);
  q.queue_read = q.queue_write;
  return ZEL_OK;
}

// Takes the unconsumed blocks of event.dat, marking each consumed. A block
// marked consumed already is passed over: after a restart the reload counts
// every whole block and starts disk_read at the first unconsumed one, or at
// 0 when all were consumed. A block that runs past disk_write is damage.
int TakeBlocks(rep_entry& rep, std::vector<char>* out) {
  queue_control& q = *rep.queue_control;
  if (q.queue_state != ZEL_QUEUE_DISK || q.disk_read >= q.disk_write) return ZEL_OK;
  char path[kQueueFilePathSize];
  RepFilePath(*rep.rep_data, kEventFileName, path);
  const KorFile file(path, KOR_MODE_UPDATE, 0);
  if (!file.ok()) return ZEL_EVENT_OPEN;
  while (q.disk_read < q.disk_write) {
    char word[kBlockLengthSize];
    if (!file.ReadAt(q.disk_read, word, sizeof word)) return ZEL_DATA_READ;
    const int32_t length = DecodeInt32(word);
    const int32_t size = length < 0 && length >= -ZEL_OVERFLOW_QUEUE_SIZE ? -length : length;
    if (size <= 0 || size > ZEL_OVERFLOW_QUEUE_SIZE) return ZEL_BAD_ARGUMENT;
    if (int64_t{q.disk_read} + kBlockLengthSize + size > q.disk_write) return ZEL_BAD_ARGUMENT;
    if (length < 0) {
      q.disk_read += size + kBlockLengthSize;
      continue;
    }
    const size_t at = out->size();
    out->resize(at + static_cast<size_t>(length));
    if (!file.ReadAt(q.disk_read + kBlockLengthSize, out->data() + at, length)) {
      out->resize(at);
      return ZEL_DATA_READ;
    }
    EncodeInt32(word, -length);
    if (!file.WriteAt(q.disk_read, word, sizeof word)) return ZEL_EVENT_WRITE;
    q.disk_read += length + kBlockLengthSize;
  }
  return ZEL_OK;
}

void TakeOverflow(rep_entry& rep, std::vector<char>* out) {
  queue_control& q = *rep.queue_control;
  if (q.queue_state == ZEL_QUEUE_NORMAL) return;
  const char* area = reinterpret_cast<const char*>(rep.overflow_queue);
  const int32_t used = std::min<int32_t>(std::max(q.overflow_used, 0), ZEL_OVERFLOW_QUEUE_SIZE);
  out->insert(out->end(), area, area + used);
  q.overflow_used = 0;
  q.disk_read = 0;
  q.disk_write = 0;
  q.queue_state = ZEL_QUEUE_NORMAL;
}

// Files the entries of bytes; counts into result.
int FileEntries(Filer& filer, const std::vector<char>& bytes, ConsumeResult* result) {
  int status = ZEL_OK;
  for (size_t at = 0; at < bytes.size();) {
    QueueEntryHeader header;
    if (!header.DecodeFrom(bytes.data() + at, bytes.size() - at).ok() ||
        static_cast<size_t>(header.EntryLength()) > bytes.size() - at) {
      return ZEL_BAD_ARGUMENT;
    }
    ++result->entries;
    if (status == ZEL_OK) {
      const int s = filer.AppendEncoded(header.point_id, header.data_type, header.time,
                                        header.status, header.substatus,
                                        bytes.data() + at + kQueueEntryHeaderLength,
                                        header.data_length);
      if (s == ZEL_OK) {
        ++result->filed;
      } else if (s == ZEL_BAD_ARGUMENT) {
        ++result->refused;
      } else {
        status = s;
      }
    }
    at += static_cast<size_t>(header.EntryLength());
  }
  return status;
}

}  // namespace

int TakeQueuedEntries(int repository, std::vector<char>* entries) {
  int r = 0;
  if (const int s = CheckRepository32(repository, &r); s != ZEL_OK) return s;
  rep_entry& rep = Repository(r);
  if (const int s = TakeRing(rep, entries); s != ZEL_OK) return s;
  if (const int s = TakeBlocks(rep, entries); s != ZEL_OK) return s;
  TakeOverflow(rep, entries);
  return ZEL_OK;
}

int ConsumeQueue(Filer& filer, ConsumeResult* result) {
  ConsumeResult ignored;
  if (result == nullptr) result = &ignored;
  std::vector<char> entries;
  {
    EventQueueLock lock;
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    if (const int s = TakeQueuedEntries(filer.repository(), &entries); s != ZEL_OK) {
      // What was taken before the failure is filed all the same.
      FileEntries(filer, entries, result);
      return s;
    }
  }
  return FileEntries(filer, entries, result);
}

}  // namespace zel::filer
