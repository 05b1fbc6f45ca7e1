/* kor.h - the runtime support library of the history system (libkor).
 *
 * Files with whole-file locks, the kor_time type and its arithmetic, date
 * text, logical names, environment and sleeping. Every operation here is
 * thread-safe unless its comment says otherwise. Results are 32-bit ints
 * unless stated.
 *
 * Paths. Callers build, store and compare paths in Windows form (backslash
 * separators, perhaps a drive letter). Every file-system call of the system
 * takes its path through kor_local_path(): each backslash becomes a slash and
 * a leading drive letter "X:" becomes the directory named by the environment
 * variable KOR_DRIVE_X; a drive letter without such a variable fails the call.
 * A POSIX path passes through unchanged in meaning. See docs/kor.md.
 */
#ifndef ZEL_KOR_H
#define ZEL_KOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* kor_time: 8 bytes, seconds since 1970-01-01 00:00:00 UTC and microseconds
 * 0 to 999999. Seconds 0 often mean "not set", seconds -1 an open end. */
typedef struct kor_time {
  int32_t seconds;
  int32_t microseconds;
} kor_time;

/* ---- Files ------------------------------------------------------------ */

/* Mode bits of kor_openf. Modes used by the system: 0 (read only), 2 (read
 * and write, the file must exist) and 770 = 0x302 (read and write, created
 * when missing, truncated). */
#define KOR_O_RDONLY 0x0000
#define KOR_O_WRONLY 0x0001
#define KOR_O_RDWR 0x0002
#define KOR_O_APPEND 0x0008
#define KOR_O_CREAT 0x0100
#define KOR_O_TRUNC 0x0200
#define KOR_O_EXCL 0x0400
#define KOR_MODE_READ 0
#define KOR_MODE_UPDATE 2
#define KOR_MODE_CREATE 770
/* Permission 438 = 0666: read and write for all, reduced by the umask. */
#define KOR_PERM_ALL 438

/* Opens path; returns a handle >= 1 (never 0: a descriptor 0 is moved
 * higher) or a negative value on failure. The handle is not inherited by
 * programs the process starts. Permission applies only when the file is
 * created; only its 0777 bits count and they go through the process umask.
 * A mode with other bits than those above, access bits 3, or truncation
 * of a read-only open fails. */
int kor_openf(const char* path, int mode, int permission);

/* Read or write count bytes at the file position; return the number of
 * bytes moved (short only at end of file or on an error, -1 on an error
 * before any byte moved). Callers treat any result other than count as a
 * failure. Interrupted calls are resumed. */
int kor_readf(int handle, void* buffer, int count);
int kor_writef(int handle, const void* buffer, int count);

/* Positioned read and write at a 64-bit offset; the file position is not
 * used or changed. Same results as kor_readf / kor_writef. */
int kor_preadf(int handle, void* buffer, int count, int64_t offset);
int kor_pwritef(int handle, const void* buffer, int count, int64_t offset);

/* whence 0 = from the start, 1 = from the current position, 2 = from the
 * end. kor_lseekf returns the new position, or -1 on failure and when the
 * new position does not fit in 31 bits (the position is then left where it
 * was; use kor_lseek64 for large files).
 * kor_lseek64 takes the offset as two 32-bit halves and returns the new
 * 64-bit position or -1; (0, 0, 2) yields the file size. */
int kor_lseekf(int handle, int offset, int whence);
int64_t kor_lseek64(int handle, int offset_low, int offset_high, int whence);

/* Closes the handle; drops any lock held through it. 0 or -1. */
int kor_closef(int handle);

/* Whole-file locks that belong to the open file (flock semantics): closing
 * another handle of the same file never drops them; a lock held through a
 * handle is dropped when that handle closes. They never wait.
 * kor_lockf_read: 0 = a shared lock is held; kor_lockf_write: 0 = an
 * exclusive lock is held, which also proves that no other open file of any
 * process holds a lock on the file. Nonzero = not obtained: 1 when another
 * open file holds a conflicting lock, -1 on an error. kor_unlockf: 0 or -1. */
int kor_lockf_read(int handle);
int kor_lockf_write(int handle);
int kor_unlockf(int handle);

/* Extensions used by the history system on this platform. */
int kor_syncf(int handle);                        /* flush to disk: 0 or -1 */
int kor_truncatef(int handle, int64_t length);    /* set the length: 0 or -1 */
int kor_renamef(const char* from, const char* to); /* replaces to: 0 or -1 */
int kor_removef(const char* path);                /* 0 or -1 */
/* Sets the permission bits (0777) of path as an open would create them:
 * reduced by the process umask, and never writable for others (write goes
 * to the owner and the group at most). 0 or -1. */
int kor_chmodf(const char* path, int permission);
int kor_existsf(const char* path);                /* 1 = exists, 0 = not */
int64_t kor_file_size(const char* path);          /* -1 when it cannot be read */

/* The identity of a file: its device and inode, and its length. */
typedef struct kor_file_id {
  uint64_t device;
  uint64_t inode;
  int64_t size;
} kor_file_id;

/* The identity of an open handle (fstat) or of the file at path (stat):
 * 0, or -1 (out is zeroed then). */
int kor_file_identity(int handle, kor_file_id* out);
int kor_path_identity(const char* path, kor_file_id* out);

/* A read-only shared map of the first length bytes (length > 0) of an
 * open handle, or null. length may pass the end of the file: the map then
 * shows what the file holds at each access, and a page that lies wholly
 * past the file's end at the time it is touched must not be touched (the
 * system raises SIGBUS), so callers read only what they know the file
 * covers. kor_unmap releases such a map: 0 or -1. */
const void* kor_map_read(int handle, int64_t length);
int kor_unmap(const void* base, int64_t length);

/* Translates a system path into a local POSIX path in out (out_size bytes,
 * always terminated). Returns 0, or -1 when a drive letter has no mapping
 * or the result does not fit. */
int kor_local_path(const char* path, char* out, int out_size);

/* ---- Time ------------------------------------------------------------- */

/* Comparisons: nonzero when a = b, a != b, a < b, a <= b, a > b, a >= b.
 * Seconds compare first, then microseconds. A null operand makes every
 * comparison 0, add and subtract do nothing, and diff return NaN. */
int kor_time_eq(const kor_time* a, const kor_time* b);
int kor_time_ne(const kor_time* a, const kor_time* b);
int kor_time_lt(const kor_time* a, const kor_time* b);
int kor_time_le(const kor_time* a, const kor_time* b);
int kor_time_gt(const kor_time* a, const kor_time* b);
int kor_time_ge(const kor_time* a, const kor_time* b);

/* a becomes a + b, or a - b; the result is normalised (microseconds
 * 0 ... 999999, borrowing from or carrying into the seconds, which wrap
 * around as 32-bit values). */
void kor_time_add(kor_time* a, const kor_time* b);
void kor_time_subtract(kor_time* a, const kor_time* b);

/* a - b in seconds, double precision. */
double kor_time_diff(const kor_time* a, const kor_time* b);

/* The current time ({0, 0} if the clock cannot be read). */
void kor_get_time(kor_time* t);

/* Date text: exactly 18 characters in local time, "DD-MMM-YY hh:mm:ss"
 * (for example "21-DEC-26 23:39:22"); years 69 to 99 are 1969 to 1999,
 * 00 to 68 are 2000 to 2068. In the hour that repeats when the clocks go
 * back, the later of two equal wall-clock texts has '*' instead of the blank
 * at position 9, so that every non-negative 32-bit seconds value survives
 * kor_date_to_str followed by kor_date_to_int.
 * kor_date_to_str returns a per-thread buffer that the next call of the
 * same thread overwrites ("??-???-?? ??:??:??" for a time it cannot convert,
 * and for one whose local year lies outside 1969 to 2068).
 * kor_date_to_int reads the first 18 characters of such a text (month names
 * in any case) and returns the seconds, or -1 when the text is not a date. */
char* kor_date_to_str(const int32_t* seconds);
int32_t kor_date_to_int(const char* text);

/* ---- Names and environment ------------------------------------------- */

/* Size of the buffers of kor_get_logical and kor_expand_var. */
#define KOR_NAME_BUFFER 4096

/* Expands a leading logical name "$NAME" (letters, digits, '_' and '$')
 * from the environment variable NAME; an undefined name is left as it is.
 * Returns a per-thread buffer that the next call of the same thread
 * overwrites; callers copy the result at once. */
char* kor_get_logical(const char* name);

/* The variable's value, or null. */
char* kor_getenv(const char* name);

/* Copies text into buffer with every "%NAME%" replaced by the value of the
 * environment variable NAME (undefined names are kept as written). The
 * buffer must hold KOR_EXPAND_SIZE bytes; a longer result is cut there and
 * stays terminated. Returns buffer. */
#define KOR_EXPAND_SIZE 256
char* kor_expand_var(const char* text, char* buffer);
/* The same with an explicit buffer size. */
char* kor_expand_var_n(const char* text, char* buffer, int size);

/* ---- Process ---------------------------------------------------------- */

/* Suspends the calling thread for n microseconds (n <= 0: no wait). */
void kor_nap(int microseconds);

/* 0 = the process may query other processes (always so on this platform). */
int kor_win_setup(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* ZEL_KOR_H */
