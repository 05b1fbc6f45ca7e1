// layout.h - the view of a mapped history memory, derived from its header.
//
// The memory is laid out as zelshm.h says: the header, the map area, then
// one repository block per repository, back to back. BuildView checks every
// size with 64-bit arithmetic against the header's shm_size (and against the
// mapping's real length when it is known) before it forms any pointer, so a
// damaged or hostile header never yields a pointer past the mapping.
#ifndef ZEL_PLATFORM_ZELSYS_LAYOUT_H
#define ZEL_PLATFORM_ZELSYS_LAYOUT_H

#include <cstdint>

#include "zelshm.h"

namespace zelsys {

// Sizes of the fixed records of the layout.
inline constexpr int64_t kShmHeaderSize = 84;
inline constexpr int64_t kMapHeaderSize = 12;
inline constexpr int64_t kMapIndexEntrySize = 12;
inline constexpr int64_t kMapIndexOffset = kShmHeaderSize + kMapHeaderSize;  // 96

// Fills view from the memory at base. limit is the number of bytes known to
// be mapped at base (the header's shm_size must not exceed it), or -1 when
// the caller mapped the memory and only shm_size bounds it. On success the
// repository table is allocated and registered (freed by FreeTable). On
// failure view is all null and nothing is allocated. Returns 0,
// ZELSYS_BAD_MEMORY or ZELSYS_NO_MEMORY.
int BuildView(void* base, int64_t limit, zel_shm_view* view);

}  // namespace zelsys

#endif  // ZEL_PLATFORM_ZELSYS_LAYOUT_H
