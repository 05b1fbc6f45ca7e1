// The point share area: opening (and creating) it, and its content
// operations, saving and loading (docs/pointshare.md).
//
// The area is the POSIX shared-memory object that the instance's name file
// names for it (a name drawn at the creation, ending in ".pshare"), owner
// and group read-write only; it is used only when it is the user's own and
// closed to others. Opening and creating happen under the instance's
// event-queue lock, so no process ever maps an area that another one is
// still filling; the magic is written last, so an object without it is one
// whose creator died, and is made anew.
//
// The process keeps one attachment per area it opened, counted by use. The
// content operations find the attachment of the current instance and work
// with the shape (L, E) that was checked against the object's size when it
// was mapped, never with a header word read later.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kor.h"
#include "platform/kor/kor_syscall.h"
#include "platform/zelsys/file_util.h"
#include "platform/zelsys/instance.h"
#include "platform/zelsys/name_file.h"
#include "platform/zelsys/pointshare_image.h"
#include "platform/zelsys/shm_handles.h"
#include "pointshare/layout.h"
#include "zelsys.h"

namespace zelsys::pointshare {
namespace {

using zel::pointshare::AreaLength;
using zel::pointshare::AreaView;
using zel::pointshare::kHeaderLength;
using zel::pointshare::kNoList;

constexpr mode_t kAreaMode = 0660;
constexpr char kEntriesVariable[] = "ZELSYS_POINTSHARE_ENTRIES";
constexpr char kMagic[4] = {'Z', 'P', 'S', 'H'};
// MapArea: an object without its magic (or too short for it).
constexpr int kUnfinished = 1;

struct Attachment {
  std::string name;
  void* base = nullptr;
  size_t length = 0;
  int32_t list_sets = 0;
  int32_t entries = 0;
  int uses = 0;
};

struct Registry {
  std::mutex mutex;
  std::vector<Attachment> attachments;
};

// Never destroyed, so that calls made while the process exits still work.
Registry& Attachments() {
  static Registry* registry = new Registry;
  return *registry;
}

// The event-queue lock for a scope (untagged: zelsys's own call site).
class QueueHold {
 public:
  QueueHold() : status_(zel_lock_event_queue()) {}
  ~QueueHold() {
    if (status_ == 0) zel_unlock_event_queue();
  }
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;
  int status() const { return status_; }

 private:
  int status_;
};

int32_t EntriesSetting() {
  const char* text = std::getenv(kEntriesVariable);
  if (text == nullptr || *text == '\0') return kDefaultEntries;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > kMaxEntries) return kDefaultEntries;
  return static_cast<int32_t>(value);
}

// Maps the existing object and checks that its header gives a shape whose
// length is the object's. 0, kUnfinished, ZELSYS_POINTSHARE_NONE,
// ZELSYS_POINTSHARE_DAMAGED or ZELSYS_SHM_FAILED.
int MapArea(const std::string& name, Mapping* out, int32_t* list_sets, int32_t* entries) {
  kor_syscalls* sys = kor_syscall_table();
  ShmFd fd(sys->shm_open(name.c_str(), O_RDWR, 0));
  if (!fd.valid()) return errno == ENOENT ? ZELSYS_POINTSHARE_NONE : ZELSYS_SHM_FAILED;
  struct stat st {};
  // Only an area of the user's own, closed to others (docs/zelsys.md).
  if (const int status = CheckOwnDescriptor(fd.get(), &st); status != 0) return status;
  if (st.st_size < kHeaderLength) return kUnfinished;
  Mapping mapping = MapShared(fd.get(), static_cast<size_t>(st.st_size));
  if (!mapping.valid()) return ZELSYS_SHM_FAILED;
  const auto& h = *static_cast<const zelpoint_header*>(mapping.base());
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return kUnfinished;
  if (h.version != kVersion || h.list_sets < 0 || h.list_sets > kMaxListSets || h.entries < 0 ||
      h.entries > kMaxEntries || AreaLength(h.list_sets, h.entries) != st.st_size) {
    return ZELSYS_POINTSHARE_DAMAGED;
  }
  *list_sets = h.list_sets;
  *entries = h.entries;
  *out = std::move(mapping);
  return 0;
}

// Creates and fills a new area for the instance: L from its history memory
// (which the process has mapped), E from the setting.
int CreateArea(const Instance& instance, const std::string& name, Mapping* out, int32_t* list_sets,
               int32_t* entries) {
  MappingRecord memory;
  if (!FindMappingOf(instance.name, &memory)) return ZELSYS_NO_INSTANCE;
  const int32_t l_count = static_cast<const shm_header*>(memory.base)->repository_count;
  if (l_count < 0 || l_count > kMaxListSets) return ZELSYS_BAD_MEMORY;
  const int32_t e_count = EntriesSetting();
  const auto length = static_cast<size_t>(AreaLength(l_count, e_count));

  kor_syscalls* sys = kor_syscall_table();
  ShmFd fd(sys->shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, kAreaMode));
  if (!fd.valid()) return ZELSYS_SHM_FAILED;
  NewShmName created(name);
  if (sys->fchmod(fd.get(), kAreaMode) != 0) return ZELSYS_SHM_FAILED;
  if (sys->ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return ZELSYS_SHM_FAILED;
  Mapping mapping = MapShared(fd.get(), length);
  if (!mapping.valid()) return ZELSYS_SHM_FAILED;
  InitImage(mapping.base(), l_count, e_count);  // the magic last
  created.Commit();
  *list_sets = l_count;
  *entries = e_count;
  *out = std::move(mapping);
  return 0;
}

// Maps the area of the instance, creating it when asked, under the
// event-queue lock.
int MapOrCreate(const Instance& instance, const std::string& name, bool create, Mapping* out,
                int32_t* list_sets, int32_t* entries) {
  QueueHold hold;
  if (hold.status() != 0) return hold.status();
  int status = MapArea(name, out, list_sets, entries);
  if (status == kUnfinished) {
    if (!create) return ZELSYS_POINTSHARE_NONE;
    kor_syscall_table()->shm_unlink(name.c_str());
    status = ZELSYS_POINTSHARE_NONE;
  }
  if (status == ZELSYS_POINTSHARE_NONE && create) {
    status = CreateArea(instance, name, out, list_sets, entries);
  }
  return status;
}

// One more use of the attachment of the area `name`, if the process has
// one: *base its address. The caller holds the registry's mutex.
bool UseAttachment(Registry* registry, const std::string& name, void** base) {
  for (Attachment& a : registry->attachments) {
    if (a.name == name) {
      a.uses += 1;
      *base = a.base;
      return true;
    }
  }
  return false;
}

// The attachment of the current instance's area.
bool CurrentArea(AreaView* out) {
  Instance instance;
  if (CurrentInstance(&instance) != 0) return false;
  const std::string& name = instance.point_share;
  Registry& registry = Attachments();
  std::lock_guard<std::mutex> hold(registry.mutex);
  for (const Attachment& a : registry.attachments) {
    if (a.name == name) {
      *out = AreaView(a.base, a.list_sets, a.entries);
      return true;
    }
  }
  return false;
}

int32_t FreeEntries(const AreaView& v) {
  int32_t free = 0;
  for (int32_t x = 0; x < v.entries(); ++x) free += v.entry(x).list == kNoList ? 1 : 0;
  return free;
}

// The area's bytes in an owned buffer.
std::unique_ptr<int32_t[]> CopyArea(const AreaView& v) {
  const int64_t length = AreaLength(v.list_sets(), v.entries());
  std::unique_ptr<int32_t[]> copy(new (std::nothrow) int32_t[static_cast<size_t>(length / 4)]);
  if (copy) std::memcpy(copy.get(), &v.header(), static_cast<size_t>(length));
  return copy;
}

int ReadFileStatus(ReadOutcome outcome) {
  switch (outcome) {
    case ReadOutcome::kOk:
      return 0;
    case ReadOutcome::kOpen:
      return ZEL_POINTSHARE_OPEN;
    case ReadOutcome::kRead:
      return ZEL_POINTSHARE_READ;
    case ReadOutcome::kNoMemory:
      return ZELSYS_NO_MEMORY;
    case ReadOutcome::kTooLarge:
      break;
  }
  return ZELSYS_POINTSHARE_DAMAGED;
}

}  // namespace
}  // namespace zelsys::pointshare

using zel::pointshare::AreaLength;
using zel::pointshare::AreaView;
using zel::pointshare::IsListNumber;
using zel::pointshare::kFreeEntry;
using zel::pointshare::kNoList;
using zelsys::pointshare::CurrentArea;

extern "C" int zel_open_point_share(int flag, void** base) {
  using namespace zelsys;
  using namespace zelsys::pointshare;
  if (base == nullptr) return ZEL_BAD_ARGUMENT;
  *base = nullptr;
  if (flag != 0 && flag != 1) return ZEL_BAD_ARGUMENT;
  Instance instance;
  if (const int status = CurrentInstance(&instance); status != 0) return status;
  const std::string& name = instance.point_share;
  Registry& registry = Attachments();
  {
    std::lock_guard<std::mutex> hold(registry.mutex);
    if (UseAttachment(&registry, name, base)) return 0;
  }
  Mapping mapping;
  int32_t list_sets = 0, entries = 0;
  if (const int status = MapOrCreate(instance, name, flag == 1, &mapping, &list_sets, &entries);
      status != 0) {
    return status;
  }
  std::lock_guard<std::mutex> hold(registry.mutex);
  // Another thread may have attached meanwhile: its mapping serves both.
  if (UseAttachment(&registry, name, base)) return 0;
  Attachment a;
  a.name = name;
  a.length = mapping.length();
  a.list_sets = list_sets;
  a.entries = entries;
  a.uses = 1;
  a.base = mapping.Release();
  registry.attachments.push_back(a);
  *base = a.base;
  return 0;
}

extern "C" int zel_close_point_share(void** base) {
  using namespace zelsys::pointshare;
  if (base == nullptr || *base == nullptr) return ZELSYS_NOT_MAPPED;
  Registry& registry = Attachments();
  std::lock_guard<std::mutex> hold(registry.mutex);
  for (auto it = registry.attachments.begin(); it != registry.attachments.end(); ++it) {
    if (it->base != *base) continue;
    if (--it->uses == 0) {
      kor_syscall_table()->munmap(it->base, it->length);
      registry.attachments.erase(it);
    }
    *base = nullptr;
    return 0;
  }
  return ZELSYS_NOT_MAPPED;
}

extern "C" int zel_add_to_working_list_nolock(int repository, int point_id, int list, int value,
                                              int word4, int pair8_first, int pair8_second,
                                              int word16, int word20, int mark_changed, int* entry) {
  if (entry != nullptr) *entry = -1;
  AreaView v;
  if (!CurrentArea(&v)) return ZELSYS_POINTSHARE_NONE;
  if (!v.IsRepository(repository) || !IsListNumber(list) || point_id <= 0) return ZEL_BAD_ARGUMENT;
  int32_t x = 0;
  while (x < v.entries() && v.entry(x).list != kNoList) ++x;
  if (x == v.entries()) return ZELSYS_POINTSHARE_FULL;
  if (!v.CanAppend(repository, x, list)) return ZELSYS_POINTSHARE_DAMAGED;
  zelpoint& e = v.entry(x);
  e = kFreeEntry;
  e.point_id = point_id;
  e.word4 = word4;
  e.pair8[0] = pair8_first;
  e.pair8[1] = pair8_second;
  e.word16 = word16;
  e.word20 = word20;
  v.Append(repository, x, list, value);
  zelpoint_header& h = v.header();
  h.in_use += 1;
  if (mark_changed != 0) h.changed = 1;
  if (entry != nullptr) *entry = x;
  return 0;
}

extern "C" int zel_remove_from_working_list_nolock(int repository, int point_id, int entry) {
  AreaView v;
  if (!CurrentArea(&v)) return ZELSYS_POINTSHARE_NONE;
  if (!v.IsRepository(repository) || !v.IsEntry(entry)) return ZEL_BAD_ARGUMENT;
  zelpoint& e = v.entry(entry);
  if (e.point_id != point_id || e.list == kNoList) return ZEL_BAD_ARGUMENT;
  // The entry does not know its repository: links that do not agree with
  // this repository's list ends most often mean another repository's entry.
  if (!v.Unlink(repository, entry)) return ZEL_BAD_ARGUMENT;
  e = kFreeEntry;
  zelpoint_header& h = v.header();
  if (h.in_use > 0) h.in_use -= 1;
  h.changed = 1;
  return 0;
}

extern "C" int zel_is_space_left_in_pointshare_nolock(int* free_entries) {
  return zel_is_enough_entries_in_pointshare_nolock(1, free_entries);
}

extern "C" int zel_is_enough_entries_in_pointshare_nolock(int needed, int* free_entries) {
  if (free_entries != nullptr) *free_entries = 0;
  AreaView v;
  if (!CurrentArea(&v)) return ZELSYS_POINTSHARE_NONE;
  if (needed < 0) return ZEL_BAD_ARGUMENT;
  const int32_t free = zelsys::pointshare::FreeEntries(v);
  if (free_entries != nullptr) *free_entries = free;
  return free >= needed ? 1 : 0;
}

extern "C" int zel_save_point_share_nolock(const kor_time* snapshot_time, int changed_flag,
                                           int* saved_entries) {
  using namespace zelsys;
  using namespace zelsys::pointshare;
  if (saved_entries != nullptr) *saved_entries = 0;
  AreaView v;
  if (!CurrentArea(&v)) return ZELSYS_POINTSHARE_NONE;
  if (changed_flag < -1 || changed_flag > 1) return ZEL_BAD_ARGUMENT;
  char path[256];
  if (!zel::pointshare::FilePath(path)) return ZELSYS_POINTSHARE_WRITE;
  const int64_t length = AreaLength(v.list_sets(), v.entries());
  std::unique_ptr<int32_t[]> copy = CopyArea(v);
  if (!copy) return ZELSYS_NO_MEMORY;
  // The file's header: what the caller gave, the entries in use counted
  // afresh (a process that died in an add or remove may have left the
  // count behind), the next save count and the time of writing.
  AreaView image(copy.get(), v.list_sets(), v.entries());
  zelpoint_header& h = image.header();
  if (snapshot_time != nullptr) h.snapshot_time = *snapshot_time;
  if (changed_flag != -1) h.changed = changed_flag;
  h.in_use = image.entries() - FreeEntries(image);
  h.save_count = (h.save_count + 1) & 0x7FFFFFFF;
  kor_get_time(&h.save_time);
  h.checksum = 0;
  if (const Verdict verdict = CheckImage(copy.get(), length); !verdict.ok()) return verdict.status;
  std::string bytes;
  if (!EncodeFile(copy.get(), length, &bytes)) return ZELSYS_NO_MEMORY;
  if (!WriteFileAtomically(path, bytes.data(), bytes.size()).ok()) return ZELSYS_POINTSHARE_WRITE;
  zelpoint_header& area = v.header();
  area.snapshot_time = h.snapshot_time;
  area.changed = h.changed;
  area.in_use = h.in_use;
  area.save_count = h.save_count;
  area.save_time = h.save_time;
  if (saved_entries != nullptr) *saved_entries = h.in_use;
  return 0;
}

extern "C" int zel_load_point_share_nolock(const kor_time* expected_time) {
  using namespace zelsys;
  using namespace zelsys::pointshare;
  AreaView v;
  if (!CurrentArea(&v)) return ZELSYS_POINTSHARE_NONE;
  char path[256];
  if (!zel::pointshare::FilePath(path)) return ZEL_POINTSHARE_OPEN;
  std::string bytes;
  if (const int status = ReadFileStatus(ReadWholeFile(path, static_cast<size_t>(MaxImageLength()), &bytes));
      status != 0) {
    return status;
  }
  return LoadInto(bytes.data(), bytes.size(), expected_time, &v.header(), v.list_sets(), v.entries());
}

extern "C" int zel_put_changed_flag_pointshare_nolock(int flag, int* previous) {
  if (previous != nullptr) *previous = 0;
  AreaView v;
  if (!CurrentArea(&v)) return ZELSYS_POINTSHARE_NONE;
  if (flag != 0 && flag != 1) return ZEL_BAD_ARGUMENT;
  if (previous != nullptr) *previous = v.header().changed;
  v.header().changed = flag;
  return 0;
}
