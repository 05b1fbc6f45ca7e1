// resample.cc - evenly spaced retrieval (zel_get_events types 1, 2, 6, 7):
// one point per period from the start time, each the stored event at that
// exact time or the value interpolated between its stored neighbours.
//
// The algorithm, step by step:
//   1. Locate at the start (raised to the oldest-time limit). A point without
//      stored history gives no points at all.
//   2. The period is the caller's when its seconds are positive; otherwise
//      the range divided by max (types 1, 6) or by max - 1 (types 2, 7).
//   3. Point 0 is at the start; each further point one period later, or,
//      with the local-time flag, one period of local clock time later (the
//      first daylight-saving change in the range moves the point by an hour
//      so that it keeps its clock time; later points follow with plain
//      period steps).
//   4. The reader walks the stored events once. P is the last event before
//      the current point, N the first one at or after it. A point at N's
//      time is N; a point before N is interpolated between P and N (the
//      rule of query/frame.cc: a P or N whose status is not usable is
//      copied instead).
//   5. Past the last event, points get status -1; types 6 and 7 in step mode
//      hold the last value instead.
//   6. Gap rule (without the local-time flag): when the reader crosses from
//      one file set into a later one that does not start right after it, N
//      becomes a marker (status -1, substatus -1) 1 microsecond before the
//      later file set's start, so every point inside the gap has status -1.
//      The rule fires once the reader stands behind the last event of the
//      earlier file set (the engine flags the gap one event early, when its
//      look-ahead crosses; applying it then would also blank the points
//      between the last two events of the earlier file set).
//   7. The series ends at max points or at the first point later than the
//      end.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "archive/engine.h"
#include "platform/winsvc/winsvc.h"
#include "query/query.h"

namespace zel {
namespace {

constexpr kor_time kOneMicrosecond{0, 1};
constexpr kor_time kOneHour{3600, 0};

bool Earlier(const kor_time& a, const kor_time& b) { return kor_time_lt(&a, &b) != 0; }
bool Later(const kor_time& a, const kor_time& b) { return kor_time_gt(&a, &b) != 0; }
bool Same(const kor_time& a, const kor_time& b) { return kor_time_eq(&a, &b) != 0; }

// Work samples of the plain family, freed on every path.
struct SampleFree {
  int count;
  void operator()(kor_sample* s) const { kor_free_sample(count, s); }
};
using WorkSamples = std::unique_ptr<kor_sample, SampleFree>;

int BuildWork(int32_t data_type, int count, WorkSamples* out) {
  kor_sample* s = nullptr;
  const int status = kor_build_samples(data_type, count, &s);
  if (status != ZEL_OK) return status;
  *out = WorkSamples(s, SampleFree{count});
  return ZEL_OK;
}

bool BelowLimit(const kor_time& t, int32_t limit) { return limit > 0 && t.seconds < limit; }

kor_time RaiseToLimit(const kor_time& t, int32_t limit) {
  return BelowLimit(t, limit) ? kor_time{limit, 0} : t;
}

// The period: the caller's when its seconds are positive, else the range
// divided into n intervals (the whole range when n <= 0).
kor_time ResolvePeriod(int32_t type, const kor_time& start, const kor_time& end,
                       const kor_time* period, int32_t max) {
  const bool given = period != nullptr && period->seconds > 0;
  if (given) return *period;
  const int32_t n = (type == 2 || type == 7) ? max - 1 : max;
  double d = kor_time_diff(&end, &start);
  if (n > 0) d /= n;
  d = std::clamp(d, -2147483648.0, 2147483647.0);
  const double whole = std::trunc(d);
  kor_time step{static_cast<int32_t>(whole), static_cast<int32_t>((d - whole) * 1000000.0)};
  kor_time normalised{0, 0};
  kor_time_add(&normalised, &step);  // microseconds into 0 .. 999999
  return normalised;
}

// One step of local clock time from x: x + period, cut to the end; when
// daylight saving begins or ends on the way the point moves back or on by an
// hour (and is cut to the end again) and the change is reported.
bool LocalTimeStep(kor_time* x, const kor_time& period, const kor_time& end) {
  const int before = host::daylight_state(x->seconds);
  kor_time_add(x, &period);
  if (Later(*x, end)) *x = end;
  const int after = host::daylight_state(x->seconds);
  if (before == after) return false;
  if (before == 0) {
    kor_time_subtract(x, &kOneHour);
  } else {
    kor_time_add(x, &kOneHour);
    if (Later(*x, end)) *x = end;
  }
  return true;
}

class Resampler {
 public:
  Resampler(retrieval_cursor* cursor, int32_t type, const kor_time& end, const kor_time& period,
            bool local_time, int32_t max, kor_sample* out)
      : c_(cursor), end_(end), period_(period), local_time_(local_time),
        hold_last_((type == 6 || type == 7) && cursor->step_mode != 0), max_(max), out_(out) {}

  int Run(const kor_time& start, int32_t* count);

 private:
  kor_sample& point() { return out_[k_]; }
  void Finish() {
    ++k_;
    finished_ = true;
  }
  int ReadNext();
  int PastTheEnd();
  int WithNext();
  void ApplyGapRule();
  bool Advance();

  retrieval_cursor* c_;
  kor_time end_;
  kor_time period_;
  bool local_time_;
  bool hold_last_;
  int32_t max_;
  kor_sample* out_;
  WorkSamples work_{nullptr, SampleFree{0}};
  kor_sample* p_ = nullptr;  // the last event before the current point
  kor_sample* n_ = nullptr;  // the next event
  int32_t k_ = 0;
  int32_t end_flag_ = 0;
  bool need_next_ = true;
  bool changed_ = false;   // the local-time step has reported its change
  bool finished_ = false;  // the last step completed point k - 1
};

int Resampler::Run(const kor_time& start, int32_t* count) {
  int status = BuildWork(out_[0].data_type, 2, &work_);
  if (status != ZEL_OK) return status;
  p_ = &work_.get()[0];
  n_ = &work_.get()[1];
  p_->status = -1;
  p_->substatus = 0;
  out_[0].time = start;
  for (;;) {
    if (need_next_ && end_flag_ == 0) {
      status = ReadNext();
      if (status != ZEL_OK) break;
    }
    finished_ = false;
    status = need_next_ ? PastTheEnd() : WithNext();
    if (status != ZEL_OK) break;
    if (finished_ && (k_ >= max_ || !Advance())) break;
  }
  *count = k_;
  return status;
}

// Reads into N, passing over events below the oldest-time limit.
int Resampler::ReadNext() {
  while (end_flag_ == 0) {
    const int status = zel_read_event_record(c_, n_, &end_flag_);
    if (status != ZEL_OK) return status;
    if (!BelowLimit(n_->time, c_->oldest_seconds)) {
      need_next_ = false;
      return ZEL_OK;
    }
  }
  return ZEL_OK;
}

// No event is left: hold the last value (types 6, 7 in step mode) or mark
// the point as without data.
int Resampler::PastTheEnd() {
  if (hold_last_) {
    const kor_time t = point().time;
    const int status = kor_copy_sample(&point(), n_);
    point().time = t;
    if (status != ZEL_OK) return status;
  } else {
    point().status = -1;
    point().substatus = 0;
  }
  Finish();
  return ZEL_OK;
}

int Resampler::WithNext() {
  const kor_time t = point().time;
  if (Same(n_->time, t)) {
    int status = kor_copy_sample(&point(), n_);
    if (status == ZEL_OK) status = kor_copy_sample(p_, n_);
    need_next_ = true;
    Finish();
    return status;
  }
  if (Earlier(n_->time, t)) {
    const int status = kor_copy_sample(p_, n_);
    need_next_ = true;
    if (!local_time_) ApplyGapRule();
    return status;
  }
  const int status = InterpolateSample(*p_, *n_, t, &point());
  Finish();
  return status;
}

// Turns N into a marker just before the next file set when the reader has
// crossed a gap (see step 6 above).
void Resampler::ApplyGapRule() {
  kor_time g = c_->boundary_time;
  if (g.seconds <= 0 || !Earlier(p_->time, g)) return;
  if (end_flag_ != 0 || !Later(c_->next_time, g)) return;
  if (zel_next_fileset(c_, &g) >= 0) {
    g = c_->fileset_start;
    kor_time_subtract(&g, &kOneMicrosecond);
  }
  n_->time = g;
  n_->status = -1;
  n_->substatus = -1;
  c_->boundary_time = {0, 0};
  need_next_ = false;
}

// The time of the next point; false when the series is complete. After the
// local-time step has reported its change, points follow with plain period
// steps; a step that lands on the previous point adds one more period then
// (and ends the series otherwise).
bool Resampler::Advance() {
  kor_time& x = point().time;
  const kor_time previous = out_[k_ - 1].time;
  x = previous;
  if (local_time_ && !changed_) {
    changed_ = LocalTimeStep(&x, period_, end_);
  } else {
    kor_time_add(&x, &period_);
  }
  if (Later(x, end_)) return false;
  if (!Same(x, previous)) return true;
  if (!changed_) return false;
  kor_time_add(&x, &period_);
  return !Later(x, end_) && !Same(x, previous);
}

}  // namespace

int zel_get_resampled(retrieval_cursor* cursor, int32_t type, const kor_time* start,
                      const kor_time* end, const kor_time* period, int32_t local_time,
                      int32_t max, int32_t* count, kor_sample* out) {
  if (count == nullptr) return ZEL_BAD_ARGUMENT;
  *count = 0;
  if (cursor == nullptr || start == nullptr || end == nullptr || out == nullptr || max < 1) {
    return ZEL_BAD_ARGUMENT;
  }
  const kor_time probe = RaiseToLimit(*start, cursor->oldest_seconds);
  int32_t outcome = 0;
  const int status = zel_open_record(cursor, &probe, &outcome);
  if (status != ZEL_OK || outcome == 1) return status;
  const kor_time step = ResolvePeriod(type, *start, *end, period, max);
  Resampler resampler(cursor, type, *end, step, local_time != 0, max, out);
  return resampler.Run(*start, count);
}

}  // namespace zel
