// map_file.h - the map file $VRAX_REPOSITORY_DAT/map.dat: loading it into
// the map table at creation, and writing the table to it.
//
// Layout (all int32 little-endian; docs/maps.md; never change):
//
//   OFFSET              SIZE            MEANING
//   0                   4               map_count
//   4                   4               last_map_id
//   8                   4               map_bytes_used (B)
//   12                  12 * map_count  index entries: map_id, map_offset,
//                                       map_length
//   12 + 12 * map_count B               the map data, as in map_data
//
// The file is the image of map_header, the first map_count entries of
// map_index and the first B bytes of map_data.
//
// Save protocol: the table is written to map.tmp, which is synced and
// closed; then map.dat is renamed to map.bak, map.tmp to map.dat, and
// leftovers of map.tmp and map.bak are removed. A crash at any point leaves
// a complete map.dat (old or new) or, between the two renames, map.bak with
// the old table, which the next creation loads and renames to map.dat. When
// the second rename fails, map.bak is renamed back to map.dat and the save
// fails; map.tmp stays.
#ifndef ZEL_DATA_MAP_FILE_H
#define ZEL_DATA_MAP_FILE_H

#include <cstdint>

#include "zelshm.h"

namespace zel {

// The names of the three files, before kor_get_logical expands them.
inline constexpr const char* kMapFileName = "$VRAX_REPOSITORY_DAT/map.dat";
inline constexpr const char* kMapTempName = "$VRAX_REPOSITORY_DAT/map.tmp";
inline constexpr const char* kMapBackupName = "$VRAX_REPOSITORY_DAT/map.bak";

// Reads a map file from the current position of an open kor handle and
// checks it against header's max_maps and map_data_size, in this order:
//   -1086  the 12-byte file header cannot be read whole;
//   -1087  map_count negative or above max_maps;
//   -1088  last_map_id negative;
//   -1089  the data bytes B negative or above map_data_size;
//   -1084  the index cannot be read whole;
//   for each entry:
//   -1087  a negative id, or ids not ascending or above last_map_id (the
//          lookups bisect over ascending ids, and the next id issued must
//          be new);
//   -1089  an offset negative or above B;
//   -1090  a length negative or offset + length above B;
//   then:
//   -1084  the data cannot be read whole;
//   -1090  an entry whose recorded n_desc or n_fields lies outside 1..4096
//          or disagrees with its length (readers copy a map into buffers
//          of 4096 words).
// Only when every check passes are the header, the entries and the data
// copied into maps, index and data; otherwise nothing is changed. Returns
// 0, one of the statuses above, -2500 when memory for the check runs out,
// or 12 for a null pointer. The handle is left open.
int LoadMapFile(int handle, shm_header* header, map_header* maps, map_index* index, uint8_t* data);

// Writes the table of view to map.dat by the save protocol above; with
// remove_backup_first a leftover map.bak is removed before the renames.
// The caller holds the map-table lock. Returns 0, or 7 when map.tmp cannot
// be opened, written, synced, closed or renamed to map.dat, a name does not
// fit 256 bytes or the table's counts are out of range (map.dat is then
// left as it was).
int WriteMapFile(const zel_shm_view& view, bool remove_backup_first);

}  // namespace zel

#endif  // ZEL_DATA_MAP_FILE_H
