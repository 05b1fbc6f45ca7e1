// zel_get_events: the range retrieval of every type, dispatched after the
// query frame to the stored-event, manual-entry, resampled and best-fit
// retrievals.
#include <cstdint>

#include "archive/cursor.h"
#include "query/query.h"
#include "zeluser.h"

namespace zel {
namespace {

// Retrieval types of zel_get_events.
enum RetrievalType : int {
  kInterpolated = 1,
  kInterpolatedEnds = 2,
  kBestFit = 3,
  kActuals = 4,
  kNoneWithFlags = 5,
  kStepped = 6,
  kSteppedEnds = 7,
  kBestFitToo = 8,
  kManuals = 10,
};

// The types that accept a flags word (5 passes the check and is refused
// afterwards).
bool TakesFlags(int type) {
  return type == kBestFit || type == kActuals || type == kNoneWithFlags || type == kBestFitToo ||
         type == kManuals;
}

// These types alone use period and local_time, and they share one retrieval that gets the type to
// tell them apart.
bool Resampled(int type) {
  return type == kInterpolated || type == kInterpolatedEnds || type == kStepped ||
         type == kSteppedEnds;
}

// The type is not handed on to the best-fit retrieval, so 3 and 8 give the same answer for the
// same arguments.
bool BestFit(int type) { return type == kBestFit || type == kBestFitToo; }

}  // namespace
}  // namespace zel

extern "C" int zel_get_events(int repository, int point_id, int value_kind, int value_index,
                              const kor_time* start, const kor_time* end, const kor_time* period,
                              int local_time, int type, uint32_t flags, int step, int max,
                              int* count, kor_sample* out, const kor_sample* trailing,
                              int trailing_count, int oldest_seconds) {
  // Cleared ahead of the checks, so that a refused call reports no events.
  if (count != nullptr) *count = 0;
  int s = zel::CheckQueryTarget(repository);
  if (s != ZEL_OK) return s;
  // Type 1 with flags 1 ends here with 12, while type 5 goes on until run refuses it.
  if (flags != 0 && !zel::TakesFlags(type)) return ZEL_BAD_ARGUMENT;
  if (max < 2) return ZEL_BAD_ARGUMENT;
  if (start == nullptr || end == nullptr || count == nullptr || out == nullptr ||
      (trailing_count > 0 && trailing == nullptr)) {
    return ZEL_BAD_ARGUMENT;
  }
  zel::CursorSettings settings;
  settings.repository = repository;
  settings.point_id = point_id;
  settings.step_mode = step;
  settings.trailing = trailing;
  settings.trailing_count = trailing_count;
  settings.oldest_seconds = oldest_seconds;
  // The resampled and best-fit retrievals need gap markers on; types 4 and 10 run with 0.
  settings.boundary_mode = zel::Resampled(type) || zel::BestFit(type) ? 1 : 0;
  settings.value_kind = value_kind;
  settings.value_index = value_index;
  zel::retrieval_cursor cursor;
  // The first output sample is also input: its data_type picks the map, so the caller must set it
  // before the call.
  s = zel::PrepareCursor(&cursor, settings, out[0].data_type);
  if (s != ZEL_OK) return s;
  zel::CursorCleanup cleanup(&cursor);
  // Copies, so that the caller may pass times inside the output array.
  const kor_time from = *start, to = *end;
  // May run several times for one call, as RunStable repeats it until the answer comes from one
  // moment of the file sets.
  auto run = [&]() -> int {
    if (zel::Resampled(type)) {
      return zel::zel_get_resampled(&cursor, type, &from, &to, period, local_time, max, count, out);
    }
    if (zel::BestFit(type)) return zel::zel_get_bestfit(&cursor, &from, &to, max, count, out, flags);
    if (type == zel::kActuals) return zel::zel_get_actuals(&cursor, flags, &from, &to, max, count, out);
    if (type == zel::kManuals) {
      // For manual entries the flags word carries a signed element index: 0xFFFFFFFF arrives as
      // -1.
      return zel::zel_get_manuals(&cursor, &from, &to, max, count, static_cast<int32_t>(flags), out);
    }
    // Type 5 and unknown types such as 9 end here, after the cursor set-up, so a failed map fetch
    // is reported first.
    return ZEL_BAD_ARGUMENT;
  };
  // The retrievals count up from 0, so a repeated run must drop the count of the run before.
  return zel::RunStable(&cursor, zel::kWatchQuery, [&] { *count = 0; }, run);
}
