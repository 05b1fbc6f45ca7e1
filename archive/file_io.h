// file_io.h - whole-structure reads and writes at a file offset.
//
// Every structure of the archive files is read and written whole: a read or
// write that moves fewer bytes than the structure is a failure of the
// operation that attempted it, never a partial result. Reads and writes are
// positioned (kor_preadf / kor_pwritef): the handle's file position is
// neither used nor changed, so several readers may share a handle.
//
// The status is a FormatStatus (archive/format.h): kShort for a short or
// failed read or write, kCorrupt when the bytes were read but the decoder
// found damage; position carries the file offset of the structure. Callers
// turn it into their own status code (-1021 for a record header, -1011 for
// a key node, and so on).
//
// Thread-safe as far as the handle is: concurrent reads are fine; writes to
// one region must be ordered by the caller.
#ifndef ZEL_ARCHIVE_FILE_IO_H
#define ZEL_ARCHIVE_FILE_IO_H

#include <cstdint>

#include "archive/format.h"

namespace zel {

class CachedFile;

// A file as the record-access engine reads it: a descriptor of its own, or
// one of the process's handle cache (archive/handle_cache.h), whose map the
// reads use.
struct FileRef {
  int handle = -1;
  const CachedFile* cached = nullptr;
};

// Reads exactly count bytes at offset into buffer. Ok, or kShort when the
// read moved fewer bytes: as ReadExactAt on the handle, from the map when
// the file is cached.
FormatStatus ReadExactAt(FileRef file, int64_t offset, void* buffer, int count);

// The length of the file (-1 when it cannot be had).
int64_t FileLength(FileRef file);

// Reads exactly count bytes at offset into buffer. Ok, or kShort when the
// read moved fewer bytes (end of file, an error, a negative offset or count).
FormatStatus ReadExactAt(int handle, int64_t offset, void* buffer, int count);

// Writes exactly count bytes at offset. Ok, or kShort.
FormatStatus WriteExactAt(int handle, int64_t offset, const void* buffer, int count);

// Reads T::kEncodedLength bytes at offset and decodes them into *out. The
// fields are filled when the read was whole, even when the decoder reports
// damage.
template <typename T, typename File>
FormatStatus ReadStructAt(File file, int64_t offset, T* out) {
  char bytes[T::kEncodedLength];
  FormatStatus s = ReadExactAt(file, offset, bytes, static_cast<int>(T::kEncodedLength));
  if (s.ok()) s = out->DecodeFrom(bytes, T::kEncodedLength);
  s.position = offset;
  return s;
}

// Encodes value and writes its T::kEncodedLength bytes at offset.
template <typename T>
FormatStatus WriteStructAt(int handle, int64_t offset, const T& value) {
  char bytes[T::kEncodedLength] = {};
  value.EncodeTo(bytes);
  FormatStatus s = WriteExactAt(handle, offset, bytes, static_cast<int>(T::kEncodedLength));
  s.position = offset;
  return s;
}

// Reads the whole record that ref locates (its size in bytes from its
// offset) into buffer, which holds buffer_size bytes. kCorrupt, reading
// nothing, when ref is absent or damaged or its size is below a record
// header or above buffer_size; kShort when the read is short. Sets *size to
// the record size on success.
FormatStatus ReadRecordAt(int handle, RecRef ref, char* buffer, int buffer_size, int32_t* size);
FormatStatus ReadRecordAt(FileRef file, RecRef ref, char* buffer, int buffer_size, int32_t* size);

// fileset_path of a file set followed directly by name (no separator is
// inserted), into out of size bytes. False when the path is empty or the
// result does not fit (the readers' buffer holds 260 bytes).
bool FilesetFilePath(const arc_data& set, const char* name, char* out, int size);

// Reads the cache file header at offset 0: 32 bytes, and the 8 more of the
// snapshot time unless the version is 42 (whose header is 32 bytes long).
FormatStatus ReadCacheFileHeader(int handle, CacheFileHeader* out);

}  // namespace zel

#endif  // ZEL_ARCHIVE_FILE_IO_H
