// The three files of the active file set: creation as maintenance does it,
// opening, and the space bookkeeping of arc.dat and arc.byte.
#include "archiver/fileset_files.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "archive/file_io.h"
#include "zelstatus.h"

namespace zel::filer {
namespace {

constexpr int kPathBuffer = 260;  // the readers' path buffer
constexpr int64_t kGrowStep = 1 << 20;  // data file growth beyond the preallocation
constexpr int64_t kTwoGiB = int64_t{1} << 31;
constexpr int kByteSkip = 8;  // step past a multiple of 2^31

// A file of the set opened with mode and, when it was created, given the
// permissions of a shared history file.
int OpenSetFile(const arc_data& set, const char* name, int mode, KorFile* out) {
  char path[kPathBuffer];
  if (!FilesetFilePath(set, name, path, sizeof path)) return -1;
  *out = KorFile(path, mode, KOR_PERM_ALL);
  if (!out->ok()) return -1;
  // On POSIX the mode given at creation is cut down by the process umask, so the permissions are
  // set again by path. The result is not checked: the file counts as opened even when this fails.
  if (mode == KOR_MODE_CREATE) kor_chmodf(path, KOR_PERM_ALL);
  return 0;
}

int CreateKeyFile(const arc_data& set, KorFile* key) {
  if (OpenSetFile(set, "arc.key", KOR_MODE_CREATE, key) != 0) return ZEL_KEY_OPEN;
  return maint::WriteEmptyKeyTree(key->handle());
}

int CreateByteFile(const arc_data& set, KorFile* byte, ByteFileHeader* header) {
  if (OpenSetFile(set, "arc.byte", KOR_MODE_CREATE, byte) != 0) return ZEL_BYTE_OPEN;
  // Gives the file its full length before the header goes in, so the end of used space that the
  // header names is backed by the file.
  if (kor_truncatef(byte->handle(), kDataStart) != 0) return ZEL_SHIFT_SIZE;
  *header = ByteFileHeader{};
  if (!WriteStructAt(byte->handle(), 0, *header).ok()) return ZEL_BYTE_HEADER;
  return ZEL_OK;
}

int CreateDataFile(const arc_data& set, int64_t length, KorFile* data, DataFileHeader* header) {
  if (OpenSetFile(set, "arc.dat", KOR_MODE_CREATE, data) != 0) return ZEL_DATA_OPEN;
  if (kor_truncatef(data->handle(), length) != 0) return ZEL_SHIFT_SIZE;
  *header = DataFileHeader{};  // state 0, times 0, last address 131072, version 45
  if (!WriteStructAt(data->handle(), 0, *header).ok()) return ZEL_DATA_WRITE;
  return ZEL_OK;
}

}  // namespace

bool FilesetFilesExist(const arc_data& set) {
  for (const char* name : {"arc.dat", "arc.key", "arc.byte"}) {
    char path[kPathBuffer];
    if (!FilesetFilePath(set, name, path, sizeof path) || kor_existsf(path) != 1) return false;
  }
  return true;
}

// Builds the set in a local object and moves it to *out only when all three files are ready, so a
// failure leaves *out as it was. Files already created stay on disk. arc.dat comes last: in a
// fresh directory, a creation cut short before it leaves FilesetFilesExist false.
int FilesetFiles::Create(const arc_data& set, int64_t preallocated_length, FilesetFiles* out) {
  FilesetFiles files;
  if (int s = CreateKeyFile(set, &files.key_); s != ZEL_OK) return s;
  if (int s = CreateByteFile(set, &files.byte_, &files.byte_header_); s != ZEL_OK) return s;
  if (int s = CreateDataFile(set, preallocated_length, &files.data_, &files.header_); s != ZEL_OK) {
    return s;
  }
  files.data_length_ = preallocated_length;
  *out = std::move(files);
  return ZEL_OK;
}

int FilesetFiles::Open(const arc_data& set, FilesetFiles* out) {
  FilesetFiles files;
  if (OpenSetFile(set, "arc.dat", KOR_MODE_UPDATE, &files.data_) != 0) return ZEL_DATA_OPEN;
  if (OpenSetFile(set, "arc.key", KOR_MODE_UPDATE, &files.key_) != 0) return ZEL_KEY_OPEN;
  if (OpenSetFile(set, "arc.byte", KOR_MODE_UPDATE, &files.byte_) != 0) return ZEL_BYTE_OPEN;
  if (!ReadStructAt(files.data(), 0, &files.header_).ok()) return ZEL_DATA_READ;
  if (!ReadStructAt(files.byte(), 0, &files.byte_header_).ok()) return ZEL_BYTE_READ;
  // The length comes from the file, not the header: preallocation and growth steps put it beyond
  // the last address.
  files.data_length_ = files.data_.Size();
  if (files.data_length_ < 0) return ZEL_DATA_READ;
  *out = std::move(files);
  return ZEL_OK;
}

int FilesetFiles::WriteHeader() {
  return WriteStructAt(data(), 0, header_).ok() ? ZEL_OK : ZEL_DATA_WRITE;
}

int FilesetFiles::AppendRecord(const RecordHeader& header) {
  const int64_t at = NextRecordOffset();
  const int64_t end = at + header.size();
  // The caller must have encoded the record's own reference from NextRecordOffset(); a header made
  // for another place is turned down before anything is written.
  if (header.position() != at || end > kMaxRecRefOffset) return ZEL_BAD_ARGUMENT;
  if (end > data_length_) {
    // Small shortfalls grow the file by a full step, larger ones exactly to the record's end. With
    // a length of 131072 and a record ending at 139264, 8192 bytes are lacking and the file grows
    // to 1179648.
    const int64_t grown = end - data_length_ < kGrowStep ? data_length_ + kGrowStep : end;
    if (kor_truncatef(data(), grown) != 0) return ZEL_SHIFT_SIZE;
    // Noted at once, so the length stays right even if one of the writes below fails.
    data_length_ = grown;
  }
  // The record header goes first. If the data file header is not written after it, the last
  // address still points here and the next record reuses the place.
  if (!WriteStructAt(data(), at, header).ok()) return ZEL_DATA_WRITE;
  // Works on a copy, so header_ moves on only after the disk holds the same last address.
  DataFileHeader moved = header_;
  if (!moved.SetLastAddress(end)) return ZEL_BAD_ARGUMENT;
  if (!WriteStructAt(data(), 0, moved).ok()) return ZEL_DATA_WRITE;
  header_ = moved;
  return ZEL_OK;
}

int64_t FilesetFiles::NextByteOffset() const {
  const int64_t at = byte_end();
  // An end of 2147483648 gives 2147483656, while 2147483640 is returned unchanged.
  return at % kTwoGiB == 0 ? at + kByteSkip : at;
}

int FilesetFiles::AppendByteRecord(const char* bytes, int32_t size) {
  const int64_t at = NextByteOffset();
  ByteRecordHeader record;
  record.DecodeFrom(bytes, static_cast<size_t>(size));
  ByteFileHeader moved = byte_header_;
  // The position inside the record must equal NextByteOffset(), skip included, and its stated size
  // must match the bytes passed in.
  if (record.position() != at || record.size() != size || !moved.SetEndAddress(at + size)) {
    return ZEL_BAD_ARGUMENT;
  }
  // The record is written before the header that counts it as used; if the first write fails, the
  // second is not tried and the end of used space stays put.
  if (!WriteExactAt(byte(), at, bytes, size).ok() || !WriteStructAt(byte(), 0, moved).ok()) {
    return ZEL_FILE_IO;
  }
  byte_header_ = moved;
  return ZEL_OK;
}

int FilesetFiles::Sync() const {
  // Stops at the first failure, so the files after it are not synced by this call.
  if (!data_.Sync()) return ZEL_DATA_WRITE;
  if (!key_.Sync()) return ZEL_KEY_WRITE;
  if (!byte_.Sync()) return ZEL_FILE_IO;
  return ZEL_OK;
}

void FilesetFiles::Close() {
  data_.Close();
  key_.Close();
  byte_.Close();
}

}  // namespace zel::filer
