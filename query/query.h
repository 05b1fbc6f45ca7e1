// query.h - the pieces that the history queries share: the query frame, the
// interpolation rule, and the retrievals that zel_get_events dispatches to.
//
// Every exported query runs the same frame: output initialisations, the
// connection check (-100), the repository check on the whole 32-bit value
// (-103), its own argument checks (12), a retrieval_cursor set up on its own
// stack (archive/cursor.h), the map of the caller's data type fetched into
// the cursor (a failure returned at once, nothing open yet), the query, and
// the clean-up of the cursor on every path.
#ifndef ZEL_QUERY_QUERY_H
#define ZEL_QUERY_QUERY_H

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "archive/consistency.h"
#include "archive/cursor.h"
#include "archive/handle_cache.h"
#include "zeluser.h"

namespace zel {

// Frame steps 2 and 3: 0, -100 without a connection, -103 for a repository
// index (whole value) out of range.
int CheckQueryTarget(int repository);

// Frame steps 5 and 6: InitCursor with the settings, then the map
// description of data_type into the cursor's map_buffer, and the cursor's
// decoder compiled from it. Returns 0 or the status of kor_map_data
// (nothing is open then).
int PrepareCursor(retrieval_cursor* cursor, const CursorSettings& settings, int32_t data_type);

// Runs a query on its prepared cursor until the answer comes from one
// moment of the repository's file sets (archive/consistency.h; each read
// inside checks the rest by itself). Each run is marked in the thread's
// reader slot and reads the process's cached files (QueryScope,
// archive/handle_cache.h). Before each run after the first, the cursor is
// rewound and reset() puts the outputs back to their first values; the
// cursor is cleaned up after each run. Returns the status of the last run,
// or -2105 when the writer could not be waited for.
template <typename Reset, typename Run>
int RunStable(retrieval_cursor* cursor, uint32_t watch, Reset&& reset, Run&& run) {
  StableRead stable(cursor, watch);
  int status = ZEL_OK;
  bool again = false;
  do {
    if (const int b = stable.Begin(); b != ZEL_OK) return b;
    QueryScope scope(cursor, stable);
    if (!scope.ok()) continue;  // the generation moved: Stable() says so
    if (again) {
      RewindCursor(cursor);
      reset();
    }
    again = true;
    status = run();
    CleanupCursor(cursor);  // the archives lock goes before the writer lock
  } while (!stable.Stable());
  return status;
}

inline constexpr uint32_t kWatchQuery = kWatchGeneration;

// A usable status: not 2, not 6 and not negative. Only samples with a usable
// status are interpolated.
inline bool UsableStatus(int32_t status) { return status >= 0 && status != 2 && status != 6; }

// The interpolation rule: writes into o (built for the caller's data type)
// the value at t between the earlier sample p and the later sample n.
// Returns 0 or the status of the copy.
int InterpolateSample(const kor_sample& p, const kor_sample& n, const kor_time& t, kor_sample* o);

// The stored-event retrieval (type 4) and the manual-entry retrieval (type
// 10) on a prepared cursor; count starts at 0.
int zel_get_actuals(retrieval_cursor* cursor, uint32_t flags, const kor_time* start,
                    const kor_time* end, int32_t max, int32_t* count, kor_sample* out);
int zel_get_manuals(retrieval_cursor* cursor, const kor_time* start, const kor_time* end,
                    int32_t max, int32_t* count, int32_t element_index, kor_sample* out);

// The evenly spaced retrieval (types 1, 2, 6, 7) and the best-fit retrieval
// (types 3, 8) on a prepared cursor with gap markers on; count starts at 0.
int zel_get_resampled(retrieval_cursor* cursor, int32_t type, const kor_time* start,
                      const kor_time* end, const kor_time* period, int32_t local_time,
                      int32_t max, int32_t* count, kor_sample* out);
int zel_get_bestfit(retrieval_cursor* cursor, const kor_time* start, const kor_time* end,
                    int32_t max, int32_t* count, kor_sample* out, uint32_t flags);

// The value selector: the number that the best fit and the statistics
// compare and sum. Returns 0 with *number (and *invalid 1 for a float that is
// not finite as a 32-bit float), or 12 when the sample's shape does not match.
int SelectValue(int32_t kind, int32_t index, const kor_sample& sample, double* number,
                int32_t* invalid);

// Whether d, converted to a 32-bit float, has an all-ones exponent (the
// selector's invalid mark). Doubles at or above FLT_MAX plus half a unit in
// its last place round to infinity.
inline bool InvalidAsFloat(double d) {
  if (!std::isfinite(d)) return true;
  const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 127 - 24);
  return std::fabs(d) >= limit;
}

// The same for the element the index picked (index not -3): the rules of
// the kind applied to e.
int SelectElement(int32_t kind, const kor_data_element& e, double* number, int32_t* invalid);

}  // namespace zel

#endif  // ZEL_QUERY_QUERY_H
