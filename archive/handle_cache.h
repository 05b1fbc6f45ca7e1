// handle_cache.h - the files of the file sets kept open between queries.
//
// A query used to open arc.key and arc.dat of each file set it read, take a
// shared file lock on each, and close both at its end: a dozen system calls
// that cost more than the rest of a point-in-time lookup. Instead, each
// process keeps the files it has read open and mapped read only, and a
// thread that runs a query marks it in the instance's reader table
// (archive/consistency.h): maintenance and the filer, before they truncate
// or replace files, raise the repository's generation and wait until no
// reader is inside a query under an older one. So a cached lookup makes no
// system call: its key search and record reads work on the maps, the
// active record's tail comes from the cache slot in shared memory as
// before. docs/engine.md ("Files kept open between queries") gives the
// rules; docs/locks.md the table.
//
// What is kept, per process: for each repository and file set, the
// descriptors of its arc.key, arc.dat and arc.byte (each opened when a
// query first needs it) and a read-only map of each, with the file's
// identity (device, inode) and its path. Per thread: the file sets it has
// read under the repository's current generation. A thread's query that
// finds a newer generation drops its entries of that repository; the first
// query under it that needs a file set takes it from the process's table,
// which keeps a file set's handles when the file at its path is still the
// same file (same device and inode), and opens it afresh otherwise.
//
// Within one generation a file never shrinks (whatever truncates a file
// raises the generation first and waits for the readers of the old one), so
// a read below the length once seen is always inside the file; a read past
// it looks at the length again (fstat) and grows the map when needed.
//
// Descriptors and maps are released when the connection closes
// (ReleaseHandleCache, from zel_close), when a file set is no longer
// mounted at the first query under a newer generation, and when no thread
// uses them any longer after they were replaced.
//
// Thread safety: the process's table is guarded by a mutex taken only when
// a thread first needs a file set under a generation; a thread's own
// entries are its own. A CachedFile may be read by any number of threads.
// Forking: a child drops what it inherited at its first query (see
// docs/locks.md, "fork").
#ifndef ZEL_ARCHIVE_HANDLE_CACHE_H
#define ZEL_ARCHIVE_HANDLE_CACHE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "archive/file_io.h"
#include "kor.h"
#include "zelsys.h"

namespace zel {

struct retrieval_cursor;
class StableRead;

// One file of a file set, open read only and mapped.
class CachedFile {
 public:
  // Opens path read only, notes its identity and maps it with room to
  // grow. Null when it does not open; a file that cannot be mapped is
  // kept with its descriptor alone (read with positioned reads).
  static std::unique_ptr<CachedFile> Open(const char* path);
  ~CachedFile();
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  int fd() const { return fd_; }
  const kor_file_id& identity() const { return id_; }

  // Reads count bytes at offset: from the map while they lie inside the
  // length of the file as last seen, else after looking at the length
  // again; with a positioned read of the descriptor as the last resort.
  // True when all count bytes were read.
  bool Read(int64_t offset, void* buffer, int count) const;
  // The map and the bytes of it known to lie inside the file (null
  // without a map).
  const char* Image(int64_t* length) const;
  // Looks at the file's length again, growing the map when the file passed
  // it; returns the length of Image after (-1 when fstat fails).
  int64_t Refresh() const;
  // The file's length as last seen (by the open, a refresh or a check of
  // its identity by path).
  int64_t known_length() const { return known_.load(std::memory_order_acquire); }
  // After a check by path found the same file (same device and inode):
  // its length then. The file may have been truncated and written again
  // since it was mapped; the map shows what it holds now.
  void SetKnownLength(int64_t length) const { known_.store(length, std::memory_order_release); }

 private:
  struct Map {
    const void* base;
    int64_t length;
  };
  CachedFile() = default;
  bool MapAtLeast(int64_t length) const;

  int fd_ = -1;
  kor_file_id id_{};
  mutable std::atomic<const Map*> map_{nullptr};
  mutable std::atomic<int64_t> known_{0};
  mutable std::mutex grow_;
  // Every map made, released at destruction: a reader may still be inside
  // an older one when the file grows past it.
  mutable std::vector<std::unique_ptr<Map>> maps_;
};

// The files of one file set as a process keeps them.
enum CachedKind { kCachedKey = 0, kCachedData = 1, kCachedByte = 2, kCachedKinds = 3 };

// The entry of a query into the handle cache (in RunStable, around each
// attempt of a query): marks the thread's reader slot for the cursor's
// repository under the generation the attempt runs under and lends the
// cursor the thread's cached files (cursor->reader). Without a slot (no
// locks, every slot held, a query inside a query), the cursor opens its
// files per query under shared file locks, as the system's readers do.
class QueryScope {
 public:
  QueryScope(retrieval_cursor* cursor, const StableRead& stable);
  ~QueryScope();
  QueryScope(const QueryScope&) = delete;
  QueryScope& operator=(const QueryScope&) = delete;

  // False when the generation moved before the mark: the attempt must not
  // run (the stability check then sends it round again).
  bool ok() const { return ok_; }

 private:
  retrieval_cursor* cursor_;
  bool entered_ = false;
  bool ok_ = true;
};

// Opens the file of kind of a file set for the cursor from the cache: 0
// with the descriptor and the cached file, or open_failure. The cursor
// must be inside a QueryScope with the cache lent (cursor->reader).
int OpenCachedFile(retrieval_cursor* cursor, int32_t fileset, CachedKind kind, int open_failure,
                   int32_t* fd, const CachedFile** file);

// The key searches of zelsys on a file: on the map when there is one
// (looking at the length again, and finally at the file itself, when a
// node lies past the length seen), else on the descriptor. The same
// results as zel_btree_search_lock and zel_btree_last_search_lock.
int SearchKeyFile(FileRef key, int32_t point_id, const kor_time* time, zel_key_entry* entry);
int LastSearchKeyFile(FileRef key, int32_t point_id, zel_key_entry* entry);

// Closes every cached file of the process and forgets every thread's
// entries (zel_close; no query may run meanwhile). Reader slots stay with
// their threads.
void ReleaseHandleCache();

}  // namespace zel

#endif  // ZEL_ARCHIVE_HANDLE_CACHE_H
