// Answers derived from the stored events: evenly spaced interpolated values
// and hourly statistics. SQLite supplies the events (and, for the
// statistics, the hourly aggregates); the interpolation over its rows is
// computed here the way the library defines it, so that the two answers can
// be compared value by value.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/measures.h"
#include "bench/samples.h"

namespace zel::bench {
namespace {

constexpr int kResampledPoints = 1000;
constexpr int kPeriodSeconds = 3600;


bool Usable(int32_t status) { return status >= 0 && status != 2 && status != 6; }

bool Close(double a, double b, double relative) {
  return std::fabs(a - b) <= relative * std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
}

// One point of a resampled series.
struct Point {
  kor_time time{0, 0};
  int32_t status = 0;
  float value = 0;
  const Row* source = nullptr;  // the row whose payload the point carries
};

// The interpolation rule between the earlier row p and the later row n at
// t (both statuses and data types as stored; one data type per point).
Point Interpolate(const Row* p, const Row* n, const kor_time& t) {
  const kor_time tp = FromMicros(p->t), tn = FromMicros(n->t);
  Point o{t, p->status, p->value, p};
  if (kor_time_le(&t, &tp) || !Usable(p->status)) return o;
  if (kor_time_ge(&t, &tn) || !Usable(n->status)) return Point{t, n->status, n->value, n};
  const double vp = p->value, vn = n->value;
  o.value = static_cast<float>(vp + (vn - vp) * kor_time_diff(&t, &tp) / kor_time_diff(&tn, &tp));
  return o;
}

// The period of `max` points including both ends of [start, end].
kor_time Period(const kor_time& start, const kor_time& end, int max) {
  const double d = kor_time_diff(&end, &start) / (max - 1);
  const auto seconds = static_cast<int32_t>(d);
  return kor_time{seconds, static_cast<int32_t>((d - seconds) * 1000000.0)};
}

// Evenly spaced values over [start, end] from the point's rows in time
// order, which begin at start: at each point the row at that time, the
// interpolation between its neighbours, or status -1 past the last row.
std::vector<Point> Resample(const std::vector<Row>& rows, const kor_time& start,
                            const kor_time& end, int max) {
  const kor_time period = Period(start, end, max);
  std::vector<Point> out;
  kor_time t = start;
  const Row* prev = nullptr;
  size_t next = 0;
  while (static_cast<int>(out.size()) < max && kor_time_le(&t, &end)) {
    while (next < rows.size() && rows[next].t < Micros(t)) prev = &rows[next++];
    if (next < rows.size() && rows[next].t == Micros(t)) {
      prev = &rows[next];
      out.push_back(Point{t, rows[next].status, rows[next].value, &rows[next]});
      ++next;
    } else if (next < rows.size() && prev != nullptr) {
      out.push_back(Interpolate(prev, &rows[next], t));
    } else {
      out.push_back(Point{t, -1, 0, nullptr});
    }
    kor_time_add(&t, &period);
  }
  return out;
}

// Compares the library's series with the one computed from SQLite's rows.
bool SameSeries(int point_id, const std::vector<Point>& want, const kor_sample* got, int count,
                std::string* why) {
  if (count != static_cast<int>(want.size())) {
    *why = "point " + std::to_string(point_id) + ": " + std::to_string(count) + " values, want " +
           std::to_string(want.size());
    return false;
  }
  for (int k = 0; k < count; ++k) {
    const Point& w = want[k];
    const EventView g = SampleView(point_id, got[k]);
    bool same = kor_time_eq(&g.time, &w.time) && g.status == w.status;
    if (same && w.source != nullptr) {
      same = Close(g.value, w.value, 1e-6);
      if (same && g.has_payload) {
        same = g.payload_length == w.source->payload_length &&
               (g.payload_length == 0 ||
                std::memcmp(g.payload, w.source->payload, g.payload_length) == 0);
      }
    }
    if (!same) {
      *why = "point " + std::to_string(point_id) + " value " + std::to_string(k) + " differs";
      return false;
    }
  }
  return true;
}

// Compares the library's hourly records (1 .. count) with SQLite's rows.
bool SameStatistics(int point_id, const stat_record* records, int count,
                    const std::vector<StatRow>& want, std::string* why) {
  if (count != static_cast<int>(want.size())) {
    *why = "point " + std::to_string(point_id) + ": " + std::to_string(count) + " periods, want " +
           std::to_string(want.size());
    return false;
  }
  for (int i = 1; i <= count; ++i) {
    // Fields are copied out: the record's doubles are only 4-byte aligned.
    const stat_record r = records[i];
    const StatRow& w = want[i - 1];
    const double weight = r.weight, unusable = r.unusable, max_value = r.max_value,
                 min_value = r.min_value, total = r.total;
    const bool same = r.period_time.seconds == kBaseSeconds + (w.hour + 1) * kPeriodSeconds &&
                      weight == static_cast<double>(w.weight) &&
                      unusable == static_cast<double>(w.unusable) && max_value == w.max_value &&
                      min_value == w.min_value && Close(total, w.total, 1e-9);
    if (!same) {
      *why = "point " + std::to_string(point_id) + " period " + std::to_string(i) + " differs";
      return false;
    }
  }
  return true;
}

void Fail(Measure* m, const std::string& why) {
  if (!m->failed) m->check = why;
  m->failed = true;
}

// Sets the rates of the three sides; the check stands when nothing failed.
void SetRates(const BenchContext& ctx, const Rates& lib, const Rates& sql, const Rates& lmdb,
              Measure* m) {
  if (ctx.page_cache_events_per_second > 0) m->limit = ctx.page_cache_events_per_second;
  SetSide(lib, &m->library, &m->library_spread);
  SetSide(sql, &m->sqlite, &m->sqlite_spread);
  SetSide(lmdb, &m->lmdb, &m->lmdb_spread);
  if (!m->failed) m->check = "every value agrees";
}

}  // namespace

Measure MeasureInterpolated(const BenchContext& ctx) {
  Measure m{"interpolated", "events/s"};
  const Dataset& data = *ctx.data;
  const int n = data.events_per_point();
  const double events = static_cast<double>(data.size().events());
  SampleArray floats(ctx.float_type, kResampledPoints), groups(ctx.group_type, kResampledPoints);
  if (floats.status() != 0 || groups.status() != 0) {
    Fail(&m, "kor_build_samples failed");
    return m;
  }
  // The library's series of every point, kept for the check against the
  // peers' (as times, statuses and values).
  std::vector<std::vector<Point>> series(static_cast<size_t>(data.points()));
  const Rates lib = Repeat(kRepeats, [&]() -> double {
    SectionTimer timer;
    for (int p = 0; p < data.points(); ++p) {
      const int id = Dataset::PointId(p);
      const kor_time start = data.TimeOf(id, 0), end = data.TimeOf(id, n - 1);
      SampleArray& out = Dataset::IsGroupPoint(id) ? groups : floats;
      int count = 0;
      timer.Begin();
      const int status = zel_get_events(ctx.repository, id, 0, 0, &start, &end, nullptr, 0, 2, 0,
                                        0, kResampledPoints, &count, out.get(), nullptr, 0, 0);
      timer.End();
      if (status != 0) {
        Fail(&m, "zel_get_events type 2: " + std::to_string(status));
        return -1;
      }
      series[p].clear();
      for (int k = 0; k < count; ++k) {
        const EventView v = SampleView(id, out[k]);
        series[p].push_back(Point{v.time, v.status, v.value, nullptr});
      }
    }
    return events / timer.total();
  });
  std::vector<Row> rows;
  // A peer's rows resampled by the program, compared with the library's
  // series (the payloads of the source rows too, on the last repeat).
  auto peer = [&](const char* name, auto&& range) -> Rates {
    return Repeat(kRepeats, [&]() -> double {
      SectionTimer timer;
      for (int p = 0; p < data.points() && !m.failed; ++p) {
        const int id = Dataset::PointId(p);
        const kor_time start = data.TimeOf(id, 0), end = data.TimeOf(id, n - 1);
        timer.Begin();
        const int rc = range(id, Micros(start), Micros(end), &rows);
        const std::vector<Point> want = Resample(rows, start, end, kResampledPoints);
        timer.End();
        if (rc != 0) {
          Fail(&m, std::string(name) + ": query failed");
          return -1;
        }
        const std::vector<Point>& got = series[p];
        bool same = got.size() == want.size();
        for (size_t k = 0; same && k < got.size(); ++k) {
          same = kor_time_eq(&got[k].time, &want[k].time) && got[k].status == want[k].status &&
                 (want[k].source == nullptr || Close(got[k].value, want[k].value, 1e-6));
        }
        if (!same) {
          Fail(&m, std::string(name) + ": point " + std::to_string(id) + " differs");
          return -1;
        }
      }
      return events / timer.total();
    });
  };
  const Rates sql = peer("sqlite", [&](int id, int64_t a, int64_t b, std::vector<Row>* r) {
    return ctx.sqlite->Range(id, a, b, r);
  });
  LmdbStore::Reader reader(ctx.lmdb);
  const Rates lmdb = peer("lmdb", [&](int id, int64_t a, int64_t b, std::vector<Row>* r) {
    return reader.Range(id, a, b, r);
  });
  // The payload of each point's source event, against SQLite's rows, once.
  for (int p = 0; p < data.points() && !m.failed; ++p) {
    const int id = Dataset::PointId(p);
    const kor_time start = data.TimeOf(id, 0), end = data.TimeOf(id, n - 1);
    SampleArray& out = Dataset::IsGroupPoint(id) ? groups : floats;
    int count = 0;
    if (zel_get_events(ctx.repository, id, 0, 0, &start, &end, nullptr, 0, 2, 0, 0,
                       kResampledPoints, &count, out.get(), nullptr, 0, 0) != 0 ||
        ctx.sqlite->Range(id, Micros(start), Micros(end), &rows) != SQLITE_OK) {
      Fail(&m, "the payload check could not read");
      break;
    }
    std::string why;
    if (!SameSeries(id, Resample(rows, start, end, kResampledPoints), out.get(), count, &why)) {
      Fail(&m, why);
    }
  }
  SetRates(ctx, lib, sql, lmdb, &m);
  return m;
}

Measure MeasureStatistics(const BenchContext& ctx) {
  Measure m{"hourly_statistics", "events/s"};
  const Dataset& data = *ctx.data;
  const int n = data.events_per_point();
  const double events = static_cast<double>(data.size().events());
  const int periods = (n + kPeriodSeconds - 1) / kPeriodSeconds;
  const kor_time start{kBaseSeconds, 0}, end{kBaseSeconds + n, 0}, period{kPeriodSeconds, 0};
  std::vector<std::vector<stat_record>> answers(static_cast<size_t>(data.points()));
  const Rates lib = Repeat(kRepeats, [&]() -> double {
    SectionTimer timer;
    for (int p = 0; p < data.points(); ++p) {
      const int id = Dataset::PointId(p);
      const int index = Dataset::IsGroupPoint(id) ? 0 : -1;  // the float: child 0 or the value
      stat_record* records = nullptr;
      int count = 0;
      timer.Begin();
      const int status = zel_get_statistics(ctx.repository, id, nullptr, &start, &end, &period, 0,
                                            ctx.DataType(id), 0, 0, -1, index, periods, nullptr,
                                            0, &records, &count, 0);
      timer.End();
      if (status != 0) {
        Fail(&m, "zel_get_statistics: " + std::to_string(status));
        std::free(records);
        return -1;
      }
      answers[p].assign(records, records + count + 1);
      std::free(records);
    }
    return events / timer.total();
  });
  std::vector<StatRow> rows;
  std::vector<Row> events_rows;
  auto check = [&](const char* name, int p, const std::vector<StatRow>& want) {
    std::string why;
    const std::vector<stat_record>& got = answers[p];
    if (got.empty() ||
        !SameStatistics(Dataset::PointId(p), got.data(), static_cast<int>(got.size()) - 1, want, &why)) {
      Fail(&m, std::string(name) + ": " + why);
      return false;
    }
    return true;
  };
  const Rates sql = Repeat(kRepeats, [&]() -> double {
    SectionTimer timer;
    for (int p = 0; p < data.points() && !m.failed; ++p) {
      const int id = Dataset::PointId(p);
      timer.Begin();
      const int rc = ctx.sqlite->HourlyStats(id, Micros(start), Micros(end), &rows);
      timer.End();
      if (rc != SQLITE_OK) {
        Fail(&m, "sqlite: " + ctx.sqlite->LastError());
        return -1;
      }
      if (!check("sqlite", p, rows)) return -1;
    }
    return events / timer.total();
  });
  LmdbStore::Reader reader(ctx.lmdb);
  const Rates lmdb = Repeat(kRepeats, [&]() -> double {
    SectionTimer timer;
    for (int p = 0; p < data.points() && !m.failed; ++p) {
      const int id = Dataset::PointId(p);
      timer.Begin();
      const int rc = reader.Range(id, Micros(start), Micros(end) - 1, &events_rows);
      rows.clear();
      HourAggregator hours(Micros(start), &rows);
      for (const Row& r : events_rows) hours.Add(r.t, r.status, r.value);
      timer.End();
      if (rc != 0) {
        Fail(&m, "lmdb: " + std::string(mdb_strerror(rc)));
        return -1;
      }
      if (!check("lmdb", p, rows)) return -1;
    }
    return events / timer.total();
  });
  SetRates(ctx, lib, sql, lmdb, &m);
  if (!m.failed) m.check += "; peers: one range scan in key order, aggregated by the program";
  return m;
}

}  // namespace zel::bench
