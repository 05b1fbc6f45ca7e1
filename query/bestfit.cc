// bestfit.cc - best-fit retrieval (zel_get_events types 3 and 8): the range
// cut into m = (max - 2) / 5 intervals, each represented by at most five of
// its stored events, framed by a start value and an end value.
//
// The algorithm, step by step (the reader walks the stored events once; one
// event R at a time is processed by the current phase, and a phase change
// may process the same R again):
//   Start phase   events before the start only update the previous event P.
//                 The first event at or after the start makes the start
//                 value: that event when it is at the start, else P held at
//                 the start (step mode or flag 1: P with its own time) or
//                 the interpolation between P and R, or a status -1 point
//                 when there is no P. Then the intervals begin; with m = 0
//                 the end phase follows at once.
//   Interval      the events of the interval fill five slots: its first and
//                 last event, the first exceptional event (status 2, 6, -1)
//                 and the events with the highest and lowest number (value
//                 selector; the first one wins among equals). When an event
//                 beyond the interval comes (or the last event), the filled
//                 slots go out sorted by time, a slot at the time of the one
//                 before it left out, and the interval that holds R begins.
//   End phase     events up to the end only update P; the first event after
//                 the end (or the last event) makes the end value.
// The step mode of the cursor is off during the run (the staircase is built
// here from the saved flag) and restored on every return.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "archive/engine.h"
#include "query/query.h"

namespace zel {
namespace {

constexpr kor_time kOneMicrosecond{0, 1};
constexpr uint32_t kFlagStartOwnTime = 1;  // start value: P with its own time
constexpr uint32_t kFlagEndOwnTime = 2;    // end value: R with its own time

bool Earlier(const kor_time& a, const kor_time& b) { return kor_time_lt(&a, &b) != 0; }
bool Later(const kor_time& a, const kor_time& b) { return kor_time_gt(&a, &b) != 0; }
bool Same(const kor_time& a, const kor_time& b) { return kor_time_eq(&a, &b) != 0; }

bool Exceptional(int32_t status) { return status == 2 || status == 6 || status == -1; }

struct SampleFree {
  int count;
  void operator()(kor_sample* s) const { kor_free_sample(count, s); }
};
using WorkSamples = std::unique_ptr<kor_sample, SampleFree>;

// Restores the cursor's step mode when the run ends.
class StepModeGuard {
 public:
  explicit StepModeGuard(retrieval_cursor* c) : c_(c), saved_(c->step_mode) { c->step_mode = 0; }
  ~StepModeGuard() { c_->step_mode = saved_; }
  StepModeGuard(const StepModeGuard&) = delete;
  StepModeGuard& operator=(const StepModeGuard&) = delete;
  int32_t saved() const { return saved_; }

 private:
  retrieval_cursor* c_;
  int32_t saved_;
};

// Slot numbers of an interval (the order in which filled slots are taken).
enum Slot { kExceptional = 0, kHighest = 1, kLowest = 2, kFirst = 3, kLast = 4, kSlots = 5 };

enum class Phase { kStart, kInterval, kEnd, kDone };

class BestFit {
 public:
  BestFit(retrieval_cursor* cursor, const kor_time& end, int32_t max, kor_sample* out,
          uint32_t flags, int32_t saved_step)
      : c_(cursor), end_(end), max_(max), out_(out), flags_(flags), saved_step_(saved_step) {}

  int Run(const kor_time& start, const kor_time& s, bool raised, int32_t* count);

 private:
  int Process(bool* consumed);
  int StartPhase(bool* consumed);
  int StartWithPrevious(bool* consumed);
  int StartWithoutPrevious(bool* consumed);
  void BeginIntervals();
  int IntervalPhase(bool* consumed);
  int CloseInterval();
  void NextInterval();
  int Collect(kor_sample* sample);
  int EndPhase(bool* consumed);
  int Append(const kor_sample& sample, const kor_time* time);
  int AppendInterpolated(const kor_time& t);
  int AppendNoData(const kor_time& t);
  void ResetInterval();

  retrieval_cursor* c_;
  kor_time end_;
  int32_t max_;
  kor_sample* out_;
  uint32_t flags_;
  int32_t saved_step_;
  kor_time start_{0, 0};  // the caller's start (the width is taken from it)
  kor_time s_{0, 0};      // the start value's time (raised to the limit)
  bool raised_ = false;

  WorkSamples work_{nullptr, SampleFree{0}};
  kor_sample* p_ = nullptr;  // the previous event
  kor_sample* r_ = nullptr;  // the event being processed
  kor_sample* slot_ = nullptr;
  bool filled_[kSlots] = {};
  double number_[kSlots] = {};
  bool have_previous_ = false;
  bool seen_ = false;  // the interval has seen an event
  int32_t end_flag_ = 0;
  int32_t count_ = 0;
  Phase phase_ = Phase::kStart;
  bool left_start_ = false;
  int32_t m_ = 0;      // number of intervals
  int32_t j_ = 0;      // current interval, from 1
  kor_time width_{0, 0};
  kor_time e_{0, 0};   // end of the current interval
};

int BestFit::Run(const kor_time& start, const kor_time& s, bool raised, int32_t* count) {
  start_ = start;
  s_ = s;
  raised_ = raised;
  kor_sample* samples = nullptr;
  int status = kor_build_samples(out_[0].data_type, 2 + kSlots, &samples);
  if (status != ZEL_OK) return status;
  work_ = WorkSamples(samples, SampleFree{2 + kSlots});
  p_ = &samples[0];
  r_ = &samples[1];
  slot_ = &samples[2];
  while (phase_ != Phase::kDone && end_flag_ == 0) {
    status = zel_read_event_record(c_, r_, &end_flag_);
    if (status != ZEL_OK) break;
    bool consumed = false;
    while (!consumed && phase_ != Phase::kDone && status == ZEL_OK) status = Process(&consumed);
    if (status != ZEL_OK) break;
  }
  // A start value from P's own time when nothing reached the start.
  if (status == ZEL_OK && (flags_ & kFlagStartOwnTime) != 0 && count_ == 0 && !left_start_ &&
      have_previous_ && p_->time.seconds > 0) {
    status = Append(*p_, nullptr);
  }
  *count = count_;
  return status;
}

int BestFit::Process(bool* consumed) {
  switch (phase_) {
    case Phase::kStart:
      return StartPhase(consumed);
    case Phase::kInterval:
      return IntervalPhase(consumed);
    case Phase::kEnd:
      return EndPhase(consumed);
    case Phase::kDone:
      break;
  }
  *consumed = true;
  return ZEL_OK;
}

int BestFit::StartPhase(bool* consumed) {
  if (Earlier(r_->time, s_)) {
    if (!(c_->oldest_seconds > 0 && r_->time.seconds < c_->oldest_seconds)) {
      have_previous_ = true;
      const int status = kor_copy_sample(p_, r_);
      if (status != ZEL_OK) return status;
    }
    *consumed = true;
    return ZEL_OK;
  }
  const int status = have_previous_ ? StartWithPrevious(consumed) : StartWithoutPrevious(consumed);
  if (status == ZEL_OK && phase_ == Phase::kStart) BeginIntervals();
  return status;
}

int BestFit::StartWithPrevious(bool* consumed) {
  if (Same(r_->time, s_)) {
    *consumed = true;
    const int status = Append(*r_, nullptr);
    return status != ZEL_OK ? status : kor_copy_sample(p_, r_);
  }
  if (saved_step_ != 0 || (flags_ & kFlagStartOwnTime) != 0) {
    return Append(*p_, (flags_ & kFlagStartOwnTime) != 0 ? nullptr : &s_);
  }
  return AppendInterpolated(s_);
}

int BestFit::StartWithoutPrevious(bool* consumed) {
  if (!Earlier(r_->time, end_)) {
    phase_ = Phase::kDone;
    if ((flags_ & kFlagStartOwnTime) != 0) return Append(*r_, nullptr);
    const int status = AppendNoData(s_);
    return status != ZEL_OK ? status : AppendNoData(end_);
  }
  if (Same(r_->time, s_) || (flags_ & kFlagStartOwnTime) != 0) {
    *consumed = true;
    have_previous_ = true;
    const int status = Append(*r_, nullptr);
    return status != ZEL_OK ? status : kor_copy_sample(p_, r_);
  }
  const int status = AppendNoData(s_);
  if (status != ZEL_OK) return status;
  have_previous_ = true;
  return kor_copy_sample(p_, &out_[0]);
}

// The interval width from the caller's range; the first interval ends one
// width after the start value, or, for a raised start, at the grid of widths
// counted from time 0.
void BestFit::BeginIntervals() {
  left_start_ = true;
  m_ = (max_ - 2) / kSlots;
  if (m_ <= 0) {
    phase_ = Phase::kEnd;
    return;
  }
  const double w = kor_time_diff(&end_, &start_) / m_;
  const double whole = std::trunc(std::clamp(w, -2147483648.0, 2147483647.0));
  const kor_time raw{static_cast<int32_t>(whole), static_cast<int32_t>((w - whole) * 1000000.0)};
  width_ = {0, 0};
  kor_time_add(&width_, &raw);
  e_ = s_;
  const int64_t width_us = int64_t{width_.seconds} * 1000000 + width_.microseconds;
  if (raised_ && width_us > 0) {
    const int64_t s_us = int64_t{s_.seconds} * 1000000 + s_.microseconds;
    const int64_t reduced_us = (s_us / width_us) * width_us;
    e_ = {static_cast<int32_t>(reduced_us / 1000000), 0};
  }
  kor_time_add(&e_, &width_);
  j_ = 1;
  ResetInterval();
  phase_ = Phase::kInterval;
}

void BestFit::ResetInterval() {
  std::fill(std::begin(filled_), std::end(filled_), false);
  seen_ = false;
}

int BestFit::IntervalPhase(bool* consumed) {
  if (Later(r_->time, e_) || end_flag_ != 0) {
    const int status = CloseInterval();
    if (status != ZEL_OK) return status;
    if (end_flag_ != 0) {
      phase_ = Phase::kEnd;
    } else {
      NextInterval();
    }
    return ZEL_OK;
  }
  *consumed = true;
  have_previous_ = true;
  int status = kor_copy_sample(p_, r_);
  if (status != ZEL_OK) return status;
  const bool first = !seen_;
  seen_ = true;
  if (first) return Collect(&slot_[kFirst]);
  if (Exceptional(r_->status)) {
    return filled_[kExceptional] ? ZEL_OK : Collect(&slot_[kExceptional]);
  }
  double v = 0.0;
  int32_t invalid = 0;
  if (SelectValue(c_->value_kind, c_->value_index, *r_, &v, &invalid) != ZEL_OK || invalid != 0) {
    return ZEL_OK;  // kept out of the highest and lowest slots only
  }
  if (!filled_[kHighest] || v > number_[kHighest]) {
    status = Collect(&slot_[kHighest]);
    number_[kHighest] = v;
  }
  if (status == ZEL_OK && (!filled_[kLowest] || v < number_[kLowest])) {
    status = Collect(&slot_[kLowest]);
    number_[kLowest] = v;
  }
  return status;
}

// Copies R into a slot and marks it filled.
int BestFit::Collect(kor_sample* sample) {
  filled_[sample - slot_] = true;
  return kor_copy_sample(sample, r_);
}

// The interval's filled slots, by time (stable), without repeated times.
int BestFit::CloseInterval() {
  if (seen_) {
    filled_[kLast] = true;
    const int status = kor_copy_sample(&slot_[kLast], p_);
    if (status != ZEL_OK) return status;
  }
  int order[kSlots];
  int n = 0;
  for (int i = 0; i < kSlots; ++i) {
    if (filled_[i]) order[n++] = i;
  }
  std::stable_sort(order, order + n,
                   [this](int a, int b) { return Earlier(slot_[a].time, slot_[b].time); });
  for (int i = 0; i < n; ++i) {
    if (i > 0 && Same(slot_[order[i]].time, slot_[order[i - 1]].time)) continue;
    const int status = Append(slot_[order[i]], nullptr);
    if (status != ZEL_OK) return status;
  }
  ResetInterval();
  return ZEL_OK;
}

// Moves on to the interval that can hold R, or to the end phase.
void BestFit::NextInterval() {
  do {
    if (++j_ > m_) {
      phase_ = Phase::kEnd;
      return;
    }
    kor_time begin = e_;
    kor_time_add(&begin, &kOneMicrosecond);
    if (Later(begin, end_)) {
      phase_ = Phase::kEnd;
      return;
    }
    kor_time_add(&e_, &width_);
    if (Later(e_, end_)) e_ = end_;
  } while (Later(r_->time, e_));
}

int BestFit::EndPhase(bool* consumed) {
  if (!Later(r_->time, end_) && end_flag_ == 0) {
    *consumed = true;
    have_previous_ = true;
    return kor_copy_sample(p_, r_);
  }
  phase_ = Phase::kDone;
  const kor_sample* last = count_ > 0 ? &out_[count_ - 1] : nullptr;
  if ((flags_ & kFlagEndOwnTime) != 0 && last != nullptr && Same(last->time, end_)) return ZEL_OK;
  if (last != nullptr && !Later(r_->time, last->time)) return ZEL_OK;
  if (!Later(r_->time, end_)) return Append(*r_, nullptr);
  if (saved_step_ != 0 && (flags_ & kFlagEndOwnTime) == 0) return Append(*p_, &end_);
  if ((flags_ & kFlagEndOwnTime) != 0) return Append(*r_, nullptr);
  return AppendInterpolated(end_);
}

// Appends a copy of sample, with *time when given (else its own time).
int BestFit::Append(const kor_sample& sample, const kor_time* time) {
  if (count_ >= max_) return ZEL_OK;  // cannot happen: 2 + 5 m <= max
  kor_sample& o = out_[count_];
  const int status = kor_copy_sample(&o, &sample);
  if (status != ZEL_OK) return status;
  if (time != nullptr) o.time = *time;
  ++count_;
  return ZEL_OK;
}

int BestFit::AppendInterpolated(const kor_time& t) {
  if (count_ >= max_) return ZEL_OK;
  const int status = InterpolateSample(*p_, *r_, t, &out_[count_]);
  if (status != ZEL_OK) return status;
  ++count_;
  return ZEL_OK;
}

// A point without data: time t, status -1, substatus 0, value untouched.
int BestFit::AppendNoData(const kor_time& t) {
  if (count_ >= max_) return ZEL_OK;
  kor_sample& o = out_[count_++];
  o.time = t;
  o.status = -1;
  o.substatus = 0;
  return ZEL_OK;
}

}  // namespace

int zel_get_bestfit(retrieval_cursor* cursor, const kor_time* start, const kor_time* end,
                    int32_t max, int32_t* count, kor_sample* out, uint32_t flags) {
  if (count == nullptr) return ZEL_BAD_ARGUMENT;
  *count = 0;
  if (cursor == nullptr || start == nullptr || end == nullptr || out == nullptr || max < 2) {
    return ZEL_BAD_ARGUMENT;
  }
  StepModeGuard step(cursor);
  const int32_t limit = cursor->oldest_seconds;
  const bool raised = limit > 0 && start->seconds < limit;
  const kor_time s = raised ? kor_time{limit, 0} : *start;
  int32_t outcome = 0;
  const int status = zel_open_record(cursor, &s, &outcome);
  if (status != ZEL_OK) return status;
  if (outcome == 1) {
    kor_sample& first = out[0];
    first.time = s;
    first.status = -1;
    first.substatus = 0;
    kor_sample& second = out[1];
    second.time = *end;
    second.status = -1;
    second.substatus = 0;
    *count = 2;
    return ZEL_OK;
  }
  BestFit fit(cursor, *end, max, out, flags, step.saved());
  return fit.Run(*start, s, raised, count);
}

}  // namespace zel
