// statistics.cc - zel_get_statistics: one point's history aggregated over
// consecutive periods, and the process-wide quality thresholds.
//
// The run, step by step:
//   1. The query frame: connection and repository checks, the arguments,
//      a cursor with gap markers on, the map of the data type, the cursor's
//      look-ahead sample, a buffer of 100 samples and the record array.
//   2. The period grid (Grid below): the first period starts at the start
//      time, or at the latest alignment time + k periods not later than it;
//      with the local-time flag every boundary that would leave the
//      daylight-saving state of the one before moves by an hour, so the
//      boundaries keep their local clock time.
//   3. Per period [p, u]: the resumable reader (Reader below) fills the
//      buffer with the period's events, and, time-weighted, the last event
//      before the period and the first after it; the events are aggregated
//      (Aggregator below) buffer by buffer; time-weighted, the last one or
//      two events stay in the buffer for the next fill or period, so that
//      the curve continues across the boundary.
//   4. The record is finished: means, variances, covered and unusable time,
//      the quality level.
// The reader keeps its position and one look-ahead event in the cursor from
// one period to the next, so each stored event is read once for the run.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/cursor.h"
#include "archive/engine.h"
#include "archive/record_run.h"
#include "data/value_decoder.h"
#include "platform/kor/kor_time_inline.h"
#include "platform/winsvc/winsvc.h"
#include "query/query.h"
#include "query/work_samples.h"

namespace zel {

// Test hooks: the events read by statistics runs of the process (a run reads
// each stored event once), and the thresholds put back to their state at
// load (both 0).
int64_t StatisticsEventReads();
void StatisticsResetThresholds();
// Test hook: whether runs may take the fast path (on at load), so that
// tests can compare its answers with the general path's.
void StatisticsFastPath(bool on);
// Test hook: the runs of the process that took the fast path.
int64_t StatisticsFastRuns();

namespace {

constexpr int kBufferSamples = 100;
constexpr kor_time kOneHour{3600, 0};
constexpr double kDefaultUpper = 0.5;
constexpr double kDefaultLower = 0.01;

// The quality thresholds: process-wide, no lock (relaxed atomics, so that
// concurrent runs and setters are not a data race).
std::atomic<double> g_upper{0.0};
std::atomic<double> g_lower{0.0};
std::atomic<int64_t> g_event_reads{0};
std::atomic<bool> g_fast_path{true};
std::atomic<int64_t> g_fast_runs{0};

bool Earlier(const kor_time& a, const kor_time& b) { return kor_inline::TimeLt(&a, &b); }
bool Later(const kor_time& a, const kor_time& b) { return kor_inline::TimeGt(&a, &b); }


bool BelowLimit(const kor_time& t, int32_t limit) { return limit > 0 && t.seconds < limit; }

// Statuses that never give a value: 2, 6 and -1 (no data, gap markers).
bool NoValueStatus(int32_t status) { return status == 2 || status == 6 || status == -1; }

int Daylight(const kor_time& t) { return host::daylight_state(t.seconds); }


struct SampleFree {
  int count;
  void operator()(kor_sample* s) const { kor_free_sample(count, s); }
};
using SampleBuffer = std::unique_ptr<kor_sample, SampleFree>;

int BuildWork(int32_t data_type, int count, SampleBuffer* out) {
  kor_sample* s = nullptr;
  const int status = kor_build_samples(data_type, count, &s);
  if (status != ZEL_OK) return status;
  *out = SampleBuffer(s, SampleFree{count});
  return ZEL_OK;
}

struct RecordFree {
  void operator()(stat_record* r) const { std::free(r); }
};
using RecordArray = std::unique_ptr<stat_record, RecordFree>;

// ---- The period grid ------------------------------------------------------------

class Grid {
 public:
  Grid(const kor_time& period, bool local_time) : period_(period), local_(local_time) {}

  // The first period [*p, *u] for the start s and the alignment a (or null).
  void First(const kor_time* a, const kor_time& s, kor_time* p, kor_time* u);
  // The period after [*p, *u].
  void Next(kor_time* p, kor_time* u);

 private:
  kor_time Aligned(const kor_time& a, const kor_time& s) const;
  // Moves a boundary whose daylight state differs from the one before by an
  // hour and takes over its state. Returns true when it moved.
  bool Correct(kor_time* u);

  kor_time period_;
  bool local_;
  int daylight_ = 0;  // the state of the boundary before
};

// The latest a + k periods not later than s.
kor_time Grid::Aligned(const kor_time& a, const kor_time& s) const {
  const int64_t per = Micros(period_);
  const int64_t distance = Micros(s) - Micros(a);
  int64_t k = distance / per;
  if (k * per > distance) --k;  // floor for a start before the alignment
  return FromMicros(Micros(a) + k * per);
}

void Grid::First(const kor_time* a, const kor_time& s, kor_time* p, kor_time* u) {
  *p = a == nullptr ? s : Aligned(*a, s);
  daylight_ = Daylight(*p);
  if (a != nullptr && local_ && Daylight(*a) != daylight_) {
    if (daylight_ == 1) {  // the alignment in standard time, p in daylight time
      *p = Minus(*p, kOneHour);
      const kor_time next = Plus(*p, period_);
      if (!Later(next, s)) *p = next;
    } else {
      *p = Plus(*p, kOneHour);
      if (Later(*p, s)) *p = Minus(*p, period_);
    }
  }
  *u = Plus(*p, period_);
  const int before = daylight_;
  if (Correct(u) && before == 0 && !Later(*u, s)) {
    *p = *u;
    *u = Plus(*u, period_);
  }
}

void Grid::Next(kor_time* p, kor_time* u) {
  *p = *u;
  *u = Plus(*u, period_);
  Correct(u);
}

bool Grid::Correct(kor_time* u) {
  if (!local_) return false;
  const int state = Daylight(*u);
  if (state == daylight_) return false;
  *u = daylight_ == 0 ? Minus(*u, kOneHour) : Plus(*u, kOneHour);
  daylight_ = state;
  return true;
}

// ---- The events of the buffers ------------------------------------------------------

// A number with its validity.
struct Number {
  double v = 0.0;
  bool valid = false;
};

// The reader and the aggregator below work on events of one of two kinds,
// with the same steps: samples of the data type, whose numbers the
// selector takes when the aggregation asks (SampleEvents, the general
// path), or an event's time, status and selected number, loaded straight
// from the record's bytes as runs pass them (LightEvents, the fast path).
// Both give each event the same number, so both give the same answers.

// The general path.
class SampleEvents {
 public:
  using Event = kor_sample;

  SampleEvents(retrieval_cursor* c, kor_sample* marker) : c_(c), marker_(marker) {}

  // The reader's look-ahead event.
  Event& held() { return *c_->held_sample; }
  // Reads the next event into the look-ahead.
  int ReadHeld() { return zel_read_event_record(c_, c_->held_sample, &c_->held_end); }
  // A gap marker at g (its value freshly built, never selected).
  const Event& Marker(const kor_time& g) {
    marker_->time = g;
    marker_->status = -1;
    marker_->substatus = -1;
    return *marker_;
  }
  static int Copy(Event* dst, const Event& src) { return kor_copy_sample(dst, &src); }
  // At most room events of the current record's runs into out (the last one
  // read also into the look-ahead), up to the first one later than *last.
  int Run(Event* out, int32_t room, const kor_time* last, int32_t* got) {
    const int status = zel_read_event_run(c_, out, room, last, got, &c_->held_end, true);
    if (status != ZEL_OK || *got == 0) return status;
    return kor_copy_sample(c_->held_sample, &out[*got - 1]);
  }
  static int Select(int32_t kind, int32_t index, const Event& e, Number* out) {
    int32_t invalid = 0;
    const int status = SelectValue(kind, index, e, &out->v, &invalid);
    out->valid = status == ZEL_OK && invalid == 0;
    return status;
  }

 private:
  retrieval_cursor* c_;
  kor_sample* marker_;
};

// An event of the fast path: what the aggregation uses of it. fault: the
// status the selector gave for the event's sample (0 when it gave a
// number), returned only when the aggregation selects the event, as the
// general path selects it only then.
struct Light {
  kor_time time;
  int32_t status;
  int32_t fault;
  double number;
  bool valid;
};

// How the fast path takes the selected number from an event's value bytes:
// the selected leaf at its fixed place (data/value_decoder.h), turned into
// a number by the selector's rules for its element, or the status.
class LeafNumber {
 public:
  // Whether the cursor's selector and decoder allow it: the status, or a
  // scalar or bit field at a fixed place that the selector's kind takes
  // (a kind that refuses the leaf refuses every event: the general path
  // reports that when it selects the first one).
  bool Prepare(const retrieval_cursor* c) {
    if (c->decoder.form() == ValueDecoder::Form::kGeneral) return false;
    kind_ = c->value_kind;
    if (c->value_index == kStatusIndex) {
      rule_ = Rule::kStatus;
      return true;
    }
    if (!c->decoder.FixedLeaf(c->value_index, &leaf_)) return false;
    const kor_data_element probe = Element(0);
    double number = 0.0;
    int32_t invalid = 0;
    if (SelectElement(kind_, probe, &number, &invalid) != ZEL_OK) return false;
    // A float or double is a whole scalar at a byte offset: its bytes are
    // loaded as they are (a load window moved back to stay inside a fixed
    // value shifts the bytes by whole bytes).
    at_ = leaf_.offset + leaf_.shift / 8;
    if (leaf_.type == KOR_TYPE_FLOAT && kind_ <= -1 && kind_ >= -7) {
      rule_ = Rule::kFloat;
    } else if (leaf_.type == KOR_TYPE_DOUBLE && kind_ <= -8) {
      rule_ = Rule::kDouble;
    } else {
      rule_ = Rule::kElement;
    }
    return true;
  }

  // The event of a run whose bytes hold the whole value (ValueDecoder::Fits).
  void Take(const RunEvent& e, Light* out) const {
    out->time = e.time;
    out->status = e.status;
    out->fault = ZEL_OK;
    if (rule_ == Rule::kStatus) {
      out->number = e.status;
      out->valid = true;
      return;
    }
    switch (rule_) {
      case Rule::kFloat: {
        float f;
        std::memcpy(&f, e.value + at_, 4);
        out->number = f;
        out->valid = std::isfinite(f);
        return;
      }
      case Rule::kDouble:
        std::memcpy(&out->number, e.value + at_, 8);
        out->valid = !InvalidAsFloat(out->number);
        return;
      default: {
        const uint64_t raw = ValueDecoder::LoadLeaf(leaf_, e.value, e.length);
        int32_t invalid = 0;
        out->fault = SelectElement(kind_, Element(raw), &out->number, &invalid);
        out->valid = out->fault == ZEL_OK && invalid == 0;
        return;
      }
    }
  }

 private:
  enum class Rule : uint8_t { kStatus, kFloat, kDouble, kElement };
  static constexpr int32_t kStatusIndex = -3;

  // The element a decode stores for the leaf, holding the value bytes raw.
  kor_data_element Element(uint64_t raw) const {
    kor_data_element e{};
    e.type = leaf_.type;
    e.count = leaf_.count;
    std::memcpy(e.value.raw, &raw, 8);
    return e;
  }

  Rule rule_ = Rule::kStatus;
  int32_t kind_ = 0;
  int32_t at_ = 0;  // floats and doubles: their first byte
  ValueDecoder::Leaf leaf_{};
};

// The fast path. Runs of a record's events are taken straight from the
// bytes; every event the runs do not pass (the reader's steps between
// records and file sets, the cached tail's hand-over, trailing samples, a
// value the compiled decoder does not hold whole) is read by the reader
// into the cursor's sample and its number taken by the selector, as the
// general path takes it.
class LightEvents {
 public:
  using Event = Light;

  LightEvents(retrieval_cursor* c, const LeafNumber& leaf, int32_t data_type)
      : c_(c), leaf_(leaf), data_type_(data_type) {}

  Event& held() { return held_; }
  int ReadHeld() {
    const kor_sample& s = *c_->held_sample;
    const int status = zel_read_event_record(c_, c_->held_sample, &c_->held_end);
    if (status != ZEL_OK) return status;
    held_.time = s.time;
    held_.status = s.status;
    int32_t invalid = 0;
    held_.fault = SelectValue(c_->value_kind, c_->value_index, s, &held_.number, &invalid);
    held_.valid = held_.fault == ZEL_OK && invalid == 0;
    return ZEL_OK;
  }
  const Event& Marker(const kor_time& g) {
    marker_ = Light{g, -1, ZEL_OK, 0.0, false};
    return marker_;
  }
  static int Copy(Event* dst, const Event& src) {
    *dst = src;
    return ZEL_OK;
  }
  // As SampleEvents::Run (zel_read_event_run with runs only). A value that
  // the bytes do not hold whole ends the run in front of it; the reader
  // reads it, and the decode's answer stands.
  int Run(Event* out, int32_t room, const kor_time* last, int32_t* got) {
    *got = 0;
    while (*got < room && c_->held_end == 0) {
      Light* next = out + *got;
      int32_t n = 0;
      const int status = RecordRun(
          c_, data_type_, room - *got, last,
          [this, &next](const RunEvent& e) -> int {
            if (!c_->decoder.Fits(e.value, e.length)) return kRunDecline;
            leaf_.Take(e, next++);
            return ZEL_OK;
          },
          &n, &c_->held_end);
      *got += n;
      if (status != ZEL_OK) return status;
      if (n == 0 || Later(out[*got - 1].time, *last)) break;
    }
    if (*got > 0) held_ = out[*got - 1];
    return ZEL_OK;
  }
  static int Select(int32_t, int32_t, const Event& e, Number* out) {
    if (e.fault != ZEL_OK) return e.fault;
    out->v = e.number;
    out->valid = e.valid;
    return ZEL_OK;
  }

 private:
  retrieval_cursor* c_;
  LeafNumber leaf_;
  int32_t data_type_;
  Light held_{};
  Light marker_{};
};

// ---- The resumable reader -----------------------------------------------------------

// Fills buffers with a window's events from one cursor, keeping its place
// (and its look-ahead event, Events::held) between calls.
template <typename Events>
class Reader {
 public:
  using Event = typename Events::Event;

  Reader(retrieval_cursor* c, Events* events) : c_(c), events_(events) {}

  // Delivers into out (room events) the events in [f, t] that follow the
  // ones delivered before; with outside, also the first event after t and,
  // on the first call, the last one before f. *end: the window is complete
  // (an event after t was met, or the history ended). An event is read only
  // while two places are free (for a gap marker and the event behind it),
  // so a call fills at most room - 1 places; without *end the next call
  // goes on behind the last one delivered.
  int Read(const kor_time& f, const kor_time& t, bool outside, int room, Event* out, int* count,
           bool* end);

 private:
  struct Window {
    kor_time f, t;
    bool outside, first;
    int room;
    Event* out;
    int count;
    bool candidate;  // out[count] holds the last event before f (not counted)
    bool end;
  };
  int Locate(const kor_time& f, bool* end);
  int TakeHeld(Window* w);
  bool RunInPlace(Window* w, int* status);
  bool MarkerDue() const;
  int Place(Window* w, const Event& e);
  int Append(Window* w, const Event& e);
  // Free places of the window, a pending before-candidate counted.
  static int Space(const Window& w) { return w.room - w.count - (w.candidate ? 1 : 0); }

  retrieval_cursor* c_;
  Events* events_;
  bool no_history_ = false;
};

template <typename Events>
int Reader<Events>::Read(const kor_time& f, const kor_time& t, bool outside, int room, Event* out,
                         int* count, bool* end) {
  Window w{f, t, outside, c_->positioned == 0, room, out, 0, false, false};
  *count = 0;
  *end = false;
  int status = w.first ? Locate(f, &w.end) : TakeHeld(&w);
  if (status != ZEL_OK || (w.first && w.end)) {
    *end = w.end;
    return status;
  }
  Event& held = events_->held();
  bool again = false;  // the held event is still to be examined (after a marker)
  while (again || (c_->held_end == 0 && Space(w) >= 2 && !w.end)) {
    if (!again && RunInPlace(&w, &status)) {
      if (status != ZEL_OK) return status;
      continue;
    }
    if (!again) {
      status = events_->ReadHeld();
      if (status != ZEL_OK) return status;
      g_event_reads.fetch_add(1, std::memory_order_relaxed);
      if (BelowLimit(held.time, c_->oldest_seconds)) continue;
    }
    again = false;
    if (MarkerDue()) {
      const kor_time g = c_->boundary_time;
      c_->boundary_time = {0, 0};
      status = Place(&w, events_->Marker(g));
      again = true;
    } else {
      status = Place(&w, held);
    }
    if (status != ZEL_OK) return status;
  }
  if (c_->held_end != 0) w.end = true;
  *count = w.count;
  *end = w.end;
  return ZEL_OK;
}

// Reads a run of events straight into the window (Events::Run) instead of
// one by one through the held event, where that gives the same: once the
// window holds an event that is neither before it nor below the
// oldest-time limit and no before-candidate is pending, every later event
// is appended as it comes, until the first one after the window, which
// ends it and stays held for the next call. The run leaves one place free,
// as the loop does (a gap marker and the event behind it). False when it
// does not apply (nothing was read).
template <typename Events>
bool Reader<Events>::RunInPlace(Window* w, int* status) {
  *status = ZEL_OK;
  if (w->count == 0 || w->candidate || c_->held_end != 0) return false;
  const Event& last = w->out[w->count - 1];
  if (Earlier(last.time, w->f) || Later(last.time, w->t) || BelowLimit(last.time, c_->oldest_seconds)) {
    return false;
  }
  const int room = Space(*w) - 1;
  if (room < 2) return false;
  Event* at = &w->out[w->count];
  int32_t got = 0;
  *status = events_->Run(at, room, &w->t, &got);
  g_event_reads.fetch_add(got, std::memory_order_relaxed);
  if (*status != ZEL_OK) return true;
  if (got == 0) return false;
  w->count += got;
  if (Later(at[got - 1].time, w->t)) {
    w->end = true;
    if (!w->outside) w->count -= 1;
  }
  return true;
}

// The first call of a run: positions the cursor at the window's start.
template <typename Events>
int Reader<Events>::Locate(const kor_time& f, bool* end) {
  const kor_time probe = BelowLimit(f, c_->oldest_seconds) ? kor_time{c_->oldest_seconds, 0} : f;
  int32_t outcome = 0;
  const int status = zel_open_record(c_, &probe, &outcome);
  if (status != ZEL_OK) return status;
  if (outcome == 1) {
    c_->positioned = 1;
    c_->held_end = 1;
    c_->held_sample->time = {0, 0};
    events_->held().time = {0, 0};
    no_history_ = true;
    *end = true;
  }
  return ZEL_OK;
}

// A later call begins with the look-ahead event kept from the call before.
template <typename Events>
int Reader<Events>::TakeHeld(Window* w) {
  if (no_history_) return ZEL_OK;
  const Event& h = events_->held();
  const bool inside = !Earlier(h.time, w->f) && !Later(h.time, w->t);
  if (inside || (Later(h.time, w->t) && w->outside)) {
    const int status = Events::Copy(&w->out[0], h);
    if (status != ZEL_OK) return status;
    w->count = 1;
  }
  if (!inside && Later(h.time, w->t)) w->end = true;
  return ZEL_OK;
}

template <typename Events>
bool Reader<Events>::MarkerDue() const {
  const kor_time& g = c_->boundary_time;
  return c_->boundary_mode != 0 && g.seconds > 0 && !BelowLimit(g, c_->oldest_seconds) &&
         Later(events_->held().time, g);
}

// Files an event into the window: counted inside it (and, with outside,
// after it); before it, on the first call with outside, it becomes the
// before-candidate at out[count], replaced by any later one.
template <typename Events>
int Reader<Events>::Place(Window* w, const Event& e) {
  if (Later(e.time, w->t)) {
    w->end = true;
    return w->outside ? Append(w, e) : ZEL_OK;
  }
  if (!Earlier(e.time, w->f)) return Append(w, e);
  if (!w->first || !w->outside) return ZEL_OK;
  w->candidate = true;
  return Events::Copy(&w->out[w->count], e);
}

// Appends e behind a pending before-candidate (which is then counted). The
// read loop leaves room for both.
template <typename Events>
int Reader<Events>::Append(Window* w, const Event& e) {
  if (w->candidate) {
    w->candidate = false;
    ++w->count;
  }
  if (w->count >= w->room) return ZEL_OK;
  const int status = Events::Copy(&w->out[w->count], e);
  if (status == ZEL_OK) ++w->count;
  return status;
}

// ---- Aggregation --------------------------------------------------------------

struct Sums {
  double total = 0.0;
  double squares = 0.0;
  double weight = 0.0;  // event-weighted: values; time-weighted: seconds
};

struct PeriodState {
  Sums all, group_a, group_b;
  double unusable = 0.0;  // event-weighted: events without a value
  bool have_extremes = false;
  bool have_first = false;
  bool aggregated = false;
};

template <typename Events>
class Aggregator {
 public:
  using Event = typename Events::Event;

  Aggregator(const retrieval_cursor* c, bool time_weighted)
      : kind_(c->value_kind), index_(c->value_index), time_weighted_(time_weighted) {}

  // Aggregates events e[0 .. n-1] into the period [p, u].
  int Add(const Event* e, int n, const kor_time& p, const kor_time& u, PeriodState* s,
          stat_record* r) const;
  void Finish(const kor_time& p, const kor_time& u, PeriodState* s, stat_record* r) const;

 private:
  int Select(const Event& e, Number* out) const { return Events::Select(kind_, index_, e, out); }
  int Interpolate(const kor_time& t, const Event& a, const Event& b, Number* out) const;
  int ValueOf(const Event* e, int n, int i, const kor_time& p, const kor_time& u, Number* v,
              kor_time* tv) const;
  int Segment(const Event* e, int n, int i, const kor_time& u, const Number& v,
              const kor_time& tv, PeriodState* s) const;

  int32_t kind_;
  int32_t index_;
  bool time_weighted_;
};

Sums& GroupOf(int32_t status, PeriodState* s) {
  return (status == 1 || status == 5) ? s->group_b : s->group_a;
}

// The number at t on the straight line from a to b.
template <typename Events>
int Aggregator<Events>::Interpolate(const kor_time& t, const Event& a, const Event& b,
                                    Number* out) const {
  if (!Later(t, a.time)) return Select(a, out);
  if (!Earlier(t, b.time)) return Select(b, out);
  Number va, vb;
  int status = Select(a, &va);
  if (status == ZEL_OK) status = Select(b, &vb);
  if (status != ZEL_OK) return status;
  const double span = kor_time_diff(&b.time, &a.time);
  out->v = va.v + (vb.v - va.v) * kor_time_diff(&t, &a.time) / span;
  out->valid = va.valid && vb.valid;
  return ZEL_OK;
}

// The value event i gives the period and its time: its own number inside
// the period, the value at p or u on the line to its neighbour outside.
template <typename Events>
int Aggregator<Events>::ValueOf(const Event* e, int n, int i, const kor_time& p,
                                const kor_time& u, Number* v, kor_time* tv) const {
  *v = Number{};
  if (Earlier(e[i].time, p)) {
    if (i + 1 >= n || NoValueStatus(e[i + 1].status)) return ZEL_OK;
    *tv = p;
    return Interpolate(p, e[i], e[i + 1], v);
  }
  if (!Later(e[i].time, u)) {
    *tv = e[i].time;
    return Select(e[i], v);
  }
  if (n <= 1 || i == 0 || NoValueStatus(e[i - 1].status)) return ZEL_OK;
  *tv = u;
  return Interpolate(u, e[i - 1], e[i], v);
}

void AddTo(Sums* s, double total, double squares, double weight, bool reset_nan) {
  if (reset_nan && std::isnan(s->total)) s->total = 0.0;
  s->total += total;
  s->squares += squares;
  s->weight += weight;
}

// Time-weighted: the straight segment from event i to event i + 1 (cut at u).
template <typename Events>
int Aggregator<Events>::Segment(const Event* e, int n, int i, const kor_time& u,
                                const Number& v, const kor_time& tv, PeriodState* s) const {
  if (i + 1 >= n || NoValueStatus(e[i + 1].status)) return ZEL_OK;
  const Event& next = e[i + 1];
  Number w;
  kor_time t2 = next.time;
  int status = ZEL_OK;
  if (Later(next.time, u)) {
    t2 = u;
    status = Interpolate(u, e[i], next, &w);
  } else {
    status = Select(next, &w);
  }
  if (status != ZEL_OK || !w.valid) return status;
  const double dt = kor_time_diff(&t2, &tv);
  const double rise = w.v - v.v;
  const double total = (v.v + w.v) / 2.0 * dt;
  const double squares = (rise * rise / 3.0 + rise * v.v + v.v * v.v) * dt;
  AddTo(&s->all, total, squares, dt, dt > 0);
  AddTo(&GroupOf(e[i].status, s), total, squares, dt, dt > 0);
  return ZEL_OK;
}

// The extremes, the first value and the last value.
void RecordValue(const Number& v, const kor_time& tv, PeriodState* s, stat_record* r) {
  if (!s->have_extremes || v.v > r->max_value) {
    r->max_value = v.v;
    r->max_time = tv;
  }
  if (!s->have_extremes || v.v < r->min_value) {
    r->min_value = v.v;
    r->min_time = tv;
  }
  s->have_extremes = true;
  if (!s->have_first) {
    r->first_value = v.v;
    r->first_time = tv;
    s->have_first = true;
  }
  r->last_value = v.v;
  r->last_time = tv;
}

template <typename Events>
int Aggregator<Events>::Add(const Event* e, int n, const kor_time& p, const kor_time& u,
                            PeriodState* s, stat_record* r) const {
  s->aggregated = s->aggregated || n > 0;
  for (int i = 0; i < n; ++i) {
    Number v;
    kor_time tv{0, 0};
    if (!NoValueStatus(e[i].status)) {
      const int status = ValueOf(e, n, i, p, u, &v, &tv);
      if (status != ZEL_OK) return status;
    }
    if (!v.valid) {
      if (!time_weighted_) s->unusable += 1.0;
      continue;
    }
    RecordValue(v, tv, s, r);
    if (!time_weighted_) {
      AddTo(&s->all, v.v, v.v * v.v, 1.0, true);
      AddTo(&GroupOf(e[i].status, s), v.v, v.v * v.v, 1.0, true);
      continue;
    }
    const int status = Segment(e, n, i, u, v, tv, s);
    if (status != ZEL_OK) return status;
  }
  return ZEL_OK;
}

// mean, variance and weight of one set of sums.
struct Moments {
  double mean = 0.0, variance = 0.0, weight = 0.0;
};

Moments EventMoments(const Sums& s) {
  Moments m;
  const double c = s.weight;
  if (c == 0.0) return m;
  m.mean = s.total / c;
  m.variance = c > 1.0 ? std::max(0.0, (s.squares - s.total * s.total / c) / (c - 1.0)) : 0.0;
  m.weight = c;
  return m;
}

Moments TimeMoments(const Sums& s) {
  Moments m;
  const double d = s.weight;
  if (!(d > 0.0)) return m;
  if (std::isnan(s.total)) {
    m.variance = s.squares / d;
  } else {
    m.mean = s.total / d;
    m.variance = (s.squares - s.total * s.total / d) / d;
  }
  m.variance = std::max(0.0, m.variance);
  m.weight = d;
  return m;
}

int QualityLevel(double unusable, double weight) {
  const double f = unusable / (unusable + weight);
  if (f > g_upper.load(std::memory_order_relaxed)) return 2;
  if (f > g_lower.load(std::memory_order_relaxed)) return 1;
  return 0;
}

template <typename Events>
void Aggregator<Events>::Finish(const kor_time& p, const kor_time& u, PeriodState* s,
                                stat_record* r) const {
  const auto moments = time_weighted_ ? TimeMoments : EventMoments;
  const Moments all = moments(s->all), a = moments(s->group_a), b = moments(s->group_b);
  r->mean = all.mean;
  r->variance = all.variance;
  r->weight = all.weight;
  r->mean_a = a.mean;
  r->variance_a = a.variance;
  r->weight_a = a.weight;
  r->mean_b = b.mean;
  r->variance_b = b.variance;
  r->weight_b = b.weight;
  r->total = s->all.total;
  r->total_a = s->group_a.total;
  r->total_b = s->group_b.total;
  if (!time_weighted_) {
    r->unusable = s->unusable;
  } else if (s->all.weight > 0.0) {
    r->unusable = kor_time_diff(&u, &p) - s->all.weight;
  }
  if (r->max_value == r->min_value) r->variance = r->variance_a = r->variance_b = 0.0;
  if (r->weight != 0.0) r->quality_level = QualityLevel(r->unusable, r->weight);
  if (std::isnan(r->total)) r->total = 0.0;
}

// Clears a record's value fields before a period is aggregated into it.
void ClearRecord(stat_record* r) {
  const kor_time period_time = r->period_time;
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->period_time = period_time;
  r->quality_level = 2;
  r->reserved_176 = -1;
}

// ---- The run --------------------------------------------------------------------

template <typename Events>
class StatisticsRun {
 public:
  using Event = typename Events::Event;

  StatisticsRun(retrieval_cursor* c, Events* events, bool time_weighted, Event* buffer)
      : reader_(c, events), aggregator_(c, time_weighted), time_weighted_(time_weighted),
        buffer_(buffer) {}

  // Aggregates the period [p, u] into *r.
  int Period(const kor_time& p, const kor_time& u, stat_record* r);

 private:
  int Fill(const kor_time& f, const kor_time& t, int* n, bool* end);
  int Keep(int n, const kor_time& t);

  Reader<Events> reader_;
  Aggregator<Events> aggregator_;
  bool time_weighted_;
  Event* buffer_;
  int kept_ = 0;  // events carried over at the front of the buffer
};

template <typename Events>
int StatisticsRun<Events>::Period(const kor_time& p, const kor_time& u, stat_record* r) {
  ClearRecord(r);
  PeriodState state;
  const kor_time t = time_weighted_ ? u : Minus(u, kOneMicrosecond);
  kor_time f = p;
  if (kept_ > 0) f = std::max(p, Plus(buffer_[kept_ - 1].time, kOneMicrosecond), Earlier);
  bool end = false;
  while (!end) {
    int n = 0;
    int status = Fill(f, t, &n, &end);
    if (status == ZEL_OK) status = aggregator_.Add(buffer_, n, p, u, &state, r);
    if (status != ZEL_OK) return status;
    if (!end) f = Plus(buffer_[n - 1].time, kOneMicrosecond);
    status = Keep(n, t);
    if (status != ZEL_OK) return status;
  }
  if (state.aggregated) aggregator_.Finish(p, u, &state, r);
  return ZEL_OK;
}

// Fills the buffer behind the kept events: *n events in all.
template <typename Events>
int StatisticsRun<Events>::Fill(const kor_time& f, const kor_time& t, int* n, bool* end) {
  *n = kept_;
  if (time_weighted_ && kept_ > 0 && !Earlier(buffer_[kept_ - 1].time, t)) {
    *end = true;  // the kept events reach past the window already
    return ZEL_OK;
  }
  int got = 0;
  const int status =
      reader_.Read(f, t, time_weighted_, kBufferSamples - kept_, buffer_ + kept_, &got, end);
  if (status != ZEL_OK) return status;
  *n = kept_ + got;
  if (got == 0) *end = true;  // nothing more can come for this window
  return ZEL_OK;
}

// Time-weighted: the last event stays for the next fill or period, or the
// last two when the last one lies after the window.
template <typename Events>
int StatisticsRun<Events>::Keep(int n, const kor_time& t) {
  int keep = 0;
  if (time_weighted_ && n > 0) keep = (n >= 2 && Later(buffer_[n - 1].time, t)) ? 2 : 1;
  for (int i = 0; i < keep; ++i) {
    const int from = n - keep + i;
    if (from == i) continue;
    const int status = Events::Copy(&buffer_[i], buffer_[from]);
    if (status != ZEL_OK) return status;
  }
  kept_ = keep;
  return ZEL_OK;
}

// ---- The frame ---------------------------------------------------------------------

struct Arguments {
  const kor_time* alignment;
  const kor_time* start;
  const kor_time* end;
  const kor_time* period;
  bool local_time;
  bool time_weighted;
  int32_t max_periods;
};

// The periods of the grid, one after the other.
template <typename Events>
int RunGrid(StatisticsRun<Events>* run, const Arguments& a, stat_record* records, int32_t* count) {
  Grid grid(*a.period, a.local_time);
  kor_time p{0, 0}, u{0, 0};
  grid.First(a.alignment, *a.start, &p, &u);
  records[0].period_time = p;
  while (*count < a.max_periods && Earlier(p, *a.end)) {
    stat_record* r = &records[*count + 1];
    r->period_time = u;
    const int status = run->Period(p, u, r);
    if (status != ZEL_OK) return status;
    grid.Next(&p, &u);
    ++*count;
  }
  return ZEL_OK;
}

int RunPeriods(retrieval_cursor* c, const Arguments& a, int32_t data_type, stat_record* records,
               int32_t* count) {
  int status = kor_build_samples(data_type, 1, &c->held_sample);
  if (status != ZEL_OK) return status;
  LeafNumber leaf;
  if (g_fast_path.load(std::memory_order_relaxed) && leaf.Prepare(c)) {
    g_fast_runs.fetch_add(1, std::memory_order_relaxed);
    Light buffer[kBufferSamples];
    LightEvents events(c, leaf, data_type);
    StatisticsRun<LightEvents> run(c, &events, a.time_weighted, buffer);
    return RunGrid(&run, a, records, count);
  }
  SampleBuffer buffer{nullptr, SampleFree{0}}, marker{nullptr, SampleFree{0}};
  status = BuildWork(data_type, kBufferSamples, &buffer);
  if (status == ZEL_OK) status = BuildWork(data_type, 1, &marker);
  if (status != ZEL_OK) return status;
  SampleEvents events(c, marker.get());
  StatisticsRun<SampleEvents> run(c, &events, a.time_weighted, buffer.get());
  return RunGrid(&run, a, records, count);
}

bool PositivePeriod(const kor_time& t) { return Micros(t) > 0; }

}  // namespace

int64_t StatisticsEventReads() { return g_event_reads.load(std::memory_order_relaxed); }

void StatisticsFastPath(bool on) { g_fast_path.store(on, std::memory_order_relaxed); }

int64_t StatisticsFastRuns() { return g_fast_runs.load(std::memory_order_relaxed); }

void StatisticsResetThresholds() {
  g_upper.store(0.0, std::memory_order_relaxed);
  g_lower.store(0.0, std::memory_order_relaxed);
}

}  // namespace zel

extern "C" int zel_get_statistics(int repository, int point_id, const kor_time* alignment,
                                  const kor_time* start, const kor_time* end,
                                  const kor_time* period, int local_time, int data_type,
                                  int weighting, int step, int value_kind, int value_index,
                                  int max_periods, const kor_sample* trailing,
                                  int trailing_count, stat_record** records, int* count,
                                  int oldest) {
  using namespace zel;
  if (records != nullptr) *records = nullptr;
  if (count != nullptr) *count = 0;
  int status = CheckQueryTarget(repository);
  if (status != ZEL_OK) return status;
  if (records == nullptr || count == nullptr || start == nullptr || end == nullptr ||
      period == nullptr || !PositivePeriod(*period) || max_periods < 0 ||
      (trailing_count > 0 && trailing == nullptr)) {
    return ZEL_BAD_ARGUMENT;
  }
  CursorSettings settings;
  settings.repository = repository;
  settings.point_id = point_id;
  settings.step_mode = step;
  settings.trailing = trailing;
  settings.trailing_count = trailing_count;
  settings.oldest_seconds = oldest;
  settings.boundary_mode = 1;
  settings.value_kind = value_kind;
  settings.value_index = value_index;
  retrieval_cursor cursor;
  status = PrepareCursor(&cursor, settings, data_type);
  if (status != ZEL_OK) return status;
  CursorCleanup cleanup(&cursor);
  const size_t bytes = (static_cast<size_t>(max_periods) + 1) * sizeof(stat_record);
  RecordArray array(static_cast<stat_record*>(std::malloc(bytes)));
  if (array == nullptr) return ZEL_NO_ROOM;
  std::memset(static_cast<void*>(array.get()), 0, bytes);
  const Arguments arguments{alignment, start, end, period, local_time == 1, weighting != 0,
                            max_periods};
  int32_t done = 0;
  auto reset = [&] {
    std::memset(static_cast<void*>(array.get()), 0, bytes);
    done = 0;
  };
  status = RunStable(&cursor, kWatchQuery, reset,
                     [&] { return RunPeriods(&cursor, arguments, data_type, array.get(), &done); });
  *count = done;
  if (status != ZEL_OK) return status;
  *records = array.release();
  return ZEL_OK;
}

extern "C" void zel_qlevel_threshold(double lower, double upper) {
  zel::g_upper.store(upper > 0.0 ? upper : zel::kDefaultUpper, std::memory_order_relaxed);
  zel::g_lower.store(lower > 0.0 ? lower : zel::kDefaultLower, std::memory_order_relaxed);
}
