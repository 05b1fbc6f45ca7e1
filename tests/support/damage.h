// damage.h - damage done on purpose to the files of a file set, and the
// repair of a file set as maintenance runs it, for the tests of the record
// scan and its fuzz target. No test framework is used here.
//
// The damage works on the files directly (plain kor calls, no locks):
//   ListRecords     the records of a data file, from 131072 while headers
//                   are sound, as the filer laid them out
//   TearRecord      a write of a record torn at byte k: its bytes from k on
//                   are zero, as a crash leaves a record whose tail had not
//                   reached the disk
//   ZeroStretch     a stretch of zeros anywhere
//   FlipBytes       bytes XORed with a mask (headers, links, times ...)
//   DuplicateRecord a copy of a record at another place, its own location
//                   set to the new place, as a replayed write leaves one
//   RemoveFile      a file deleted (the key file, typically)
//   FileBytes       a snapshot of a whole file, and RestoreFile to put it back
//
// RepairFileset runs the steps a maintenance caller takes around the scan
// (maint/maint.h): the data file header marked with state 1, an empty key
// file, CheckArchive, the byte file header and the data file header with
// state 0 written, the file set mounted with the header's times and, as the
// check of an active file set does, the cache table cleared.
#ifndef ZEL_TESTS_SUPPORT_DAMAGE_H
#define ZEL_TESTS_SUPPORT_DAMAGE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/format.h"

namespace zel::test {

struct RecordPlace {
  int64_t offset = 0;
  RecordHeader header;
  int32_t size() const { return header.size(); }
  int64_t end() const { return offset + header.size(); }
};

// The records from 131072 up to the first place without a sound header (or
// the header's last address, when `to_last_address`).
std::vector<RecordPlace> ListRecords(const std::string& data_path, bool to_last_address = true);

bool TearRecord(const std::string& data_path, const RecordPlace& record, int32_t keep);
bool ZeroStretch(const std::string& path, int64_t offset, int64_t length);
bool FlipBytes(const std::string& path, int64_t offset, const std::vector<uint8_t>& masks);
// Copies the record to `to` with its own location set to `to`; `to` must
// leave the file's other records alone (the end of the file, typically).
bool DuplicateRecord(const std::string& data_path, const RecordPlace& record, int64_t to);
bool RemoveFile(const std::string& path);
// The size of a file, or -1.
int64_t FileLength(const std::string& path);

std::optional<std::string> FileBytes(const std::string& path);
bool RestoreFile(const std::string& path, const std::string& bytes);

// The result of RepairFileset: the scan's status and the distinct points of
// the rebuilt key file.
struct RepairOutcome {
  int status = 0;
  int points = 0;
};

// Repairs the file set as described above. With hold set, the repository is
// held for the repair (the arc-control lock taken and released around the
// hold) and released afterwards.
RepairOutcome RepairFileset(int repository, int fileset, bool hold = false);

}  // namespace zel::test

#endif  // ZEL_TESTS_SUPPORT_DAMAGE_H
