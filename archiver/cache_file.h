// cache_file.h - the archiving process's save of a repository's cache table
// to its cache file, cache.dat in the repository's directory (the layout
// is docs/file_formats.md, "cache.dat").
#ifndef ZEL_ARCHIVER_CACHE_FILE_H
#define ZEL_ARCHIVER_CACHE_FILE_H

#include "kor.h"

namespace zel::filer {

// Writes repository r's whole cache table (all cache_slots slots, in use or
// not) to rep_path + "cache.dat": the header (state 0, write_time, version
// 45, active_fileset, S = cache_slots, the slots in use as the number of
// points, R = cache_record_size, the snapshot saved time of the shared
// memory), then the index, the used flags, the slot headers and the slot
// data. The table is copied under the repository's arc-control lock; the
// file is written to rep_path + "cache.tmp", synced, and renamed over
// cache.dat, so that a crash at any moment leaves the old cache.dat or the
// new one, whole. *slots_in_use (may be null) receives the slots in use
// saved. The caller has an open connection and is the only writer of the
// table (the archiving process). Returns 0; -103; -2105 (the lock); -1040
// when the temporary file cannot be created; -1042 when it cannot be
// written, synced or renamed (it is removed then and cache.dat is left as
// it was).
int SaveCacheFile(int repository, int active_fileset, const kor_time& write_time,
                  int* slots_in_use);

}  // namespace zel::filer

#endif  // ZEL_ARCHIVER_CACHE_FILE_H
