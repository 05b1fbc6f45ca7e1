// Whole-structure reads and writes through kor's positioned file calls.
#include "archive/file_io.h"

#include <cstring>

#include "archive/handle_cache.h"
#include "kor.h"

namespace zel {

// Starts from the failure status, so bad arguments, an error and a partial read all leave by the
// same kShort result. A count of 0 succeeds without touching the file, even with a null buffer.
FormatStatus ReadExactAt(int handle, int64_t offset, void* buffer, int count) {
  FormatStatus s = FormatStatus::Short("read");
  s.position = offset;
  if (offset < 0 || count < 0 || (count > 0 && buffer == nullptr)) return s;
  if (count == 0 || kor_preadf(handle, buffer, count, offset) == count) s = FormatStatus::Ok();
  // Set again because assigning Ok() puts position back to -1.
  s.position = offset;
  return s;
}

FormatStatus WriteExactAt(int handle, int64_t offset, const void* buffer, int count) {
  FormatStatus s = FormatStatus::Short("write");
  s.position = offset;
  if (offset < 0 || count < 0 || (count > 0 && buffer == nullptr)) return s;
  if (count == 0 || kor_pwritef(handle, buffer, count, offset) == count) s = FormatStatus::Ok();
  s.position = offset;
  return s;
}

namespace {

// File is an int handle or a FileRef; the type picks the ReadExactAt overload, so both kinds of
// file pass the same reference checks.
template <typename File>
FormatStatus ReadRecordFrom(File file, RecRef ref, char* buffer, int buffer_size, int32_t* size) {
  const int64_t offset = DecodeRecRefOffset(ref);
  const int32_t record_size = DecodeRecRefSize(ref);
  FormatStatus s = FormatStatus::Ok();
  if (!IsValidRecRef(ref)) {
    // The 0 here and the 4 below are byte offsets inside the reference: addr_low, then size_high,
    // which holds the size.
    s = FormatStatus::Corrupt("record reference", 0);
  } else if (record_size < static_cast<int32_t>(RecordHeader::kEncodedLength) ||
             record_size > buffer_size) {
    s = FormatStatus::Corrupt("record size", 4);
  } else {
    s = ReadExactAt(file, offset, buffer, record_size);
  }
  s.position = offset;
  // On failure *size keeps the caller's old value.
  if (s.ok() && size != nullptr) *size = record_size;
  return s;
}

}  // namespace

FormatStatus ReadRecordAt(int handle, RecRef ref, char* buffer, int buffer_size, int32_t* size) {
  return ReadRecordFrom(handle, ref, buffer, buffer_size, size);
}

FormatStatus ReadRecordAt(FileRef file, RecRef ref, char* buffer, int buffer_size, int32_t* size) {
  return ReadRecordFrom(file, ref, buffer, buffer_size, size);
}

FormatStatus ReadExactAt(FileRef file, int64_t offset, void* buffer, int count) {
  if (file.cached == nullptr) return ReadExactAt(file.handle, offset, buffer, count);
  FormatStatus s = FormatStatus::Short("read");
  if (offset < 0 || count < 0 || (count > 0 && buffer == nullptr)) {
    s.position = offset;
    return s;
  }
  if (file.cached->Read(offset, buffer, count)) s = FormatStatus::Ok();
  s.position = offset;
  return s;
}

int64_t FileLength(FileRef file) {
  if (file.cached != nullptr) return file.cached->Refresh();
  return kor_lseek64(file.handle, 0, 0, 2);
}

bool FilesetFilePath(const arc_data& set, const char* name, char* out, int size) {
  const size_t dir = strnlen(set.fileset_path, sizeof set.fileset_path);
  const size_t file = std::strlen(name);
  // A dir equal to the field size means the path has no terminator. The + 1 is for the terminator
  // copied with name: with size 260, a 252-byte path and "arc.dat" just fit, 253 bytes do not.
  if (dir == 0 || dir == sizeof set.fileset_path || size <= 0 ||
      dir + file + 1 > static_cast<size_t>(size)) {
    return false;
  }
  std::memcpy(out, set.fileset_path, dir);
  std::memcpy(out + dir, name, file + 1);
  return true;
}

FormatStatus ReadCacheFileHeader(int handle, CacheFileHeader* out) {
  char bytes[CacheFileHeader::kEncodedLength] = {};
  constexpr int kShortLength = static_cast<int>(CacheFileHeader::kEncodedLengthV42);
  FormatStatus s = ReadExactAt(handle, 0, bytes, kShortLength);
  // The version lies within the first 32 bytes, so it decides whether 8 more are read. A version
  // 42 file with no slots ends at byte 32, and reading 40 at once would fail as short.
  if (s.ok() && DecodeInt32(bytes + CacheFileHeader::kVersionOffset) != 42) {
    s = ReadExactAt(handle, kShortLength, bytes + kShortLength,
                    static_cast<int>(CacheFileHeader::kEncodedLength) - kShortLength);
  }
  if (s.ok()) s = out->DecodeFrom(bytes, CacheFileHeader::kEncodedLength);
  // The second read leaves position at 32 and the decoder leaves it at -1; the header starts at 0.
  s.position = 0;
  return s;
}

}  // namespace zel
