// pointshare_image.h - the point share image: building an empty one,
// checking one whole, and its file form (docs/pointshare.md).
//
// An image is the area's bytes: the 52-byte header, L list sets and E
// entries, as int32 words in the host's order (the area in shared memory,
// or a decoded file). The file holds the same words little-endian, encoded
// one by one through archive/coding.h, with a CRC-32 of the file in the
// header's checksum word (computed with that word zero).
//
// Pure functions on caller buffers; thread-safe. Exported (default
// visibility) for the tests and the fuzz target.
#ifndef ZEL_PLATFORM_ZELSYS_POINTSHARE_IMAGE_H
#define ZEL_PLATFORM_ZELSYS_POINTSHARE_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kor.h"

namespace zelsys::pointshare {

#pragma GCC visibility push(default)

constexpr int32_t kVersion = 1;
constexpr int32_t kMaxListSets = 32767;
constexpr int32_t kMaxEntries = 1 << 20;
constexpr int32_t kDefaultEntries = 4096;

// The longest image there can be (L and E at their limits).
int64_t MaxImageLength();

// The outcome of a check: status 0, or the status and what failed, with
// the byte offset of the field in the image (-1 when none applies).
struct Verdict {
  int status = 0;
  const char* what = "";
  int64_t at = -1;
  bool ok() const { return status == 0; }
};

// Fills length = AreaLength(L, E) bytes at image with an empty image:
// every list empty, every entry free (point id 0, words and value -1),
// snapshot and save times {0, 0}, changed flag 0, save count 0.
void InitImage(void* image, int32_t list_sets, int32_t entries);

// Checks an image of length bytes whole: magic, version, L and E within
// their limits and agreeing with the length word and with length, changed
// flag 0 or 1, every link in range, each list walked from its head with
// the links agreeing both ways, its tail its last entry, no entry visited
// twice, every entry with a list number on its list and with a positive
// point id, free entries without links, the in-use count right.
// ZELSYS_POINTSHARE_DAMAGED (or ZELSYS_NO_MEMORY) otherwise. Never reads
// outside the length bytes.
Verdict CheckImage(const void* image, int64_t length);

// The file bytes of a checked image of length bytes, checksum included.
// False (out untouched) when memory runs out.
bool EncodeFile(const void* image, int64_t length, std::string* out);

// Decodes and checks file bytes: -2543 (truncated: shorter than the header,
// or than the length the header gives), ZELSYS_POINTSHARE_DAMAGED (another
// length, a wrong checksum, or CheckImage fails), ZELSYS_NO_MEMORY. On
// success *image holds the image (4-byte aligned) and *length its bytes.
struct Image {
  std::unique_ptr<int32_t[]> words;
  int64_t length = 0;
};
Verdict DecodeFile(const char* bytes, size_t n, Image* image);

// The whole of a load after the file was read: decodes and checks the n
// bytes, compares the snapshot time with *expected_time when it is not
// null (-2014), checks that the file's L and E do not exceed the area's
// (ZELSYS_POINTSHARE_SHAPE), and only then replaces the area's content
// (list_sets and entries are its shape): the file's list sets and entries
// in the first places, the rest empty and free, and the header's snapshot
// time, changed flag, in-use count, save count and save time. Nothing
// changes on failure. Returns 0 or the status.
int LoadInto(const char* bytes, size_t n, const kor_time* expected_time, void* area, int32_t list_sets,
             int32_t entries);

// The CRC-32 of file bytes with the checksum word taken as zero (n >= 52),
// and the same stored into the checksum word (for tests and the fuzz
// target, which damage a file and then make its checksum agree).
uint32_t FileChecksum(const char* bytes, size_t n);
void SetFileChecksum(char* bytes, size_t n);

#pragma GCC visibility pop

}  // namespace zelsys::pointshare

#endif  // ZEL_PLATFORM_ZELSYS_POINTSHARE_IMAGE_H
