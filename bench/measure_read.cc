// Reading stored events: whole histories, short windows, point-in-time
// lookups.
#include <algorithm>
#include <string>
#include <vector>

#include "bench/measures.h"
#include "bench/samples.h"

namespace zel::bench {
namespace {

constexpr int kWindowEvents = 100;
constexpr int kWindowCapacity = 128;

// The two sample arrays of a read (one per data type).
struct OutputArrays {
  OutputArrays(const BenchContext& ctx, int capacity)
      : floats(ctx.float_type, capacity), groups(ctx.group_type, capacity) {}
  int status() const { return floats.status() != 0 ? floats.status() : groups.status(); }
  SampleArray& For(int point_id) { return Dataset::IsGroupPoint(point_id) ? groups : floats; }

  SampleArray floats;
  SampleArray groups;
};

// Stored events of a point in [start, end] (type 4, no flags) into out.
int LibraryActuals(const BenchContext& ctx, int point_id, const kor_time& start,
                   const kor_time& end, SampleArray& out, int* count) {
  return zel_get_events(ctx.repository, point_id, 0, 0, &start, &end, nullptr, 0, 4, 0, 0,
                              out.count(), count, out.get(), nullptr, 0, 0);
}

void AddSamples(int point_id, SampleArray& out, int count, Digest* d) {
  for (int k = 0; k < count; ++k) d->Add(SampleView(point_id, out[k]));
}

void AddRows(int point_id, const std::vector<Row>& rows, Digest* d) {
  for (const Row& r : rows) d->Add(r.View(point_id));
}

std::string Compare(const Digest& lib, const Digest& sql) {
  if (lib != sql) {
    return "digest differs: library " + std::to_string(lib.count()) + " events, sqlite " +
           std::to_string(sql.count());
  }
  return std::to_string(lib.count()) + " events agree";
}

void Fail(Measure* m, const std::string& why) {
  m->failed = true;
  m->check = why;
}

// Which window or lookup a query of the measure asks for.
struct Probe {
  int point_id;
  int index;  // first event of a window / second of a lookup
  int microseconds;
};

std::vector<Probe> Probes(const BenchContext& ctx, int n, int index_range, uint64_t salt) {
  Random r(ctx.seed ^ salt);
  std::vector<Probe> probes(static_cast<size_t>(n));
  for (Probe& p : probes) {
    p.point_id = Dataset::PointId(r.Below(ctx.data->points()));
    p.index = r.Below(index_range);
    p.microseconds = r.Below(1000000);
  }
  return probes;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[k];
}

}  // namespace

std::vector<Measure> MeasureRangeRead(const BenchContext& ctx) {
  Measure m{"range_read", "events/s"};
  if (ctx.page_cache_events_per_second > 0) m.limit = ctx.page_cache_events_per_second;
  const Dataset& data = *ctx.data;
  const int n = data.events_per_point();
  Digest lib_digest, sql_digest;
  SectionTimer lib, sql;
  std::vector<Row> rows;
  OutputArrays out(ctx, n + 8);
  bool lib_ok = out.status() == 0;
  if (!lib_ok) Fail(&m, "kor_build_samples: " + std::to_string(out.status()));
  for (int p = 0; p < data.points(); ++p) {
    const int id = Dataset::PointId(p);
    const kor_time start = data.TimeOf(id, 0), end = data.TimeOf(id, n - 1);
    if (lib_ok) {
      int count = 0;
      lib.Begin();
      const int status = LibraryActuals(ctx, id, start, end, out.For(id), &count);
      lib.End();
      if (status != 0) {
        Fail(&m, "zel_get_events type 4: " + std::to_string(status));
        lib_ok = false;
      }
      AddSamples(id, out.For(id), count, &lib_digest);
    }
    sql.Begin();
    const int rc = ctx.sqlite->Range(id, Micros(start), Micros(end), &rows);
    sql.End();
    if (rc != SQLITE_OK) Fail(&m, "sqlite: " + ctx.sqlite->LastError());
    AddRows(id, rows, &sql_digest);
  }
  const double events = static_cast<double>(data.size().events());
  if (!m.failed) m.sqlite = events / sql.total();
  if (lib_ok && !m.failed) {
    m.library = events / lib.total();
    m.check = Compare(lib_digest, sql_digest);
    if (lib_digest != sql_digest) m.failed = true;
    if (sql_digest.count() != static_cast<uint64_t>(data.size().events())) {
      Fail(&m, std::to_string(sql_digest.count()) + " events read, " +
                   std::to_string(data.size().events()) + " stored");
    }
  }
  return {m};
}

std::vector<Measure> MeasureShortWindows(const BenchContext& ctx) {
  Measure q{"short_windows", "queries/s"};
  Measure e{"short_window_events", "events/s"};
  const int windows = ctx.quick ? 2000 : 10000;
  const std::vector<Probe> probes =
      Probes(ctx, windows, ctx.data->events_per_point() - kWindowEvents + 1, 0x77696e646f77ull);
  Digest lib_digest, sql_digest;
  SectionTimer lib, sql;
  std::vector<Row> rows;
  OutputArrays out(ctx, kWindowCapacity);
  bool lib_ok = out.status() == 0;
  if (!lib_ok) Fail(&q, "kor_build_samples: " + std::to_string(out.status()));
  for (size_t k = 0; k < probes.size(); ++k) {
    const Probe& pr = probes[k];
    // Seconds base + index ... base + index + 99 hold exactly 100 events.
    const kor_time start{kBaseSeconds + pr.index, 0};
    const kor_time end{kBaseSeconds + pr.index + kWindowEvents - 1, 999999};
    if (lib_ok) {
      int count = 0;
      lib.Begin();
      const int status = LibraryActuals(ctx, pr.point_id, start, end, out.For(pr.point_id), &count);
      lib.End();
      if (status != 0) {
        Fail(&q, "zel_get_events type 4: " + std::to_string(status) + " (window " +
                     std::to_string(k) + ", point " + std::to_string(pr.point_id) + ")");
        lib_ok = false;
      }
      AddSamples(pr.point_id, out.For(pr.point_id), count, &lib_digest);
    }
    sql.Begin();
    const int rc = ctx.sqlite->Range(pr.point_id, Micros(start), Micros(end), &rows);
    sql.End();
    if (rc != SQLITE_OK) Fail(&q, "sqlite: " + ctx.sqlite->LastError());
    AddRows(pr.point_id, rows, &sql_digest);
  }
  const double events = static_cast<double>(sql_digest.count());
  if (!q.failed) {
    q.sqlite = windows / sql.total();
    e.sqlite = events / sql.total();
  }
  if (lib_ok && !q.failed) {
    q.library = windows / lib.total();
    e.library = events / lib.total();
    q.check = Compare(lib_digest, sql_digest);
    if (lib_digest != sql_digest ||
        sql_digest.count() != static_cast<uint64_t>(windows) * kWindowEvents) {
      q.failed = true;
    }
  }
  e.failed = q.failed;
  e.check = "(as short_windows)";
  return {q, e};
}

std::vector<Measure> MeasurePointInTime(const BenchContext& ctx) {
  Measure q{"point_in_time", "queries/s"};
  Measure p50{"point_latency_p50", "us", false};
  Measure p99{"point_latency_p99", "us", false};
  const int lookups = ctx.quick ? 20000 : 100000;
  // Seconds 1 ... events_per_point: always after the point's first event.
  const std::vector<Probe> probes =
      Probes(ctx, lookups, ctx.data->events_per_point(), 0x706f696e74ull);
  Digest lib_digest, sql_digest;
  SectionTimer lib, sql;
  std::vector<double> lib_us, sql_us;
  lib_us.reserve(probes.size());
  sql_us.reserve(probes.size());
  OutputArrays out(ctx, 1);
  bool lib_ok = out.status() == 0;
  if (!lib_ok) Fail(&q, "kor_build_samples: " + std::to_string(out.status()));
  for (const Probe& pr : probes) {
    const kor_time t{kBaseSeconds + 1 + pr.index, pr.microseconds};
    if (lib_ok) {
      kor_sample* s = out.For(pr.point_id).get();
      lib.Begin();
      const int status = zel_get_event(ctx.repository, pr.point_id, &t, 4, 0, s, nullptr, 0, 0);
      lib_us.push_back(lib.End() * 1e6);
      if (status != 0) {
        Fail(&q, "zel_get_event type 4: " + std::to_string(status));
        lib_ok = false;
      }
      if (s->status != -7) lib_digest.Add(SampleView(pr.point_id, *s));
    }
    Row row;
    bool found = false;
    sql.Begin();
    const int rc = ctx.sqlite->Before(pr.point_id, Micros(t), &row, &found);
    sql_us.push_back(sql.End() * 1e6);
    if (rc != SQLITE_OK) Fail(&q, "sqlite: " + ctx.sqlite->LastError());
    if (found) sql_digest.Add(row.View(pr.point_id));
  }
  if (!q.failed) {
    q.sqlite = lookups / sql.total();
    p50.sqlite = Percentile(sql_us, 0.5);
    p99.sqlite = Percentile(sql_us, 0.99);
  }
  if (ctx.lookup_file_operations_per_second > 0) q.limit = ctx.lookup_file_operations_per_second;
  if (lib_ok && !q.failed) {
    q.library = lookups / lib.total();
    p50.library = Percentile(lib_us, 0.5);
    p99.library = Percentile(lib_us, 0.99);
    q.check = Compare(lib_digest, sql_digest);
    if (lib_digest != sql_digest || sql_digest.count() != static_cast<uint64_t>(lookups)) {
      q.failed = true;
    }
  }
  p50.failed = p99.failed = q.failed;
  p50.check = p99.check = "(as point_in_time)";
  return {q, p50, p99};
}

}  // namespace zel::bench
