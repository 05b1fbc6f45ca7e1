// fileset_files.h - the three open files of the active file set and the
// space bookkeeping of arc.dat and arc.byte.
//
// A FilesetFiles owns arc.dat, arc.key and arc.byte of one file set, open
// for reading and writing, with the data file header and the byte file
// header as they stand on disk. It hands out space: ReserveRecord places a
// history record at the data file's last address (growing the file when the
// record would pass its end) and writes the header with the new last
// address at once; ReserveByteRecord does the same for a byte record at the
// byte file's end of used space, never at a multiple of 2^31 (an event
// stores -addr_low of its byte record, and 0 would read as an inline
// length).
//
// Creation follows what maintenance does for a new file set: a key file of
// 5100 bytes holding an empty leaf root, a byte file of exactly 131072 bytes
// whose header says {131072, 0}, and a data file whose 52-byte header says
// state 0, end 0, last address 131072, version 45, extended with zeros to the
// preallocated length (1% of the file set size, 131072 to 10485760 bytes).
// The start time is left {0, 0}: the filer sets it from the first event (or
// the gap start of a shift), so that no event is ever older than its file
// set's start.
//
// No file lock is taken (see filer.h). Move-only; closes on every path.
#ifndef ZEL_ARCHIVER_FILESET_FILES_H
#define ZEL_ARCHIVER_FILESET_FILES_H

#include <cstdint>

#include "archive/file_io.h"
#include "archive/format.h"
#include "maint/maint.h"
#include "write/kor_file.h"
#include "zelshm.h"

namespace zel::filer {

// The file set size, the preallocated length of a new data file and the
// path of a file of the set are maintenance's (maint/maint.h) and
// archive/file_io.h's: the filer creates file sets as maintenance does.
using maint::FilesetSizeBytes;
using maint::PreallocatedLength;

// True when arc.dat, arc.key and arc.byte of the set all exist.
bool FilesetFilesExist(const arc_data& set);

class FilesetFiles {
 public:
  FilesetFiles() = default;
  FilesetFiles(FilesetFiles&&) noexcept = default;
  FilesetFiles& operator=(FilesetFiles&&) noexcept = default;

  // Creates (truncating) the three files of set as above and keeps them open.
  // 0, -1010/-1012 (key file), -1080/-2122/-1082 (byte file),
  // -1020/-2122/-1022 (data file).
  static int Create(const arc_data& set, int64_t preallocated_length, FilesetFiles* out);

  // Opens the existing files for reading and writing and reads the two
  // headers. 0, -1020, -1010, -1080, -1021 (data file header unreadable or
  // damaged), -1081 (byte file header).
  static int Open(const arc_data& set, FilesetFiles* out);

  bool is_open() const { return data_.ok(); }
  int data() const { return data_.handle(); }
  int key() const { return key_.handle(); }
  int byte() const { return byte_.handle(); }

  const DataFileHeader& header() const { return header_; }
  DataFileHeader& mutable_header() { return header_; }
  // Writes the 52-byte header at offset 0: 0 or -1022.
  int WriteHeader();

  int64_t last_address() const { return header_.LastAddress(); }
  int64_t byte_end() const { return byte_header_.EndAddress(); }
  // The length of arc.dat as last set or seen.
  int64_t data_length() const { return data_length_; }

  // Where the next history record goes: the last address.
  int64_t NextRecordOffset() const { return last_address(); }
  // Writes the 60-byte header of a new record of header.size() bytes at
  // NextRecordOffset() (which its own rec_ref must name), extending the file
  // (in steps of at least 1 MiB) when the record would pass its end, then
  // writes the data file header with the last address moved past the
  // record. 0, 12 (the header names another place), -2122 (not extended),
  // -1022.
  int AppendRecord(const RecordHeader& header);

  // Where the next byte record goes: the byte file's end of used space, or 8
  // bytes on when that is a multiple of 2^31.
  int64_t NextByteOffset() const;
  // Writes a whole byte record (size bytes at bytes, its header first) at
  // NextByteOffset(), then the byte file header with the new end of used
  // space. 0, 12 (the record names another place), 7 (a write failed).
  int AppendByteRecord(const char* bytes, int32_t size);

  // Writes the three files through to the disk: 0, -1022 (arc.dat), -1012
  // (arc.key) or 7 (arc.byte).
  int Sync() const;

  void Close();

 private:
  KorFile data_;
  KorFile key_;
  KorFile byte_;
  DataFileHeader header_;
  ByteFileHeader byte_header_;
  int64_t data_length_ = 0;  // the data file's length as last set or seen
};

}  // namespace zel::filer

#endif  // ZEL_ARCHIVER_FILESET_FILES_H
