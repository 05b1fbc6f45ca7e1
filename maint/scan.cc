// The archive record scan (check_archive): reads a file set's data file
// from its first record to its end, enters every good record into the
// rebuilt key file, drops or trims damaged, out-of-range and duplicated
// records, corrects the file set's end time and last address, verifies the
// chains (CheckTree) and logs the report.
//
// Resynchronisation. Where no valid record header stands, the scan steps
// on by 4 bytes, or over a run of zero words to the next non-zero word, so
// every pass moves forward and the scan ends at the end of the file. A
// header whose size covers the sound header of another record (its own
// location equal to its place, at a multiple of 256 bytes or at 65535) has
// a damaged size and counts as a bad header: the scan steps on to the
// record behind it instead of reading, and perhaps truncating and writing
// back, a record that would swallow it.
//
// All-zero stretches. With detail flag 2, a stretch of zero words followed
// by a valid record is reported at level 0 as "Found abandoned space at disk
// address" (its start), once; a bad stretch that held any non-zero word is
// reported as a bad header as always. Without the flag zero stretches are
// not reported.
//
// Collisions. The key file is searched for the record's first and last event
// times, and, as neither catches a new record that contains an existing one,
// for an existing record that begins inside the new one's range; any of the
// three is a collision, so no two entries of a point overlap. The searches
// run on a copy in memory of the entries entered so far, which is what the
// key file holds when the scan starts with it empty (a key file that is not
// empty is searched on disk instead).
//
// Failures. A record that cannot be written back ends the scan with -1022;
// a read that fails inside the data file or the byte file ends it with
// -1021 or -1081 (the end of the file only ends the record walk). A good
// record that cannot be entered into the key file is counted as a duplicate
// and the scan goes on, but then returns -1012 (-1011 for a failed search)
// after its report, so that the caller keeps the file set marked for repair.
// A rebuilt key file is written out in bulk at the end of the record walk
// (KeyInserts): when that write fails, the records stay counted as good,
// "Cannot Insert Into Key File" is logged and the scan returns -1012 as
// well.
#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "archive/file_io.h"
#include "connection/connection.h"
#include "diag/diag.h"
#include "maint/maint.h"
#include "maint/scan_internal.h"
#include "zelstatus.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::maint {
namespace {

constexpr int kHeaderLength = static_cast<int>(RecordHeader::kEncodedLength);
constexpr int kProgressSteps = 20;
constexpr int kMaxPasses = 101;

bool Later(const kor_time& a, const kor_time& b) { return kor_time_gt(&a, &b) != 0; }

int64_t Micros(const kor_time& t) { return int64_t{t.seconds} * 1000000 + t.microseconds; }

// The key entries entered so far, per point in order of first event time,
// for the collision searches.
class KeyIndex {
 public:
  struct Collision {
    bool found = false;
    bool first_inside = false;  // the first event lies inside an existing record
    kor_time carried{0, 0};     // its last event time, else the other's first
  };

  explicit KeyIndex(int key) : key_(key) {
    KeyFileHeader header;
    KeyNode root;
    mirror_ = ReadStructAt(key, 0, &header).ok() && ReadStructAt(key, header.RootOffset(), &root).ok() &&
              root.count == 0 && root.is_leaf();
  }

  // 0, or -1 when a search of the key file failed.
  int Check(const KeyEntry& e, Collision* c) const {
    Range floor;
    int s = Floor(e.point_id, e.first_time, &floor);
    if (s < 0) return s;
    if (s > 0 && (floor.last.seconds == -1 || !Later(e.first_time, floor.last))) {
      *c = {true, true, floor.last};
      return 0;
    }
    s = Floor(e.point_id, e.last_time, &floor);
    if (s < 0) return s;
    if (s > 0 && (floor.last.seconds == -1 || !Later(e.last_time, floor.last) ||
                  !Later(e.first_time, floor.first))) {
      *c = {true, false, floor.first};
      return 0;
    }
    return 0;
  }

  // Whether the key file was empty: the searches run in memory.
  bool rebuilt() const { return mirror_; }

  // A point's records mostly come in the order of their times: the new
  // range then goes at the end, and a search finds it first.
  void Add(const KeyEntry& e) {
    std::vector<Range>& ranges = points_[e.point_id];
    const Range r{e.first_time, e.last_time};
    if (ranges.empty() || Micros(ranges.back().first) <= Micros(r.first)) {
      ranges.push_back(r);
      return;
    }
    auto at = std::upper_bound(ranges.begin(), ranges.end(), r, [](const Range& a, const Range& b) {
      return Micros(a.first) < Micros(b.first);
    });
    ranges.insert(at, r);
  }

 private:
  struct Range {
    kor_time first{0, 0};
    kor_time last{0, 0};
  };

  // The point's entry with the latest first event time not after t: 1 with
  // *out, 0 when there is none, -1 when the key file could not be searched.
  int Floor(int32_t point, const kor_time& t, Range* out) const {
    if (!mirror_) {
      zel_key_entry entry{};
      const int s = zel_btree_search_lock(key_, point, &t, &entry);
      if (s < 0) return -1;
      if (s != 3 && s != 4) return 0;
      *out = {entry.first_time, entry.last_time};
      return 1;
    }
    auto it = points_.find(point);
    if (it == points_.end()) return 0;
    const std::vector<Range>& ranges = it->second;
    if (!ranges.empty() && Micros(ranges.back().first) <= Micros(t)) {
      *out = ranges.back();
      return 1;
    }
    auto after = std::upper_bound(ranges.begin(), ranges.end(), Micros(t),
                                  [](int64_t v, const Range& r) { return v < Micros(r.first); });
    if (after == ranges.begin()) return 0;
    *out = *(after - 1);
    return 1;
  }

  int key_;
  bool mirror_ = false;
  std::unordered_map<int32_t, std::vector<Range>> points_;
};

// The scan's inserts into the key file. For a key file that the scan
// rebuilds from empty they run in a zelsys insert session: the nodes are
// changed in memory and written out by Finish (and whenever the session is
// full), after which the file holds what the inserts one by one would have
// written. Until then the file is behind; a scan that fails or is killed
// first leaves the file set marked for repair, and the next scan builds
// the key file anew. Otherwise (or when no session can be opened) every
// insert goes to the file at once.
class KeyInserts {
 public:
  KeyInserts(int key, bool rebuilt) : key_(key) {
    if (rebuilt && zel_btree_session_open(key, 0, &session_) != ZEL_OK) session_ = nullptr;
  }
  ~KeyInserts() { zel_btree_session_close(session_); }
  KeyInserts(const KeyInserts&) = delete;
  KeyInserts& operator=(const KeyInserts&) = delete;

  // 0, or the status of the insert (zel_btree_insert_lock's).
  int Insert(const KeyEntry& entry) {
    return session_ != nullptr ? zel_btree_session_insert(session_, &entry) : zel_btree_insert_lock(key_, &entry);
  }

  // Writes out what the inserts changed: 0 or -1012.
  int Finish() { return session_ != nullptr ? zel_btree_session_write(session_) : ZEL_OK; }

 private:
  int key_;
  zel_btree_session* session_ = nullptr;
};

class RecordScan {
 public:
  RecordScan(int repository, int fileset, int data, int byte, int key, DataFileHeader* header,
             ByteFileHeader* byte_header, const ActiveRecords* active)
      : repository_(repository),
        fileset_(fileset),
        key_(key),
        byte_header_(byte_header),
        active_(active),
        stats_(MutableStatistics()),
        reader_(data),
        index_(key),
        inserts_(key, index_.rebuilt()),
        record_(new char[kMaxRecordSize]()) {
    scan_.options = ProcessCheckOptions();
    scan_.stats = &stats_;
    scan_.data = data;
    scan_.byte = byte;
    scan_.header = header;
  }

  int Run(int* points) {
    stats_ = CheckStatistics{};
    stats_.initial_end = header().end_time;
    int future = 0;
    scan_.future = FutureLimit(zel_get_time_range(repository_, nullptr, &future) == ZEL_OK ? future : INT32_MAX);
    step_ = header().LastAddress() / kProgressSteps;
    threshold_ = step_;
    LogHeader();
    FindMaximumEnd();
    scan_.walk_end = header().end_time;
    zel_logmsg(1, "Checking Record Headers and Contents\n");
    const int32_t poi = options().point_of_interest;
    if (poi > 0) {
      zel_logmsg(1, "Looking for records having pointid of %d (%d:%d)\n\n", poi, PointHigh(poi),
                 PointLow(poi));
    }
    scan_.byte_length = kor_lseek64(scan_.byte, 0, 0, 2);
    if (scan_.byte_length < 0) {
      zel_logmsg(1, "Cannot Read Byte File Record Header\n");
      return Fail(ZEL_BYTE_READ);
    }
    // A byte file cut short of its header area still keeps its records
    // from 131072 on.
    byte_header_->SetEndAddress(std::max(scan_.byte_length, kDataStart));
    if (!reader_.ok()) return FailRead();
    zel_logmsg(0, "Reading history records starting at address %I64d...\n\n",
               static_cast<long long>(kDataStart));
    if (const int s = ScanRecords(); s != ZEL_OK) return s;
    if (reader_.error()) return FailRead();
    if (suppress_) zel_logmsg(0, "End Of File Reached, No Other Valid Records Found\n");
    if (inserts_.Finish() != ZEL_OK) {
      zel_logmsg(1, "Cannot Insert Into Key File\n");
      key_failure_ = ZEL_KEY_WRITE;
    }
    if (const int s = CheckTree(scan_.data, key_, points, &stats_.linkages_fixed, &links_); s != ZEL_OK) {
      zel_logmsg(1, "check_archive: check_tree error %d\n", s);
      ReleaseHold();
      return s;
    }
    zel_SetStepEvent(0.1);
    header().SetLastAddress(std::max(end_mark_, kDataStart));
    Report();
    if (key_failure_ != ZEL_OK) return Fail(key_failure_);
    return ZEL_OK;
  }

 private:
  DataFileHeader& header() { return *scan_.header; }
  const CheckOptions& options() const { return scan_.options; }

  int Fail(int status) {
    ReleaseHold();
    return status;
  }

  int FailRead() {
    zel_logmsg(1, "Cannot Read Data File\n");
    return Fail(ZEL_DATA_READ);
  }

  void LogHeader() {
    const DataFileHeader& h = header();
    zel_logmsg(1, "Archive header...\n");
    zel_logmsg(1, "   State = %d\n", h.state);
    zel_logmsg(1, "   Start Time = %s\n", TimeText(h.start_time).c_str());
    zel_logmsg(1, "   End time = %s\n", TimeText(h.end_time).c_str());
    zel_logmsg(1, "   Last Address = %I64d\n", static_cast<long long>(h.LastAddress()));
    if (h.close_time.seconds > 0) zel_logmsg(1, "   Close Time = %s\n", TimeText(h.close_time).c_str());
    zel_logmsg(1, "\n");
  }

  // The next file set's start bounds this one's end.
  void FindMaximumEnd() {
    const rep_entry& rep = Repository(repository_);
    const kor_time own_start = header().start_time;
    kor_time next{0, 0};
    bool found = false;
    for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
      char path[kPathSize];
      if (f == fileset_ || !SetFilePath(repository_, f, "arc.dat", path)) continue;
      KorFile file(path, KOR_MODE_READ, 0);
      DataFileHeader other;
      if (!file.ok() || ReadStructAt(file.handle(), 0, &other).IsShort()) continue;
      if (Later(other.start_time, own_start) && (!found || Later(next, other.start_time))) {
        next = other.start_time;
        found = true;
      }
    }
    if (!found || next.seconds < 1) return;
    const kor_time one{0, 1};
    scan_.max_end = next;
    kor_time_subtract(&scan_.max_end, &one);
    zel_logmsg(0, "Maximum archive end time = %s\n", TimeText(scan_.max_end).c_str());
    if (Later(header().end_time, scan_.max_end)) {
      zel_logmsg(1, "Changing archive end time to fix archive overlap.\n");
      zel_logmsg(1, " Old archive end time was %s\n", TimeText(header().end_time).c_str());
      header().end_time = scan_.max_end;
      zel_logmsg(1, " New archive end time is %s\n", TimeText(header().end_time).c_str());
    }
  }

  void Progress(int64_t p) {
    if (advances_ < kProgressSteps && p >= threshold_) {
      threshold_ += step_;
      ++advances_;
      zel_SetStepEvent(0.04);
    }
  }

  // The record walk from 131072 to the end of the file: 0, or the failure
  // that ended it.
  int ScanRecords() {
    int64_t p = kDataStart;
    int64_t stretch = -1;      // start of the bad stretch since the last valid record
    bool only_zeros = false;   // the stretch held zero words only
    bool pending = false;      // a bad-header report waits for the next valid record
    for (;;) {
      Progress(p);
      const char* bytes = reader_.Span(p, kHeaderLength);
      if (bytes == nullptr) return ZEL_OK;
      RecordHeader h;
      h.DecodeFields(bytes);
      if (!CheckRecordHeader(scan_, p, h, &suppress_, [&] { return HoldsAnotherRecord(p, h.size()); })) {
        if (stretch < 0) {
          stretch = p;
          only_zeros = true;
        }
        int64_t cursor = p;
        if (h.self.addr_low == 0) {
          int64_t steps = 0;
          cursor = reader_.NextNonZeroWord(p, kHeaderLength, &steps);
          stats_.bytes_skipped += 4 * steps;
          if (cursor < 0) return ZEL_OK;
        } else {
          only_zeros = false;
        }
        if (!pending && cursor == p) {
          zel_logmsg(0, "    Record at address %I64d has a bad header\n\n", static_cast<long long>(stretch));
          pending = true;
        }
        end_mark_ = p;  // the word in hand is not zero
        if (cursor == p) {
          p += 4;
          stats_.bytes_skipped += 4;
        } else {
          p = cursor;
        }
        continue;
      }
      if (pending) {
        zel_logmsg(0, "    Record at address %I64d has a bad header\n\n", static_cast<long long>(stretch));
        zel_logmsg(0, "    Found history record at disk address %I64d\n\n", static_cast<long long>(p));
      } else if (stretch >= 0 && only_zeros && (options().detail_flags & 2) != 0) {
        zel_logmsg(0, "    Found abandoned space at disk address %I64d\n\n", static_cast<long long>(stretch));
      }
      pending = false;
      stretch = -1;
      const int32_t size = h.size();
      const char* whole = reader_.Span(p, size);
      if (whole == nullptr) return ZEL_OK;
      std::memcpy(record_.get(), whole, static_cast<size_t>(size));
      if (const int s = ProcessRecord(); s != ZEL_OK) return s;
      end_mark_ = p + size;
      p += size;
    }
  }

  // The record read whole into record_: its contents check, its entry into the
  // key file and its report.
  int ProcessRecord() {
    RecordHeader h;
    h.DecodeFields(record_.get());
    const RecordHeader on_disk = h;
    const int32_t claimed = h.event_count;
    ContentsResult r = CheckContents(scan_, &h, record_.get(), nullptr);
    if (r.status == 1 && r.good == 0 && active_ != nullptr && active_->Names(on_disk) &&
        BodyIsZero(on_disk.size())) {
      KeepActive(on_disk, r);
      return ZEL_OK;
    }
    bool retry = false;
    bool purged = false;
    for (int pass = 1;; ++pass) {
      if (r.purged > 0) {
        if (retry) {
          stats_.purged_duplicate_events += r.purged;
          if (!purged) ++stats_.purged_duplicates;
        } else {
          stats_.purged_record_events += r.purged;
          if (!purged) ++stats_.purged_records;
        }
        purged = true;
      }
      if (r.status < 0) return r.status;  // a write or a read failed
      if (pass > kMaxPasses) {
        zel_logmsg(1, "High loop count while fixing duplicate record");
        CountDuplicate(h, r, claimed);
        break;
      }
      if (r.status != 0) {
        if (retry) {
          CountDuplicate(h, r, claimed);
        } else {
          CountBad(h, r, claimed);
        }
        break;
      }
      KeyIndex::Collision c;
      const int entered = Enter(h, &c);
      if (entered == 0) {
        CountGood(h, r, retry, purged);
        break;
      }
      if (entered == 1 && c.first_inside && c.carried.seconds > 0) {
        kor_time cutoff = c.carried;
        const kor_time one{0, 1};
        kor_time_add(&cutoff, &one);
        r = CheckContents(scan_, &h, record_.get(), &cutoff);
        retry = true;
        continue;
      }
      CountDuplicate(h, r, claimed);
      break;
    }
    return ZEL_OK;
  }

  bool BodyIsZero(int32_t size) const {
    for (int32_t i = kHeaderLength; i < size; ++i) {
      if (record_[i] != 0) return false;
    }
    return true;
  }

  // An active record that a cache slot names, none of whose events reached
  // the data file: entered into the key file as it stands (active, count
  // -1), so that the cache verification merges its tail into it.
  void KeepActive(const RecordHeader& h, const ContentsResult& r) {
    KeyIndex::Collision c;
    const int entered = Enter(h, &c);
    if (entered == 0) {
      CountGood(h, r, false, false);
    } else if (entered == 1) {
      CountDuplicate(h, r, h.event_count);
    }
  }

  // Whether a record at `at` of `size` bytes holds the sound header of
  // another record, whose own location is its place: its size is damaged
  // (records do not nest). Records are multiples of 256 bytes long, or
  // 65535, so only those places can start the record behind it.
  bool HoldsAnotherRecord(int64_t at, int32_t size) {
    for (int64_t q = at + kMinRecordSize; q < at + size; q += kMinRecordSize) {
      if (SoundHeaderAt(q)) return true;
    }
    return size > kOddRecordSize && SoundHeaderAt(at + kOddRecordSize);
  }

  bool SoundHeaderAt(int64_t q) {
    const char* bytes = reader_.Span(q, kHeaderLength);
    if (bytes == nullptr || DecodeInt32(bytes) != static_cast<int32_t>(q & 0x7FFFFFFF)) return false;
    RecordHeader h;
    h.DecodeFields(bytes);
    return h.CheckAt(q).ok() && !scan_.future.InFuture(h.last_time);
  }

  // insert_record_key: 0 entered; 1 a collision (*c); 2 not entered because
  // the key file failed.
  int Enter(const RecordHeader& h, KeyIndex::Collision* c) {
    const KeyEntry e = KeyEntry::FromRecordHeader(h);
    if (index_.Check(e, c) != 0) {
      zel_logmsg(1, "Cannot Search Key File\n");
      key_failure_ = ZEL_KEY_SEARCH;
      return 2;
    }
    if (c->found) return 1;
    if (inserts_.Insert(e) != 0) {
      zel_logmsg(1, "Cannot Insert Into Key File\n");
      key_failure_ = ZEL_KEY_WRITE;
      return 2;
    }
    index_.Add(e);
    links_.Note(h);
    return 0;
  }

  bool PointOfInterest(int32_t point) const {
    return options().point_of_interest > 0 && point == options().point_of_interest;
  }

  void CountGood(const RecordHeader& h, const ContentsResult& r, bool was_duplicate, bool purged) {
    ++stats_.good_records;
    stats_.good_events += r.good;
    if (purged && was_duplicate) {
      ++stats_.recovered_duplicates;
      stats_.recovered_duplicate_events += r.good;
    } else if (purged) {
      ++stats_.recovered_records;
      stats_.recovered_record_events += r.good;
    }
    if (PointOfInterest(h.point_id)) stats_.poi_good_events += r.good;
    if (OfInterest(options(), h.point_id)) ReportRecord("Good", h, r, false);
  }

  void CountBad(const RecordHeader& h, const ContentsResult& r, int32_t claimed) {
    if (r.status >= 1 && r.status <= 5) {
      ++stats_.bad_records[r.status];
    } else {
      zel_logmsg(1, "Invalid check_contents() return value %d\n", r.status);
    }
    if (r.good < claimed) stats_.inaccessible_bad_events += claimed;
    if ((r.status == 3 || r.status == 4) && r.good > 0) {
      ++stats_.recoverable_records;
      stats_.recoverable_record_events += r.good;
    }
    if (PointOfInterest(h.point_id)) stats_.poi_bad_events += std::max(claimed, r.good);
    ReportRecord("Bad", h, r, true);
  }

  void CountDuplicate(const RecordHeader& h, const ContentsResult& r, int32_t claimed) {
    ++stats_.duplicate_records;
    if (r.good < claimed) stats_.inaccessible_duplicate_events += claimed;
    if (r.status == 3 && r.good > 0) {
      ++stats_.recoverable_duplicates;
      stats_.recoverable_duplicate_events += r.good;
    }
    if (PointOfInterest(h.point_id)) {
      stats_.poi_duplicate_events += std::max(claimed, r.good);
      ++stats_.poi_duplicate_records;
    }
    ReportRecord("Duplicate", h, r, true);
  }

  void ReportRecord(const char* kind, const RecordHeader& h, const ContentsResult& r, bool tally) {
    const int level = RecordLevel(options(), h.point_id);
    if (!diag::ProcessMessageLog().Admits(level)) return;
    zel_logmsg(level, "%s record info for pointid (%d:%d)...\n", kind, PointHigh(h.point_id),
               PointLow(h.point_id));
    const double full = h.size() > 0 ? h.used * 100.0 / h.size() : 0.0;
    zel_logmsg(level, "   Address %I64d; Number of events = %d; Percent full = %f\n",
               static_cast<long long>(h.position()), h.event_count, full);
    zel_logmsg(level, "   Size %d; Offset %d; map %d\n", h.size(), h.used, h.data_type);
    zel_logmsg(level, "   PrevAddr %I64d, PrevSize %d, NextAddr %I64d, NextSize %d\n",
               static_cast<long long>(DecodeRecRefOffset(h.prev)), DecodeRecRefSize(h.prev),
               static_cast<long long>(DecodeRecRefOffset(h.next)), DecodeRecRefSize(h.next));
    const TimeText first(h.first_time);
    const TimeText last(h.last_time);
    zel_logmsg(level, "   %s  through %s\n", first.c_str(), last.c_str());
    zel_logmsg(level, "\n");
    if (tally) zel_logmsg(level, "    %d of %d events in record ok\n\n", r.good, h.event_count);
  }

  void Report() {
    const CheckStatistics& s = stats_;
    zel_logmsg(1, "\nFinished reading history records.\n\n");
    if (!SameTime(header().end_time, s.initial_end)) {
      zel_logmsg(1, "    Archive end time changed to %s\n", TimeText(header().end_time).c_str());
    }
    zel_logmsg(1, "    %d good records have valid contents\n", Shown(s.good_records));
    static const char* const kBad[6] = {
        nullptr,
        "    %d bad records have bad event headers\n",
        "    %d bad records have bad byte file references\n",
        "    %d bad records have events that are too old for archive\n",
        "    %d bad records have events that are too recent for archive\n",
        "    %d bad records have events that are out of order\n"};
    for (int reason = 1; reason <= 5; ++reason) {
      if (s.bad_records[reason] > 0) zel_logmsg(1, kBad[reason], Shown(s.bad_records[reason]));
    }
    if (s.duplicate_records > 0) {
      zel_logmsg(1, "    %d records with duplicate info\n", Shown(s.duplicate_records));
    }
    if (options().purge != 0) {
      if (s.good_events != 0)
        zel_logmsg(1, "    %d events in good, unique records\n", Shown(s.good_events));
      if (s.inaccessible_bad_events != 0)
        zel_logmsg(1, "    %d inaccessible events in bad records\n", Shown(s.inaccessible_bad_events));
      if (s.inaccessible_duplicate_events != 0)
        zel_logmsg(1, "    %d inaccessible events in duplicate records\n",
                   Shown(s.inaccessible_duplicate_events));
      if (s.recovered_duplicate_events != 0)
        zel_logmsg(1, "    %d events recovered by purging %d duplicates\n",
                   Shown(s.recovered_duplicate_events), Shown(s.recovered_duplicates));
      if (s.recovered_record_events != 0)
        zel_logmsg(1, "    %d events recovered by purging %d records\n",
                   Shown(s.recovered_record_events), Shown(s.recovered_records));
      if (s.purged_duplicate_events != 0)
        zel_logmsg(1, "    %d events purged from %d duplicates\n", Shown(s.purged_duplicate_events),
                   Shown(s.purged_duplicates));
      if (s.purged_record_events != 0)
        zel_logmsg(1, "    %d events purged from %d records\n", Shown(s.purged_record_events),
                   Shown(s.purged_records));
    }
    if (s.oldest.seconds != -1) zel_logmsg(1, "    Oldest event found %s\n", TimeText(s.oldest).c_str());
    if (s.newest.seconds != -1) zel_logmsg(1, "    Newest event found %s\n", TimeText(s.newest).c_str());
    if (s.recoverable_duplicate_events != 0) {
      zel_logmsg(1, "    Up to %d events could be recovered by purging %d duplicates\n",
                 Shown(s.recoverable_duplicate_events), Shown(s.recoverable_duplicates));
    }
    if (s.recoverable_record_events != 0) {
      zel_logmsg(1, "    Up to %d events could be recovered by purging %d records\n",
                 Shown(s.recoverable_record_events), Shown(s.recoverable_records));
    }
    if (s.linkages_fixed > 0) zel_logmsg(1, "    %d record linkages fixed\n", Shown(s.linkages_fixed));
    if (s.bytes_skipped != 0) {
      zel_logmsg(1, "    %I64d bytes skipped while looking for good record headers\n",
                 static_cast<long long>(s.bytes_skipped));
    }
    const int32_t poi = options().point_of_interest;
    if (poi > 0) {
      const int hi = PointHigh(poi), lo = PointLow(poi);
      zel_logmsg(1, "    %d events in good records for point %d (%d:%d)\n", Shown(s.poi_good_events), poi, hi, lo);
      zel_logmsg(1, "    %d events in bad records for point %d (%d:%d)\n", Shown(s.poi_bad_events), poi, hi, lo);
      zel_logmsg(1, "    %d events in duplicate records for point %d (%d:%d)\n",
                 Shown(s.poi_duplicate_events), poi, hi, lo);
      zel_logmsg(1, "    %d records with duplicate info for point %d (%d:%d)\n",
                 Shown(s.poi_duplicate_records), poi, hi, lo);
    }
  }

  const int repository_;
  const int fileset_;
  const int key_;
  ByteFileHeader* byte_header_;
  const ActiveRecords* active_;
  CheckStatistics& stats_;
  ScanContext scan_;
  ScanReader reader_;
  KeyIndex index_;
  KeyInserts inserts_;
  KnownLinks links_;  // of the records entered, as they stand in the file
  std::unique_ptr<char[]> record_;  // 65536 bytes
  int64_t step_ = 0;
  int64_t threshold_ = 0;
  int advances_ = 0;
  int64_t end_mark_ = 0;
  bool suppress_ = false;
  int key_failure_ = ZEL_OK;
};

}  // namespace

int CheckArchive(int repository, int fileset, int data, int byte, int key, DataFileHeader* header,
                 ByteFileHeader* byte_header, int* points, const ActiveRecords* active) {
  *points = 0;
  return RecordScan(repository, fileset, data, byte, key, header, byte_header, active).Run(points);
}

bool ActiveRecords::Names(const RecordHeader& h) const {
  if (h.event_count != -1 || h.used != kHeaderLength) return false;
  for (const RecordHeader& image : images_) {
    if (SameRecRef(image.self, h.self) && image.point_id == h.point_id &&
        image.data_type == h.data_type && image.layout_flags == h.layout_flags &&
        SameTime(image.first_time, h.first_time) && image.used == kHeaderLength) {
      return true;
    }
  }
  return false;
}

}  // namespace zel::maint
