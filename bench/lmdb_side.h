// lmdb_side.h - the second comparison store: the same events in LMDB, a
// memory-mapped B+tree and the fastest embedded store for reads.
//
// One database keyed by point and time, big-endian so that the keys sort
// as (point, time): 4 bytes of the point id, then 8 bytes of the time in
// microseconds since 1970 with its sign bit flipped. The value: the status
// (int32) and the float, little-endian, then the payload of the
// variable-layout points. Loaded once in key order (MDB_APPEND), in large
// write transactions, without syncing (the data is a copy). Readers keep
// one read transaction each, reset after every query and renewed at the
// next (the way a long-lived LMDB reader works), and one cursor.
#ifndef ZEL_BENCH_LMDB_SIDE_H
#define ZEL_BENCH_LMDB_SIDE_H

#include <lmdb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/dataset.h"
#include "bench/sqlite_side.h"

namespace zel::bench {

class LmdbStore {
 public:
  // Creates the environment in a new directory `dir`. 0 or an LMDB error;
  // *error gets its text.
  static int Open(const std::string& dir, int64_t events, std::unique_ptr<LmdbStore>* out,
                  std::string* error);
  ~LmdbStore();
  LmdbStore(const LmdbStore&) = delete;
  LmdbStore& operator=(const LmdbStore&) = delete;

  // Every event of the data set, in key order. 0 or an LMDB error.
  int Load(const Dataset& data);

  // The file of the environment (for the page-cache read of its bytes).
  std::string DataPath() const { return dir_ + "/data.mdb"; }

  // A reader for one thread.
  class Reader {
   public:
    explicit Reader(LmdbStore* store);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    int status() const { return status_; }

    // As SqliteStore's: from <= t <= to ascending; the last event before.
    int Range(int point_id, int64_t from, int64_t to, std::vector<Row>* rows);
    int Before(int point_id, int64_t before, Row* row, bool* found);

   private:
    int Begin();
    void End();
    LmdbStore* store_;
    MDB_txn* txn_ = nullptr;
    MDB_cursor* cursor_ = nullptr;
    int status_ = 0;
  };

 private:
  LmdbStore() = default;
  std::string dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

}  // namespace zel::bench

#endif  // ZEL_BENCH_LMDB_SIDE_H
