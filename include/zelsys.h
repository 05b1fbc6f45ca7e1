/* zelsys.h - the system library of the history system (libzelsys).
 *
 * Shared memory, named locks, messages, configuration files, the key-file
 * B-tree, event headers, map lookups and the point share. Every operation returns 0 for success or a status:
 * a code of zelstatus.h or one of zelsys's own codes below.
 *
 * Instances. One shared-memory instance exists per history system. It is
 * identified by the directory that the logical name $VRAX_REPOSITORY_DAT
 * expands to (resolved to its absolute, canonical form) and by the effective
 * user, so two installations, or tests in parallel with directories of their
 * own, never meet. The process works on one instance at a time: the one it
 * created or attached last, or, before either, the one $VRAX_REPOSITORY_DAT
 * names at the first call that needs one. The instance lives until
 * zelsys_remove_instance (system stop) or the creator's zel_close_shared_mem
 * removes it; it survives the processes that use it.
 *
 * Other users. Each creation gives the memory and the lock segments names
 * drawn at random, kept in the user's name file in the directory
 * (zelhist-<euid>.names, mode 0640), so no other user can take them in
 * advance. The name file, the memory and every lock segment are used only
 * when they belong to the effective user and grant other users no access
 * (else ZELSYS_FOREIGN). See docs/zelsys.md.
 *
 * Named locks. Each instance has a map-table lock, an event-queue lock and,
 * per repository, an arc-control lock, an archives lock and a writer lock
 * (held by the writer of the repository's files while it changes what
 * readers read without a lock; docs/engine.md). They are shared
 * between processes, recursive for the owning thread, robust (when a holder
 * dies the next taker gets the lock), and taken with a bounded wait
 * (zelsys_set_lock_wait; default 5000 ms, or ZELSYS_LOCK_WAIT_MS from the
 * environment). Expiry returns ZELSYS_LOCK_TIMEOUT; callers turn any nonzero
 * lock result into -2105. A lock is owned by a thread: only the thread that
 * took it releases it. Held together, locks are taken in the order
 * event-queue, writer, arc-control, archives and released in reverse; the
 * map-table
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
  ZELSYS_FOREIGN = -3008,         /* an object of the instance (memory, lock
                                     segment, name file) is not this user's
                                     own or grants other users access */
  ZELSYS_NAME_FILE = -3009,       /* the instance's name file is damaged or
                                     cannot be read or written */
  ZELSYS_LOCK_TIMEOUT = -3010,    /* the lock was not obtained in time */
  ZELSYS_NO_LOCKS = -3011,        /* the named locks do not exist */
  ZELSYS_BAD_LOCK = -3012,        /* no such lock (repository out of range) */
  ZELSYS_NOT_OWNER = -3013,       /* release of a lock the thread does not hold */
  ZELSYS_LOCK_ERROR = -3014,      /* the OS refused the lock operation */
  ZELSYS_READERS_FULL = -3015,    /* every reader slot is held */
  ZELSYS_NO_MEMORY = -3020,       /* process memory could not be obtained */
  ZELSYS_CONFIG_OPEN = -3030,     /* a configuration file cannot be opened */
  ZELSYS_CONFIG_READ = -3031,     /* a configuration file cannot be read */
  ZELSYS_CONFIG_SYNTAX = -3032,   /* a line is not a section, key = value,
                                     comment or blank, or a value is malformed */
  ZELSYS_CONFIG_UNKNOWN = -3033,  /* unknown key or section */
  ZELSYS_CONFIG_DUPLICATE = -3034, /* a key or section appears twice */
  ZELSYS_CONFIG_RANGE = -3035,    /* a value or section number out of range */
  ZELSYS_CONFIG_MISSING = -3036,  /* a required key or section is missing */
  ZELSYS_CONFIG_WRITE = -3037,    /* a configuration file cannot be written */
  ZELSYS_CONFIG_INVALID = -3038,  /* a record to save is inconsistent (a count
                                     without its records, null argument) */
  ZELSYS_POINTSHARE_NONE = -3060,    /* no point share area: it does not exist,
                                        or the process has not opened it */
  ZELSYS_POINTSHARE_DAMAGED = -3061, /* the area or the file breaks its format */
  ZELSYS_POINTSHARE_SHAPE = -3062,   /* the file holds more list sets or
                                        entries than the area */
  ZELSYS_POINTSHARE_FULL = -3063,    /* no free entry is left */
  ZELSYS_POINTSHARE_WRITE = -3064    /* the point share file cannot be written */
};

/* ---- Shared memory ---------------------------------------------------- */

/* Creates the instance's shared memory of size bytes (zero-filled, access
 * for its owner and group only) and maps it; *base receives the address.
 * flag must be 1. Returns 0, ZELSYS_INSTANCE_EXISTS when the instance
 * exists already, ZELSYS_NO_DIRECTORY, ZELSYS_BAD_SIZE (size below the
 * 84-byte header), ZELSYS_FOREIGN or ZELSYS_NAME_FILE (the name file is not
 * the user's own, or cannot be written), ZELSYS_SHM_FAILED, or 12 when flag
 * is not 1 or base is null; on failure *base is null and no memory is left
 * behind. The instance
 * becomes the process's current one. The memory stays until
 * zelsys_remove_instance or zel_close_shared_mem. */
int zel_create_shared_mem(int flag, int size, void** base);

/* The creator's close: unmaps *base and removes the instance's shared
 * memory (the named locks are removed by their own close operations, and
 * are marked removed as zelsys_remove_instance marks them).
 * *base becomes null. Returns 0, ZELSYS_NOT_MAPPED when *base is not a
 * mapping that zelsys made (nothing is removed then), or 12 when flag is
 * not 1. */
int zel_close_shared_mem(int flag, void** base);

/* Fills view from a mapped base: the four map-area pointers and a repository
 * table built in process memory from the layout of zelshm.h. The table is
 * released by zel_internal_close. Every block is checked against shm_size
 * (and, for a mapping zelsys made, against the mapping's length) before any
 * pointer is formed. Returns 0, ZELSYS_BAD_MEMORY (bad label, negative
 * counts or sizes that overrun shm_size, a map_data_size, queue_size or
 * cache_record_size that is not a multiple of 4, a base that is not 4-byte
 * aligned), ZELSYS_NO_MEMORY, or 12 for a null
 * view; on failure view is all null. */
int zel_map_to_memory(void* base, zel_shm_view* view);

/* Attaches the process to the shared memory of the instance that
 * $VRAX_REPOSITORY_DAT names now and fills view; that instance becomes the
 * process's current one. Returns 0, ZELSYS_NO_INSTANCE, ZELSYS_NO_DIRECTORY,
 * ZELSYS_FOREIGN (the memory or the name file is not the user's own or grants
 * other users access), ZELSYS_NAME_FILE (damaged or unreadable),
 * ZELSYS_BAD_MEMORY (also when shm_size exceeds the object),
 * ZELSYS_SHM_FAILED, ZELSYS_NO_MEMORY or 12 for a null view; on failure
 * nothing stays mapped and view is all null. */
int zel_internal_open(zel_shm_view* view);

/* Detaches: unmaps header's mapping when zelsys made it and releases a
 * repository table that zel_map_to_memory built for view; clears view.
 * Returns 0, or ZELSYS_NOT_MAPPED when header is null or not a mapping of
 * zelsys (the table is released and view cleared all the same). When zelsys
 * has no mapping left in the process, the process also leaves the instance:
 * its lock attachments are dropped and the next open resolves
 * $VRAX_REPOSITORY_DAT afresh. */
int zel_internal_close(shm_header* header, zel_shm_view* view);

/* A designation is a repository index: returns it when it is 0 or more and
 * below repository_count, else -103 (also for a null view or header). */
int zel_find_repository(int designation, zel_shm_view* view);

/* System stop: removes the current instance's shared memory, named locks
 * and point share area (the instance $VRAX_REPOSITORY_DAT names when none
 * is current).
 * Processes still attached keep their mappings until they detach; once the
 * memory is removed their event-queue lock is refused with
 * ZELSYS_NO_INSTANCE (also to a thread that was waiting for it), so that
 * nothing is queued into memory nobody saves or consumes any more. The
 * other locks go on working for them. Returns 0, ZELSYS_NO_INSTANCE when
 * the memory does not exist, or ZELSYS_SHM_FAILED when the system refuses
 * to remove it. */
int zelsys_remove_instance(void);

/* Whether the instance of the current $VRAX_REPOSITORY_DAT exists: 1 when
 * its name file names a memory of the user's own, else 0. */
int zelsys_instance_exists(void);

/* Whether the process's current instance was removed (zelsys_remove_instance,
 * by any process) while this process stayed attached to its locks: 1, else
 * 0 (also when the process has not attached the event-queue lock). One
 * atomic load once attached. */
int zelsys_instance_removed(void);

/* ---- Named locks (0 = held) ------------------------------------------- */

/* The creator's calls: create the locks of the current instance (after
 * zel_create_shared_mem), under the names its creation drew. A segment of
 * that name left behind (by a creator that died) is replaced. Return 0, ZELSYS_NO_DIRECTORY,
 * ZELSYS_SHM_FAILED or ZELSYS_LOCK_ERROR; nothing is left on failure. */
int zel_create_map_table_mutex(void);
int zel_create_event_queue_mutex(void);
/* Creates the arc-control, archives and writer locks and the reader/writer
 * words of repositories 0 .. count-1; first must be 0 (else
 * ZELSYS_BAD_LOCK); count 0 .. 32767 (else ZELSYS_BAD_SIZE). */
int zel_create_repositories_mutex(int first, int count);
/* Remove the locks of the current instance; processes still attached keep
 * them until they detach. Return 0, or ZELSYS_NO_LOCKS when they did not
 * exist. zel_close_repositories_mutex removes all repositories' locks
 * whatever count says. */
int zel_close_map_table_mutex(void);
int zel_close_event_queue_mutex(void);
int zel_close_repositories_mutex(int count);

/* Take and release. Other processes attach the locks of their current
 * instance at their first call. A take returns 0 (held; also when the
 * previous holder died holding it), ZELSYS_LOCK_TIMEOUT, ZELSYS_NO_LOCKS,
 * ZELSYS_NO_INSTANCE (the event-queue lock once the instance was removed),
 * ZELSYS_FOREIGN (the lock segment or the name file is not the user's own or
 * grants other users access; nothing is attached), ZELSYS_NAME_FILE,
 * ZELSYS_BAD_LOCK (repository not 0 .. count-1) or ZELSYS_LOCK_ERROR. A
 * release returns 0, ZELSYS_NOT_OWNER when the calling thread does not hold
 * the lock (nothing changes), ZELSYS_NO_LOCKS or ZELSYS_BAD_LOCK. */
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
int zelsys_lock_writer(int repository);
int zelsys_unlock_writer(int repository);
/* zelsys_lock_writer without the wait: ZELSYS_LOCK_TIMEOUT at once when
 * another thread holds the lock. */
int zelsys_trylock_writer(int repository);

/* The bounded wait of every lock, in milliseconds (values below 1 count
 * as 1), for the whole process; measured on the monotonic clock. */
void zelsys_set_lock_wait(int milliseconds);
int zelsys_lock_wait(void);

/* Which lock zelsys_lock_query describes. */
enum zelsys_lock_kind {
  ZELSYS_LOCK_MAP_TABLE = 1,
  ZELSYS_LOCK_EVENT_QUEUE = 2,
  ZELSYS_LOCK_ARC_CONTROL = 3,
  ZELSYS_LOCK_ARCHIVES = 4,
  ZELSYS_LOCK_WRITER = 5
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
 * map-table and event-queue locks). The tag is that of the outermost take
 * of the holder; a free lock reads all zero. Returns 0, ZELSYS_NO_LOCKS,
 * ZELSYS_BAD_LOCK (also for an unknown kind) or 12 for a null state. */
int zelsys_lock_query(int kind, int repository, zelsys_lock_state* state);

/* ---- Reader/writer words ---------------------------------------------- */

/* Version words of a repository that the writer of its files and the
 * readers that read them without a lock share. zelsys keeps them beside the
 * repository's locks, zero when the locks are created, shared by every
 * process attached to the instance, and gives them no meaning: the
 * protocol that uses them is zeluser's (docs/engine.md). Readers and
 * writers reach the words with atomic operations only. */
#define ZELSYS_POINT_STRIPES 256

typedef struct zelsys_point_words {
  uint32_t records; /* the point's records and its cache slot */
  uint32_t slot;    /* the per-event words of its cache slot */
} zelsys_point_words;

/* The redo image of one key node write (zel_btree_insert_journal): the
 * node's offset and bytes, kept where they outlive the writing process. */
#define ZEL_BTREE_NODE_BYTES 5096

typedef struct zel_btree_journal {
  uint32_t pending; /* 1 from before the node write to after it; else 0 */
  int32_t tag;      /* the caller's name for the key file written */
  int64_t offset;   /* where image goes in the key file */
  unsigned char image[ZEL_BTREE_NODE_BYTES];
} zel_btree_journal;

typedef struct zelsys_repository_words {
  uint32_t generation; /* the file set table and the file sets' files */
  uint32_t tables;     /* the active key file and the cache index */
  int32_t writer_pid;  /* process id of the writer; 0 none */
  uint32_t reserved[13];
  /* point p's words are points[p % ZELSYS_POINT_STRIPES] */
  zelsys_point_words points[ZELSYS_POINT_STRIPES];
  /* the writer's key node writes: tag is the file set index (zeluser's
   * archive/key_journal.h) */
  zel_btree_journal key_journal;
} zelsys_repository_words;

/* The words of repository 0 .. count-1 in the current instance (attached at
 * the first call, as the locks are), or null when the locks do not exist or
 * the repository is out of range. The pointer stays valid until the process
 * leaves the instance (its last zel_internal_close). */
zelsys_repository_words* zelsys_repository_words_of(int repository);

/* ---- Reader table -------------------------------------------------------- */

/* Per instance, a table of reader slots beside the repositories' locks: one
 * slot for each thread that reads the archive files while holding no file
 * lock (docs/locks.md). zelsys keeps who holds each slot (process and
 * thread id; a slot whose thread or process has ended is free again, as
 * robust as the named locks) and words that the holder writes with atomic
 * stores and anyone reads with atomic loads; zelsys gives the words no
 * meaning (zeluser's protocol is in docs/engine.md). */
#define ZELSYS_READER_SLOTS 4096

typedef struct zelsys_reader_words {
  uint64_t query;  /* the holder's word; zero when the slot is taken */
  int32_t fileset; /* the holder's; zero when the slot is taken */
  int32_t reserved;
} zelsys_reader_words;

typedef struct zelsys_reader_holder {
  int32_t pid; /* 0 for a free slot */
  int32_t tid;
} zelsys_reader_holder;

/* Takes a slot of the current instance's table for the calling thread: a
 * free one, or one whose holding thread has ended (cleared first). Returns
 * the slot number (>= 0) with its words in *words (zeroed), or
 * ZELSYS_NO_LOCKS, ZELSYS_READERS_FULL (every slot is held by a living
 * thread) or 12 for a null words. The thread holds the slot until it
 * releases it or ends. */
int zelsys_reader_take(zelsys_reader_words** words);

/* Releases the slot whose words the calling thread took when
 * zelsys_reader_epoch() read epoch: the words are cleared and the slot is
 * free. A slot taken before a fork (by the parent) is left alone. 0, or
 * ZELSYS_NOT_OWNER when the calling thread does not hold it. */
int zelsys_reader_release(zelsys_reader_words* words, uint64_t epoch);

/* A number that changes whenever slots taken before no longer belong to
 * the calling thread as taken: the process left the instance's locks or
 * made another instance current, or it is a child forked since. */
uint64_t zelsys_reader_epoch(void);

/* The number of slots that have been taken at some time in the current
 * instance (slots past it are free): 0 or more, or ZELSYS_NO_LOCKS. */
int zelsys_reader_count(void);

/* Slot i (0 .. zelsys_reader_count()-1) of the current instance: its words
 * in *words and its holder in *holder (either may be null). A slot whose
 * holding thread has ended is freed (its words cleared) here first.
 * Returns 1 when a living thread holds it, 0 when it is free, or
 * ZELSYS_NO_LOCKS, ZELSYS_BAD_LOCK (i out of range). */
int zelsys_reader_slot(int slot, zelsys_reader_words** words, zelsys_reader_holder* holder);

/* The words of slot i of the current instance without asking after its
 * holder, or null (no locks, i out of range). */
zelsys_reader_words* zelsys_reader_words_at(int slot);

/* ---- Configuration and tuning files ----------------------------------- */

/* A repository record of the configuration: the rep_data layout followed by
 * the repository's file set records (fileset_count of them, arc_data
 * layout). 592 bytes here, where the 32-bit original had 588. */
typedef struct zel_rep_record {
  rep_data data;
  arc_data* filesets;
} zel_rep_record;

/* The configuration, as loaded from $VRAX_REPOSITORY_DAT/config.dat. */
typedef struct zel_config_data {
  int32_t repository_count;     /* number of repository records */
  int32_t default_repository;   /* index of the default repository */
  int32_t max_maps;             /* capacity of the map table */
  int32_t map_data_size;        /* bytes of map data */
  int32_t version;              /* history configuration version */
  zel_rep_record* repositories; /* repository_count records (malloc) */
} zel_config_data;

/* The tuning record (220 bytes), reached by byte offset; the int32 at 96 is
 * the maximum number of file sets of a repository. */
#define ZEL_TUNE_SIZE 220
typedef struct zel_tune_data {
  unsigned char bytes[ZEL_TUNE_SIZE];
} zel_tune_data;

/* -- section: configuration files (declarations added with their code) -- */

/* The two files live in the directory of $VRAX_REPOSITORY_DAT (expanded by
 * kor_get_logical): config.dat and tune.dat, plain text in the form of
 * docs/config_files.md. Every field round-trips bit for bit (floats too);
 * texts are zero-terminated, so bytes after a text's first zero are written
 * as zeros.
 *
 * Loads read the whole file, check every line, and hand the result over only
 * on success: on failure the caller's record is left as it was. Saves check
 * the record first (a save never writes a file that would not load), write
 * a temporary file in the same directory, sync it and rename it into place,
 * so a crash leaves the old file or the new one, never a mix.
 *
 * Failures return a ZELSYS_CONFIG_* status (or ZELSYS_NO_MEMORY) and leave a
 * message naming the file and the line in zelsys_config_error().
 *
 * Thread safety: the operations may run in several threads at once; two
 * concurrent saves of one file leave one of the two whole. */

/* Loads tune.dat into *tune. Returns 0 or a status; *tune is unchanged on
 * failure. */
int zel_load_tune_data(zel_tune_data* tune);

/* Saves *tune (all 55 words) to tune.dat. Returns 0 or a status. */
int zel_save_tune_data(const zel_tune_data* tune);

/* Loads config.dat into *config: the five header values and
 * repository_count records with their file set arrays, allocated with malloc
 * and released by zel_free_config_data. tune is not used (it may be null);
 * the tuning record is loaded by zel_load_tune_data. Any records *config
 * held before are not released: free them first. On failure *config is
 * unchanged and nothing stays allocated. Limits: counts, sizes and
 * empty_filesets not negative, repository_count and fileset_count at most
 * ZEL_CONFIG_MAX_COUNT, names at most 16 bytes, paths at most 255. */
#define ZEL_CONFIG_MAX_COUNT 32767
int zel_load_config_data(zel_tune_data* tune, zel_config_data* config);

/* Releases the records of *config and leaves an empty configuration:
 * repository_count 0, repositories null; the other header values stay.
 * A null config is ignored. */
void zel_free_config_data(zel_config_data* config);

/* Saves *config to config.dat after checking it against the limits above.
 * Returns 0 or a status. */
int zel_save_config_data(const zel_config_data* config);

/* Writes *config to standard output in the text form of config.dat. */
void zel_print_config_data(const zel_config_data* config);

/* The message of the calling thread's last failed load or save, naming the
 * file and, where there is one, the line ("" before any failure). Valid
 * until the thread's next failed load or save. */
const char* zelsys_config_error(void);

/* ---- Key file --------------------------------------------------------- */

/* A key entry: one per history record of a file set, 36 bytes in the key
 * file (encoded field by field by archive/format.h; this struct mirrors the
 * layout but is never cast onto file bytes). Key order: point id, then first
 * event time. */
typedef struct zel_key_entry {
  int32_t point_id;    /* 0: first sort key; positive */
  kor_time first_time; /* 4: first event time of the record; second sort key */
  kor_time last_time;  /* 12: last event time; seconds -1 = active record */
  int32_t addr_low;    /* 20: rec_ref of the record in arc.dat, first word */
  int32_t size_high;   /* 24: rec_ref, second word */
  int32_t used;        /* 28: used length of the record */
  int32_t event_count; /* 32: events in the record */
} zel_key_entry;

/* The key-file B-tree (docs/btree.md). handle is a kor handle of arc.key
 * open for reading (search) or reading and writing (insert, update). The
 * caller holds whatever file locks it needs; these calls take none (the
 * "_lock" in the names is historical). Nodes are read with one 5096-byte
 * positioned read each and used only when whole; the file position of the
 * handle is left as it was. A search descends at most 64 levels and never
 * visits a node twice, so a damaged file ends in -1, never in a loop.
 * Thread safety: concurrent searches on one handle are safe; an insert or
 * update must not run concurrently with any other call on the same file. */

/* Search for point_id at *time. Returns
 *   -1 the search failed (unreadable or damaged node, bad argument);
 *    1 the file holds no entry of the point;
 *    2 every entry of the point begins after *time: *entry = its first;
 *    3 *entry = the point's entry with the latest first event time not after
 *      *time, and it is not the point's last entry;
 *    4 the same when it is the point's last entry (4 thus answers every time
 *      from the first event time of the last entry on).
 * *entry is written only for 2, 3 and 4. */
int zel_btree_search_lock(int handle, int point_id, const kor_time* time, zel_key_entry* entry);

/* The point's last entry: 4 with *entry, 1 when the point has none, -1 on
 * failure. */
int zel_btree_last_search_lock(int handle, int point_id, zel_key_entry* entry);

/* The same two searches on an image of a key file in memory: its first
 * length bytes at image (a read-only map of arc.key, for example). A node
 * that does not lie wholly inside the length fails the search (-1), as one
 * past the end of the file does. The image may be rewritten meanwhile by
 * another process: every count and offset is checked where it is used, so
 * such a search never reads outside the length; what it answers is then
 * for the caller's protocol to judge. */
int zelsys_btree_search_image(const void* image, int64_t length, int point_id, const kor_time* time,
                              zel_key_entry* entry);
int zelsys_btree_last_search_image(const void* image, int64_t length, int point_id,
                                   zel_key_entry* entry);

/* Inserts *entry in key order (after entries of an equal key), splitting
 * full nodes and growing the root; new nodes go at the end of the file.
 * Returns 0, 12 (null entry or point id not positive), -1011 (a node or the
 * header cannot be read, or the tree is damaged) or -1012 (a write failed).
 * A failure at any write leaves every entry that was in the tree reachable
 * from the root (the replaced nodes are written anew and the parent, or the
 * header, is written last). */
int zel_btree_insert_lock(int handle, const zel_key_entry* entry);

/* Replaces the entry equal in all 36 bytes to *old_entry by *new_entry,
 * which must have the same point id and first event time. Returns 0, 12
 * (null argument, different keys, or no such entry), -1011 or -1012 as
 * above. */
int zel_btree_update_lock(int handle, const zel_key_entry* new_entry, const zel_key_entry* old_entry);

/* The same insert and update with every node write journaled, for a
 * writer that may be killed in the middle of one: a write of 5096 bytes
 * can then stop at a page boundary, its first page new and the rest old,
 * which loses or repeats entries. Before each node write the node's offset
 * and bytes go into *journal and pending becomes 1 (a release store);
 * after the write pending is 0 again. At most one write is pending at any
 * moment, and redoing it makes the file what the insert or update leaves
 * (the writes before it were whole). A null journal writes as
 * zel_btree_insert_lock and zel_btree_update_lock do. The journal's tag is
 * the caller's and left alone. A SIGKILL leaves the journal intact when it
 * lives in shared memory; a power loss does not (the file is then for the
 * archive check). */
int zel_btree_insert_journal(int handle, const zel_key_entry* entry, zel_btree_journal* journal);
int zel_btree_update_journal(int handle, const zel_key_entry* new_entry, const zel_key_entry* old_entry,
                             zel_btree_journal* journal);

/* Redoes the node write that *journal has pending on handle (the key file
 * that its tag names): 0 when nothing was pending or the write is made and
 * pending cleared, -1012 when the write failed (pending stays), 12 for a
 * null journal. Must not run while the writer that made the journal is
 * still writing. */
int zel_btree_journal_replay(int handle, zel_btree_journal* journal);

/* An insert session: many inserts into one key file at the cost of memory
 * accesses. The session reads each node from the file once and keeps it;
 * the inserts change the nodes in memory, and zel_btree_session_write
 * writes the changed ones out. After a write-out the file's bytes are
 * exactly those that the same zel_btree_insert_lock calls in the same order
 * would have left. Between write-outs the file lags behind the session:
 * while a session is open nothing else may read or write the file.
 *
 * When the session holds max_nodes nodes (0 or less: 12288, about 60 MiB)
 * or more, the next insert first writes everything out and lets the nodes
 * go. A write-out writes the nodes new since the last one (at the end of
 * the file, where no node on disk points yet), then the nodes rewritten in
 * place in the order of their offsets, adjacent ones in one call, then the
 * key file header when the root moved. Nodes rewritten in place only gain
 * entries or children, so a write-out that fails or is killed part way
 * leaves a sound tree holding every entry that the file held after the
 * last complete write-out (or at open) and some of those inserted since,
 * as far as each node landed whole. A kill in the middle of one call may
 * tear a node: only a caller that builds the file anew after a crash (as
 * the archive check does) may rely on a session.
 *
 * open: 0 with *session; 12 (null session); -1011 (the header or the
 * file's length cannot be had). insert: as zel_btree_insert_lock, and -1012
 * when a write-out it made failed. write: 0 or -1012. After a failed
 * write-out every insert and write of the session answers -1012. close:
 * ends the session (null is ignored); what was not written out is not
 * written. */
typedef struct zel_btree_session zel_btree_session;
int zel_btree_session_open(int handle, int max_nodes, zel_btree_session** session);
int zel_btree_session_insert(zel_btree_session* session, const zel_key_entry* entry);
int zel_btree_session_write(zel_btree_session* session);
void zel_btree_session_close(zel_btree_session* session);

/* ---- Event headers ---------------------------------------------------- */

/* The decoded header of one event (36 bytes; docs/event_headers.md). */
typedef struct event_header_info {
  int32_t point_id;      /* 0: point id of the record (record header 12) */
  int32_t data_type;     /* 4: map id of the record (record header 16) */
  int32_t word_8;        /* 8: 0 */
  kor_time time;         /* 12: event time (microseconds 0 without bit 0) */
  int32_t word_20;       /* 20: 0 */
  int32_t status;        /* 24: sample status */
  int32_t substatus;     /* 28: sample substatus */
  int32_t inline_length; /* 32: bytes of data after the header; negative:
                            -addr_low of the byte record of the payload */
} event_header_info;

/* Layout flags of a record (record header offset 20). */
#define ZEL_EVENT_MICROSECONDS 0x1u    /* each event stores its microseconds */
#define ZEL_EVENT_STATUS_SHIFT 16      /* bits 16-18: status width 0,1,2,4 */
#define ZEL_EVENT_SUBSTATUS_SHIFT 19   /* bits 19-21: substatus width 0,1,2,4 */
#define ZEL_EVENT_WIDE_FIXED 0xC00000u /* either bit: fixed layout up to 2047 */

/* Statuses of the event header coder. */
enum zelsys_event_status {
  ZELSYS_EVENT_ARGUMENT = -3050,  /* a required pointer is null */
  ZELSYS_EVENT_OFFSET = -3051,    /* the event starts before 60 or the record
                                     is shorter than its header */
  ZELSYS_EVENT_FLAGS = -3052,     /* undefined flag bits or a width of 3, 5-7 */
  ZELSYS_EVENT_TRUNCATED = -3053, /* header or inline data pass the size */
  ZELSYS_EVENT_LENGTH = -3054,    /* data length -2^31, or in fixed layout
                                     one other than the map data length */
  ZELSYS_EVENT_VALUE = -3055      /* encoder: a status, substatus or
                                     microseconds that the widths cannot hold */
};

/* Decodes the event at offset of a record whose first record_size bytes are
 * in record (the record header first), for a record whose data type has map
 * data length map_data_length. Returns 0 and fills *info, *header_length and,
 * when the payload is in arc.byte (info->inline_length < 0), the 8 bytes at
 * byte_ref with its rec_ref; for an inline payload byte_ref gets {-1, -1}.
 * Returns 0 only when offset >= 60, the layout flags are valid and the header
 * and inline data lie wholly inside record_size; otherwise a
 * ZELSYS_EVENT_* status, with nothing read past record_size and the outputs
 * unspecified. byte_ref may be null. Thread-safe. */
int zel_read_event_header_data(const char* record, event_header_info* info, char* byte_ref,
                               int offset, int record_size, int* header_length,
                               int map_data_length);

/* The same, looking the map data length of the record's data type up in the
 * view's map table (kor_map_data_length); its failure is returned unchanged. */
int zel_read_event_header(zel_shm_view* view, const char* record, event_header_info* info,
                          char* byte_ref, int offset, int record_size, int* header_length);

/* The one encoder, for writers (the filer, the value writer). Writes the
 * header of one event at offset of record, in the layout given by the flags
 * already stored at record offset 20 and map_data_length (the same rule as the
 * decoder): the time (microseconds only with bit 0), status, substatus from
 * *info and, in variable layout, info->inline_length followed, when it is
 * negative, by the 8 bytes at byte_ref. The caller then writes the inline data
 * (map_data_length bytes in fixed layout, else inline_length when >= 0) at
 * offset + *header_length. Returns 0 and *header_length, or a ZELSYS_EVENT_*
 * status with record unchanged when the flags are invalid, the header and
 * inline data would not fit in record_size, the values do not fit their
 * widths, the length is not map_data_length in fixed layout, or byte_ref is
 * null where needed. point_id and data_type of *info are not written (they
 * live in the record header). */
int zel_write_event_header(char* record, int record_size, int offset, const event_header_info* info,
                           const char* byte_ref, int map_data_length, int* header_length);

/* ---- Map table lookups ------------------------------------------------ */

/* -- section: map lookups (declarations added with their code) -- */

/* Lookups in the map table of a view (the layout of docs/maps.md), served
 * without a lock: the writer of the table appends an entry and its data
 * before it raises the counts, so every entry a reader finds is whole.
 * Entries are found by bisection over the first map_count index entries;
 * an entry whose offset, length or recorded word counts do not fit the
 * data in use is treated as absent, so nothing is read past map_data.
 * Thread-safe. */

/* The description of map map_id into desc (KOR_MAP_MAX_WORDS = 4096
 * words), its length in words into *words and the map's attribute into
 * *second (second may be null). Returns 0, or 12 when the map does not
 * exist or view, desc or words is null (*words and *second are 0 then). */
int kor_map_data(zel_shm_view* view, int map_id, short* desc, int* words, int* second);

/* The map data length of map map_id into *length: the byte length of every
 * encoded value of the type when that length is the same for all values
 * (scalars, bit fields packed with the carry, fixed fields, arrays with a
 * positive declared count, and the 4-byte item count of an array inside a
 * group), 0 when it varies (a variable array) or the description holds
 * anything else. Returns 0, or 12 as kor_map_data (*length 0). */
int kor_map_data_length(zel_shm_view* view, int map_id, int* length);

/* ---- Point share ------------------------------------------------------ */

/* The point share (docs/pointshare.md) is a second shared-memory area of the
 * instance, beside the history memory: a table of E zelpoint entries and,
 * per repository, four doubly linked working lists of them (lists 1 to 4).
 * It is saved to and loaded from $VRAX_REPOSITORY_DAT/ZELPOINTSHARE.dat,
 * whose bytes are the area's, little-endian, with a checksum.
 *
 *   header     52 bytes (zelpoint_header)
 *   list sets  L x 32 bytes, one per repository (zelpoint_list_set)
 *   entries    E x 40 bytes (zelpoint), addressed by index from 0
 *
 * An entry is in at most one list; an entry in no list (list number -1) is
 * free and is what an add takes. The content operations ("_nolock") take no
 * lock: the caller holds the event-queue lock around each call (zeluser's
 * zel_*_pointshare wrappers do). They work on the area that the process
 * opened with zel_open_point_share for its current instance, and return
 * ZELSYS_POINTSHARE_NONE when there is none. Opening and closing must not
 * run concurrently with other operations of the process. */

typedef struct zelpoint_header {
  char magic[4];          /* 0: "ZPSH" */
  int32_t version;        /* 4: 1 */
  kor_time snapshot_time; /* 8: snapshot saved time of the last save */
  int32_t list_sets;      /* 16: L, one per repository */
  int32_t entries;        /* 20: E */
  int32_t changed;        /* 24: changed flag, 0 or 1 */
  int32_t in_use;         /* 28: entries in a list */
  int32_t length;         /* 32: bytes of the area (and of the file) */
  uint32_t checksum;      /* 36: file only: CRC-32 of the file with this
                             word zero; 0 in the area */
  int32_t save_count;     /* 40: advanced by each save */
  kor_time save_time;     /* 44: when the file was last written */
} zelpoint_header;

/* A working list: entry indices of its first and last entry, -1 if empty. */
typedef struct zelpoint_list {
  int32_t head;
  int32_t tail;
} zelpoint_list;

/* One repository's four lists, in memory order list 4, 3, 2, 1. */
typedef struct zelpoint_list_set {
  zelpoint_list lists[4];
} zelpoint_list_set;

/* An entry (40 bytes). */
typedef struct zelpoint {
  int32_t point_id; /* 0: positive while the entry is in a list; 0 when free */
  int32_t word4;    /* 4: value given when the entry was added */
  int32_t pair8[2]; /* 8: values given when the entry was added */
  int32_t word16;   /* 16: value given when the entry was added */
  int32_t word20;   /* 20: value given when the entry was added */
  int32_t value;    /* 24: value given with the last add or move */
  int32_t list;     /* 28: list 1 to 4 that holds it; -1 = in no list (free) */
  int32_t next;     /* 32: next entry in that list; -1 = last */
  int32_t prev;     /* 36: previous entry in that list; -1 = first */
} zelpoint;

/* Opens the point share area of the current instance (the shared-memory
 * object of the instance's name with ".pshare" added, owner and group
 * access only) and maps it; *base receives its address. flag 1 creates the
 * area when it does not exist: L = repository_count of the history memory,
 * which the process must have mapped (else ZELSYS_NO_INSTANCE), and E =
 * ZELSYS_POINTSHARE_ENTRIES from the environment (1 to 1048576) or 4096;
 * every list empty, every entry free, snapshot time {0, 0}. flag 0 only
 * attaches (ZELSYS_POINTSHARE_NONE when there is no area). The work is done
 * under the event-queue lock, so an area is never seen half made; an area
 * whose creator died before finishing it is made anew. Opening again gives
 * the same base and counts one more use. Returns 0, 12 (flag not 0 or 1,
 * base null), ZELSYS_NO_DIRECTORY, the lock's status, ZELSYS_POINTSHARE_NONE,
 * ZELSYS_POINTSHARE_DAMAGED (the object's header or size do not agree),
 * ZELSYS_FOREIGN (the object is not the user's own or grants other users
 * access), ZELSYS_SHM_FAILED; *base is null on failure. */
int zel_open_point_share(int flag, void** base);

/* Ends one use of the area opened at *base; the last one unmaps it. *base
 * becomes null. Returns 0, or ZELSYS_NOT_MAPPED for an unknown base. The
 * area itself stays until zelsys_remove_instance removes the instance. */
int zel_close_point_share(void** base);

/* Adds the first free entry to the end of list `list` (1 to 4) of
 * repository `repository` (0 to L - 1): point id (positive), the five words
 * 4, 8, 12, 16 and 20 and the value; with mark_changed nonzero the changed
 * flag becomes 1. *entry (may be null) receives its index. Point ids may
 * repeat. Returns 0, 12 (an argument out of range), ZELSYS_POINTSHARE_FULL,
 * ZELSYS_POINTSHARE_DAMAGED (the list's ends are damaged; nothing changes),
 * ZELSYS_POINTSHARE_NONE. */
int zel_add_to_working_list_nolock(int repository, int point_id, int list, int value, int word4,
                                   int pair8_first, int pair8_second, int word16, int word20,
                                   int mark_changed, int* entry);

/* Unlinks entry `entry`, which must hold point_id, from its list in
 * repository `repository`'s list set and frees it; the changed flag becomes
 * 1. Returns 0; 12 when an argument is out of range, the entry holds
 * another point id or is in no list, or its links do not agree with its
 * neighbours' or with the repository's list ends (an entry of another
 * repository's list, or damage; nothing changes then);
 * ZELSYS_POINTSHARE_NONE. */
int zel_remove_from_working_list_nolock(int repository, int point_id, int entry);

/* 1 when at least one entry is free, else 0; *free_entries (may be null)
 * receives the number of free entries. ZELSYS_POINTSHARE_NONE. */
int zel_is_space_left_in_pointshare_nolock(int* free_entries);

/* 1 when at least `needed` entries are free, else 0; *free_entries as
 * above. 12 for a negative need. ZELSYS_POINTSHARE_NONE. */
int zel_is_enough_entries_in_pointshare_nolock(int needed, int* free_entries);

/* Saves the area to ZELPOINTSHARE.dat crash-safely (a temporary file,
 * synced, renamed over the old one). The file carries snapshot_time when
 * it is not null (else the area's), and changed_flag when it is 0 or 1
 * (-1: the area's flag); the area takes these values, a save count one
 * higher and the write time only once the file is in place.
 * *saved_entries (may be null) receives the entries in use. An area that
 * does not pass the load's checks is not saved. Returns 0, 12
 * (changed_flag not -1, 0 or 1), ZELSYS_POINTSHARE_DAMAGED,
 * ZELSYS_POINTSHARE_WRITE (the old file is untouched),
 * ZELSYS_POINTSHARE_NONE. */
int zel_save_point_share_nolock(const kor_time* snapshot_time, int changed_flag, int* saved_entries);

/* Loads ZELPOINTSHARE.dat into the area after checking all of it: header,
 * length, checksum, every list link in range, each list walked from its
 * head to its tail with the links agreeing both ways and no entry visited
 * twice (so no cycle), every entry with a list number on its list, free
 * entries unlinked. The file's list sets and entries take the first places
 * of the area; the rest is empty and free. With expected_time not null the
 * file's snapshot time must equal it. Nothing changes on failure. Returns
 * 0, -2542 (the file cannot be opened), -2543 (it cannot be read or is
 * shorter than its header says), ZELSYS_POINTSHARE_DAMAGED,
 * ZELSYS_POINTSHARE_SHAPE (more list sets or entries than the area), -2014
 * (another snapshot time), ZELSYS_POINTSHARE_NONE. */
int zel_load_point_share_nolock(const kor_time* expected_time);

/* Sets the changed flag to flag (0 or 1); *previous (may be null) receives
 * the old value. Returns 0, 12, ZELSYS_POINTSHARE_NONE. */
int zel_put_changed_flag_pointshare_nolock(int flag, int* previous);

/* ---- Messages --------------------------------------------------------- */

/* Loads the message texts (built in; always 0). */
int zel_load_messages(void);

/* The text of a status: a format with exactly one %s, for a file name.
 * The text of a known code stays valid for the life of the process. Unknown
 * codes get "Unknown status <code> (%s)" in a per-thread buffer, valid until
 * the same thread asks for another unknown code. */
const char* zel_get_message(int status);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* ZEL_ZELSYS_H */
