// key_journal.h - the writer's journal of its key node writes.
//
// A key insert or update writes whole 5096-byte nodes; the one node it
// rewrites in place spans two pages or three, and a writer killed inside
// that write can leave the node torn at a page boundary (its first page new,
// the rest old), which loses or repeats entries. The writer therefore
// writes the active file set's key file through the repository's journal
// (zel_btree_insert_journal): each node's offset and bytes are pending in
// the instance's shared memory until the node is whole. The journal lives
// beside the repository's reader/writer words and, like them, survives the
// writer; its tag is the file set index of the key file written.
//
// Whoever writes a repository's key files next, after a writer that may
// have died, first completes what is pending (CompleteKeyWrite): the filer
// when it registers as the writer, the archive check and repair when they
// take their hold. The writer lock decides who may: a writer holds it
// through each key write, so a journal found pending under it belongs to a
// writer that died in that write.
//
// A power loss takes the shared memory with it; the file set was then open
// (state 2) and the archive check rebuilds its key file at the next start.
#ifndef ZEL_ARCHIVE_KEY_JOURNAL_H
#define ZEL_ARCHIVE_KEY_JOURNAL_H

#include <cstdint>

#include "zelsys.h"

namespace zel {

// The repository's journal, null when the repository has no locks (and so
// no shared words: then no other process writes or reads its files).
zel_btree_journal* KeyJournalOf(int32_t repository);

// Redoes the node write pending in the repository's journal, if any, in the
// key file of the file set its tag names. The caller holds the writer lock
// (CompleteKeyWrite takes it). 0, or -1010 (the key file cannot be opened;
// the journal stays pending) or -1012 (the write failed). A tag that names
// no file set of the repository, or one without a path or without its key
// file, drops the journal.
int CompleteKeyWriteLocked(int32_t repository);

// The same under the writer lock, taken and released here: 0, -2105 when
// the lock cannot be had, or CompleteKeyWriteLocked's status.
int CompleteKeyWrite(int32_t repository);

}  // namespace zel

#endif  // ZEL_ARCHIVE_KEY_JOURNAL_H
