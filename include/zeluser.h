/* zeluser.h - the user library of the history subsystem (libzeluser).
 *
 * Every exported function and every record that crosses the library's
 * boundary, with C linkage and plain names. Conventions for all operations:
 *
 * - Every operation returns a status (zelstatus.h) unless its result is a
 *   pointer or an index. Failures are returned, never thrown.
 * - Outputs are set to a defined empty value (count 0, sequence -1, time
 *   {0, 0}, null) before any check; getters write only through non-null
 *   pointers.
 * - Repository and file set indexes count from 0. Most operations use only
 *   the low 16 bits of an index argument, as a signed number (-103 and -2000
 *   when out of range); the queries, zel_put_value, zel_backup_progress_local,
 *   zel_repository_name and zel_get_time_range compare the whole 32-bit
 *   value.
 * - The connection (zel_open ... zel_close) is process-wide; opening and
 *   closing must not run concurrently with other operations of the process.
 *   Queries keep their state on their own stack and may run in several
 *   threads at once.
 * - Files and locks taken by an operation are released on every path before
 *   it returns.
 */
#ifndef ZEL_ZELUSER_H
#define ZEL_ZELUSER_H

#include <stdint.h>

#include "kor.h"
#include "zelshm.h"
#include "zelstatus.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* ==== Connection and repository lookups ================================ */

/* Opens the process's connection: attaches to the shared memory of the
 * instance named by $VRAX_REPOSITORY_DAT. Same as x_zel_open(NULL). */
int zel_open(void);

/* Opens the connection. With view non-null its five pointers are copied
 * (the caller mapped the memory); otherwise zelsys attaches and fills the
 * connection's view. Returns 0; -101 when a connection is open already
 * (nothing changes); 12 for a view whose header or map pointers are null, or
 * whose repository table is null while the header counts repositories;
 * otherwise the nonzero status of zel_internal_open, and the connection
 * stays closed. Sets the pause period of value writing to 0. */
int x_zel_open(zel_shm_view* view);

/* Closes the connection: -100 when none is open; otherwise the status of
 * zel_internal_close, and the connection is closed whatever it returns. The
 * point share attachment of zel_init_zelpoint is released too. */
int zel_close(void);

/* rep_name of the default repository (inside shared memory), or null when
 * no connection is open or default_repository is not a valid index. */
char* zel_default_repository(void);

/* default_repository, or -1 when no connection is open or it is not a
 * valid index. */
int zel_default_repository_id(void);

/* -100 when no connection is open; else zel_find_repository's result: the
 * repository index or a negative status. */
int zel_find_repository_id(int designation);

/* rep_name of repository index (whole 32-bit value), or null when it is
 * negative or not below repository_count (or no connection is open). */
char* zel_repository_name(int index);

/* ==== Shared-memory creation ============================================ */

/* Creates the history shared memory of the instance named by
 * $VRAX_REPOSITORY_DAT at system start, from config.dat, tune.dat, map.dat
 * (or map.bak) and the repositories' save.dat and event.dat, and leaves the
 * process connected. Repositories that keep fewer empty file sets than
 * configured get new ones (directories made, config.dat saved). With print
 * nonzero the configuration and the size report go to standard output. The
 * first two arguments are not used. Returns 0; ZELSYS_INSTANCE_EXISTS when
 * the instance exists already (nothing is done); -101 when the process is
 * connected already; the status of the configuration load; -2500; -2545
 * when the computed size is negative; the status of a failed creation of
 * the memory or a lock (everything made before is removed again). */
int zel_create_global_mem(int first, int second, int print);

/* ==== Message log and debug trace ====================================== */

/* Two output channels. Each line is formatted with printf conventions (the
 * length modifier I64 is accepted as ll, so "%I64d" prints an int64_t) into
 * a 200-byte buffer; a longer line is cut after 199 characters. The
 * formats are not checked by the compiler, because of I64. All functions of
 * this section are thread-safe; a line is always written whole.
 *
 * The message log is silent until zel_set_logmsg_mode gives it a non-null
 * enable pointer. It writes to the message file while one is open, else to
 * standard output. The debug trace is enabled for the life of the process
 * once ZELUSERDEBUG has been seen in the environment; each line is appended
 * to %TALVEN_GROUP_FOLDER_NAME%\zeluser<YYMMDDhhmmss>.out (local time of the
 * first line), opened and closed around the line. */

/* Stores the enable pointer (only its nullness matters; the pointer is
 * never read through) and the mode (bit 0 = verbose: level 0 lines are
 * written). Returns enable. */
void* zel_set_logmsg_mode(void* enable, int mode);

/* Writes a level 1 line (an error) whenever the log is enabled, a level 0
 * line (progress) only in verbose mode, a line of any other level never.
 * Returns the number of characters written (at most 199), 0 when nothing was
 * written. A failed write is not reported. */
int zel_logmsg(int level, const char* format, ...);

/* A receiver of the message log's lines, for a program that shows them
 * itself (a maintenance tool with its own screen). While one is set, every
 * line the log writes (the log enabled, the level admitted by the mode) is
 * handed to it, formatted and terminated, with its level and length (as
 * zel_logmsg returns it), instead of going to the message file or standard
 * output; zel_logmsg returns the same count as without it. The receiver is
 * called in the thread that logs, one line at a time, with the log's own
 * lock held: it must not log, open or close the message file, or set a
 * receiver, and it should return quickly. The line is valid only during the
 * call. A null receiver sends the lines to the file or standard output
 * again; when this returns, no call of the previous receiver is running.
 * context is passed back unchanged. */
typedef void (*zel_logmsg_receiver)(void* context, int level, const char* line, int length);
void zel_set_logmsg_receiver(zel_logmsg_receiver receiver, void* context);

/* Appends a line to the trace file. 0 when the line was written; 1 when the
 * trace is not enabled, format is null, or the trace file could not be
 * opened (the line is dropped). */
int zel_debug_print(const char* format, ...);

/* Closes an open message file (as zel_close_message_file), then creates
 * $TALVEN_GROUP_FOLDER_NAME\zellog<YYMMDDhhmmss>.out (local time now;
 * emptied if it exists) as the new message file and logs the level 1 line
 * "Opened message file.\n" (to standard output when the file could not be
 * created). 0 when the file is open. 1 when TALVEN_GROUP_FOLDER_NAME is not
 * set or empty (nothing logged, the name unchanged), when the name would be
 * longer than 255 characters (the name unchanged) or when the file could
 * not be created. */
int zel_open_message_file(void);

/* Logs the level 1 line "Closing message file.\n" into the open message
 * file, closes it and goes back to standard output; nothing when no file is
 * open. */
void zel_close_message_file(void);

/* Copies the name of the message file last opened (empty before the first
 * open) into buffer, which must hold 256 bytes. Returns buffer. */
char* zel_get_message_file_name(char* buffer);

/* The text "DD-MMM-YY hh:mm:ss.uuuuuu" of t (the date text of
 * kor_date_to_str, a point, the microseconds as six digits), or "Invalid
 * timestamp" for a null t, negative seconds or microseconds outside 0 to
 * 999999. The text is in a per-thread buffer of 26 bytes that the thread's
 * next call overwrites. */
char* zel_kortimetoasc(const kor_time* t);

/* Reads such a text into t: seconds = kor_date_to_int(text) (-1 when it is
 * not a date, also for a null text), microseconds = the digits after a point
 * at position 18 (at most six, up to the first non-digit, padded on the
 * right with zeros), 0 without that point. Nothing for a null t. */
void zel_asctokortime(const char* text, kor_time* t);

/* ==== History configuration records ===================================== */

/* The process's copy of config.dat and tune.dat, and the getters and setters
 * of repository, file set and tuning settings.
 *
 * The copy is loaded by the first operation that needs it
 * (zel_read_hist_config) and stays loaded; a failed load returns the status
 * of zel_load_config_data (zelsys.h) and is tried again by the next call.
 * Setters change only the copy; zel_write_hist_config saves it; nothing
 * reaches the shared memory until it is next created.
 *
 * Source selector: the low 16 bits of source; 0 = the shared memory (needs
 * an open connection, else -100), 1 = the copy, anything else -2011.
 * Repository and file set indexes: the low 16 bits, signed; -103 when not
 * below the repository count of the source read (the copy's for source 1),
 * -2000 when not below the repository's fileset_count. Source-0 getters that
 * give a path take it from the copy, so they load the copy and check the
 * indexes against it too.
 *
 * Outputs: getters write only through non-null pointers and set them to
 * zero (texts to "") before any check, so a failed call leaves defined
 * values. Name buffers hold 16 bytes (a 16-character name has no zero);
 * path buffers hold 256 bytes and are always terminated (a longer path is
 * cut at 255). Setters change only the fields whose pointer is non-null.
 *
 * Thread safety: the copy is guarded by a mutex of the process, so these
 * operations may run in several threads at once. */

/* The number of repositories of the source, as its low 16 bits. */
int zel_get_number_repositories(int source, short* count);
/* The repository's fileset_count in the source, as its low 16 bits. */
int zel_get_number_arcs(int source, int repository, short* count);

/* Loads the copy unless it is loaded: 0 or the load status. */
int zel_read_hist_config(void);

/* Replaces the copy's records by repositories new zero-filled records, the
 * i-th with fileset_count fileset_counts[i] and that many zero-filled file
 * set records. The default repository, map sizes and version stay. Returns
 * 0; the load status; 12 when repositories or a count is negative or
 * fileset_counts is null with repositories above 0; -2500 when memory runs
 * out (the copy is then unchanged). */
int zel_init_hist_config(short repositories, const short* fileset_counts);

/* Releases the copy's records; the copy then reads as zero repositories
 * (it stays loaded). Returns 0. */
int zel_free_hist_config(void);

/* Saves the tuning record, then, if that succeeded, the configuration:
 * 0, the load status, or the status of the save that failed. */
int zel_write_hist_config(void);

/* The configuration's version. */
int zel_get_history_version(int* version);

/* The expansion of $VRAX_REPOSITORY_DAT/config.dat and .../tune.dat, in a
 * buffer of 256 bytes; a null buffer is ignored. Return 0. */
int zel_get_config_file_path(char* buffer);
int zel_get_tuning_file_path(char* buffer);

/* A repository's record: the name from the source's record, the paths
 * (expanded by kor_get_logical) from the copy, the numbers from the
 * source's record. */
int zel_get_rep_data(int source, int repository, char* name, char* path, char* path2,
                     int* cache_slots, short* fileset_count, int* queue_size,
                     int* fileset_size, int* word_288, int* word_292, int* past_limit,
                     int* future_limit, int* cache_record_size, int* word_312,
                     int* empty_filesets);

/* Sets fields of a repository's record in the copy. The name is copied with
 * a 16-byte limit, the paths with a 256-byte limit (zero-padded; a path of
 * 256 or more characters is kept as its first 256 bytes and refused by the
 * next save). A new fileset_count resizes the repository's file set array:
 * added records are zero-filled, removed ones dropped. Returns 0, the load
 * status, -103, 12 for a negative fileset_count, or -2500 when memory runs
 * out (nothing is changed then). */
int zel_put_rep_data(int repository, const char* name, const char* path, const char* path2,
                     const int* cache_slots, const short* fileset_count, const int* queue_size,
                     const int* fileset_size, const int* word_288, const int* word_292,
                     const int* past_limit, const int* future_limit,
                     const int* cache_record_size, const int* word_312,
                     const int* empty_filesets);

/* From the shared memory's rep_data: path2 in its local form and the
 * numbers; path is rep_path of the copy as configured (not expanded; the
 * copy is loaded and checked only when path is requested). */
int zel_get_rep_gbl(int repository, char* path, char* path2, int* cache_slots, int* queue_size,
                    int* word_288, int* word_292, int* cache_record_size, int* word_312,
                    int* empty_filesets);

/* A file set's record from the source; the path is the expansion of the
 * copy's fileset_path. Source 0 reads arc_data under the repository's
 * archives lock (-2105 when it cannot be taken). */
int zel_get_arc_data(int source, int repository, int fileset, short* flags, char* path,
                     kor_time* start, kor_time* end, int* word_276, float* word_280,
                     int* word_284);

/* Sets fields of a file set's record in the copy; flags are widened with
 * sign, the path copied with a 256-byte limit. */
int zel_put_arc_data(int repository, int fileset, const short* flags, const char* path,
                     const kor_time* start, const kor_time* end, const int* word_276,
                     const float* word_280, const int* word_284);

/* A file set's record from the shared memory, under the archives lock; the
 * path is the expansion of the copy's fileset_path. fill_percentage: the
 * bytes of arc.dat, arc.byte and arc.key (arc.dat missing: 0) as a
 * percentage of the file set's size (its own when positive, else the
 * repository's; 0 when neither is positive). */
int zel_get_arc_gbl(int repository, int fileset, short* flags, char* path, kor_time* start,
                    kor_time* end, int* word_276, float* word_280, int* word_284,
                    float* fill_percentage);

/* The tuning values of the copy: 42 pointers, in groups of three to three
 * consecutive words in descending order of offset (word_048, word_044,
 * word_040, then 060, 056, 052 ...). The words at 96, 92, 88 are passed as
 * 16-bit values (the getter gives the low half, the setter stores the value
 * widened with sign); those at 132, 128, 124 are floats. */
int zel_get_tuning_data(int* w048, int* w044, int* w040, int* w060, int* w056, int* w052,
                        int* w072, int* w068, int* w064, int* w084, int* w080, int* w076,
                        short* w096, short* w092, short* w088, int* w108, int* w104,
                        int* w100, int* w120, int* w116, int* w112, float* w132,
                        float* w128, float* w124, int* w144, int* w140, int* w136,
                        int* w156, int* w152, int* w148, int* w168, int* w164, int* w160,
                        int* w192, int* w188, int* w184, int* w204, int* w200, int* w196,
                        int* w216, int* w212, int* w208);
int zel_put_tuning_data(const int* w048, const int* w044, const int* w040, const int* w060,
                        const int* w056, const int* w052, const int* w072, const int* w068,
                        const int* w064, const int* w084, const int* w080, const int* w076,
                        const short* w096, const short* w092, const short* w088,
                        const int* w108, const int* w104, const int* w100, const int* w120,
                        const int* w116, const int* w112, const float* w132,
                        const float* w128, const float* w124, const int* w144,
                        const int* w140, const int* w136, const int* w156, const int* w152,
                        const int* w148, const int* w168, const int* w164, const int* w160,
                        const int* w192, const int* w188, const int* w184, const int* w204,
                        const int* w200, const int* w196, const int* w216, const int* w212,
                        const int* w208);

/* ==== Data elements and samples ========================================= */

/* The value records that cross the library's boundary.
 *
 * A kor_data_element holds one typed value: a scalar, an array, a
 * fixed-size field, a bit field, or a group of further elements. A
 * kor_sample is a timestamped value with its status and the data type (map
 * id) whose map description gives the shape of the value. The shape is
 * never hard-coded: a builder reads it from a map description, a sequence
 * of at most KOR_MAP_MAX_WORDS 16-bit words in depth-first order:
 *   scalar 11..17           one word, the type code;
 *   group                   1, n, then the n child descriptions;
 *   bit field               58, the number of bits;
 *   arrays 51..57           the code, the declared item count (positive =
 *                           fixed length, 0 or less = variable length);
 *   fixed fields 59, 60     the code, the size in bytes;
 *   any other code          two words (code, ignored operand): an empty
 *                           element.
 *
 * Ownership. For groups, arrays and fixed fields the sign of count tells
 * who owns the storage: negative = the element owns |count| items that the
 * free operation of the family that built it releases; positive = the
 * storage is the caller's (fixed capacity: copies never reallocate it);
 * 0 = no storage (value null).
 *
 * Three allocation families, never mixed on one structure:
 *   plain (malloc/free): kor_build_elements, kor_build_samples,
 *     kor_copy_data, kor_copy_sample, kor_free_data, kor_free_sample;
 *   array new (new[]/delete[]): the C++ overloads of the same six names,
 *     selected by a leading kor_array_new argument (after the C block);
 *   the fast arena: kor_build_elements_fast, kor_build_samples_fast and
 *     my_malloc, one static 32768-byte block per process, never freed;
 *     each kor_build_samples_fast starts it afresh and so invalidates
 *     everything built in it before.
 *
 * Thread safety: the operations keep no state besides the fast arena, which
 * is unguarded: the _fast builders and my_malloc are for one thread at a
 * time. Everything else may run in any thread on disjoint structures. */

/* Type codes of kor_data_element.type; the unit is the size of one stored
 * item. Any other code is not a valid type. */
enum kor_type_code {
  KOR_TYPE_GROUP = 1,         /* count -n; value.group -> n elements */
  KOR_TYPE_CHAR = 11,         /* unit 1; value.i */
  KOR_TYPE_BYTE = 12,         /* unit 1; value.i */
  KOR_TYPE_SHORT = 13,        /* unit 2; value.i */
  KOR_TYPE_INT = 14,          /* unit 4; value.i */
  KOR_TYPE_FLOAT = 15,        /* unit 4; value.f */
  KOR_TYPE_DOUBLE = 16,       /* unit 8; value.d */
  KOR_TYPE_LONG = 17,         /* unit 4 (32-bit); value.i */
  KOR_TYPE_STRING = 51,       /* unit 1; value.chars */
  KOR_TYPE_BYTE_ARRAY = 52,   /* unit 1; value.bytes (signed items) */
  KOR_TYPE_SHORT_ARRAY = 53,  /* unit 2; value.shorts */
  KOR_TYPE_INT_ARRAY = 54,    /* unit 4; value.ints */
  KOR_TYPE_FLOAT_ARRAY = 55,  /* unit 4; value.floats */
  KOR_TYPE_DOUBLE_ARRAY = 56, /* unit 8; value.doubles */
  KOR_TYPE_LONG_ARRAY = 57,   /* unit 4; value.ints */
  KOR_TYPE_BITS = 58,         /* count = bits (fixed by the map); value.i */
  KOR_TYPE_CHAR_FIELD = 59,   /* unit 1; count -size; value.chars */
  KOR_TYPE_BYTE_FIELD = 60    /* unit 1; count -size; value.bytes */
};

/* Words of a map description (and of a field list); every buffer that
 * receives one holds this many 16-bit words (8192 bytes). */
#define KOR_MAP_MAX_WORDS 4096

/* The 8 value bytes of an element: a scalar in its first 4 bytes (8 for a
 * double) or a pointer. The original 32-bit layout kept a pointer in the
 * first 4 bytes; on 64-bit platforms a pointer fills all 8. */
typedef union kor_value {
  int32_t i;                       /* 11-14, 17: the value; 58: the bits */
  float f;                         /* 15 */
  double d;                        /* 16 */
  void* p;                         /* any pointer-holding type */
  struct kor_data_element* group;  /* 1: the child elements */
  char* chars;                     /* 51, 59 */
  signed char* bytes;              /* 52, 60 */
  int16_t* shorts;                 /* 53 */
  int32_t* ints;                   /* 54, 57 */
  float* floats;                   /* 55 */
  double* doubles;                 /* 56 */
  unsigned char raw[8];            /* the bytes as they are */
} kor_value;

/* One typed value (16 bytes). */
typedef struct kor_data_element {
  int32_t type;    /* 0: a kor_type_code */
  int32_t count;   /* 4: items: 1 for scalars, bits for 58, signed
                      ownership for groups, arrays and fixed fields */
  kor_value value; /* 8: the scalar or the pointer */
} kor_data_element;

/* A timestamped value. 40 bytes here: the element holds a pointer and is
 * therefore 8-aligned, so value starts at 24 after 4 bytes of padding
 * (the original 32-bit record had 36 bytes with value at 20). */
typedef struct kor_sample {
  kor_time time;          /* 0: time of the event */
  int32_t status;         /* 8: the event's status */
  int32_t substatus;      /* 12: second status word, carried with the event */
  int32_t data_type;      /* 16: map id whose description shapes value */
  int32_t reserved_20;    /* 20: padding; builders set it to 0 */
  kor_data_element value; /* 24: the top element (often a group) */
} kor_sample;

ZEL_LAYOUT(kor_data_element, 16);
ZEL_FIELD(kor_data_element, count, 4);
ZEL_FIELD(kor_data_element, value, 8);
ZEL_LAYOUT(kor_sample, 40);
ZEL_FIELD(kor_sample, status, 8);
ZEL_FIELD(kor_sample, substatus, 12);
ZEL_FIELD(kor_sample, data_type, 16);
ZEL_FIELD(kor_sample, value, 24);

/* ---- Building ---- */

/* Builds n consecutive elements of elems from the description desc,
 * reading from *pos on and leaving *pos behind the last word read (plain
 * family: malloc). Group: count -n', children built recursively; scalars
 * 11..17: count 1, value 0; bit field: count = bits, value 0; fixed
 * fields: count -size and a zero-filled buffer; arrays and any other code:
 * count 0, value null. Words at or past KOR_MAP_MAX_WORDS read as 0 (an
 * empty element of type 0); a group with a negative n' is an empty group.
 * Returns 0; 11 when some storage could not be obtained: those elements
 * are left empty (count 0, value null), all others are built, and *pos
 * still ends behind the description. Returns 12 for a null argument. */
int kor_build_elements(const short* desc, int n, int* pos, kor_data_element* elems);

/* The same from the fast arena. 11 when the arena could not hold a piece:
 * the element stays empty (count 0, value null). */
int kor_build_elements_fast(const short* desc, int n, int* pos, kor_data_element* elems);

/* Builds count samples of data_type into *out (plain family): time,
 * status, substatus 0, data_type set, value built from position 0 of the
 * type's description. When the top element is a group of n elements, the
 * children of all samples are one block of n * count elements: sample i's
 * group points at its i-th slice. Returns 0; the status of
 * kor_map_data_type (-100 without a connection, 12 unknown type); 12 for a
 * null out or count below 1; 11 when memory runs out (nothing stays
 * allocated). *out is null on every failure. Free with kor_free_sample. */
int kor_build_samples(int data_type, int count, kor_sample** out);

/* The same in the fast arena, which it first starts afresh. Returns 11
 * when the arena cannot hold the samples (*out null) or some storage
 * inside them (*out is set, those elements are empty). Never freed. */
int kor_build_samples_fast(int data_type, int count, kor_sample** out);

/* The next len zero-filled bytes of the fast arena, or null when they do
 * not fit (nothing is taken then) or len is negative. Pieces are not
 * padded: each starts where the previous one ended. */
void* my_malloc(int len);

/* ---- Map conformance ---- */

/* The description of data_type into desc (KOR_MAP_MAX_WORDS words), its
 * length in words into *desc_words and the map's attribute into *second:
 * -100 without a connection, else the result of kor_map_data (zelsys). */
int kor_map_data_type(int data_type, short* desc, int* desc_words, int* second);

/* Tests n elements against desc[*pos .. desc_words-1], advancing *pos.
 * 0 when all match; 12 at the first mismatch: elems null, the description
 * ending where a word is due, a different type, a group whose n differs
 * from |count| or whose children fail, a bit field whose bits differ, an
 * array or fixed field whose positive declared count differs from |count|
 * (0 or less accepts any), or an invalid type. */
int kor_compare_map(const short* desc, int desc_words, int n, int* pos,
                    const kor_data_element* elems);

/* kor_compare_map of elem against data_type's description; the status of
 * kor_map_data_type when it cannot be had. */
int kor_check_map(int data_type, const kor_data_element* elem);

/* ---- Copying (destination first), freeing, printing: plain family ---- */

/* Copies src[i] into dst[i] for i = 0 .. n-1, by dst[i]'s type: scalars and
 * bit fields copy the value; groups need equal |count| and copy their
 * children; arrays take |src count| items, reallocating an owned (count <= 0)
 * destination to fit and setting its count to -|src count|; fixed fields
 * need equal |count|. An array or fixed field needs a source of the same
 * unit that holds a pointer; a group needs a group source. The copy stops,
 * leaving the rest untouched, at the first element it cannot copy: an
 * invalid type, a group or fixed field whose counts differ, a caller buffer
 * (count > 0) of the wrong size, a source of the wrong kind, or memory that
 * runs out (that destination is then left empty). */
void kor_copy_data(kor_data_element* dst, const kor_data_element* src, int n);

/* Copies time, status, substatus and the value (not data_type). When the
 * data types differ and zel_compare_maps finds their maps different,
 * copies nothing and returns that result (1). A group top element is
 * copied only when both groups have the same |count|. Returns 0, or 12 for
 * a null argument. */
int kor_copy_sample(kor_sample* dst, const kor_sample* src);

/* Releases what the n elements own (plain family): groups their children
 * and, when count < 0, their child array; arrays and fixed fields with
 * count < 0 their buffer. Each released element is left empty (count 0,
 * value null). */
void kor_free_data(kor_data_element* elems, int n);

/* Releases count samples built by kor_build_samples, the shared group
 * block once, and the array. Nothing for a null pointer. */
void kor_free_sample(int count, kor_sample* samples);

/* Prints one element to standard output ("NULL PTR" for null): the type's
 * label, the item count and the values. Texts stop at their first zero and
 * never pass |count| characters (a fixed field need not end in a zero). */
void kor_dump_data(const kor_data_element* elem);

/* Prints the two header lines and one line per sample. */
void kor_dump_sample(int data_type, int count, const kor_sample* samples);

/* ==== Map table ========================================================== */

/* The maps of the host: one table in shared memory (map_header, map_index,
 * map_data of zelshm.h) and its file $VRAX_REPOSITORY_DAT/map.dat
 * (docs/maps.md). A map is a description (n_desc words, 1..4096), a field
 * list (n_fields words, 1..4096; words 0..5 a header whose word 2 is the
 * number k of 4-word field entries that follow) and an attribute. Map ids
 * are issued from 100 up; no map is ever changed or removed.
 *
 * Readers (zel_get_map, zel_compare_maps) take no lock: an append writes
 * the entry and its data before it raises the counts. Writers serialise on
 * the host's map-table lock, which they release on every path. */

/* Copies map map_id: its description into desc and its field list into
 * fields (each KOR_MAP_MAX_WORDS words; a null buffer is skipped) and the
 * counts and attribute through the non-null pointers (set to 0 first).
 * Returns 0, -100 without a connection, or 12 when no such map exists. */
int zel_get_map(int map_id, short* desc, int* n_desc, int* attribute, short* fields,
                int* n_fields);

/* Stores a map, or finds an identical one, and gives its id through
 * *map_id (-1 until known). On adding a map it writes the table file.
 * Returns 0, -100, 12 (null argument or a length outside 1..4096), -2105
 * (the map-table lock not obtained), 11 (index or data full; nothing
 * changes) or 7 (the file could not be written: the map stays in the table
 * with its id in *map_id, and the next successful save writes it). */
int zel_put_map(int* map_id, const short* desc, int n_desc, int attribute, const short* fields,
                int n_fields);

/* Writes the table to map.dat (through map.tmp and map.bak, so a crash
 * leaves the old file or the new one). Returns 0, -100, -2105 or 7. */
int zel_save_map(void);

/* 0 when data types a and b have the same layout (the same description,
 * attribute, field list header words 0..2 and field ids and kinds), 1
 * otherwise, also when either map cannot be read. The last pair found
 * equal and the last found different are remembered per process. */
int zel_compare_maps(int a, int b);

/* ---- Old-map conversion ---- */

/* Converts old_sample, laid out by the field list old_fields, into
 * new_sample, laid out by new_fields (each list KOR_MAP_MAX_WORDS words as
 * zel_get_map gives them). Field list: header words 0..5 (word 1: the size
 * from which text fields are variable byte arrays; word 2: the number k of
 * fields), then k entries of 4 words: the field id, and kind * 1024 + size.
 * Field i is child i of the sample's top group (the value itself when k is
 * 1); k 0 means the value is a single byte (type 12, count 1), and a new
 * sample of that kind receives nothing.
 *
 * Each new field takes the first old field with its id when that field
 * has the same kind, converted to the new size: integers and integer pairs, bit fields
 * (widened with sign when signed; a value that might not fit is missing),
 * full (seconds and 100-microsecond units) and short (tenths within the
 * 4-year cycle from 1972) time stamps, widened against new_sample's time,
 * floats and doubles, blank- (kind 4) and zero-padded (kind 5) text as
 * fixed fields or, from header word 1 on, as trimmed variable byte arrays
 * (new storage from malloc, the old storage freed). A missing field gets
 * its empty value: 0, -1 for a short time stamp, 0x80000000 for a signed
 * 32-bit bit field, NaN for floats and doubles, padding for text.
 *
 * Returns 0; 12 for a null argument, a negative field count or entries
 * beyond the list, a new element of the wrong shape or a kind above 5 (the
 * fields before it are converted, the rest untouched); 11 when a variable
 * text field cannot get its storage (it is left empty). Thread-safe on
 * disjoint samples. */
int zel_copy_from_old_map_sample(const short* old_fields, const short* new_fields,
                                 kor_sample* old_sample, kor_sample* new_sample);

/* ==== Value writing ====================================================== */

/* New values travel to the repository's archiving process through its event
 * queue: the ring buffer primary_queue, then the overflow area, then the
 * spill file event.dat in the repository's directory (zelshm.h
 * queue_control; the layouts are in write/queue_entry.h and
 * write/queue_files.h).
 *
 * Locks: zel_put_value takes no lock. The caller holds the event-queue lock
 * around one or more calls (zel_lock_rep_queue, zel_lock_rep_queue2,
 * zel_lock_rep_queue_all or zel_lock_rep_queue_all2, released with the
 * matching unlock), because the archiving process and the queue status
 * read the same words under it. The pause period (zel_PausePeriod) is a
 * process-wide counter without a lock. */

/* Encodes the sample's value into one queue entry (a 36-byte header of
 * point_id, the sample's data_type, user_word, time, the four bytes at
 * user_bytes (zeros for null), status, substatus and the value's length,
 * then the value) and queues it. repository is compared as a whole 32-bit
 * value. hint (its low 16 bits) steers the pause period: -10 clears it;
 * -9 ... -1 make its rules fire less often, 1 ... 100 more often.
 * Returns 0; -100 without a connection; 12 for a repository below 0 or not
 * below repository_count, a null sample, or a bad element (a null buffer
 * with a nonzero count, a negative bit count, groups nested too deep); 13
 * for a type code that cannot be written; -2112 for an entry longer than
 * 8192 bytes; -1030 (event.dat not opened) or -1032 (event.dat not
 * written) from a spill; -103 when the repository's queue words are out of
 * range. On every failure nothing is queued. */
int zel_put_value(int repository, int point_id, int user_word, const void* user_bytes,
                  const kor_sample* sample, int hint);

/* Stores *past into past_limit and *future into future_limit of the
 * repository's rep_data, each only when its pointer is non-null.
 * repository: 16-bit rule. Returns 0, -100 or -103. */
int zel_put_past_future(int repository, const int* past, const int* future);

/* ==== System file saving ================================================= */

/* Writes the queue of the repository whose rep_entry is given (from the
 * caller's zel_shm_view) to rep_path + "save.dat", which the next creation
 * of the shared memory reloads and deletes: the unconsumed ring bytes and,
 * when queue_state is not 0, the overflow area. Returns 0; -100 for a null
 * pointer; -101 when there is nothing to save: the ring holds nothing and
 * neither does the overflow area (nothing is written, an existing save.dat
 * stays; a drained ring with entries in the overflow area is saved); -103 when the queue words are out of range; -1060 when save.dat cannot
 * be created; -1062 when it cannot be written (it then reads as empty). On
 * -1060 and -1062 the status text with the path is printed to standard
 * output. Takes no lock and changes no queue word: the caller keeps the
 * archiving process and the writers away from the queue. */
int zel_save_event_queue(rep_entry* repository);

/* Transfer copies of a repository's system files: pauses its archiving
 * process, waits for the acknowledgement (polling every millisecond, for at
 * most 60 seconds; not at all when archiver_pid is 0), saves the queue under the event-queue lock
 * and renames save.dat to XFER_save.dat (replacing an older copy), copies
 * event.dat to XFER_event.dat and, when the acknowledgement is exactly 1,
 * cache.dat to XFER_cache.dat, then resumes the archiving process (also when
 * it had been paused before). repository: 16-bit rule against the 16-bit
 * repository_count. Returns 0; -100; -103; the status of zel_pause_local
 * when it is neither 0 nor -2202 (nothing is copied then). Failures of the
 * save, the rename and the copies do not change the result. */
int zel_save_system_files(int repository);

/* ==== Cache header lookup ============================================== */

/* The time of the point's newest event as the repository's cache table
 * holds it. *found (when non-null) is set to 0 first. repository: the whole
 * 32-bit value. Takes the repository's archives lock around the lookup.
 * Returns 0 with *last_time (when non-null) and *found = 1 when the point
 * has a cache slot, 0 with *found 0 when it has none; -100 without a
 * connection; -103 for a repository out of range; -2105 when the lock
 * cannot be taken; -1021 when the slot names another point or its tail
 * length lies outside 0 ... cache_record_size. */
int zel_get_cache_hdr_t2(int repository, int point_id, kor_time* last_time, int* found);

/* ==== History queries ==================================================== */

/* The stored history of one point of one repository, returned in samples
 * that the caller built for one data type (kor_build_samples); the queries
 * fill them and never build or free them. The first output sample's
 * data_type (or the data_type argument) selects the map that stored events
 * are converted into. Repository indexes are compared as whole 32-bit
 * values.
 *
 * Every query: writes its empty outputs first (count 0, sequence -1, time
 * {0, 0}); returns -100 without a connection, -103 for a repository out of
 * range, 12 for a bad argument (a null pointer, trailing samples null with
 * a count above 0, and the checks named below); then fetches the map (its
 * status is returned unchanged) and reads through the record-access engine,
 * whose statuses are returned unchanged (-1011, -1021, -1081, -2105, 8, ...).
 * Every file, file lock and named lock a query takes is released before it
 * returns, on every path. After a failure the outputs hold what was written
 * before it (counts count the samples already written).
 *
 * Trailing samples: an array in ascending time, with its count (above 0
 * switches them on), read after the stored history as if stored.
 * Oldest-time limit (oldest_seconds, 0 or less = none): file sets ending
 * before it are not searched; the range retrievals also raise their start
 * to it (as the flags say) and skip events before it.
 *
 * Thread safety: each query keeps its state on its own stack (about 140 KB
 * of it), so queries may run in several threads at once. docs/queries.md
 * describes each query. */

/* The event at *time. type: 1 exact (the event at that time), 2
 * interpolated between the neighbouring events (the event itself at an
 * exact match; no answer after the newest event), 4 before (the last event
 * earlier than *time), 5 after (the first event later than *time + 1 us, or
 * the newest event when none is). step nonzero: each value is repeated 1 us
 * before the next event. Any other type: 12 with the output untouched.
 * Without an answer the output gets time *time, status -7, substatus 0 (its
 * value is not changed); also after a failure. When the point's history
 * begins after *time, type 4 has no answer and type 5 answers its first
 * stored event. */
int zel_get_event(int repository, int point_id, const kor_time* time, int type, int step,
                  kor_sample* sample, const kor_sample* trailing, int trailing_count,
                  int oldest_seconds);

/* The point's newest stored event into *sample and its sequence number into
 * *sequence. A point without a stored event: 0, *sequence -1, sample time
 * {0, 0} and status -7 (value and substatus untouched). */
int zel_get_event_last(int repository, int point_id, int* sequence, kor_sample* sample,
                       int oldest_seconds);

/* The data type (map id) the point's history is stored in, from the header
 * of its newest record in the mounted file sets, into *data_type: what
 * kor_build_samples needs for the queries when the point cache holds no
 * slot for the point (after a repair, for example). A point without a
 * record: 0 with *data_type 0. -100, -103, 12 (null data_type, point id not
 * positive), the engine's statuses (-1011, -2105, ...), and -1021 when the
 * record header cannot be read or does not belong to the point. Not one of
 * the system's original calls (docs/queries.md). */
int zel_get_point_type(int repository, int point_id, int* data_type);

/* Events over [*start, *end] into samples[0 .. max-1] (max at least 2, else
 * 12); *count = the number written. type: 1, 2, 6, 7 evenly spaced
 * interpolated values (period: the spacing, null or not positive = derived
 * from the range; local_time nonzero keeps local clock time); 3 and 8 best
 * fit; 4 the stored events, flags as in docs/queries.md (1 the event
 * before, 2 the event after, 4 interpolate the outside events at the ends,
 * 8 / 0x20 the newest good and exceptional events before, 0x10 / 0x40 the
 * first good and exceptional events after); 10 the manual entries, flags
 * being the element index of the group child that holds the entry code.
 * Flags other than 0 with a type that takes none, and types 5, 9 and those
 * outside the list: 12. value_kind and value_index select the number that
 * the best fit compares. */
int zel_get_events(int repository, int point_id, int value_kind, int value_index,
                   const kor_time* start, const kor_time* end, const kor_time* period,
                   int local_time, int type, uint32_t flags, int step, int max, int* count,
                   kor_sample* samples, const kor_sample* trailing, int trailing_count,
                   int oldest_seconds);

/* The stored events with *older <= time <= *newer, newest first, at most
 * max (above 0, else 12) of them. */
int zel_get_events_rev(int repository, int point_id, const kor_time* newer,
                       const kor_time* older, int max, int* count, kor_sample* samples);

/* The stored events from the one numbered sequence up to *end, as type 4
 * of zel_get_events with flags (max at least 1, and at least 2 with flags 8
 * or 0x20). *sequence_found = the number the search reached; when it is
 * not sequence, 0 with *count 0. */
int zel_get_eventsx(int repository, int point_id, int sequence, const kor_time* end,
                    uint32_t flags, int max, int* count, int* sequence_found,
                    kor_sample* samples, int oldest_seconds);

/* The sequence number of the event at *time, or of the newest event before
 * it, and that event's time; before the point's first event, the first
 * event's number and time. A point without events: 0, -1 and {0, 0}. */
int zel_get_timex(int repository, int point_id, int data_type, const kor_time* time,
                  int* sequence, kor_time* event_time, int oldest_seconds);

/* The repository's past_limit and future_limit (seconds). -100 without a
 * connection, 12 (not -103) for a repository out of range. */
int zel_get_time_range(int repository, int* past_limit, int* future_limit);

/* ==== Statistics ========================================================= */

/* Aggregates of one point's stored history over consecutive periods.
 * docs/statistics.md describes the period grid, the local-time corrections
 * and the quality levels. */

/* One period's aggregates (212 bytes; doubles are 64-bit floats at 4-byte
 * aligned offsets, so copy a field out before taking its address). Record 0
 * of a result carries only period_time (its other bytes are 0); records
 * 1 .. count one period each.
 * Event-weighted: every value counts once. Time-weighted: the curve between
 * stored events is a straight line, integrated over seconds. */
#pragma pack(push, 4)
typedef struct stat_record {
  kor_time period_time;      /* 0: record 0: start of period 1; record i: end of period i */
  double max_value;          /* 8: highest number of the period */
  kor_time max_time;         /* 16: its time (the first one among equals) */
  double min_value;          /* 24: lowest number */
  kor_time min_time;         /* 32: its time (the first one among equals) */
  char reserved_40[28];      /* 40: 0 */
  double mean;               /* 68: total / weight */
  double total;              /* 76: sum of the numbers; time-weighted: value x seconds */
  double variance;           /* 84: sample variance (n - 1); time-weighted variance */
  double weight;             /* 92: number of values; time-weighted: covered seconds */
  double unusable;           /* 100: events without a value; time-weighted: seconds not covered */
  double mean_a;             /* 108: as mean, ... for group A (statuses other than 1, 5) */
  double total_a;            /* 116 */
  double variance_a;         /* 124 */
  double weight_a;           /* 132 */
  double mean_b;             /* 140: as mean, ... for group B (statuses 1 and 5) */
  double total_b;            /* 148 */
  double variance_b;         /* 156 */
  double weight_b;           /* 164 */
  int32_t quality_level;     /* 172: 0 good, 1, 2 poor; 2 when nothing could be weighed */
  int32_t reserved_176;      /* 176: -1 (0 in record 0) */
  kor_time first_time;       /* 180: time of the first value of the period */
  double first_value;        /* 188: first value */
  kor_time last_time;        /* 196: time of the last value */
  double last_value;         /* 204: last value */
} stat_record;
#pragma pack(pop)
ZEL_LAYOUT(stat_record, 212);
ZEL_FIELD(stat_record, mean, 68);
ZEL_FIELD(stat_record, quality_level, 172);
ZEL_FIELD(stat_record, first_time, 180);
ZEL_FIELD(stat_record, last_value, 204);

/* Computes up to max_periods periods of point_id in repository (the whole
 * 32-bit index) from *start to *end and returns them in *records: an array
 * of count + 1 records allocated with malloc, which the caller releases
 * with free. Arguments:
 *   alignment     null: the first period starts at *start; otherwise at the
 *                 latest *alignment + k * *period not later than *start
 *   period        the period length (positive)
 *   local_time    exactly 1: period boundaries keep local clock time across
 *                 daylight-saving changes (a period across a change is an
 *                 hour shorter or longer)
 *   data_type     the map of the values (work samples are built of it)
 *   weighting     0 event-weighted, else time-weighted
 *   step          nonzero: each value holds until the next event
 *   value_kind, value_index   the value selector (which number of a
 *                 sample is aggregated; see zel_get_events)
 *   trailing, trailing_count  samples that continue the stored history
 *   oldest        events with seconds below this are ignored (0 = none)
 * Periods are computed while fewer than max_periods are done and the next
 * period starts before *end. Each stored event is read once for the whole
 * call. *records = null and *count = 0 first. Returns 0; -100 without a
 * connection; -103 for a repository out of range; 12 for a null pointer
 * argument, a period that is not positive, max_periods below 0 or
 * trailing_count above 0 with a null trailing; the
 * status of the map lookup; 11 when memory runs out; an engine or value
 * selector status from a period (the array is then released, *records
 * null, and *count the periods completed). Thread-safe (the quality
 * thresholds are read as they are). */
int zel_get_statistics(int repository, int point_id, const kor_time* alignment,
                       const kor_time* start, const kor_time* end, const kor_time* period,
                       int local_time, int data_type, int weighting, int step, int value_kind,
                       int value_index, int max_periods, const kor_sample* trailing,
                       int trailing_count, stat_record** records, int* count, int oldest);

/* Sets the process-wide quality thresholds of zel_get_statistics: upper
 * (upper > 0, else 0.5) and lower (lower > 0, else 0.01). Until the first
 * call both are 0. With f = unusable / (unusable + weight), a period's
 * quality_level is 2 when f > upper, 1 when f > lower, else 0. */
void zel_qlevel_threshold(double lower, double upper);

/* ==== Archive maintenance ================================================ */

/* Creates (or empties) arc.key of the file set: a 4-byte header holding 4
 * and an empty leaf root node, 5100 bytes. The file is left open for reading
 * and writing and its kor handle stored in *key (-1 first); the caller
 * closes it with kor_closef. Both indexes compare their whole 32-bit value.
 * Returns 0; -100 without a connection; -103 for a repository out of range;
 * -2000 for a file set out of range; -1096 for a null key; -1010 when the
 * file cannot be opened or created, -1012 when it cannot be written (both
 * logged at level 1; a maintenance hold of the process is released). */
int zel_create_keyfile_local(int repository, int fileset, int* key);

/* The maintenance entry point. Stores the check options (detail flags:
 * bit 1 reports all-zero stretches, bits 0 and 1 the time of every event,
 * bit 2 judges no event too recent, any non-zero value makes repair-and-
 * mount log its progress; override: check a file set closed cleanly; the
 * reserved option has no effect; allow newer; purge; point of interest),
 * then:
 * - repair mode non-zero, repository -1: repair-and-mount of every
 *   repository in turn (each is run; the first non-zero status is
 *   returned), as the system start does before the archiving processes run;
 * - repair mode non-zero, repository 0 .. repositories - 1: repair-and-mount
 *   of that repository alone;
 * - repair mode 0: the archive check of one file set (the file set's scan;
 *   for the newest file set, the cache verification).
 * -1096 for repair mode with any other repository, or repair mode 0 with a
 * file set of -1; -100 without a connection. Progress and failures go to
 * the message log; docs/maintenance.md lists the steps and statuses. One
 * check or repair runs in a process at a time. */
int zel_arcck_local(int repository, int fileset, int repair, int detail, int override_check,
                    int reserved, int allow_newer, int purge, int point_of_interest);

/* Mounts one more file set into a running repository, or changes the
 * read-only (4) and excluded-from-reuse (2) flags of a mounted one.
 * repository and fileset: 16-bit rule. An unmounted file set is mounted
 * with the times of its data file header when that says it was closed
 * cleanly and its range overlaps no mounted file set. Returns 0; -100;
 * -103; -2000; -2105 (a lock); -1020 (arc.dat does not open for reading
 * and writing); -1021 (its header cannot be read); -1023 (not closed
 * cleanly); -2109 (overlap). */
int zel_mount_local(int repository, int fileset, int exclude, int read_only);

/* ==== Cache table maintenance ============================================ */

/* A list of points of one repository for zel_validate_cache_tables. The
 * point ids are sorted ascending in place, the three companion arrays
 * (any may be null) reordered with them. */
typedef struct zel_cache_point_list {
  int32_t unused_0;
  char repository_name[32]; /* compared without regard to case */
  int32_t repository_index; /* out: the repository whose name matched */
  int32_t point_count;      /* n */
  int32_t unused_44[2];
  int32_t* companion1;      /* n int32, reordered */
  int32_t* point_ids;       /* n int32, sorted */
  int32_t* cache_positions; /* out (may be null): index position of each listed point found */
  int16_t* companion2;      /* n int16, reordered */
  int16_t* companion3;      /* n int16, reordered */
} zel_cache_point_list;

/* The cache index position of the point's slot: 0 with *position, or -2544
 * with the position where it would be inserted. repository: 16-bit rule
 * (-103); -100; -1096 for a null position; -2105 when the arc-control lock
 * cannot be taken. */
int zel_search_cache_index(int repository, int point_id, int* position);

/* Takes the lowest free slot for the point: 0 with *slot (-1 first); the
 * slot is zero but for its point id and sits in the index at the point's
 * place. -2013 when the table is full, the lowest free slot is not free or
 * the point has a slot; -100, -103, -1096, -2105. */
int zel_find_new_cache(int repository, int point_id, int* slot);

/* Compares each repository's cache table with the item of the same name:
 * listed points found get their index position (the position after the
 * call); a slot of a point not listed is removed with repair 1, else the
 * result is -2013. -1096 without items; -2522 without repositories (or
 * connection); -2105. Meant for moments when the table is not being filled
 * (the archiving process paused). */
int zel_validate_cache_tables(zel_cache_point_list* items, int count, int repair);

/* Asks the repository's archiving process to save its cache table to
 * cache.dat and waits up to wait x 10 polls of a millisecond for the
 * answer. *result (may be null; -1 first) = the archiving process's
 * status of the save. 0; -2201 no archiving process; -2202 paused (the
 * request stays set in both cases); -2600 no answer in time; -100, -103,
 * -2105. */
int zel_save_cache_local(int repository, int wait, int* result);

/* ==== Archiver free space ================================================= */

/* One local drive that holds empty file sets (20 bytes). */
#pragma pack(push, 4)
typedef struct zel_drive_space {
  char drive[4];       /* the first three characters of the local path, and a zero */
  uint64_t needed;     /* bytes of the empty file sets on the drive */
  uint64_t available;  /* bytes free on the drive for the caller; 0 when unknown */
} zel_drive_space;
#pragma pack(pop)

/* Per local drive, the bytes that the still-empty file sets there will need
 * and the bytes free. *array receives an array of *count entries allocated
 * with malloc, which the caller releases with free (the array is handed
 * over at once, so also on failure). Returns 0; -1096 for a null argument;
 * -2500 when memory runs out; the status of a configuration read that
 * failed (the entries filled so far stay). */
int zel_archiver_free_space(short* count, zel_drive_space** array);

/* ==== Repository control requests ======================================== */

/* Requests to a repository's archiving process, written into its arc_control
 * words under the arc-control lock (repository: 16-bit rule, -103; lock not
 * obtained: -2105; -100 without a connection). A request carries twice the
 * caller's process id, plus 1 to set bit 0. */
int zel_pause_local(int repository);   /* -2201 not running, -2202 paused */
int zel_process_local(int repository); /* -2201 not running, -2203 processing */
int zel_stop_local(int repository);    /* -2201 not running */
int zel_start_backup_local(int repository);
int zel_stop_backup_local(int repository);
/* backup_flag and rep_data's backup_info; either output may be null. */
int zel_get_backup_info_local(int repository, int* flag, int* info);
/* Backup progress word, shifted right arithmetically by 20 and its low 20
 * bits. Repository by the 32-bit rule; both outputs required (-1096). No
 * lock. */
int zel_backup_progress_local(int repository, int* high, int* low);
/* no_archiver = 1 when archiver_pid is 0; paused = 1 when pause_ack is set.
 * Either may be null. */
int zel_get_arc_running_status(int repository, short* no_archiver, short* paused);
int zel_shift_local(int repository);
/* *flag = 0 first, then shift_request. */
int zel_get_shift_flag_local(int repository, int* flag);
/* Replaces the file set's flags by 2 (flag nonzero) or 0, under the
 * archives lock; -2000 bad file set; -2200 for the mounted active file set
 * of a running repository. */
int zel_dismount_local(int repository, int fileset, int flag);
/* Clears the change flags (8, 16) of every mounted file set; no lock. */
int zel_clear_change_flags_local(int repository);
/* Discards the repository's queued events: under the event-queue and
 * arc-control locks, pauses a running archiving process and waits up to 60
 * one-second polls for its acknowledgement (not at all when archiver_pid is
 * 0); clears the queue words (write_count and disk_switch_count stay) and
 * deletes event.dat. -2204 when the pause is not acknowledged: nothing is
 * cleared and the pause request is withdrawn. The archiving process stays
 * paused afterwards. */
int zel_bclear_local(int repository);

/* The system stop (this library's own; programs such as the demo stop a
 * history system with it). Attaches to the system of $VRAX_REPOSITORY_DAT
 * unless the process is connected already; asks every running archiving
 * process to pause and waits for its acknowledgement (60 one-second polls
 * at most; not at all when archiver_pid is 0); then, under the event-queue
 * lock, saves every repository's queue (ring and overflow area) to its
 * save.dat, removes the shared memory and the named locks, and asks the
 * running archiving processes to stop. event.dat stays in place: the next
 * zel_create_global_mem reloads both files, so nothing queued is lost.
 * *saved (may be null) = the queue entries written to save.dat over all
 * repositories (0 on failure). The connection is closed on success, and on
 * failure when this call opened it. Returns 0; the status of zel_open
 * (-3001 when no system runs); -2105 when a lock cannot be taken; -2204
 * when an archiving process does not acknowledge; -103, -1060 or -1062 when
 * a queue cannot be saved; -3004 when the memory cannot be removed. On
 * failure the system runs on as before: pause requests are withdrawn and
 * no save.dat written by the call is left. */
int zel_stop_system(int* saved);

/* The system start (this library's own, run by "zelhist start"): creates
 * the shared memory of the system that $VRAX_REPOSITORY_DAT names
 * (zel_create_global_mem), brings every repository's file sets back into
 * use (repair-and-mount; docs/start_stop.md says what runs until that is
 * built), then starts one archiving process per repository: the program
 * archiver (a path; zelarchd), detached, with the arguments archiver_args
 * (null-terminated, may be null), then the system's directory and the
 * repository's number from 1. Each is waited for, up to 30 seconds, until it
 * reports that it files or is paused (archiver_state). Its standard output
 * and error are appended to <directory>/log/zelarchd.out; its log is
 * <directory>/log/<repository>.log. *started (may be null) = the archiving
 * processes that run. *report (may be null; the library's own text, freed
 * with free()) = one line per repository of what was mounted and what
 * needs repair. Returns 0; -1096 for a null archiver; -101 when this
 * process is connected already; the status of zel_create_global_mem
 * (-3002: the system runs already); the status of repair-and-mount (the
 * system is stopped again then, its queues saved); -2206 when an archiving
 * process ended before it ran, -2207 when one did not report in time: the
 * first of these, after every repository was tried (the system runs on
 * with the archiving processes that started). The connection is closed
 * when the call returns. */
int zel_start_system(const char* archiver, const char* const* archiver_args, int* started,
                     char** report);

/* Asks every running archiving process of the system that
 * $VRAX_REPOSITORY_DAT names to stop (zel_stop_local) and waits up to
 * wait_ms milliseconds for each to end. Attaches unless the process is
 * connected (and then detaches again). *stopped (may be null) = those that
 * stopped cleanly (they cleared archiver_pid); *not_clean (may be null) =
 * repositories marked running whose archiving process had ended without a
 * clean stop (killed): their file sets need repair-and-mount at the next
 * start. Returns 0; the status of zel_open; -2207 when one did not end in
 * time (it keeps its stop request). */
int zel_stop_archivers(int wait_ms, int* stopped, int* not_clean);

/* Process-wide settings (no lock). */
void zel_SetThrottleMode(void);   /* pause period = 0 */
int zel_PausePeriod(void);        /* the pause period */
void zel_ZeroPausePeriod(void);   /* pause period = 0 */
/* The progress of long operations (the archive check advances it). The
 * total and the position are read and written atomically, so another thread
 * may read the position while the operation runs (a progress bar); changes
 * from two threads at once are not added up reliably. */
int zel_InitStepEvent(int total); /* position 0, step total set; 0 */
/* position += trunc(total * fraction), kept within 0 ... total; nothing
 * with a total of 0. Returns 0. */
int zel_SetStepEvent(double fraction);
/* *position = the progress position (nothing for a null position); returns
 * position. */
int* zel_GetReqdCtrlPosition(int* position);

/* ==== Queue and repository status ======================================== */

/* Printable queue summary (96 bytes). */
typedef struct zel_queue_summary {
  char queue_state[20];       /* 0: "Normal", "Overflow", "Disk", "Unknown" */
  char run_state[20];         /* 20: "Run" or "Off" */
  char process_state[20];     /* 40: "Process" or "Pause" */
  int32_t archiver_pid;       /* 60 */
  float cache_fill;           /* 64: cache_control float, its 4 bytes */
  int32_t cache_slots_in_use; /* 68 */
  int32_t queue_read;         /* 72 */
  int32_t queue_write;        /* 76 */
  int32_t not_written_80;     /* 80: left as the caller had it */
  int32_t overflow_used;      /* 84 */
  int32_t disk_read;          /* 88 */
  int32_t disk_write;         /* 92 */
} zel_queue_summary;

/* Metrics of one repository (72 bytes). */
typedef struct zel_repository_metrics {
  char name[32];             /* 0: rep_name, at most 30 characters */
  int32_t archiver_pid;      /* 32 */
  int32_t archiving_state;   /* 36: 1 processing, 2 paused, 3 not running */
  int32_t queue_state;       /* 40 */
  int32_t write_count;       /* 44 */
  int32_t archiver_word_28;  /* 48: queue_control word 28 */
  float queue_fill;          /* 52: percent of queue_size, may pass 100 */
  int32_t disk_pending_kib;  /* 56: KiB of event.dat not yet consumed */
  int32_t disk_written_kib;  /* 60: KiB written to event.dat */
  int32_t disk_switch_count; /* 64 */
  int32_t tick_ms;           /* 68: milliseconds since the host started */
} zel_repository_metrics;

/* Fills summary under the event-queue lock and the arc-control lock. */
int zel_queue_summary_local(int repository, zel_queue_summary* summary);
/* The six queue words and queue_size under the event-queue lock; every
 * output is required (-1096). -103 also when the repository has no queue. */
int zel_get_rep_queue_info(int repository, int* queue_state, int* queue_read,
                           int* queue_write, int* overflow_used, int* disk_read,
                           int* disk_write, int* queue_size);
/* *count: items provided in, items filled out (at most the number of
 * repositories). -1096 for a null pointer or a count not positive; -2105
 * when an arc-control lock fails (the items filled so far stay filled). */
int zel_get_repository_metrics(short* count, zel_repository_metrics* items);
/* name (16 bytes) and pid of the archiving process (pid written only when
 * that process exists), running (bit 0 of run_word) and pause_ack. Any
 * output may be null. -1 when processes cannot be queried. */
int zel_get_rep_process_info(int repository, char* name, int* pid, int* running,
                             int* acknowledgement);
/* The event-queue lock shared by every repository. The forms with a
 * designation return zel_find_repository's negative status for a bad one. */
int zel_lock_rep_queue(int designation);
int zel_lock_rep_queue2(int designation, int tag);
int zel_lock_rep_queue_all(void);
int zel_lock_rep_queue_all2(int tag);
int zel_unlock_rep_queue(int designation);
int zel_unlock_rep_queue_all(void);

/* ==== Repository summary ================================================= */

/* Counts and sizes that may pass 2147483647 are stored in int32 fields
 * encoded: a value v up to 2147483647 as itself, a larger one as
 * -(v / 1048576), whole mebibytes negated. A stored x reads back as x when
 * it is above -2047, else as -x * 1048576 (the encoding of the file set
 * sizes). Below, "encoded" means so. */

/* A record size class: size 256 << i and the encoded number of records of
 * exactly that allocated size. */
typedef struct zel_summary_size_class {
  int32_t size;    /* 0 */
  int32_t records; /* 4: encoded */
} zel_summary_size_class;

/* An event-count class: encoded lowest and highest count, and the encoded
 * number of points whose event count falls in it. */
typedef struct zel_summary_event_class {
  int32_t lowest;  /* 0 */
  int32_t highest; /* 4 */
  int32_t points;  /* 8 */
} zel_summary_event_class;

/* One of the most active points (28 bytes). */
typedef struct zel_summary_top_point {
  int32_t point_id;       /* 0: 0 in an entry not filled */
  float average_interval; /* 4: seconds between events */
  float average_bytes;    /* 8: data bytes per event */
  int32_t events;         /* 12: encoded */
  float allocated;        /* 16: bytes of its records */
  float used;             /* 20: used bytes of its records */
  float percent_used;     /* 24: used * 100 / allocated; 0.0 when none */
} zel_summary_top_point;

/* The summary of one file set. Every field keeps its offset; the record is
 * 212 bytes and the top-points pointer, which is 4 bytes (216 in all) on
 * 32-bit hosts and 8 (220) on 64-bit ones, packed to 4-byte alignment so
 * that it stays at offset 212. Read and write the pointer by value: a
 * pointer to it or a reference (C++) is not aligned for its type. */
#pragma pack(push, 4)
typedef struct zel_summary {
  int32_t repository;        /* 0 */
  int32_t fileset;           /* 4 */
  int32_t points;            /* 8: distinct point ids of the key file */
  kor_time duration;         /* 12: end - start; active set: seconds -1,
                                microseconds not written */
  int32_t data_size;         /* 20: encoded bytes of arc.dat */
  int32_t key_size;          /* 24: encoded bytes of arc.key */
  int32_t byte_size;         /* 28: encoded bytes of arc.byte */
  int32_t total_size;        /* 32: encoded sum of the three */
  kor_time start;            /* 36: fileset_start */
  kor_time end;              /* 44: fileset_end; active set: seconds -1,
                                microseconds not written */
  zel_summary_size_class size_classes[9];   /* 52: sizes 256 ... 65536 */
  zel_summary_event_class event_classes[5]; /* 124 */
  int32_t zero_184;          /* 184: 0 */
  float average_interval;    /* 188: mean of the points' intervals, seconds */
  float average_bytes;       /* 192: mean of the points' bytes per event */
  int32_t events;            /* 196: encoded events of the file set */
  float allocated;           /* 200: bytes of all records */
  float used;                /* 204: used bytes of all records */
  float percent_used;        /* 208: used * 100 / allocated; 0.0 when none */
  zel_summary_top_point* top_points; /* 212: most events first; malloc'd */
} zel_summary;
#pragma pack(pop)

/* Fills *summary for file set `fileset` of `repository` (both by the 16-bit
 * rule): sizes of the three files; points, events and records from two
 * walks of arc.key in key order (arc.key and arc.dat read-locked for the
 * call), the counts of active records from their cache slots; the record
 * size classes; five event-count classes from the largest count D of a
 * point (q = D / 5: 0..q, q+1..2q+1, 2q+2..3q+2, 3q+3..4q+3, 4q+4..D); the
 * mean interval and bytes per event; the top points, at most max_top (and
 * at most the number of points), in an array allocated here and released
 * by zel_free_summary_local. A point's interval is (last - first) /
 * (events - 1); a point with one event or none is not offered to the top
 * list and adds no interval, except the last point of the walk, which with
 * one event counts with an interval of 1.0 s; a point with no events counts
 * 0 bytes per event. Returns 0; 0 at once for a null summary; -100; -103;
 * -2000; -2105 (archives lock); -2107 (not mounted; no file opened); -1010,
 * -1011 (key file not opened, not locked, header or root not read); -1020,
 * -1021 (data file not opened, not locked, header not read); -1080
 * (arc.byte not opened); -2114 (a node not read whole or damaged, keys out
 * of order, a point id not positive, or an active record without a sound
 * cache slot); -2115 (no points); -2500 (no memory). top_points is null
 * after a failure, except after -2114 in the second walk, when the array is
 * attached already: release it then too. */
int zel_summary_local(int repository, int fileset, int max_top, zel_summary* summary);

/* Releases the top-points array of a filled summary (top_points becomes
 * null). A null summary is ignored. Returns 0. */
int zel_free_summary_local(zel_summary* summary);

/* ==== Point share ======================================================== */

/* The point share (docs/pointshare.md): zelsys's shared area of zelpoint
 * entries with four working lists per repository, saved to
 * $VRAX_REPOSITORY_DAT/ZELPOINTSHARE.dat. Every access holds the
 * event-queue lock; a lock not obtained returns the lock's own status
 * unchanged (a zelsys status, not -2105). Do not call these while holding
 * an arc-control or archives lock (the event-queue lock comes first). */

/* zelsys's content operations under the event-queue lock (tags 1003 to
 * 1009), their results unchanged (zelsys.h gives them). add: to the end of
 * list `list` of the repository with value, zelsys words -1, changed flag
 * set; `unused` is not used. */
int zel_add_pointshare(int repository, int point_id, int list, int unused, int value, int* entry);
int zel_delete_pointshare(int repository, int point_id, int entry);
int zel_is_space_left_in_pointshare(int* free_entries);
int zel_is_enough_entries_in_pointshare(int needed, int* free_entries);
int zel_save_point_share(const kor_time* snapshot_time, int changed_flag, int* saved_entries);
int zel_load_point_share(const kor_time* expected_time);
int zel_put_changed_flag_pointshare(int flag, int* previous);

/* Attaches the process to the area, creating it when it does not exist
 * (zel_open_point_share with flag 1). 0, also when attached already; 1 when
 * it cannot be opened. zel_close releases the attachment again. */
int zel_init_zelpoint(void);

/* The operations below return -2513 before zel_init_zelpoint succeeded. */

/* The fields of entry `entry` (0 to E - 1) in offset order: point id, word
 * 4, the pair at 8 (two ints at pair8), words 16 and 20, value, list
 * number, next, previous; *entry_used = the entry read. entry -1 takes the
 * first non-empty head of the repository's lists 4, 3, 2, 1; when they are
 * all empty every output is -1. Null outputs are skipped. Every output is
 * -1 first. Returns 0; 12 for an entry out of range, or entry -1 with a
 * repository out of range; ZELSYS_POINTSHARE_DAMAGED for a head outside the
 * entries. */
int zel_get_zelpointinfo(int entry, int repository, int* point_id, int* word4, int* pair8,
                         int* word16, int* word20, int* value, int* list, int* next, int* prev,
                         int* entry_used);

/* *index = the lowest entry holding point_id (-1 first). 0 found, 1 not. */
int zel_get_zelpoint_index(int point_id, int* index);

/* Moves entry `entry`, holding point_id, from its list in the repository's
 * list set to the end of list `list` (1 to 4) with value: 0; 1 when the
 * entry holds another point id, `list` is not 1 to 4, or the links of the
 * entry, its neighbours or the target list's ends do not agree (nothing is
 * changed then); 12 for a repository or entry out of range. */
int zel_move_zelpoint(int repository, int point_id, int entry, int value, int list);

/* *flag = the changed flag of ZELPOINTSHARE.dat's header (0 first). 0;
 * -2542 (not opened); -2543 (52 bytes not read). No lock. */
int zel_get_changed_flag_from_pointshare_file(int* flag);

/* ==== Snapshot saved time ================================================ */

/* The snapshot_saved_time of the shared-memory header. -100 without a
 * connection (*time {0, 0}). */
int zel_get_snapshot_saved_time(kor_time* time);
int zel_set_snapshot_saved_time(kor_time time);

/* Compares every repository's cache file (rep_path + "cache.dat"; a file of
 * version 42 or below 43 carries no time and counts as {-1, -1}) with
 * time, and sets the repository's mismatch flag when the file cannot be
 * read or disagrees, clears it when it agrees. Every repository is
 * examined; the result is the first failure: -1040 (not opened), -1041
 * (header not read), -2014 (another time); 0 when all agree; -100 without
 * a connection. No lock. */
int zel_check_snapshot_saved_time_cache(kor_time time);

/* The mismatch flag of a repository (0 or 1); 1 for an index below 0 or not
 * below repository_count (also without a connection). */
int zel_is_sync_needed(int repository);

/* The first repository above `after` whose mismatch flag is set: its name
 * copied into name (at most 16 bytes, with a terminating zero when
 * shorter) and its index returned; -1 when none, for a null name, or
 * without a connection. Start with after = -1 and pass back each result. */
int zel_snapshot_time_mismatch_get_name(int after, char* name);

/* 0 when the snapshot time in ZELPOINTSHARE.dat's header equals time; -2014
 * when it does not; -2542, -2543 as zel_get_changed_flag_from_pointshare_file. */
int zel_check_snapshot_saved_time_pointshare(kor_time time);

#pragma GCC visibility pop
#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
/* The array-new family: the C++ overloads of six value-record operations.
 * They follow the plain forms' rules, allocate with new[] and release with
 * delete[]. The leading kor_array_new argument selects the family, so a
 * call names the allocator that built what it frees:
 *   kor_sample* s;  kor_build_samples(kor_array_new, 100, 4, &s);
 *   ...             kor_free_sample(kor_array_new, 4, s);
 * Differences from the plain forms: each sample owns its own group array;
 * kor_copy_data copies one element and does nothing when the types differ;
 * kor_copy_sample makes no map check. */
struct kor_array_new_t {
  explicit constexpr kor_array_new_t() = default;
};
inline constexpr kor_array_new_t kor_array_new{};

#pragma GCC visibility push(default)
/* As the plain form; 11 when some storage could not be obtained (those
 * elements stay empty). */
int kor_build_elements(kor_array_new_t, const short* desc, int n, int* pos,
                       kor_data_element* elems);
/* As the plain form, each sample's value built on its own; 11 when memory
 * runs out (nothing stays allocated, *out null). */
int kor_build_samples(kor_array_new_t, int data_type, int count, kor_sample** out);
/* Copies one element; nothing when dst and src types differ. */
void kor_copy_data(kor_array_new_t, kor_data_element* dst, const kor_data_element* src);
/* Copies time, status, substatus and the value; no map check. */
void kor_copy_sample(kor_array_new_t, kor_sample* dst, const kor_sample* src);
/* Releases what one element owns (groups, arrays, fixed fields). */
void kor_free_data(kor_array_new_t, kor_data_element* elem);
/* Releases count samples and the array. Nothing for a null pointer. */
void kor_free_sample(kor_array_new_t, int count, kor_sample* samples);
#pragma GCC visibility pop
#endif

ZEL_LAYOUT(zel_summary_size_class, 8);
ZEL_LAYOUT(zel_summary_event_class, 12);
ZEL_LAYOUT(zel_summary_top_point, 28);
ZEL_FIELD(zel_summary_top_point, events, 12);
ZEL_FIELD(zel_summary_top_point, percent_used, 24);
ZEL_LAYOUT(zel_summary, 212 + sizeof(void*)); /* 216 on 32-bit hosts */
ZEL_FIELD(zel_summary, duration, 12);
ZEL_FIELD(zel_summary, data_size, 20);
ZEL_FIELD(zel_summary, total_size, 32);
ZEL_FIELD(zel_summary, start, 36);
ZEL_FIELD(zel_summary, end, 44);
ZEL_FIELD(zel_summary, size_classes, 52);
ZEL_FIELD(zel_summary, event_classes, 124);
ZEL_FIELD(zel_summary, zero_184, 184);
ZEL_FIELD(zel_summary, average_interval, 188);
ZEL_FIELD(zel_summary, average_bytes, 192);
ZEL_FIELD(zel_summary, events, 196);
ZEL_FIELD(zel_summary, allocated, 200);
ZEL_FIELD(zel_summary, used, 204);
ZEL_FIELD(zel_summary, percent_used, 208);
ZEL_FIELD(zel_summary, top_points, 212);
ZEL_LAYOUT(zel_queue_summary, 96);
ZEL_FIELD(zel_queue_summary, archiver_pid, 60);
ZEL_FIELD(zel_queue_summary, not_written_80, 80);
ZEL_FIELD(zel_queue_summary, disk_write, 92);
ZEL_LAYOUT(zel_repository_metrics, 72);
ZEL_FIELD(zel_repository_metrics, archiver_pid, 32);
ZEL_FIELD(zel_repository_metrics, queue_fill, 52);
ZEL_FIELD(zel_repository_metrics, tick_ms, 68);
ZEL_LAYOUT(zel_drive_space, 20);
ZEL_FIELD(zel_drive_space, needed, 4);
ZEL_FIELD(zel_drive_space, available, 12);
ZEL_FIELD(zel_cache_point_list, repository_index, 36);
ZEL_FIELD(zel_cache_point_list, point_count, 40);
ZEL_FIELD(zel_cache_point_list, companion1, 48 + sizeof(void*)); /* 52 on 32-bit hosts */

#endif /* ZEL_ZELUSER_H */
