// The point share image: building, checking, encoding and decoding.
#include "platform/zelsys/pointshare_image.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "archive/coding.h"
#include "pointshare/layout.h"
#include "zelsys.h"

namespace zelsys::pointshare {
namespace {

using zel::pointshare::AreaLength;
using zel::pointshare::AreaView;
using zel::pointshare::IsListNumber;
using zel::pointshare::kHeaderLength;
using zel::pointshare::kListSetLength;
using zel::pointshare::kEntryLength;
using zel::pointshare::kNoEntry;
using zel::pointshare::kNoList;

// Stored and compared as four raw bytes, never as an integer, so the coders copy word 0 with
// memcpy and start their word loops at 1.
constexpr char kMagic[4] = {'Z', 'P', 'S', 'H'};
constexpr size_t kChecksumOffset = offsetof(zelpoint_header, checksum);

// The offset counts bytes from the start of the image. Verdicts about failed allocations carry -1
// instead, having no place to point at.
Verdict Damaged(const char* what, int64_t at) { return {ZELSYS_POINTSHARE_DAMAGED, what, at}; }

// Byte offsets of a list set's and an entry's fields, for the reports.
int64_t ListAt(int32_t r, int32_t t) { return kHeaderLength + kListSetLength * r + 8 * (4 - t); }
// The entries follow the last list set, so the offset of an entry depends on how many list sets
// the image has.
int64_t EntryAt(int32_t list_sets, int32_t x, size_t field) {
  return kHeaderLength + kListSetLength * list_sets + kEntryLength * x + static_cast<int64_t>(field);
}

// Entry numbers run from 0 to entries - 1. With 0 entries only kNoEntry passes, so every list must
// then be empty.
bool InRangeOrNone(int32_t link, int32_t entries) {
  return link == kNoEntry || (link >= 0 && link < entries);
}

// The header alone: its words and the length they give.
Verdict CheckHeader(const zelpoint_header& h, int64_t length) {
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return Damaged("magic", 0);
  if (h.version != kVersion) return Damaged("version", offsetof(zelpoint_header, version));
  if (h.list_sets < 0 || h.list_sets > kMaxListSets) {
    return Damaged("list set count", offsetof(zelpoint_header, list_sets));
  }
  if (h.entries < 0 || h.entries > kMaxEntries) {
    return Damaged("entry count", offsetof(zelpoint_header, entries));
  }
  if (h.length != AreaLength(h.list_sets, h.entries) || h.length != length) {
    return Damaged("length", offsetof(zelpoint_header, length));
  }
  if (h.changed != 0 && h.changed != 1) return Damaged("changed flag", offsetof(zelpoint_header, changed));
  return {};
}

// Every list of every list set walked from its head; visited marks the
// entries met, so that none is met twice.
Verdict WalkLists(const AreaView& v, unsigned char* visited, int32_t* listed) {
  const int32_t l_count = v.list_sets();
  for (int32_t r = 0; r < l_count; ++r) {
    for (int32_t t = 1; t <= 4; ++t) {
      const zelpoint_list& l = v.list(r, t);
      const int64_t at = ListAt(r, t);
      if (!InRangeOrNone(l.head, v.entries()) || !InRangeOrNone(l.tail, v.entries())) {
        return Damaged("list end outside the entries", at);
      }
      // An empty list has kNoEntry at both ends. One end alone would let an append or unlink work
      // from a half-empty list.
      if ((l.head == kNoEntry) != (l.tail == kNoEntry)) return Damaged("list ends disagree", at);
      int32_t previous = kNoEntry;
      for (int32_t x = l.head; x != kNoEntry;) {
        // Example: head 0, entry 0 leads to 1 and entry 1 back to 0. The third step finds
        // visited[0] set and stops, where a plain walk would never end.
        if (visited[x] != 0) return Damaged("entry met twice (cycle or shared)", EntryAt(l_count, x, 0));
        visited[x] = 1;
        *listed += 1;
        const zelpoint& e = v.entry(x);
        if (e.list != t) return Damaged("list number", EntryAt(l_count, x, offsetof(zelpoint, list)));
        // Each entry must point back to the one just left, the first one to kNoEntry, so the chain
        // reads the same in both directions.
        if (e.prev != previous) return Damaged("previous link", EntryAt(l_count, x, offsetof(zelpoint, prev)));
        if (e.point_id <= 0) return Damaged("point id", EntryAt(l_count, x, 0));
        previous = x;
        x = e.next;  // in range: CheckImage tested every link first
      }
      // For an empty list the loop does not run and previous is still kNoEntry, which the tail
      // then equals. The tail is the second word of the pair, hence the 4.
      if (l.tail != previous) return Damaged("list tail", at + 4);
    }
  }
  return {};
}

}  // namespace

// The largest shape that CheckHeader accepts; loading uses it as the size limit when it reads the
// file.
int64_t MaxImageLength() { return AreaLength(kMaxListSets, kMaxEntries); }

// The image must have room for AreaLength(list_sets, entries) bytes, and the caller must have
// checked both counts. The result is an empty area: no entry in use, changed flag and checksum 0.
void InitImage(void* image, int32_t list_sets, int32_t entries) {
  const int64_t length = AreaLength(list_sets, entries);
  std::memset(image, 0, static_cast<size_t>(length));
  AreaView v(image, list_sets, entries);
  for (int32_t r = 0; r < list_sets; ++r) {
    // Zeroed ends would not mean an empty list, since 0 is the number of a real entry.
    for (int32_t t = 1; t <= 4; ++t) v.list(r, t) = {kNoEntry, kNoEntry};
  }
  for (int32_t x = 0; x < entries; ++x) {
    v.entry(x) = zel::pointshare::kFreeEntry;
  }
  zelpoint_header& h = v.header();
  h.version = kVersion;
  h.list_sets = list_sets;
  h.entries = entries;
  h.length = static_cast<int32_t>(length);
  // MapArea takes an object without the magic as unfinished, so it goes in only when the shape,
  // lists and entries are in place.
  std::memcpy(h.magic, kMagic, sizeof kMagic);
}

// Goes from the header to the single entries, then the chains, then the totals; each stage relies
// on what the one before has proved. The const_cast only serves AreaView's constructor, as nothing
// here writes to the image.
Verdict CheckImage(const void* image, int64_t length) {
  if (image == nullptr || length < kHeaderLength) return Damaged("shorter than the header", 0);
  const auto& h = *static_cast<const zelpoint_header*>(image);
  if (Verdict v = CheckHeader(h, length); !v.ok()) return v;
  AreaView v(const_cast<void*>(image), h.list_sets, h.entries);
  // Every link in range first, so that the walk can follow them.
  for (int32_t x = 0; x < h.entries; ++x) {
    const zelpoint& e = v.entry(x);
    if (e.list != kNoList && !IsListNumber(e.list)) {
      return Damaged("list number", EntryAt(h.list_sets, x, offsetof(zelpoint, list)));
    }
    if (!InRangeOrNone(e.next, h.entries) || !InRangeOrNone(e.prev, h.entries)) {
      return Damaged("link outside the entries", EntryAt(h.list_sets, x, offsetof(zelpoint, next)));
    }
    // A free entry must be fully detached; a link left in it would point into a chain that it is
    // not part of.
    if (e.list == kNoList && (e.next != kNoEntry || e.prev != kNoEntry)) {
      return Damaged("free entry with links", EntryAt(h.list_sets, x, offsetof(zelpoint, next)));
    }
  }
  // The trailing parentheses zero the marks. At least one byte is asked for, so an image with 0
  // entries takes the same path.
  std::unique_ptr<unsigned char[]> visited(new (std::nothrow) unsigned char[h.entries > 0 ? h.entries : 1]());
  if (!visited) return {ZELSYS_NO_MEMORY, "no memory for the check", -1};
  int32_t listed = 0;
  if (Verdict w = WalkLists(v, visited.get(), &listed); !w.ok()) return w;
  // The walk sees only what the heads lead to. An entry that bears a list number but hangs on no
  // chain shows up here, by its missing mark.
  for (int32_t x = 0; x < h.entries; ++x) {
    if (v.entry(x).list != kNoList && visited[x] == 0) {
      return Damaged("entry on no list's chain", EntryAt(h.list_sets, x, offsetof(zelpoint, list)));
    }
  }
  // Listed entries were each counted once, so this equals the number of entries not free. Saving
  // recounts in_use before it calls CheckImage for that reason.
  if (listed != h.in_use) return Damaged("in-use count", offsetof(zelpoint_header, in_use));
  return {};
}

// Leaves the image untouched and sets *out only on success. The length must cover at least the
// header, because the checksum is written into it.
bool EncodeFile(const void* image, int64_t length, std::string* out) {
  std::string bytes;
  try {
    bytes.assign(static_cast<size_t>(length), '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The magic is four bytes, the rest int32 words; all go out word by word
  // as the host holds them, little-endian.
  const auto* words = static_cast<const int32_t*>(image);
  std::memcpy(bytes.data(), words, sizeof kMagic);
  for (int64_t i = 1; i < length / 4; ++i) zel::EncodeInt32(bytes.data() + 4 * i, words[i]);
  SetFileChecksum(bytes.data(), bytes.size());
  out->swap(bytes);
  return true;
}

// The length word is tested first, then the checksum, and only then the structure. *image is set
// only when all of them pass.
Verdict DecodeFile(const char* bytes, size_t n, Image* image) {
  if (n < static_cast<size_t>(kHeaderLength)) return {ZEL_POINTSHARE_READ, "shorter than the header", 0};
  const int64_t length = zel::DecodeInt32(bytes + offsetof(zelpoint_header, length));
  // A file cut short is a read error, any other disagreement is damage. With 1000 bytes present, a
  // length word of 1200 gives ZEL_POINTSHARE_READ, while 900 or a negative one gives
  // ZELSYS_POINTSHARE_DAMAGED.
  if (length > static_cast<int64_t>(n)) return {ZEL_POINTSHARE_READ, "shorter than its length", 32};
  if (length != static_cast<int64_t>(n) || length % 4 != 0) {
    return Damaged("length", offsetof(zelpoint_header, length));
  }
  if (zel::DecodeFixed32(bytes + kChecksumOffset) != FileChecksum(bytes, n)) {
    return Damaged("checksum", kChecksumOffset);
  }
  std::unique_ptr<int32_t[]> words(new (std::nothrow) int32_t[static_cast<size_t>(length / 4)]);
  if (!words) return {ZELSYS_NO_MEMORY, "no memory for the image", -1};
  std::memcpy(words.get(), bytes, sizeof kMagic);
  for (int64_t i = 1; i < length / 4; ++i) words[i] = zel::DecodeInt32(bytes + 4 * i);
  // The checksum word is the file's own; the area keeps 0 there.
  words[kChecksumOffset / 4] = 0;
  if (Verdict v = CheckImage(words.get(), length); !v.ok()) return v;
  image->words = std::move(words);
  image->length = length;
  return {};
}

// The area may be larger than the file's shape but not smaller. Each failure returns before the
// final copy, so the area then keeps its old content.
int LoadInto(const char* bytes, size_t n, const kor_time* expected_time, void* area, int32_t list_sets,
             int32_t entries) {
  Image file;
  if (const Verdict verdict = DecodeFile(bytes, n, &file); !verdict.ok()) return verdict.status;
  const auto& fh = *reinterpret_cast<const zelpoint_header*>(file.words.get());
  // A null expected_time accepts a file of any snapshot time.
  if (expected_time != nullptr && !kor_time_eq(&fh.snapshot_time, expected_time)) {
    return ZEL_SNAPSHOT_MISMATCH;
  }
  if (fh.list_sets > list_sets || fh.entries > entries) return ZELSYS_POINTSHARE_SHAPE;
  // The new content whole, then copied over the area in one go.
  const int64_t length = AreaLength(list_sets, entries);
  std::unique_ptr<int32_t[]> image(new (std::nothrow) int32_t[static_cast<size_t>(length / 4)]);
  if (!image) return ZELSYS_NO_MEMORY;
  InitImage(image.get(), list_sets, entries);
  const auto* from = reinterpret_cast<const char*>(file.words.get());
  auto* to = reinterpret_cast<char*>(image.get());
  // Copies only the sets the file has. With 2 sets in the file and 3 in the area, sets 0 and 1 are
  // filled and set 2 stays empty as InitImage left it.
  std::memcpy(to + kHeaderLength, from + kHeaderLength, static_cast<size_t>(kListSetLength * fh.list_sets));
  // The entries start at different offsets when the set counts differ, so they are copied
  // separately. Each keeps its number, which keeps all links and list ends valid; entries beyond
  // the file's count stay free.
  std::memcpy(to + AreaLength(list_sets, 0), from + AreaLength(fh.list_sets, 0),
              static_cast<size_t>(kEntryLength * fh.entries));
  // Only these fields come from the file. Counts and length must stay those of the area, or its
  // header would no longer match the object's size.
  auto& h = *reinterpret_cast<zelpoint_header*>(image.get());
  h.snapshot_time = fh.snapshot_time;
  h.changed = fh.changed;
  h.in_use = fh.in_use;
  h.save_count = fh.save_count;
  h.save_time = fh.save_time;
  std::memcpy(area, image.get(), static_cast<size_t>(length));
  return 0;
}

// CRC-32 over all n bytes with the checksum word counted as zero, so the result is the same before
// and after the checksum is stored. n must be at least kChecksumOffset + 4, or n - rest would wrap
// around.
uint32_t FileChecksum(const char* bytes, size_t n) {
  static constexpr unsigned char kZero[4] = {0, 0, 0, 0};
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(kChecksumOffset));
  crc = crc32(crc, kZero, sizeof kZero);
  const size_t rest = kChecksumOffset + 4;
  // n is at most MaxImageLength(), well inside uInt.
  crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes + rest), static_cast<uInt>(n - rest));
  return static_cast<uint32_t>(crc);
}

void SetFileChecksum(char* bytes, size_t n) {
  zel::EncodeFixed32(bytes + kChecksumOffset, FileChecksum(bytes, n));
}

}  // namespace zelsys::pointshare
