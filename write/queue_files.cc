#include "write/queue_files.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "archive/coding.h"
#include "connection/shared_word.h"
#include "write/event_queue.h"
#include "write/kor_file.h"
#include "write/queue_entry.h"
#include "zelstatus.h"

namespace zel {
namespace {

constexpr int kOverflowSize = ZEL_OVERFLOW_QUEUE_SIZE;

// A repository path that may fill its 256 bytes without a zero, terminated.
struct RepPath {
  explicit RepPath(const rep_data& rep) {
    const size_t n = strnlen(rep.rep_path, sizeof rep.rep_path);
    std::memcpy(text, rep.rep_path, n);
    text[n] = '\0';
  }
  char text[sizeof(rep_data{}.rep_path) + 1];
};

// kor_get_logical(rep_path) + name, as the creation opens the queue files.
void ExpandedFilePath(const rep_data& rep, const char* name, char (&out)[kQueueFilePathSize]) {
  const RepPath path(rep);
  std::snprintf(out, sizeof out, "%s%s", kor_get_logical(path.text), name);
}

bool HasQueueRecords(const rep_entry& rep) {
  return rep.rep_data != nullptr && rep.queue_control != nullptr && rep.primary_queue != nullptr &&
         rep.overflow_queue != nullptr && rep.rep_data->queue_size >= 0;
}

// ---- Spill -----------------------------------------------------------------

// Length 0, the bytes, a sync, then the real length over the 0: until the
// last write lands the block reads as unfinished.
bool WriteBlock(const KorFile& file, int64_t at, const uint8_t* bytes, int32_t length) {
  char word[kBlockLengthSize];
  EncodeInt32(word, 0);
  if (!file.WriteAt(at, word, kBlockLengthSize)) return false;
  if (!file.WriteAt(at + kBlockLengthSize, bytes, length)) return false;
  if (!file.Sync()) return false;
  EncodeInt32(word, length);
  return file.WriteAt(at, word, kBlockLengthSize);
}

// ---- Reload ------------------------------------------------------------------

void ClearQueue(rep_entry& rep) {
  std::memset(rep.queue_control, 0, sizeof *rep.queue_control);
  std::memset(rep.primary_queue, 0, static_cast<size_t>(rep.rep_data->queue_size));
  std::memset(rep.overflow_queue, 0, kOverflowSize);
}

// Reads count bytes at offset into area; a part the file does not hold
// whole is wiped again, so nothing of it stays.
bool LoadPart(const KorFile& file, int64_t offset, uint8_t* area, int32_t count) {
  if (file.ReadAt(offset, area, count)) return true;
  std::memset(area, 0, static_cast<size_t>(count));
  return false;
}

int LoadSaveParts(rep_entry& rep, const KorFile& file) {
  queue_control& q = *rep.queue_control;
  char header[kSaveHeaderSize];
  if (!file.ReadAt(0, header, kSaveHeaderSize)) {
    // An empty file promises nothing: a save that ended right after creating it.
    return file.Size() == 0 ? ZEL_OK : ZEL_SAVE_READ;
  }
  const int32_t primary = DecodeInt32(header);
  const int32_t overflow = DecodeInt32(header + 4);
  // The ring always keeps one byte free (a full ring would read as empty),
  // so no save holds queue_size bytes or more of it.
  if (primary < 0 || (primary > 0 && primary >= rep.rep_data->queue_size)) return ZEL_SAVE_PRIMARY;
  if (!LoadPart(file, kSaveHeaderSize, rep.primary_queue, primary)) return ZEL_SAVE_READ;
  q.queue_write = primary;
  if (overflow < 0 || overflow > kOverflowSize) return ZEL_SAVE_OVERFLOW;
  if (!LoadPart(file, int64_t{kSaveHeaderSize} + primary, rep.overflow_queue, overflow)) {
    return ZEL_SAVE_READ;
  }
  q.overflow_used = overflow;
  if (overflow > 0) q.queue_state = ZEL_QUEUE_OVERFLOW;
  return ZEL_OK;
}

// Loads save.dat when it exists, then deletes it.
int LoadSaveFile(rep_entry& rep) {
  char path[kQueueFilePathSize];
  ExpandedFilePath(*rep.rep_data, kSaveFileName, path);
  KorFile file(path, KOR_MODE_READ, 0);
  if (!file.ok()) return ZEL_OK;
  const int status = LoadSaveParts(rep, file);
  file.Close();
  kor_removef(path);
  return status;
}

// Counts the whole blocks of event.dat into disk_read, disk_write and the
// state; stops at the first block that is unfinished, damaged or short.
void ScanEventFile(rep_entry& rep) {
  char path[kQueueFilePathSize];
  ExpandedFilePath(*rep.rep_data, kEventFileName, path);
  const KorFile file(path, KOR_MODE_UPDATE, 0);
  if (!file.ok()) return;
  queue_control& q = *rep.queue_control;
  static thread_local uint8_t block[kOverflowSize];
  bool found_unconsumed = false;
  for (;;) {
    char word[kBlockLengthSize];
    if (!file.ReadAt(q.disk_write, word, kBlockLengthSize)) return;
    const int32_t length = DecodeInt32(word);
    const int64_t size = length < 0 ? -int64_t{length} : int64_t{length};
    if (size == 0 || size > kOverflowSize) return;
    if (q.disk_write + size + kBlockLengthSize > INT32_MAX) return;
    if (!file.ReadAt(q.disk_write + kBlockLengthSize, block, static_cast<int>(size))) return;
    if (length > 0 && !found_unconsumed) {
      q.disk_read = q.disk_write;
      found_unconsumed = true;
    }
    q.queue_state = ZEL_QUEUE_DISK;
    q.disk_write += static_cast<int32_t>(size) + kBlockLengthSize;
  }
}

// ---- Save ------------------------------------------------------------------

// The unconsumed ring bytes from file offset 8 on, in consumption order.
bool WriteRingParts(const KorFile& file, const rep_entry& rep, int32_t read, int32_t write) {
  const int32_t size = rep.rep_data->queue_size;
  if (read == write) return true;
  if (read < write) return file.WriteAt(kSaveHeaderSize, rep.primary_queue + read, write - read);
  const int32_t tail = size - read;
  return file.WriteAt(kSaveHeaderSize, rep.primary_queue + read, tail) &&
         file.WriteAt(int64_t{kSaveHeaderSize} + tail, rep.primary_queue, write);
}

// Whole entries in the bytes [from, from + length) of an area of size
// bytes, read across its end as the ring wraps; counting stops at a header
// that is damaged or at an entry that the bytes do not hold whole.
int CountEntries(const uint8_t* area, int32_t size, int32_t from, int32_t length) {
  int count = 0;
  int64_t at = 0;
  while (length - at >= kQueueEntryHeaderLength) {
    char word[4];
    for (int i = 0; i < 4; ++i) {
      word[i] = static_cast<char>(area[(from + at + QueueEntryHeader::kDataLengthOffset + i) % size]);
    }
    const int32_t data_length = DecodeInt32(word);
    if (data_length < 0 || data_length > kMaxEncodedValue) break;
    at += kQueueEntryHeaderLength + data_length;
    if (at > length) break;
    ++count;
  }
  return count;
}

bool WriteSaveHeader(const KorFile& file, int32_t primary, int32_t overflow) {
  char header[kSaveHeaderSize];
  EncodeInt32(header, primary);
  EncodeInt32(header + 4, overflow);
  return file.WriteAt(0, header, kSaveHeaderSize);
}

}  // namespace

void RepFilePath(const rep_data& rep, const char* name, char (&out)[kQueueFilePathSize]) {
  const RepPath path(rep);
  std::snprintf(out, sizeof out, "%s%s", path.text, name);
}

int SpillOverflow(rep_entry& rep) {
  queue_control& q = *rep.queue_control;
  const int32_t used = q.overflow_used;
  if (used <= 0) return ZEL_OK;
  char path[kQueueFilePathSize];
  RepFilePath(*rep.rep_data, kEventFileName, path);
  const bool fresh = q.queue_state != ZEL_QUEUE_DISK;
  const KorFile file = fresh ? KorFile(path, KOR_MODE_CREATE, KOR_PERM_ALL)
                             : KorFile(path, KOR_MODE_UPDATE, 0);
  if (!file.ok()) return ZEL_EVENT_OPEN;
  if (fresh) kor_chmodf(path, KOR_PERM_ALL);
  const int64_t at = fresh ? 0 : q.disk_write;
  if (at < 0 || at + used + kBlockLengthSize > INT32_MAX) return ZEL_EVENT_WRITE;
  if (!WriteBlock(file, at, rep.overflow_queue, used)) return ZEL_EVENT_WRITE;
  q.queue_state = ZEL_QUEUE_DISK;
  if (fresh) q.disk_read = 0;
  q.disk_write = static_cast<int32_t>(at + used + kBlockLengthSize);
  StoreWord(q.overflow_used, 0);
  return ZEL_OK;
}

int ReloadEventQueue(rep_entry& rep) {
  if (!HasQueueRecords(rep)) return ZEL_BAD_REPOSITORY;
  ClearQueue(rep);
  const int status = LoadSaveFile(rep);
  if (status == ZEL_SAVE_PRIMARY) return status;
  ScanEventFile(rep);
  return status;
}

int SaveEventQueue(const rep_entry& rep, int* entries) {
  if (entries != nullptr) *entries = 0;
  if (!QueueUsable(rep)) return ZEL_BAD_REPOSITORY;
  const queue_control& q = *rep.queue_control;
  const int32_t read = LoadWord(q.queue_read);
  const int32_t write = LoadWord(q.queue_write);
  const int32_t size = rep.rep_data->queue_size;
  const int32_t primary = RingUsed(read, write, size);
  const int32_t overflow = q.queue_state != ZEL_QUEUE_NORMAL ? LoadWord(q.overflow_used) : 0;
  // A drained ring with entries left in the overflow area is still a queue.
  if (primary == 0 && overflow == 0) return ZEL_ALREADY_OPEN;
  char path[kQueueFilePathSize];
  RepFilePath(*rep.rep_data, kSaveFileName, path);
  const KorFile file(path, KOR_MODE_CREATE, KOR_PERM_ALL);
  if (!file.ok()) return ZEL_SAVE_OPEN;
  const bool written = WriteSaveHeader(file, 0, 0) && WriteRingParts(file, rep, read, write) &&
                       file.WriteAt(int64_t{kSaveHeaderSize} + primary, rep.overflow_queue, overflow) &&
                       file.Sync() && WriteSaveHeader(file, primary, overflow);
  if (!written) return ZEL_SAVE_WRITE;
  if (entries != nullptr) {
    *entries = CountEntries(rep.primary_queue, size, read % size, primary) +
               CountEntries(rep.overflow_queue, ZEL_OVERFLOW_QUEUE_SIZE, 0, overflow);
  }
  return ZEL_OK;
}

}  // namespace zel
