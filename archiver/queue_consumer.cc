// The archiving process's side of the event queue: peek, file, commit.
#include "archiver/queue_consumer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "connection/connection.h"
#include "connection/locks.h"
#include "write/kor_file.h"
#include "write/queue_entry.h"
#include "write/queue_files.h"

namespace zel::filer {
namespace {

// Checks the shared control words before they are used as offsets. A position equal to size is
// accepted because the code that uses it reduces it modulo size, and size > 0 keeps that division
// valid.
bool RingSound(const rep_entry& rep) {
  const queue_control& q = *rep.queue_control;
  const int32_t size = rep.rep_data->queue_size;
  return size > 0 && q.queue_read >= 0 && q.queue_read <= size && q.queue_write >= 0 &&
         q.queue_write <= size;
}

void PeekRing(const rep_entry& rep, QueuePeek* out) {
  const queue_control& q = *rep.queue_control;
  const int32_t size = rep.rep_data->queue_size;
  const int32_t read = q.queue_read % size;
  const int32_t write = q.queue_write % size;
  // Equal positions mean an empty ring. With size 100, read 90 and write 20, used is 30: the first
  // copy takes 10 bytes up to the ring's end, the second takes 20 from its start.
  const int32_t used = write >= read ? write - read : write - read + size;
  const int32_t first = std::min(used, size - read);
  const char* ring = reinterpret_cast<const char*>(rep.primary_queue);
  out->entries.insert(out->entries.end(), ring + read, ring + read + first);
  out->entries.insert(out->entries.end(), ring, ring + (used - first));
  out->ring_from = read;
  out->ring_bytes = used;
}

// The unconsumed blocks of event.dat from disk_read, up to budget bytes.
// Sets *all when every block up to disk_write was copied.
int PeekBlocks(const rep_entry& rep, int64_t budget, QueuePeek* out, bool* all) {
  const queue_control& q = *rep.queue_control;
  *all = true;
  // With no blocks to read, *all stays true, so PeekQueue goes on to the overflow area.
  if (q.queue_state != ZEL_QUEUE_DISK || q.disk_read >= q.disk_write) return ZEL_OK;
  char path[kQueueFilePathSize];
  RepFilePath(*rep.rep_data, kEventFileName, path);
  const KorFile file(path, KOR_MODE_READ, 0);
  if (!file.ok()) {
    *all = false;
    return ZEL_EVENT_OPEN;
  }
  int64_t copied = 0;
  for (int32_t at = q.disk_read; at < q.disk_write;) {
    // The budget is tested between blocks, so the last one may exceed it. With a budget of 10 and
    // blocks of 6 bytes, two are copied (12 bytes) and the third waits. Blocks already consumed
    // add nothing to copied.
    if (copied > 0 && copied >= budget) {
      *all = false;
      return ZEL_OK;
    }
    *all = false;
    // *all is false from here until the block is recorded, so an early return keeps the newer
    // overflow entries from being taken ahead of this block.
    char word[kBlockLengthSize];
    if (!file.ReadAt(at, word, sizeof word)) return ZEL_DATA_READ;
    const int32_t length = DecodeInt32(word);
    // A zero length is no valid block, and the bounds keep the negation and the span below from
    // overflowing.
    if (length == 0 || length < -ZEL_OVERFLOW_QUEUE_SIZE || length > ZEL_OVERFLOW_QUEUE_SIZE) {
      return ZEL_BAD_ARGUMENT;
    }
    const int32_t span = kBlockLengthSize + (length > 0 ? length : -length);
    if (int64_t{at} + span > q.disk_write) return ZEL_BAD_ARGUMENT;  // runs past the written end
    QueuePeek::Block block{at, length > 0 ? length : 0, span, length < 0};
    if (length > 0) {
      const size_t end = out->entries.size();
      out->entries.resize(end + static_cast<size_t>(length));
      if (!file.ReadAt(at + kBlockLengthSize, out->entries.data() + end, length)) {
        // Drops the unread space again: entries must hold exactly the ring bytes plus the lengths
        // of the recorded blocks, since CommitQueue and PartEnd count by those lengths.
        out->entries.resize(end);
        return ZEL_DATA_READ;
      }
      copied += length;
    }
    // Consumed blocks are recorded too, with length 0, so that the commit can move disk_read
    // across them.
    out->blocks.push_back(block);
    at += span;
    *all = at >= q.disk_write;
  }
  return ZEL_OK;
}

void PeekOverflow(const rep_entry& rep, QueuePeek* out) {
  const queue_control& q = *rep.queue_control;
  if (q.queue_state == ZEL_QUEUE_NORMAL) return;
  const char* area = reinterpret_cast<const char*>(rep.overflow_queue);
  // Clamped because the count comes from shared memory and sizes a copy out of a fixed area.
  const int32_t used = std::clamp<int32_t>(q.overflow_used, 0, ZEL_OVERFLOW_QUEUE_SIZE);
  out->entries.insert(out->entries.end(), area, area + used);
  out->took_overflow = true;
  out->overflow_bytes = used;
}

// Marks the block at offset consumed: its length word becomes -length.
int MarkConsumed(const rep_entry& rep, int32_t offset, int32_t length) {
  char path[kQueueFilePathSize];
  RepFilePath(*rep.rep_data, kEventFileName, path);
  const KorFile file(path, KOR_MODE_UPDATE, 0);
  if (!file.ok()) return ZEL_EVENT_OPEN;
  char word[kBlockLengthSize];
  EncodeInt32(word, -length);
  return file.WriteAt(offset, word, sizeof word) ? ZEL_OK : ZEL_EVENT_WRITE;
}

// The overflow part of a peek, done: taken from the area, or from the block
// the area became when the producers spilled it since the peek.
int CommitOverflow(rep_entry& rep, const QueuePeek& peek, int32_t part) {
  queue_control& q = *rep.queue_control;
  char* area = reinterpret_cast<char*>(rep.overflow_queue);
  // An unchanged disk_write means the area was not spilled, though producers may have appended to
  // it. With 300 bytes used and 200 done, the remaining 100 move to the front; the ranges can
  // overlap, hence memmove.
  if (q.disk_write == peek.disk_write) {
    const int32_t used = std::clamp<int32_t>(q.overflow_used, 0, ZEL_OVERFLOW_QUEUE_SIZE);
    const int32_t rest = std::max(used - part, 0);
    std::memmove(area, area + part, static_cast<size_t>(rest));
    q.overflow_used = rest;
    return ZEL_OK;
  }
  // A spilled area became the block at the old disk_write. It can be taken only if its whole
  // peeked part is done and disk_read has reached it, that is, all earlier blocks are gone.
  if (part != peek.overflow_bytes || q.disk_read != peek.disk_write) return ZEL_OK;
  char path[kQueueFilePathSize];
  RepFilePath(*rep.rep_data, kEventFileName, path);
  const KorFile file(path, KOR_MODE_READ, 0);
  char word[kBlockLengthSize];
  if (!file.ok() || !file.ReadAt(q.disk_read, word, sizeof word) || DecodeInt32(word) != part) {
    return ZEL_OK;  // a block with more in it: it is peeked again later
  }
  // Marked before disk_read moves: if the process dies in between, the next peek finds a negative
  // length and passes over the block instead of filing it twice.
  if (int s = MarkConsumed(rep, q.disk_read, part); s != ZEL_OK) return s;
  q.disk_read += kBlockLengthSize + part;
  return ZEL_OK;
}

// Files the entries of bytes; *done = the bytes filed or refused, from the
// front. 12 for a damaged entry (at *done), or the first filing status
// other than a refusal (at *done).
int FileEntries(Filer& filer, const std::vector<char>& bytes, ConsumeResult* result,
                int64_t* done) {
  *done = 0;
  for (size_t at = 0; at < bytes.size();) {
    QueueEntryHeader header;
    // The length is checked for being negative before EntryLength() is used, and the whole entry
    // must fit in what is left.
    if (!header.DecodeFrom(bytes.data() + at, bytes.size() - at).ok() || header.data_length < 0 ||
        static_cast<size_t>(header.EntryLength()) > bytes.size() - at) {
      return ZEL_BAD_ARGUMENT;
    }
    const int s = filer.AppendEncoded(header.point_id, header.data_type, header.time,
                                      header.status, header.substatus,
                                      bytes.data() + at + kQueueEntryHeaderLength,
                                      header.data_length);
    // A refusal by the filer counts as handled and the loop goes on, so ZEL_BAD_ARGUMENT returned
    // from this function means a damaged entry. Any other status stops here with *done still
    // before this entry.
    if (s != ZEL_OK && s != ZEL_BAD_ARGUMENT) return s;
    ++result->entries;
    ++(s == ZEL_OK ? result->filed : result->refused);
    at += static_cast<size_t>(header.EntryLength());
    *done = static_cast<int64_t>(at);
  }
  return ZEL_OK;
}

}  // namespace

// Parts are half-open. With a ring of 100 bytes, a block of 50 and an overflow part of 20, byte 99
// gives 100, byte 100 gives 150 and byte 160 gives 170.
int64_t QueuePeek::PartEnd(int64_t at) const {
  int64_t end = ring_bytes;
  if (at < end) return end;
  for (const Block& b : blocks) {
    end += b.length;
    if (at < end) return end;
  }
  return end + overflow_bytes;
}

int PeekQueue(int repository, int64_t block_bytes, QueuePeek* out) {
  *out = QueuePeek{};
  int r = 0;
  if (const int s = CheckRepository32(repository, &r); s != ZEL_OK) return s;
  const rep_entry& rep = Repository(r);
  if (!RingSound(rep)) return ZEL_BAD_REPOSITORY;
  // Kept so that CommitOverflow can tell whether the overflow area was spilled since the peek.
  out->disk_write = rep.queue_control->disk_write;
  out->state = rep.queue_control->queue_state;
  PeekRing(rep, out);
  bool all = false;
  if (const int s = PeekBlocks(rep, block_bytes, out, &all); s != ZEL_OK) return s;
  // The overflow area is newer than the blocks, so it is taken only when none of them was left
  // behind.
  if (all) PeekOverflow(rep, out);
  return ZEL_OK;
}

int CommitQueue(int repository, const QueuePeek& peek, int64_t done) {
  int r = 0;
  if (const int s = CheckRepository32(repository, &r); s != ZEL_OK) return s;
  rep_entry& rep = Repository(r);
  if (!RingSound(rep)) return ZEL_BAD_REPOSITORY;
  queue_control& q = *rep.queue_control;
  const int32_t ring = static_cast<int32_t>(std::min<int64_t>(done, peek.ring_bytes));
  // The position is computed from the peek's start, not from the current queue_read, and wraps at
  // size: from 90 with 30 bytes done in a ring of 100 it becomes 20.
  if (ring > 0) q.queue_read = (peek.ring_from + ring) % rep.rep_data->queue_size;
  int64_t left = done - ring;
  int status = ZEL_OK;
  // Stays true only while everything older has been taken completely; the first part left behind
  // stops the commit there and keeps the order.
  bool whole = ring == peek.ring_bytes;
  for (const QueuePeek::Block& b : peek.blocks) {
    // Besides being fully done, the block must still be the next one in event.dat. A consumed
    // block has length 0 and so passes even when left is 0.
    if (!whole || left < b.length || q.disk_read != b.offset) {
      whole = false;
      break;
    }
    // A consumed block must not be marked again: its recorded length is 0, and writing that would
    // replace the length word with a value PeekBlocks takes for damage.
    if (!b.consumed && (status = MarkConsumed(rep, b.offset, b.length)) != ZEL_OK) {
      whole = false;
      break;
    }
    q.disk_read = b.offset + b.span;
    left -= b.length;
  }
  if (whole && peek.took_overflow) {
    const int32_t part = static_cast<int32_t>(std::min<int64_t>(left, peek.overflow_bytes));
    if (part > 0) status = CommitOverflow(rep, peek, part);
  }
  // Empty: the ring, the overflow area and, in state 2, event.dat (the
  // disk words mean nothing in another state).
  const int32_t size = rep.rep_data->queue_size;
  const bool empty = q.queue_read % size == q.queue_write % size && q.overflow_used <= 0 &&
                     (q.queue_state != ZEL_QUEUE_DISK || q.disk_read >= q.disk_write);
  if (q.queue_state != ZEL_QUEUE_NORMAL && empty) {
    // The two positions may be equal only modulo size, such as 0 and size; this makes them the
    // same value.
    q.queue_read = q.queue_write;
    q.overflow_used = 0;
    q.disk_read = 0;
    q.disk_write = 0;
    q.queue_state = ZEL_QUEUE_NORMAL;
  }
  return status;
}

// Returns 0 for a bad repository or damaged ring words as well, so 0 does not prove that the queue
// is empty.
int64_t QueuedBytes(int repository) {
  int r = 0;
  if (CheckRepository32(repository, &r) != ZEL_OK || !RingSound(Repository(r))) return 0;
  const rep_entry& rep = Repository(r);
  const queue_control& q = *rep.queue_control;
  const int32_t size = rep.rep_data->queue_size;
  int64_t used = (q.queue_write % size) - (q.queue_read % size);
  if (used < 0) used += size;
  if (q.queue_state != ZEL_QUEUE_NORMAL) used += std::max(q.overflow_used, 0);
  if (q.queue_state == ZEL_QUEUE_DISK && q.disk_write > q.disk_read) {
    used += int64_t{q.disk_write} - q.disk_read;  // length words included
  }
  return used;
}

int TakeQueuedEntries(int repository, std::vector<char>* entries) {
  QueuePeek peek;
  const int status = PeekQueue(repository, std::numeric_limits<int64_t>::max(), &peek);
  // Commits even after a failed peek, because the parts copied before the failure are handed to
  // the caller and must not stay queued.
  const int commit = CommitQueue(repository, peek, static_cast<int64_t>(peek.entries.size()));
  entries->insert(entries->end(), peek.entries.begin(), peek.entries.end());
  return status != ZEL_OK ? status : commit;
}

int ConsumeQueue(Filer& filer, ConsumeResult* result) {
  ConsumeResult ignored;
  if (result == nullptr) result = &ignored;
  QueuePeek peek;
  int peek_status = ZEL_OK;
  {
    // The lock is held for this scope only, so filing below runs without it.
    EventQueueLock lock;
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    peek_status = PeekQueue(filer.repository(), kPeekBlockBytes, &peek);
  }
  int64_t done = 0;
  const int status = FileEntries(filer, peek.entries, result, &done);
  int64_t commit = done;
  if (status == ZEL_BAD_ARGUMENT) {
    // Example: damage at byte 400 of a 1000-byte ring part commits 1000 bytes and counts 600 as
    // dropped, while the blocks after it stay queued.
    commit = peek.PartEnd(done);
    result->dropped_bytes += commit - done;
  }
  int commit_status = ZEL_OK;
  // Also with nothing to take: a queue left in another state than 0 but
  // empty goes back to state 0.
  if (commit > 0 || peek.state != ZEL_QUEUE_NORMAL) {
    EventQueueLock lock;
    // Entries filed above stay queued in this case and are peeked again by the next call.
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    // Both counts are taken under the same lock as the commit, so their difference is what the
    // commit removed, length words of blocks included.
    const int64_t before = QueuedBytes(filer.repository());
    commit_status = CommitQueue(filer.repository(), peek, commit);
    result->bytes += before - QueuedBytes(filer.repository());
  }
  result->queue_status = peek_status != ZEL_OK ? peek_status : commit_status;
  // A filing status outranks the queue's, and above, the peek's outranks the commit's;
  // queue_status still reports event.dat trouble when filing failed too.
  return status != ZEL_OK ? status : result->queue_status;
}

}  // namespace zel::filer
