// Reading stored events: whole histories, the columnar read, short windows,
// point-in-time lookups (on one thread, on several, and while a filer
// appends).
//
// Every side runs in a loop of its own over the same queries (so that no
// side's caches are warmed or cooled by the other between two of its
// queries), kRepeats times; the rate is the median of the repeats. The
// answers of the last repeat of each side are compared with order-sensitive
// digests.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/consistency.h"
#include "archiver/filer.h"
#include "bench/machine_limits.h"
#include "bench/measures.h"
#include "bench/samples.h"
#include "zelcolumns.h"

namespace zel::bench {
namespace {

// Shared by the window bounds, the range the window probes draw from and the expected event count,
// so one edit moves all three together. With 2000 windows in a quick run the count to match is
// 200,000 events.
constexpr int kWindowEvents = 100;
// Leaves 28 samples beyond the 100 a window holds, so surplus events have room to arrive and show
// up in the digest.
constexpr int kWindowCapacity = 128;

// The two sample arrays of a read (one per data type).
struct OutputArrays {
  // Both arrays get the full capacity because a query fills just one of them, picked by the
  // point's type.
  OutputArrays(const BenchContext& ctx, int capacity)
      : floats(ctx.float_type, capacity), groups(ctx.group_type, capacity) {}
  // The first non-zero status of the two arrays. The measures check it once and call Fail before
  // their first timed query.
  int status() const { return floats.status() != 0 ? floats.status() : groups.status(); }
  // The array returned is reused by the next query on a point of the same kind, so an answer must
  // be digested before the next read. For the same reason threads can't share an OutputArrays.
  SampleArray& For(int point_id) { return Dataset::IsGroupPoint(point_id) ? groups : floats; }

  SampleArray floats;
  SampleArray groups;
};

// Stored events of a point in [start, end] (type 4, no flags) into out.
int LibraryActuals(const BenchContext& ctx, int point_id, const kor_time& start,
                   const kor_time& end, SampleArray& out, int* count) {
  // The array's own count goes in as the room available, and the number of events read comes back
  // through count. The status is passed on unchanged for the caller to report.
  return zel_get_events(ctx.repository, point_id, 0, 0, &start, &end, nullptr, 0, 4, 0, 0,
                        out.count(), count, out.get(), nullptr, 0, 0);
}

// Only the first count samples belong to the current answer; those after them may be left over
// from an earlier query. Callers run this after the timer has ended, so digesting costs the
// library side nothing in its rate.
void AddSamples(int point_id, SampleArray& out, int count, Digest* d) {
  for (int k = 0; k < count; ++k) d->Add(SampleView(point_id, out[k]));
}

void AddRows(int point_id, const std::vector<Row>& rows, Digest* d) {
  for (const Row& r : rows) d->Add(r.View(point_id));
}

// Keeps the first reason: the text is written only while the flag is still clear, so the flag must
// be set after that test. A later failure of another side leaves the original cause in place.
void Fail(Measure* m, const std::string& why) {
  if (!m->failed) m->check = why;
  m->failed = true;
}

// Compares the three digests (a side that did not run is left out).
void Compare(Measure* m, const Digest& lib, const Digest& sql, const Digest* lmdb,
             uint64_t want_count) {
  // A side that failed leaves a partial digest, and comparing it would only hide the real cause
  // behind a mismatch.
  if (m->failed) return;
  // SQLite is the reference for both comparisons, so passing them means all the sides present
  // agree with one another. A null lmdb drops that side from the test and from the message.
  if (lib != sql || (lmdb != nullptr && *lmdb != sql)) {
    Fail(m, "digest differs: library " + std::to_string(lib.count()) + " events, sqlite " +
                std::to_string(sql.count()) +
                (lmdb != nullptr ? ", lmdb " + std::to_string(lmdb->count()) : ""));
    return;
  }
  // Agreement alone isn't enough, since all sides could have read equally little. The digests
  // already match here, so testing one side's count covers the others; a want_count of 0 turns the
  // test off.
  if (want_count != 0 && sql.count() != want_count) {
    Fail(m, std::to_string(sql.count()) + " events read, " + std::to_string(want_count) + " expected");
    return;
  }
  m->check = std::to_string(lib.count()) + " events agree (in order)";
}

// Which window or lookup a query of the measure asks for.
struct Probe {
  int point_id;
  int index;  // first event of a window / second of a lookup
  // Used by LookupTime only. Windows start on whole seconds and ignore it, though Probes draws it
  // for them too.
  int microseconds;
};

// The salt gives each kind of query its own random sequence from the one run seed, and the same
// seed and salt give the same probes again. The order of the three draws is part of that sequence:
// changing it changes the queries.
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

// Takes the vector by value because it sorts it; callers ask for two percentiles of the same
// latencies.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Picks an existing element without interpolating. For 20,000 latencies, q = 0.5 gives index
  // 10000 and q = 0.99 gives 19800; the minimum keeps q = 1 from running past the last element.
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[k];
}

// The time of lookup probe p: always after the point's first event.
kor_time LookupTime(const Probe& p) { return kor_time{kBaseSeconds + 1 + p.index, p.microseconds}; }

// The fixed salt makes the lookup measures of this file ask identical questions, so their rates
// can be set against each other. An index of events_per_point() - 1 gives a time later than the
// last stored event, which still has an event before it.
std::vector<Probe> LookupProbes(const BenchContext& ctx) {
  return Probes(ctx, ctx.quick ? 20000 : 100000, ctx.data->events_per_point(), 0x706f696e74ull);
}

}  // namespace

// One repeat of a peer's range reads of every point's whole history:
// range(id, from, to, &rows) is the peer's query (timed), add(id, rows)
// digests the answer. The rate, or -1 when a query failed.
template <typename Range, typename Add>
double PeerHistories(const BenchContext& ctx, const char* name, Measure* m, Range&& range, Add&& add) {
  const Dataset& data = *ctx.data;
  const int n = data.events_per_point();
  // Handed to each range call in turn, so add must finish with the rows before the next point is
  // read.
  std::vector<Row> rows;
  SectionTimer timer;
  for (int p = 0; p < data.points(); ++p) {
    const int id = Dataset::PointId(p);
    timer.Begin();
    // The bounds are the times of the point's first and last events, the same ones the library
    // side uses, so the answers can be compared event by event.
    const int rc = range(id, Micros(data.TimeOf(id, 0)), Micros(data.TimeOf(id, n - 1)), &rows);
    timer.End();
    if (rc != 0) {
      Fail(m, std::string(name) + ": the range query failed: " + std::to_string(rc));
      return -1;
    }
    add(id, rows);
  }
  // Divides the data set's size, not the number of rows returned, by the time spent inside the
  // queries. The rate therefore means something only once Compare has confirmed that all those
  // events were read.
  return static_cast<double>(data.size().events()) / timer.total();
}

// Gives the lookup probes as point and time in microseconds, in the same order, so that other code
// can repeat exactly these lookups.
std::vector<Probe64> LookupProbeTimes(const BenchContext& ctx) {
  std::vector<Probe64> out;
  for (const Probe& p : LookupProbes(ctx)) out.push_back({p.point_id, Micros(LookupTime(p))});
  return out;
}

// Runs the three sides one after another, each for all its repeats, and compares the digests only
// at the end. A failed query gives -1 as its repeat's result and marks the measure, which makes
// Compare leave the recorded reason alone.
std::vector<Measure> MeasureRangeRead(const BenchContext& ctx) {
  Measure m{"range_read", "events/s"};
  // Without a positive machine figure the measure simply carries no limit.
  if (ctx.page_cache_events_per_second > 0) m.limit = ctx.page_cache_events_per_second;
  const Dataset& data = *ctx.data;
  const int n = data.events_per_point();
  const double events = static_cast<double>(data.size().events());
  Digest lib_digest, sql_digest, lmdb_digest;
  std::vector<Row> rows;
  // Eight samples more than a full history needs, so a read that returned a few too many would be
  // noticed by the digest.
  OutputArrays out(ctx, n + 8);
  if (out.status() != 0) Fail(&m, "kor_build_samples: " + std::to_string(out.status()));
  const Rates lib = Repeat(kRepeats, [&]() -> double {
    if (m.failed) return -1;
    // Started afresh in each repeat; otherwise the digest would cover several passes and its count
    // would be a multiple of the expected one.
    lib_digest = Digest();
    SectionTimer timer;
    for (int p = 0; p < data.points(); ++p) {
      const int id = Dataset::PointId(p);
      const kor_time start = data.TimeOf(id, 0), end = data.TimeOf(id, n - 1);
      int count = 0;
      timer.Begin();
      const int status = LibraryActuals(ctx, id, start, end, out.For(id), &count);
      timer.End();
      if (status != 0) {
        Fail(&m, "zel_get_events type 4: " + std::to_string(status));
        return -1;
      }
      AddSamples(id, out.For(id), count, &lib_digest);
    }
    return events / timer.total();
  });
  auto sqlite_range = [&](int id, int64_t from, int64_t to, std::vector<Row>* r) {
    return ctx.sqlite->Range(id, from, to, r);
  };
  // One reader serves all repeats, so setting it up falls outside the timed sections.
  LmdbStore::Reader reader(ctx.lmdb);
  auto lmdb_range = [&](int id, int64_t from, int64_t to, std::vector<Row>* r) {
    return reader.Range(id, from, to, r);
  };
  const Rates sql = Repeat(kRepeats, [&] {
    sql_digest = Digest();
    return PeerHistories(ctx, "sqlite", &m, sqlite_range,
                         [&](int id, const std::vector<Row>& r) { AddRows(id, r, &sql_digest); });
  });
  const Rates lmdb = Repeat(kRepeats, [&] {
    lmdb_digest = Digest();
    return PeerHistories(ctx, "lmdb", &m, lmdb_range,
                         [&](int id, const std::vector<Row>& r) { AddRows(id, r, &lmdb_digest); });
  });
  SetSide(lib, &m.library, &m.library_spread);
  SetSide(sql, &m.sqlite, &m.sqlite_spread);
  SetSide(lmdb, &m.lmdb, &m.lmdb_spread);
  Compare(&m, lib_digest, sql_digest, &lmdb_digest, static_cast<uint64_t>(data.size().events()));
  return {m};
}

Measure MeasureColumnarRead(const BenchContext& ctx) {
  Measure m{"columnar_read", "events/s"};
  if (ctx.page_cache_events_per_second > 0) m.limit = ctx.page_cache_events_per_second;
  const Dataset& data = *ctx.data;
  const int n = data.events_per_point();
  const double events = static_cast<double>(data.size().events());
  std::vector<int64_t> times(static_cast<size_t>(n) + 8);
  std::vector<double> values(times.size());
  std::vector<int32_t> statuses(times.size());
  Digest lib_digest, sql_digest, lmdb_digest;
  // Time, status and value of every event (the payloads are no column).
  auto add = [](Digest* d, int id, int64_t t, int32_t status, float value) {
    // Only these four fields are filled, and for all three sides alike, so whatever else an
    // EventView holds is equal everywhere and payloads can't cause a difference.
    EventView v;
    v.point_id = id;
    v.time = FromMicros(t);
    v.status = status;
    v.value = value;
    d->Add(v);
  };
  const Rates lib = Repeat(kRepeats, [&]() -> double {
    lib_digest = Digest();
    SectionTimer timer;
    for (int p = 0; p < data.points(); ++p) {
      const int id = Dataset::PointId(p);
      const kor_time start = data.TimeOf(id, 0), end = data.TimeOf(id, n - 1);
      const int index = Dataset::IsGroupPoint(id) ? 0 : -1;  // the float
      int count = 0;
      timer.Begin();
      const int status = zel_get_columns(ctx.repository, id, ctx.DataType(id), ZEL_COLUMN_NATURAL,
                                         index, &start, &end, static_cast<int>(times.size()),
                                         times.data(), values.data(), statuses.data(), &count,
                                         nullptr);
      timer.End();
      if (status != 0) {
        Fail(&m, "zel_get_columns: " + std::to_string(status));
        return -1;
      }
      for (int k = 0; k < count; ++k) {
        // The column read delivers doubles, while the digest takes floats. Narrowing is exact for
        // a value that was a float before it was widened, so it matches the value from the peers'
        // rows.
        add(&lib_digest, id, times[k], statuses[k], static_cast<float>(values[k]));
      }
    }
    return events / timer.total();
  });
  auto sqlite_range = [&](int id, int64_t from, int64_t to, std::vector<Row>* r) {
    return ctx.sqlite->Range(id, from, to, r);
  };
  LmdbStore::Reader reader(ctx.lmdb);
  auto lmdb_range = [&](int id, int64_t from, int64_t to, std::vector<Row>* r) {
    return reader.Range(id, from, to, r);
  };
  auto columns_of = [&](Digest* d) {
    // Copies the digest pointer but refers to add. The pointer is a parameter of columns_of and is
    // gone once that returns, whereas add lives as long as the whole measure; capturing d by
    // reference would leave the callback with a dangling one.
    return [&add, d](int id, const std::vector<Row>& rows) {
      for (const Row& r : rows) add(d, id, r.t, r.status, r.value);
    };
  };
  const Rates sql = Repeat(kRepeats, [&] {
    sql_digest = Digest();
    return PeerHistories(ctx, "sqlite", &m, sqlite_range, columns_of(&sql_digest));
  });
  const Rates lmdb = Repeat(kRepeats, [&] {
    lmdb_digest = Digest();
    return PeerHistories(ctx, "lmdb", &m, lmdb_range, columns_of(&lmdb_digest));
  });
  SetSide(lib, &m.library, &m.library_spread);
  SetSide(sql, &m.sqlite, &m.sqlite_spread);
  SetSide(lmdb, &m.lmdb, &m.lmdb_spread);
  Compare(&m, lib_digest, sql_digest, &lmdb_digest, static_cast<uint64_t>(data.size().events()));
  if (!m.failed) m.check += "; peers: their range reads (rows of time, status, value, payload)";
  return m;
}

// One set of runs yields two rows, windows per second and the same figures as events per second.
// Only the first is measured and compared; the second is derived from it.
std::vector<Measure> MeasureShortWindows(const BenchContext& ctx) {
  Measure q{"short_windows", "queries/s"};
  Measure e{"short_window_events", "events/s"};
  const int windows = ctx.quick ? 2000 : 10000;
  // The range ends where a full window still fits. With 1000 events per point it is 901, so the
  // highest index is 900 and that window covers seconds 900 to 999, the last one stored.
  const std::vector<Probe> probes =
      Probes(ctx, windows, ctx.data->events_per_point() - kWindowEvents + 1, 0x77696e646f77ull);
  Digest lib_digest, sql_digest, lmdb_digest;
  std::vector<Row> rows;
  OutputArrays out(ctx, kWindowCapacity);
  if (out.status() != 0) Fail(&q, "kor_build_samples: " + std::to_string(out.status()));
  // Seconds base + index ... base + index + 99 hold exactly 100 events.
  auto window = [](const Probe& pr, kor_time* start, kor_time* end) {
    *start = kor_time{kBaseSeconds + pr.index, 0};
    *end = kor_time{kBaseSeconds + pr.index + kWindowEvents - 1, 999999};
  };
  const Rates lib = Repeat(kRepeats, [&]() -> double {
    // If the output arrays could not be built, the library side is skipped here; the peers don't
    // need them and still run.
    if (q.failed) return -1;
    lib_digest = Digest();
    SectionTimer timer;
    for (const Probe& pr : probes) {
      kor_time start, end;
      window(pr, &start, &end);
      int count = 0;
      timer.Begin();
      const int status = LibraryActuals(ctx, pr.point_id, start, end, out.For(pr.point_id), &count);
      timer.End();
      if (status != 0) {
        Fail(&q, "zel_get_events type 4: " + std::to_string(status));
        return -1;
      }
      AddSamples(pr.point_id, out.For(pr.point_id), count, &lib_digest);
    }
    return windows / timer.total();
  });
  const Rates sql = Repeat(kRepeats, [&]() -> double {
    sql_digest = Digest();
    SectionTimer timer;
    for (const Probe& pr : probes) {
      kor_time start, end;
      window(pr, &start, &end);
      timer.Begin();
      const int rc = ctx.sqlite->Range(pr.point_id, Micros(start), Micros(end), &rows);
      timer.End();
      if (rc != SQLITE_OK) {
        Fail(&q, "sqlite: " + ctx.sqlite->LastError());
        return -1;
      }
      AddRows(pr.point_id, rows, &sql_digest);
    }
    return windows / timer.total();
  });
  LmdbStore::Reader reader(ctx.lmdb);
  const Rates lmdb = Repeat(kRepeats, [&]() -> double {
    lmdb_digest = Digest();
    SectionTimer timer;
    for (const Probe& pr : probes) {
      kor_time start, end;
      window(pr, &start, &end);
      timer.Begin();
      const int rc = reader.Range(pr.point_id, Micros(start), Micros(end), &rows);
      timer.End();
      if (rc != 0) {
        Fail(&q, "lmdb: " + std::string(mdb_strerror(rc)));
        return -1;
      }
      AddRows(pr.point_id, rows, &lmdb_digest);
    }
    return windows / timer.total();
  });
  SetSide(lib, &q.library, &q.library_spread);
  SetSide(sql, &q.sqlite, &q.sqlite_spread);
  SetSide(lmdb, &q.lmdb, &q.lmdb_spread);
  // Each window must hold exactly kWindowEvents events, so 10,000 windows have to give 1,000,000;
  // a window sticking out past the history would fall short.
  Compare(&q, lib_digest, sql_digest, &lmdb_digest, static_cast<uint64_t>(windows) * kWindowEvents);
  // The same runs in events per second.
  const double per = kWindowEvents;
  // A side without a rate is left empty here as well instead of being shown as zero.
  if (q.library) e.library = *q.library * per;
  if (q.sqlite) e.sqlite = *q.sqlite * per;
  if (q.lmdb) e.lmdb = *q.lmdb * per;
  e.library_spread = q.library_spread;
  e.sqlite_spread = q.sqlite_spread;
  e.lmdb_spread = q.lmdb_spread;
  e.failed = q.failed;
  e.check = "(as short_windows)";
  return {q, e};
}

std::vector<Measure> MeasurePointInTime(const BenchContext& ctx) {
  Measure q{"point_in_time", "queries/s"};
  // The false marks a latency as something other than a rate, as for the wait in
  // MeasureRepairWait.
  Measure p50{"point_latency_p50", "us", false};
  Measure p99{"point_latency_p99", "us", false};
  const std::vector<Probe> probes = LookupProbes(ctx);
  const double lookups = static_cast<double>(probes.size());
  Digest lib_digest, sql_digest, lmdb_digest;
  std::vector<double> lib_us, sql_us, lmdb_us;
  OutputArrays out(ctx, 1);
  if (out.status() != 0) Fail(&q, "kor_build_samples: " + std::to_string(out.status()));
  const Rates lib = Repeat(kRepeats, [&]() -> double {
    if (q.failed) return -1;
    lib_digest = Digest();
    // Cleared along with the digest, so the percentiles describe one repeat and not a mixture of
    // all of them.
    lib_us.clear();
    SectionTimer timer;
    for (const Probe& pr : probes) {
      const kor_time t = LookupTime(pr);
      kor_sample* s = out.For(pr.point_id).get();
      timer.Begin();
      const int status = zel_get_event(ctx.repository, pr.point_id, &t, 4, 0, s, nullptr, 0, 0);
      // End both adds the section to the total and returns its seconds, so the rate and the
      // latencies come from the same clock readings.
      lib_us.push_back(timer.End() * 1e6);
      if (status != 0) {
        Fail(&q, "zel_get_event type 4: " + std::to_string(status));
        return -1;
      }
      // A sample with status -7 is not counted as an event, just as the peers skip a lookup with
      // found false. The missing event then shows in the digest or in the expected count.
      if (s->status != -7) lib_digest.Add(SampleView(pr.point_id, *s));
    }
    return lookups / timer.total();
  });
  const Rates sql = Repeat(kRepeats, [&]() -> double {
    sql_digest = Digest();
    sql_us.clear();
    SectionTimer timer;
    for (const Probe& pr : probes) {
      Row row;
      bool found = false;
      timer.Begin();
      const int rc = ctx.sqlite->Before(pr.point_id, Micros(LookupTime(pr)), &row, &found);
      sql_us.push_back(timer.End() * 1e6);
      if (rc != SQLITE_OK) {
        Fail(&q, "sqlite: " + ctx.sqlite->LastError());
        return -1;
      }
      if (found) sql_digest.Add(row.View(pr.point_id));
    }
    return lookups / timer.total();
  });
  LmdbStore::Reader reader(ctx.lmdb);
  const Rates lmdb = Repeat(kRepeats, [&]() -> double {
    lmdb_digest = Digest();
    lmdb_us.clear();
    SectionTimer timer;
    for (const Probe& pr : probes) {
      Row row;
      bool found = false;
      timer.Begin();
      const int rc = reader.Before(pr.point_id, Micros(LookupTime(pr)), &row, &found);
      lmdb_us.push_back(timer.End() * 1e6);
      if (rc != 0) {
        Fail(&q, "lmdb: " + std::string(mdb_strerror(rc)));
        return -1;
      }
      if (found) lmdb_digest.Add(row.View(pr.point_id));
    }
    return lookups / timer.total();
  });
  SetSide(lib, &q.library, &q.library_spread);
  SetSide(sql, &q.sqlite, &q.sqlite_spread);
  SetSide(lmdb, &q.lmdb, &q.lmdb_spread);
  if (ctx.key_descent_per_second > 0) q.limit = ctx.key_descent_per_second;
  // One event is expected per probe, which holds because LookupTime lies after the first event of
  // the point.
  Compare(&q, lib_digest, sql_digest, &lmdb_digest, probes.size());
  if (!q.failed) q.check += "; limit: the same lookups as in-memory key descents";
  // Latencies of the last repeat of each side.
  if (q.library) {
    p50.library = Percentile(lib_us, 0.5);
    p99.library = Percentile(lib_us, 0.99);
  }
  if (q.sqlite) {
    p50.sqlite = Percentile(sql_us, 0.5);
    p99.sqlite = Percentile(sql_us, 0.99);
  }
  if (q.lmdb) {
    p50.lmdb = Percentile(lmdb_us, 0.5);
    p99.lmdb = Percentile(lmdb_us, 0.99);
  }
  p50.failed = p99.failed = q.failed;
  p50.check = p99.check = "(as point_in_time)";
  return {q, p50, p99};
}

namespace {

// Lookups of the probes split over `threads` threads at once; lookups per
// second of wall time, or -1 when one failed. lookup(probe, slot) runs on
// thread `slot`.
template <typename Lookup>
double Threaded(const std::vector<Probe>& probes, int threads, Lookup&& lookup) {
  // Both flags and the counter are shared by the pool: ready counts the threads that have started,
  // go releases them together, and failed makes the others stop early.
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  Stopwatch clock;
  for (int t = 0; t < threads; ++t) {
    // The thread number is copied because the loop goes on changing t while the threads start.
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      // Each thread strides through the probes from its own number: with 4 threads, thread 1 takes
      // 1, 5, 9 and so on. No probe is done twice or left out, and no shared counter slows the
      // lookups.
      for (size_t k = t; k < probes.size() && !failed.load(std::memory_order_relaxed); k += threads) {
        if (!lookup(probes[k], t)) failed.store(true);
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  // Restarted when all threads are waiting but before they are released, so thread creation isn't
  // timed and no lookup runs before the clock does.
  clock.Restart();
  go.store(true);
  for (std::thread& th : pool) th.join();
  const double seconds = clock.Seconds();
  // Without a failure each probe was looked up once, so their number is the work done. After a
  // failure some were skipped and no honest rate exists.
  return failed.load() ? -1 : static_cast<double>(probes.size()) / seconds;
}

}  // namespace

std::vector<Measure> MeasureLookupThreads(const BenchContext& ctx) {
  const std::vector<Probe> probes = LookupProbes(ctx);
  std::vector<Measure> rows;
  double one_thread = 0;
  // One thread must come first: its library rate is the base for the limits of the later rows.
  for (int threads : {1, 4, 8}) {
    Measure m{"point_in_time_" + std::to_string(threads) + "_threads", "queries/s"};
    std::vector<std::unique_ptr<OutputArrays>> out;
    std::vector<std::unique_ptr<LmdbStore::Reader>> readers;
    for (int t = 0; t < threads; ++t) {
      // A lookup writes into its slot's arrays and reader, so each thread needs its own. They are
      // built before the timed runs.
      out.push_back(std::make_unique<OutputArrays>(ctx, 1));
      readers.push_back(std::make_unique<LmdbStore::Reader>(ctx.lmdb));
    }
    const Rates lib = Repeat(kRepeats, [&] {
      return Threaded(probes, threads, [&](const Probe& pr, int slot) {
        const kor_time t = LookupTime(pr);
        kor_sample* s = out[slot]->For(pr.point_id).get();
        // Answers aren't digested here; a lookup only has to succeed and find something. One that
        // doesn't makes Threaded return -1.
        return zel_get_event(ctx.repository, pr.point_id, &t, 4, 0, s, nullptr, 0, 0) == 0 &&
               s->status != -7;
      });
    });
    const Rates lmdb = Repeat(kRepeats, [&] {
      return Threaded(probes, threads, [&](const Probe& pr, int slot) {
        Row row;
        bool found = false;
        return readers[slot]->Before(pr.point_id, Micros(LookupTime(pr)), &row, &found) == 0 && found;
      });
    });
    SetSide(lib, &m.library, &m.library_spread);
    SetSide(lmdb, &m.lmdb, &m.lmdb_spread);
    if (!lib.ok || !lmdb.ok) Fail(&m, "a lookup failed or found nothing");
    if (threads == 1 && m.library) one_thread = *m.library;
    // The limit: the one-thread rate times the threads (linear scaling).
    if (one_thread > 0) m.limit = one_thread * threads;
    if (!m.failed) {
      m.check = std::to_string(probes.size()) + " lookups over " + std::to_string(threads) +
                " threads; limit: " + std::to_string(threads) + " x one thread";
    }
    rows.push_back(m);
  }
  return rows;
}

Measure MeasureLookupWhileFiling(const BenchContext& ctx) {
  Measure m{"point_in_time_while_filing", "queries/s"};
  const std::vector<Probe> probes = LookupProbes(ctx);
  OutputArrays out(ctx, 1);
  // The filer appends float events of points after the data set's (their
  // slots are spare) from the hour after the stored history on, at about
  // 100,000 events a second, while the lookups run: the readers meet its
  // key inserts, slot publications and record switches.
  std::unique_ptr<filer::Filer> f;
  int status = filer::Filer::Open(ctx.repository, filer::FilerOptions{}, &f);
  if (status != 0) {
    // Returning here is simple because the writer thread hasn't been started yet.
    Fail(&m, "Filer::Open: " + std::to_string(status));
    return m;
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> appended{0};
  std::atomic<int> filer_status{0};
  std::thread writer([&] {
    const int first = ctx.data->points() + 1;
    int64_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      // Cycles through eight points, one event per second for each. For i = 17 that is point first
      // + 1, two seconds and 1000 microseconds after the starting time, so the times rise both
      // within a point and over the whole stream.
      const int point = first + static_cast<int>(i % 8);
      const kor_time t{kBaseSeconds + ctx.data->events_per_point() + 3600 + static_cast<int32_t>(i / 8),
                       static_cast<int32_t>((i % 8) * 1000)};
      const float v = static_cast<float>(i);
      const int s = f->AppendEncoded(point, ctx.float_type, t, 0, 0, &v, 4);
      if (s != 0) {
        // The error is kept for the main thread, which reports it after the join. The lookups
        // carry on meanwhile.
        filer_status.store(s);
        return;
      }
      ++i;
      appended.store(i, std::memory_order_relaxed);
      // About 100,000 events a second, a busy archiving process's pace.
      if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const Rates lib = Repeat(kRepeats, [&]() -> double {
    SectionTimer timer;
    for (const Probe& pr : probes) {
      const kor_time t = LookupTime(pr);
      kor_sample* s = out.For(pr.point_id).get();
      timer.Begin();
      const int st = zel_get_event(ctx.repository, pr.point_id, &t, 4, 0, s, nullptr, 0, 0);
      timer.End();
      if (st != 0 || s->status == -7) {
        Fail(&m, "zel_get_event type 4: " + std::to_string(st));
        // Leaves only this repeat, not the measure, so the writer is still stopped and joined
        // below. Destroying a joinable std::thread would end the program.
        return -1;
      }
    }
    return static_cast<double>(probes.size()) / timer.total();
  });
  // The order matters: stop, join, then Close. The writer uses the filer until it has been joined,
  // so closing earlier would pull the filer away from a running append.
  stop.store(true);
  writer.join();
  const int closed = f->Close();
  SetSide(lib, &m.library, &m.library_spread);
  if (filer_status.load() != 0 || closed != 0) {
    // An append error takes precedence over one from Close, since it came first.
    Fail(&m, "filer: " + std::to_string(filer_status.load() != 0 ? filer_status.load() : closed));
  }
  if (!m.failed) {
    m.check = std::to_string(appended.load()) + " events filed meanwhile; limit: the same lookups alone";
  }
  return m;
}

Measure MeasureRepairWait(const BenchContext& ctx) {
  // What maintenance pays to exclude the readers of a repository before it
  // truncates files (WriterSpan::Exclusive: generation raised under the
  // writer lock, then the reader table polled until no reader is inside a
  // query under the older generation), while 4 threads run lookups: the
  // wait for the queries inside at that moment to end. The median of 200
  // waits, 1 ms apart.
  Measure m{"repair_generation_wait", "us", /*is_rate=*/false};
  const std::vector<Probe> probes = LookupProbes(ctx);
  constexpr int kReaders = 4;
  constexpr int kWaits = 200;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> lookups{0};
  std::atomic<int> reader_status{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      OutputArrays out(ctx, 1);
      // Readers start at different probes and step by four, wrapping round at the end of the list,
      // so they keep the repository busy for as long as the waits take.
      for (size_t i = static_cast<size_t>(r); !stop.load(std::memory_order_relaxed); i += kReaders) {
        const Probe& pr = probes[i % probes.size()];
        const kor_time t = LookupTime(pr);
        const int st = zel_get_event(ctx.repository, pr.point_id, &t, 4, 0, out.For(pr.point_id).get(),
                                     nullptr, 0, 0);
        if (st != 0) {
          reader_status.store(st);
          return;
        }
        lookups.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  int wait_status = 0;
  Stopwatch whole;
  const Rates waits = Repeat(kRepeats, [&]() -> double {
    std::vector<double> us;
    for (int i = 0; i < kWaits && wait_status == 0; ++i) {
      WriterSpan span(ctx.repository);
      // Started after the span is constructed, so the figure covers only the call to Exclusive.
      Stopwatch one;
      wait_status = span.Exclusive();
      us.push_back(one.Seconds() * 1e6);
      // The span is ended before the sleep, so the pause between two waits is not spent inside it.
      span.End();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Must come before the median: wait_status outlives the repeat, so after a failure later
    // repeats make no waits and us is empty.
    if (wait_status != 0) return -1;
    std::sort(us.begin(), us.end());
    // With 200 waits this is element 100 of the sorted times, the upper of the two middle ones.
    return us[us.size() / 2];
  });
  // Read before the readers are told to stop, and it includes the sleeps, during which they go on
  // answering lookups.
  const double seconds = whole.Seconds();
  stop.store(true);
  for (std::thread& t : readers) t.join();
  SetSide(waits, &m.library, &m.library_spread);
  if (wait_status != 0) Fail(&m, "the wait failed: " + std::to_string(wait_status));
  if (reader_status.load() != 0) Fail(&m, "a lookup failed: " + std::to_string(reader_status.load()));
  if (!m.failed) {
    char text[160];
    std::snprintf(text, sizeof text, "median of %d waits; %d reader threads answered %.3g lookups/s meanwhile",
                  kWaits, kReaders, static_cast<double>(lookups.load()) / seconds);
    m.check = text;
  }
  return m;
}

}  // namespace zel::bench
