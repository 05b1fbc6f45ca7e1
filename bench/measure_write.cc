// Writing values: zel_put_value into the event queue against SQLite inserts
// of the same values.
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
// after its stored history.
std::vector<Value> ValuesToWrite(const Dataset& data, int count) {
  std::vector<Value> values(static_cast<size_t>(count));
  for (int w = 0; w < count; ++w) {
    const int id = Dataset::PointId(w % data.points());
    values[w] = Value{id, data.At(id, data.events_per_point() + w / data.points())};
  }
  return values;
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
  std::sort(batch.begin(), batch.end(), [](const Value& a, const Value& b) {
    if (a.point_id != b.point_id) return a.point_id < b.point_id;
    return Micros(a.event.time) < Micros(b.event.time);
  });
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
  Measure m{"value_writing", "values/s"};
  const int count = ctx.quick ? 100000 : 1000000;
  const std::vector<Value> values = ValuesToWrite(*ctx.data, count);
  Digest expected, queued, stored;
  for (const Value& v : values) expected.Add(Dataset::View(v.point_id, v.event));

  SampleArray float_sample(ctx.float_type, 1), group_sample(ctx.group_type, 1);
  QueueConsumer consumer(ctx.repository, ctx.float_type, ctx.group_type);
  int status = float_sample.status() != 0 ? float_sample.status() : group_sample.status();
  int64_t queued_bytes = 0;
  SectionTimer lib, sql;
  int rc = SQLITE_OK;
  for (size_t from = 0; from < values.size() && status == 0 && rc == SQLITE_OK; from += kWriteBatch) {
    const size_t to = std::min(values.size(), from + kWriteBatch);
    lib.Begin();
    status = PutBatch(ctx, values, from, to, float_sample.get(), group_sample.get());
    lib.End();
    if (status == 0) status = consumer.Drain(&queued, &queued_bytes);
    const std::vector<Value> batch = KeyOrdered(values, from, to);
    sql.Begin();
    rc = InsertBatch(*ctx.sqlite, batch);
    sql.End();
  }
  // The group sample points at a value's payload: detach it before the free.
  if (group_sample.status() == 0) {
    group_sample[0].value.value.group[1].count = 0;
    group_sample[0].value.value.group[1].value.bytes = nullptr;
  }
  if (status != 0) {
    m.failed = true;
    m.check = "zel_put_value / consumer: " + std::to_string(status);
    return m;
  }
  if (rc == SQLITE_OK) rc = WrittenRows(ctx, &stored);
  if (rc != SQLITE_OK) {
    m.failed = true;
    m.check = "sqlite: " + ctx.sqlite->LastError();
    return m;
  }
  m.library = count / lib.total();
  m.sqlite = count / sql.total();
  if (ctx.memory_copy_bytes_per_second > 0 && queued_bytes > 0) {
    m.limit = ctx.memory_copy_bytes_per_second / (static_cast<double>(queued_bytes) / count);
  }
  if (queued != expected || stored != expected) {
    m.failed = true;
    m.check = "digest differs: queue " + std::to_string(queued.count()) + " values, sqlite " +
              std::to_string(stored.count());
  } else {
    m.check = std::to_string(count) + " values agree (queue consumer and sqlite)";
  }
  return m;
}

}  // namespace zel::bench
