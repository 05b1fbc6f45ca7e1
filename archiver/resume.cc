// Continuing a repository's active file set after an earlier filer closed:
//   1. open its three files and read the headers;
//   2. walk its key file in key order and keep each point's last entry;
//   3. read each point's last record header: a closed one gives the point's
//      newest time and sequence number (word 32); an active one (event
//      count -1) must have the point's cache slot, naming this record in
//      this file set, whose image gives the count, newest time, sequence
//      and tail;
//   4. the newest of those times is the file set's newest event.
// A point that is not in the active file set is looked up, at its first
// event, in the other mounted file sets from the newest down, so that its
// times keep rising and its sequence numbers keep counting.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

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

// The active record of p, taken up from its cache slot; -1021 when the slot
// is missing or does not describe the record.
int TakeUpSlot(const CacheTable& cache, int active, const RecordHeader& on_disk,
               const zel_key_entry& entry, PointState* p) {
  const int slot = cache.Find(on_disk.point_id);
  if (slot < 0) return ZEL_DATA_READ;
  const CacheSlotHeader header(cache.header(slot));
  const RecordHeader image = header.Image();
  if (header.fileset_index != active || !SameRecRef(image.self, on_disk.self) ||
      header.tail_length < 0 || header.tail_length > cache.record_size() ||
      image.used < kRecordHeaderLength ||
      int64_t{image.used} + header.tail_length > on_disk.size() || image.event_count < 0) {
    return ZEL_DATA_READ;
  }
  p->slot = slot;
  p->active = true;
  p->image = image;
  p->tail_length = header.tail_length;
  p->key = KeyEntry(entry);
  p->has_events = image.event_count > 0;
  p->last_time = image.last_time;
  p->last_sequence = image.last_sequence();
  return ZEL_OK;
}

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
  if (!ReadStructAt(data.handle(), DecodeRecRefOffset(ref), &h).ok() || h.event_count <= 0) {
    return ZEL_DATA_READ;
  }
  *found = true;
  p->has_events = true;
  p->last_time = h.last_time;
  p->last_sequence = h.last_sequence();
  return ZEL_OK;
}

}  // namespace

int Filer::Impl::OpenActive(int fileset) {
  arc_data set;
  if (int s = CopySet(fileset, &set); s != ZEL_OK) return s;
  if (int s = FilesetFiles::Open(set, &files); s != ZEL_OK) return s;
  active = fileset;
  started = files.header().start_time.seconds != 0;
  {
    ArchivesHold lock(repository);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    floor = NewestClosedEnd();
  }
  look_up_older = floor.seconds != 0;
  return ResumePoints();
}

int Filer::Impl::ResumePoints() {
  std::unordered_map<int32_t, zel_key_entry> last_entries;
  KeyWalk walk(files.key(), kor_lseek64(files.key(), 0, 0, 2));
  if (int s = walk.Run([&](const zel_key_entry& e) { last_entries[e.point_id] = e; });
      s != ZEL_OK) {
    return s;
  }
  for (const auto& [id, entry] : last_entries) {
    RecordHeader h;
    const RecRef ref{entry.addr_low, entry.size_high};
    if (!ReadStructAt(files.data(), DecodeRecRefOffset(ref), &h).ok()) return ZEL_DATA_READ;
    PointState& p = points[id];
    p.has_record = true;
    p.last_record = h;
    if (h.is_active()) {
      if (int s = TakeUpSlot(cache, active, h, entry, &p); s != ZEL_OK) return s;
    } else {
      p.has_events = h.event_count > 0;
      p.last_time = h.last_time;
      p.last_sequence = h.last_sequence();
    }
    if (p.has_events && (!has_events || kor_time_gt(&p.last_time, &newest))) newest = p.last_time;
    has_events = has_events || p.has_events;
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
