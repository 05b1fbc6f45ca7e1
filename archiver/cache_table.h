// cache_table.h - the filer's side of a repository's cache table in shared
// memory: one slot per point with an active record.
//
// The table (docs/file_formats.md, cache slot header):
//   cache_index[0 .. slots_in_use-1]  slot numbers, ascending by the point id
//                                     in the slot header (offset 12)
//   cache_slot_used[s]                1 while slot s is in use, else 0
//   free_slot_hint                    the lowest free slot (S when none)
//   cache_headers[s]                  the header image of the point's active
//                                     record, tail length, file set index
//   cache_data[s]                     R bytes: the record's unwritten tail
// A free slot has an all-zero header and data block.
//
// Structural changes (Take, Release) hold the repository's arc-control
// lock. The words of a slot in use belong to the filer alone and are
// written without a lock, ordered for readers that copy a slot without one
// and check its point id and tail length (the Publish functions).
#ifndef ZEL_ARCHIVER_CACHE_TABLE_H
#define ZEL_ARCHIVER_CACHE_TABLE_H

#include <cstdint>

#include "archive/format.h"
#include "zelshm.h"

namespace zel::filer {

class CacheTable {
 public:
  CacheTable(int repository, rep_entry* rep) : repository_(repository), rep_(rep) {}

  int slots() const { return rep_->rep_data->cache_slots; }
  int record_size() const { return rep_->rep_data->cache_record_size; }

  // The slot of point_id by bisection of the index, or -1.
  int Find(int32_t point_id) const;

  // Takes the lowest free slot for image.point_id under the arc-control lock:
  // its header is filled from image (tail length and data zero) before the
  // slot enters the index, so a reader that finds it finds it whole.
  // 0 with *slot; -2013 when the table is full or the point has a slot
  // already; -2105 when the lock cannot be taken.
  int Take(const cache_slot_header& image, int* slot);

  // Frees the slot under the arc-control lock: it leaves the index first,
  // then its header and data are zeroed. 0 or -2105.
  int Release(int slot);

  cache_slot_header& header(int slot) const { return rep_->cache_headers[slot]; }
  uint8_t* data(int slot) const {
    return rep_->cache_data + static_cast<int64_t>(slot) * record_size();
  }

  // Puts a new record header image into a slot in use (tail length 0 first,
  // then the image, then the file set index). Switching the slot to the
  // next record of the same point holds the arc-control lock: 0 or -2105.
  int Switch(int slot, const RecordHeader& image, int32_t fileset);

  // After the bytes of new events were written into the data block beyond
  // the current tail: the image's count, newest time and sequence, then the
  // tail length with a release store, so that no reader sees a tail length
  // that covers bytes not yet written.
  void PublishAppend(int slot, int32_t event_count, const kor_time& last_time,
                     int32_t last_sequence, int32_t tail_length);

  // After the tail went to arc.dat: tail length 0 first, then the record
  // offset where the (now empty) tail begins.
  void PublishFlush(int slot, int32_t used);

 private:
  void RemoveFromIndex(int slot);

  int repository_;
  rep_entry* rep_;
};

}  // namespace zel::filer

#endif  // ZEL_ARCHIVER_CACHE_TABLE_H
