// The key-file B-tree of zelsys against an in-memory model: search
// statuses, last search, updates, damaged files, nodes beyond 2 GiB, a
// failed write in the middle of a split, journaled writes torn part way,
// and insert sessions (the same bytes as inserts one by one; a failed
// write-out).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "archive/format.h"
#include "kor.h"
#include "tests/support/fault.h"
#include "tests/support/test_env.h"
#include "zelstatus.h"
#include "zelsys.h"

namespace {

constexpr int64_t k2G = int64_t{1} << 31;

// ---- The model -------------------------------------------------------------------

using Key = std::tuple<int32_t, int32_t, int32_t>;  // point id, seconds, microseconds

Key KeyOf(const zel_key_entry& e) { return {e.point_id, e.first_time.seconds, e.first_time.microseconds}; }

class Model {
 public:
  bool Insert(const zel_key_entry& e) { return map_.emplace(KeyOf(e), e).second; }
  void Replace(const zel_key_entry& e) { map_[KeyOf(e)] = e; }

  // The statuses the tree must give (zelsys.h).
  int Search(int32_t point, kor_time t, zel_key_entry* out) const {
    const auto after = map_.upper_bound({point, t.seconds, t.microseconds});
    const bool after_is_point = after != map_.end() && std::get<0>(after->first) == point;
    if (after != map_.begin()) {
      const auto floor = std::prev(after);
      if (std::get<0>(floor->first) == point) {
        *out = floor->second;
        return after_is_point ? 3 : 4;
      }
    }
    if (after_is_point) {
      *out = after->second;
      return 2;
    }
    return 1;
  }

  int Last(int32_t point, zel_key_entry* out) const {
    const auto after = map_.upper_bound({point, INT32_MAX, INT32_MAX});
    if (after == map_.begin() || std::get<0>(std::prev(after)->first) != point) return 1;
    *out = std::prev(after)->second;
    return 4;
  }

  std::vector<zel_key_entry> InOrder() const {
    std::vector<zel_key_entry> v;
    for (const auto& [k, e] : map_) v.push_back(e);
    return v;
  }
  size_t size() const { return map_.size(); }

 private:
  std::map<Key, zel_key_entry> map_;
};

zel_key_entry Entry(int32_t point, int32_t seconds, int32_t micro, int32_t tag = 0) {
  zel_key_entry e{};
  e.point_id = point;
  e.first_time = {seconds, micro};
  e.last_time = {seconds + 10, micro};
  e.addr_low = 131072 + tag;
  e.size_high = 4096;
  e.used = 60 + tag % 1000;
  e.event_count = tag;
  return e;
}

std::string Describe(const zel_key_entry& e) {
  return std::to_string(e.point_id) + "@" + std::to_string(e.first_time.seconds) + "." +
         std::to_string(e.first_time.microseconds) + "#" + std::to_string(e.event_count);
}

// ---- A key file on disk ---------------------------------------------------------------

class KeyFile {
 public:
  // A new key file as maintenance creates it: header 4, empty leaf root at 4.
  explicit KeyFile(const std::string& path) : path_(path) {
    handle_ = kor_openf(path.c_str(), KOR_MODE_CREATE, KOR_PERM_ALL);
    EXPECT_GE(handle_, 1);
    WriteRoot(4, 4);
  }
  ~KeyFile() {
    if (handle_ >= 0) kor_closef(handle_);
  }
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;

  int handle() const { return handle_; }

  // Places an empty leaf root at offset (through its node_ref) and points the
  // header at it.
  void WriteRoot(int64_t offset, int32_t header_ref) {
    zel::KeyNode root;
    root.self_word = header_ref;
    PutNode(offset, root);
    PutWord(0, header_ref);
  }

  void PutWord(int64_t offset, int32_t value) {
    char b[4];
    zel::EncodeInt32(b, value);
    ASSERT_EQ(kor_pwritef(handle_, b, 4, offset), 4);
  }
  int32_t Word(int64_t offset) const {
    char b[4] = {};
    EXPECT_EQ(kor_preadf(handle_, b, 4, offset), 4);
    return zel::DecodeInt32(b);
  }
  void PutNode(int64_t offset, const zel::KeyNode& node) {
    char b[5096];
    node.EncodeTo(b);
    ASSERT_EQ(kor_pwritef(handle_, b, 5096, offset), 5096);
  }
  bool Node(int32_t ref, zel::KeyNode* node) const {
    char b[5096];
    if (kor_preadf(handle_, b, 5096, zel::DecodeNodeRef(ref)) != 5096) return false;
    return node->DecodeFrom(b, sizeof b).ok();
  }

  // The file's bytes from `from` on, or n of them.
  std::string Bytes(int64_t from = 0, int64_t n = -1) const {
    const int64_t size = n >= 0 ? n : kor_lseek64(handle_, 0, 0, 2) - from;
    std::string s(static_cast<size_t>(size), '\0');
    EXPECT_EQ(kor_preadf(handle_, s.data(), static_cast<int>(size), from), size);
    return s;
  }
  void SetBytes(const std::string& s) {
    ASSERT_EQ(kor_truncatef(handle_, 0), 0);
    ASSERT_EQ(kor_pwritef(handle_, s.data(), static_cast<int>(s.size()), 0), static_cast<int>(s.size()));
  }

  // In-order walk with the format's decoders; the refs met and the depth.
  bool Walk(std::vector<zel_key_entry>* out, std::vector<int32_t>* refs = nullptr,
            int* depth = nullptr) const {
    int d = 0;
    const bool ok = WalkNode(Word(0), 1, out, refs, &d);
    if (depth != nullptr) *depth = d;
    return ok;
  }

 private:
  bool WalkNode(int32_t ref, int level, std::vector<zel_key_entry>* out, std::vector<int32_t>* refs,
                int* depth) const {
    if (level > 64) return false;
    zel::KeyNode node;
    if (!Node(ref, &node)) return false;
    if (refs != nullptr) refs->push_back(ref);
    if (level > *depth) *depth = level;
    for (int i = 0; i <= node.count; ++i) {
      if (!node.is_leaf() && !WalkNode(node.children[i], level + 1, out, refs, depth)) return false;
      if (i < node.count) out->push_back(node.entries[i]);
    }
    return true;
  }

  std::string path_;
  int handle_ = -1;
};

void ExpectSameEntries(const std::vector<zel_key_entry>& got, const std::vector<zel_key_entry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(zel::SameKeyEntry(got[i], want[i]))
        << "at " << i << ": " << Describe(got[i]) << " != " << Describe(want[i]);
  }
}

// Every search gives the model's status and entry; on the file and, when
// given, on an image of it in memory.
void ExpectSearch(const KeyFile& f, const Model& m, int32_t point, kor_time t,
                  const std::string* image = nullptr) {
  zel_key_entry got{}, want{};
  const int want_status = m.Search(point, t, &want);
  ASSERT_EQ(zel_btree_search_lock(f.handle(), point, &t, &got), want_status)
      << "point " << point << " at " << t.seconds << "." << t.microseconds;
  if (want_status != 1) {
    ASSERT_TRUE(zel::SameKeyEntry(got, want)) << Describe(got) << " != " << Describe(want);
  }
  if (image == nullptr) return;
  zel_key_entry mapped{};
  ASSERT_EQ(zelsys_btree_search_image(image->data(), static_cast<int64_t>(image->size()), point, &t, &mapped),
            want_status);
  if (want_status != 1) {
    ASSERT_TRUE(zel::SameKeyEntry(mapped, want));
  }
}

void ExpectLast(const KeyFile& f, const Model& m, int32_t point, const std::string* image = nullptr) {
  zel_key_entry got{}, want{};
  const int want_status = m.Last(point, &want);
  ASSERT_EQ(zel_btree_last_search_lock(f.handle(), point, &got), want_status) << "point " << point;
  if (want_status == 4) {
    ASSERT_TRUE(zel::SameKeyEntry(got, want));
  }
  if (image == nullptr) return;
  zel_key_entry mapped{};
  ASSERT_EQ(zelsys_btree_last_search_image(image->data(), static_cast<int64_t>(image->size()), point, &mapped),
            want_status);
  if (want_status == 4) {
    ASSERT_TRUE(zel::SameKeyEntry(mapped, want));
  }
}

class BtreeTest : public ::testing::Test {
 protected:
  std::string Path(const char* name = "arc.key") const { return dir_.Join(name); }

  // Fills f and the model with n distinct random entries.
  void FillRandom(KeyFile* f, Model* m, int n, int points, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> point(1, points), sec(1, 1000000000), usec(0, 999999);
    int tag = 0;
    while (static_cast<int>(m->size()) < n) {
      const zel_key_entry e = Entry(point(rng), sec(rng), usec(rng), ++tag);
      if (!m->Insert(e)) continue;
      ASSERT_EQ(zel_btree_insert_lock(f->handle(), &e), 0) << Describe(e);
      keys_.push_back(e);
    }
  }

  zel::test::TempDir dir_;
  std::vector<zel_key_entry> keys_;
};

// ---- Behaviour against the model ---------------------------------------------------

TEST_F(BtreeTest, EmptyFileHasNoEntryAndOneNodeTreeAnswersLocally) {
  KeyFile f(Path());
  Model m;
  zel_key_entry e{};
  const kor_time t{100, 0};
  EXPECT_EQ(zel_btree_search_lock(f.handle(), 5, &t, &e), 1);
  EXPECT_EQ(zel_btree_last_search_lock(f.handle(), 5, &e), 1);

  // Entries of points 3 and 7 only; point 5 is answered from the root alone.
  for (const zel_key_entry& x : {Entry(3, 10, 0), Entry(3, 20, 0), Entry(7, 15, 0)}) {
    ASSERT_EQ(zel_btree_insert_lock(f.handle(), &x), 0);
    m.Insert(x);
  }
  zel::test::CallCounter reads(&kor_syscalls::pread);
  EXPECT_EQ(zel_btree_search_lock(f.handle(), 5, &t, &e), 1);
  EXPECT_EQ(reads.count(), 2) << "header and root only";

  // The table of statuses on a small tree: before, inside, between, after.
  struct Case {
    int32_t point;
    kor_time t;
    int status;
    int32_t first_seconds;
  };
  const Case cases[] = {
      {3, {9, 999999}, 2, 10},  {3, {10, 0}, 3, 10},     {3, {19, 0}, 3, 10},
      {3, {20, 0}, 4, 20},      {3, {2000000000, 0}, 4, 20}, {7, {15, 0}, 4, 15},
      {7, {14, 0}, 2, 15},      {1, {15, 0}, 1, 0},       {8, {15, 0}, 1, 0},
  };
  for (const Case& c : cases) {
    zel_key_entry got{};
    EXPECT_EQ(zel_btree_search_lock(f.handle(), c.point, &c.t, &got), c.status)
        << c.point << " at " << c.t.seconds;
    if (c.status != 1) {
      EXPECT_EQ(got.first_time.seconds, c.first_seconds);
    }
    ExpectSearch(f, m, c.point, c.t);
  }
}

TEST_F(BtreeTest, HundredThousandRandomInsertsMatchTheModel) {
  KeyFile f(Path());
  Model m;
  constexpr int kPoints = 400;
  FillRandom(&f, &m, 100000, kPoints, 20240601);

  std::vector<zel_key_entry> walked;
  int depth = 0;
  ASSERT_TRUE(f.Walk(&walked, nullptr, &depth));
  EXPECT_GE(depth, 3) << "splits at several levels";
  ExpectSameEntries(walked, m.InOrder());

  const std::string image = f.Bytes();  // the searches on a map of the file
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> any_point(0, kPoints + 1), sec(0, 1000000010), usec(0, 999999);
  std::uniform_int_distribution<size_t> pick(0, keys_.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    const zel_key_entry& k = keys_[pick(rng)];
    kor_time t = k.first_time;
    switch (i % 6) {
      case 0:  // exactly a first event time
        break;
      case 1: {  // one microsecond before it
        const kor_time step{0, 1};
        kor_time_subtract(&t, &step);
        break;
      }
      case 2: {  // one microsecond after it
        const kor_time step{0, 1};
        kor_time_add(&t, &step);
        break;
      }
      case 3:
        t = {sec(rng), usec(rng)};
        break;
      case 4:
        t = {0, 0};
        break;
      default:
        t = {INT32_MAX, 999999};
        break;
    }
    const int32_t point = i % 6 == 3 ? any_point(rng) : k.point_id;
    ExpectSearch(f, m, point, t, &image);
  }
  for (int32_t p = 0; p <= kPoints + 1; ++p) ExpectLast(f, m, p, &image);

  // An image shorter than the file (a map of a file that has grown since):
  // a search that needs a node past its end fails, and never reads past it
  // (each image is a buffer of exactly its length).
  for (const size_t length : {size_t{0}, size_t{3}, size_t{4}, image.size() / 3, image.size() / 2,
                              image.size() - 1}) {
    const std::unique_ptr<char[]> cut(new char[length + (length == 0)]);
    std::memcpy(cut.get(), image.data(), length);
    int answered = 0;
    for (int32_t p = 0; p <= kPoints + 1; ++p) {
      zel_key_entry want{}, got{};
      const int want_status = m.Last(p, &want);
      const int status = zelsys_btree_last_search_image(cut.get(), static_cast<int64_t>(length), p, &got);
      if (status == -1) continue;
      ++answered;
      ASSERT_EQ(status, want_status) << "length " << length << ", point " << p;
      if (want_status == 4) {
        ASSERT_TRUE(zel::SameKeyEntry(got, want));
      }
    }
    if (length < 4) {
      EXPECT_EQ(answered, 0) << "length " << length;
    }
  }
}

TEST_F(BtreeTest, UpdateReplacesOnlyTheExactOldEntry) {
  KeyFile f(Path());
  Model m;
  FillRandom(&f, &m, 5000, 50, 99);

  std::mt19937 rng(3);
  std::uniform_int_distribution<size_t> pick(0, keys_.size() - 1);
  for (int i = 0; i < 500; ++i) {
    zel_key_entry& old = keys_[pick(rng)];
    zel_key_entry grown = old;
    grown.last_time.seconds += 100;
    grown.used += 40;
    grown.event_count += 3;
    ASSERT_EQ(zel_btree_update_lock(f.handle(), &grown, &old), 0) << Describe(old);
    m.Replace(grown);
    old = grown;
  }
  std::vector<zel_key_entry> walked;
  ASSERT_TRUE(f.Walk(&walked));
  ExpectSameEntries(walked, m.InOrder());

  const zel_key_entry some = keys_[0];
  zel_key_entry stale = some;
  stale.used -= 1;  // not the entry in the file
  zel_key_entry moved = some;
  moved.first_time.seconds += 1;  // would change the key
  const zel_key_entry absent = Entry(51, 5, 5);
  struct Case {
    const char* name;
    const zel_key_entry* next;
    const zel_key_entry* old;
  };
  const Case refused[] = {
      {"stale old entry", &some, &stale},
      {"key changes", &moved, &some},
      {"no such entry", &absent, &absent},
      {"null new", nullptr, &some},
      {"null old", &some, nullptr},
  };
  for (const Case& c : refused) EXPECT_EQ(zel_btree_update_lock(f.handle(), c.next, c.old), ZEL_BAD_ARGUMENT) << c.name;
  walked.clear();
  ASSERT_TRUE(f.Walk(&walked));
  ExpectSameEntries(walked, m.InOrder());
}

TEST_F(BtreeTest, InsertRefusesBadArguments) {
  KeyFile f(Path());
  const zel_key_entry zero = Entry(0, 1, 0);
  EXPECT_EQ(zel_btree_insert_lock(f.handle(), nullptr), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_btree_insert_lock(f.handle(), &zero), ZEL_BAD_ARGUMENT);
  zel_key_entry e{};
  const kor_time t{1, 0};
  EXPECT_EQ(zel_btree_search_lock(f.handle(), 1, nullptr, &e), -1);
  EXPECT_EQ(zel_btree_search_lock(f.handle(), 1, &t, nullptr), -1);
  EXPECT_EQ(zel_btree_last_search_lock(f.handle(), 1, nullptr), -1);
  EXPECT_EQ(zel_btree_search_lock(-1, 1, &t, &e), -1);
}

// ---- Damaged files -------------------------------------------------------------------

TEST_F(BtreeTest, DamagedFilesFailWithoutCrashing) {
  // A two-level tree to damage: the root is inner, its children leaves.
  KeyFile base(Path("base.key"));
  Model m;
  FillRandom(&base, &m, 3000, 20, 5);
  const std::string bytes = base.Bytes();
  zel::KeyNode root;
  ASSERT_TRUE(base.Node(base.Word(0), &root));
  ASSERT_FALSE(root.is_leaf());
  const int64_t root_at = zel::DecodeNodeRef(base.Word(0));

  auto set_children = [](KeyFile* f, int64_t at, const zel::KeyNode& n, int32_t ref) {
    zel::KeyNode d = n;
    for (int i = 0; i <= d.count; ++i) d.children[i] = ref;
    f->PutNode(at, d);
  };
  struct Case {
    const char* name;
    std::function<void(KeyFile*)> damage;
  };
  const Case cases[] = {
      {"root count above 127", [&](KeyFile* f) { f->PutWord(root_at + 4, 200); }},
      {"negative count", [&](KeyFile* f) { f->PutWord(root_at + 4, -1); }},
      {"leaf flag 5", [&](KeyFile* f) { f->PutWord(root_at + 4580, 5); }},
      {"child outside the file", [&](KeyFile* f) { set_children(f, root_at, root, 1000000000); }},
      {"child far beyond 2 GiB", [&](KeyFile* f) { set_children(f, root_at, root, -2000000); }},
      {"child in the header", [&](KeyFile* f) { set_children(f, root_at, root, 0); }},
      {"child is the root", [&](KeyFile* f) { set_children(f, root_at, root, f->Word(0)); }},
      {"root in the header", [&](KeyFile* f) { f->PutWord(0, 2); }},
      {"root beyond the end", [&](KeyFile* f) { f->PutWord(0, 2000000000); }},
      {"file cut in the root", [&](KeyFile* f) {
         ASSERT_EQ(kor_truncatef(f->handle(), root_at + 2000), 0);
       }},
      {"file of two bytes", [&](KeyFile* f) { ASSERT_EQ(kor_truncatef(f->handle(), 2), 0); }},
      {"chain deeper than 64 levels", [&](KeyFile* f) {
         // 70 inner nodes with no entries, each the only child of the last,
         // above a sound empty leaf: only the depth bound refuses it.
         const int64_t end = kor_lseek64(f->handle(), 0, 0, 2);
         for (int i = 0; i < 70; ++i) {
           zel::KeyNode n;
           n.leaf = 0;
           n.count = 0;
           n.children[0] = static_cast<int32_t>(end + (i + 1) * 5096);
           f->PutNode(end + i * 5096, n);
         }
         f->PutNode(end + 70 * 5096, zel::KeyNode{});
         f->PutWord(0, static_cast<int32_t>(end));
       }},
      {"two nodes pointing at each other", [&](KeyFile* f) {
         const int64_t end = kor_lseek64(f->handle(), 0, 0, 2);
         zel::KeyNode a;
         a.leaf = 0;
         a.count = 0;
         a.children[0] = static_cast<int32_t>(end + 5096);
         f->PutNode(end, a);
         a.children[0] = static_cast<int32_t>(end);
         f->PutNode(end + 5096, a);
         f->PutWord(0, static_cast<int32_t>(end));
       }},
  };
  // A probe that lives in a leaf, so that every call must go below the root.
  zel_key_entry probe = keys_[0];
  for (const zel_key_entry& k : keys_) {
    bool in_root = false;
    for (int i = 0; i < root.count; ++i) in_root = in_root || zel::SameKeyEntry(root.entries[i], k);
    if (!in_root) {
      probe = k;
      break;
    }
  }
  const zel_key_entry fresh = Entry(21, 1, 1);
  for (const Case& c : cases) {
    KeyFile f(Path("damaged.key"));
    f.SetBytes(bytes);
    c.damage(&f);
    zel_key_entry e{};
    EXPECT_EQ(zel_btree_search_lock(f.handle(), probe.point_id, &probe.first_time, &e), -1) << c.name;
    EXPECT_EQ(zel_btree_last_search_lock(f.handle(), probe.point_id, &e), -1) << c.name;
    const std::string image = f.Bytes();
    EXPECT_EQ(zelsys_btree_search_image(image.data(), static_cast<int64_t>(image.size()), probe.point_id,
                                        &probe.first_time, &e),
              -1)
        << c.name;
    EXPECT_EQ(zelsys_btree_last_search_image(image.data(), static_cast<int64_t>(image.size()), probe.point_id, &e),
              -1)
        << c.name;
    EXPECT_EQ(zel_btree_insert_lock(f.handle(), &fresh), ZEL_KEY_SEARCH) << c.name;
    EXPECT_EQ(zel_btree_update_lock(f.handle(), &probe, &probe), ZEL_KEY_SEARCH) << c.name;
  }
}

// ---- Beyond 2 GiB -----------------------------------------------------------------------

TEST_F(BtreeTest, NodesBeyondTwoGiBOnASparseFile) {
  struct Case {
    const char* name;
    int64_t root_at;  // where the empty root is placed
  };
  const int64_t far = zel::PlaceNode(k2G + 1);
  const Case cases[] = {
      {"root below 2 GiB, growth crosses it", k2G - 3 * 5096},
      {"every node beyond 2 GiB", far},
  };
  for (const Case& c : cases) {
    KeyFile f(Path("sparse.key"));
    int32_t root_ref = 0;
    ASSERT_TRUE(zel::EncodeNodeRef(c.root_at, &root_ref)) << c.name;
    f.WriteRoot(c.root_at, root_ref);
    Model m;
    keys_.clear();
    ASSERT_EQ(kor_lseek64(f.handle(), 123, 0, 0), 123);
    FillRandom(&f, &m, 3000, 30, 11);
    EXPECT_EQ(kor_lseek64(f.handle(), 0, 0, 1), 123) << "the file position is kept";

    std::vector<zel_key_entry> walked;
    std::vector<int32_t> refs;
    ASSERT_TRUE(f.Walk(&walked, &refs)) << c.name;
    ExpectSameEntries(walked, m.InOrder());
    int negative = 0;
    for (int32_t r : refs) {
      negative += r < 0;
      EXPECT_TRUE(r >= 0 || zel::DecodeNodeRef(r) > INT32_MAX) << r;
    }
    EXPECT_GT(negative, 0) << c.name;
    for (size_t i = 0; i < keys_.size(); i += 7) ExpectSearch(f, m, keys_[i].point_id, keys_[i].first_time);
    for (int32_t p = 0; p <= 31; ++p) ExpectLast(f, m, p);
  }
}

// ---- A failed write in the middle of a split -----------------------------------------

TEST_F(BtreeTest, AFailedWriteDuringASplitLosesNoEntry) {
  // Ascending inserts: find the first insert that splits two levels and grows
  // the root (the one with the most writes).
  std::vector<zel_key_entry> entries;
  for (int i = 0; i < 20000; ++i) entries.push_back(Entry(1 + i / 5000, 1000 + i, 0, i));
  int split_at = -1, writes = 0;
  {
    KeyFile probe(Path("probe.key"));
    for (int i = 0; i < static_cast<int>(entries.size()) && split_at < 0; ++i) {
      zel::test::CallCounter counter(&kor_syscalls::pwrite);
      ASSERT_EQ(zel_btree_insert_lock(probe.handle(), &entries[i]), 0);
      if (counter.count() >= 6) {
        split_at = i;
        writes = counter.count();
      }
    }
  }
  ASSERT_GE(split_at, 0) << "no two-level split met";

  KeyFile f(Path());
  for (int i = 0; i < split_at; ++i) ASSERT_EQ(zel_btree_insert_lock(f.handle(), &entries[i]), 0);
  const std::string before = f.Bytes();
  const std::vector<zel_key_entry> old(entries.begin(), entries.begin() + split_at);

  for (int k = 1; k <= writes; ++k) {
    f.SetBytes(before);
    {
      zel::test::ScopedFault fault(&kor_syscalls::pwrite, k, EIO);
      EXPECT_EQ(zel_btree_insert_lock(f.handle(), &entries[split_at]), ZEL_KEY_WRITE) << "write " << k;
    }
    std::vector<zel_key_entry> walked;
    ASSERT_TRUE(f.Walk(&walked)) << "write " << k;
    ExpectSameEntries(walked, old);
    // The file is usable again: the same insert now succeeds.
    ASSERT_EQ(zel_btree_insert_lock(f.handle(), &entries[split_at]), 0);
    walked.clear();
    ASSERT_TRUE(f.Walk(&walked));
    ASSERT_EQ(walked.size(), old.size() + 1);
  }
}

// ---- Journaled writes ------------------------------------------------------------------

// The write seam of the torn-write test: the node write numbered tear_at
// (counting 5096-byte writes) writes its first `keep` bytes and fails, as
// the kernel leaves a write that a SIGKILL cut at a page boundary. Every
// call's size is noted.
struct TearSeam {
  static inline kor_syscalls real;
  static inline int node_writes = 0;
  static inline int tear_at = 0;
  static inline int64_t keep = 0;
  static inline std::vector<size_t> sizes;

  static ssize_t Pwrite(int fd, const void* buf, size_t n, off_t at) {
    sizes.push_back(n);
    if (n == 5096 && ++node_writes == tear_at) {
      real.pwrite(fd, buf, static_cast<size_t>(keep), at);
      errno = EIO;
      return -1;
    }
    return real.pwrite(fd, buf, n, at);
  }
};

// Inserts and updates, each torn in each of its node writes after 1, 2000,
// 4092 or 5000 of its bytes (wherever a page boundary falls in the node, a
// kill cuts there): the write stays pending in the journal, and
// its replay leaves the tree of the entries before the operation (a write
// before the operation's last) or after it (its last write, in place).
// Either way no entry is lost or repeated and the file takes the next
// insert.
TEST_F(BtreeTest, AJournaledNodeWriteTornAtAPageBoundaryIsRedoneWhole) {
  KeyFile f(Path());
  Model m;
  FillRandom(&f, &m, 3000, 40, 20261225);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> point(1, 40), sec(1, 1000000000);
  struct Op {
    bool update;
    zel_key_entry entry;
    zel_key_entry old;
  };
  std::vector<Op> ops;
  for (int i = 0; i < 40; ++i) ops.push_back({false, Entry(point(rng), sec(rng), 0, 100000 + i), {}});
  for (int i = 0; i < 5; ++i) {
    zel_key_entry grown = keys_[static_cast<size_t>(i) * 500];
    grown.event_count += 1000;
    ops.push_back({true, grown, keys_[static_cast<size_t>(i) * 500]});
  }
  auto run = [&](const Op& op, zel_btree_journal* journal) {
    return op.update ? zel_btree_update_journal(f.handle(), &op.entry, &op.old, journal)
                     : zel_btree_insert_journal(f.handle(), &op.entry, journal);
  };
  int torn = 0;
  for (const Op& op : ops) {
    const std::string before = f.Bytes();
    const std::vector<zel_key_entry> old_entries = m.InOrder();
    Model after = m;
    if (op.update) {
      after.Replace(op.entry);
    } else {
      after.Insert(op.entry);
    }
    // The operation's writes, untorn.
    TearSeam::sizes.clear();
    {
      zel::test::ScopedSyscalls table;
      TearSeam::real = table.saved();
      TearSeam::node_writes = 0;
      TearSeam::tear_at = 0;
      table.table()->pwrite = TearSeam::Pwrite;
      auto journal = std::make_unique<zel_btree_journal>();
      ASSERT_EQ(run(op, journal.get()), 0);
      EXPECT_EQ(journal->pending, 0u);
    }
    const std::vector<size_t> sizes = TearSeam::sizes;
    const int node_writes = static_cast<int>(std::count(sizes.begin(), sizes.end(), size_t{5096}));
    const bool ends_in_place = sizes.back() == 5096;
    for (int k = 1; k <= node_writes; ++k) {
      for (int64_t keep : {int64_t{1}, int64_t{2000}, int64_t{4092}, int64_t{5000}}) {
        SCOPED_TRACE(testing::Message() << Describe(op.entry) << " write " << k << " keeps " << keep);
        f.SetBytes(before);
        auto journal = std::make_unique<zel_btree_journal>();
        journal->tag = 17;
        {
          zel::test::ScopedSyscalls table;
          TearSeam::real = table.saved();
          TearSeam::node_writes = 0;
          TearSeam::tear_at = k;
          TearSeam::keep = keep;
          table.table()->pwrite = TearSeam::Pwrite;
          ASSERT_EQ(run(op, journal.get()), ZEL_KEY_WRITE);
        }
        ASSERT_EQ(journal->pending, 1u);
        ASSERT_EQ(zel_btree_journal_replay(f.handle(), journal.get()), 0);
        EXPECT_EQ(journal->pending, 0u);
        EXPECT_EQ(journal->tag, 17);
        EXPECT_EQ(zel_btree_journal_replay(f.handle(), journal.get()), 0) << "nothing pending";
        std::vector<zel_key_entry> walked;
        ASSERT_TRUE(f.Walk(&walked));
        const bool completed = k == node_writes && ends_in_place;
        ExpectSameEntries(walked, completed ? after.InOrder() : old_entries);
        if (!completed) {
          ASSERT_EQ(run(op, nullptr), 0);
        }
        walked.clear();
        ASSERT_TRUE(f.Walk(&walked));
        ExpectSameEntries(walked, after.InOrder());
        ++torn;
      }
    }
    m = after;
  }
  EXPECT_GT(torn, 45 * 4) << "splits met";
}

TEST_F(BtreeTest, JournalReplayRefusesABadJournal) {
  KeyFile f(Path());
  EXPECT_EQ(zel_btree_journal_replay(f.handle(), nullptr), ZEL_BAD_ARGUMENT);
  auto journal = std::make_unique<zel_btree_journal>();
  journal->pending = 1;
  journal->offset = 2;  // inside the header
  EXPECT_EQ(zel_btree_journal_replay(f.handle(), journal.get()), ZEL_KEY_WRITE);
  EXPECT_EQ(journal->pending, 1u);
}

// ---- Insert sessions -------------------------------------------------------------------

// n entries of one of the orders the archive check meets, and some it does
// not: every point's records in file order, points interleaved, keys that
// fall anywhere.
std::vector<zel_key_entry> Entries(const std::string& order, int n, uint32_t seed) {
  std::vector<zel_key_entry> v;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> point(1, 400), sec(1, 1000000000), usec(0, 999999);
  for (int i = 0; i < n; ++i) {
    if (order == "random") {
      v.push_back(Entry(point(rng), sec(rng), usec(rng), i));
    } else if (order == "ascending") {
      v.push_back(Entry(1 + i / 5000, 1000 + i, 0, i));
    } else if (order == "descending") {
      v.push_back(Entry(1, 100000 - i, 0, i));
    } else if (order == "interleaved") {
      v.push_back(Entry(1 + i % 1000, 1000 + i / 1000, i % 1000, i));
    } else {  // equal keys
      v.push_back(Entry(5, 10 * (i % 7), 0, i));
    }
  }
  return v;
}

// Inserts entries through a session on f; a write-out every write_every
// inserts (0: only at the end).
void InsertInSession(KeyFile* f, const std::vector<zel_key_entry>& entries, int max_nodes, int write_every) {
  zel_btree_session* session = nullptr;
  ASSERT_EQ(zel_btree_session_open(f->handle(), max_nodes, &session), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(zel_btree_session_insert(session, &entries[i]), 0) << Describe(entries[i]);
    if (write_every > 0 && (i + 1) % write_every == 0) {
      ASSERT_EQ(zel_btree_session_write(session), 0);
    }
  }
  ASSERT_EQ(zel_btree_session_write(session), 0);
  zel_btree_session_close(session);
}

TEST_F(BtreeTest, SessionLeavesTheBytesOfInsertsOneByOne) {
  struct Case {
    const char* name;
    std::string order;
    int n;
    int before;        // entries inserted one by one before the session
    int64_t root_at;   // where the empty root is placed
    int max_nodes;     // 0: the default
    int write_every;   // 0: one write-out at the end
  };
  const Case cases[] = {
      {"random keys, three levels", "random", 20000, 0, 4, 0, 0},
      {"ascending: every split at the right edge", "ascending", 10000, 0, 4, 0, 0},
      {"descending: every split at the left edge", "descending", 10000, 0, 4, 0, 0},
      {"points interleaved as the filer writes them", "interleaved", 20000, 0, 4, 0, 0},
      {"equal keys", "equal", 2000, 0, 4, 0, 0},
      {"nodes crossing 2 GiB", "random", 3000, 0, k2G - 3 * 5096, 0, 0},
      {"a full session writes out on the way", "random", 20000, 0, 4, 50, 0},
      {"write-outs every 1000 inserts", "interleaved", 20000, 0, 4, 0, 1000},
      {"into a file that holds entries", "random", 5000, 3000, 4, 0, 0},
      {"a single insert into the empty root", "random", 1, 0, 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<zel_key_entry> all = Entries(c.order, c.before + c.n, 20240601);
    const std::vector<zel_key_entry> before(all.begin(), all.begin() + c.before);
    const std::vector<zel_key_entry> later(all.begin() + c.before, all.end());
    int32_t root_ref = 0;
    ASSERT_TRUE(zel::EncodeNodeRef(c.root_at, &root_ref));
    KeyFile one(Path("one.key")), session(Path("session.key"));
    for (KeyFile* f : {&one, &session}) {
      ASSERT_EQ(kor_truncatef(f->handle(), 0), 0);
      f->WriteRoot(c.root_at, root_ref);
      for (const zel_key_entry& e : before) ASSERT_EQ(zel_btree_insert_lock(f->handle(), &e), 0);
    }
    for (const zel_key_entry& e : later) ASSERT_EQ(zel_btree_insert_lock(one.handle(), &e), 0);
    ASSERT_EQ(kor_lseek64(session.handle(), 123, 0, 0), 123);
    InsertInSession(&session, later, c.max_nodes, c.write_every);
    EXPECT_EQ(kor_lseek64(session.handle(), 0, 0, 1), 123) << "the file position is kept";
    // The same length, header and nodes (a sparse file is compared from its
    // first node on).
    EXPECT_EQ(session.Bytes(0, 4), one.Bytes(0, 4));
    EXPECT_TRUE(session.Bytes(c.root_at) == one.Bytes(c.root_at)) << "the files differ";
    if (c.n >= 10000) {
      int depth = 0;
      std::vector<zel_key_entry> walked;
      ASSERT_TRUE(session.Walk(&walked, nullptr, &depth));
      EXPECT_GE(depth, 3);
      EXPECT_NE(session.Word(0), root_ref) << "the root grew";
    }
  }
}

TEST_F(BtreeTest, SessionRefusesBadArguments) {
  KeyFile f(Path());
  zel_btree_session* session = nullptr;
  EXPECT_EQ(zel_btree_session_open(f.handle(), 0, nullptr), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_btree_session_open(-1, 0, &session), ZEL_KEY_SEARCH);
  EXPECT_EQ(session, nullptr);
  ASSERT_EQ(zel_btree_session_open(f.handle(), 0, &session), 0);
  const zel_key_entry zero = Entry(0, 1, 0);
  EXPECT_EQ(zel_btree_session_insert(session, nullptr), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_btree_session_insert(session, &zero), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_btree_session_insert(nullptr, &zero), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_btree_session_write(nullptr), ZEL_BAD_ARGUMENT);
  zel_btree_session_close(session);
  zel_btree_session_close(nullptr);
  // A damaged tree fails the insert that meets it, as one by one.
  f.PutWord(0, 2000000000);
  ASSERT_EQ(zel_btree_session_open(f.handle(), 0, &session), 0);
  const zel_key_entry e = Entry(1, 1, 0);
  EXPECT_EQ(zel_btree_session_insert(session, &e), ZEL_KEY_SEARCH);
  zel_btree_session_close(session);
}

TEST_F(BtreeTest, AFailedSessionWriteOutLeavesASoundTreeWithTheOldEntries) {
  // Random entries one by one, then a session of ascending ones that splits
  // old leaves in place and makes more new nodes than one write call takes.
  KeyFile base(Path("base.key"));
  Model m;
  FillRandom(&base, &m, 3000, 20, 17);
  const std::string before = base.Bytes();
  const std::vector<zel_key_entry> old = m.InOrder();
  const std::vector<zel_key_entry> added = Entries("ascending", 20000, 1);
  Model all = m;
  for (const zel_key_entry& e : added) ASSERT_TRUE(all.Insert(e));

  int calls = 0;
  {
    KeyFile f(Path());
    f.SetBytes(before);
    zel_btree_session* session = nullptr;
    ASSERT_EQ(zel_btree_session_open(f.handle(), 0, &session), 0);
    for (const zel_key_entry& e : added) ASSERT_EQ(zel_btree_session_insert(session, &e), 0);
    zel::test::CallCounter writes(&kor_syscalls::pwrite);
    ASSERT_EQ(zel_btree_session_write(session), 0);
    calls = writes.count();
    zel_btree_session_close(session);
  }
  ASSERT_GE(calls, 4) << "new nodes in two calls or more, old ones in place, the header";

  for (int k = 1; k <= calls; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(calls) + " fails");
    KeyFile f(Path());
    f.SetBytes(before);
    zel_btree_session* session = nullptr;
    ASSERT_EQ(zel_btree_session_open(f.handle(), 0, &session), 0);
    for (const zel_key_entry& e : added) ASSERT_EQ(zel_btree_session_insert(session, &e), 0);
    {
      zel::test::ScopedFault fault(&kor_syscalls::pwrite, k, ENOSPC);
      EXPECT_EQ(zel_btree_session_write(session), ZEL_KEY_WRITE);
    }
    // The failure sticks.
    const zel_key_entry more = Entry(30, 1, 1);
    EXPECT_EQ(zel_btree_session_insert(session, &more), ZEL_KEY_WRITE);
    EXPECT_EQ(zel_btree_session_write(session), ZEL_KEY_WRITE);
    zel_btree_session_close(session);

    // A sound tree whose walk is in key order (so searches find what it
    // holds), with every old entry and some new ones.
    std::vector<zel_key_entry> walked;
    ASSERT_TRUE(f.Walk(&walked));
    const std::vector<zel_key_entry> want = all.InOrder();
    size_t w = 0;
    for (const zel_key_entry& e : walked) {
      while (w < want.size() && !zel::SameKeyEntry(want[w], e)) ++w;
      ASSERT_LT(w, want.size()) << Describe(e) << " is not an entry, or out of order";
      ++w;
    }
    size_t kept = 0;
    for (const zel_key_entry& e : old) {
      for (; kept < walked.size() && !zel::SameKeyEntry(walked[kept], e); ++kept) {
      }
      ASSERT_LT(kept, walked.size()) << "lost " << Describe(e);
    }
    // The file takes inserts again.
    ASSERT_EQ(zel_btree_insert_lock(f.handle(), &more), 0);
  }
}

}  // namespace
