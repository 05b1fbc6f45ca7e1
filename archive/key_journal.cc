// The writer's journal of key node writes (archive/key_journal.h).
#include "archive/key_journal.h"

#include <cerrno>

#include "archive/consistency.h"
#include "archive/file_io.h"
#include "connection/connection.h"
#include "connection/locks.h"
#include "write/kor_file.h"
#include "zelstatus.h"

namespace zel {

// Finishes a key node write left pending in a repository's shared journal, or drops it when its
// file set or key file is gone. CompleteKeyWrite holds the writer lock around
// CompleteKeyWriteLocked, which turns the journal's tag into a key file path and replays into that
// file.
zel_btree_journal* KeyJournalOf(int32_t repository) {
  RepositoryWords* words = WordsOf(repository);
  return words != nullptr ? &words->key_journal : nullptr;
}

int CompleteKeyWriteLocked(int32_t repository) {
  zel_btree_journal* journal = KeyJournalOf(repository);
  // The acquire load comes before the tag is read, so the tag seen belongs to the pending write.
  if (journal == nullptr || __atomic_load_n(&journal->pending, __ATOMIC_ACQUIRE) == 0) return ZEL_OK;
  const rep_entry& rep = Repository(repository);
  const int32_t fileset = journal->tag;
  if (fileset < 0 || fileset >= rep.rep_data->fileset_count) {
    __atomic_store_n(&journal->pending, 0u, __ATOMIC_RELEASE);
    return ZEL_OK;
  }
  arc_data set;
  {
    // The entry is copied so that the archives lock is not held across the file open and the
    // replay.
    ArchivesLock lock(repository);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    set = rep.arc_data[fileset];
  }
  char path[300];
  if (!FilesetFilePath(set, "arc.key", path, sizeof path)) {
    // The file set has no files any more: nothing to complete.
    __atomic_store_n(&journal->pending, 0u, __ATOMIC_RELEASE);
    return ZEL_OK;
  }
  const KorFile key(path, KOR_MODE_UPDATE, 0);
  if (!key.ok()) {
    // Any error but ENOENT leaves pending set, so a later call can try again.
    if (errno != ENOENT) return ZEL_KEY_OPEN;
    // The file set's files were removed since: nothing to complete.
    __atomic_store_n(&journal->pending, 0u, __ATOMIC_RELEASE);
    return ZEL_OK;
  }
  return zel_btree_journal_replay(key.handle(), journal) == ZEL_OK ? ZEL_OK : ZEL_KEY_WRITE;
}

int CompleteKeyWrite(int32_t repository) {
  if (KeyJournalOf(repository) == nullptr) return ZEL_OK;
  if (zelsys_lock_writer(repository) != 0) return ZEL_LOCK_FAILED;
  const int s = CompleteKeyWriteLocked(repository);
  zelsys_unlock_writer(repository);
  return s;
}

}  // namespace zel
