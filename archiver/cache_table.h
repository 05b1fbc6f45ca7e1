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
// lock, and the tables word of the reader/writer protocol is odd around
// their change of the index (archive/consistency.h). The words of a slot in
// use belong to the filer alone and are written without a lock: each change
// of them is published under the slot word of the point's stripe, with
// atomic stores, so that a reader copies them from one moment; the bytes of
// the tail are stored before the tail length that covers them.
#ifndef ZEL_ARCHIVER_CACHE_TABLE_H
#define ZEL_ARCHIVER_CACHE_TABLE_H

#include <cstdint>
#include <vector>

#include "archive/consistency.h"
#include "archive/format.h"
#include "zelshm.h"

namespace zel::filer {

class CacheTable {
 public:
  // span: the writer's changes of the current call (Take and Release open
  // a tables window in it).
  CacheTable(int repository, rep_entry* rep, WriterSpan* span)
      : repository_(repository), rep_(rep), span_(span), words_(WordsOf(repository)) {}

  int slots() const { return rep_->rep_data->cache_slots; }
  int record_size() const { return rep_->rep_data->cache_record_size; }

  // The slot of point_id by bisection of the index, or -1.
  int Find(int32_t point_id) const;

  // Takes the lowest free slot for image.point_id under the arc-control lock:
  // its header is filled from image (tail length and data zero) before the
  // slot enters the index, so a reader that finds it finds it whole.
  // 0 with *slot; -2013 when the table is full or the point has a slot
  // already; -2105 when a lock cannot be taken.
  int Take(const cache_slot_header& image, int* slot);
  // Whether Take would find a slot for point_id now: 0 or -2013 (nothing
  // is changed). The filer asks before it changes anything in a call.
  int CanTake(int32_t point_id) const;

  // Frees the slot under the arc-control lock: it leaves the index first,
  // then its header and data are zeroed. 0 or -2105.
  int Release(int slot);

  // Puts the table in order after a writer was killed in the middle of a
  // Take or Release, under the arc-control lock: the slots in use are those
  // whose used flag is set and whose header names a point; every other slot
  // is zeroed and marked free; the index is written anew from the slots in
  // use, sorted by point id, with slots_in_use and the free-slot hint.
  // *in_use receives the slots in use. A sound table is left as it was. A
  // table that no cut Take or Release explains (an index out of order or
  // naming a free slot, more than one slot in use outside it, two slots of
  // one point) is not changed: -1023. 0 or -2105.
  int Rebuild(std::vector<int>* in_use);

  cache_slot_header& header(int slot) const { return rep_->cache_headers[slot]; }
  uint8_t* data(int slot) const {
    return rep_->cache_data + static_cast<int64_t>(slot) * record_size();
  }

  // Puts a new record header image into a slot in use (tail length 0) and
  // the file set index. Switching the slot to the next record of the same
  // point holds the arc-control lock: 0 or -2105.
  int Switch(int slot, const RecordHeader& image, int32_t fileset);

  // Stores n bytes of new events into the slot's data block at offset at,
  // beyond the tail that readers may copy.
  void StoreTail(int slot, int32_t at, const char* bytes, int32_t n);

  // Publishes the slot's words after an event (or a flush): where the tail
  // begins, the event count, the newest time and sequence number, the tail
  // length. Readers copy the five from one publication.
  void Publish(int slot, int32_t used, int32_t event_count, const kor_time& last_time,
               int32_t last_sequence, int32_t tail_length);

 private:
  // Whether the index is sound, or what a cut Take or Release leaves: in
  // order by point id (a neighbour repeated), over slots in use, with at
  // most one slot in use outside it.
  bool CutOrSound() const;
  // The free slot and the index position Take would use, or -2013.
  int Placement(int32_t point_id, int* slot, int* position) const;
  void RemoveFromIndex(int slot);
  // The whole header of a slot, stored word by word.
  void StoreHeader(int slot, const cache_slot_header& h);

  int repository_;
  rep_entry* rep_;
  WriterSpan* span_;
  RepositoryWords* words_;
};

}  // namespace zel::filer

#endif  // ZEL_ARCHIVER_CACHE_TABLE_H
