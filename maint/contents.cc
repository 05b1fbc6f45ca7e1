// The tests the record scan applies to each record: the header test of a
// position (check_record_header), the contents check (check_contents) with
// its purging, and the test of an event's byte file reference
// (check_byte_reference).
//
// The bytes may be in any state a crash or a fault left them in. Every
// event is decoded by the system library's decoder with the record's size
// as its bound, so no event is read past the record; byte references are
// tested against the byte file's length before anything of them is read.
//
// A torn write leaves the last event of a record partly written and zeros
// after it. Such an event may decode with a smaller time, a shorter length
// or a broken byte reference. So a fault found in the last event of the
// walk (the one that reaches past the record's last non-zero byte) ends the
// record's events there, as an event time that is not valid does: the
// record keeps the events before it. An event that does not fit in the
// record (its data would pass the record's end) is treated the same way.
// The same faults in an earlier event make the record bad.
#include <cstring>

#include "archive/event_codec.h"
#include "archive/file_io.h"
#include "diag/diag.h"
#include "maint/maint.h"
#include "maint/scan_internal.h"
#include "platform/kor/kor_time_inline.h"
#include "zelstatus.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::maint {
namespace {

constexpr int kHeaderLength = static_cast<int>(RecordHeader::kEncodedLength);

bool Later(const kor_time& a, const kor_time& b) { return kor_inline::TimeCompare(a, b) > 0; }
bool Earlier(const kor_time& a, const kor_time& b) { return kor_inline::TimeCompare(a, b) < 0; }

bool ValidTime(const kor_time& t) {
  return t.seconds >= 0 && t.microseconds >= 0 && t.microseconds <= 999999;
}

// The offset of the last non-zero byte of record[from, size), or -1.
int LastNonZero(const char* record, int from, int size) {
  int i = size;
  while (i - 8 >= from && DecodeFixed64(record + i - 8) == 0) i -= 8;
  while (i > from && record[i - 1] == 0) --i;
  return i > from ? i - 1 : -1;
}

enum class ByteCheck { kOk, kBad, kReadFailed };

// check_byte_record_header: the byte record at position, read whole.
bool CheckByteRecordHeader(const ByteRecordHeader& b, int64_t position) {
  const int64_t location = b.position();
  if (b.self.addr_low < 0 || location != position) {
    if (location != 0) {
      zel_logmsg(0, "Invalid Record Address > %I64d\n", static_cast<long long>(location));
      zel_logmsg(0, "Byte Record > %I64d Invalid\n", static_cast<long long>(position));
    }
    return false;
  }
  if (b.size() < static_cast<int32_t>(ByteRecordHeader::kEncodedLength)) {
    zel_logmsg(0, "Invalid Record Size > %d\n", b.size());
    zel_logmsg(0, "Byte Record > %I64d Invalid\n", static_cast<long long>(position));
    return false;
  }
  if (b.data_type <= 0) {
    zel_logmsg(0, "Invalid Data Type > %d\n", b.data_type);
    zel_logmsg(0, "Byte Record > %I64d Invalid\n", static_cast<long long>(position));
    return false;
  }
  if (b.point_id <= 0) {
    zel_logmsg(0, "Invalid Point Id > %d\n", b.point_id);
    zel_logmsg(0, "Record > %I64d Invalid\n", static_cast<long long>(position));
    return false;
  }
  return true;
}

// check_byte_reference: the payload of an event with inline length
// length < 0 must lie in a sound byte record inside the byte file.
ByteCheck CheckByteReference(const ScanContext& scan, int level, const char* ref_bytes,
                             int32_t length) {
  const RecRef ref{DecodeInt32(ref_bytes), DecodeInt32(ref_bytes + 4)};
  int64_t record = 0;
  if (!LocateByteRecord(ref, length, &record) || record > scan.byte_length) {
    zel_logmsg(level, "Corrupt Byte Address\n");
    return ByteCheck::kBad;
  }
  ByteRecordHeader b;
  const FormatStatus read = ReadStructAt(scan.byte, record, &b);
  if (read.IsShort()) {
    zel_logmsg(level, "Cannot Read Byte File Record Header\n");
    // Inside the file a short read is a failed read, not damage.
    const bool inside = record + static_cast<int64_t>(ByteRecordHeader::kEncodedLength) <= scan.byte_length;
    return inside ? ByteCheck::kReadFailed : ByteCheck::kBad;
  }
  if (!CheckByteRecordHeader(b, record)) {
    zel_logmsg(level, "Byte File Record Header Corrupt\n");
    return ByteCheck::kBad;
  }
  const int64_t payload = DecodeRecRefOffset(ref);
  if (payload < record) {
    zel_logmsg(level, "Corrupt Byte Key Address\n");
    return ByteCheck::kBad;
  }
  // The payload must end inside its byte record, and inside the file, where
  // a reader will look for it.
  const int64_t payload_end = payload + DecodeRecRefSize(ref);
  if (payload_end > record + b.size() || payload_end > scan.byte_length) {
    zel_logmsg(level, "Corrupt Byte Key Size\n");
    return ByteCheck::kBad;
  }
  return ByteCheck::kOk;
}

// The walk of one record's events and what it decides.
class ContentsCheck {
 public:
  ContentsCheck(ScanContext& scan, RecordHeader* header, char* record, const kor_time* cutoff)
      : scan_(scan),
        options_(scan.options),
        h_(*header),
        record_(record),
        cutoff_(cutoff),
        size_(header->size()),
        level_(RecordLevel(scan.options, header->point_id)) {}

  ContentsResult Run() {
    const int last = LastNonZero(record_, kHeaderLength, size_);
    if (last < 0) return Bad(1);
    int32_t map_length = 0;
    if (scan_.maps.Find(h_.data_type, &map_length) != 0) {
      zel_logmsg(level_, "Corrupt Event Header\n");
      return Bad(1);
    }
    scan_.future.Refresh();
    if (const int s = Walk(last, map_length); s != ZEL_OK) return Bad(s);
    if (r_.too_early > 0 && PurgeEarly() != ZEL_OK) return Bad(3);
    if (r_.too_recent > 0 && PurgeRecent() != ZEL_OK) return Bad(4);
    // Nothing could be decoded: there is nothing to enter into the key file.
    if (r_.good == 0) return Bad(1);
    SetCounts();
    MoveEndTime();
    if (const int s = WriteBack(); s != ZEL_OK) return Bad(s);
    return r_;
  }

 private:
  ContentsResult Bad(int status) {
    r_.status = status;
    return r_;
  }

  // Zeroes the record from offset on: the events there are dropped.
  void Truncate(int offset) {
    std::memset(record_ + offset, 0, static_cast<size_t>(size_ - offset));
    truncated_ = true;
  }

  // The events from offset 60 while their offset is not beyond the last
  // non-zero byte. 0, or the reason of a bad record, or -1081. Events are
  // decoded by the system library's decoder body (archive/event_codec.h),
  // inline: the layout once for the record, then each event's fields.
  int Walk(int last, int32_t map_length) {
    EventLayout layout;
    if (RecordEventLayout(record_, kHeaderLength, size_, map_length, &layout) != 0) {
      zel_logmsg(level_, "Corrupt Event Header\n");
      return 1;
    }
    int n = 0;
    int offset = kHeaderLength;
    kor_time previous{0, 0};
    while (offset <= last) {
      EventFields f;
      const int d = DecodeEventFields(record_, offset, size_, layout, &f);
      if (d == ZELSYS_EVENT_TRUNCATED) {  // its data would pass the record's end
        Truncate(offset);
        return ZEL_OK;
      }
      if (d != 0) {
        zel_logmsg(level_, "Corrupt Event Header\n");
        return 1;
      }
      const int32_t length = f.length;
      const int next = offset + f.header_length + (length > 0 ? length : 0);
      const bool last_event = next - 1 > last;  // its final bytes lie in the zeros
      if (length < 0) {
        const ByteCheck b = CheckByteReference(scan_, level_, f.byte_ref, length);
        if (b == ByteCheck::kReadFailed) return ZEL_BYTE_READ;
        if (b == ByteCheck::kBad) {
          if (last_event) {
            Truncate(offset);
            return ZEL_OK;
          }
          zel_logmsg(level_, "Byte file reference problem\n");
          return 2;
        }
      }
      const kor_time t = f.time;
      if (!ValidTime(t) || length > size_) {
        Truncate(offset);
        return ZEL_OK;
      }
      if (scan_.future.InFuture(t)) {
        zel_logmsg(0, "Event time in the future = %s\n", TimeText(t).c_str());
        Truncate(offset);
        return ZEL_OK;
      }
      if ((h_.point_id == options_.point_of_interest || (options_.detail_flags & 3) == 3) &&
          diag::ProcessMessageLog().Admits(0)) {
        zel_logmsg(0, "%5d Event time %s\n", n, TimeText(t).c_str());
      }
      NoteTime(t);
      if (n > 0 && !Later(t, previous)) {
        if (last_event) {
          Truncate(offset);
          return ZEL_OK;
        }
        zel_logmsg(level_, "    Invalid event timestamp > %s\n", TimeText(t).c_str());
        zel_logmsg(level_, "    Number of events already checked in record = %d of %d\n", n,
                   h_.event_count);
        zel_logmsg(level_, "    prevEventTime > %s\n", TimeText(previous).c_str());
        zel_logmsg(level_, "Event is out of order\n");
        return 5;
      }
      const bool early = Earlier(t, scan_.header->start_time) ||
                         (cutoff_ != nullptr && Earlier(t, *cutoff_));
      if (early) {
        ++r_.too_early;
      } else {
        Judge(t, offset);
      }
      if (n == 0 && !early && !SameTime(t, h_.first_time)) {
        h_.first_time = t;
        changed_ = true;
      }
      previous = t;
      ++n;
      offset = next;
      if (!recent_) good_end_ = offset;
    }
    return ZEL_OK;
  }

  // An event that is not too early: too recent, or good.
  void Judge(const kor_time& t, int offset) {
    if (keep_ < 0) {
      keep_ = offset;
      first_kept_ = t;
    }
    if (recent_) {
      ++r_.too_recent;
      return;
    }
    if ((options_.detail_flags & 4) == 0 && TooRecent(t)) {
      recent_ = true;
      ++r_.too_recent;
      good_end_ = offset;
      return;
    }
    ++r_.good;
    last_good_ = t;
  }

  // Later than the file set may hold: its end time, or with allow newer (or
  // when its end is not known) the next file set's start. Nothing is too
  // recent in the newest file set.
  bool TooRecent(const kor_time& t) const {
    if (scan_.max_end.seconds <= 0) return false;
    const kor_time& end = scan_.walk_end;
    if (end.seconds > 0 && options_.allow_newer == 0) return Later(t, end);
    return Later(t, scan_.max_end);
  }

  void NoteTime(const kor_time& t) {
    if (t.seconds <= 0) return;
    CheckStatistics& s = *scan_.stats;
    if (s.oldest.seconds == -1 || Later(s.oldest, t)) s.oldest = t;
    if (s.newest.seconds == -1 || Later(t, s.newest)) s.newest = t;
  }

  void LogPurge(int32_t count) {
    zel_logmsg(level_, "%d events purged from record at %I64d, point %d (%d:%d)\n", count,
               static_cast<long long>(h_.position()), h_.point_id, PointHigh(h_.point_id),
               PointLow(h_.point_id));
    r_.purged += count;
  }

  // Too early events lead the record: the rest moves down to offset 60.
  int PurgeEarly() {
    if (r_.good == 0 || options_.purge == 0) {
      zel_logmsg(level_, "Record > %I64d contains %d events that are too early!\n",
                 static_cast<long long>(h_.position()), r_.too_early);
      return 3;
    }
    const int distance = keep_ - kHeaderLength;
    std::memmove(record_ + kHeaderLength, record_ + keep_, static_cast<size_t>(size_ - keep_));
    std::memset(record_ + size_ - distance, 0, static_cast<size_t>(distance));
    good_end_ -= distance;
    truncated_ = true;
    // The record now begins with the first event kept.
    if (!SameTime(h_.first_time, first_kept_)) {
      h_.first_time = first_kept_;
      changed_ = true;
    }
    LogPurge(r_.too_early);
    return ZEL_OK;
  }

  // Too recent events end the record: they are zeroed.
  int PurgeRecent() {
    if (r_.good == 0 || options_.purge == 0) {
      zel_logmsg(level_, "Record > %I64d contains %d events that are too recent!\n",
                 static_cast<long long>(h_.position()), r_.too_recent);
      return 4;
    }
    std::memset(record_ + good_end_, 0, static_cast<size_t>(size_ - good_end_));
    truncated_ = true;
    LogPurge(r_.too_recent);
    return ZEL_OK;
  }

  void SetCounts() {
    CloseSequence();
    if (h_.used != good_end_) {
      h_.used = good_end_;
      changed_ = true;
    }
    if (h_.last_time.seconds == -1 || !SameTime(h_.last_time, last_good_)) {
      h_.last_time = last_good_;
      changed_ = true;
    }
    if (h_.event_count != r_.good) {
      h_.event_count = r_.good;
      changed_ = true;
    }
  }

  // A record that was active on disk (count -1) holds in word 32 the
  // sequence number of its first event, which the filer writes when it
  // starts the record; now that the scan closes it, word 32 of the point's
  // last record must hold the number of its newest event. Not after a
  // purge, which moved the first event, nor on a retry, which sees the
  // header closed. Changed here, so that the record's one write carries
  // it with the counts: a scan killed after that write leaves a closed
  // record whose number is right, and the next scan keeps it.
  void CloseSequence() {
    if (h_.event_count != -1 || cutoff_ != nullptr || r_.purged > 0 || h_.next.addr_low != -1) return;
    const int32_t newest = static_cast<int32_t>(
        (static_cast<uint32_t>(h_.next.size_high) + static_cast<uint32_t>(r_.good - 1)) & 0x7FFFFFFFu);
    if (newest != h_.next.size_high) {
      h_.next.size_high = newest;
      changed_ = true;
    }
  }

  // The newest good event may become the file set's end time: when the end
  // was not set as the walk began (it becomes the newest event of all), when
  // no file set follows, or with allow newer up to the next one's start.
  void MoveEndTime() {
    kor_time& end = scan_.header->end_time;
    if (!Later(last_good_, end)) return;
    if (scan_.walk_end.seconds <= 0 || scan_.max_end.seconds <= 0 ||
        (options_.allow_newer != 0 && !Later(last_good_, scan_.max_end))) {
      end = last_good_;
    }
  }

  int WriteBack() {
    int s = ZEL_OK;
    if (truncated_) {
      h_.EncodeTo(record_);
      s = WriteRecordBytes(scan_.data, h_.position(), record_, size_);
    } else if (changed_) {
      h_.EncodeTo(record_);
      s = WriteRecordHeader(scan_.data, h_);
    }
    if (s != ZEL_OK) {
      zel_logmsg(1, "Cannot Write To Archive File\n");
      ReleaseHold();
    }
    return s;
  }

  ScanContext& scan_;
  const CheckOptions& options_;
  RecordHeader& h_;
  char* record_;
  const kor_time* cutoff_;
  const int size_;
  const int level_;
  ContentsResult r_;
  bool truncated_ = false;
  bool changed_ = false;
  bool recent_ = false;
  int keep_ = -1;
  kor_time first_kept_{0, 0};
  int good_end_ = kHeaderLength;
  kor_time last_good_{0, 0};
};

}  // namespace

bool CheckRecordHeader(ScanContext& scan, int64_t position, const RecordHeader& h, bool* suppress,
                       const std::function<bool()>& holds_another) {
  const long long p = position;
  const int64_t location = h.position();
  if (h.self.addr_low < 0 || location != position) {
    if (location != 0 && !*suppress) {
      zel_logmsg(0, "Invalid Record Address > %I64d\n", static_cast<long long>(location));
      zel_logmsg(0, "Record > %I64d Invalid\n", p);
      zel_logmsg(0, "Supressing Messages Until Valid Record Found\n");
      *suppress = true;
    }
    return false;
  }
  if (!IsValidRecordSize(h.size())) {
    zel_logmsg(0, "Invalid Record Size > %d\n", h.size());
    zel_logmsg(0, "Record > %I64d Invalid\n", p);
    zel_logmsg(0, "Supressing Messages Until Valid Record Found\n");
    *suppress = true;
    return false;
  }
  if (h.used < kHeaderLength || h.used > h.size()) {
    zel_logmsg(0, "Invalid Record Offset > %d\n", h.used);
    zel_logmsg(0, "Record > %I64d Invalid\n", p);
    zel_logmsg(0, "Supressing Messages Until Valid Record Found\n");
    *suppress = true;
    return false;
  }
  scan.future.Refresh();
  if (scan.future.InFuture(h.last_time)) {
    zel_logmsg(0, "Invalid Record End Time = %s\n", TimeText(h.last_time).c_str());
    *suppress = true;
    return false;
  }
  if (h.data_type <= 0) {
    zel_logmsg(0, "Invalid Data Type > %d\n", h.data_type);
    zel_logmsg(0, "Record > %I64d Invalid\n", p);
    return false;
  }
  if (h.point_id <= 0) {
    zel_logmsg(0, "Invalid Point Id > %d\n", h.point_id);
    zel_logmsg(0, "Record > %I64d Invalid\n", p);
    return false;
  }
  // A size that covers the sound header of the record behind it is damaged.
  if (holds_another()) return false;
  if (*suppress) zel_logmsg(0, "Record Header > %I64d Is Valid\n", p);
  *suppress = false;
  return true;
}

ContentsResult CheckContents(ScanContext& scan, RecordHeader* header, char* record,
                             const kor_time* cutoff) {
  return ContentsCheck(scan, header, record, cutoff).Run();
}

}  // namespace zel::maint
