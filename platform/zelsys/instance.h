// instance.h - which history instance the process works on, and what zelsys
// has mapped and allocated in this process.
//
// An instance is named by the canonical directory that $VRAX_REPOSITORY_DAT
// expands to, together with the user id: its shared memory is the POSIX
// object "/zelhist-" + 16 hex digits of the 64-bit FNV-1a hash of both, and
// its lock segments add ".map", ".queue" and ".reps" to that name. Two
// directories, or two users, never share an instance.
//
// The process state kept here (the current instance, the registry of
// mappings that zelsys made, the registry of repository tables it
// allocated) is guarded by one mutex, so every function here may be called
// from any thread.
#ifndef ZEL_PLATFORM_ZELSYS_INSTANCE_H
#define ZEL_PLATFORM_ZELSYS_INSTANCE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zelshm.h"

namespace zelsys {

#pragma GCC visibility push(default)

// The identity of one instance.
struct Instance {
  std::string directory;  // canonical absolute path of the repository directory
  std::string name;       // POSIX shared-memory name of its memory
};

// Suffixes of the lock segments' names.
inline constexpr const char kMapLockSuffix[] = ".map";
inline constexpr const char kQueueLockSuffix[] = ".queue";
inline constexpr const char kRepsLockSuffix[] = ".reps";
// Suffix of the point share area's name.
inline constexpr const char kPointShareSuffix[] = ".pshare";

// The shared-memory name of the instance of a canonical directory for a
// user: "/zelhist-" and 16 lower-case hex digits. Pure.
std::string InstanceNameFor(const std::string& canonical_directory, uid_t uid);

// The instance that $VRAX_REPOSITORY_DAT names now. Returns 0, or
// ZELSYS_NO_DIRECTORY when the name is not set or names no directory.
int ResolveInstance(Instance* out);

#pragma GCC visibility pop

// ---- The current instance ----------------------------------------------

// The current instance; when there is none, the one $VRAX_REPOSITORY_DAT
// names becomes current. Returns 0 or ZELSYS_NO_DIRECTORY.
int CurrentInstance(Instance* out);

// The current instance if there is one (no resolution); false when none.
bool PeekCurrentInstance(Instance* out);

// Makes instance the current one.
void SetCurrentInstance(const Instance& instance);

// Forgets the current instance; the next need resolves it afresh.
void ForgetCurrentInstance();

// ---- Mappings made by zelsys -------------------------------------------

struct MappingRecord {
  void* base = nullptr;
  size_t length = 0;
  std::string name;  // shared-memory name of the mapped instance
};

void RegisterMapping(const MappingRecord& record);
// Finds the record of a mapping that starts at base; false when none.
bool FindMapping(const void* base, MappingRecord* out);
// Finds a mapping of the instance whose memory has this name; false when
// none.
bool FindMappingOf(const std::string& name, MappingRecord* out);
// Removes and returns the record; false when base is not registered.
bool RemoveMapping(const void* base, MappingRecord* out);
// Number of mappings registered.
size_t MappingCount();

// ---- Repository tables allocated by zelsys -----------------------------

// Allocates a zeroed table of count entries and registers it; null when
// memory runs out. count 0 gives null and registers nothing.
rep_entry* AllocateTable(size_t count);
// Frees a registered table; false (and nothing freed) when table is not one.
bool FreeTable(rep_entry* table);

}  // namespace zelsys

#endif  // ZEL_PLATFORM_ZELSYS_INSTANCE_H
