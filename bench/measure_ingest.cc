// Sustained end-to-end ingest: values put with zel_put_value by several
// producer processes, filed by the archiving process (zelarchd) until they
// are on disk, against the filer alone on the same values and against
// SQLite inserts of them (one writer, WAL, synchronous NORMAL).
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archiver/filer.h"
#include "bench/instance.h"
#include "bench/measures.h"
#include "connection/connection.h"
#include "connection/shared_word.h"
#include "platform/winsvc/winsvc.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::bench {
namespace {

constexpr int32_t kBase = 1700000000;
constexpr int kBatch = 1000;  // values per hold of the event-queue lock, per SQLite transaction

struct IngestShape {
  int points;
  int values_per_point;
  int producers;
  int64_t values() const { return int64_t{points} * values_per_point; }
};

kor_time TimeOf(int point, int i) { return kor_time{kBase + i, point % 1000000}; }
float ValueOf(int point, int i) { return static_cast<float>(point) + static_cast<float>(i) * 0.5f; }

// A writer slows down as the queue fills: it sleeps the pause period that
// value writing accumulated (microseconds here), outside the lock.
void Pause() {
  const int period = zel_PausePeriod();
  if (period <= 0) return;
  kor_nap(period);
  zel_ZeroPausePeriod();
}

// Producer k of n: points first + k, first + k + n, ..., value by value in
// time order, kBatch values per hold of the event-queue lock, pausing as
// value writing asks. 0 or 1.
int Produce(const IngestShape& shape, int first_point, int type, int k) {
  kor_sample s{};
  s.data_type = type;
  s.value.type = KOR_TYPE_FLOAT;
  s.value.count = 1;
  int in_batch = 0;
  if (zel_lock_rep_queue_all() != 0) return 1;
  for (int i = 0; i < shape.values_per_point; ++i) {
    for (int p = k; p < shape.points; p += shape.producers) {
      const int point = first_point + p;
      s.time = TimeOf(point, i);
      s.value.value.f = ValueOf(point, i);
      if (zel_put_value(0, point, 0, nullptr, &s, 0) != 0) {
        zel_unlock_rep_queue_all();
        return 1;
      }
      if (++in_batch == kBatch) {
        in_batch = 0;
        zel_unlock_rep_queue_all();
        Pause();
        if (zel_lock_rep_queue_all() != 0) return 1;
      }
    }
  }
  zel_unlock_rep_queue_all();
  return 0;
}

// The filer alone: the values filed straight from memory, then synced.
int FilerAlone(const IngestShape& shape, int first_point, int type, double* seconds) {
  std::unique_ptr<filer::Filer> f;
  if (int s = filer::Filer::Open(0, filer::FilerOptions{}, &f); s != 0) return s;
  Stopwatch watch;
  for (int i = 0; i < shape.values_per_point; ++i) {
    for (int p = 0; p < shape.points; ++p) {
      const int point = first_point + p;
      const float v = ValueOf(point, i);
      if (int s = f->AppendEncoded(point, type, TimeOf(point, i), 0, 0, &v, 4); s != 0) return s;
    }
  }
  int s = f->Sync();
  if (const int c = f->Close(); s == 0) s = c;
  *seconds = watch.Seconds();
  return s;
}

// The archiving process started on the instance; waits until it files.
int StartArchiver(const std::string& program, const std::string& dir, int32_t* pid) {
  const char* args[] = {dir.c_str(), "1", nullptr};
  if (host::start_detached_process(program.c_str(), args, (dir + "/zelarchd.out").c_str(), pid) != 0) {
    return -1;
  }
  const arc_control& c = *Repository(0).arc_control;
  for (int i = 0; i < 30000; ++i) {
    if (LoadWord(c.archiver_pid) == *pid && LoadWord(c.archiver_state) == ZEL_ARCHIVER_FILING) return 0;
    int code = 0;
    if (host::child_ended(*pid, &code) == 1) return -1;
    kor_nap(1000);
  }
  return -1;
}

// Producers put every value while zelarchd files; then it is asked to stop,
// which files what is left, flushes, syncs and saves its cache: the time to
// its end. *put_seconds: until the last producer was done.
int EndToEnd(const IngestShape& shape, int first_point, int type, const std::string& program,
             const std::string& dir, double* seconds, double* put_seconds) {
  int32_t archiver = 0;
  if (StartArchiver(program, dir, &archiver) != 0) return -1;
  Stopwatch watch;
  std::vector<pid_t> producers;
  std::fflush(nullptr);
  for (int k = 0; k < shape.producers; ++k) {
    const pid_t pid = fork();
    if (pid == 0) _exit(Produce(shape, first_point, type, k));
    producers.push_back(pid);
  }
  int failed = 0;
  for (pid_t pid : producers) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  *put_seconds = watch.Seconds();
  zel_stop_local(0);
  int code = -1;
  while (host::child_ended(archiver, &code) == 0) kor_nap(500);
  *seconds = watch.Seconds();
  return failed == 0 && code == 0 ? 0 : -1;
}

// Every point's newest value and its number read back; *why says what
// differed.
bool AllFiled(const IngestShape& shape, int first_point, int type, std::string* why) {
  kor_sample* s = nullptr;
  if (kor_build_samples(type, 1, &s) != 0) return false;
  bool ok = true;
  for (int p = 0; p < shape.points && ok; ++p) {
    const int point = first_point + p;
    int sequence = -1;
    const int last = shape.values_per_point - 1;
    const int rc = zel_get_event_last(0, point, &sequence, &s[0], 0);
    ok = rc == 0 && sequence == last && s[0].value.value.f == ValueOf(point, last);
    if (!ok) {
      *why = "point " + std::to_string(point) + ": status " + std::to_string(rc) +
             ", newest number " + std::to_string(sequence) + " of " + std::to_string(last);
    }
  }
  kor_free_sample(1, s);
  return ok;
}

// SQLite, one writer, WAL and synchronous NORMAL: the same values in
// arrival order, kBatch per transaction.
int SqliteIngest(const IngestShape& shape, const std::string& path, double* seconds) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  int rc = sqlite3_exec(db,
                        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                        "CREATE TABLE events(point INTEGER, t INTEGER, status INTEGER, value REAL,"
                        " PRIMARY KEY(point, t)) WITHOUT ROWID;",
                        nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(db, "INSERT INTO events VALUES(?,?,?,?)", -1, &insert, nullptr);
  }
  Stopwatch watch;
  int in_batch = 0;
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < shape.values_per_point && rc == SQLITE_OK; ++i) {
    for (int p = 0; p < shape.points && rc == SQLITE_OK; ++p) {
      const kor_time t = TimeOf(p, i);
      sqlite3_bind_int(insert, 1, p);
      sqlite3_bind_int64(insert, 2, int64_t{t.seconds} * 1000000 + t.microseconds);
      sqlite3_bind_int(insert, 3, 0);
      sqlite3_bind_double(insert, 4, ValueOf(p, i));
      rc = sqlite3_step(insert) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
      sqlite3_reset(insert);
      if (rc == SQLITE_OK && ++in_batch == kBatch) {
        in_batch = 0;
        rc = sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr);
      }
    }
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  *seconds = watch.Seconds();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return rc;
}

}  // namespace

SizeReport MeasureIngest(const std::string& parent, bool quick, const std::string& archiver) {
  const IngestShape shape = quick ? IngestShape{100, 1000, 2} : IngestShape{1000, 2000, 4};
  SizeReport report;
  report.label = "ingest";
  report.title = "ingest: " + std::to_string(shape.points) + " points x " +
                 std::to_string(shape.values_per_point) + " values from " +
                 std::to_string(shape.producers) + " producer processes";
  Measure e2e{"ingest_end_to_end", "values/s"};
  Measure alone{"ingest_filer_alone", "values/s"};
  InstanceOptions io;
  io.parent = parent;
  io.cache_slots = 2 * shape.points + 16;
  std::unique_ptr<BenchInstance> instance;
  double filer_s = 0, e2e_s = 0, put_s = 0, sql_s = 0;
  int status = BenchInstance::Create(io, &instance);
  // The filer alone fills points 1 ..; zelarchd then continues the same file
  // set with points 100001 ...
  if (status == 0) status = FilerAlone(shape, 1, instance->float_type(), &filer_s);
  if (status == 0) {
    status = EndToEnd(shape, 100001, instance->float_type(), archiver, instance->dir(), &e2e_s, &put_s);
  }
  std::string why;
  const bool filed = status == 0 && AllFiled(shape, 1, instance->float_type(), &why) &&
                     AllFiled(shape, 100001, instance->float_type(), &why);
  const int sql = status == 0 ? SqliteIngest(shape, instance->dir() + "/ingest.sqlite", &sql_s) : -1;
  const double n = static_cast<double>(shape.values());
  if (status != 0 || !filed || sql != SQLITE_OK) {
    e2e.failed = alone.failed = true;
    e2e.check = status != 0 ? "a run failed: " + std::to_string(status)
                            : !filed ? "not every value read back: " + why : "sqlite failed";
  } else {
    e2e.library = n / e2e_s;
    e2e.sqlite = n / sql_s;
    e2e.limit = n / filer_s;
    char text[160];
    std::snprintf(text, sizeof text,
                  "to disk (zelarchd stopped cleanly); limit = the filer alone; puts done after "
                  "%.2f s of %.2f s",
                  put_s, e2e_s);
    e2e.check = text;
    alone.library = n / filer_s;
    alone.sqlite = n / sql_s;
    alone.check = "filed from memory, then synced";
  }
  report.measures.push_back(e2e);
  report.measures.push_back(alone);
  report.notes.push_back("sqlite: one writer, journal_mode=WAL, synchronous=NORMAL, " +
                         std::to_string(kBatch) + " inserts per transaction");
  return report;
}

}  // namespace zel::bench
