// The invariant checker of filed file sets (fileset_check.h), in steps:
//   1. per file set: open the three files; check the data file header
//      against arc_data; walk the records from 131072 to the last address,
//      checking each header, its events (byte references included) and, for
//      an active record, its cache slot; walk the key file in order,
//      matching one entry to each record; check each point's chain;
//   2. per repository: the cache table's own invariants, slots that belong
//      to no active record, the ranges of the mounted file sets, and the
//      sequence numbers of each point across them.
//
// Kinds of violation:
//   fileset.open  fileset.range  fileset.overlap  fileset.active
//   header.read  header.state  header.version  header.last_address
//   header.range  header.end
//   record.header  record.extent  record.data_type  record.events
//   record.event_count  record.times  record.future  record.zero_tail
//   record.active
//   byte.header  byte.reference  byte.record  byte.end  byte.shared
//   key.read  key.order  key.orphan  key.duplicate  key.entry  key.missing
//   chain.prev  chain.next  chain.order  chain.active
//   cache.missing  cache.fileset  cache.image  cache.tail_length
//   cache.count  cache.index  cache.hint  cache.free_slot  cache.orphan
//   sequence
#include "tests/support/fileset_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "archive/file_io.h"
#include "archive/format.h"
#include "connection/connection.h"
#include "write/kor_file.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::test {
namespace {

// Sequence numbers run from 0 to 2^31 - 1 and then wrap to 0. CheckSequences masks its sums with
// this value, so a negative number cannot match an expected one.
constexpr int32_t kSequenceMask = 0x7FFFFFFF;
constexpr int kHeaderLength = static_cast<int>(RecordHeader::kEncodedLength);
// Bounds the recursion of WalkNode, so a damaged key tree whose nodes point back at each other
// cannot exhaust the stack.
constexpr int kMaxKeyDepth = 64;

// Declared apart from its definition because GCC does not accept the attribute after the parameter
// list of a definition. With it the compiler checks each call's arguments against its format.
std::string Text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Text(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

// Strict: equal times are not later than each other. The order checks negate this call, so they
// report repeated times too.
bool Later(const kor_time& a, const kor_time& b) { return kor_time_gt(&a, &b) != 0; }

bool AllZero(const void* bytes, size_t n) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// The slot of point_id by bisection of the cache index, as readers find it.
int FindSlot(const rep_entry& rep, int32_t point_id) {
  int lo = 0;
  // The clamp keeps the bisection within cache_slots positions even when slots_in_use is damaged.
  // With no slots in use hi is -1 and the loop does not run.
  int hi = std::min(rep.cache_control->slots_in_use, rep.rep_data->cache_slots) - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int32_t s = rep.cache_index[mid];
    // A slot number outside the table ends the search as not found, before it can index
    // cache_headers. The caller then reports cache.missing.
    if (s < 0 || s >= rep.rep_data->cache_slots) return -1;
    const int32_t p = rep.cache_headers[s].point_id;
    if (p == point_id) return s;
    if (p < point_id) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

// What a record holds, as found.
struct RecordFacts {
  RecordHeader disk;
  bool active = false;
  // Set by VisitEntry when a key entry names the record. A record still unset after the key walk
  // is reported as key.missing, and a second entry for a set one as key.duplicate.
  bool keyed = false;
  // For an active record the count, times and last number come from its cache slot, not the disk
  // header. They keep these defaults when CheckRecord gives up early, for example on an unknown
  // data type.
  int32_t count = 0;
  kor_time first{0, 0};
  kor_time last{0, 0};
  int32_t last_sequence = -1;
};

// Totals of one point within one file set: the events of all its chained records, and the last
// number of the final record in its chain. CheckSequences links these from one file set to the
// next.
struct PointFacts {
  int32_t count = 0;
  int32_t last_sequence = -1;
};

// What the repository checks need of one file set.
struct FilesetFacts {
  // Counted from 0; the messages show it plus one.
  int index = -1;
  arc_data set{};
  bool readable = false;
  bool has_events = false;
  kor_time oldest{0, 0};
  kor_time newest{0, 0};
  std::map<int32_t, PointFacts> points;
  std::set<int> slots;  // cache slots of its active records
};

// Checks one file set in a single Run. The record walk fills records_, the key walk marks those
// records and builds chains_ from them, and the chain check turns the chains into the facts that
// the repository checks take. With scanned set there is no record walk: the key entries decide
// which records are loaded.
class FilesetChecker {
 public:
  // Copies the arc_data entry and reads the clock once, so the whole run compares against one
  // range and one moment. The violations go to the caller's vector, which must outlive the
  // checker.
  FilesetChecker(int repository, int fileset, std::vector<Violation>* out, bool scanned = false)
      : rep_(Repository(repository)),
        fileset_(fileset),
        scanned_(scanned),
        out_(out),
        buffer_(new char[kMaxRecordSize]) {
    facts_.index = fileset;
    facts_.set = rep_.arc_data[fileset];
    kor_get_time(&now_);
  }

  // The order matters. CheckDataHeader sets the address where the record walk stops,
  // CheckByteHeader loads the end that byte references are held to, WalkKeys matches entries
  // against the walked records, and CheckChains needs the chains the key walk collected. Files
  // that do not open end the run with empty facts.
  FilesetFacts Run() {
    if (!OpenFiles()) return facts_;
    facts_.readable = true;
    CheckDataHeader();
    CheckByteHeader();
    if (!scanned_) WalkRecords();
    WalkKeys();
    CheckChains();
    CheckRange();
    return facts_;
  }

 private:
  void Add(const char* kind, const std::string& detail) {
    out_->push_back({kind, Text("file set %d: ", fileset_ + 1) + detail});
  }

  bool OpenOne(const char* name, KorFile* file) {
    char path[300];
    const arc_data& set = facts_.set;
    // The path field may fill its array without a terminator, hence strnlen here and the
    // length-limited format below. The name is appended with no separator, so the path must end in
    // its own. With the 7 characters of arc.dat, a path of up to 292 bytes fits the 300 with its
    // terminator.
    const size_t n = strnlen(set.fileset_path, sizeof set.fileset_path);
    if (n == 0 || n + std::strlen(name) + 1 > sizeof path) return false;
    std::snprintf(path, sizeof path, "%.*s%s", static_cast<int>(n), set.fileset_path, name);
    *file = KorFile(path, KOR_MODE_READ, 0);
    return file->ok();
  }

  bool OpenFiles() {
    if (!OpenOne("arc.dat", &data_) || !OpenOne("arc.key", &key_) || !OpenOne("arc.byte", &byte_)) {
      Add("fileset.open", "a file of the set cannot be opened");
      return false;
    }
    data_length_ = data_.Size();
    byte_length_ = byte_.Size();
    return true;
  }

  // ---- Headers ----

  void CheckDataHeader() {
    if (!ReadStructAt(data_.handle(), 0, &header_).ok()) {
      Add("header.read", "data file header unreadable or damaged");
      // With no usable header the record walk covers nothing, so in an unscanned set the key
      // entries then show up as orphans.
      last_address_ = kDataStart;
      return;
    }
    last_address_ = header_.LastAddress();
    if (header_.state != 0) Add("header.state", Text("state %d", header_.state));
    // Readers ignore the version; the scan keeps whatever it finds.
    if (header_.version != kFormatVersion && !scanned_)
      Add("header.version", Text("version %d", header_.version));
    // A data file cut short of its header area holds no record; the scan
    // leaves its last address at 131072.
    if (last_address_ > data_length_ && !(scanned_ && last_address_ == kDataStart)) {
      Add("header.last_address",
          Text("last address %lld past the file's %lld bytes",
               static_cast<long long>(last_address_), static_cast<long long>(data_length_)));
      // Pulled back to the bytes present so that the walk still checks the whole records before
      // the cut. A record that crosses the cut is reported as record.extent.
      last_address_ = data_length_;
    }
    // The range in arc_data is compared only while the set is mounted; CheckFileset also accepts
    // sets that are not.
    const arc_data& set = facts_.set;
    if ((set.fileset_flags & ZEL_FILESET_MOUNTED) != 0 &&
        (!SameTime(header_.start_time, set.fileset_start) ||
         !SameTime(header_.end_time, set.fileset_end))) {
      Add("header.range",
          Text("header %d..%d, arc_data %d..%d", header_.start_time.seconds,
               header_.end_time.seconds, set.fileset_start.seconds, set.fileset_end.seconds));
    }
  }

  void CheckByteHeader() {
    if (!ReadStructAt(byte_.handle(), 0, &byte_header_).ok() ||
        (byte_header_.EndAddress() > byte_length_ &&
         !(scanned_ && byte_header_.EndAddress() == kDataStart))) {
      Add("byte.header", Text("end of used space %lld, file %lld bytes",
                              static_cast<long long>(byte_header_.EndAddress()),
                              static_cast<long long>(byte_length_)));
    }
  }

  // ---- Records ----

  void WalkRecords() {
    // Each record's size is the only way to the next one, so the walk stops at the first record
    // that fails. Key entries for records beyond that point are then reported as orphans, which
    // means one bad header can produce many violations.
    int64_t at = kDataStart;
    while (at < last_address_) {
      const int64_t end = LoadRecord(at);
      if (end < 0) return;
      at = end;
    }
  }

  // Checks the record at `at` and keeps its facts: its end, or -1 when no
  // sound record stands there.
  int64_t LoadRecord(int64_t at) {
    RecordHeader h;
    ReadStructAt(data_.handle(), at, &h);
    if (const FormatStatus s = h.CheckAt(at); !s.ok()) {
      Add("record.header", Text("record at %lld: %s", static_cast<long long>(at), s.what));
      return -1;
    }
    int32_t size = 0;
    // The extent is tested before the read, so a record that passes the last address is never
    // loaded. The bytes land in buffer_, which the next record overwrites; the checks on them must
    // finish within this call.
    if (at + h.size() > last_address_ ||
        !ReadRecordAt(data_.handle(), h.self, buffer_.get(), kMaxRecordSize, &size).ok()) {
      Add("record.extent",
          Text("record at %lld passes the last address", static_cast<long long>(at)));
      return -1;
    }
    if (scanned_ && h.is_active()) {
      Add("record.active", Text("record at %lld is still active", static_cast<long long>(at)));
      return -1;
    }
    RecordFacts facts;
    facts.disk = h;
    CheckRecord(at, &facts);
    // Kept even when CheckRecord found violations, so that the key and chain checks can still
    // match the record. Only a bad header, a bad extent or an active record after a scan leaves it
    // out.
    records_[at] = facts;
    return at + h.size();
  }

  void CheckRecord(int64_t at, RecordFacts* r) {
    const RecordHeader& h = r->disk;
    // Also sets map_length_, which CheckEvents passes to the event decoder, so this lookup must
    // come before any event is decoded.
    if (kor_map_data_length(View(), h.data_type, &map_length_) != 0) {
      Add("record.data_type",
          Text("record at %lld: unknown data type %d", static_cast<long long>(at), h.data_type));
      return;
    }
    // An active record's disk header does not carry its real count and last time, so it is checked
    // through its cache slot instead.
    if (h.is_active()) {
      CheckActiveRecord(at, r);
      return;
    }
    if (!AllZero(buffer_.get() + h.used, static_cast<size_t>(h.size() - h.used))) {
      Add("record.zero_tail", Text("record at %lld: bytes after used", static_cast<long long>(at)));
    }
    if (h.event_count <= 0)
      Add("record.event_count",
          Text("record at %lld: closed with %d events", static_cast<long long>(at), h.event_count));
    CheckEvents(at, h, h.used, h.event_count, h.first_time, h.last_time);
    r->count = h.event_count;
    r->first = h.first_time;
    r->last = h.last_time;
    r->last_sequence = h.last_sequence();
  }

  // Rebuilds the full record in buffer_ from the disk bytes and the tail held in the cache slot,
  // then checks its events against the slot's image of the header.
  void CheckActiveRecord(int64_t at, RecordFacts* r) {
    const RecordHeader& h = r->disk;
    r->active = true;
    if (h.last_time.seconds != -1) {
      Add("record.active",
          Text("active record at %lld: last time set", static_cast<long long>(at)));
    }
    const int slot = FindSlot(rep_, h.point_id);
    if (slot < 0) {
      Add("cache.missing", Text("active record at %lld of point %d has no cache slot",
                                static_cast<long long>(at), h.point_id));
      return;
    }
    const CacheSlotHeader sh(rep_.cache_headers[slot]);
    const RecordHeader image = sh.Image();
    // Claimed before the slot is examined, so a slot with a damaged image is not also reported as
    // cache.orphan.
    facts_.slots.insert(slot);
    if (sh.fileset_index != fileset_) {
      Add("cache.fileset", Text("slot %d names file set %d", slot, sh.fileset_index + 1));
    }
    // The image may run ahead of the disk header in its used length and its count, but the fields
    // that identify the record must agree. For example, 400 used bytes on disk and 480 in the
    // image pass, while 400 and 320 do not.
    if (!SameRecRef(image.self, h.self) || image.point_id != h.point_id ||
        image.data_type != h.data_type || image.layout_flags != h.layout_flags ||
        !SameRecRef(image.prev, h.prev) || !SameTime(image.first_time, h.first_time) ||
        image.used < h.used || image.event_count <= 0) {
      Add("cache.image",
          Text("slot %d does not describe the record at %lld", slot, static_cast<long long>(at)));
      return;
    }
    // The tail must fit both its cache slot and the room left in the record. In a record of 1000
    // bytes with 900 used, a tail of 100 fits and one of 101 does not. The sum is taken in 64 bits
    // so that damaged lengths cannot overflow it.
    const int32_t tail = sh.tail_length;
    if (tail < 0 || tail > rep_.rep_data->cache_record_size ||
        int64_t{image.used} + tail > h.size()) {
      Add("cache.tail_length", Text("slot %d: tail length %d at %d", slot, tail, image.used));
      return;
    }
    // Must run before the tail is copied in, since the copy fills the very bytes that have to be
    // zero on disk.
    if (!AllZero(buffer_.get() + image.used, static_cast<size_t>(h.size() - image.used))) {
      Add("record.zero_tail",
          Text("active record at %lld: bytes after the tail's place", static_cast<long long>(at)));
    }
    // Only the buffer changes, not the file. Disk bytes and tail now form one run of events that
    // CheckEvents can decode like a closed record.
    std::memcpy(buffer_.get() + image.used,
                rep_.cache_data + int64_t{slot} * rep_.rep_data->cache_record_size,
                static_cast<size_t>(tail));
    CheckEvents(at, h, image.used + tail, image.event_count, image.first_time, image.last_time);
    r->count = image.event_count;
    r->first = image.first_time;
    r->last = image.last_time;
    r->last_sequence = image.last_sequence();
  }

  // The events of the record in buffer_ up to used.
  void CheckEvents(int64_t at, const RecordHeader& h, int32_t used, int32_t count,
                   const kor_time& first, const kor_time& last) {
    const long long where = at;
    int32_t n = 0;
    kor_time previous{0, 0};
    const int future = rep_.rep_data->future_limit;
    // The latest time accepted: the clock reading taken at construction plus future_limit seconds.
    // An event exactly at the limit passes.
    kor_time limit = now_;
    const kor_time ahead{future, 0};
    kor_time_add(&limit, &ahead);
    for (int offset = kHeaderLength; offset < used;) {
      event_header_info info{};
      char ref[8];
      int header_length = 0;
      // An event that does not decode gives no offset for the next one, so the check ends here,
      // without comparing the count and the last time.
      if (zel_read_event_header_data(buffer_.get(), &info, ref, offset, used, &header_length,
                                     map_length_) != 0) {
        Add("record.events",
            Text("record at %lld: event %d at %d does not decode", where, n, offset));
        return;
      }
      const kor_time t = info.time;
      // The previous time counts only from the second event on. Two events with the same time are
      // out of order too.
      if (t.seconds <= 0 || t.microseconds < 0 || t.microseconds > 999999 ||
          (n > 0 && !Later(t, previous))) {
        Add("record.times", Text("record at %lld: event %d out of order", where, n));
      }
      if (Later(t, limit))
        Add("record.future", Text("record at %lld: event %d in the future", where, n));
      if (n == 0 && !SameTime(t, first))
        Add("record.times", Text("record at %lld: first time", where));
      // A negative length marks a value kept in the byte file; ref then holds the 8 bytes of its
      // reference.
      if (info.inline_length < 0) CheckByteReference(at, h, ref, info.inline_length);
      Note(t);
      previous = t;
      ++n;
      // A value in the byte file takes no room here beyond the event header. A 12-byte header with
      // 4 inline bytes moves the offset by 16, the same header with a negative length by 12.
      offset += header_length + std::max(0, info.inline_length);
    }
    if (n != count)
      Add("record.event_count", Text("record at %lld: %d events, count %d", where, n, count));
    if (n > 0 && !SameTime(previous, last))
      Add("record.times", Text("record at %lld: last time", where));
  }

  // Widens the file set's oldest and newest event times, which CheckRange compares with the
  // header. The first event sets both, because the zero defaults are not real times.
  void Note(const kor_time& t) {
    if (!facts_.has_events || Later(facts_.oldest, t)) facts_.oldest = t;
    if (!facts_.has_events || Later(t, facts_.newest)) facts_.newest = t;
    facts_.has_events = true;
  }

  // Follows one event's reference to its byte record. After a scan the record need not belong to
  // the same point and data type, and the used-space and sharing checks are left out.
  void CheckByteReference(int64_t at, const RecordHeader& h, const char* ref_bytes,
                          int32_t length) {
    const long long where = at;
    const RecRef ref{DecodeInt32(ref_bytes), DecodeInt32(ref_bytes + 4)};
    int64_t record = 0;
    // The whole byte record header must lie inside the file before it is read.
    if (!LocateByteRecord(ref, length, &record) ||
        record + static_cast<int64_t>(ByteRecordHeader::kEncodedLength) > byte_length_) {
      Add("byte.reference", Text("record at %lld: byte reference locates nothing", where));
      return;
    }
    ByteRecordHeader b;
    ReadStructAt(byte_.handle(), record, &b);
    if (!b.CheckAt(record).ok() ||
        (!scanned_ && (b.point_id != h.point_id || b.data_type != h.data_type))) {
      Add("byte.record",
          Text("byte record at %lld for record at %lld", static_cast<long long>(record), where));
      return;
    }
    // The reference addresses the payload itself, not the start of the byte record, and carries
    // the payload's size. LocateByteRecord has worked out the record's start from it.
    const int64_t payload = DecodeRecRefOffset(ref);
    const int64_t payload_end = payload + DecodeRecRefSize(ref);
    // After a scan the payload need only lie in its byte record and the file.
    const int64_t first = scanned_ ? record : record + static_cast<int64_t>(ByteRecordHeader::kEncodedLength);
    if (payload < first || payload_end > record + b.size() || payload_end > byte_length_) {
      Add("byte.reference", Text("record at %lld: payload outside its byte record", where));
    }
    if (scanned_) return;
    if (record + b.size() > byte_header_.EndAddress()) {
      Add("byte.end",
          Text("byte record at %lld past the end of used space", static_cast<long long>(record)));
    }
    // The set spans all records of the file set, so two events in different records that share a
    // byte record are found as well.
    if (!byte_records_.insert(record).second) {
      Add("byte.shared",
          Text("byte record at %lld serves two events", static_cast<long long>(record)));
    }
  }

  // ---- Key file ----

  void WalkKeys() {
    KeyFileHeader header;
    if (!ReadStructAt(key_.handle(), 0, &header).ok()) {
      Add("key.read", "key file header");
      return;
    }
    // Each node visited costs one, so a cycle or a subtree reached many times runs out instead of
    // looping. A key file ten node lengths long allows 11 visits.
    node_budget_ = key_.Size() / kKeyNodeLength + 1;
    if (!WalkNode(header.root, 0))
      Add("key.read", "a key node is unreadable or the tree is damaged");
    // After a scan records_ holds only what the key entries loaded, so it cannot show a record
    // without an entry.
    if (scanned_) return;
    for (const auto& [at, r] : records_) {
      if (!r.keyed)
        Add("key.missing", Text("record at %lld has no key entry", static_cast<long long>(at)));
    }
  }

  // Visits the tree in key order: the child before each entry, the entry, and the last child after
  // the final entry. An inner node with 3 entries thus has 4 children visited. False from any
  // level stops the whole walk.
  bool WalkNode(int32_t ref, int depth) {
    if (depth > kMaxKeyDepth || --node_budget_ < 0) return false;
    // Kept on the heap so that deep recursion does not pile whole nodes onto the stack.
    auto node = std::make_unique<KeyNode>();
    if (!ReadStructAt(key_.handle(), DecodeNodeRef(ref), node.get()).ok()) return false;
    for (int i = 0; i <= node->count; ++i) {
      if (!node->is_leaf() && !WalkNode(node->children[i], depth + 1)) return false;
      if (i < node->count) VisitEntry(node->entries[i]);
    }
    return true;
  }

  // Takes the entries in the order of the tree walk. Each is compared with the one before it,
  // matched to its record and, if it is the record's first, added to its point's chain.
  void VisitEntry(const KeyEntry& e) {
    if (has_previous_ && CompareKeys(previous_, e) >= 0) {
      Add("key.order",
          Text("entry of point %d at %d after point %d at %d", e.point_id, e.first_time.seconds,
               previous_.point_id, previous_.first_time.seconds));
    }
    previous_ = e;
    has_previous_ = true;
    const int64_t at = DecodeRecRefOffset(e.record());
    // After a scan the record is loaded when its entry is met. If loading fails, its own violation
    // is followed by key.orphan, as the record is then not in the map.
    if (scanned_ && IsValidRecRef(e.record()) && records_.count(at) == 0) LoadRecord(at);
    auto it = records_.find(at);
    if (!IsValidRecRef(e.record()) || it == records_.end()) {
      Add("key.orphan", Text("entry of point %d locates no record (%lld)", e.point_id,
                             static_cast<long long>(at)));
      return;
    }
    if (it->second.keyed) {
      Add("key.duplicate", Text("record at %lld has two entries", static_cast<long long>(at)));
      // Returning here keeps the record from entering the chain twice, which would also break the
      // link checks.
      return;
    }
    it->second.keyed = true;
    if (!SameKeyEntry(e, KeyEntry::FromRecordHeader(it->second.disk))) {
      Add("key.entry",
          Text("entry of the record at %lld differs from its header", static_cast<long long>(at)));
    }
    chains_[e.point_id].push_back(at);
  }

  // ---- Chains ----

  void CheckChains() {
    for (const auto& [point, chain] : chains_) {
      PointFacts& facts = facts_.points[point];
      for (size_t i = 0; i < chain.size(); ++i) {
        // The lookup cannot create an empty record, because VisitEntry chains only addresses it
        // found in records_.
        const RecordFacts& r = records_[chain[i]];
        facts.count += r.count;
        // A low address of -1 stands for no link.
        if (i == 0 && r.disk.prev.addr_low != -1)
          Add("chain.prev", Text("point %d: first record has a previous link", point));
        if (i + 1 == chain.size()) {
          if (r.disk.next.addr_low != -1)
            Add("chain.next", Text("point %d: last record has a next link", point));
          facts.last_sequence = r.last_sequence;
          // The last record has no neighbour to compare with; its number becomes the point's
          // newest in this file set.
          continue;
        }
        const RecordFacts& n = records_[chain[i + 1]];
        if (!SameRecRef(r.disk.next, n.disk.self))
          Add("chain.next", Text("point %d: record %zu's next link", point, i));
        if (!SameRecRef(n.disk.prev, r.disk.self))
          Add("chain.prev", Text("point %d: record %zu's previous link", point, i + 1));
        if (r.active)
          Add("chain.active", Text("point %d: active record %zu is not the last", point, i));
        // The next record must begin strictly after this one ends: an end and a start both at 200
        // overlap. A record whose events were not checked keeps a first time of zero, so it is
        // reported here too unless it opens the chain.
        if (!Later(n.first, r.last))
          Add("chain.order", Text("point %d: records %zu and %zu overlap", point, i, i + 1));
      }
    }
  }

  void CheckRange() {
    if (!facts_.has_events) return;
    if (Later(header_.start_time, facts_.oldest)) {
      Add("fileset.range", Text("an event at %d precedes the start %d", facts_.oldest.seconds,
                                header_.start_time.seconds));
    }
    // An end of zero means the set is still open, so there is nothing to compare with its newest
    // event.
    if (!scanned_ && header_.end_time.seconds != 0 && !SameTime(header_.end_time, facts_.newest)) {
      Add("header.end",
          Text("end %d, newest event %d", header_.end_time.seconds, facts_.newest.seconds));
    }
  }

  rep_entry& rep_;
  int fileset_;
  bool scanned_;
  std::vector<Violation>* out_;
  std::unique_ptr<char[]> buffer_;
  kor_time now_{0, 0};
  FilesetFacts facts_;
  KorFile data_, key_, byte_;
  int64_t data_length_ = 0;
  int64_t byte_length_ = 0;
  int64_t last_address_ = kDataStart;
  DataFileHeader header_;
  ByteFileHeader byte_header_;
  int32_t map_length_ = 0;
  // Keyed by the record's byte address in the data file.
  std::map<int64_t, RecordFacts> records_;
  // Per point, the addresses of its records in the order the key walk met them.
  std::map<int32_t, std::vector<int64_t>> chains_;
  std::set<int64_t> byte_records_;
  int64_t node_budget_ = 0;
  KeyEntry previous_;
  bool has_previous_ = false;
};

// ---- Repository checks ----

void CheckCacheTable(const rep_entry& rep, std::vector<Violation>* out) {
  const int slots = rep.rep_data->cache_slots;
  const int size = rep.rep_data->cache_record_size;
  const int in_use = rep.cache_control->slots_in_use;
  if (in_use < 0 || in_use > slots) {
    out->push_back({"cache.count", Text("slots in use %d of %d", in_use, slots)});
    // The count bounds the loop over the index below, so nothing more is checked once it is out of
    // range.
    return;
  }
  std::set<int> seen;
  for (int k = 0; k < in_use; ++k) {
    const int s = rep.cache_index[k];
    if (s < 0 || s >= slots || !seen.insert(s).second || rep.cache_slot_used[s] != 1 ||
        (k > 0 &&
         rep.cache_headers[rep.cache_index[k - 1]].point_id >= rep.cache_headers[s].point_id)) {
      out->push_back({"cache.index", Text("index position %d (slot %d)", k, s)});
    }
  }
  int used = 0;
  // Stays at the number of slots when the table is full, which lets the hint be anything from 0 up
  // to that number.
  int lowest_free = slots;
  for (int s = 0; s < slots; ++s) {
    const uint8_t* data = rep.cache_data + int64_t{s} * size;
    if (rep.cache_slot_used[s] != 0) {
      ++used;
      const cache_slot_header& h = rep.cache_headers[s];
      if (h.tail_length < 0 || h.tail_length > size) {
        out->push_back({"cache.tail_length", Text("slot %d: tail length %d", s, h.tail_length)});
      }
      if (h.fileset_index < 0 || h.fileset_index >= rep.rep_data->fileset_count) {
        out->push_back({"cache.fileset", Text("slot %d: file set %d", s, h.fileset_index)});
      }
      continue;
    }
    lowest_free = std::min(lowest_free, s);
    if (!AllZero(&rep.cache_headers[s], sizeof(cache_slot_header)) || !AllZero(data, size)) {
      out->push_back({"cache.free_slot", Text("free slot %d is not zero", s)});
    }
  }
  if (used != in_use)
    out->push_back({"cache.count", Text("%d used flags, %d slots in use", used, in_use)});
  // The hint may lie below the lowest free slot but not above it. With slots 0, 1 and 3 in use,
  // hints 0 to 2 pass and 3 does not.
  if (rep.cache_control->free_slot_hint > lowest_free || rep.cache_control->free_slot_hint < 0) {
    out->push_back({"cache.hint", Text("hint %d, lowest free slot %d",
                                       rep.cache_control->free_slot_hint, lowest_free)});
  }
}

// Sorts the caller's vector by start time and leaves it sorted, then compares each set with its
// successor.
void CheckRanges(std::vector<FilesetFacts>& sets, std::vector<Violation>* out) {
  std::sort(sets.begin(), sets.end(), [](const FilesetFacts& a, const FilesetFacts& b) {
    return Later(b.set.fileset_start, a.set.fileset_start);
  });
  for (size_t i = 0; i < sets.size(); ++i) {
    const arc_data& a = sets[i].set;
    if (a.fileset_end.seconds == 0 && i + 1 != sets.size()) {
      out->push_back({"fileset.active",
                      Text("file set %d is open-ended but not the newest", sets[i].index + 1)});
    }
    // Sharing a single moment already counts: with an end of 200, the next set must start later
    // than 200. An open-ended set has no end to compare and is covered by the check above.
    if (i + 1 < sets.size() && a.fileset_end.seconds != 0 &&
        !Later(sets[i + 1].set.fileset_start, a.fileset_end)) {
      out->push_back({"fileset.overlap", Text("file sets %d and %d overlap", sets[i].index + 1,
                                              sets[i + 1].index + 1)});
    }
  }
}

// Sets in time order (CheckRanges sorted them).
void CheckSequences(const std::vector<FilesetFacts>& sets, std::vector<Violation>* out) {
  std::map<int32_t, int32_t> newest;  // point -> newest number of the last set holding it
  for (const FilesetFacts& set : sets) {
    for (const auto& [point, facts] : set.points) {
      // The point's last record yielded no usable number. The point is skipped, and the next set
      // holding it is compared with the last number stored before this one.
      if (facts.last_sequence < 0) {
        out->push_back({"sequence", Text("point %d: number %d in file set %d", point,
                                         facts.last_sequence, set.index + 1)});
        continue;
      }
      auto it = newest.find(point);
      if (it != newest.end()) {
        // Added as unsigned, since the signed sum could overflow, then masked to 31 bits. After
        // 2147483646, a set with 3 events of the point must end at 1.
        const auto expected = static_cast<int32_t>(
            (static_cast<uint32_t>(it->second) + static_cast<uint32_t>(facts.count)) &
            kSequenceMask);
        if (expected != facts.last_sequence) {
          out->push_back({"sequence", Text("point %d: file set %d ends at %d, expected %d", point,
                                           set.index + 1, facts.last_sequence, expected)});
        }
      }
      // Carries on from the number found, not the one expected, so a single jump is reported once
      // and not again for each later set.
      newest[point] = facts.last_sequence;
    }
  }
}

// A mounted set without data and without files, as a new configuration
// leaves every file set: there is nothing to check.
bool NeverUsed(const arc_data& set) {
  if (set.fileset_start.seconds != 0 || set.fileset_end.seconds != 0) return false;
  char path[300];
  const size_t n = strnlen(set.fileset_path, sizeof set.fileset_path);
  std::snprintf(path, sizeof path, "%.*sarc.dat", static_cast<int>(n), set.fileset_path);
  // Both times are zero here, so only the presence of a data file decides. A set with a zero range
  // that does have its arc.dat is still checked.
  return n == 0 || kor_existsf(path) != 1;
}

}  // namespace

// Checks each mounted file set on its own, then what spans them. The file sets come first because
// the later checks use the facts and cache slots they collect.
std::vector<Violation> CheckRepository(int repository) {
  std::vector<Violation> out;
  const rep_entry& rep = Repository(repository);
  std::vector<FilesetFacts> sets;
  std::set<int> claimed;
  for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
    if ((rep.arc_data[f].fileset_flags & ZEL_FILESET_MOUNTED) == 0 || NeverUsed(rep.arc_data[f]))
      continue;
    FilesetFacts facts = FilesetChecker(repository, f, &out).Run();
    claimed.insert(facts.slots.begin(), facts.slots.end());
    sets.push_back(std::move(facts));
  }
  CheckCacheTable(rep, &out);
  // Needs the claims of all file sets. When a record walk stopped early, the slots of active
  // records beyond that point are unclaimed and are reported here as well.
  for (int s = 0; s < rep.rep_data->cache_slots; ++s) {
    if (rep.cache_slot_used[s] != 0 && claimed.count(s) == 0) {
      out.push_back({"cache.orphan", Text("slot %d (point %d) belongs to no active record", s,
                                          rep.cache_headers[s].point_id)});
    }
  }
  // Has to come before CheckSequences, which relies on the time order this call leaves behind.
  CheckRanges(sets, &out);
  CheckSequences(sets, &out);
  return out;
}

// Leaves out the checks of the cache table, the ranges and the sequence numbers across file sets,
// so slots that belong to other file sets raise nothing here.
std::vector<Violation> CheckFileset(int repository, int fileset) {
  std::vector<Violation> out;
  FilesetChecker(repository, fileset, &out).Run();
  return out;
}

std::vector<Violation> CheckScannedFileset(int repository, int fileset) {
  std::vector<Violation> out;
  FilesetChecker(repository, fileset, &out, true).Run();
  return out;
}

// Matches the whole kind, not a prefix: "chain" does not find "chain.prev".
bool HasViolation(const std::vector<Violation>& violations, const std::string& kind) {
  return std::any_of(violations.begin(), violations.end(),
                     [&](const Violation& v) { return v.kind == kind; });
}

std::string Describe(const std::vector<Violation>& violations) {
  std::string text;
  for (const Violation& v : violations) text += v.kind + ": " + v.detail + "\n";
  return text;
}

int DefineMap(const std::vector<short>& description) {
  const short fields[] = {0, 0, 0, 0, 0, 0};
  int id = -1;
  const int status =
      zel_put_map(&id, description.data(), static_cast<int>(description.size()), 0, fields, 6);
  // A failed call gives -1 whatever it may have stored in id.
  return status == 0 ? id : -1;
}

TestMaps DefineTestMaps() {
  // A map that cannot be defined leaves -1 in its member and the others are still tried, so a test
  // has to check the ids it uses.
  TestMaps maps;
  maps.float_value = DefineMap({15});
  maps.int_pair = DefineMap({1, 2, 14, 14});
  maps.wide_fixed = DefineMap({60, 300});
  maps.bytes_group = DefineMap({1, 2, 14, 52, 0});
  maps.text = DefineMap({51, 0});
  return maps;
}

}  // namespace zel::test
