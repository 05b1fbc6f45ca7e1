/* zelcolumns.h - the columnar bulk read of libzeluser: the stored events of
 * one point over a time range written into caller arrays of times, values
 * and statuses, for analysis programs that move many events and want
 * numbers, not value records. docs/queries.md ("The columnar read") is the
 * contract in full.
 *
 * The events are those that zel_get_events returns for retrieval type 4
 * without flags over the same range (start <= time <= end, ascending, each
 * time once), read in calls of at most max events each, with a cursor to
 * continue. Per event:
 *
 *   times     int64 microseconds since 1970-01-01 (seconds * 1000000 +
 *             microseconds of the event's kor_time)
 *   values    a double: the number the value selector (kind, index) takes
 *             from the event's value, as the statistics take it (see
 *             zel_get_statistics in zeluser.h and docs/statistics.md), or
 *             with kind ZEL_COLUMN_NATURAL the selected element's own
 *             number; events stored under another map are first converted
 *             into the data type's layout, as every query does
 *   statuses  the event's int32 status
 *
 * All the conventions of zeluser.h hold: statuses returned, outputs set
 * first, files and locks released before each call returns, several
 * threads may read at once (each with its own cursor).
 */
#ifndef ZEL_ZELCOLUMNS_H
#define ZEL_ZELCOLUMNS_H

#include <stdint.h>

#include "zeluser.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* Value selector kind: the selected element's own number. Integers (types
 * 11 to 14 and 17) as their signed value, floats and doubles as they are
 * (not-a-number and infinities included), a bit field as the unsigned value
 * of its bits (of the low 32 when it has more). Any other kind is the value
 * selector of the statistics: 1 .. 32 and above 64 bit fields, -1 .. -7
 * floats, -8 and below doubles; a number it marks invalid (not finite as a
 * 32-bit float) is written as not-a-number. Index -3 selects the status, 0
 * or above a child of a group value, any other negative index the value
 * itself. */
#define ZEL_COLUMN_NATURAL 0

/* Where a read goes on. Set it to all zeros before the first call of a
 * range; each call leaves in it where the next call of the same range
 * begins. A caller may keep it, copy it, or drop it: it holds no resource.
 *   started  0 before the first call (the read begins at start), then 1
 *   done     1 once the range is read to its end (further calls return 0
 *            events); 0 while events may remain
 *   next     the time (microseconds since 1970) from which the next call
 *            reads: one microsecond after the last event returned */
typedef struct zel_column_cursor {
  int32_t started;
  int32_t done;
  int64_t next;
} zel_column_cursor;

/* Reads at most max events of point_id in [start, end] of the repository
 * (0-based) into times[0 ..], values[0 ..] and statuses[0 ..]; any of the
 * three arrays may be null (that column is not written). data_type selects
 * the layout the values are read in (the map that samples of the point are
 * built with); value_kind and value_index the number.
 *
 * *count is set to 0 first, then to the events written. cursor continues a
 * read (null: one call from start). Returns 0; -100 without a connection;
 * -103 for a repository out of range; 12 for a null start, end or count,
 * max below 1, or a selector that does not fit the data type (checked
 * before anything is read); the status of kor_map_data for a data type
 * without a map; the engine's statuses (-1010, -1011, -1020, -1021, -1080,
 * -1081, -2105, -2112 ... as zel_get_events gives them). After a failure
 * the arrays hold the events written before it (counted in *count) and the
 * cursor continues behind them. */
int zel_get_columns(int repository, int point_id, int data_type, int value_kind,
                    int value_index, const kor_time* start, const kor_time* end, int max,
                    int64_t* times, double* values, int32_t* statuses, int* count,
                    zel_column_cursor* cursor);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif /* ZEL_ZELCOLUMNS_H */
