/* zelshm.h - the records of the history shared memory.
 *
 * One block of shared memory describes every history repository of the host.
 * zeluser, zelsys and the other processes of the system map the same block,
 * so the byte layout below is a format: every size and offset is checked at
 * compile time and must never change. All integers are 32-bit little-endian,
 * signed unless said otherwise; texts are zero-terminated 8-bit strings.
 *
 * OFFSET          SIZE      CONTENTS
 * 0               84        shm_header
 * 84              12        map_header
 * 96              12 * M    map_index, M = max_maps
 * 96 + 12*M       D         map_data, D = map_data_size
 * 96 + 12*M + D   ...       one repository block per repository, in
 *                           configuration order, back to back
 *
 * A repository block, back to back in this order:
 *   rep_data (584), rep_semaphores (8), arc_control (44), arc_data (N * 288),
 *   cache_control (48), cache_index (S * 4), cache_slot_used (S * 4),
 *   cache_headers (S * 80), cache_data (S * R), queue_control (36),
 *   primary_queue (Q), overflow_queue (16384)
 * so it is 17104 + 288*N + (88 + R)*S + Q bytes, with N = fileset_count,
 * S = cache_slots, R = cache_record_size and Q = queue_size of its rep_data.
 *
 * In-process records (zel_shm_view, rep_entry) hold pointers and therefore
 * have the platform's pointer width: 40 and 96 bytes on 64-bit Linux, where
 * the original 32-bit layout had 20 and 48.
 */
#ifndef ZEL_ZELSHM_H
#define ZEL_ZELSHM_H

#include <stdint.h>

#include "kor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZEL_SHM_LABEL "ZELHISTORY"
#define ZEL_OVERFLOW_QUEUE_SIZE 16384
#define ZEL_REP_BLOCK_FIXED 17104 /* 584+8+44+48+36+16384 */
#define ZEL_ARC_DATA_SIZE 288
#define ZEL_CACHE_SLOT_OVERHEAD 88 /* index + used flag + slot header */

/* Header at the start of the shared memory (84 bytes). */
typedef struct shm_header {
  char label[16];               /* 0: "ZELHISTORY" and a zero */
  int32_t repository_count;     /* 16: elements of the repository table */
  int32_t default_repository;   /* 20: index of the default repository */
  int32_t shm_size;             /* 24: total size in bytes (page-bounded) */
  int32_t max_maps;             /* 28: capacity of map_index in entries */
  int32_t map_data_size;        /* 32: size of map_data in bytes */
  kor_time snapshot_saved_time; /* 36: seconds at 36, microseconds at 40 */
  int32_t reserved[10];         /* 44: zero at creation; not used */
} shm_header;

/* Header of the map table area (12 bytes). */
typedef struct map_header {
  int32_t map_count;      /* 0: index entries in use */
  int32_t last_map_id;    /* 4: highest map id issued; 99 in a new table */
  int32_t map_bytes_used; /* 8: bytes of map_data in use */
} map_header;

/* One map index entry (12 bytes). */
typedef struct map_index {
  int32_t map_id;     /* 0: map id; -1 in an unused entry */
  int32_t map_offset; /* 4: offset of the definition in map_data */
  int32_t map_length; /* 8: length of the definition in bytes */
} map_index;

/* A repository's configuration record (584 bytes). The same layout starts
 * each repository record of the configuration file. */
typedef struct rep_data {
  char rep_name[16];         /* 0: repository name (16 chars need no zero) */
  char rep_path[256];        /* 16: directory of event.dat, save.dat,
                                cache.dat; local form, at most 233 chars */
  int32_t cache_slots;       /* 272: S */
  int32_t fileset_count;     /* 276: N */
  int32_t queue_size;        /* 280: Q, bytes of primary_queue */
  int32_t fileset_size;      /* 284: file set size (bytes, or -MiB) */
  int32_t config_288;        /* 288: configuration value, copied only */
  int32_t config_292;        /* 292: configuration value, copied only */
  int32_t future_limit;      /* 296: seconds an event may lie ahead */
  int32_t past_limit;        /* 300: seconds an event may lie behind */
  int32_t unused_304;        /* 304: not used */
  int32_t cache_record_size; /* 308: R, bytes of one cache record */
  int32_t config_312;        /* 312: configuration value, copied only */
  int32_t unused_316;        /* 316: not used */
  int32_t backup_info;       /* 320: backup information, read only */
  char rep_path2[256];       /* 324: second directory, local form */
  int32_t empty_filesets;    /* 580: empty file sets to keep available */
} rep_data;

/* Two status words of a repository (8 bytes). */
typedef struct rep_semaphores {
  int32_t resync;          /* 0: bit 0 = cache needs resynchronisation */
  int32_t backup_progress; /* 4: high bits >> 20 and low 20 bits */
} rep_semaphores;

/* Control words shared with the repository's archiving process (44 bytes).
 * A request word holds twice the requester's process id, plus 1 to set
 * bit 0. Requesters write these words only under the arc-control lock. */
typedef struct arc_control {
  int32_t run_word;           /* 0: bit 0 = archiving process runs */
  int32_t process_word;       /* 4: bit 0 = processing, 0 = paused */
  int32_t shift_request;      /* 8: 1 = shift to the next file set */
  int32_t archiver_pid;       /* 12: process id of the archiver; 0 none */
  int32_t archiver_state;     /* 16: the archiving process's state (ZEL_ARCHIVER_*); 0 at creation */
  int32_t pause_ack;          /* 20: nonzero while the pause is acknowledged */
  int32_t check_active;       /* 24: 1 while maintenance holds the repository */
  int32_t backup_flag;        /* 28: 1 = backup started */
  int32_t cache_save_request; /* 32: 1 = a cache save is requested */
  int32_t cache_save_count;   /* 36: advanced by each cache save */
  int32_t cache_save_result;  /* 40: outcome of the last cache save */
} arc_control;

/* States of arc_control.archiver_state, written by the archiving process
 * (docs/archiver.md); the library reads them to report and to wait. */
#define ZEL_ARCHIVER_NONE 0     /* no archiving process, or it stopped */
#define ZEL_ARCHIVER_STARTING 1 /* registered, not filing yet */
#define ZEL_ARCHIVER_FILING 2   /* its file sets are open; it files the queue */
#define ZEL_ARCHIVER_PAUSED 3   /* paused; its file sets are closed */
#define ZEL_ARCHIVER_WAITING 4  /* its file sets do not open; it tries again */
#define ZEL_ARCHIVER_STOPPING 5 /* a stop is under way */

/* Flags of arc_data.fileset_flags. */
#define ZEL_FILESET_MOUNTED 1
#define ZEL_FILESET_NO_REUSE 2
#define ZEL_FILESET_READ_ONLY 4
#define ZEL_FILESET_CHANGED_A 8
#define ZEL_FILESET_CHANGED_B 16

/* One file set record (288 bytes); the same layout is used by the file set
 * records of the configuration file. */
typedef struct arc_data {
  int32_t fileset_flags;  /* 0: ZEL_FILESET_* bits */
  char fileset_path[256]; /* 4: directory with its trailing separator;
                             empty = not defined */
  kor_time fileset_start; /* 260: oldest data; seconds 0 = no data */
  kor_time fileset_end;   /* 268: newest data; seconds 0 = active set */
  int32_t fileset_size;   /* 276: size (bytes, or -MiB); <= 0 = repository's */
  float fileset_280;      /* 280: configuration value, copied only */
  int32_t fileset_284;    /* 284: configuration value, copied only */
} arc_data;

/* State of a repository's point cache (48 bytes). */
typedef struct cache_control {
  int32_t cache_state;     /* 0: 0 while the table is rebuilt, 1 after */
  int32_t slots_in_use;    /* 4: valid entries of cache_index */
  int32_t free_slot_hint;  /* 8: lowest slot that may be free */
  float fill_level;        /* 12: 100.0 at creation and after a check */
  int32_t repair_words[8]; /* 16: -1 after repair-and-mount; not read */
} cache_control;

/* Header of a cache slot (80 bytes): the image of the point's active
 * record header as it will read once the cached tail is appended, and the
 * slot's own words. The same layout is stored in cache.dat. */
typedef struct cache_slot_header {
  int32_t own_addr_low;   /* 0: rec_ref of the active record */
  int32_t own_size_high;  /* 4 */
  int32_t used;           /* 8: record offset where the cached tail begins */
  int32_t point_id;       /* 12 */
  int32_t data_type;      /* 16: map id of the record's events */
  uint32_t layout_flags;  /* 20: event layout flags */
  int32_t event_count;    /* 24: events including the cached ones */
  int32_t next_addr_low;  /* 28: -1 */
  int32_t last_sequence;  /* 32: sequence number of the newest event */
  int32_t prev_addr_low;  /* 36: previous link */
  int32_t prev_size_high; /* 40 */
  kor_time first_time;    /* 44: first event time */
  kor_time last_time;     /* 52: newest event time */
  int32_t tail_length;    /* 60: bytes of cached tail, 0 to R */
  int32_t fileset_index;  /* 64: file set of the active record; -1 none */
  int32_t word_68;        /* 68: not interpreted */
  int32_t word_72;        /* 72: not interpreted */
  int32_t word_76;        /* 76: not interpreted */
} cache_slot_header;

/* Queue states of queue_control.queue_state. */
#define ZEL_QUEUE_NORMAL 0
#define ZEL_QUEUE_OVERFLOW 1
#define ZEL_QUEUE_DISK 2

/* State of a repository's event queue (36 bytes). */
typedef struct queue_control {
  int32_t queue_state;       /* 0: ZEL_QUEUE_* */
  int32_t queue_read;        /* 4: read offset in primary_queue */
  int32_t queue_write;       /* 8: write offset in primary_queue */
  int32_t overflow_used;     /* 12: bytes in use in overflow_queue */
  int32_t disk_read;         /* 16: first unconsumed block of event.dat */
  int32_t disk_write;        /* 20: bytes written to event.dat */
  int32_t write_count;       /* 24: advanced by each queued value */
  int32_t archiver_word_28;  /* 28: kept by the archiving process */
  int32_t disk_switch_count; /* 32: advanced on each entry to state 2 */
} queue_control;

/* The repository table entry: pointers into one repository block, built in
 * process memory by zelsys when it maps the shared memory (96 bytes here;
 * twelve pointers). */
typedef struct rep_entry {
  struct rep_data* rep_data;
  struct rep_semaphores* rep_semaphores;
  struct arc_control* arc_control;
  struct arc_data* arc_data;             /* N records */
  struct cache_control* cache_control;
  int32_t* cache_index;                  /* S slot numbers by point id */
  int32_t* cache_slot_used;              /* S flags */
  struct cache_slot_header* cache_headers; /* S headers */
  uint8_t* cache_data;                   /* S * R bytes */
  struct queue_control* queue_control;
  uint8_t* primary_queue;                /* Q bytes */
  uint8_t* overflow_queue;               /* 16384 bytes */
} rep_entry;

/* A process's view of the shared memory: five pointers (40 bytes here). */
typedef struct zel_shm_view {
  struct shm_header* shm_header;
  struct map_header* map_header;
  struct map_index* map_index;
  uint8_t* map_data;
  struct rep_entry* repositories; /* repository_count entries */
} zel_shm_view;

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>
#define ZEL_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " size")
#define ZEL_FIELD(type, field, off) \
  static_assert(offsetof(type, field) == (off), #type "." #field " offset")
#else
#include <stddef.h>
#define ZEL_LAYOUT(type, size) _Static_assert(sizeof(type) == (size), #type " size")
#define ZEL_FIELD(type, field, off) \
  _Static_assert(offsetof(type, field) == (off), #type "." #field " offset")
#endif

/* The layouts below are formats shared between processes: never change. */
ZEL_LAYOUT(kor_time, 8);
ZEL_LAYOUT(shm_header, 84);
ZEL_FIELD(shm_header, repository_count, 16);
ZEL_FIELD(shm_header, default_repository, 20);
ZEL_FIELD(shm_header, shm_size, 24);
ZEL_FIELD(shm_header, max_maps, 28);
ZEL_FIELD(shm_header, map_data_size, 32);
ZEL_FIELD(shm_header, snapshot_saved_time, 36);
ZEL_FIELD(shm_header, reserved, 44);
ZEL_LAYOUT(map_header, 12);
ZEL_LAYOUT(map_index, 12);
ZEL_LAYOUT(rep_data, 584);
ZEL_FIELD(rep_data, rep_path, 16);
ZEL_FIELD(rep_data, cache_slots, 272);
ZEL_FIELD(rep_data, fileset_count, 276);
ZEL_FIELD(rep_data, queue_size, 280);
ZEL_FIELD(rep_data, fileset_size, 284);
ZEL_FIELD(rep_data, config_288, 288);
ZEL_FIELD(rep_data, config_292, 292);
ZEL_FIELD(rep_data, future_limit, 296);
ZEL_FIELD(rep_data, past_limit, 300);
ZEL_FIELD(rep_data, cache_record_size, 308);
ZEL_FIELD(rep_data, config_312, 312);
ZEL_FIELD(rep_data, backup_info, 320);
ZEL_FIELD(rep_data, rep_path2, 324);
ZEL_FIELD(rep_data, empty_filesets, 580);
ZEL_LAYOUT(rep_semaphores, 8);
ZEL_LAYOUT(arc_control, 44);
ZEL_FIELD(arc_control, archiver_pid, 12);
ZEL_FIELD(arc_control, pause_ack, 20);
ZEL_FIELD(arc_control, check_active, 24);
ZEL_FIELD(arc_control, backup_flag, 28);
ZEL_FIELD(arc_control, cache_save_result, 40);
ZEL_LAYOUT(arc_data, 288);
ZEL_FIELD(arc_data, fileset_path, 4);
ZEL_FIELD(arc_data, fileset_start, 260);
ZEL_FIELD(arc_data, fileset_end, 268);
ZEL_FIELD(arc_data, fileset_size, 276);
ZEL_FIELD(arc_data, fileset_280, 280);
ZEL_FIELD(arc_data, fileset_284, 284);
ZEL_LAYOUT(cache_control, 48);
ZEL_FIELD(cache_control, fill_level, 12);
ZEL_FIELD(cache_control, repair_words, 16);
ZEL_LAYOUT(cache_slot_header, 80);
ZEL_FIELD(cache_slot_header, point_id, 12);
ZEL_FIELD(cache_slot_header, layout_flags, 20);
ZEL_FIELD(cache_slot_header, last_sequence, 32);
ZEL_FIELD(cache_slot_header, first_time, 44);
ZEL_FIELD(cache_slot_header, last_time, 52);
ZEL_FIELD(cache_slot_header, tail_length, 60);
ZEL_FIELD(cache_slot_header, fileset_index, 64);
ZEL_FIELD(cache_slot_header, word_76, 76);
ZEL_LAYOUT(queue_control, 36);
ZEL_FIELD(queue_control, archiver_word_28, 28);
ZEL_FIELD(queue_control, disk_switch_count, 32);
ZEL_LAYOUT(zel_shm_view, 5 * sizeof(void*));
ZEL_LAYOUT(rep_entry, 12 * sizeof(void*));

#endif /* ZEL_ZELSHM_H */
