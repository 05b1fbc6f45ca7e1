// zelbench - the library's read and write paths side by side with SQLite and
// with this machine's raw limits, in one run (docs/performance.md).
//
//   zelbench [--quick] [--seed N] [--dir PARENT] [--size PxE]... [--only M,M...]
//
// --quick runs two small sizes and a small scan (for CI: the benchmark keeps working);
// --size replaces the sizes by P points x E events each (repeatable); the
// instance, the SQLite file and the LMDB environment go to a fresh
// directory under PARENT ($TMPDIR or /tmp), removed at the end. --only runs
// just the named read and write measures (range_read, columnar_read,
// short_windows, point_in_time, lookup_threads, while_filing, interpolated,
// hourly_statistics, value_queueing, scan, ingest) after the filing and the
// limits, for profiling one path.
//
// For each data size: a fresh history instance made by the real creation,
// the data set filed into it with the filer and loaded into SQLite, this
// machine's limits, then every measure on both stores with the page cache
// warm. Prints a table per size and then every figure as "name value"
// lines. Every measure but the filing runs 3 times; its rates are the
// medians, with the spread. Then the record scan of the archive check over
// a file set of about 1 GB, and the end-to-end ingest through the archiving
// process, each in an instance of its own. Exit status 0 when every answer
// check passed, 1 when one failed,
// 2 when the run could not be set up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/format.h"
#include "bench/dataset.h"
#include "bench/harness.h"
#include "bench/instance.h"
#include "bench/lmdb_side.h"
#include "bench/machine_limits.h"
#include "bench/measures.h"
#include "bench/sqlite_side.h"
#include "kor.h"

namespace zel::bench {
namespace {

struct Options {
  bool quick = false;
  uint64_t seed = 20240601;
  std::string parent;
  std::vector<DataSize> sizes;  // --size given: only these
  std::string only;             // --only given: a comma-separated list
};

// True when the measure is to run: no --only, or its name is in the list.
bool Selected(const Options& o, const char* name) {
  if (o.only.empty()) return true;
  if (std::strcmp(name, "value_queueing") == 0 && Selected(o, "value_writing")) return true;
  const size_t n = std::strlen(name);
  for (size_t at = 0; at <= o.only.size();) {
    size_t end = o.only.find(',', at);
    if (end == std::string::npos) end = o.only.size();
    if (end - at == n && o.only.compare(at, n, name) == 0) return true;
    at = end + 1;
  }
  return false;
}

// True when a measure of the data sizes is to run (not only the scan).
bool AnySizeMeasure(const Options& o) {
  for (const char* name : {"range_read", "columnar_read", "short_windows", "point_in_time",
                           "lookup_threads", "while_filing", "interpolated", "hourly_statistics",
                           "value_queueing"}) {
    if (Selected(o, name)) return true;
  }
  return false;
}

// "PxE": P points of E events each (E at least 200: the windows need 100).
bool ParseSize(const char* text, DataSize* size) {
  char* end = nullptr;
  const long points = std::strtol(text, &end, 10);
  if (end == text || *end != 'x') return false;
  const char* second = end + 1;
  const long events = std::strtol(second, &end, 10);
  if (end == second || *end != '\0' || points < 1 || points > 100000 || events < 200 ||
      events > 10000000 || points * events > 100000000) {
    return false;
  }
  size->points = static_cast<int>(points);
  size->events_per_point = static_cast<int>(events);
  return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  const char* tmp = std::getenv("TMPDIR");
  o->parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      o->quick = true;
    } else if (a == "--seed" && i + 1 < argc) {
      o->seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--only" && i + 1 < argc) {
      o->only = argv[++i];
    } else if (a == "--dir" && i + 1 < argc) {
      o->parent = argv[++i];
    } else if (DataSize size; a == "--size" && i + 1 < argc && ParseSize(argv[i + 1], &size)) {
      o->sizes.push_back(size);
      ++i;
    } else {
      std::fprintf(stderr, "usage: zelbench [--quick] [--seed N] [--dir PARENT] [--size PxE]... [--only M,M...]\n");
      return false;
    }
  }
  return true;
}

std::vector<DataSize> Sizes(const Options& o) {
  if (!o.sizes.empty()) return o.sizes;
  if (o.quick) return {{20, 2000}, {50, 2000}};
  return {{100, 10000}, {1000, 10000}};
}

std::string Label(const DataSize& s) {
  return std::to_string(s.points) + "x" + std::to_string(s.events_per_point);
}

// The used part of arc.dat (up to its header's last address; the rest is
// preallocated), from its header; -1 when it cannot be read.
int64_t UsedDataLength(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  char bytes[DataFileHeader::kEncodedLength];
  const size_t n = std::fread(bytes, 1, sizeof bytes, f);
  std::fclose(f);
  DataFileHeader header;
  if (n != sizeof bytes || !header.DecodeFrom(bytes, sizeof bytes).ok()) return -1;
  return header.LastAddress();
}

// The files of the active file set that exist; of arc.dat its records
// (from the first record to the header's last address).
std::vector<FilePart> DataFiles(const BenchInstance& instance) {
  std::vector<FilePart> files;
  for (const char* name : {"arc.dat", "arc.key", "arc.byte"}) {
    const std::string path = instance.FilesetDir(0) + name;
    if (kor_existsf(path.c_str()) != 1) continue;
    if (std::strcmp(name, "arc.dat") != 0) {
      files.push_back(FilePart{path, 0, -1});
      continue;
    }
    const int64_t end = UsedDataLength(path);
    files.push_back(FilePart{path, kDataStart, end > kDataStart ? end - kDataStart : -1});
  }
  return files;
}

std::string PerEvent(int64_t bytes, int64_t events) {
  char text[96];
  std::snprintf(text, sizeof text, "%lld bytes, %.1f bytes/event", static_cast<long long>(bytes),
                static_cast<double>(bytes) / static_cast<double>(events));
  return text;
}

// The machine's limits: page-cache reads of the library's files (and, for
// information, of SQLite's and LMDB's), memory copy bandwidth, and the
// lookups as in-memory key descents.
void MeasureLimits(const BenchInstance& instance, const SqliteStore& db, const LmdbStore& lmdb,
                   bool quick, BenchContext* ctx, SizeReport* report) {
  const int64_t events = ctx->data->size().events();
  Measure lib_files{"page_cache_read", "bytes/s", false};
  const FileReadRate lib = PageCacheReadRate(DataFiles(instance), 3);
  if (lib.ok) {
    lib_files.limit = lib.bytes_per_second;
    lib_files.check = "library files: " + PerEvent(lib.bytes, events);
    ctx->page_cache_events_per_second =
        lib.bytes_per_second / (static_cast<double>(lib.bytes) / static_cast<double>(events));
  } else {
    lib_files.failed = true;
    lib_files.check = "the library's data files could not be read";
  }
  Measure sql_files{"page_cache_read_sqlite", "bytes/s", false};
  const FileReadRate sql = PageCacheReadRate({FilePart{db.path(), 0, -1}}, 3);
  if (sql.ok) {
    sql_files.limit = sql.bytes_per_second;
    sql_files.check = "sqlite file: " + PerEvent(sql.bytes, events);
  }
  Measure lmdb_files{"page_cache_read_lmdb", "bytes/s", false};
  const FileReadRate lm = PageCacheReadRate({FilePart{lmdb.DataPath(), 0, -1}}, 3);
  if (lm.ok) {
    lmdb_files.limit = lm.bytes_per_second;
    lmdb_files.check = "lmdb file: " + PerEvent(lm.bytes, events);
  }
  Measure copy{"memory_copy", "bytes/s", false};
  ctx->memory_copy_bytes_per_second = MemoryCopyRate(quick ? (int64_t{64} << 20) : (int64_t{256} << 20), 5);
  copy.limit = ctx->memory_copy_bytes_per_second;
  copy.check = "memcpy of one large buffer";
  Measure descent{"key_descent", "lookups/s", false};
  const std::string dir = instance.FilesetDir(0);
  uint64_t digest = 0;
  ctx->key_descent_per_second = KeyDescentRate(dir + "arc.key", dir + "arc.dat",
                                               LookupProbeTimes(*ctx), ctx->float_type, 4, &digest);
  if (ctx->key_descent_per_second > 0) {
    descent.limit = ctx->key_descent_per_second;
    descent.check = "the lookups as key descents and record searches in memory, no system call";
  } else {
    descent.failed = true;
    descent.check = "the library's key and data files could not be read";
  }
  report->measures.push_back(lib_files);
  report->measures.push_back(sql_files);
  report->measures.push_back(lmdb_files);
  report->measures.push_back(copy);
  report->measures.push_back(descent);
}

template <typename T>
void Append(std::vector<Measure>* to, T&& from) {
  for (Measure& m : from) to->push_back(std::move(m));
}

// One data size from a fresh instance to its report; false when it could
// not be set up.
bool RunSize(const Options& o, const DataSize& size, SizeReport* report) {
  report->label = Label(size);
  report->title = std::to_string(size.points) + " points x " + std::to_string(size.events_per_point) +
                  " events = " + std::to_string(size.events()) + " events";
  InstanceOptions io;
  io.parent = o.parent;
  io.cache_slots = size.points + 16;
  std::unique_ptr<BenchInstance> instance;
  int status = BenchInstance::Create(io, &instance);
  if (status != 0) {
    std::fprintf(stderr, "zelbench: the history instance could not be made: %d\n", status);
    return false;
  }
  std::unique_ptr<SqliteStore> db;
  std::string error;
  if (SqliteStore::Open(instance->dir() + "/compare.sqlite", &db, &error) != SQLITE_OK) {
    std::fprintf(stderr, "zelbench: sqlite: %s\n", error.c_str());
    return false;
  }
  std::unique_ptr<LmdbStore> lmdb;
  if (LmdbStore::Open(instance->dir() + "/compare.lmdb", size.events(), &lmdb, &error) != 0) {
    std::fprintf(stderr, "zelbench: lmdb: %s\n", error.c_str());
    return false;
  }
  const Dataset data(o.seed, size);
  BenchContext ctx;
  ctx.data = &data;
  ctx.sqlite = db.get();
  ctx.lmdb = lmdb.get();
  ctx.float_type = instance->float_type();
  ctx.group_type = instance->group_type();
  ctx.seed = o.seed;
  ctx.quick = o.quick;

  Stopwatch total;
  Measure filing = MeasureFiling(ctx);
  Stopwatch load;
  const int lmdb_rc = lmdb->Load(data);
  if (lmdb_rc == 0) {
    filing.lmdb = static_cast<double>(size.events()) / load.Seconds();
  } else {
    filing.failed = true;
    filing.check = std::string("lmdb: ") + mdb_strerror(lmdb_rc);
  }
  report->measures.push_back(filing);
  MeasureLimits(*instance, *db, *lmdb, o.quick, &ctx, report);
  db->Warm();
  std::optional<double> one_thread;
  if (Selected(o, "range_read")) Append(&report->measures, MeasureRangeRead(ctx));
  if (Selected(o, "columnar_read")) report->measures.push_back(MeasureColumnarRead(ctx));
  if (Selected(o, "short_windows")) Append(&report->measures, MeasureShortWindows(ctx));
  if (Selected(o, "point_in_time")) {
    std::vector<Measure> rows = MeasurePointInTime(ctx);
    one_thread = rows.front().library;
    Append(&report->measures, rows);
  }
  if (Selected(o, "lookup_threads")) Append(&report->measures, MeasureLookupThreads(ctx));
  if (Selected(o, "while_filing")) {
    Measure m = MeasureLookupWhileFiling(ctx);
    m.limit = one_thread;
    report->measures.push_back(m);
    report->measures.push_back(MeasureRepairWait(ctx));
  }
  if (Selected(o, "interpolated")) report->measures.push_back(MeasureInterpolated(ctx));
  if (Selected(o, "hourly_statistics")) report->measures.push_back(MeasureStatistics(ctx));
  if (Selected(o, "value_queueing")) report->measures.push_back(MeasureValueWriting(ctx));
  char note[160];
  std::snprintf(note, sizeof note,
                "page cache warm for every read (files read whole before the measures); "
                "seed %llu; %.1f s for this size",
                static_cast<unsigned long long>(o.seed), total.Seconds());
  report->notes.push_back(note);
  return true;
}

}  // namespace
}  // namespace zel::bench

int main(int argc, char** argv) {
  using namespace zel::bench;
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  std::printf("zelbench%s: library vs SQLite %s and LMDB %s vs this machine's limits; rates per "
              "second, medians of %d runs with their spread\n",
              options.quick ? " --quick" : "", sqlite3_libversion(), MDB_VERSION_STRING, kRepeats);
  std::vector<SizeReport> reports;
  for (const DataSize& size : Sizes(options)) {
    if (!AnySizeMeasure(options)) break;  // --only scan or ingest
    SizeReport report;
    if (!RunSize(options, size, &report)) return 2;
    PrintTable(report, stdout);
    std::fflush(stdout);
    reports.push_back(std::move(report));
  }
  if (Selected(options, "scan")) {
    SizeReport report;
    report.label = "scan";
    report.measures = MeasureScan(options.parent, options.seed, options.quick, &report.title);
    report.notes.push_back("the data file read whole before the scans (page cache warm); message log off");
    PrintTable(report, stdout);
    std::fflush(stdout);
    reports.push_back(std::move(report));
  }
  if (Selected(options, "ingest")) {
    reports.push_back(MeasureIngest(options.parent, options.quick, ZELARCHD_PROGRAM));
    PrintTable(reports.back(), stdout);
  }
  PrintScriptLines(reports, stdout);
  if (AnyFailed(reports)) {
    std::printf("\nzelbench: FAILED (an answer check or a call failed; see the check column)\n");
    return 1;
  }
  return 0;
}
