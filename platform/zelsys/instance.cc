// Instance naming and the process state of zelsys.
#include "platform/zelsys/instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "kor.h"
#include "platform/kor/kor_syscall.h"
#include "zelsys.h"

namespace zelsys {
namespace {

// The text of $VRAX_REPOSITORY_DAT as libkor expands it, made local (a
// Windows-form path becomes a POSIX one). Empty when the name is not set.
std::string RepositoryDirectoryText() {
  const char* expanded = kor_get_logical("$VRAX_REPOSITORY_DAT");
  // An undefined logical name comes back unexpanded.
  if (expanded == nullptr || *expanded == '\0' || *expanded == '$') return {};
  std::string text(expanded);  // copied at once: the buffer is reused
  std::vector<char> local(text.size() + 4096);
  if (kor_local_path(text.c_str(), local.data(), static_cast<int>(local.size())) != 0) return {};
  return std::string(local.data());
}

// The canonical form of a directory path, or nullopt when it does not
// resolve to a directory.
std::optional<std::string> CanonicalDirectory(const std::string& path) {
  // realpath allocates the result with malloc when given a null buffer, hence the free deleter. It
  // resolves symbolic links and dot components, so different spellings of one directory lead to
  // the same instance.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  struct stat st {};
  if (kor_syscall_table()->stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return std::string(resolved.get());
}

// The process state, guarded by its mutex. Never destroyed, so that calls
// made while the process exits (from other static destructors) still work.
struct ProcessState {
  std::mutex mutex;
  std::optional<Instance> current;
  std::vector<MappingRecord> mappings;
  std::set<rep_entry*> tables;
};

ProcessState& State() {
  // Initialisation of a local static is thread-safe, so the first callers may race here.
  static ProcessState* state = new ProcessState;
  return *state;
}

}  // namespace

int LocateInstance(Instance* out) {
  const std::string text = RepositoryDirectoryText();
  if (text.empty()) return ZELSYS_NO_DIRECTORY;
  std::optional<std::string> canonical = CanonicalDirectory(text);
  if (!canonical) return ZELSYS_NO_DIRECTORY;
  *out = Instance{};
  // The name file path has to be built before the next line moves the string out of *canonical.
  out->name_file = NameFilePath(*canonical, geteuid());
  out->directory = std::move(*canonical);
  return 0;
}

int ResolveInstance(Instance* out) {
  if (const int status = LocateInstance(out); status != 0) return status;
  InstanceNames names;
  // When this read fails, *out already holds the directory and the name file path, but no names.
  if (const int status = ReadInstanceNames(out->name_file, &names); status != 0) return status;
  out->SetNames(names);
  return 0;
}

int CurrentInstance(Instance* out) {
  ProcessState& state = State();
  // Held through the whole resolution, including the read of the name file, so that concurrent
  // first callers agree on one instance. The mutex is not recursive: nothing called from
  // ResolveInstance may use the functions here that lock it.
  std::lock_guard<std::mutex> hold(state.mutex);
  if (!state.current) {
    Instance resolved;
    const int status = ResolveInstance(&resolved);
    if (status != 0) return status;
    if (!resolved.named()) return ZELSYS_NO_INSTANCE;
    state.current = std::move(resolved);
  }
  *out = *state.current;
  return 0;
}

// Hands out a copy made under the lock, so a later SetCurrentInstance or ForgetCurrentInstance
// does not change what the caller holds.
bool PeekCurrentInstance(Instance* out) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  if (!state.current) return false;
  *out = *state.current;
  return true;
}

void SetCurrentInstance(const Instance& instance) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.current = instance;
}

void ForgetCurrentInstance() {
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.current.reset();
}

void RegisterMapping(const MappingRecord& record) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  // Duplicates are not looked for. If a base or a name is registered twice, the searches below
  // return the earliest record.
  state.mappings.push_back(record);
}

bool FindMapping(const void* base, MappingRecord* out) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  for (const MappingRecord& record : state.mappings) {
    // Only the exact start address matches; a pointer into the middle of a mapping is not found.
    if (record.base == base) {
      *out = record;
      return true;
    }
  }
  return false;
}

bool FindMappingOf(const std::string& name, MappingRecord* out) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  for (const MappingRecord& record : state.mappings) {
    if (record.name == name) {
      *out = record;
      return true;
    }
  }
  return false;
}

// Drops the record only; the memory is not unmapped here. The caller receives the base and length,
// which can no longer be looked up afterwards.
bool RemoveMapping(const void* base, MappingRecord* out) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  for (auto it = state.mappings.begin(); it != state.mappings.end(); ++it) {
    if (it->base == base) {
      *out = std::move(*it);
      // The record is moved out first, because erase invalidates the iterator.
      state.mappings.erase(it);
      return true;
    }
  }
  return false;
}

size_t MappingCount() {
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  return state.mappings.size();
}

rep_entry* AllocateTable(size_t count) {
  // Null therefore has two meanings. BuildView tells them apart by checking whether its plan is
  // empty before it reports ZELSYS_NO_MEMORY.
  if (count == 0) return nullptr;
  // The trailing parentheses zero the entries, and nothrow turns a failed allocation into null.
  auto* table = new (std::nothrow) rep_entry[count]();
  if (table == nullptr) return nullptr;
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.tables.insert(table);
  return table;
}

bool FreeTable(rep_entry* table) {
  {
    ProcessState& state = State();
    std::lock_guard<std::mutex> hold(state.mutex);
    // Erasing is also the ownership test: it returns 0 for a pointer that AllocateTable did not
    // register and for a table already freed. When two threads free the same table, only one gets
    // past this line.
    if (table == nullptr || state.tables.erase(table) == 0) return false;
  }
  // The lock is already released; the table has left the set, so no other call of FreeTable can
  // reach it.
  delete[] table;
  return true;
}

}  // namespace zelsys
