/*
 * Stores the data set in LMDB and answers range and previous-event queries from it. Keys are a
 * 4-byte point id followed by an 8-byte time, both big-endian, so LMDB's bytewise order is point
 * first, then time. Load relies on that order to append, and the Reader to walk neighbouring keys.
 * A Reader keeps one read transaction and cursor, which Begin renews and End resets around each
 * query.
 */
#include "bench/lmdb_side.h"

#include <sys/stat.h>

#include <cstring>

namespace zel::bench {
namespace {

constexpr size_t kKeyLength = 12;
constexpr size_t kValueHead = 8;  // status and float
constexpr int kLoadBatch = 100000;

// Most significant byte first, so comparing bytes compares numbers: 258 becomes 00 00 01 02.
void PutBig32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void PutBig64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}
uint32_t GetBig32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}
uint64_t GetBig64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

struct Key {
  unsigned char bytes[kKeyLength];
  Key(int point_id, int64_t t) {
    PutBig32(bytes, static_cast<uint32_t>(point_id));
    // Flipping the sign bit makes signed times sort correctly as unsigned bytes: -1 starts with 7f
    // and 0 with 80. KeyTime flips it back.
    PutBig64(bytes + 4, static_cast<uint64_t>(t) ^ (uint64_t{1} << 63));
  }
  // The result points into this Key, which must outlive its use.
  MDB_val val() { return MDB_val{kKeyLength, bytes}; }
};

int KeyPoint(const MDB_val& k) {
  return static_cast<int>(GetBig32(static_cast<const unsigned char*>(k.mv_data)));
}
int64_t KeyTime(const MDB_val& k) {
  return static_cast<int64_t>(GetBig64(static_cast<const unsigned char*>(k.mv_data) + 4) ^
                              (uint64_t{1} << 63));
}

// Copies everything out, because the memory LMDB returns is valid only while the read transaction
// is. The value must hold at least kValueHead bytes. A payload length of -1 marks a point without
// payloads, as distinct from an empty one.
void ReadRow(int point_id, const MDB_val& k, const MDB_val& v, Row* row) {
  const auto* p = static_cast<const unsigned char*>(v.mv_data);
  row->t = KeyTime(k);
  std::memcpy(&row->status, p, 4);
  std::memcpy(&row->value, p + 4, 4);
  if (!Dataset::IsGroupPoint(point_id)) {
    row->payload_length = -1;
    return;
  }
  const size_t n = v.mv_size - kValueHead;
  row->payload_length = static_cast<int>(n < kMaxPayload ? n : kMaxPayload);
  if (row->payload_length > 0) std::memcpy(row->payload, p + kValueHead, row->payload_length);
}

}  // namespace

int LmdbStore::Open(const std::string& dir, int64_t events, std::unique_ptr<LmdbStore>* out,
                    std::string* error) {
  std::unique_ptr<LmdbStore> store(new LmdbStore());
  store->dir_ = dir;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    *error = "cannot make " + dir;
    return -1;
  }
  int rc = mdb_env_create(&store->env_);
  // Room for the events with their B+tree pages, at twice their size.
  const size_t map = static_cast<size_t>(events) * 128 + (size_t{64} << 20);
  // The size and reader limit are set before the environment is opened. One million events give
  // 128,000,000 + 67,108,864 = 195,108,864 bytes.
  if (rc == 0) rc = mdb_env_set_mapsize(store->env_, map);
  if (rc == 0) rc = mdb_env_set_maxreaders(store->env_, 64);
  if (rc == 0) {
    // MDB_NOSYNC and MDB_NOMETASYNC skip flushing at commit, giving up durability after a system
    // crash. MDB_NOTLS ties reader slots to transactions instead of threads, so one thread can
    // hold several Readers.
    rc = mdb_env_open(store->env_, dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC | MDB_NOTLS | MDB_NORDAHEAD,
                      0600);
  }
  if (rc == 0) {
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(store->env_, nullptr, 0, &txn);
    // Opens the unnamed main database. The handle becomes usable by later transactions only once
    // this one commits.
    if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &store->dbi_);
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else if (txn != nullptr) {
      mdb_txn_abort(txn);
    }
  }
  if (rc != 0) {
    *error = mdb_strerror(rc);
    return rc;
  }
  *out = std::move(store);
  return 0;
}

LmdbStore::~LmdbStore() {
  if (env_ != nullptr) mdb_env_close(env_);
}

int LmdbStore::Load(const Dataset& data) {
  MDB_txn* txn = nullptr;
  MDB_cursor* cursor = nullptr;
  int rc = 0;
  int in_batch = 0;
  unsigned char value[kValueHead + kMaxPayload];
  for (int p = 0; p < data.points() && rc == 0; ++p) {
    const int id = Dataset::PointId(p);
    for (int i = 0; i < data.events_per_point() && rc == 0; ++i) {
      // Opened on demand, so an empty data set, or one that ends exactly on a batch boundary,
      // leaves no transaction behind.
      if (txn == nullptr) {
        rc = mdb_txn_begin(env_, nullptr, 0, &txn);
        if (rc == 0) rc = mdb_cursor_open(txn, dbi_, &cursor);
        if (rc != 0) break;
      }
      const Event e = data.At(id, i);
      Key key(id, Micros(e.time));
      std::memcpy(value, &e.status, 4);
      std::memcpy(value + 4, &e.value, 4);
      size_t n = kValueHead;
      if (Dataset::IsGroupPoint(id)) {
        std::memcpy(value + kValueHead, e.payload, e.payload_length);
        n += e.payload_length;
      }
      MDB_val k = key.val();
      MDB_val v{n, value};
      // MDB_APPEND skips the search for a position and fails if a key does not sort after the last
      // one. The loops satisfy it with rising point ids and rising times within each point.
      rc = mdb_cursor_put(cursor, &k, &v, MDB_APPEND);
      if (rc == 0 && ++in_batch == kLoadBatch) {
        mdb_cursor_close(cursor);
        rc = mdb_txn_commit(txn);
        // Cleared even when the commit fails, since the commit frees the transaction either way
        // and the tail must not abort it again.
        txn = nullptr;
        in_batch = 0;
      }
    }
  }
  // Finishes the partial batch: 250,000 events commit twice in the loop and leave 50,000 here. An
  // error drops this batch but keeps those already committed.
  if (txn != nullptr) {
    mdb_cursor_close(cursor);
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
  }
  return rc;
}

LmdbStore::Reader::Reader(LmdbStore* store) : store_(store) {
  status_ = mdb_txn_begin(store->env_, nullptr, MDB_RDONLY, &txn_);
  if (status_ == 0) status_ = mdb_cursor_open(txn_, store->dbi_, &cursor_);
  // Releases the snapshot but keeps the handle for reuse; mdb_txn_renew in Begin expects a reset
  // transaction.
  if (status_ == 0) mdb_txn_reset(txn_);
}

LmdbStore::Reader::~Reader() {
  // Ending a read-only transaction does not free its cursors, so this one is closed explicitly.
  if (cursor_ != nullptr) mdb_cursor_close(cursor_);
  if (txn_ != nullptr) mdb_txn_abort(txn_);
}

int LmdbStore::Reader::Begin() {
  int rc = mdb_txn_renew(txn_);
  if (rc == 0) rc = mdb_cursor_renew(txn_, cursor_);
  return rc;
}

void LmdbStore::Reader::End() { mdb_txn_reset(txn_); }

int LmdbStore::Reader::Range(int point_id, int64_t from, int64_t to, std::vector<Row>* rows) {
  rows->clear();
  int rc = Begin();
  if (rc != 0) return rc;
  Key key(point_id, from);
  MDB_val k = key.val(), v;
  // Lands on the first key at or after (point, from) and repoints k at the stored key. The loop
  // then ends past to, which is inclusive, at the next point, or at the end of the database, where
  // MDB_NOTFOUND counts as success.
  rc = mdb_cursor_get(cursor_, &k, &v, MDB_SET_RANGE);
  while (rc == 0 && KeyPoint(k) == point_id && KeyTime(k) <= to) {
    rows->emplace_back();
    ReadRow(point_id, k, v, &rows->back());
    rc = mdb_cursor_get(cursor_, &k, &v, MDB_NEXT);
  }
  End();
  return rc == 0 || rc == MDB_NOTFOUND ? 0 : rc;
}

int LmdbStore::Reader::Before(int point_id, int64_t before, Row* row, bool* found) {
  *found = false;
  int rc = Begin();
  if (rc != 0) return rc;
  Key key(point_id, before);
  MDB_val k = key.val(), v;
  // With times 10, 20 and 30 in the last point, before = 20 lands on 20 and steps back to 10;
  // before = 35 finds no key, so the last one, 30, is taken.
  rc = mdb_cursor_get(cursor_, &k, &v, MDB_SET_RANGE);
  // The first key at or after (point, before): the answer is the one before it.
  rc = mdb_cursor_get(cursor_, &k, &v, rc == 0 ? MDB_PREV : MDB_LAST);
  // Stepping back from a point's first event reaches the preceding point, so the id is checked and
  // found stays false.
  if (rc == 0 && KeyPoint(k) == point_id && KeyTime(k) < before) {
    ReadRow(point_id, k, v, row);
    *found = true;
  }
  End();
  return rc == 0 || rc == MDB_NOTFOUND ? 0 : rc;
}

}  // namespace zel::bench
