// queue_files.h - the queue files of a repository: the spill file event.dat
// and the saved queue save.dat, both in the repository's directory (rep_path
// followed directly by the file name). They hold queue entries
// (queue_entry.h) byte for byte as they stand in the queue. All integers are
// int32, little-endian. Every layout value below is FIXED.
//
// event.dat, a sequence of blocks from offset 0:
//
//   OFFSET  SIZE  MEANING
//   0       4     L: bytes of queue entries that follow (1 ... 16384);
//                 -L once the archiving process has consumed the block;
//                 0 while the block is being written
//   4       |L|   the whole overflow area at the time it was spilled
//   4 + |L| ...   the next block
//
// disk_read of queue_control is the offset of the first block not yet
// consumed, disk_write the end of the blocks written.
//
// save.dat, the queue saved for the next creation of the shared memory:
//
//   OFFSET  SIZE  MEANING
//   0       4     P: bytes of the ring buffer that follow (0 ... queue_size - 1)
//   4       4     V: bytes of the overflow area that follow (0 ... 16384)
//   8       P     the unconsumed ring bytes, in the order they are consumed
//                 (from queue_read to queue_write across the wrap)
//   8 + P   V     the first V bytes of the overflow area
//
// Crash safety. Both files are written so that a crash at any moment leaves
// a file that the reload reads without error and without a partial entry:
//   - a spilled block first gets the length 0, then its bytes, then (after
//     the bytes are synced to disk) its real length; a reader stops at the 0;
//   - save.dat first gets a header of two zeros, then its bytes, then (after
//     a sync) the real P and V: a torn file reads as empty, a whole one as
//     complete;
//   - the reload takes a part of save.dat only when the file holds all of
//     it, and counts a block of event.dat only when all its bytes are there.
//
// Locks: the event-queue lock guards these files and queue_control. The
// spill runs inside queueing, whose caller holds that lock; the reload runs
// during the creation of the shared memory, before any other process is
// attached; the save reads the queue without a lock (see SaveEventQueue).
#ifndef ZEL_WRITE_QUEUE_FILES_H
#define ZEL_WRITE_QUEUE_FILES_H

#include <cstdint>

#include "zelshm.h"

namespace zel {

inline constexpr char kEventFileName[] = "event.dat";  // FIXED
inline constexpr char kSaveFileName[] = "save.dat";    // FIXED
inline constexpr int kBlockLengthSize = 4;             // FIXED
inline constexpr int kSaveHeaderSize = 8;              // FIXED

// Room for a repository path (256 bytes) and a file name.
inline constexpr int kQueueFilePathSize = 300;

// rep_path + name into out (kQueueFilePathSize bytes, always terminated;
// a rep_path of 256 characters without a zero is taken whole).
void RepFilePath(const rep_data& rep, const char* name, char (&out)[kQueueFilePathSize]);

// Appends the overflow area as one block to event.dat and empties the area.
// In state 1 the file is created or emptied first (permission 438 through
// the umask, kor_chmodf) and the block goes to offset 0; in state 2 the file
// must exist and the block goes to disk_write. On success the state is 2, disk_write has grown by
// overflow_used + 4 (disk_read is 0 after the file was emptied) and
// overflow_used is 0. Returns 0; -1030 when event.dat cannot be opened;
// -1032 when the file would pass 2147483647 bytes or a write or the sync
// fails. On failure the state, the counters and the overflow area are
// unchanged and the block written so far reads as unfinished (length 0).
// An empty area writes nothing. The caller holds the event-queue lock.
int SpillOverflow(rep_entry& rep);

// The reload of a repository's event queue at the creation of the shared
// memory:
//   1. queue_control all zero; the ring buffer and the overflow area cleared.
//   2. kor_get_logical(rep_path) + "save.dat", if it opens for reading:
//      the header (a file of 0 bytes is an empty save). P negative, or P of
//      queue_size or more (the ring keeps a byte free, so no save holds
//      that much, and queue_write must stay inside the ring), gives -1094: the file is closed and deleted and the
//      reload ends here (event.dat is not scanned). Otherwise P bytes go to
//      offset 0 of the ring (queue_write = P); then V above 16384 or
//      negative gives -1095, else V bytes go to the overflow area
//      (overflow_used = V, and state 1 when V > 0). A header, ring part or
//      overflow part that the file does not hold whole gives -1061 and
//      loads nothing of that part nor of what follows it; what was loaded
//      before stays. The file is then closed and deleted.
//   3. kor_get_logical(rep_path) + "event.dat", if it opens for reading and
//      writing: its blocks from offset 0, stopping at the end of the file, a
//      length of 0 or of more than 16384 (either sign), a block that the file
//      does not hold whole, or a block that would take disk_write past
//      2147483647. Each whole block sets the state to 2 and adds |L| + 4 to
//      disk_write; the first one with L > 0 sets disk_read to disk_write as
//      it was before that block. The file stays in place.
// Returns -1094 as above; otherwise the first of -1061 and -1095 met in
// step 2, or 0; -103 when the repository has no queue records. rep_path is
// the local form made by the creation; kor_get_logical leaves it as it is.
int ReloadEventQueue(rep_entry& rep);

// Writes save.dat from the queue: the unconsumed ring bytes and, when
// queue_state is not 0, the overflow area. Returns 0; -101 when there is
// nothing to save, that is the ring holds no unconsumed byte and the
// overflow area nothing that counts (nothing is written, an existing
// save.dat stays); -103 when the queue words are out of range; -1060 when
// save.dat cannot be created; -1062 when a write or the sync fails (the
// header then still reads as empty). A ring drained while entries wait in
// the overflow area is saved (P = 0): those entries would be lost
// otherwise. *entries (may be null) gets the number of whole entries saved,
// 0 on any result but 0. No lock is taken and no word of queue_control
// changes: the caller keeps writers and the archiving process away from the
// queue meanwhile.
int SaveEventQueue(const rep_entry& rep, int* entries = nullptr);

}  // namespace zel

#endif  // ZEL_WRITE_QUEUE_FILES_H
