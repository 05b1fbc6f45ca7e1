// map_table.h - internal helpers of the map table operations.
#ifndef ZEL_DATA_MAP_TABLE_H
#define ZEL_DATA_MAP_TABLE_H

namespace zel {

// Forgets the pairs that zel_compare_maps remembers. Map ids keep their
// maps for the life of a table, so the memory is only stale when the
// process connects to another table (another instance, or a new one).
void ResetMapCompareCache();

}  // namespace zel

#endif  // ZEL_DATA_MAP_TABLE_H
