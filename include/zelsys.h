/* zelsys.h - the system library of the history system (libzelsys).
 *
 * Shared memory, named locks and messages (and, as the system grows,
 * configuration files, the key-file B-tree, event headers, map lookups and
 * the point share). Every operation returns 0 for success or a status:
 * a code of zelstatus.h or one of zelsys's own codes below.
 *
 * Instances. One shared-memory instance exists per history system. It is
 * identified by the directory that the logical name $VRAX_REPOSITORY_DAT
 * expands to (resolved to its absolute, canonical form), so two
 * installations, or tests in parallel with directories of their own, never
 * meet. The process works on one instance at a time: the one it created or
 * attached last, or, before either, the one $VRAX_REPOSITORY_DAT names at the
 * first call that needs one. The instance lives until zelsys_remove_instance
 * (system stop) or the creator's zel_close_shared_mem removes it; it survives
 * the processes that use it. See docs/zelsys.md.
 *
 * Named locks. Each instance has a map-table lock, an event-queue lock and,
 * per repository, an arc-control lock and an archives lock. They are shared
 * between processes, recursive for the owning thread, robust (when a holder
 * dies the next taker gets the lock), and taken with a bounded wait
 * (zelsys_set_lock_wait; default 5000 ms, or ZELSYS_LOCK_WAIT_MS from the
 * environment). Expiry returns ZELSYS_LOCK_TIMEOUT; callers turn any nonzero
 * lock result into -2105. A lock is owned by a thread: only the thread that
 * took it releases it. Held together, locks are taken in the order
 * event-queue, arc-control, archives and released in reverse; the map-table
 * lock is always held alone. Each lock records its holder's process id,
 * thread id and the tag of the tagged call (0 for the untagged forms);
 * zelsys_lock_query reads them for diagnosis.
 *
 * Thread safety: the lock operations may be called from any thread. Creating,
 * attaching and detaching the shared memory must not run concurrently with
 * other operations of the process.
 */
#ifndef ZEL_ZELSYS_H
#define ZEL_ZELSYS_H

#include <stdint.h>

#include "kor.h"
#include "zelshm.h"
#include "zelstatus.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* zelsys's own statuses. No table of the history system uses these. */
enum zelsys_status {
  ZELSYS_NO_INSTANCE = -3001,     /* no shared memory exists for the instance */
  ZELSYS_INSTANCE_EXISTS = -3002, /* creation: the instance already exists */
  ZELSYS_BAD_MEMORY = -3003,      /* the shared memory has no valid header */
  ZELSYS_SHM_FAILED = -3004,      /* a shared-memory call of the OS failed */
  ZELSYS_BAD_SIZE = -3005,        /* a size is not positive or too small */
  ZELSYS_NO_DIRECTORY = -3006,    /* $VRAX_REPOSITORY_DAT names no directory */
  ZELSYS_NOT_MAPPED = -3007,      /* the base is not a mapping of zelsys */
  ZELSYS_LOCK_TIMEOUT = -3010,    /* the lock was not obtained in time */
  ZELSYS_NO_LOCKS = -3011,        /* the named locks do not exist */
  ZELSYS_BAD_LOCK = -3012,        /* no such lock (repository out of range) */
  ZELSYS_NOT_OWNER = -3013,       /* release of a lock the thread does not hold */
  ZELSYS_LOCK_ERROR = -3014,      /* the OS refused the lock operation */
  ZELSYS_NO_MEMORY = -3020        /* process memory could not be obtained */
};

/* ---- Shared memory ---------------------------------------------------- */

/* Creates the instance's shared memory of size bytes (zero-filled, access
 * for its owner and group only) and maps it; *base receives the address.
 * flag must be 1. Returns 0, ZELSYS_INSTANCE_EXISTS when the instance
 * exists already, ZELSYS_NO_DIRECTORY, ZELSYS_BAD_SIZE or ZELSYS_SHM_FAILED.
 * The memory stays until zelsys_remove_instance or zel_close_shared_mem. */
int zel_create_shared_mem(int flag, int size, void** base);

/* The creator's close: unmaps *base and removes the instance's shared
 * memory (the named locks are removed by their own close operations).
 * *base becomes null. Returns 0 or ZELSYS_NOT_MAPPED. */
int zel_close_shared_mem(int flag, void** base);

/* Fills view from a mapped base: the four map-area pointers and a repository
 * table built in process memory from the layout of zelshm.h. The table is
 * released by zel_internal_close. Returns 0, ZELSYS_BAD_MEMORY (bad label,
 * counts or sizes that overrun shm_size) or ZELSYS_NO_MEMORY. */
int zel_map_to_memory(void* base, zel_shm_view* view);

/* Attaches the process to the instance's shared memory and fills view.
 * Returns 0, ZELSYS_NO_INSTANCE, ZELSYS_NO_DIRECTORY, ZELSYS_BAD_MEMORY,
 * ZELSYS_SHM_FAILED or ZELSYS_NO_MEMORY; on failure nothing stays mapped. */
int zel_internal_open(zel_shm_view* view);

/* Detaches: unmaps header's mapping when zelsys made it and releases a
 * repository table that zel_map_to_memory built for view; clears view.
 * Returns 0, or ZELSYS_NOT_MAPPED when header is not a mapping of zelsys
 * (view is cleared all the same). */
int zel_internal_close(shm_header* header, zel_shm_view* view);

/* A designation is a repository index: returns it when it is 0 or more and
 * below repository_count, else -103. */
int zel_find_repository(int designation, zel_shm_view* view);

/* System stop: removes the instance's shared memory and named locks.
 * Processes still attached keep their mappings until they detach. Returns 0
 * or ZELSYS_NO_INSTANCE. */
int zelsys_remove_instance(void);

/* Whether the instance of the current $VRAX_REPOSITORY_DAT exists: 1 or 0. */
int zelsys_instance_exists(void);

/* ---- Named locks (0 = held) ------------------------------------------- */

int zel_create_map_table_mutex(void);
int zel_create_event_queue_mutex(void);
/* Creates the arc-control and archives locks of repositories 0 .. count-1;
 * first must be 0. */
int zel_create_repositories_mutex(int first, int count);
int zel_close_map_table_mutex(void);
int zel_close_event_queue_mutex(void);
int zel_close_repositories_mutex(int count);

int zel_lock_arc_control(int repository);
int zel_unlock_arc_control(int repository);
int zelsys_lock_archives(int repository);
int zelsys_lock_archives2(int repository, int tag);
int zelsys_unlock_archives(int repository);
int zel_lock_event_queue(void);
int zel_lock_event_queue2(int tag);
int zel_unlock_event_queue(void);
int zel_lock_map_table2(int tag);
int zel_unlock_map_table(void);

/* The bounded wait of every lock, in milliseconds (at least 1). */
void zelsys_set_lock_wait(int milliseconds);
int zelsys_lock_wait(void);

/* Which lock zelsys_lock_query describes. */
enum zelsys_lock_kind {
  ZELSYS_LOCK_MAP_TABLE = 1,
  ZELSYS_LOCK_EVENT_QUEUE = 2,
  ZELSYS_LOCK_ARC_CONTROL = 3,
  ZELSYS_LOCK_ARCHIVES = 4
};

/* A lock's holder as last recorded: held 0 or 1, the holder's process and
 * thread id, the tag of its call, the recursion depth. */
typedef struct zelsys_lock_state {
  int32_t held;
  int32_t holder_pid;
  int32_t holder_tid;
  int32_t tag;
  int32_t depth;
} zelsys_lock_state;

/* Reads a lock's state without taking it (repository is ignored for the
 * map-table and event-queue locks). Returns 0, ZELSYS_NO_LOCKS or
 * ZELSYS_BAD_LOCK. */
int zelsys_lock_query(int kind, int repository, zelsys_lock_state* state);

/* ---- Messages --------------------------------------------------------- */

/* Loads the message texts (built in; always 0). */
int zel_load_messages(void);

/* The text of a status: a format with exactly one %s, for a file name.
 * Unknown codes get a generic text that names the code. The pointer stays
 * valid for the life of the process. */
const char* zel_get_message(int status);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* ZEL_ZELSYS_H */
