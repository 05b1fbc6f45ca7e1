// zelsys map lookups: the description of a data type and its map data
// length, from a map table written here entry by entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/coding.h"
#include "tests/support/test_env.h"
#include "zelsys.h"

namespace {

using zel::test::TestInstance;

// Each test gets its own TestInstance, and Append writes straight into that instance's shared map
// table, so the lookups run on entries whose bytes the test chose.
class MapLookups : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(instance_.status(), 0); }

  // Appends a map with the next id, laid out as the table keeps it.
  int Append(const std::vector<short>& desc, int attribute = 0) {
    // Each entry is three 32-bit words (description count, field count, attribute), then the
    // description, then six zero fields. A description of {14} therefore takes 12 + 2 * (1 + 6) =
    // 26 bytes.
    zel_shm_view& v = instance_.view();
    map_header& h = *v.map_header;
    const std::vector<short> fields = {0, 0, 0, 0, 0, 0};
    const int length = 12 + 2 * static_cast<int>(desc.size() + fields.size());
    uint8_t* at = v.map_data + h.map_bytes_used;
    zel::EncodeInt32(reinterpret_cast<char*>(at), static_cast<int32_t>(desc.size()));
    zel::EncodeInt32(reinterpret_cast<char*>(at) + 4, static_cast<int32_t>(fields.size()));
    zel::EncodeInt32(reinterpret_cast<char*>(at) + 8, attribute);
    std::memcpy(at + 12, desc.data(), 2 * desc.size());
    std::memcpy(at + 12 + 2 * desc.size(), fields.data(), 2 * fields.size());
    const int id = h.last_map_id + 1;
    // The index entry must take the offset before map_bytes_used is advanced below, or it would
    // point past its own data. The slot is map_count, so the first map appended lands in
    // map_index[0].
    v.map_index[h.map_count] = map_index{id, h.map_bytes_used, length};
    h.map_bytes_used += length;
    h.last_map_id = id;
    h.map_count += 1;
    return id;
  }

  TestInstance instance_;
};

TEST_F(MapLookups, DescriptionAndAttribute) {
  const std::vector<short> desc = {1, 2, 14, 58, 7};
  const int id = Append({15});
  const int other = Append(desc, -3);
  // The fill of -1 shows where copying stops: out[5] must still hold it after a description of
  // five words.
  std::vector<short> out(4096, -1);
  int words = 0;
  int second = 0;
  ASSERT_EQ(kor_map_data(&instance_.view(), other, out.data(), &words, &second), 0);
  EXPECT_EQ(words, 5);
  EXPECT_EQ(second, -3);
  EXPECT_EQ(std::vector<short>(out.begin(), out.begin() + 5), desc);
  EXPECT_EQ(out[5], -1);
  ASSERT_EQ(kor_map_data(&instance_.view(), id, out.data(), &words, nullptr), 0);
  EXPECT_EQ(words, 1);

  // The outputs are set to 9 before each call, so the zeros prove that a failed lookup clears them
  // instead of leaving an earlier result.
  for (int missing : {99, other + 1, -1}) {
    words = 9;
    second = 9;
    EXPECT_EQ(kor_map_data(&instance_.view(), missing, out.data(), &words, &second), 12);
    EXPECT_EQ(words, 0);
    EXPECT_EQ(second, 0);
  }
  EXPECT_EQ(kor_map_data(nullptr, id, out.data(), &words, &second), 12);
  EXPECT_EQ(kor_map_data(&instance_.view(), id, nullptr, &words, &second), 12);
  int length = 0;
  EXPECT_EQ(kor_map_data_length(&instance_.view(), other + 1, &length), 12);
  EXPECT_EQ(kor_map_data_length(&instance_.view(), id, nullptr), 12);
}

// Damages the table in one place at a time and expects status 12, not a read outside the data or
// past the caller's buffer.
TEST_F(MapLookups, DamagedEntriesAreNotRead) {
  const int id = Append({14});
  zel_shm_view& v = instance_.view();
  short out[4096];
  int words = 0;
  int length = 0;
  // The single map appended above sits in slot 0. Its entry is put back after the first damage, so
  // the next refusal can only come from the bad map count.
  const map_index saved = v.map_index[0];
  v.map_index[0].map_length = 1 << 20;  // past the data in use
  EXPECT_EQ(kor_map_data(&v, id, out, &words, nullptr), 12);
  EXPECT_EQ(kor_map_data_length(&v, id, &length), 12);
  v.map_index[0] = saved;
  v.map_header->map_count = v.shm_header->max_maps + 1;  // counts out of range
  EXPECT_EQ(kor_map_data(&v, id, out, &words, nullptr), 12);
  v.map_header->map_count = 1;
  // Offset 0 of the map data is the first map's description count. 4097 is one word more than out
  // can hold.
  zel::EncodeInt32(reinterpret_cast<char*>(v.map_data), 4097);  // n_desc beyond a buffer
  EXPECT_EQ(kor_map_data(&v, id, out, &words, nullptr), 12);
}

TEST_F(MapLookups, MapDataLength) {
  struct Case {
    const char* name;
    std::vector<short> desc;
    // Expected byte length. 0 stands for a description with no fixed or valid length; the call
    // itself still returns status 0. Adjacent bit fields are summed and rounded up to bytes: 3 + 3
    // + 4 = 10 bits give 2, and 32 + 1 = 33 bits give 5. Inside a group a counted array adds a
    // 4-byte count, so {1, 2, 14, 54, 5} is 4 + 4 + 5 * 4 = 28.
    int length;
  };
  const std::vector<Case> cases = {
      {"char", {11}, 1},
      {"byte", {12}, 1},
      {"short", {13}, 2},
      {"int", {14}, 4},
      {"float", {15}, 4},
      {"double", {16}, 8},
      {"long", {17}, 4},
      {"bits 3+3+4 share two bytes", {1, 3, 58, 3, 58, 3, 58, 4}, 2},
      {"a scalar ends a run of bits", {1, 3, 58, 3, 14, 58, 4}, 6},
      {"32 bits then 1", {1, 2, 58, 32, 58, 1}, 5},
      {"bits carry into a nested group", {1, 2, 58, 4, 1, 1, 58, 4}, 1},
      {"fixed fields", {1, 2, 59, 10, 60, 3}, 13},
      {"empty fixed field", {1, 2, 59, 0, 14}, 4},
      {"counted array in a group carries its count", {1, 2, 14, 54, 5}, 28},
      {"counted arrays of every unit", {1, 4, 52, 3, 53, 2, 56, 1, 51, 4}, 16 + 3 + 4 + 8 + 4},
      {"counted top-level array", {54, 5}, 20},
      {"nested group", {1, 2, 16, 1, 2, 13, 55, 2}, 8 + 2 + 4 + 8},
      {"trailing words are ignored", {14, 99, 99}, 4},
      {"variable top-level array", {54, 0}, 0},
      {"variable array in a group", {1, 2, 14, 53, -1}, 0},
      {"unknown code", {1, 2, 14, 99, 1}, 0},
      {"bits of 0", {58, 0}, 0},
      {"bits of 33", {58, 33}, 0},
      {"negative fixed size", {60, -2}, 0},
      {"group runs past the description", {1, 3, 14}, 0},
      {"operand missing", {58}, 0},
      {"negative group size", {1, -1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = Append(c.desc);
    // Starting from -1 tells a length of 0 that was written from one that was never set.
    int length = -1;
    ASSERT_EQ(kor_map_data_length(&instance_.view(), id, &length), 0);
    EXPECT_EQ(length, c.length);
  }
}

}  // namespace
