// The invariant checker names the damage it finds: a filed repository is
// sound, and each kind of damage done to it by hand is reported by name.
#include "tests/support/fileset_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/file_io.h"
#include "archiver/filer.h"
#include "tests/archiver/filer_fixture.h"
#include "write/kor_file.h"
#include "zelsys.h"

namespace zel::test {
namespace {

using filer::Filer;
using filer::FilerOptions;

// A repository filed by the filer: set 0 closed, holding point 1 in four
// records of nine, nine, nine and three float events (256-byte records);
// set 1 active, holding points 1 and 2 in active records and point 3's two
// payloads in arc.byte.
class Filed {
 public:
  Filed() : instance_(FilerSpec()) {}

  // The ASSERT macros return from the enclosing function, which must be void, so this setup cannot
  // sit in the constructor; each test calls it once before using the other methods.
  void File() {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
    maps_ = DefineTestMaps();
    FilerOptions options;
    options.record_size = 256;
    ASSERT_EQ(Filer::Open(0, options, &filer_), 0);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(Put(1, maps_.float_value, i, At(i)), 0);
    ASSERT_EQ(filer_->Shift(1), 0);
    // Times go on from the closed set and rise across both points: 301, 302, 311, 312, up to 341
    // and 342, all later than 29 in set 0 and earlier than the texts at 500 and 501.
    for (int i = 30; i < 35; ++i) {
      ASSERT_EQ(Put(1, maps_.float_value, i, At(i * 10 + 1)), 0);
      ASSERT_EQ(Put(2, maps_.float_value, i, At(i * 10 + 2)), 0);
    }
    ASSERT_EQ(Put(3, maps_.text, 0, At(500), true), 0);
    ASSERT_EQ(Put(3, maps_.text, 1, At(501), true), 0);
    // Chain and the damage helpers open the files through their own handles, so events still held
    // by the filer have to be written out first.
    ASSERT_EQ(filer_->Flush(), 0);
  }

  // The positions of a point's records in a file set, in chain order.
  std::vector<int64_t> Chain(int fileset, int point) {
    KorFile key(Path(fileset, "arc.key").c_str(), KOR_MODE_READ, 0);
    zel_key_entry e{};
    const kor_time start{0, 0};
    std::vector<int64_t> chain;
    // Any search result but 2 yields an empty chain, so callers that index into the chain depend
    // on the point having an entry.
    if (zel_btree_search_lock(key.handle(), point, &start, &e) != 2) return chain;
    KorFile data(Path(fileset, "arc.dat").c_str(), KOR_MODE_READ, 0);
    RecRef at{e.addr_low, e.size_high};
    // Needs an undamaged chain: the walk ends only at the no-record reference or a failed read, so
    // take positions before editing links.
    while (!IsNoRecord(at)) {
      chain.push_back(DecodeRecRefOffset(at));
      RecordHeader h;
      if (!ReadStructAt(data.handle(), chain.back(), &h).ok()) break;
      at = h.next;
    }
    return chain;
  }

  // Rewrites the header of the record at position after edit.
  void EditRecord(int fileset, int64_t position, const std::function<void(RecordHeader*)>& edit) {
    // Update mode keeps the rest of the file, and only the header is written back; key entries and
    // neighbouring records keep their old values, which creates the mismatch.
    KorFile data(Path(fileset, "arc.dat").c_str(), KOR_MODE_UPDATE, 0);
    RecordHeader h;
    ASSERT_TRUE(ReadStructAt(data.handle(), position, &h).ok());
    edit(&h);
    ASSERT_TRUE(WriteStructAt(data.handle(), position, h).ok());
  }

  void WriteBytes(int fileset, const char* file, int64_t at, const std::string& bytes) {
    KorFile f(Path(fileset, file).c_str(), KOR_MODE_UPDATE, 0);
    ASSERT_TRUE(f.WriteAt(at, bytes.data(), static_cast<int>(bytes.size())));
  }

  cache_slot_header& SlotOf(int point) {
    rep_entry& rep = Repository(0);
    for (int s = 0; s < rep.rep_data->cache_slots; ++s) {
      // The used flag is tested first, so a leftover point id in a free slot cannot match.
      if (rep.cache_slot_used[s] != 0 && rep.cache_headers[s].point_id == point)
        return rep.cache_headers[s];
    }
    // ASSERT cannot be used in a function that returns a value; this records the failure and hands
    // back slot 0 so the reference stays valid.
    ADD_FAILURE() << "no slot for point " << point;
    return rep.cache_headers[0];
  }

  std::string Path(int fileset, const char* file) const {
    return instance_.FilesetDir(0, fileset) + file;
  }

 private:
  int Put(int point, int type, int i, const kor_time& t, bool force = false) {
    const std::vector<char> v = ValueFor(maps_, type, point, i);
    return filer_->AppendEncoded(point, type, t, 0, 0, v.data(), static_cast<int>(v.size()), force);
  }

  // Members are destroyed in reverse order, so the filer goes before the instance it was opened
  // on.
  TestInstance instance_;
  TestMaps maps_;
  std::unique_ptr<Filer> filer_;
};

TEST(FilesetCheckTest, AFiledRepositoryIsSound) {
  Filed filed;
  filed.File();
  EXPECT_EQ(filed.Chain(0, 1).size(), 4u);
  const std::vector<Violation> v = CheckRepository(0);
  EXPECT_TRUE(v.empty()) << Describe(v);
}

// Cases rely on the layout made by File: byte 250 of the fourth 256-byte record, for example, lies
// beyond its three events, in the part that must be zero.
TEST(FilesetCheckTest, DamageIsNamed) {
  struct Case {
    const char* kind;
    std::function<void(Filed&)> damage;
  } cases[] = {
      {"chain.prev",
       [](Filed& f) {
         const auto chain = f.Chain(0, 1);
         f.EditRecord(0, chain[1], [](RecordHeader* h) { h->prev.addr_low += 256; });
       }},
      {"chain.next",
       [](Filed& f) {
         const auto chain = f.Chain(0, 1);
         // The last record now leads back to the first, giving 0, 1, 2, 3, 0 instead of an end.
         f.EditRecord(0, chain[3],
                      [&](RecordHeader* h) { h->next.addr_low = static_cast<int32_t>(chain[0]); });
       }},
      {"record.event_count",
       [](Filed& f) {
         // The first record is full with nine events and now claims ten.
         f.EditRecord(0, f.Chain(0, 1)[0], [](RecordHeader* h) { h->event_count += 1; });
       }},
      {"record.zero_tail",
       [](Filed& f) { f.WriteBytes(0, "arc.dat", f.Chain(0, 1)[3] + 250, "x"); }},
      {"key.entry",
       [](Filed& f) {
         KorFile key(f.Path(0, "arc.key").c_str(), KOR_MODE_UPDATE, 0);
         zel_key_entry old{};
         const kor_time start{0, 0};
         ASSERT_EQ(zel_btree_search_lock(key.handle(), 1, &start, &old), 2);
         // The update takes both the new entry and the one just read, so the original is kept
         // unchanged.
         zel_key_entry changed = old;
         changed.used -= 20;
         ASSERT_EQ(zel_btree_update_lock(key.handle(), &changed, &old), 0);
       }},
      {"sequence",
       [](Filed& f) {
         f.EditRecord(0, f.Chain(0, 1)[3], [](RecordHeader* h) { h->next.size_high += 1; });
       }},
      {"header.state", [](Filed& f) { f.WriteBytes(0, "arc.dat", 0, std::string("\1", 1)); }},
      {"cache.tail_length",
       [](Filed& f) { f.SlotOf(2).tail_length = Repository(0).rep_data->cache_record_size + 1; }},
      {"cache.index",
       [](Filed&) {
         rep_entry& rep = Repository(0);
         std::swap(rep.cache_index[0], rep.cache_index[1]);
       }},
      {"cache.free_slot",
       [](Filed&) {
         rep_entry& rep = Repository(0);
         // This is the first byte of the last slot, which is free while there are more slots than
         // the three filed points. Widening to 64 bits comes before the multiplication, so the
         // offset cannot overflow an int.
         rep.cache_data[int64_t{rep.rep_data->cache_slots - 1} * rep.rep_data->cache_record_size] =
             1;
       }},
      {"byte.record",
       [](Filed& f) {
         std::string other(4, '\0');
         EncodeInt32(other.data(), 77);  // another point id
         f.WriteBytes(1, "arc.byte", kDataStart + ByteRecordHeader::kPointOffset, other);
       }},
      {"cache.missing",
       [](Filed&) {
         rep_entry& rep = Repository(0);
         rep.cache_headers[rep.cache_index[0]].point_id += 1000;  // the index no longer finds it
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // A fresh repository for each case keeps one kind of damage from showing up in the next.
    Filed filed;
    filed.File();
    c.damage(filed);
    const std::vector<Violation> v = CheckRepository(0);
    // Other violations may be reported too, since one edit can break several rules; only the named
    // kind is required.
    EXPECT_TRUE(HasViolation(v, c.kind)) << Describe(v);
  }
}

}  // namespace
}  // namespace zel::test
