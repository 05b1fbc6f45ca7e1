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
// invalid codes.
int TypeUnit(int type);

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

// Releases what the n elements own (kPlain or kArrayNew) and leaves each
// released element empty (count 0, value null).
void FreeElements(Family family, kor_data_element* elems, int n);

}  // namespace zel

#endif  // ZEL_DATA_ELEMENTS_H
