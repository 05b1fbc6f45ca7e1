// locks.h - scoped holds of the named locks of zelsys.
//
// Each guard takes its lock in the constructor and releases it in the
// destructor when it was taken, so every path out of an operation releases
// what it holds. Check ok() before touching what the lock guards; a failed
// take is reported by the operation as -2105.
//
// Lock order: event-queue, then arc-control, then archives; release in
// reverse (declare the guards in that order). The map-table lock is always
// held alone.
#ifndef ZEL_CONNECTION_LOCKS_H
#define ZEL_CONNECTION_LOCKS_H

#include "zelsys.h"

namespace zel {

class EventQueueLock {
 public:
  explicit EventQueueLock(int tag) : held_(zel_lock_event_queue2(tag) == 0) {}
  EventQueueLock() : held_(zel_lock_event_queue() == 0) {}
  ~EventQueueLock() {
    if (held_) zel_unlock_event_queue();
  }
  EventQueueLock(const EventQueueLock&) = delete;
  EventQueueLock& operator=(const EventQueueLock&) = delete;
  bool ok() const { return held_; }

 private:
  bool held_;
};

class ArcControlLock {
 public:
  explicit ArcControlLock(int repository)
      : repository_(repository), held_(zel_lock_arc_control(repository) == 0) {}
  ~ArcControlLock() {
    if (held_) zel_unlock_arc_control(repository_);
  }
  ArcControlLock(const ArcControlLock&) = delete;
  ArcControlLock& operator=(const ArcControlLock&) = delete;
  bool ok() const { return held_; }

 private:
  int repository_;
  bool held_;
};

class ArchivesLock {
 public:
  ArchivesLock(int repository, int tag)
      : repository_(repository), held_(zelsys_lock_archives2(repository, tag) == 0) {}
  // Untagged, for the archiving process and the filer (not call sites of
  // the library).
  explicit ArchivesLock(int repository)
      : repository_(repository), held_(zelsys_lock_archives(repository) == 0) {}
  ~ArchivesLock() {
    if (held_) zelsys_unlock_archives(repository_);
  }
  ArchivesLock(const ArchivesLock&) = delete;
  ArchivesLock& operator=(const ArchivesLock&) = delete;
  bool ok() const { return held_; }

 private:
  int repository_;
  bool held_;
};

class MapTableLock {
 public:
  explicit MapTableLock(int tag) : held_(zel_lock_map_table2(tag) == 0) {}
  ~MapTableLock() {
    if (held_) zel_unlock_map_table();
  }
  MapTableLock(const MapTableLock&) = delete;
  MapTableLock& operator=(const MapTableLock&) = delete;
  bool ok() const { return held_; }

 private:
  bool held_;
};

}  // namespace zel

#endif  // ZEL_CONNECTION_LOCKS_H
