// locks.h - the process's attachments to the lock segments of its current
// instance (the named-lock operations themselves are declared in zelsys.h).
#ifndef ZEL_PLATFORM_ZELSYS_LOCKS_H
#define ZEL_PLATFORM_ZELSYS_LOCKS_H

namespace zelsys {

// Drops the process's attachments to lock segments. A segment in which a
// thread of this process still holds a lock stays mapped (it is only set
// aside): unmapping a held robust mutex would leave the thread's robust
// list pointing into freed memory. Must not run concurrently with lock
// operations of the process.
void DetachLockSegments();

// Marks the current instance's lock segments removed, for the processes
// that stay attached after its names are unlinked: from then on their
// event-queue lock is refused (ZELSYS_NO_INSTANCE), so that no entry is
// queued into memory that nobody will save or consume. Attaches the
// segments first when needed (their names must still exist).
void MarkLockSegmentsRemoved();

}  // namespace zelsys

#endif  // ZEL_PLATFORM_ZELSYS_LOCKS_H
