// Loading the map file: every check in its order, and nothing copied into
// the table unless the whole file passes.
#include "data/map_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/coding.h"
#include "kor.h"
#include "tests/support/test_env.h"

namespace {

using zel::test::TempDir;

// A map file built field by field.
struct FileImage {
  int32_t count = 0;
  int32_t last_id = 99;
  int32_t bytes = 0;
  std::vector<map_index> index;
  std::string data;
  size_t cut = std::string::npos;  // the file ends here when set

  std::string Bytes() const {
    std::string out;
    // Integers go through EncodeInt32 as four bytes each, so the image does not depend on how
    // map_index or map_header lie in memory.
    auto put = [&out](int32_t v) {
      char b[4];
      zel::EncodeInt32(b, v);
      out.append(b, 4);
    };
    put(count);
    put(last_id);
    put(bytes);
    for (const map_index& e : index) {
      put(e.map_id);
      put(e.map_offset);
      put(e.map_length);
    }
    out += data;
    // The cut is applied last, over the finished image, so it can fall in the header, the index or
    // the data. With npos the whole image is returned, and 0 gives an empty file.
    return out.substr(0, cut);
  }
};

// A map entry: header and words.
std::string Entry(int32_t n_desc, int32_t n_fields, int32_t attribute, int words) {
  // Each word takes two bytes with the low byte first, counting up from 14. The counts go in as
  // given and are not compared with words, so a case can build an entry with counts out of range.
  std::string out(12 + 2 * words, '\0');
  zel::EncodeInt32(out.data(), n_desc);
  zel::EncodeInt32(out.data() + 4, n_fields);
  zel::EncodeInt32(out.data() + 8, attribute);
  for (int i = 0; i < words; ++i) out[12 + 2 * i] = static_cast<char>(14 + i);
  return out;
}

// Two sound entries of 16 and 18 bytes.
FileImage Good() {
  // The sizes and offsets fit each other exactly: 12 + 2 * 2 = 16 bytes at offset 0, then 12 + 2 *
  // 3 = 18 at offset 16, 34 in all. Cases below rely on these numbers, so a change here moves
  // their limits too.
  FileImage f;
  f.data = Entry(1, 1, 5, 2) + Entry(2, 1, 6, 3);
  f.count = 2;
  f.last_id = 101;
  f.bytes = static_cast<int32_t>(f.data.size());
  f.index = {{100, 0, 16}, {101, 16, 18}};
  return f;
}

// Edits a fresh copy of the sound file, so a case differs from it just by what its lambda sets.
template <typename Fn>
FileImage Changed(Fn change) {
  FileImage f = Good();
  change(f);
  return f;
}

// Both limits lie above what Good() needs (2 maps, 34 bytes), so a sound file fits and the cases
// can step one past them, to 5 and 65.
constexpr int kMaxMaps = 4;
constexpr int kDataSize = 64;

// The destination starts with marks that a load of Good() would overwrite: 7 in the header, -1 as
// map ids and 0xee as data.
struct Target {
  shm_header shm{};
  map_header header{7, 7, 7};
  std::vector<map_index> index = std::vector<map_index>(kMaxMaps, map_index{-1, 0, 0});
  std::vector<uint8_t> data = std::vector<uint8_t>(kDataSize, 0xee);

  Target() {
    shm.max_maps = kMaxMaps;
    shm.map_data_size = kDataSize;
  }
  // Looks at the header, the first index entry and the first data byte, which is where a copy
  // would begin.
  bool Untouched() const {
    return header.map_count == 7 && header.last_map_id == 7 && header.map_bytes_used == 7 &&
           index[0].map_id == -1 && data[0] == 0xee;
  }
};

// Writes the contents to a real file and loads it through a kor handle. The handle is closed here
// after the load, whatever the status.
int Load(const TempDir& dir, const std::string& contents, Target* t) {
  const std::string path = dir.Join("map.dat");
  EXPECT_TRUE(zel::test::WriteFile(path, contents));
  const int handle = kor_openf(path.c_str(), KOR_MODE_READ, 0);
  EXPECT_GE(handle, 1);
  const int status = zel::LoadMapFile(handle, &t->shm, &t->header, t->index.data(), t->data.data());
  kor_closef(handle);
  return status;
}

TEST(LoadMapFile, ChecksInOrderAndCopiesNothingOnFailure) {
  struct Case {
    const char* name;
    FileImage file;
    int status;
  };
  // The status tells which check refused the file. The length cases work against the 34 data
  // bytes: offset 35 is past them, and 16 + 19 = 35 ends past them. The last two cases swap in a
  // first entry whose counts still add up to its two words, 0 + 2 and -4095 + 4097, so the length
  // of 16 agrees and the range of the counts has to be checked.
  const std::vector<Case> cases = {
      {"empty file", Changed([](FileImage& f) { f.cut = 0; }), -1086},
      {"header cut", Changed([](FileImage& f) { f.cut = 8; }), -1086},
      {"negative count", Changed([](FileImage& f) { f.count = -1; }), -1087},
      {"count above max_maps", Changed([](FileImage& f) { f.count = kMaxMaps + 1; }), -1087},
      {"count checked before last id", Changed([](FileImage& f) {
         // All three header fields are bad, so -1087 shows that the count is looked at first.
         f.count = -1;
         f.last_id = -1;
         f.bytes = -1;
       }),
       -1087},
      {"negative last id", Changed([](FileImage& f) {
         f.last_id = -1;
         f.bytes = -1;
       }),
       -1088},
      {"negative data size", Changed([](FileImage& f) { f.bytes = -1; }), -1089},
      {"data size above map_data_size", Changed([](FileImage& f) { f.bytes = kDataSize + 1; }),
       -1089},
      {"index cut", Changed([](FileImage& f) { f.cut = 12 + 20; }), -1084},
      {"negative id", Changed([](FileImage& f) { f.index[1].map_id = -5; }), -1087},
      {"ids not ascending", Changed([](FileImage& f) { f.index[1].map_id = 100; }), -1087},
      {"id above last id", Changed([](FileImage& f) { f.last_id = 100; }), -1087},
      {"negative offset", Changed([](FileImage& f) { f.index[0].map_offset = -1; }), -1089},
      {"offset past the data", Changed([](FileImage& f) { f.index[1].map_offset = 35; }), -1089},
      {"negative length", Changed([](FileImage& f) { f.index[0].map_length = -1; }), -1090},
      {"entry past the data", Changed([](FileImage& f) { f.index[1].map_length = 19; }), -1090},
      {"entry checks before the data read", Changed([](FileImage& f) {
         // Two faults at once: the entry ends at 35 of 34 bytes, and the file stops three bytes
         // into the data. Getting -1090 and not -1084 fixes the order.
         f.index[1].map_length = 19;
         f.cut = 12 + 24 + 3;
       }),
       -1090},
      {"data cut", Changed([](FileImage& f) { f.cut = 12 + 24 + 33; }), -1084},
      {"entry shorter than its header", Changed([](FileImage& f) { f.index[0].map_length = 8; }),
       -1090},
      {"word count disagrees with the length",
       Changed([](FileImage& f) { f.index[0].map_length = 14; }), -1090},
      {"no description words",
       Changed([](FileImage& f) { f.data.replace(0, 16, Entry(0, 2, 5, 2)); }), -1090},
      {"4097 field words",
       Changed([](FileImage& f) { f.data.replace(0, 16, Entry(-4095, 4097, 5, 2)); }), -1090},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A new target for each case keeps a stray copy in one case from showing up in the next.
    Target t;
    EXPECT_EQ(Load(dir, c.file.Bytes(), &t), c.status);
    EXPECT_TRUE(t.Untouched());
  }
}

TEST(LoadMapFile, SoundFileIsCopiedIntoPlace) {
  TempDir dir;
  Target t;
  const FileImage f = Good();
  ASSERT_EQ(Load(dir, f.Bytes(), &t), 0);
  EXPECT_EQ(t.header.map_count, 2);
  EXPECT_EQ(t.header.last_map_id, 101);
  EXPECT_EQ(t.header.map_bytes_used, 34);
  EXPECT_EQ(t.index[1].map_id, 101);
  EXPECT_EQ(t.index[1].map_offset, 16);
  EXPECT_EQ(t.index[1].map_length, 18);
  // The entry after the two loaded ones keeps its mark, as does the data byte after the 34 loaded
  // ones.
  EXPECT_EQ(t.index[2].map_id, -1);
  EXPECT_EQ(std::memcmp(t.data.data(), f.data.data(), f.data.size()), 0);
  EXPECT_EQ(t.data[34], 0xee);

  Target empty;  // a table with no maps and a higher last id
  FileImage none;
  none.last_id = 250;
  ASSERT_EQ(Load(dir, none.Bytes(), &empty), 0);
  EXPECT_EQ(empty.header.map_count, 0);
  EXPECT_EQ(empty.header.last_map_id, 250);
  // A null shm_header is refused with 12, a status of its own apart from those for bad file
  // contents.
  EXPECT_EQ(zel::LoadMapFile(1, nullptr, &empty.header, empty.index.data(), empty.data.data()), 12);
}

}  // namespace
