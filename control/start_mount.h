// start_mount.h - bringing every repository's file sets back into use at a
// system start.
//
// A system start runs repair-and-mount (zel_arcck_local in repair mode),
// which checks and repairs what was not closed cleanly, mounts the file sets
// and reloads or verifies the point cache. It is not built yet; until it
// is, RepairAndMountAll() runs the clean path of it (MountCleanFilesets) and
// reports, without repairing, what that path cannot take. When
// zel_arcck_local lands, RepairAndMountAll() becomes a call of it.
#ifndef ZEL_CONTROL_START_MOUNT_H
#define ZEL_CONTROL_START_MOUNT_H

#include <string>

namespace zel {

// For every repository of the open connection, as repair-and-mount does for
// file sets that were closed cleanly:
//   1. every file set is unmounted (flag bit 0 cleared; the other flags stay);
//   2. a file set whose data file header reads with state 0 is mounted with
//      the header's start and end times (read-only, bit 2, when its data
//      file does not open for writing);
//   3. of those, the newest (the latest start among all readable headers)
//      becomes the active file set (end 0), and the repository's cache.dat
//      is loaded into its cache table, when cache.dat names that file set and
//      its write time equals the header's close time (the two were saved
//      together by a clean stop of the archiving process). A cache.dat
//      that does not load, or does not match, leaves the newest file set
//      unmounted with an empty cache table.
// A file set whose header says it was not closed cleanly, and a newest one
// without a matching cache file, stay unmounted: their data is not lost,
// but only repair-and-mount can bring it back, and the archiving process
// does not write over it (it refuses to start). *report (may be null) gets
// one line per repository. Returns 0, or -2105 when a lock cannot be taken.
// The caller holds the connection and no archiving process runs.
int MountCleanFilesets(std::string* report);

// Repair-and-mount of every repository for the system start (see above).
int RepairAndMountAll(std::string* report);

}  // namespace zel

#endif  // ZEL_CONTROL_START_MOUNT_H
