// Loading the data set: the filer against SQLite's bulk insert.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archiver/filer.h"
#include "bench/measures.h"
#include "bench/samples.h"

namespace zel::bench {
namespace {

// Events per SQLite transaction while loading.
constexpr int kLoadBatch = 10000;

// A run of consecutive seconds of every point in arrival order (ascending
// time across all points), with each event's value already encoded for the
// filer.
struct Chunk {
  std::vector<int> points;
  std::vector<Event> events;
  std::vector<char> encoded;
  std::vector<int> offsets;  // events + 1 offsets into encoded

  void Fill(const Dataset& data, int first_step, int steps) {
    points.clear();
    events.clear();
    encoded.clear();
    offsets.assign(1, 0);
    std::vector<std::pair<int64_t, int>> second;  // (time, point) of one second
    std::vector<char> value;
    for (int i = first_step; i < first_step + steps; ++i) {
      second.clear();
      for (int p = 0; p < data.points(); ++p) {
        const int id = Dataset::PointId(p);
        second.emplace_back(Micros(data.TimeOf(id, i)), id);
      }
      std::sort(second.begin(), second.end());
      for (const auto& [t, id] : second) {
        points.push_back(id);
        events.push_back(data.At(id, i));
        EncodeEvent(id, events.back(), &value);
        encoded.insert(encoded.end(), value.begin(), value.end());
        offsets.push_back(static_cast<int>(encoded.size()));
      }
    }
  }
};

// Files the chunk's events; on a failure *failed_point names the point.
int FileChunk(const BenchContext& ctx, const Chunk& c, filer::Filer& f, int* failed_point) {
  for (size_t k = 0; k < c.events.size(); ++k) {
    const Event& e = c.events[k];
    const int status = f.AppendEncoded(c.points[k], ctx.DataType(c.points[k]), e.time, e.status, 0,
                                       c.encoded.data() + c.offsets[k],
                                       c.offsets[k + 1] - c.offsets[k]);
    if (status != 0) {
      *failed_point = c.points[k];
      return status;
    }
  }
  return 0;
}

// The chunk's events in key order (point, time): a bulk load into SQLite's
// B-tree goes fastest in that order.
std::vector<size_t> KeyOrder(const Chunk& c) {
  std::vector<size_t> order(c.events.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&c](size_t a, size_t b) {
    if (c.points[a] != c.points[b]) return c.points[a] < c.points[b];
    return Micros(c.events[a].time) < Micros(c.events[b].time);
  });
  return order;
}

int InsertChunk(const Chunk& c, const std::vector<size_t>& order, SqliteStore& db) {
  int rc = db.Begin();
  for (size_t k = 0; rc == SQLITE_OK && k < order.size(); ++k) {
    rc = db.Insert(c.points[order[k]], c.events[order[k]]);
  }
  if (rc == SQLITE_OK) rc = db.Commit();
  return rc;
}

}  // namespace

Measure MeasureFiling(const BenchContext& ctx) {
  Measure m{"filing", "events/s"};
  const Dataset& data = *ctx.data;
  std::unique_ptr<filer::Filer> f;
  int status = filer::Filer::Open(ctx.repository, filer::FilerOptions{}, &f);
  if (status != 0) {
    m.failed = true;
    m.check = "Filer::Open: " + std::to_string(status);
    return m;
  }
  const int steps = data.points() >= kLoadBatch ? 1 : kLoadBatch / data.points();
  SectionTimer lib, sql;
  Chunk chunk;
  int rc = SQLITE_OK;
  int failed_point = 0;
  for (int i = 0; i < data.events_per_point() && status == 0 && rc == SQLITE_OK; i += steps) {
    chunk.Fill(data, i, std::min(steps, data.events_per_point() - i));
    lib.Begin();
    status = FileChunk(ctx, chunk, *f, &failed_point);
    lib.End();
    const std::vector<size_t> order = KeyOrder(chunk);
    sql.Begin();
    rc = InsertChunk(chunk, order, *ctx.sqlite);
    sql.End();
  }
  lib.Begin();
  if (status == 0) status = f->Close();
  lib.End();
  const double events = static_cast<double>(data.size().events());
  if (status != 0) {
    m.failed = true;
    m.check = "filer: " + std::to_string(status) + " (point " + std::to_string(failed_point) + ")";
  } else {
    m.library = events / lib.total();
  }
  if (rc != SQLITE_OK) {
    m.failed = true;
    m.check += " sqlite: " + ctx.sqlite->LastError();
  } else {
    m.sqlite = events / sql.total();
  }
  if (!m.failed) m.check = "loaded; verified by range_read";
  return m;
}

}  // namespace zel::bench
