// sqlite_side.h - the comparison store: the same events in SQLite.
//
// One table keyed by (point, time), WITHOUT ROWID, so a point's events lie
// in key order in the table's own B-tree:
//   events(point INTEGER, t INTEGER (microseconds since 1970), status
//          INTEGER, value REAL, payload BLOB (the variable-layout points))
// Settings chosen for the fastest bulk load and reads (the data is a copy,
// so durability is not needed): opened without a mutex (SQLITE_OPEN_NOMUTEX:
// one thread uses the connection), journal_mode=OFF, synchronous=OFF,
// locking_mode=EXCLUSIVE, cache_size of 1 GiB, temp_store=MEMORY,
// mmap_size of 2 GiB, page_size 4096. Every statement is prepared once
// and reused; inserts run in one transaction per batch.
#ifndef ZEL_BENCH_SQLITE_SIDE_H
#define ZEL_BENCH_SQLITE_SIDE_H

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/dataset.h"

namespace zel::bench {

// One stored event as a query returns it.
struct Row {
  int64_t t = 0;  // microseconds
  int32_t status = 0;
  float value = 0;
  int payload_length = -1;  // -1: no payload column (fixed-layout point)
  unsigned char payload[kMaxPayload] = {};

  EventView View(int point_id) const;
};

// One hour of event-weighted statistics.
struct StatRow {
  int64_t hour = 0;      // period number from the start
  int64_t weight = 0;    // events that give a value (status not 2 or 6)
  double total = 0;      // their sum
  double min_value = 0;
  double max_value = 0;
  int64_t unusable = 0;  // events of status 2 or 6
};

// Aggregates events in time order into hourly rows from start (rows of the
// hours that hold events), as the statistics' answer check wants them.
class HourAggregator {
 public:
  HourAggregator(int64_t start, std::vector<StatRow>* rows) : start_(start), rows_(rows) {}
  void Add(int64_t t, int32_t status, double value);

 private:
  static constexpr int64_t kHourMicros = 3600000000;
  int64_t start_;
  std::vector<StatRow>* rows_;
};

// A prepared statement, finalised on destruction.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  ~Statement() { sqlite3_finalize(s_); }
  Statement(Statement&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

class SqliteStore {
 public:
  // Creates (or empties) the database file at path. SQLITE_OK or an SQLite
  // result code; *error gets SQLite's message on failure.
  static int Open(const std::string& path, std::unique_ptr<SqliteStore>* out, std::string* error);
  ~SqliteStore();
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Inserts, inside Begin ... Commit.
  int Begin();
  int Insert(int point_id, const Event& e);
  int Commit();

  // The events of the point with from <= t <= to, ascending, into *rows
  // (cleared first).
  int Range(int point_id, int64_t from, int64_t to, std::vector<Row>* rows);
  // The last event with t < before; *found 0 when there is none.
  int Before(int point_id, int64_t before, Row* row, bool* found);
  // Event-weighted hourly statistics over start <= t < end, one row per
  // hour that holds events, ascending: SQLite's best plan, one range scan
  // in key order aggregated by the program (no temporary B-tree).
  int HourlyStats(int point_id, int64_t start, int64_t end, std::vector<StatRow>* rows);
  // Reads every row once (brings the file into the page cache and SQLite's
  // cache). Returns the row count, or -1.
  int64_t Warm();

  const std::string& path() const { return path_; }
  std::string LastError() const;

 private:
  SqliteStore() = default;
  int Configure();
  int Prepare(const char* sql, Statement* out);

  std::string path_;
  sqlite3* db_ = nullptr;
  Statement begin_, commit_, insert_, range_, before_, stats_;
};

}  // namespace zel::bench

#endif  // ZEL_BENCH_SQLITE_SIDE_H
