// A point's records: starting the active record, writing its cached tail,
// closing it. Each is a change of the point's records word (its readers
// read again; archive/consistency.h), and each key write a change of the
// tables word. Within the change the order still leaves every step sound
// for a reader that comes after a crash (docs/filer.md):
//   start: the cache slot first (a reader that meets the new record with
//          its event count -1 must find the slot), then the record header
//          and the data file's last address, then the previous record's
//          next link, last the key entry that makes the record findable;
//          the change ends after the record's first event is in place;
//   flush: the tail bytes into arc.dat, then the slot's words: tail length
//          0 and the new offset where the tail begins;
//   close: the tail, then the final header with the real event count, then
//          the key entry with the last event time; the slot goes last.
#include "archive/file_io.h"
#include "archiver/filer_impl.h"
#include "zelstatus.h"
#include "zelsys.h"

namespace zel::filer {

int Filer::Impl::StartRecord(int32_t point_id, PointState* p, const EncodedEvent& e) {
  if (int s = span.Records(point_id); s != ZEL_OK) return s;
  RecordHeader h;
  if (!EncodeRecRef(files.NextRecordOffset(), options.record_size, &h.self)) return ZEL_SHIFT_SIZE;
  h.used = kRecordHeaderLength;
  h.point_id = point_id;
  h.data_type = e.data_type;
  h.layout_flags = options.layout_flags;
  h.event_count = -1;
  h.next = {-1, e.sequence};
  h.prev = p->has_record ? p->last_record.self : kNoRecord;
  h.first_time = e.time;
  h.last_time = {-1, 0};

  RecordHeader image = h;  // as the record will read, before its first event
  image.event_count = 0;
  image.next = {-1, -1};
  if (p->slot >= 0) {
    if (int s = cache.Switch(p->slot, image, active); s != ZEL_OK) return s;
  } else {
    CacheSlotHeader slot;
    slot.SetImage(image);
    slot.fileset_index = active;
    if (int s = cache.Take(slot, &p->slot); s != ZEL_OK) return s;
  }
  p->image = image;
  p->tail_length = 0;
  p->active = true;

  if (int s = files.AppendRecord(h); s != ZEL_OK) return s;
  if (p->has_record) {
    if (int s = LinkPrevious(p, h.self); s != ZEL_OK) return s;
  }
  const KeyEntry key = KeyEntry::FromRecordHeader(h);
  {
    TablesWindow window(&span);
    if (window.status() != ZEL_OK) return window.status();
    if (int s = KeyInsert(key); s != ZEL_OK) return s;
  }
  p->key = key;
  p->last_record = h;
  p->has_record = true;
  return ZEL_OK;
}

int Filer::Impl::LinkPrevious(PointState* p, RecRef next) {
  RecordHeader previous = p->last_record;
  previous.next = next;
  if (!WriteStructAt(files.data(), previous.position(), previous).ok()) return ZEL_DATA_WRITE;
  p->last_record = previous;
  return ZEL_OK;
}

int Filer::Impl::KeyInsert(const zel_key_entry& key) {
  if (journal != nullptr) journal->tag = active;
  return zel_btree_insert_journal(files.key(), &key, journal);
}

int Filer::Impl::KeyUpdate(const zel_key_entry& key, const zel_key_entry& old) {
  if (journal != nullptr) journal->tag = active;
  return zel_btree_update_journal(files.key(), &key, &old, journal);
}

int Filer::Impl::FlushTail(PointState* p) {
  if (!p->active || p->tail_length == 0) return ZEL_OK;
  if (int s = span.Records(p->image.point_id); s != ZEL_OK) return s;
  const int64_t at = p->image.position() + p->image.used;
  if (!WriteExactAt(files.data(), at, cache.data(p->slot), p->tail_length).ok()) {
    return ZEL_DATA_WRITE;
  }
  p->image.used += p->tail_length;
  p->tail_length = 0;
  PublishSlot(*p);
  return ZEL_OK;
}

void Filer::Impl::PublishSlot(const PointState& p) {
  cache.Publish(p.slot, p.image.used, p.image.event_count, p.image.last_time,
                p.image.last_sequence(), p.tail_length);
}

int Filer::Impl::CloseActive(PointState* p, bool release_slot) {
  if (int s = span.Records(p->image.point_id); s != ZEL_OK) return s;
  if (int s = FlushTail(p); s != ZEL_OK) return s;
  const RecordHeader final_header = p->image;  // real count, last time and sequence
  if (!WriteStructAt(files.data(), final_header.position(), final_header).ok()) {
    return ZEL_DATA_WRITE;
  }
  const KeyEntry key = KeyEntry::FromRecordHeader(final_header);
  {
    TablesWindow window(&span);
    if (window.status() != ZEL_OK) return window.status();
    if (int s = KeyUpdate(key, p->key); s != ZEL_OK) return s;
  }
  p->key = key;
  p->last_record = final_header;
  p->active = false;
  if (release_slot) {
    const int s = cache.Release(p->slot);
    p->slot = -1;
    return s;
  }
  return ZEL_OK;
}

}  // namespace zel::filer
