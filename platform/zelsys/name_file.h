// name_file.h - the names of an instance's shared objects, and the file in
// the system's directory that keeps them.
//
// The memory, the three lock segments and the point share area of an
// instance get names that no other user can know in advance: each is
// "/zelhist-" and 32 lower-case hex digits (128 bits from the system's
// random source, drawn afresh for each object at every creation), the lock
// segments with ".map", ".queue" or ".reps" added, the point share area
// with ".pshare". The creator writes the five names, one a line in that
// order, to the name file <directory>/zelhist-<euid>.names before it
// creates any object, so a crash at any moment leaves nothing that the file
// does not name. The file is created owner read-write, group read (0640
// through the umask); a removal empties it. See docs/zelsys.md.
//
// Every object of an instance (the name file, the memory, each lock
// segment, the point share area) is used only when fstat shows that it
// belongs to the process's effective user and grants other users nothing;
// otherwise ZELSYS_FOREIGN.
//
// Readers hold a shared lock (flock) on the name file while they read it,
// the creator and the remover an exclusive one while they read and write it.
#ifndef ZEL_PLATFORM_ZELSYS_NAME_FILE_H
#define ZEL_PLATFORM_ZELSYS_NAME_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <string>

#include "platform/zelsys/shm_handles.h"

namespace zelsys {

#pragma GCC visibility push(default)

// Suffixes of the lock segments' names, in the order of InstanceNames::locks.
inline constexpr const char kMapLockSuffix[] = ".map";
inline constexpr const char kQueueLockSuffix[] = ".queue";
inline constexpr const char kRepsLockSuffix[] = ".reps";
inline constexpr std::array<const char*, 3> kLockSuffixes = {kMapLockSuffix, kQueueLockSuffix,
                                                             kRepsLockSuffix};
// Suffix of the point share area's name.
inline constexpr const char kPointShareSuffix[] = ".pshare";

// The names of one instance's objects; all empty when no instance is named.
struct InstanceNames {
  std::string memory;
  std::array<std::string, 3> locks;  // map-table, event-queue, repositories
  std::string point_share;
  bool empty() const { return memory.empty(); }
};

// <directory>/zelhist-<uid>.names for a canonical directory. Pure.
std::string NameFilePath(const std::string& directory, uid_t uid);

// 0 when st describes an object of the process's effective user that grants
// other users no access; ZELSYS_FOREIGN otherwise.
int CheckOwnObject(const struct stat& st);

// fstat of fd and CheckOwnObject: 0, ZELSYS_FOREIGN, or ZELSYS_SHM_FAILED
// when fstat fails. *st receives the status when given.
int CheckOwnDescriptor(int fd, struct stat* st = nullptr);

// Five fresh names from /dev/urandom: 0, or ZELSYS_SHM_FAILED when the
// random source cannot be read.
int NewInstanceNames(InstanceNames* out);

// Reads the names that the file at path holds, under a shared lock. A
// missing or empty file names no instance (0 with *out empty). Returns 0,
// ZELSYS_FOREIGN (the file, or what stands at its path, is not the user's
// own or grants others access), or ZELSYS_NAME_FILE (it cannot be opened,
// locked or read, or it holds anything but five sound names).
int ReadInstanceNames(const std::string& path, InstanceNames* out);

// The name file held under an exclusive lock, for the creator and the
// remover. Move-only; the lock goes with the descriptor.
class LockedNameFile {
 public:
  // Opens the file (creating it, 0640, when create is set) and takes the
  // exclusive lock. Returns 0, ZELSYS_NO_INSTANCE (missing and not created),
  // ZELSYS_FOREIGN or ZELSYS_NAME_FILE.
  static int Open(const std::string& path, bool create, LockedNameFile* out);

  // The names it holds, as ReadInstanceNames gives them.
  int Read(InstanceNames* out) const;
  // Replaces its content with names (empty names: an empty file). Returns 0
  // or ZELSYS_NAME_FILE.
  int Write(const InstanceNames& names) const;

 private:
  ShmFd fd_;
};

#pragma GCC visibility pop

}  // namespace zelsys

#endif  // ZEL_PLATFORM_ZELSYS_NAME_FILE_H
