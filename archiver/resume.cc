// Continuing a repository's active file set after an earlier filer closed
// (or died):
//   1. open its three files and read the headers, which must say what the
//      file set table says (open or marked open, its start, not under a
//      check); the header is marked open (MarkOpen);
//   2. put the cache table in order and take up every slot in use: a step
//      that a killed writer cut off is completed or undone, and each active
//      record's events counted again from arc.dat and the tail (recover.cc);
//   3. walk its key file in key order and keep each point's last two
//      entries (the entries must come in strict key order);
//   4. read each point's last record header, which must agree with its
//      entry, link back to the entry before and on to nothing: a closed
//      one gives the point's newest time and sequence number (word 32); an
//      active one (event count -1) must have the point's cache slot,
//      naming this record in this file set, agreeing with its header, and
//      holding its count of events on disk and in the tail;
//   5. every cache slot in use must be one taken up in step 4;
//   6. the newest of those times is the file set's newest event.
// Anything else is damage (filer.h): Open refuses it with -1023.
// The data file header's close time is cleared with the mark of step 1
// (docs/filer.md).
// A point that is not in the active file set is looked up, at its first
// event, in the other mounted file sets from the newest down, so that its
// times keep rising and its sequence numbers keep counting.
#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "archive/event_codec.h"
#include "archive/file_io.h"
#include "archiver/filer_impl.h"
#include "zelstatus.h"

namespace zel::filer {
namespace {

constexpr int kMaxKeyDepth = 64;

// An in-order walk of a key file that visits each entry. Bounded by the
// depth and by the number of nodes the file can hold, so a damaged file
// ends in -1011, never in a loop.
class KeyWalk {
 public:
  KeyWalk(int handle, int64_t file_length)
      : handle_(handle), node_budget_(file_length / kKeyNodeLength + 1) {}

  template <typename Visit>
  int Run(Visit&& visit) {
    KeyFileHeader header;
    if (!ReadStructAt(handle_, 0, &header).ok()) return ZEL_KEY_SEARCH;
    return Node(header.root, 0, visit);
  }

 private:
  template <typename Visit>
  int Node(int32_t ref, int depth, Visit& visit) {
    if (depth > kMaxKeyDepth || --node_budget_ < 0) return ZEL_KEY_SEARCH;
    auto node = std::make_unique<KeyNode>();
    if (!ReadStructAt(handle_, DecodeNodeRef(ref), node.get()).ok()) return ZEL_KEY_SEARCH;
    for (int i = 0; i <= node->count; ++i) {
      if (!node->is_leaf()) {
        if (int s = Node(node->children[i], depth + 1, visit); s != ZEL_OK) return s;
      }
      if (i < node->count) visit(node->entries[i]);
    }
    return ZEL_OK;
  }

  int handle_;
  int64_t node_budget_;
};

// What the filer takes up must be a state it can continue; anything else
// is damage that the archive check has to mend first.
constexpr int kNeedsCheck = ZEL_DATA_NOT_CLEAN;

bool SameTime(const kor_time& a, const kor_time& b) {
  return a.seconds == b.seconds && a.microseconds == b.microseconds;
}

// Slots in use that name file set f.
int SlotsOf(const rep_entry& rep, int f) {
  int n = 0;
  for (int s = 0; s < rep.rep_data->cache_slots; ++s) {
    n += rep.cache_slot_used[s] != 0 && rep.cache_headers[s].fileset_index == f ? 1 : 0;
  }
  return n;
}

// The events of the active record, on disk up to the slot's used offset
// and then in its tail: exactly the slot's count, the last one at the
// slot's newest time.
bool TailHoldsEvents(int data, const CacheTable& cache, int slot, const RecordHeader& image,
                     int32_t tail_length, int32_t map_length) {
  std::unique_ptr<char[]> record(new char[kMaxRecordSize]());
  const int32_t end = image.used + tail_length;
  if (!ReadExactAt(data, image.position(), record.get(), image.used).ok()) return false;
  std::memcpy(record.get() + image.used, cache.data(slot), static_cast<size_t>(tail_length));
  event_header_info event{};
  int32_t offset = kRecordHeaderLength;
  for (int32_t i = 0; i < image.event_count; ++i) {
    int header_length = 0;
    if (offset >= end || ReadEventHeaderData(record.get(), &event, nullptr, offset, end,
                                             &header_length, map_length) != 0) {
      return false;
    }
    offset += header_length + (event.inline_length > 0 ? event.inline_length : 0);
  }
  return offset == end && (image.event_count == 0 || SameTime(event.time, image.last_time));
}

}  // namespace

// The active record of p, taken up from its cache slot: the slot must name
// this record in this file set with an image that agrees with the header
// on disk, and hold at least one event (a record switch that died before
// its first event leaves none; with resume_empty_records the caller files
// that event again, and AdoptSlot set the point's newest from the records
// before).
int Filer::Impl::TakeUpSlot(const RecordHeader& on_disk, const zel_key_entry& entry,
                            PointState* p) {
  const int slot = cache.Find(on_disk.point_id);
  if (slot < 0) return kNeedsCheck;
  const CacheSlotHeader header(cache.header(slot));
  const RecordHeader image = header.Image();
  if (header.fileset_index != active || !SameRecRef(image.self, on_disk.self) ||
      image.point_id != on_disk.point_id || image.data_type != on_disk.data_type ||
      image.layout_flags != on_disk.layout_flags || !SameRecRef(image.prev, on_disk.prev) ||
      !SameTime(image.first_time, on_disk.first_time) || header.tail_length < 0 ||
      header.tail_length > cache.record_size() || image.used < kRecordHeaderLength ||
      int64_t{image.used} + header.tail_length > on_disk.size() ||
      image.event_count < (options.resume_empty_records ? 0 : 1) || image.next.addr_low != -1 ||
      (image.event_count > 0 && image.last_sequence() < 0)) {
    return kNeedsCheck;
  }
  int32_t map_length = 0;
  if (MapLength(image.data_type, &map_length) != ZEL_OK ||
      !TailHoldsEvents(files.data(), cache, slot, image, header.tail_length, map_length)) {
    return kNeedsCheck;
  }
  p->slot = slot;
  p->active = true;
  p->image = image;
  p->tail_length = header.tail_length;
  p->key = KeyEntry(entry);
  if (image.event_count > 0) {
    p->has_events = true;
    p->last_time = image.last_time;
    p->last_sequence = image.last_sequence();
  }
  return ZEL_OK;
}

namespace {

// The point's newest event in a closed file set, from its last record
// there: *found and p's newest time and number when it has one.
int NewestInSet(const arc_data& set, int32_t point_id, PointState* p, bool* found) {
  char path[300];
  if (!FilesetFilePath(set, "arc.key", path, sizeof path)) return ZEL_OK;
  const KorFile key(path, KOR_MODE_READ, 0);
  if (!key.ok()) return ZEL_OK;  // an unreadable file set holds nothing to continue from
  zel_key_entry entry{};
  const int status = zel_btree_last_search_lock(key.handle(), point_id, &entry);
  if (status == 1) return ZEL_OK;
  if (status < 2 || status > 4) return ZEL_KEY_SEARCH;
  if (!FilesetFilePath(set, "arc.dat", path, sizeof path)) return ZEL_DATA_OPEN;
  const KorFile data(path, KOR_MODE_READ, 0);
  if (!data.ok()) return ZEL_DATA_OPEN;
  RecordHeader h;
  const RecRef ref{entry.addr_low, entry.size_high};
  const int64_t at = DecodeRecRefOffset(ref);
  if (!ReadStructAt(data.handle(), at, &h).ok()) return ZEL_DATA_READ;
  // Closed, the point's, and its last record there (word 32 its newest
  // number, or -1 after the archive check's link repair: go on from 0).
  if (!h.CheckAt(at).ok() || h.point_id != point_id || h.event_count <= 0 ||
      h.next.addr_low != -1) {
    return kNeedsCheck;
  }
  *found = true;
  p->has_events = true;
  p->last_time = h.last_time;
  p->last_sequence = h.last_sequence() < 0 ? -1 : h.last_sequence();
  return ZEL_OK;
}

}  // namespace

int Filer::Impl::OpenActive(int fileset) {
  arc_data set;
  if (int s = CopySet(fileset, &set); s != ZEL_OK) return s;
  if (int s = FilesetFiles::Open(set, &files); s != ZEL_OK) {
    // A header that cannot be read whole or holds no sound last address.
    return s == ZEL_DATA_READ || s == ZEL_BYTE_READ ? kNeedsCheck : s;
  }
  active = fileset;
  // The data file header must say what the file set table says: open (or
  // marked open by a writer that did not close it: its cache table is the
  // one in memory), not under a check, started when the table says so. An
  // end time there is a shift cut after it wrote it, once every record was
  // closed (no slot names the file set): the table still has the file set
  // active, and the mark below takes the end away again.
  const DataFileHeader& h = files.header();
  if ((h.state != kDataClosed && h.state != kDataOpen) ||
      (h.end_time.seconds != 0 && SlotsOf(*rep, fileset) != 0) ||
      !SameTime(h.start_time, set.fileset_start) || h.LastAddress() > files.data_length() ||
      files.byte_end() < kDataStart) {
    return kNeedsCheck;
  }
  started = files.header().start_time.seconds != 0;
  {
    ArchivesHold lock(repository);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    floor = NewestClosedEnd();
  }
  look_up_older = floor.seconds != 0;
  if (int s = MarkOpen(); s != ZEL_OK) return s;
  return ResumePoints();
}

// A point's last record in the active file set, checked against its key
// entry (and, while active, its cache slot) and taken up.
int Filer::Impl::ResumePoint(const zel_key_entry& entry, const zel_key_entry* before) {
  RecordHeader h;
  const RecRef ref{entry.addr_low, entry.size_high};
  if (!IsValidRecRef(ref)) return kNeedsCheck;
  const int64_t at = DecodeRecRefOffset(ref);
  const FormatStatus read = ReadStructAt(files.data(), at, &h);
  if (read.IsShort() && at + static_cast<int64_t>(RecordHeader::kEncodedLength) <= files.data_length()) {
    return ZEL_DATA_READ;  // the file could not be read
  }
  const RecRef previous = before != nullptr ? RecRef{before->addr_low, before->size_high} : kNoRecord;
  // The point's last record: sound at its place below the last address,
  // the one the entry describes, linked to the one before it and to none
  // after it (the next link of a last record holds its sequence number).
  if (!read.ok() || !h.CheckAt(at).ok() || h.point_id != entry.point_id ||
      at + h.size() > files.last_address() || !SameTime(h.first_time, entry.first_time) ||
      h.next.addr_low != -1 || !SameRecRef(h.prev, previous)) {
    return kNeedsCheck;
  }
  PointState& p = points[entry.point_id];
  p.has_record = true;
  p.last_record = h;
  if (entry.last_time.seconds == -1) {
    if (!h.is_active() || entry.event_count != -1) return kNeedsCheck;
    if (int s = TakeUpSlot(h, entry, &p); s != ZEL_OK) return s;
  } else {
    // A last record whose number the archive check's link repair took
    // (word 32 -1) goes on from number 0: the older numbers follow from
    // the newest, as they always do.
    if (h.is_active() || h.event_count < 1 || h.event_count != entry.event_count ||
        h.used != entry.used || !SameTime(h.last_time, entry.last_time)) {
      return kNeedsCheck;
    }
    p.has_events = true;
    p.last_time = h.last_time;
    p.last_sequence = h.last_sequence() < 0 ? -1 : h.last_sequence();
  }
  if (p.has_events) {
    if (!has_events || kor_time_gt(&p.last_time, &newest)) newest = p.last_time;
    has_events = true;
  }
  return ZEL_OK;
}

int Filer::Impl::ResumePoints() {
  // What a killed writer left cut off is completed or undone first.
  {
    std::unordered_map<int32_t, zel_key_entry> last_entries;
    KeyWalk walk(files.key(), kor_lseek64(files.key(), 0, 0, 2));
    if (walk.Run([&](const zel_key_entry& e) { last_entries[e.point_id] = e; }) != ZEL_OK) {
      return kNeedsCheck;
    }
    std::vector<int> in_use;
    if (int s = cache.Rebuild(&in_use); s != ZEL_OK) return s;
    for (int slot : in_use) {
      if (int s = AdoptSlot(slot, &last_entries); s != ZEL_OK) return s;
    }
  }
  // Each point's last two entries in key order, the entries in strict key
  // order.
  struct LastTwo {
    zel_key_entry last{};
    zel_key_entry before{};
    bool has_before = false;
  };
  std::unordered_map<int32_t, LastTwo> entries;
  bool ordered = true;
  bool first = true;
  zel_key_entry previous{};
  KeyWalk walk(files.key(), kor_lseek64(files.key(), 0, 0, 2));
  const int walked = walk.Run([&](const zel_key_entry& e) {
    if (!first && (e.point_id < previous.point_id ||
                   (e.point_id == previous.point_id && !kor_time_gt(&e.first_time, &previous.first_time)))) {
      ordered = false;
    }
    first = false;
    previous = e;
    auto [it, inserted] = entries.try_emplace(e.point_id);
    if (!inserted) {
      it->second.before = it->second.last;
      it->second.has_before = true;
    }
    it->second.last = e;
  });
  if (walked != ZEL_OK || !ordered) return kNeedsCheck;
  for (const auto& [id, two] : entries) {
    if (id <= 0) return kNeedsCheck;
    if (int s = ResumePoint(two.last, two.has_before ? &two.before : nullptr); s != ZEL_OK) return s;
  }
  // Every slot in use is the slot of an active record taken up: a slot
  // left by a record switch that did not finish names a record that the
  // key file does not have.
  for (int k = 0; k < rep->cache_control->slots_in_use; ++k) {
    const int32_t slot = rep->cache_index[k];
    auto it = points.find(rep->cache_headers[slot].point_id);
    if (it == points.end() || !it->second.active || it->second.slot != slot) return kNeedsCheck;
  }
  return ZEL_OK;
}

int Filer::Impl::LookUpOlderSets(int32_t point_id, PointState* p) {
  std::vector<arc_data> sets;
  {
    ArchivesHold lock(repository);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    for (int f = 0; f < rep->rep_data->fileset_count; ++f) {
      const arc_data& set = rep->arc_data[f];
      if (f != active && (set.fileset_flags & ZEL_FILESET_MOUNTED) != 0 &&
          set.fileset_path[0] != '\0') {
        sets.push_back(set);
      }
    }
  }
  std::sort(sets.begin(), sets.end(), [](const arc_data& a, const arc_data& b) {
    return kor_time_gt(&a.fileset_start, &b.fileset_start) != 0;
  });
  for (const arc_data& set : sets) {
    bool found = false;
    if (int s = NewestInSet(set, point_id, p, &found); s != ZEL_OK || found) return s;
  }
  return ZEL_OK;
}

}  // namespace zel::filer
