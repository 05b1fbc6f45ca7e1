/*
 * Empties the event queue into a private buffer under the queue lock, then walks the copy entry by
 * entry and adds each value to a digest. Decoding happens after the unlock, so producers wait only
 * for the copy. A malformed entry stops the walk with 12, leaving earlier entries in the digest
 * and *bytes unchanged.
 */
#include "bench/queue_consumer.h"

#include <cstring>

#include "archive/coding.h"
#include "archiver/queue_consumer.h"
#include "write/queue_entry.h"
#include "zeluser.h"

namespace zel::bench {

int QueueConsumer::Drain(Digest* digest, int64_t* bytes) {
  if (zel_lock_rep_queue(repository_) != 0) return -2105;
  entries_.clear();
  const int status = filer::TakeQueuedEntries(repository_, &entries_);
  zel_unlock_rep_queue(repository_);
  if (status != 0) return status;
  const auto length = static_cast<int64_t>(entries_.size());
  for (int64_t at = 0; at < length;) {
    QueueEntryHeader header;
    // The entry's own length must fit in what is left of the buffer, since TakeEntry and the step
    // to the next entry both rely on it.
    if (!header.DecodeFrom(entries_.data() + at, static_cast<size_t>(length - at)).ok() ||
        header.EntryLength() > length - at) {
      return 12;
    }
    const int s = TakeEntry(entries_.data() + at, header.EntryLength(), digest);
    if (s != 0) return s;
    at += header.EntryLength();
  }
  *bytes += length;
  return 0;
}

// One entry of either data type into the digest: the float, and for the
// group the byte array after its int32 length prefix.
int QueueConsumer::TakeEntry(const char* entry, int length, Digest* digest) const {
  // Drain has already decoded this header and bounded the entry, so the result is not examined
  // again.
  QueueEntryHeader header;
  header.DecodeFrom(entry, static_cast<size_t>(length));
  const char* value = entry + kQueueEntryHeaderLength;
  EventView v;
  v.point_id = header.point_id;
  v.time = header.time;
  v.status = header.status;
  if (header.data_length < 4) return 12;
  const uint32_t bits = DecodeFixed32(value);
  std::memcpy(&v.value, &bits, sizeof bits);
  if (header.data_type == group_type_) {
    if (header.data_length < 8) return 12;
    const int32_t n = DecodeInt32(value + 4);
    // The prefix must account for all the remaining data: a 3-byte array has a data_length of 11,
    // 4 for the float and 4 for the prefix.
    if (n < 0 || n != header.data_length - 8) return 12;
    v.has_payload = true;
    v.payload = reinterpret_cast<const unsigned char*>(value + 8);
    v.payload_length = n;
  } else if (header.data_type != float_type_ || header.data_length != 4) {
    return 12;
  }
  digest->Add(v);
  return 0;
}

}  // namespace zel::bench
