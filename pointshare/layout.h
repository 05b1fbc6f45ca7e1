// layout.h - the point share area as both libraries see it: where the list
// sets and entries lie, the two list operations (unlinking and appending an
// entry), and the path of the saved file.
//
// The area (docs/pointshare.md):
//   header     52 bytes (zelpoint_header of zelsys.h)
//   list sets  L x 32 bytes, one per repository; in each the lists 4, 3, 2,
//              1 in memory order, each {head, tail}, -1 for an empty list
//   entries    E x 40 bytes (zelpoint), addressed by index from 0
// zelsys creates, fills, saves and loads it; zeluser moves entries between
// the lists of a repository itself, through the same two operations here.
//
// Header-only, like archive/format.h, so that zelsys includes it without
// linking zeluser. Every function works on the caller's view: callers hold
// the event-queue lock while they use the area. An index read from the area
// is checked against L and E before it is followed, so damaged links never
// lead outside the area; a check that fails changes nothing.
#ifndef ZEL_POINTSHARE_LAYOUT_H
#define ZEL_POINTSHARE_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kor.h"
#include "zelshm.h"
#include "zelsys.h"

namespace zel::pointshare {

constexpr int64_t kHeaderLength = 52;   // FIXED
constexpr int64_t kListSetLength = 32;  // FIXED
constexpr int64_t kEntryLength = 40;    // FIXED
constexpr int32_t kNoEntry = -1;        // FIXED: empty list, no next, no previous
constexpr int32_t kNoList = -1;         // FIXED: an entry in no list

// Bytes of an area of L list sets and E entries (64-bit: no overflow).
constexpr int64_t AreaLength(int64_t list_sets, int64_t entries) {
  return kHeaderLength + kListSetLength * list_sets + kEntryLength * entries;
}

constexpr bool IsListNumber(int32_t list) { return list >= 1 && list <= 4; }

// A free entry: in no list, point id 0, every other word -1.
constexpr zelpoint kFreeEntry = {0, -1, {-1, -1}, -1, -1, -1, kNoList, kNoEntry, kNoEntry};

// A view of an area of known shape. list_sets and entries are the shape
// the area was checked to have when it was mapped (or built), never
// re-read from its header, so that a header changed meanwhile cannot move
// an access outside the area.
class AreaView {
 public:
  AreaView() = default;
  AreaView(void* base, int32_t list_sets, int32_t entries)
      : base_(static_cast<unsigned char*>(base)), list_sets_(list_sets), entries_(entries) {}

  bool valid() const { return base_ != nullptr; }
  int32_t list_sets() const { return list_sets_; }
  int32_t entries() const { return entries_; }

  zelpoint_header& header() const { return *reinterpret_cast<zelpoint_header*>(base_); }

  bool IsRepository(int32_t r) const { return r >= 0 && r < list_sets_; }
  bool IsEntry(int32_t x) const { return x >= 0 && x < entries_; }

  // {head, tail} of list t (1 to 4) of repository r; both checked by the
  // caller.
  zelpoint_list& list(int32_t r, int32_t t) const {
    auto* sets = reinterpret_cast<zelpoint_list_set*>(base_ + kHeaderLength);
    return sets[r].lists[4 - t];
  }

  zelpoint& entry(int32_t x) const {
    auto* first = reinterpret_cast<zelpoint*>(base_ + kHeaderLength + kListSetLength * list_sets_);
    return first[x];
  }

  // Unlinks entry x from its list in repository r's list set: with t its
  // list number, p its previous and n its next entry, the head of list t
  // (when p is -1) or p's next must be x, and the tail (when n is -1) or
  // n's previous must be x; then they take x's neighbours and x's links and
  // list number become -1. False, changing nothing, when r or x is out of
  // range, t is not 1 to 4, p or n lies outside the entries, or a check
  // fails.
  bool Unlink(int32_t r, int32_t x) const {
    if (!IsRepository(r) || !IsEntry(x)) return false;
    zelpoint& e = entry(x);
    const int32_t t = e.list, n = e.next, p = e.prev;
    if (!IsListNumber(t)) return false;
    if ((p != kNoEntry && !IsEntry(p)) || (n != kNoEntry && !IsEntry(n))) return false;
    zelpoint_list& l = list(r, t);
    if (p == kNoEntry ? l.head != x : entry(p).next != x) return false;
    if (n == kNoEntry ? l.tail != x : entry(n).prev != x) return false;
    (p == kNoEntry ? l.head : entry(p).next) = n;
    (n == kNoEntry ? l.tail : entry(n).prev) = p;
    e.prev = kNoEntry;
    e.next = kNoEntry;
    e.list = kNoList;
    return true;
  }

  // Whether entry x (in no list) can be appended to list t of repository
  // r: both ends empty, or a tail inside the entries that ends the list.
  bool CanAppend(int32_t r, int32_t x, int32_t t) const {
    if (!IsRepository(r) || !IsEntry(x) || !IsListNumber(t)) return false;
    const zelpoint_list& l = list(r, t);
    if (l.head == kNoEntry || l.tail == kNoEntry) return l.head == l.tail;
    return IsEntry(l.head) && IsEntry(l.tail) && l.tail != x && entry(l.tail).next == kNoEntry;
  }

  // Appends entry x to list t of repository r with value v: the old tail o
  // is replaced by x (the head too when o was -1); x's next is -1, its
  // previous o, and o's next x; x's list number is t, its value v. Only
  // after CanAppend.
  void Append(int32_t r, int32_t x, int32_t t, int32_t v) const {
    zelpoint_list& l = list(r, t);
    zelpoint& e = entry(x);
    const int32_t o = l.tail;
    l.tail = x;
    if (o == kNoEntry) l.head = x;
    e.next = kNoEntry;
    e.prev = o;
    if (o != kNoEntry) entry(o).next = x;
    e.list = t;
    e.value = v;
  }

  // Moves entry x, which must be in a list of repository r, to the end of
  // list t with value v. False, changing nothing, when the entry cannot be
  // unlinked, t is not 1 to 4 or the target list's ends are damaged.
  bool Move(int32_t r, int32_t x, int32_t t, int32_t v) const {
    if (!IsRepository(r) || !IsEntry(x) || !IsListNumber(t)) return false;
    const zelpoint& e = entry(x);
    // The last entry of its own list: after the unlink its previous entry
    // ends the list.
    const bool ready = (e.list == t && list(r, t).tail == x) ? e.next == kNoEntry : CanAppend(r, x, t);
    if (!ready || !Unlink(r, x)) return false;
    Append(r, x, t, v);
    return true;
  }

 private:
  unsigned char* base_ = nullptr;
  int32_t list_sets_ = 0;
  int32_t entries_ = 0;
};

// The saved file: "$VRAX_REPOSITORY_DAT/ZELPOINTSHARE.dat" expanded by
// kor_get_logical into out (256 bytes). False, with out empty, when the
// logical name is not defined or the expansion does not fit in 255
// characters: a cut path would name another file.
inline bool FilePath(char (&out)[256]) {
  out[0] = '\0';
  const char* expanded = kor_get_logical("$VRAX_REPOSITORY_DAT/ZELPOINTSHARE.dat");
  if (expanded == nullptr || expanded[0] == '$') return false;
  const size_t n = std::strlen(expanded);
  if (n >= sizeof out) return false;
  std::memcpy(out, expanded, n + 1);
  return true;
}

}  // namespace zel::pointshare

ZEL_LAYOUT(zelpoint_header, 52);
ZEL_FIELD(zelpoint_header, snapshot_time, 8);
ZEL_FIELD(zelpoint_header, list_sets, 16);
ZEL_FIELD(zelpoint_header, entries, 20);
ZEL_FIELD(zelpoint_header, changed, 24);
ZEL_FIELD(zelpoint_header, save_time, 44);
ZEL_LAYOUT(zelpoint_list_set, 32);
ZEL_LAYOUT(zelpoint, 40);
ZEL_FIELD(zelpoint, word4, 4);
ZEL_FIELD(zelpoint, pair8, 8);
ZEL_FIELD(zelpoint, word16, 16);
ZEL_FIELD(zelpoint, word20, 20);
ZEL_FIELD(zelpoint, value, 24);
ZEL_FIELD(zelpoint, list, 28);
ZEL_FIELD(zelpoint, next, 32);
ZEL_FIELD(zelpoint, prev, 36);

#endif  // ZEL_POINTSHARE_LAYOUT_H
