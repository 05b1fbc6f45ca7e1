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
 *   zel_repository_name, zel_get_time_range and zel_create_keyfile_local
 *   compare the whole 32-bit value.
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
 * (nothing changes); otherwise the nonzero status of zel_internal_open, and
 * the connection stays closed. Sets the pause period of value writing to 0. */
int x_zel_open(zel_shm_view* view);

/* Closes the connection: -100 when none is open; otherwise the status of
 * zel_internal_close, and the connection is closed whatever it returns. */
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

#pragma GCC visibility pop
#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEL_ZELUSER_H */
