// zel_get_columns: the columnar bulk read (include/zelcolumns.h,
// docs/queries.md). The stored events of a range, as retrieval type 4
// without flags reads them, written as times, numbers and statuses.
//
// Most events take the short way: a run of the record's events
// (archive/record_run.h) hands each event's header fields and value bytes
// over, and the number is loaded straight from the bytes when the selected
// element sits at a fixed place in the value (no array before it), after
// the decoder has checked that the bytes hold the whole value (so that an
// event the decode of a sample would refuse is refused here too). Every
// other event (another map, a payload in arc.byte, a number behind an
// array, the reader's steps between records) is read into a work sample of
// the data type and its number taken by the selector.
#include "zelcolumns.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "archive/cursor.h"
#include "archive/engine.h"
#include "archive/record_run.h"
#include "data/value_decoder.h"
#include "platform/kor/kor_time_inline.h"
#include "query/query.h"
#include "query/work_samples.h"
#include "zeluser.h"

namespace zel {
namespace {

constexpr int32_t kStatusIndex = -3;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


// The element's own number (kind ZEL_COLUMN_NATURAL); false for an element
// that holds no single number.
bool NaturalNumber(const kor_data_element& e, double* number) {
  switch (e.type) {
    case KOR_TYPE_CHAR:
    case KOR_TYPE_BYTE:
    case KOR_TYPE_SHORT:
    case KOR_TYPE_INT:
    case KOR_TYPE_LONG:
      *number = e.value.i;
      return true;
    case KOR_TYPE_FLOAT:
      *number = e.value.f;
      return true;
    case KOR_TYPE_DOUBLE:
      *number = e.value.d;
      return true;
    case KOR_TYPE_BITS: {
      const uint32_t bits = e.count >= 32 ? 0xFFFFFFFFu : (1u << (e.count > 0 ? e.count : 0)) - 1u;
      *number = static_cast<double>(static_cast<uint32_t>(e.value.i) & bits);
      return true;
    }
    default:
      return false;
  }
}

// The number of a sample by the call's selector; 12 when it does not fit.
int SampleNumber(int32_t kind, int32_t index, const kor_sample& s, double* number) {
  if (kind != ZEL_COLUMN_NATURAL || index == kStatusIndex) {
    int32_t invalid = 0;
    const int status = SelectValue(kind == ZEL_COLUMN_NATURAL ? -1 : kind, index, s, number, &invalid);
    if (status == ZEL_OK && invalid != 0 && index != kStatusIndex) *number = kNaN;
    return status;
  }
  const kor_data_element* e = &s.value;
  if (index >= 0) {
    if (e->type != KOR_TYPE_GROUP || e->value.group == nullptr || index >= std::abs(e->count)) {
      return ZEL_BAD_ARGUMENT;
    }
    e = &e->value.group[index];
  }
  return NaturalNumber(*e, number) ? ZEL_OK : ZEL_BAD_ARGUMENT;
}

// The columns of one call and where the next event goes.
struct Columns {
  int64_t* times;
  double* values;
  int32_t* statuses;
  int32_t max;
  int32_t count = 0;
  kor_time last{0, 0};  // time of the last event written
};

class ColumnRead {
 public:
  ColumnRead(retrieval_cursor* c, int32_t data_type, int32_t kind, int32_t index, kor_sample* work,
             const kor_time& from, const kor_time& to, Columns* out)
      : c_(c), data_type_(data_type), kind_(kind), index_(index), work_(work), from_(from),
        to_(to), out_(out) {
    direct_ = index != kStatusIndex && c->decoder.FixedLeaf(index, &leaf_);
    if (direct_) rule_ = RuleFor(leaf_, kind);
  }

  // Reads until max events are written, the range ends or the history
  // does (*done then).
  int Run(bool* done);

 private:
  // One event: written when inside the range; *past once it lies after it.
  void Put(const kor_time& t, int32_t status, double number) {
    Columns& o = *out_;
    if (o.times != nullptr) o.times[o.count] = Micros(t);
    if (o.values != nullptr) o.values[o.count] = number;
    if (o.statuses != nullptr) o.statuses[o.count] = status;
    o.last = t;
    ++o.count;
  }
  int TakeRun(const RunEvent& e);
  int TakeSample();

  // How a directly loaded leaf becomes its number: the common cases
  // inline, the rest through the selector on the leaf's element.
  enum class Rule { kSelector, kInt, kFloat, kFloatChecked, kDouble, kDoubleChecked };
  static Rule RuleFor(const ValueDecoder::Leaf& leaf, int32_t kind) {
    const bool natural = kind == ZEL_COLUMN_NATURAL;
    switch (leaf.type) {
      case KOR_TYPE_CHAR:
      case KOR_TYPE_BYTE:
      case KOR_TYPE_SHORT:
      case KOR_TYPE_INT:
      case KOR_TYPE_LONG:
        return natural ? Rule::kInt : Rule::kSelector;
      case KOR_TYPE_FLOAT:
        return natural ? Rule::kFloat : kind <= -1 && kind >= -7 ? Rule::kFloatChecked : Rule::kSelector;
      case KOR_TYPE_DOUBLE:
        return natural ? Rule::kDouble : kind <= -8 ? Rule::kDoubleChecked : Rule::kSelector;
      default:
        return Rule::kSelector;
    }
  }
  int LeafNumber(uint64_t raw, int32_t status, double* number) const;

  retrieval_cursor* c_;
  int32_t data_type_;
  int32_t kind_;
  int32_t index_;
  kor_sample* work_;
  kor_time from_, to_;
  Columns* out_;
  bool direct_ = false;
  ValueDecoder::Leaf leaf_{};
  Rule rule_ = Rule::kSelector;
  bool past_ = false;  // an event after the range was read
};

int ColumnRead::LeafNumber(uint64_t raw, int32_t status, double* number) const {
  switch (rule_) {
    case Rule::kInt: {
      int32_t i;
      std::memcpy(&i, &raw, 4);
      *number = i;
      return ZEL_OK;
    }
    case Rule::kFloat:
    case Rule::kFloatChecked: {
      float f;
      std::memcpy(&f, &raw, 4);
      *number = f;
      if (rule_ == Rule::kFloatChecked && !std::isfinite(f)) *number = kNaN;
      return ZEL_OK;
    }
    case Rule::kDouble:
    case Rule::kDoubleChecked: {
      std::memcpy(number, &raw, 8);
      if (rule_ == Rule::kDoubleChecked && InvalidAsFloat(*number)) *number = kNaN;
      return ZEL_OK;
    }
    case Rule::kSelector:
      break;
  }
  kor_sample s{};
  s.status = status;
  s.value.type = leaf_.type;
  s.value.count = leaf_.count;
  std::memcpy(s.value.value.raw, &raw, 8);
  return SampleNumber(kind_, -1, s, number);
}

// An event of a run: its number from the bytes when it can be loaded
// directly, else through the work sample.
int ColumnRead::TakeRun(const RunEvent& e) {
  if (kor_inline::TimeGt(&e.time, &to_)) {
    past_ = true;
    return ZEL_OK;
  }
  if (kor_inline::TimeLt(&e.time, &from_)) return ZEL_OK;
  double number = 0;
  if (index_ == kStatusIndex) {
    number = e.status;
  } else if (direct_ && c_->decoder.Fits(e.value, e.length)) {
    const int status = LeafNumber(ValueDecoder::LoadLeaf(leaf_, e.value, e.length), e.status, &number);
    if (status != ZEL_OK) return status;
  } else {
    work_->time = e.time;
    work_->status = e.status;
    work_->substatus = e.substatus;
    int status = c_->decoder.Decode(c_->map_buffer, e.value, e.length, &work_->value);
    if (status != ZEL_OK) {
      zel_debug_print("zel_read_event_record: zel_read_sample 1: repnum %d, arcnum %d, "
                      "pointid = %d, error = %d\n", c_->repository + 1, c_->fileset + 1,
                      c_->point_id, status);
      return status;
    }
    status = SampleNumber(kind_, index_, *work_, &number);
    if (status != ZEL_OK) return status;
  }
  Put(e.time, e.status, number);
  return ZEL_OK;
}

// The event the reader delivered into the work sample.
int ColumnRead::TakeSample() {
  if (kor_inline::TimeGt(&work_->time, &to_)) {
    past_ = true;
    return ZEL_OK;
  }
  if (kor_inline::TimeLt(&work_->time, &from_)) return ZEL_OK;
  double number = 0;
  const int status = SampleNumber(kind_, index_, *work_, &number);
  if (status != ZEL_OK) return status;
  Put(work_->time, work_->status, number);
  return ZEL_OK;
}

int ColumnRead::Run(bool* done) {
  *done = false;
  int32_t outcome = 1;
  int s = zel_open_record(c_, &from_, &outcome);
  if (s != ZEL_OK) {
    zel_debug_print("zel_get_columns: zel_open_record: error %d\n", s);
    return s;
  }
  if (outcome == 1) {
    *done = true;
    return ZEL_OK;
  }
  int32_t eof = 0;
  while (eof == 0 && !past_ && out_->count < out_->max) {
    int32_t got = 0;
    s = RecordRun(
        c_, data_type_, out_->max - out_->count, &to_,
        [this](const RunEvent& e) { return TakeRun(e); }, &got, &eof);
    if (s == ZEL_OK && got == 0) {
      s = zel_read_event_record(c_, work_, &eof);
      if (s == ZEL_OK) s = TakeSample();
    }
    if (s != ZEL_OK) {
      zel_debug_print("zel_get_columns: zel_read_event_record: repnum %d, arcnum %d, "
                      "pointid = %d, error = %d\n", c_->repository + 1, c_->fileset + 1,
                      c_->point_id, s);
      return s;
    }
  }
  *done = eof != 0 || past_;
  return ZEL_OK;
}

}  // namespace
}  // namespace zel

extern "C" int zel_get_columns(int repository, int point_id, int data_type, int value_kind,
                               int value_index, const kor_time* start, const kor_time* end,
                               int max, int64_t* times, double* values, int32_t* statuses,
                               int* count, zel_column_cursor* cursor) {
  using namespace zel;
  if (count != nullptr) *count = 0;
  int s = CheckQueryTarget(repository);
  if (s != ZEL_OK) return s;
  if (start == nullptr || end == nullptr || count == nullptr || max < 1) return ZEL_BAD_ARGUMENT;
  if (cursor != nullptr && cursor->started != 0 && cursor->done != 0) return ZEL_OK;
  kor_time from = *start;
  if (cursor != nullptr && cursor->started != 0) {
    const kor_time next = FromMicros(cursor->next);
    if (kor_inline::TimeGt(&next, &from)) from = next;
  }
  const kor_time to = *end;
  CursorSettings settings;
  settings.repository = repository;
  settings.point_id = point_id;
  settings.value_kind = value_kind;
  settings.value_index = value_index;
  retrieval_cursor c;
  s = PrepareCursor(&c, settings, data_type);
  if (s != ZEL_OK) return s;
  CursorCleanup cleanup(&c);
  WorkSamples work;
  s = work.Build(data_type, 1);
  if (s != ZEL_OK) return s;
  double probe = 0;
  if (SampleNumber(value_kind, value_index, *work.at(0), &probe) != ZEL_OK) return ZEL_BAD_ARGUMENT;
  Columns columns{times, values, statuses, max};
  bool done = false;
  s = RunStable(&c, kWatchQuery, [&] { columns.count = 0; }, [&] {
    ColumnRead read(&c, data_type, value_kind, value_index, work.at(0), from, to, &columns);
    return read.Run(&done);
  });
  *count = columns.count;
  if (cursor != nullptr) {
    cursor->started = 1;
    cursor->next = columns.count > 0 ? Micros(columns.last) + 1 : Micros(from);
    cursor->done = s == ZEL_OK && done ? 1 : 0;
  }
  return s;
}
