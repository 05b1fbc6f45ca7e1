/*
 * Keeps the benchmark's events in one SQLite table keyed by point and time, and answers the same
 * range, point-in-time and hourly questions as the library. Open creates a fresh database, applies
 * the settings and prepares the statements that the other methods reuse. Each use binds, steps and
 * resets its statement, so one connection serves one caller at a time. Methods return SQLITE_OK in
 * place of SQLITE_DONE, and SQLite's own code on failure.
 */
#include "bench/sqlite_side.h"

#include <cstdio>
#include <cstring>

namespace zel::bench {
namespace {

// Run in order. The page size has to come before the table, since it no longer takes effect once
// the database has content. WITHOUT ROWID stores the rows in the primary key's own B-tree, so a
// range of one point is read in key order without a second lookup.
constexpr const char* kSettings[] = {
    "PRAGMA page_size=4096",
    "PRAGMA journal_mode=OFF",
    "PRAGMA synchronous=OFF",
    "PRAGMA locking_mode=EXCLUSIVE",
    "PRAGMA cache_size=-1048576",  // KiB: 1 GiB
    "PRAGMA temp_store=MEMORY",
    "PRAGMA mmap_size=2147418112",  // the default build's largest
    "CREATE TABLE events(point INTEGER NOT NULL, t INTEGER NOT NULL,"
    " status INTEGER NOT NULL, value REAL NOT NULL, payload BLOB,"
    " PRIMARY KEY(point, t)) WITHOUT ROWID",
};

constexpr const char kInsert[] =
    "INSERT INTO events(point, t, status, value, payload) VALUES(?1, ?2, ?3, ?4, ?5)";
// Both ends are included. The column order here and in kBefore is the one ReadRow expects.
constexpr const char kRange[] =
    "SELECT t, status, value, payload FROM events WHERE point = ?1 AND t >= ?2 AND t <= ?3"
    " ORDER BY t";
// Strictly before the given time. Descending key order with LIMIT 1 stops at the first row instead
// of reading the point's history.
constexpr const char kBefore[] =
    "SELECT t, status, value, payload FROM events WHERE point = ?1 AND t < ?2"
    " ORDER BY t DESC LIMIT 1";
// The statistics' best plan: one range scan of the primary key in key order,
// aggregated by the program. A GROUP BY on the computed hour would sort the
// rows again in a temporary B-tree (EXPLAIN QUERY PLAN: "USE TEMP B-TREE FOR
// GROUP BY"), which the rows, already in time order, do not need.
constexpr const char kStats[] =
    "SELECT t, status, value FROM events WHERE point = ?1 AND t >= ?2 AND t < ?3 ORDER BY t";

// Fills a row from columns 0 .. 3 of a stepped statement.
void ReadRow(sqlite3_stmt* s, Row* row) {
  row->t = sqlite3_column_int64(s, 0);
  row->status = sqlite3_column_int(s, 1);
  // SQLite holds a REAL as a double; the cast brings it back to the float that the digests
  // compare.
  row->value = static_cast<float>(sqlite3_column_double(s, 2));
  // A length of -1 stands for no payload and is what View tests for, while a blob of zero length
  // keeps 0 and still counts as a payload.
  if (sqlite3_column_type(s, 3) == SQLITE_NULL) {
    row->payload_length = -1;
    return;
  }
  const int n = sqlite3_column_bytes(s, 3);
  // Cut to the fixed buffer in Row, so a longer blob cannot run past it.
  row->payload_length = n < kMaxPayload ? n : kMaxPayload;
  if (row->payload_length > 0) std::memcpy(row->payload, sqlite3_column_blob(s, 3), row->payload_length);
}

// Resets a statement for its next use; sqlite3_reset reports the error of
// the last step, which the caller has seen already.
void Reset(sqlite3_stmt* s) {
  // The reset must come first: bindings can only be changed on a statement that is not being
  // stepped. Clearing them also drops the pointer to the caller's payload that Insert binds
  // without a copy.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
}

}  // namespace

// The view points into this row's buffer, so it is valid only while the row stays where it is; a
// vector that grows moves its rows.
EventView Row::View(int point_id) const {
  EventView v;
  v.point_id = point_id;
  v.time = FromMicros(t);
  v.status = status;
  v.value = value;
  if (payload_length >= 0) {
    v.has_payload = true;
    v.payload = payload;
    v.payload_length = payload_length;
  }
  return v;
}

int SqliteStore::Open(const std::string& path, std::unique_ptr<SqliteStore>* out,
                      std::string* error) {
  // Removes a database left at this path, as CREATE TABLE would fail on an existing events table.
  std::remove(path.c_str());
  std::unique_ptr<SqliteStore> store(new SqliteStore());
  store->path_ = path;
  // One thread uses the connection: no mutex per call.
  int rc = sqlite3_open_v2(path.c_str(), &store->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) rc = store->Configure();
  // The message is fetched while the connection is still open; returning destroys the store and
  // closes it. *out is left untouched.
  if (rc != SQLITE_OK) {
    *error = store->LastError();
    return rc;
  }
  *out = std::move(store);
  return SQLITE_OK;
}

SqliteStore::~SqliteStore() {
  // Statements first: sqlite3_close refuses a connection with live ones.
  begin_ = Statement();
  commit_ = Statement();
  insert_ = Statement();
  range_ = Statement();
  before_ = Statement();
  stats_ = Statement();
  sqlite3_close(db_);
}

std::string SqliteStore::LastError() const {
  // The handle is null when SQLite could not allocate the connection, and then there is no message
  // to ask for.
  return db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
}

int SqliteStore::Prepare(const char* sql, Statement* out) {
  // Stays null if the SQL does not compile, so the Statement then owns nothing. The persistent
  // flag tells SQLite that the statement will be kept and reused many times.
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  *out = Statement(s);
  return rc;
}

int SqliteStore::Configure() {
  for (const char* sql : kSettings) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  // Prepared after the settings because compiling a statement on events needs the table to exist.
  // The first failure skips the rest.
  int rc = Prepare("BEGIN", &begin_);
  if (rc == SQLITE_OK) rc = Prepare("COMMIT", &commit_);
  if (rc == SQLITE_OK) rc = Prepare(kInsert, &insert_);
  if (rc == SQLITE_OK) rc = Prepare(kRange, &range_);
  if (rc == SQLITE_OK) rc = Prepare(kBefore, &before_);
  if (rc == SQLITE_OK) rc = Prepare(kStats, &stats_);
  return rc;
}

int SqliteStore::Begin() {
  // The step's result is kept before the reset, which makes the statement ready for the next
  // transaction.
  const int rc = sqlite3_step(begin_.get());
  sqlite3_reset(begin_.get());
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int SqliteStore::Commit() {
  const int rc = sqlite3_step(commit_.get());
  sqlite3_reset(commit_.get());
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int SqliteStore::Insert(int point_id, const Event& e) {
  sqlite3_stmt* s = insert_.get();
  sqlite3_bind_int(s, 1, point_id);
  sqlite3_bind_int64(s, 2, Micros(e.time));
  sqlite3_bind_int(s, 3, e.status);
  sqlite3_bind_double(s, 4, e.value);
  if (Dataset::IsGroupPoint(point_id)) {
    // SQLITE_STATIC makes SQLite read the caller's bytes in place; they need to last only until
    // the Reset below.
    sqlite3_bind_blob(s, 5, e.payload, e.payload_length, SQLITE_STATIC);
  } else {
    sqlite3_bind_null(s, 5);
  }
  const int rc = sqlite3_step(s);
  Reset(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int SqliteStore::Range(int point_id, int64_t from, int64_t to, std::vector<Row>* rows) {
  rows->clear();
  sqlite3_stmt* s = range_.get();
  sqlite3_bind_int(s, 1, point_id);
  sqlite3_bind_int64(s, 2, from);
  sqlite3_bind_int64(s, 3, to);
  int rc;
  // Rows are appended until SQLite reports the end. On an error the rows read so far remain in
  // *rows, so the status must be checked first.
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    rows->emplace_back();
    ReadRow(s, &rows->back());
  }
  Reset(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int SqliteStore::Before(int point_id, int64_t before, Row* row, bool* found) {
  sqlite3_stmt* s = before_.get();
  sqlite3_bind_int(s, 1, point_id);
  sqlite3_bind_int64(s, 2, before);
  // At most one row can come, so a single step is enough. Finding none is a success with *found
  // false and *row unchanged; a found row is turned into SQLITE_DONE to share the return below.
  int rc = sqlite3_step(s);
  *found = rc == SQLITE_ROW;
  if (*found) {
    ReadRow(s, row);
    rc = SQLITE_DONE;
  }
  Reset(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The end is excluded here, unlike in Range. Rows arrive in time order, which HourAggregator
// needs.
int SqliteStore::HourlyStats(int point_id, int64_t start, int64_t end, std::vector<StatRow>* rows) {
  rows->clear();
  sqlite3_stmt* s = stats_.get();
  sqlite3_bind_int(s, 1, point_id);
  sqlite3_bind_int64(s, 2, start);
  sqlite3_bind_int64(s, 3, end);
  HourAggregator hours(start, rows);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    hours.Add(sqlite3_column_int64(s, 0), sqlite3_column_int(s, 1), sqlite3_column_double(s, 2));
  }
  Reset(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void HourAggregator::Add(int64_t t, int32_t status, double value) {
  // Hours count from start_, not from the clock: an event one and a half hours after it falls in
  // hour 1. Only the last row is compared, so events must come in time order, and an hour without
  // events gets no row.
  const int64_t hour = (t - start_) / kHourMicros;
  if (rows_->empty() || rows_->back().hour != hour) {
    rows_->push_back(StatRow{});
    rows_->back().hour = hour;
  }
  StatRow& r = rows_->back();
  // Events with these statuses are counted apart and leave the weight, total and extremes alone,
  // yet they can still open a row for their hour.
  if (status == 2 || status == 6) {
    ++r.unusable;
    return;
  }
  // A new row starts at zero, so the first usable value sets both extremes; otherwise a minimum
  // above 0 would never be recorded.
  if (r.weight == 0 || value < r.min_value) r.min_value = value;
  if (r.weight == 0 || value > r.max_value) r.max_value = value;
  ++r.weight;
  r.total += value;
}

// Steps through the whole table once and returns the number of rows, or -1 if the statement cannot
// be prepared or the scan ends in an error.
int64_t SqliteStore::Warm() {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT t, status, value, payload FROM events", -1, &s, nullptr) !=
      SQLITE_OK) {
    return -1;
  }
  const Statement guard(s);
  int64_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) ++rows;
  return rc == SQLITE_DONE ? rows : -1;
}

}  // namespace zel::bench
