// Queueing values: zel_put_value into the event queue against SQLite
// inserts of the same values. What the library's side measures is the copy
// into the shared queue (a consumer takes it empty between batches,
// untimed); filing the queued values is the archiving process's work, which
// an end-to-end measure of its own covers.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "bench/measures.h"
#include "bench/queue_consumer.h"
#include "bench/samples.h"
#include "zeluser.h"

namespace zel::bench {
namespace {

// Values per batch: one event-queue lock (and one SQLite transaction) each.
constexpr int kWriteBatch = 1000;

struct Value {
  int point_id;
  Event event;
};

// The values to write: round robin over the points, each point's continuing
// after its stored history (and after the values of earlier repeats).
std::vector<Value> ValuesToWrite(const Dataset& data, int count, int first) {
  std::vector<Value> values(static_cast<size_t>(count));
  for (int w = 0; w < count; ++w) {
    const int id = Dataset::PointId(w % data.points());
    values[w] = Value{id, data.At(id, data.events_per_point() + first + w / data.points())};
  }
  return values;
}

bool KeyLess(const Value& a, const Value& b) {
  if (a.point_id != b.point_id) return a.point_id < b.point_id;
  return Micros(a.event.time) < Micros(b.event.time);
}

// Queues values [from, to) under one hold of the event-queue lock.
int PutBatch(const BenchContext& ctx, const std::vector<Value>& values, size_t from, size_t to,
             kor_sample* float_sample, kor_sample* group_sample) {
  if (zel_lock_rep_queue(ctx.repository) != 0) return -2105;
  int status = 0;
  for (size_t k = from; k < to && status == 0; ++k) {
    const Value& v = values[k];
    kor_sample* s = Dataset::IsGroupPoint(v.point_id) ? group_sample : float_sample;
    FillSample(v.point_id, v.event, s);
    status = zel_put_value(ctx.repository, v.point_id, 0, nullptr, s, 0);
  }
  zel_unlock_rep_queue(ctx.repository);
  return status;
}

// SQLite takes each batch in key order (point, time), its fastest; the
// values are sorted before the timing starts.
std::vector<Value> KeyOrdered(const std::vector<Value>& values, size_t from, size_t to) {
  std::vector<Value> batch(values.begin() + static_cast<std::ptrdiff_t>(from),
                           values.begin() + static_cast<std::ptrdiff_t>(to));
  std::sort(batch.begin(), batch.end(), KeyLess);
  return batch;
}

int InsertBatch(SqliteStore& db, const std::vector<Value>& batch) {
  int rc = db.Begin();
  for (size_t k = 0; k < batch.size() && rc == SQLITE_OK; ++k) rc = db.Insert(batch[k].point_id, batch[k].event);
  if (rc == SQLITE_OK) rc = db.Commit();
  return rc;
}

// The written rows as SQLite holds them.
int WrittenRows(const BenchContext& ctx, Digest* d) {
  std::vector<Row> rows;
  for (int p = 0; p < ctx.data->points(); ++p) {
    const int id = Dataset::PointId(p);
    const int64_t from = Micros(ctx.data->TimeOf(id, ctx.data->events_per_point()));
    const int rc = ctx.sqlite->Range(id, from, INT64_MAX, &rows);
    if (rc != SQLITE_OK) return rc;
    for (const Row& r : rows) d->Add(r.View(id));
  }
  return SQLITE_OK;
}

}  // namespace

Measure MeasureValueWriting(const BenchContext& ctx) {
  Measure m{"value_queueing", "values/s"};
  const int count = ctx.quick ? 100000 : 1000000;
  const int per_point = (count + ctx.data->points() - 1) / ctx.data->points();
  SampleArray float_sample(ctx.float_type, 1), group_sample(ctx.group_type, 1);
  QueueConsumer consumer(ctx.repository, ctx.float_type, ctx.group_type);
  int status = float_sample.status() != 0 ? float_sample.status() : group_sample.status();
  int64_t queued_bytes = 0;
  Rates lib, sql;
  // In queue order for the consumer; in key order (as SQLite returns them)
  // for the rows, all repeats together.
  Digest stored, stored_expected;
  std::vector<Value> all;
  std::string why;
  for (int r = 0; r < kRepeats && status == 0 && why.empty(); ++r) {
    const std::vector<Value> values = ValuesToWrite(*ctx.data, count, r * per_point);
    all.insert(all.end(), values.begin(), values.end());
    Digest expected, queued;
    for (const Value& v : values) expected.Add(Dataset::View(v.point_id, v.event));
    SectionTimer lib_timer, sql_timer;
    int rc = SQLITE_OK;
    queued_bytes = 0;
    for (size_t from = 0; from < values.size() && status == 0 && rc == SQLITE_OK; from += kWriteBatch) {
      const size_t to = std::min(values.size(), from + kWriteBatch);
      lib_timer.Begin();
      status = PutBatch(ctx, values, from, to, float_sample.get(), group_sample.get());
      lib_timer.End();
      if (status == 0) status = consumer.Drain(&queued, &queued_bytes);
      const std::vector<Value> batch = KeyOrdered(values, from, to);
      sql_timer.Begin();
      rc = InsertBatch(*ctx.sqlite, batch);
      sql_timer.End();
    }
    if (status != 0) {
      why = "zel_put_value / consumer: " + std::to_string(status);
    } else if (rc != SQLITE_OK) {
      why = "sqlite: " + ctx.sqlite->LastError();
    } else if (queued != expected) {
      why = "digest differs: queue " + std::to_string(queued.count()) + " values";
    } else {
      lib.Add(count / lib_timer.total());
      sql.Add(count / sql_timer.total());
    }
  }
  // The group sample points at a value's payload: detach it before the free.
  if (group_sample.status() == 0) {
    group_sample[0].value.value.group[1].count = 0;
    group_sample[0].value.value.group[1].value.bytes = nullptr;
  }
  if (why.empty() && WrittenRows(ctx, &stored) != SQLITE_OK) why = "sqlite: " + ctx.sqlite->LastError();
  std::stable_sort(all.begin(), all.end(), KeyLess);
  for (const Value& v : all) stored_expected.Add(Dataset::View(v.point_id, v.event));
  if (why.empty() && stored != stored_expected) {
    why = "digest differs: sqlite " + std::to_string(stored.count()) + " values";
  }
  if (!why.empty()) {
    m.failed = true;
    m.check = why;
    return m;
  }
  SetSide(lib, &m.library, &m.library_spread);
  SetSide(sql, &m.sqlite, &m.sqlite_spread);
  if (ctx.memory_copy_bytes_per_second > 0 && queued_bytes > 0) {
    m.limit = ctx.memory_copy_bytes_per_second / (static_cast<double>(queued_bytes) / count);
  }
  m.check = std::to_string(count) + " values agree per repeat (queue consumer and sqlite); "
            "the library side is queueing (a copy into shared memory), not filing";
  return m;
}

}  // namespace zel::bench
