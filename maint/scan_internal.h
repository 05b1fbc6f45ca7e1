// scan_internal.h - what the parts of the record scan share: the scan's
// context, the header and contents checks, the sequential reader of the
// data file, and the helpers of the messages.
#ifndef ZEL_MAINT_SCAN_INTERNAL_H
#define ZEL_MAINT_SCAN_INTERNAL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "archive/format.h"
#include "maint/maint.h"

namespace zel::maint {

CheckStatistics& MutableStatistics();

// ---- Messages ------------------------------------------------------------------

// A point id as the messages show it: "(%d:%d)" of id / 1024 and id % 1024,
// both truncated toward zero.
inline int PointHigh(int32_t id) { return id / 1024; }
inline int PointLow(int32_t id) { return id % 1024; }

// A copy of zel_kortimetoasc's text, which lives in a buffer that the next
// call overwrites: two times in one line need two copies.
struct TimeText {
  explicit TimeText(const kor_time& t);
  const char* c_str() const { return text; }
  char text[32];
};

// Counts kept as 64 bits, shown through "%d".
inline int Shown(int64_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int>(n); }

// ---- Paths ---------------------------------------------------------------------

constexpr int kPathSize = 260;  // the path buffer of the file set's files

// fileset_path of the file set + name. False (path empty) when the file set
// has no path or the result does not fit.
bool SetFilePath(int repository, int fileset, const char* name, char (&path)[kPathSize]);

// ---- The present and the future limit ----------------------------------------------

// Times later than the present plus the repository's future limit are in
// the future. Computed in 64 bits: the default limit of 2147483647 seconds
// must not wrap round into the past.
class FutureLimit {
 public:
  explicit FutureLimit(int32_t seconds) : seconds_(seconds) {}
  // Reads the present time.
  void Refresh();
  bool InFuture(const kor_time& t) const {
    const int64_t s = t.seconds;
    return s > limit_seconds_ || (s == limit_seconds_ && t.microseconds > micros_);
  }

 private:
  int32_t seconds_;
  int64_t limit_seconds_ = 0;
  int32_t micros_ = 0;
};

// ---- The scan's context ------------------------------------------------------------

// The map data length of each data type met, looked up once per scan.
class MapLengths {
 public:
  // 0 with *length, or the status of kor_map_data_length.
  int Find(int32_t data_type, int32_t* length);

 private:
  struct Entry {
    int status;
    int32_t length;
  };
  std::unordered_map<int32_t, Entry> known_;
};

struct ScanContext {
  CheckOptions options;
  CheckStatistics* stats = nullptr;
  int data = -1;
  int byte = -1;
  int64_t byte_length = 0;
  DataFileHeader* header = nullptr;  // start and end time; the end is corrected
  kor_time max_end{0, 0};            // seconds > 0 when a next file set starts
  // The end time as the walk began (after its bound by max_end): events are
  // judged against it, not against the end that the walk moves on, so that
  // the order of the records changes nothing.
  kor_time walk_end{0, 0};
  FutureLimit future{INT32_MAX};
  MapLengths maps;
};

// The header test of a position (check_record_header): true when the
// header read at position is that of a record there. Logs at level 0;
// *suppress is the flag that quiets repeated reports of one bad stretch.
// A header that passes every test is still refused, without a message,
// when holds_another() says that its extent holds another record's header.
bool CheckRecordHeader(ScanContext& scan, int64_t position, const RecordHeader& header,
                       bool* suppress, const std::function<bool()>& holds_another);

// What the contents check of a record found.
struct ContentsResult {
  int status = 0;       // 0 good; 1 .. 5 the reason of a bad record; -1022
  int32_t good = 0;     // good events
  int32_t purged = 0;   // events purged by this check
  int32_t too_early = 0;
  int32_t too_recent = 0;
};

// The contents check of the record in record (its size bytes; header is
// its header decoded, updated here). With cutoff non-null, events earlier
// than *cutoff count as too early. Writes the record back when it changed.
ContentsResult CheckContents(ScanContext& scan, RecordHeader* header, char* record,
                             const kor_time* cutoff);

// ---- Reading the data file in order ------------------------------------------------

// Reads the data file front to back through a window of 1 MiB, so that the
// scan's many small reads (60-byte headers, records, the 4-byte steps over
// a stretch of zeros) cost one system call per window. Reads past the end of
// the file are short (the scan ends there); a read that fails inside the
// file sets error().
class ScanReader {
 public:
  explicit ScanReader(int handle);
  // False when the file's length could not be had.
  bool ok() const { return length_ >= 0; }
  bool error() const { return error_; }

  // The n bytes (n <= the window) at offset, valid until the next call; null
  // when they are not all in the file or the read failed.
  const char* Span(int64_t offset, int n);

  // The first offset at + 4k (k >= 1) whose first 4 bytes are not all zero
  // and from which n bytes can be read; -1 when the file ends first. *steps
  // receives k either way.
  int64_t NextNonZeroWord(int64_t at, int n, int64_t* steps);

 private:
  static constexpr int kWindow = 1 << 20;
  int handle_;
  int64_t length_;
  bool error_ = false;
  std::unique_ptr<char[]> window_;
  int64_t start_ = 0;
  int filled_ = 0;
};

}  // namespace zel::maint

#endif  // ZEL_MAINT_SCAN_INTERNAL_H
