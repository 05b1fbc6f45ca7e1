// instance.h - which history instance the process works on, and what zelsys
// has mapped and allocated in this process.
//
// An instance is named by the canonical directory that $VRAX_REPOSITORY_DAT
// expands to, together with the effective user id: the directory holds the
// user's name file (name_file.h), which names the instance's shared memory
// and its three lock segments. Two directories, or two users, never share an
// instance.
//
// The process state kept here (the current instance, the registry of
// mappings that zelsys made, the registry of repository tables it
// allocated) is guarded by one mutex, so every function here may be called
// from any thread.
#ifndef ZEL_PLATFORM_ZELSYS_INSTANCE_H
#define ZEL_PLATFORM_ZELSYS_INSTANCE_H

#include <sys/types.h>

#include <cstddef>
#include <array>
#include <cstdint>
#include <string>

#include "platform/zelsys/name_file.h"
#include "zelshm.h"

namespace zelsys {

#pragma GCC visibility push(default)

// The identity of one instance.
struct Instance {
  std::string directory;  // canonical absolute path of the repository directory
  std::string name_file;  // path of the user's name file in it
  std::string name;       // POSIX shared-memory name of its memory; empty: none named
  std::array<std::string, 3> locks;  // names of its lock segments (map, queue, reps)
  std::string point_share;           // name of its point share area

  bool named() const { return !name.empty(); }
  void SetNames(const InstanceNames& names) {
    name = names.memory;
    locks = names.locks;
    point_share = names.point_share;
  }
};

// The directory and name file of the instance that $VRAX_REPOSITORY_DAT
// names now, without reading the file. Returns 0, or ZELSYS_NO_DIRECTORY
// when the name is not set or names no directory.
int LocateInstance(Instance* out);

// LocateInstance and the names the name file holds (none when the file is
// missing or empty). Returns 0, ZELSYS_NO_DIRECTORY, or the ZELSYS_FOREIGN
// or ZELSYS_NAME_FILE of ReadInstanceNames.
int ResolveInstance(Instance* out);

#pragma GCC visibility pop

// ---- The current instance ----------------------------------------------

// The current instance; when there is none, the one $VRAX_REPOSITORY_DAT
// names becomes current, provided its name file names one. Returns 0,
// ZELSYS_NO_INSTANCE (nothing named: nothing becomes current, so a later
// call looks again), or a status of ResolveInstance.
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
