// The point share: the locked wrappers of zelsys's content operations, the
// read-only view of the entries, moving entries between the four lists of a
// repository, and the changed flag of the saved file.
//
// Every access to the area holds the event-queue lock with the call site's
// tag; a lock that is not obtained returns its status unchanged. The
// process's attachment (base and shape) is set by zel_init_zelpoint and
// read without a lock.
#include "pointshare/pointshare.h"

#include <atomic>
#include <cstdint>

#include "archive/coding.h"
#include "connection/lock_tags.h"
#include "pointshare/layout.h"
#include "write/kor_file.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

using pointshare::AreaView;

// The attachment. The shape is the one zelsys checked against the area's
// size when it mapped it.
struct Attachment {
  // Stored last, with release, when the area is attached and loaded with acquire in Initialised(),
  // so a thread that reads true also sees the base and shape written before it.
  std::atomic<bool> initialised{false};
  void* base = nullptr;
  int32_t list_sets = 0;
  int32_t entries = 0;
};

Attachment g_share;

bool Initialised() { return g_share.initialised.load(std::memory_order_acquire); }

// Before the attach the base is null and both counts are 0, so callers test Initialised() first.
AreaView Area() { return AreaView(g_share.base, g_share.list_sets, g_share.entries); }

// fn() under the event-queue lock taken with tag; the lock's status when it
// is not obtained.
template <typename Fn>
int Locked(int tag, Fn fn) {
  // fn runs only while the lock is held. A return inside fn leaves just the lambda, so the unlock
  // below still follows; without the lock there is nothing to unlock.
  if (const int status = zel_lock_event_queue2(tag); status != 0) return status;
  const int result = fn();
  zel_unlock_event_queue();
  return result;
}

void Put(int* out, int32_t value) {
  if (out != nullptr) *out = value;
}

}  // namespace

// Clears the flag before closing the area, so a call that starts afterwards gets ZEL_NO_POINTSHARE
// instead of reaching for the base. A second release returns at once.
void ReleasePointShare() {
  if (!Initialised()) return;
  g_share.initialised.store(false, std::memory_order_release);
  zel_close_point_share(&g_share.base);
  g_share.base = nullptr;
  g_share.list_sets = 0;
  g_share.entries = 0;
}

// Takes no event-queue lock and checks neither version nor checksum. The bytes stay in the file's
// little-endian form, so callers decode each word.
int ReadPointShareFileHeader(char (&header)[kFileHeaderLength]) {
  char path[256];
  if (!pointshare::FilePath(path)) return ZEL_POINTSHARE_OPEN;
  KorFile file(path, KOR_MODE_READ, KOR_PERM_ALL);
  if (!file.ok()) return ZEL_POINTSHARE_OPEN;
  if (!file.ReadAt(0, header, static_cast<int>(kFileHeaderLength))) return ZEL_POINTSHARE_READ;
  return ZEL_OK;
}

}  // namespace zel

using zel::Locked;

// ---- Locked wrappers -------------------------------------------------------------

extern "C" int zel_add_pointshare(int repository, int point_id, int list, int /*unused*/, int value,
                                  int* entry) {
  // The unnamed parameter is dropped, and the five -1 words and the 1 are fixed for every caller.
  // Capturing by reference works because Locked runs the lambda before it returns.
  return Locked(zel::tag::kAddPointshare, [&] {
    return zel_add_to_working_list_nolock(repository, point_id, list, value, -1, -1, -1, -1, -1, 1,
                                          entry);
  });
}

extern "C" int zel_delete_pointshare(int repository, int point_id, int entry) {
  return Locked(zel::tag::kDeletePointshare,
                [&] { return zel_remove_from_working_list_nolock(repository, point_id, entry); });
}

extern "C" int zel_is_space_left_in_pointshare(int* free_entries) {
  return Locked(zel::tag::kIsSpaceLeftInPointshare,
                [&] { return zel_is_space_left_in_pointshare_nolock(free_entries); });
}

extern "C" int zel_is_enough_entries_in_pointshare(int needed, int* free_entries) {
  return Locked(zel::tag::kIsEnoughEntriesInPointshare,
                [&] { return zel_is_enough_entries_in_pointshare_nolock(needed, free_entries); });
}

extern "C" int zel_save_point_share(const kor_time* snapshot_time, int changed_flag, int* saved_entries) {
  return Locked(zel::tag::kSavePointShare, [&] {
    return zel_save_point_share_nolock(snapshot_time, changed_flag, saved_entries);
  });
}

extern "C" int zel_load_point_share(const kor_time* expected_time) {
  return Locked(zel::tag::kLoadPointShare, [&] { return zel_load_point_share_nolock(expected_time); });
}

extern "C" int zel_put_changed_flag_pointshare(int flag, int* previous) {
  return Locked(zel::tag::kPutChangedFlagPointshare,
                [&] { return zel_put_changed_flag_pointshare_nolock(flag, previous); });
}

// ---- The attached area -------------------------------------------------------------

extern "C" int zel_init_zelpoint(void) {
  // A repeated call keeps the existing attachment and opens nothing.
  if (zel::Initialised()) return ZEL_OK;
  void* base = nullptr;
  // Every open failure becomes 1. g_share is still untouched then, so a later call tries the open
  // again.
  if (zel_open_point_share(1, &base) != 0) return 1;
  const auto& header = *static_cast<const zelpoint_header*>(base);
  zel::g_share.base = base;
  zel::g_share.list_sets = header.list_sets;
  zel::g_share.entries = header.entries;
  zel::g_share.initialised.store(true, std::memory_order_release);
  return ZEL_OK;
}

extern "C" int zel_get_zelpointinfo(int entry, int repository, int* point_id, int* word4, int* pair8,
                                    int* word16, int* word20, int* value, int* list, int* next,
                                    int* prev, int* entry_used) {
  // All outputs become -1 before the first check, so a caller who ignores a failure status reads
  // no stale values. pair8 holds two words and is cleared separately.
  int* const outputs[] = {point_id, word4, word16, word20, value, list, next, prev, entry_used};
  for (int* out : outputs) zel::Put(out, -1);
  if (pair8 != nullptr) pair8[0] = pair8[1] = -1;
  if (!zel::Initialised()) return ZEL_NO_POINTSHARE;
  return Locked(zel::tag::kGetZelpointinfo, [&] {
    const zel::pointshare::AreaView v = zel::Area();
    int32_t x = entry;
    // An entry of -1 asks for the head of the repository's first non-empty list; with lists 4 and
    // 3 empty and list 2 headed by 7, x becomes 7 and list 1 is not read. Only this case uses
    // repository.
    if (x == zel::pointshare::kNoEntry) {
      if (!v.IsRepository(repository)) return static_cast<int>(ZEL_BAD_ARGUMENT);
      // The first non-empty list, looked at from list 4 down to list 1.
      for (int32_t t = 4; t >= 1 && x == zel::pointshare::kNoEntry; --t) x = v.list(repository, t).head;
      // This index came from the shared area, so one out of range means damage, not a bad
      // argument.
      if (x != zel::pointshare::kNoEntry && !v.IsEntry(x)) return static_cast<int>(ZELSYS_POINTSHARE_DAMAGED);
    } else if (!v.IsEntry(x)) {
      return static_cast<int>(ZEL_BAD_ARGUMENT);
    }
    zel::Put(entry_used, x);
    // Four empty lists still give ZEL_OK; only entry_used, left at -1, tells the caller that there
    // was no entry.
    if (x == zel::pointshare::kNoEntry) return static_cast<int>(ZEL_OK);
    const zelpoint& e = v.entry(x);
    zel::Put(point_id, e.point_id);
    zel::Put(word4, e.word4);
    if (pair8 != nullptr) {
      pair8[0] = e.pair8[0];
      pair8[1] = e.pair8[1];
    }
    zel::Put(word16, e.word16);
    zel::Put(word20, e.word20);
    zel::Put(value, e.value);
    zel::Put(list, e.list);
    zel::Put(next, e.next);
    zel::Put(prev, e.prev);
    return static_cast<int>(ZEL_OK);
  });
}

extern "C" int zel_get_zelpoint_index(int point_id, int* index) {
  zel::Put(index, -1);
  if (!zel::Initialised()) return ZEL_NO_POINTSHARE;
  return Locked(zel::tag::kGetZelpointIndex, [&] {
    const zel::pointshare::AreaView v = zel::Area();
    // Scans entries in index order whatever list they are on, so of duplicates the lowest index
    // wins. Free entries carry point id 0, so a search for 0 can stop at one. No match gives 1.
    for (int32_t x = 0; x < v.entries(); ++x) {
      if (v.entry(x).point_id == point_id) {
        zel::Put(index, x);
        return 0;
      }
    }
    return 1;
  });
}

extern "C" int zel_move_zelpoint(int repository, int point_id, int entry, int value, int list) {
  if (!zel::Initialised()) return ZEL_NO_POINTSHARE;
  return Locked(zel::tag::kMoveZelpoint, [&] {
    const zel::pointshare::AreaView v = zel::Area();
    if (!v.IsRepository(repository) || !v.IsEntry(entry)) return static_cast<int>(ZEL_BAD_ARGUMENT);
    // The id must still match the index, so an entry that now holds another point is not moved.
    if (v.entry(entry).point_id != point_id) return 1;
    // Moving within the same list puts the entry last: 3, 5, 9 becomes 5, 9, 3 when 3 is moved. A
    // refused move also gives 1, with the lists unchanged.
    return v.Move(repository, entry, list, value) ? 0 : 1;
  });
}

// ---- The saved file ----------------------------------------------------------------

extern "C" int zel_get_changed_flag_from_pointshare_file(int* flag) {
  // The flag reads 0 on failure too, so only the status separates an unreadable file from a stored
  // 0.
  zel::Put(flag, 0);
  char header[zel::kFileHeaderLength];
  if (const int status = zel::ReadPointShareFileHeader(header); status != ZEL_OK) return status;
  // The word lies at byte 24 and is decoded rather than cast, so the host's byte order does not
  // matter: bytes 1, 0, 0, 0 give 1.
  zel::Put(flag, zel::DecodeInt32(header + offsetof(zelpoint_header, changed)));
  return ZEL_OK;
}
