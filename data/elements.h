// elements.h - the value records inside the library: what each type code
// holds, the three allocation families, and the builders with an explicit
// end of the description.
//
// The records themselves (kor_data_element, kor_sample, the type codes) are
// public, in zeluser.h. A structure is built, copied into and freed by one
// family only:
//   kPlain     malloc / free        the plain exported forms
//   kArrayNew  new[] / delete[]     the C++ overloads (kor_array_new)
//   kArena     the fast arena       the _fast builders; never freed
#ifndef ZEL_DATA_ELEMENTS_H
#define ZEL_DATA_ELEMENTS_H

#include <cstddef>
#include <cstdint>

#include "zeluser.h"

namespace zel {

// ---- Type codes -------------------------------------------------------

inline bool IsScalarType(int type) { return type >= KOR_TYPE_CHAR && type <= KOR_TYPE_LONG; }
inline bool IsArrayType(int type) { return type >= KOR_TYPE_STRING && type <= KOR_TYPE_LONG_ARRAY; }
inline bool IsFieldType(int type) {
  return type == KOR_TYPE_CHAR_FIELD || type == KOR_TYPE_BYTE_FIELD;
}
// Types whose value is a pointer to storage that a negative count owns.
inline bool HoldsStorage(int type) {
  return type == KOR_TYPE_GROUP || IsArrayType(type) || IsFieldType(type);
}
inline bool IsValidType(int type) {
  return type == KOR_TYPE_GROUP || IsScalarType(type) || IsArrayType(type) ||
         type == KOR_TYPE_BITS || IsFieldType(type);
}

// The size of one stored item of a type: 16 for a group (one element),
// 1, 2, 4 or 8 for scalars, arrays and fixed fields, 0 for bit fields and
// invalid codes. A table, since the decoders ask it for every element.
constexpr int TypeUnitOf(int type) {
  switch (type) {
    case KOR_TYPE_GROUP:
      return static_cast<int>(sizeof(kor_data_element));
    case KOR_TYPE_CHAR:
    case KOR_TYPE_BYTE:
    case KOR_TYPE_STRING:
    case KOR_TYPE_BYTE_ARRAY:
    case KOR_TYPE_CHAR_FIELD:
    case KOR_TYPE_BYTE_FIELD:
      return 1;
    case KOR_TYPE_SHORT:
    case KOR_TYPE_SHORT_ARRAY:
      return 2;
    case KOR_TYPE_INT:
    case KOR_TYPE_FLOAT:
    case KOR_TYPE_LONG:
    case KOR_TYPE_INT_ARRAY:
    case KOR_TYPE_FLOAT_ARRAY:
    case KOR_TYPE_LONG_ARRAY:
      return 4;
    case KOR_TYPE_DOUBLE:
    case KOR_TYPE_DOUBLE_ARRAY:
      return 8;
    default:
      return 0;
  }
}
struct TypeUnitTable {
  unsigned char unit[64];
  constexpr TypeUnitTable() : unit() {
    for (int t = 0; t < 64; ++t) unit[t] = static_cast<unsigned char>(TypeUnitOf(t));
  }
};
inline constexpr TypeUnitTable kTypeUnits{};
inline int TypeUnit(int type) {
  return type >= 0 && type < 64 ? kTypeUnits.unit[type] : 0;
}

// |count| without the overflow of -INT32_MIN.
inline int64_t Magnitude(int32_t count) { return count < 0 ? -int64_t{count} : int64_t{count}; }

// ---- Allocation families ----------------------------------------------

enum class Family { kPlain, kArrayNew, kArena };

// n zero-filled elements, or null (also for n < 1 or a size overflow).
kor_data_element* AllocElements(Family family, int64_t n);
// size zero-filled bytes (size >= 1), or null.
void* AllocBytes(Family family, int64_t size);
// Release storage of the family (nothing for kArena or null).
void ReleaseElements(Family family, kor_data_element* elements);
void ReleaseBytes(Family family, void* bytes);
// count zero-filled samples (count >= 1), or null; and their release.
kor_sample* AllocSamples(Family family, int64_t count);
void ReleaseSamples(Family family, kor_sample* samples);

// The fast arena: one static block per process, unguarded.
inline constexpr int kArenaSize = 32768;
// Starts the arena afresh.
void ResetArena();
// The next size zero-filled bytes starting at a multiple of align (a power
// of two), or null when they do not fit (nothing is taken then).
void* ArenaAllocate(int64_t size, int64_t align);
// Bytes of the arena in use.
int ArenaUsed();

// ---- Building -----------------------------------------------------------

// Builds n elements from desc[*pos ...] as kor_build_elements does, with
// words at or past desc_words read as 0 (an empty element). Returns 0, or
// 11 when some storage could not be obtained (those elements are empty).
int BuildElements(Family family, const short* desc, int desc_words, int n, int* pos,
                  kor_data_element* elems);

// An owned block of at most this many bytes keeps serving any shorter
// length copied into its element (its size is then known without asking
// the heap: at least the element's present length).
inline constexpr int64_t kKeptShorterBlock = 128;

// Arrays and fixed fields: copies |s->count| items into d from a source
// holding items of the same size (an array or field type of the same unit).
// An owned destination (count <= 0) is resized to the source's count; a
// fixed field or a caller's buffer (count > 0) must already have it. False
// when nothing could be copied (d keeps its count, or is empty when memory
// ran out).
bool CopyItems(Family family, kor_data_element* d, const kor_data_element* s);

// Releases what the n elements own (kPlain or kArrayNew) and leaves each
// released element empty (count 0, value null).
void FreeElements(Family family, kor_data_element* elems, int n);

}  // namespace zel

#endif  // ZEL_DATA_ELEMENTS_H
