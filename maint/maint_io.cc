// The writes of maintenance, the sequential reader of the scan, and the
// small helpers of its messages.
#include <cstdio>
#include <cstring>

#include "archive/file_io.h"
#include "connection/connection.h"
#include "maint/maint.h"
#include "maint/scan_internal.h"
#include "zelstatus.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::maint {

// ---- Writes ----------------------------------------------------------------------

int WriteRecordHeader(int data, const RecordHeader& header) {
  // The place comes from the header's own location, so the caller must pass a header whose
  // location is already known to be right.
  return WriteStructAt(data, header.position(), header).ok() ? ZEL_OK : ZEL_DATA_WRITE;
}

int WriteRecordBytes(int data, int64_t offset, const char* bytes, int count) {
  return WriteExactAt(data, offset, bytes, count).ok() ? ZEL_OK : ZEL_DATA_WRITE;
}

int WriteDataFileHeader(int data, const DataFileHeader& header) {
  return WriteStructAt(data, 0, header).ok() ? ZEL_OK : ZEL_DATA_WRITE;
}

int WriteByteFileHeader(int byte, const ByteFileHeader& header) {
  return WriteStructAt(byte, 0, header).ok() ? ZEL_OK : ZEL_BYTE_HEADER;
}

// ---- Helpers -----------------------------------------------------------------------

TimeText::TimeText(const kor_time& t) {
  std::snprintf(text, sizeof text, "%s", zel_kortimetoasc(&t));
}

// A false return leaves path empty. The index is tested before arc_data is read with it.
bool SetFilePath(int repository, int fileset, const char* name, char (&path)[kPathSize]) {
  path[0] = '\0';
  const rep_entry& rep = Repository(repository);
  if (fileset < 0 || fileset >= rep.rep_data->fileset_count) return false;
  if (FilesetFilePath(rep.arc_data[fileset], name, path, kPathSize)) return true;
  path[0] = '\0';
  return false;
}

void FutureLimit::Refresh() {
  kor_time now{0, 0};
  kor_get_time(&now);
  // Widened to 64 bits before the sum, as the scan passes INT32_MAX when the repository's range
  // cannot be had.
  limit_seconds_ = int64_t{now.seconds} + seconds_;
  micros_ = now.microseconds;
}

int MapLengths::Find(int32_t data_type, int32_t* length) {
  auto it = known_.find(data_type);
  if (it == known_.end()) {
    // A failed lookup is kept too, with its status, so a data type is looked up once however many
    // records carry it.
    int found = 0;
    const int status = kor_map_data_length(View(), data_type, &found);
    it = known_.emplace(data_type, Entry{status, found}).first;
  }
  *length = it->second.length;
  return it->second.status;
}

// ---- The sequential reader ------------------------------------------------------------

ScanReader::ScanReader(int handle)
    : handle_(handle), length_(kor_lseek64(handle, 0, 0, 2)), window_(new char[kWindow]) {}

// The pointer holds until a later call moves the window. Null means either that the n bytes do not
// fit in the file or that a read failed; only the latter sets error_.
const char* ScanReader::Span(int64_t offset, int n) {
  if (offset < 0 || n < 0 || n > kWindow || length_ < 0 || offset + n > length_) return nullptr;
  if (offset >= start_ && offset + n <= start_ + filled_) return window_.get() + (offset - start_);
  const int64_t rest = length_ - offset;
  const int count = rest < kWindow ? static_cast<int>(rest) : kWindow;
  start_ = offset;
  // Emptied before the read, so that a failed one leaves no stale bytes to be served as this
  // offset's.
  filled_ = 0;
  if (!ReadExactAt(handle_, offset, window_.get(), count).ok()) {
    error_ = true;
    return nullptr;
  }
  filled_ = count;
  return window_.get();
}

// The search starts at at + 4: the caller has already found the word at `at` to be zero. Each step
// is 4 bytes, and steps is counted even when the result is -1.
int64_t ScanReader::NextNonZeroWord(int64_t at, int n, int64_t* steps) {
  int64_t q = at;
  *steps = 0;
  for (;;) {
    q += 4;
    ++*steps;
    const char* p = Span(q, n);
    if (p == nullptr) return -1;
    // The positions that still have n bytes in this window are tested in
    // place; the next one beyond takes a new window.
    const int64_t window_end = start_ + filled_;
    // With n = 52 and a window ending at 1000, q moves on from 944 to 948 but no further; the
    // outer loop then asks for 952.
    while (DecodeFixed32(p) == 0 && q + 4 + n <= window_end) {
      q += 4;
      p += 4;
      ++*steps;
    }
    if (DecodeFixed32(p) != 0) return q;
  }
}

}  // namespace zel::maint
