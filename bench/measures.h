// measures.h - the measures of the benchmark, each run on the library and
// on SQLite in the same process over the same events, each checking its own
// answer.
//
// Every measure returns its report row(s). A library query that is not in
// the library yet gives "n/a"; a library or SQLite failure status, or
// answers that differ between the two, mark the row failed.
#ifndef ZEL_BENCH_MEASURES_H
#define ZEL_BENCH_MEASURES_H

#include <string>
#include <vector>

#include "bench/dataset.h"
#include "bench/harness.h"
#include "bench/lmdb_side.h"
#include "bench/machine_limits.h"
#include "bench/sqlite_side.h"

namespace zel::bench {

struct BenchContext {
  const Dataset* data = nullptr;
  SqliteStore* sqlite = nullptr;
  LmdbStore* lmdb = nullptr;
  int repository = 0;
  int float_type = -1;
  int group_type = -1;
  uint64_t seed = 0;
  bool quick = false;
  // This machine's limits (0 = not measured).
  double page_cache_events_per_second = 0;
  double memory_copy_bytes_per_second = 0;
  double key_descent_per_second = 0;  // a lookup's memory accesses alone (in-memory descent)
  std::string key_path, data_path;    // the active file set's arc.key and arc.dat

  int DataType(int point_id) const {
    return Dataset::IsGroupPoint(point_id) ? group_type : float_type;
  }
};

// Loading: files every event with the filer (time-major, as values arrive)
// and inserts the same events into SQLite. One row, "filing".
Measure MeasureFiling(const BenchContext& ctx);

// The (point, time) of every point-in-time lookup, for the limit measure.
std::vector<Probe64> LookupProbeTimes(const BenchContext& ctx);

// Reads: the whole history of every point (zel_get_events type 4), short
// random windows of 100 events, and point-in-time lookups (zel_get_event
// type 4, before) with their latency percentiles.
std::vector<Measure> MeasureRangeRead(const BenchContext& ctx);
std::vector<Measure> MeasureShortWindows(const BenchContext& ctx);
std::vector<Measure> MeasurePointInTime(const BenchContext& ctx);

// The columnar read (zel_get_columns) of every point's whole history, as
// times, numbers and statuses, against the range reads of both peers.
Measure MeasureColumnarRead(const BenchContext& ctx);

// Point-in-time lookups from 1, 4 and 8 threads at once (the library and
// LMDB; one SQLite connection serves one thread), and lookups while a
// filer appends events of other points to the same file set. The cost of
// maintenance's wait for running readers belongs to the reader table (not
// built yet): its row is there, n/a.
std::vector<Measure> MeasureLookupThreads(const BenchContext& ctx);
Measure MeasureLookupWhileFiling(const BenchContext& ctx);
Measure MeasureRepairWait(const BenchContext& ctx);

// Derived answers over every point's range: 1000 evenly spaced interpolated
// values (zel_get_events type 2) and hourly event-weighted statistics
// (zel_get_statistics), as input events per second.
Measure MeasureInterpolated(const BenchContext& ctx);
Measure MeasureStatistics(const BenchContext& ctx);

// Queueing values: zel_put_value into the event queue, drained between
// batches by a consumer (untimed), against SQLite inserts of the same
// values. The library's side is a copy into shared memory, not filing;
// the rate of values queued and filed by the archiving process is a
// measure of its own.
Measure MeasureValueWriting(const BenchContext& ctx);

// The archive check's record scan over a file set of about 1 GB (34 MB with
// quick) filed from its own instance, in events and bytes per second,
// against the sequential read of the same records from the page cache. Two
// rows, "scan" and "scan_bytes"; *title describes the file set.
std::vector<Measure> MeasureScan(const std::string& parent, uint64_t seed, bool quick,
                                 std::string* title);

// Sustained end-to-end ingest on an instance of its own (made under
// parent): values per second from zel_put_value in several producer
// processes to data on disk through the archiving process (the program at
// archiver), against the filer alone (the limit column) and SQLite (one
// writer, WAL, synchronous NORMAL). Needs no other instance in the process.
SizeReport MeasureIngest(const std::string& parent, bool quick, const std::string& archiver);

}  // namespace zel::bench

#endif  // ZEL_BENCH_MEASURES_H
