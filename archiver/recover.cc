// Taking up the cache slots of a repository's active records when a filer
// opens, whatever moment the writer before it was stopped at (a SIGKILL
// leaves the shared memory and the files as they were at that instant).
// Only the states a cut step leaves are completed or undone; anything else
// is damage (-1023: the archive check must repair it) and is refused
// before it is changed. A read that fails is -1021.
//
// The writer's steps (records.cc, append.cc) and what a cut leaves:
//   record start: the point's record before it closed, then the slot image
//     (count 0), then the record header at the last address, then the data
//     file header with the last address moved, then the previous record's
//     next link, then the key entry, then the first event. A start cut
//     before its key entry is undone: the link from the record before goes
//     back to none (with its newest number), the last address back to the
//     record's place, the record's space is cleared, the slot freed; the
//     next event starts the record again. A start cut after its key entry
//     and before its first event holds none: it is damage, unless the
//     caller files that event again first (resume_empty_records: the
//     archiving process, whose queue still holds it). The record before
//     must be closed and be the one the new record links back to.
//   append: the event's bytes into the tail (or arc.dat), then the slot's
//     words (used, count, newest time, sequence, tail length). The events
//     are counted again from arc.dat up to used and from the tail: what the
//     count words say is not trusted, the bytes must decode exactly.
//   flush: the tail written at used, then tail length 0 and used moved.
//     When the tail length is 0, the events at the front of the slot's data
//     block that also stand byte for byte in arc.dat right after used are a
//     flush cut before used moved, and are taken.
//   close: the tail flushed, the final header, the key entry, the slot
//     freed. A slot whose record is closed on disk just as the slot says
//     (tail 0, the same used length, count and newest time) is freed, and
//     its key entry, if still in the active form, brought up to the header.
// A slot of another file set is left from a shift that closed its records
// and is freed. Whatever a cut write left on disk after the events taken
// is cleared, so that the record reads as zeros beyond its used length.
#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/event_codec.h"
#include "archive/file_io.h"
#include "archiver/filer_impl.h"
#include "zelstatus.h"

namespace zel::filer {
namespace {

bool ValidTime(const kor_time& t) {
  return t.seconds > 0 && t.microseconds >= 0 && t.microseconds <= 999999;
}

// Whole events of one record, each sound and later than the one before.
class EventWalk {
 public:
  explicit EventWalk(const EventLayout& layout) : layout_(layout) {}

  // Takes the events of [from, to): true when they fill it exactly.
  bool Over(const char* record, int32_t from, int32_t to) {
    for (int32_t at = from; at < to;) {
      int32_t length = 0;
      kor_time time{};
      if (!Peek(record, at, to, &length, &time)) return false;
      Take(time);
      at += length;
    }
    return true;
  }

  // Takes the events from `from` on (below `to`) that stand in a and b
  // alike; returns their length.
  int32_t Matching(const char* a, const char* b, int32_t from, int32_t to) {
    int32_t at = from;
    while (at < to) {
      int32_t length = 0;
      kor_time time{};
      if (!Peek(a, at, to, &length, &time) || std::memcmp(a + at, b + at, length) != 0) break;
      Take(time);
      at += length;
    }
    return at - from;
  }

  int32_t count() const { return count_; }
  const kor_time& last() const { return last_; }

 private:
  bool Peek(const char* record, int32_t at, int32_t to, int32_t* length, kor_time* time) const {
    EventFields f;
    if (DecodeEventFields(record, at, to, layout_, &f) != 0 || !ValidTime(f.time)) return false;
    if (count_ > 0 && !kor_time_gt(&f.time, &last_)) return false;
    *length = f.header_length + (f.length > 0 ? f.length : 0);
    *time = f.time;
    return *length > 0;
  }

  void Take(const kor_time& time) {
    ++count_;
    last_ = time;
  }

  EventLayout layout_;
  int32_t count_ = 0;
  kor_time last_{0, 0};
};

// The record at ref when its header is sound and describes image's record.
bool ReadMatching(int handle, const RecordHeader& image, RecordHeader* out) {
  const int64_t at = image.position();
  if (image.self.addr_low < 0 || at < kDataStart) return false;
  if (!ReadStructAt(handle, at, out).ok() || !out->CheckAt(at).ok()) return false;
  return SameRecRef(out->self, image.self) && out->point_id == image.point_id &&
         out->data_type == image.data_type && kor_time_eq(&out->first_time, &image.first_time);
}

// What the open cannot explain as a step cut off is damage.
constexpr int kNeedsCheck = ZEL_DATA_NOT_CLEAN;

}  // namespace

int Filer::Impl::AdoptSlot(int slot, std::unordered_map<int32_t, zel_key_entry>* last_entries) {
  const CacheSlotHeader header(cache.header(slot));
  const RecordHeader image = header.Image();
  const int32_t point = image.point_id;
  // Whatever is completed or undone here is a change of the point's records.
  if (int s = span.Records(point); s != ZEL_OK) return s;
  if (header.fileset_index != active) return cache.Release(slot);  // left by a shift
  auto it = last_entries->find(point);
  const bool has_entry = it != last_entries->end();
  const KeyEntry entry = has_entry ? KeyEntry(it->second) : KeyEntry();
  const bool keyed = has_entry && SameRecRef(entry.record(), image.self);
  // The point's last entry before this record, as a record start finds
  // it: none, or a closed record (the start closes the one before first).
  const bool before_closed = !has_entry || entry.last_time.seconds != -1;
  RecordHeader h;
  if (!keyed && image.position() == files.last_address() &&
      !ReadMatching(files.data(), image, &h)) {
    // A start cut before the record's header reached arc.dat: the slot
    // holds no event yet.
    if (!before_closed || header.tail_length != 0 || image.event_count != 0) return kNeedsCheck;
    return cache.Release(slot);
  }
  if (image.position() > files.last_address() || !ReadMatching(files.data(), image, &h)) {
    return kNeedsCheck;
  }
  if (!keyed && !before_closed) return kNeedsCheck;  // a slot that names another record
  if (!h.is_active()) {
    // A close cut after the final header: the tail was in arc.dat already,
    // and the header is what the slot says. The key entry is still in the
    // active form, or (cut after its update) says what the header says.
    if (!keyed || header.tail_length != 0 || image.used != h.used ||
        image.event_count != h.event_count || !kor_time_eq(&image.last_time, &h.last_time)) {
      return kNeedsCheck;
    }
    const KeyEntry closed = KeyEntry::FromRecordHeader(h);
    if (entry.last_time.seconds != -1) {
      if (!kor_time_eq(&entry.last_time, &h.last_time) || entry.event_count != h.event_count ||
          entry.used != h.used) {
        return kNeedsCheck;
      }
      return cache.Release(slot);
    }
    TablesWindow window(&span);
    if (window.status() != ZEL_OK) return window.status();
    if (KeyUpdate(closed, it->second) != 0) return ZEL_KEY_WRITE;
    it->second = closed;
    return cache.Release(slot);
  }
  // A start cut before its key entry went in: no event is in it yet, and
  // it is undone (the next event starts it again).
  if (!keyed) return UndoStart(slot, h, has_entry ? &entry : nullptr);
  PointState& p = points[point];
  p.slot = slot;
  p.active = true;
  p.has_record = true;
  p.last_record = h;
  p.key = KeyEntry((*last_entries)[point]);
  return Recount(slot, h, &p);
}

int Filer::Impl::UndoStart(int slot, const RecordHeader& h, const KeyEntry* before) {
  const CacheSlotHeader header(cache.header(slot));
  if (header.tail_length != 0 || header.Image().event_count != 0) return kNeedsCheck;
  if (!SameRecRef(h.prev, before != nullptr ? before->record() : kNoRecord)) return kNeedsCheck;
  const int64_t end = h.position() + h.size();
  if (h.position() != files.last_address() && end != files.last_address()) return kNeedsCheck;
  if (before != nullptr) {
    // The link written to the record before goes back to what its close
    // left: none, with its newest number, the one before the new record's
    // first (word 32 of an active record's header on disk).
    RecordHeader previous;
    const int64_t at = DecodeRecRefOffset(before->record());
    if (!ReadStructAt(files.data(), at, &previous).ok() || !previous.CheckAt(at).ok() ||
        previous.point_id != h.point_id || previous.is_active()) {
      return kNeedsCheck;
    }
    if (SameRecRef(previous.next, h.self)) {
      previous.next = {-1, static_cast<int32_t>((static_cast<uint32_t>(h.next.size_high) - 1u) &
                                                static_cast<uint32_t>(kSequenceMask))};
      if (!WriteStructAt(files.data(), at, previous).ok()) return ZEL_DATA_WRITE;
    } else if (previous.next.addr_low != -1) {
      return kNeedsCheck;
    }
  }
  if (end == files.last_address()) {
    // The record's space goes back: nothing was placed after it.
    DataFileHeader& data = files.mutable_header();
    if (!data.SetLastAddress(h.position())) return kNeedsCheck;
    if (int s = files.WriteHeader(); s != ZEL_OK) return s;
  }
  // Beyond the last address the file is as a new record expects it.
  const std::vector<char> zeros(static_cast<size_t>(h.size()), 0);
  if (!WriteExactAt(files.data(), h.position(), zeros.data(), h.size()).ok()) return ZEL_DATA_WRITE;
  return cache.Release(slot);
}

int Filer::Impl::Recount(int slot, const RecordHeader& h, PointState* p) {
  const CacheSlotHeader header(cache.header(slot));
  RecordHeader image = header.Image();
  const int32_t size = h.size();
  const int32_t tail = header.tail_length;
  if (image.used < kRecordHeaderLength || image.used > size || tail < 0 ||
      tail > cache.record_size() || int64_t{image.used} + tail > size) {
    return kNeedsCheck;
  }
  int32_t map_length = 0;
  if (int s = MapLength(h.data_type, &map_length); s != ZEL_OK) return s;
  const EventLayout layout = EventLayout::From(h.layout_flags, map_length);
  if (!layout.valid) return kNeedsCheck;
  std::vector<char> disk(static_cast<size_t>(size));
  if (!ReadRecordAt(files.data(), h.self, disk.data(), size, nullptr).ok()) return ZEL_DATA_READ;
  std::vector<char> record = disk;
  EventWalk walk(layout);
  if (!walk.Over(record.data(), kRecordHeaderLength, image.used)) return kNeedsCheck;
  int32_t used = image.used;
  if (tail > 0) {
    std::memcpy(record.data() + used, cache.data(slot), static_cast<size_t>(tail));
    if (!walk.Over(record.data(), used, used + tail)) return kNeedsCheck;
  } else {
    const int32_t room = std::min(size - used, cache.record_size());
    std::memcpy(record.data() + used, cache.data(slot), static_cast<size_t>(room));
    used += walk.Matching(record.data(), disk.data(), used, used + room);
  }
  // A record without events is one only a caller that files its first
  // event again may take up; refused before anything is changed.
  const int32_t count = walk.count();
  if (count == 0 && !options.resume_empty_records) return kNeedsCheck;
  // Beyond used the record is zeros on disk, as a reader and the archive
  // check expect; a write cut off there (not taken above) is cleared.
  const std::vector<char> zeros(static_cast<size_t>(size - used), 0);
  if (used < size && std::memcmp(disk.data() + used, zeros.data(), zeros.size()) != 0 &&
      !WriteExactAt(files.data(), h.position() + used, zeros.data(),
                    static_cast<int>(zeros.size()))
           .ok()) {
    return ZEL_DATA_WRITE;
  }
  // An active record's header on disk keeps its first event's number.
  const int32_t first_sequence = h.next.size_high;
  const int32_t last_sequence =
      count > 0 ? static_cast<int32_t>((static_cast<uint32_t>(first_sequence) +
                                        static_cast<uint32_t>(count) - 1u) &
                                       static_cast<uint32_t>(kSequenceMask))
                : -1;
  image.used = used;
  image.event_count = count;
  if (count > 0) image.last_time = walk.last();
  image.next = {-1, last_sequence};
  cache.Publish(slot, used, count, image.last_time, last_sequence, tail);
  p->image = image;
  p->tail_length = tail;
  if (count > 0) {
    p->has_events = true;
    p->last_time = walk.last();
    p->last_sequence = last_sequence;
    return ZEL_OK;
  }
  // A start cut after its key entry, before its first event: the point's
  // newest is in its record before, or in an older file set.
  p->first_sequence = first_sequence;
  if (h.prev.addr_low != -1) {
    RecordHeader previous;
    if (!ReadStructAt(files.data(), DecodeRecRefOffset(h.prev), &previous).ok()) {
      return ZEL_DATA_READ;
    }
    p->has_events = previous.event_count > 0;
    p->last_time = previous.last_time;
    p->last_sequence = static_cast<int32_t>((static_cast<uint32_t>(first_sequence) - 1u) &
                                            static_cast<uint32_t>(kSequenceMask));
    return ZEL_OK;
  }
  return look_up_older ? LookUpOlderSets(h.point_id, p) : ZEL_OK;
}

}  // namespace zel::filer
