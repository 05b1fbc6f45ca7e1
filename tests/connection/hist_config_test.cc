// The process's copy of the configuration and the getters and setters of
// repository, file set and tuning settings.
#include "connection/hist_config.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/kor/kor_syscall.h"
#include "tests/support/test_env.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

using test::InstanceSpec;
using test::ReadFile;
using test::RepoSpec;
using test::TestInstance;

// A NaN never compares equal to itself, so the tests compare the 32 bits instead. The set low bit
// shows whether a value was carried through unchanged or replaced by some other NaN.
constexpr uint32_t kNanWithPayload = 0x7FC00001u;

// The shared memory: three repositories with 2, 3 and 1 file sets.
InstanceSpec SharedSpec() {
  InstanceSpec setup;
  // The counts are chosen against the copy's two repositories with two file sets each: repository
  // 1 has three sets here and two there, and repository 2 exists here alone. An index can
  // therefore be valid for one source and refused for the other.
  setup.repos = {RepoSpec{.name = "ALPHA", .filesets = 2}, RepoSpec{.name = "BETA", .filesets = 3},
                RepoSpec{.name = "GAMMA", .filesets = 1}};
  return setup;
}

// The field is zeroed first, so shorter text ends in zeros. Text of size bytes or more fills the
// field and leaves no terminating zero; the excess is dropped.
void PutText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size));
}

// The configuration file: two repositories with two file sets each, with
// values unlike the shared memory's, so that every output shows its source.
int SaveCopy() {
  zel_config_data c{};
  c.repository_count = 2;
  c.default_repository = 1;
  c.max_maps = 64;
  c.map_data_size = 4096;
  c.version = 42;
  // The arrays come from calloc, so bytes that are not set below are zero. Both levels, the
  // repositories and their file sets, are handed back through zel_free_config_data.
  c.repositories = static_cast<zel_rep_record*>(std::calloc(2, sizeof(zel_rep_record)));
  for (int r = 0; r < 2; ++r) {
    rep_data& d = c.repositories[r].data;
    const std::string n = std::to_string(r);
    PutText(d.rep_name, 16, "COPY_" + n);
    PutText(d.rep_path, 256, "$VRAX_REPOSITORY_DAT\\copy" + n + "\\");
    PutText(d.rep_path2, 256, "$VRAX_REPOSITORY_DAT\\second" + n + "\\");
    // Several numbers depend on r, so a getter that read the wrong record would show it:
    // repository 0 has 100 slots and a queue size of 2000, repository 1 has 101 and 2004.
    d.cache_slots = 100 + r;
    d.fileset_count = 2;
    d.queue_size = 2000 + 4 * r;
    d.fileset_size = -3000 - r;
    d.config_288 = 288;
    d.config_292 = 292;
    d.future_limit = 296 + r;
    d.past_limit = 300 + r;
    d.cache_record_size = 308;
    d.config_312 = 312;
    d.empty_filesets = 580 + r;
    c.repositories[r].filesets = static_cast<arc_data*>(std::calloc(2, sizeof(arc_data)));
    for (int f = 0; f < 2; ++f) {
      arc_data& a = c.repositories[r].filesets[f];
      // Bit 16 is set on top of the low half: file set 1 holds 0x10005, which a short output must
      // show as 5.
      a.fileset_flags = 0x10004 + f;  // the getters give the low half
      PutText(a.fileset_path, 256, "$VRAX_REPOSITORY_DAT\\copy" + n + "\\set" + std::to_string(f) + "\\");
      a.fileset_start = kor_time{1000 + f, 5};
      a.fileset_end = kor_time{2000 + f, 6};
      a.fileset_size = 276;
      a.fileset_280 = 2.5f;
      a.fileset_284 = 284;
    }
  }
  // The status is kept so that the arrays are freed whether or not the save worked.
  int status = zel_save_config_data(&c);
  zel_free_config_data(&c);
  if (status != 0) return status;

  zel_tune_data tune{};
  for (int offset = 0; offset < ZEL_TUNE_SIZE; offset += 4) {
    // Each word encodes its own byte offset, so a value that is read back names its field: 481 can
    // only come from offset 48, and 1721 from offset 172.
    const int32_t word = offset * 10 + 1;
    std::memcpy(tune.bytes + offset, &word, 4);
  }
  // Offset 92 belongs to a short argument. A value with a nonzero upper half shows that the getter
  // takes the low 16 bits, 0x8001, with their sign.
  const int32_t wide = 0x7FFF8001;  // low half -32767
  std::memcpy(tune.bytes + 92, &wide, 4);
  // These go to offsets 124, 128 and 132. The argument list names the same fields in the opposite
  // order, so the first float argument is the -0.0f at 132.
  const float floats[] = {1.25f, std::bit_cast<float>(kNanWithPayload), -0.0f};
  std::memcpy(tune.bytes + 124, floats, sizeof floats);
  return zel_save_tune_data(&tune);
}

// Fixture that gives each test an open instance plus saved configuration and tuning files. The
// copy under test belongs to the process and outlives a single test, so it is unloaded before and
// after each one; otherwise a test could read values that an earlier one had loaded or changed.
class HistConfig : public ::testing::Test {
 protected:
  HistConfig() { UnloadHistConfig(); }
  ~HistConfig() override {
    UnloadHistConfig();
    // Puts the system call table back even when a failed assertion left a test before its own
    // reset. The destructor body runs before instance_ is destroyed, so the instance is taken down
    // with the real calls.
    kor_syscall_reset();
  }
  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    // A failed assertion in SetUp keeps the test body from running, so no test starts without its
    // files or its connection.
    ASSERT_EQ(SaveCopy(), 0) << zelsys_config_error();
    ASSERT_EQ(instance_.Open(), 0);
  }

  std::string Dir() const { return instance_.dir(); }
  // Returns a reference into the shared memory itself: a test that assigns through it changes what
  // source 0 reports.
  rep_data& SharedRep(int r) { return *instance_.view().repositories[r].rep_data; }
  arc_data& SharedSet(int r, int f) { return instance_.view().repositories[r].arc_data[f]; }
  bool ArchivesHeld(int r) {
    zelsys_lock_state state{};
    // A query that fails counts as not held.
    return zelsys_lock_query(ZELSYS_LOCK_ARCHIVES, r, &state) == 0 && state.held != 0;
  }

  TestInstance instance_{SharedSpec()};
};

// Every output of zel_get_rep_data.
struct RepOut {
  // One byte longer than the 16-byte name field, so the last byte shows whether a getter wrote a
  // terminating zero after a full name.
  char name[17];
  char path[256];
  char path2[256];
  int cache_slots, queue_size, fileset_size, w288, w292, past, future, record_size, w312, empty;
  short fileset_count;

  RepOut() {
    std::memset(this, 0x5A, sizeof *this);  // 'Z': shows what was not written
  }
  int Get(int source, int repository) {
    return zel_get_rep_data(source, repository, name, path, path2, &cache_slots, &fileset_count,
                            &queue_size, &fileset_size, &w288, &w292, &past, &future,
                            &record_size, &w312, &empty);
  }
};

// Every output of zel_get_arc_data / zel_get_arc_gbl.
struct ArcOut {
  short flags = 0;
  char path[256] = {};
  kor_time start{}, end{};
  int w276 = 0, w284 = 0;
  float w280 = 0, fill = 0;

  // Without with_path the path pointer is null. For source 0 this decides whether the copy is
  // consulted, so the same indexes can give a different status.
  int Get(int source, int repository, int fileset, bool with_path = true) {
    return zel_get_arc_data(source, repository, fileset, &flags, with_path ? path : nullptr,
                            &start, &end, &w276, &w280, &w284);
  }
  // This getter has no source argument: it reads the shared memory and adds the fill percentage as
  // a last output.
  int Gbl(int repository, int fileset, bool with_path = true) {
    return zel_get_arc_gbl(repository, fileset, &flags, with_path ? path : nullptr, &start, &end,
                           &w276, &w280, &w284, &fill);
  }
};

TEST_F(HistConfig, SourceSelectorUsesTheLow16Bits) {
  struct Case {
    int source;
    int status;
    short count;
  };
  // Only the low half selects: 0x10001 gives 1, the copy, and 0x7FFF0000 gives 0, the shared
  // memory. The low halves of 2, -1 and 0x20002 are neither 0 nor 1, so these are refused.
  const Case cases[] = {
      {0, 0, 3},          {1, 0, 2},      {0x10000, 0, 3}, {0x10001, 0, 2}, {0x7FFF0000, 0, 3},
      {2, ZEL_BAD_SOURCE, 0}, {-1, ZEL_BAD_SOURCE, 0}, {0x20002, ZEL_BAD_SOURCE, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value that is no valid answer, so the expected 0 after a refusal shows that the
    // getter clears its output.
    short count = 99;
    EXPECT_EQ(zel_get_number_repositories(c.source, &count), c.status) << c.source;
    EXPECT_EQ(count, c.count) << c.source;
  }
  short count = 0;
  RepOut rep;
  ArcOut arc;
  EXPECT_EQ(zel_get_number_arcs(2, 0, &count), ZEL_BAD_SOURCE);
  EXPECT_EQ(rep.Get(2, 0), ZEL_BAD_SOURCE);
  EXPECT_EQ(arc.Get(2, 0, 0), ZEL_BAD_SOURCE);
  // A null output is accepted and the status is still 0.
  EXPECT_EQ(zel_get_number_repositories(1, nullptr), 0);
}

TEST_F(HistConfig, SharedSourceNeedsAnOpenConnectionTheCopyDoesNot) {
  ASSERT_EQ(zel_close(), 0);
  short count = 0;
  RepOut rep;
  ArcOut arc;
  EXPECT_EQ(zel_get_number_repositories(0, &count), ZEL_NOT_OPEN);
  EXPECT_EQ(rep.Get(0, 0), ZEL_NOT_OPEN);
  EXPECT_EQ(arc.Get(0, 0, 0), ZEL_NOT_OPEN);
  EXPECT_EQ(arc.Gbl(0, 0), ZEL_NOT_OPEN);
  // The connection is checked even when no output is asked for.
  EXPECT_EQ(zel_get_rep_gbl(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr),
            ZEL_NOT_OPEN);
  // The copy answers from the configuration file, so the closed connection does not matter.
  EXPECT_EQ(zel_get_number_repositories(1, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(rep.Get(1, 1), 0);
}

TEST_F(HistConfig, RepositoryIndexRules) {
  struct Case {
    int source;
    int repository;
    int status;
    int cache_slots;  // when the status is 0
  };
  // The index is cut to 16 bits and read with its sign: 65537 becomes 1 and 0x8000 becomes -32768.
  // It is then checked against the copy's count for both sources, so repository 2 is refused even
  // for source 0.
  const Case cases[] = {
      {1, 0, 0, 100},
      {1, 65536 + 1, 0, 101},  // the low 16 bits: index 1
      {1, 2, ZEL_BAD_REPOSITORY, 0},  // the copy's count
      {1, -1, ZEL_BAD_REPOSITORY, 0},
      {1, 0x8000, ZEL_BAD_REPOSITORY, 0},  // negative as 16 bits
      {0, 65536 + 1, 0, 16},
      {0, 2, ZEL_BAD_REPOSITORY, 0},  // in the shared memory, not in the copy
      {0, 3, ZEL_BAD_REPOSITORY, 0},
  };
  for (const Case& c : cases) {
    // The refused cases expect 0 rather than this -1, because the getter clears its outputs before
    // it returns an error.
    int cache_slots = -1;
    EXPECT_EQ(zel_get_rep_data(c.source, c.repository, nullptr, nullptr, nullptr, &cache_slots,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              c.status)
        << c.source << " " << c.repository;
    EXPECT_EQ(cache_slots, c.cache_slots) << c.source << " " << c.repository;
  }
  struct ArcsCase {
    int source, repository, status;
    short count;
  };
  // Unlike zel_get_rep_data, this getter checks the index against the count of the chosen source.
  // For source 0, 65538 is cut to 2 and answers with the single file set of GAMMA; index 3 is the
  // first one refused.
  const ArcsCase arcs[] = {{0, 1, 0, 3}, {1, 1, 0, 2}, {0, 65536 + 2, 0, 1},
                           {1, 2, ZEL_BAD_REPOSITORY, 0}, {0, 3, ZEL_BAD_REPOSITORY, 0}};
  for (const ArcsCase& c : arcs) {
    short count = -1;
    EXPECT_EQ(zel_get_number_arcs(c.source, c.repository, &count), c.status) << c.repository;
    EXPECT_EQ(count, c.count) << c.source << " " << c.repository;
  }
}

TEST_F(HistConfig, FilesetIndexRulesAndTheCopyCheckOfSourceZeroPaths) {
  struct Case {
    int source, repository, fileset;
    bool with_path;
    int status;
  };
  // For source 0 the indexes are checked against the shared memory, and a second time against the
  // copy when a path is wanted. File set 1.2 exists among the shared three but not among the
  // copy's two, so it succeeds without a path and fails with one.
  const Case cases[] = {
      {1, 1, 1, true, 0},
      {1, 1, 2, false, ZEL_BAD_FILESET},  // the copy's repository 1 has 2
      {1, 1, 65536 + 1, false, 0},
      {1, 1, -1, false, ZEL_BAD_FILESET},
      {0, 1, 2, false, 0},                // the shared memory's has 3
      {0, 1, 2, true, ZEL_BAD_FILESET},   // its path comes from the copy
      {0, 1, 3, false, ZEL_BAD_FILESET},
      {0, 2, 0, false, 0},
      {0, 2, 0, true, ZEL_BAD_REPOSITORY},
      {0, 3, 0, false, ZEL_BAD_REPOSITORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " " << c.repository << "." << c.fileset);
    ArcOut arc;
    EXPECT_EQ(arc.Get(c.source, c.repository, c.fileset, c.with_path), c.status);
    // Source 0 and the call without a source argument must agree on the status, so the same row is
    // run through both.
    if (c.source == 0 && c.repository < 3) {
      ArcOut gbl;
      EXPECT_EQ(gbl.Gbl(c.repository, c.fileset, c.with_path), c.status);
      // The archives lock must be free again after a refusal as well as after a success; a lock
      // left behind would block later callers.
      EXPECT_FALSE(ArchivesHeld(c.repository));
    }
  }
}

TEST_F(HistConfig, RepDataTakesNumbersFromTheSourceAndPathsFromTheCopy) {
  RepOut copy;
  ASSERT_EQ(copy.Get(1, 1), 0);
  EXPECT_STREQ(copy.name, "COPY_1");
  // The file holds the path with its variable. The getter returns it expanded, with the instance's
  // directory in its place.
  EXPECT_EQ(std::string(copy.path), Dir() + "\\copy1\\");
  EXPECT_EQ(std::string(copy.path2), Dir() + "\\second1\\");
  EXPECT_EQ(copy.cache_slots, 101);
  EXPECT_EQ(copy.fileset_count, 2);
  EXPECT_EQ(copy.queue_size, 2004);
  EXPECT_EQ(copy.fileset_size, -3001);
  EXPECT_EQ(copy.w288, 288);
  EXPECT_EQ(copy.w292, 292);
  // The past limit comes before the future limit in the argument list. The distinct values 301 and
  // 297 would reveal a swap.
  EXPECT_EQ(copy.past, 301);
  EXPECT_EQ(copy.future, 297);
  EXPECT_EQ(copy.record_size, 308);
  EXPECT_EQ(copy.w312, 312);
  EXPECT_EQ(copy.empty, 581);

  RepOut shared;
  ASSERT_EQ(shared.Get(0, 1), 0);
  EXPECT_STREQ(shared.name, "BETA");
  // The name and the numbers now come from the shared record, but the path still comes from the
  // copy.
  EXPECT_EQ(std::string(shared.path), Dir() + "\\copy1\\");
  EXPECT_EQ(shared.cache_slots, 16);
  EXPECT_EQ(shared.fileset_count, 3);
  // SharedSpec sets only names and file set counts; this queue size and the limit below are the
  // test instance's own defaults.
  EXPECT_EQ(shared.queue_size, 65536);
  EXPECT_EQ(shared.past, 86400);

  // A 16-character name is copied without a terminating zero.
  ASSERT_EQ(zel_put_rep_data(0, "SIXTEEN_CHARS_AB", nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
            0);
  RepOut named;
  ASSERT_EQ(named.Get(1, 0), 0);
  EXPECT_EQ(std::memcmp(named.name, "SIXTEEN_CHARS_AB", 16), 0);
  // The pattern from the constructor is still there, so the getter wrote exactly 16 bytes. A
  // caller must add the terminator itself.
  EXPECT_EQ(named.name[16], 0x5A);
}

TEST_F(HistConfig, RepGblReadsTheSharedRecordAndTheCopysPathAsConfigured) {
  // The shared second path is made unlike the copy's, which shows below that path2 is read from
  // the shared memory while path is read from the copy.
  PutText(SharedRep(0).rep_path2, 256, "D:\\second\\");
  char path[256];
  char path2[256];
  int slots = 0, queue = 0, w288 = 0, w292 = 0, record = 0, w312 = 0, empty = 0;
  ASSERT_EQ(zel_get_rep_gbl(0, path, path2, &slots, &queue, &w288, &w292, &record, &w312, &empty), 0);
  // The variable is still in the text: this getter does not expand paths, unlike zel_get_rep_data.
  EXPECT_STREQ(path, "$VRAX_REPOSITORY_DAT\\copy0\\");
  EXPECT_STREQ(path2, "D:\\second\\");
  EXPECT_EQ(slots, 16);
  EXPECT_EQ(queue, 65536);
  EXPECT_EQ(record, 1024);

  // Without a path request the copy is neither loaded nor checked.
  UnloadHistConfig();
  // With the copy unloaded and its file gone, a call that needed the copy would fail. Repository 2
  // does not exist in the copy either, so the success also shows that the copy's count is not
  // applied.
  std::filesystem::remove(Dir() + "/config.dat");
  EXPECT_EQ(zel_get_rep_gbl(2, nullptr, path2, &slots, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr),
            0);
  // Asking for the path forces a load, and the error of that load becomes the status.
  EXPECT_EQ(zel_get_rep_gbl(0, path, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr),
            ZELSYS_CONFIG_OPEN);
  // The buffer still held the path from the first call, so the empty text shows that it is cleared
  // on failure.
  EXPECT_STREQ(path, "");
}

// Changes the path alone: a null pointer leaves its field as it was.
int PutPath(int repository, const std::string& path) {
  return zel_put_rep_data(repository, nullptr, path.c_str(), nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(HistConfig, PutRepDataKeepsTheFirst256BytesOfALongPath) {
  const std::string long_path(300, 'p');
  ASSERT_EQ(PutPath(1, long_path), 0);
  RepOut rep;
  ASSERT_EQ(rep.Get(1, 1), 0);
  // The 256-byte field is now full and has no terminating zero. The getter's buffer is also 256
  // bytes, so it returns 255 characters and ends them with a zero.
  EXPECT_EQ(std::string(rep.path), long_path.substr(0, 255));  // the buffer keeps its zero
  // 256 characters were kept, so the configuration no longer saves.
  EXPECT_EQ(zel_write_hist_config(), ZELSYS_CONFIG_RANGE);

  // With 255 characters there is still room for the zero in the 256-byte field, which makes this
  // the longest path that can be saved.
  const std::string longest(255, 'q');
  ASSERT_EQ(PutPath(1, longest), 0);
  ASSERT_EQ(zel_write_hist_config(), 0) << zelsys_config_error();
  // Without this the next getter would answer from memory and would prove nothing about the file.
  UnloadHistConfig();
  RepOut reloaded;
  ASSERT_EQ(reloaded.Get(1, 1), 0);
  EXPECT_EQ(std::string(reloaded.path), longest);
  EXPECT_EQ(reloaded.cache_slots, 101);  // fields without a pointer were left alone
  EXPECT_STREQ(reloaded.name, "COPY_1");
}

TEST_F(HistConfig, PutRepDataFilesetCountResizesTheFilesetArray) {
  const short four = 4;
  const short one = 1;
  const short negative = -1;
  auto put_count = [](const short* count) {
    return zel_put_rep_data(0, nullptr, nullptr, nullptr, nullptr, count, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  ASSERT_EQ(put_count(&four), 0);
  ArcOut kept, added;
  // Growing from two to four keeps the existing file sets with their values; the new ones, 2 and
  // 3, are filled with zeros.
  ASSERT_EQ(kept.Get(1, 0, 1), 0);
  EXPECT_EQ(kept.w284, 284);
  ASSERT_EQ(added.Get(1, 0, 3), 0);
  EXPECT_STREQ(added.path, "");
  EXPECT_EQ(added.w276, 0);

  // A refused count leaves the array alone, so four file sets remain.
  EXPECT_EQ(put_count(&negative), ZEL_BAD_ARGUMENT);
  short count = 0;
  ASSERT_EQ(zel_get_number_arcs(1, 0, &count), 0);
  EXPECT_EQ(count, 4);

  ASSERT_EQ(put_count(&one), 0);
  // After shrinking to one, index 0 is the only valid one, and the write and reload below show
  // that the file follows.
  EXPECT_EQ(kept.Get(1, 0, 1), ZEL_BAD_FILESET);
  ASSERT_EQ(zel_write_hist_config(), 0) << zelsys_config_error();
  UnloadHistConfig();
  ASSERT_EQ(zel_get_number_arcs(1, 0, &count), 0);
  EXPECT_EQ(count, 1);
}

TEST_F(HistConfig, ArcDataOfTheCopyRoundTripsThroughTheFile) {
  ArcOut before;
  ASSERT_EQ(before.Get(1, 0, 1), 0);
  EXPECT_EQ(before.flags, 5);  // low half of 0x10005
  EXPECT_EQ(std::string(before.path), Dir() + "\\copy0\\set1\\");
  EXPECT_EQ(before.start.seconds, 1001);
  EXPECT_EQ(before.end.microseconds, 6);

  const short flags = -2;
  const kor_time start{7, 8};
  const float nan = std::bit_cast<float>(kNanWithPayload);
  const int w276 = -4096;
  // File set 65537 is cut to 1. The null end time and the null last argument leave those fields as
  // SaveCopy stored them.
  ASSERT_EQ(zel_put_arc_data(1, 65536 + 1, &flags, "D:\\elsewhere\\", &start, nullptr, &w276,
                             &nan, nullptr),
            0);
  ASSERT_EQ(zel_write_hist_config(), 0) << zelsys_config_error();
  zel_config_data file{};
  // Reads the file into a separate structure instead of asking a getter, because the getter would
  // narrow the flags to a short and hide the upper half.
  ASSERT_EQ(zel_load_config_data(nullptr, &file), 0);
  // The record is copied by value, because the array it sits in is released on the next line.
  const arc_data saved = file.repositories[1].filesets[1];
  zel_free_config_data(&file);
  EXPECT_EQ(saved.fileset_flags, -2);  // widened with sign

  UnloadHistConfig();
  ArcOut after;
  ASSERT_EQ(after.Get(1, 1, 1), 0);
  EXPECT_EQ(after.flags, -2);
  // This path has no variable in it, so it comes back exactly as it was given.
  EXPECT_STREQ(after.path, "D:\\elsewhere\\");
  EXPECT_EQ(after.start.seconds, 7);
  EXPECT_EQ(after.end.seconds, 2001);  // not given, so unchanged
  EXPECT_EQ(after.w276, -4096);
  EXPECT_EQ(std::bit_cast<uint32_t>(after.w280), kNanWithPayload);
  EXPECT_EQ(after.w284, 284);
}

TEST_F(HistConfig, ArcGblFillPercentage) {
  constexpr int64_t kMiB = 1048576;
  struct Case {
    const char* what;
    int32_t fileset_size;
    int32_t repository_size;
    int64_t dat, byte, key;  // -1: the file is missing
    double percentage;
  };
  // The fill is the sum of the three file lengths over the configured size, in percent. A positive
  // size counts bytes: 1000 + 250 of 5000 is 25. A size such as -4096 counts MiB: 3 GiB of 4 GiB
  // is 75. The sizes -1 and -5 give way to the repository's: 500 of 10000 is 5. A missing arc.byte
  // adds nothing, but a missing arc.dat makes the result 0, as does having no size at all.
  const Case cases[] = {
      {"own -1, repository -2048 MiB", -1, -2048, 1000, 200, 300, 1500 * 100.0 / (2048.0 * kMiB)},
      {"5000 bytes; no arc.byte", 5000, 0, 1000, -1, 250, 25.0},
      {"-2047 MiB", -2047, 0, kMiB, 0, 0, 100.0 / 2047},
      {"arc.dat missing", 5000, 0, -1, 200, 300, 0.0},
      {"no size at all", 0, 0, 100, 0, 0, 0.0},
      {"small negative counts bytes, so the repository's", -5, 10000, 100, 100, 300, 5.0},
      {"beyond 2 GiB", -4096, 0, 3 * 1024 * kMiB, 0, 0, 75.0},
  };
  const std::string dir = instance_.FilesetDir(1, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sizes are set in the shared memory, because that is where zel_get_arc_gbl reads them.
    SharedSet(1, 0).fileset_size = c.fileset_size;
    SharedRep(1).fileset_size = c.repository_size;
    const std::pair<const char*, int64_t> files[] = {
        {"arc.dat", c.dat}, {"arc.byte", c.byte}, {"arc.key", c.key}};
    for (const auto& [name, size] : files) {
      // Removing first matters for the cases with -1: a file left by the previous case would
      // otherwise be counted.
      std::filesystem::remove(dir + name);
      if (size < 0) continue;
      ASSERT_TRUE(test::WriteFile(dir + name, ""));
      // Only the length matters to the calculation, so the 3 GiB case needs no data to be written.
      std::filesystem::resize_file(dir + name, size);  // sparse
    }
    ArcOut arc;
    ASSERT_EQ(arc.Gbl(1, 0), 0);
    EXPECT_FLOAT_EQ(arc.fill, static_cast<float>(c.percentage));
    EXPECT_EQ(arc.w276, c.fileset_size);
    EXPECT_EQ(std::string(arc.path), Dir() + "\\copy1\\set0\\");
    EXPECT_FALSE(ArchivesHeld(1));
  }
  for (const char* name : {"arc.dat", "arc.byte", "arc.key"}) std::filesystem::remove(dir + name);
}

TEST_F(HistConfig, ArchivesLockHeldElsewhereGives2105) {
  // The first promise tells the test that the lock has been taken; the second keeps the holder
  // waiting until the refused calls are done.
  std::promise<int> taken;
  std::promise<void> release;
  std::thread holder([&] {
    const int status = zelsys_lock_archives(0);
    taken.set_value(status);
    release.get_future().wait();
    if (status == 0) zelsys_unlock_archives(0);
  });
  // Waits until the other thread has the lock, so the calls below cannot get in first. A fatal
  // assertion here would return while the thread is still joinable, and its destructor would end
  // the process.
  EXPECT_EQ(taken.get_future().get(), 0);
  const int wait = zelsys_lock_wait();
  // Shortens the wait so that the two refused calls return soon; the previous value is put back
  // afterwards.
  zelsys_set_lock_wait(20);
  ArcOut arc;
  EXPECT_EQ(arc.Get(0, 0, 0), ZEL_LOCK_FAILED);
  EXPECT_EQ(arc.Gbl(0, 0), ZEL_LOCK_FAILED);
  release.set_value();
  // Joining guarantees that the lock has been released before the next call expects success.
  holder.join();
  zelsys_set_lock_wait(wait);
  EXPECT_EQ(arc.Gbl(0, 0), 0);
  EXPECT_EQ(arc.Get(1, 0, 0), 0);  // the copy takes no named lock
}

// The replacement below must be a plain function for the table, so it cannot capture anything and
// finds the real call through this variable.
decltype(kor_syscalls::open) g_real_open = nullptr;

// Fails as the real call would, with -1 and errno set, but only for paths that contain tune.dat.
// The configuration file can still be opened, so any change to it would show.
int OpenExceptTune(const char* path, int flags, mode_t mode) {
  if (std::strstr(path, "tune.dat") != nullptr) {
    errno = EACCES;
    return -1;
  }
  return g_real_open(path, flags, mode);
}

TEST_F(HistConfig, WriteDoesNotSaveTheConfigurationWhenTheTuningSaveFails) {
  const int queue = 4;
  ASSERT_EQ(zel_put_rep_data(0, nullptr, nullptr, nullptr, nullptr, nullptr, &queue, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  const std::string before = ReadFile(Dir() + "/config.dat").value();
  // Must be saved before the table entry is replaced; otherwise the replacement would call itself.
  g_real_open = kor_syscall_table()->open;
  kor_syscall_table()->open = OpenExceptTune;
  EXPECT_EQ(zel_write_hist_config(), ZELSYS_CONFIG_WRITE);
  kor_syscall_reset();
  // The copy holds a changed queue size at this point, so equal bytes mean that the configuration
  // was not written. This holds only while the tuning data is saved first.
  EXPECT_EQ(ReadFile(Dir() + "/config.dat").value(), before);

  // The failed attempt did not discard the change in memory, so a second write brings the 4 to the
  // file.
  ASSERT_EQ(zel_write_hist_config(), 0);
  UnloadHistConfig();
  int reloaded = 0;
  ASSERT_EQ(zel_get_rep_data(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &reloaded, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(reloaded, 4);
}

// The fields of the 42 tuning arguments, in argument order.
constexpr int kTuneOffsets[42] = {48,  44,  40,  60,  56,  52,  72,  68,  64,  84,  80,
                                  76,  96,  92,  88,  108, 104, 100, 120, 116, 112, 132,
                                  128, 124, 144, 140, 136, 156, 152, 148, 168, 164, 160,
                                  192, 188, 184, 204, 200, 196, 216, 212, 208};

// The 42 values: ints, with the shorts at 12-14 and the floats at 21-23.
struct TuneValues {
  // Indexed by argument number. Slots 12 to 14 and 21 to 23 are not passed to the calls, because s
  // and f supply those arguments.
  int i[42] = {};
  short s[3] = {};
  float f[3] = {};

  int Get() {
    return zel_get_tuning_data(&i[0], &i[1], &i[2], &i[3], &i[4], &i[5], &i[6], &i[7], &i[8],
                               &i[9], &i[10], &i[11], &s[0], &s[1], &s[2], &i[15], &i[16],
                               &i[17], &i[18], &i[19], &i[20], &f[0], &f[1], &f[2], &i[24],
                               &i[25], &i[26], &i[27], &i[28], &i[29], &i[30], &i[31], &i[32],
                               &i[33], &i[34], &i[35], &i[36], &i[37], &i[38], &i[39], &i[40],
                               &i[41]);
  }
  // Uses the same argument order as Get, so index a means the same field in both directions.
  int Put() const {
    return zel_put_tuning_data(&i[0], &i[1], &i[2], &i[3], &i[4], &i[5], &i[6], &i[7], &i[8],
                               &i[9], &i[10], &i[11], &s[0], &s[1], &s[2], &i[15], &i[16],
                               &i[17], &i[18], &i[19], &i[20], &f[0], &f[1], &f[2], &i[24],
                               &i[25], &i[26], &i[27], &i[28], &i[29], &i[30], &i[31], &i[32],
                               &i[33], &i[34], &i[35], &i[36], &i[37], &i[38], &i[39], &i[40],
                               &i[41]);
  }
};

bool IsShortArg(int a) { return a >= 12 && a < 15; }
bool IsFloatArg(int a) { return a >= 21 && a < 24; }

TEST_F(HistConfig, TuningArgumentsReachTheirFields) {
  TuneValues got;
  ASSERT_EQ(got.Get(), 0);
  for (int a = 0; a < 42; ++a) {
    if (IsShortArg(a) || IsFloatArg(a)) continue;
    // Argument 1, for example, must give 481, because its field is at offset 48.
    EXPECT_EQ(got.i[a], kTuneOffsets[a] * 10 + 1) << "argument " << a + 1;
  }
  EXPECT_EQ(got.s[0], 961);
  EXPECT_EQ(got.s[1], -32767);  // the low half of 0x7FFF8001
  EXPECT_EQ(got.s[2], 881);
  // As floats, -0.0 and 0.0 compare equal, so only the bits show that the sign was kept.
  EXPECT_EQ(std::bit_cast<uint32_t>(got.f[0]), std::bit_cast<uint32_t>(-0.0f));
  EXPECT_EQ(std::bit_cast<uint32_t>(got.f[1]), kNanWithPayload);
  EXPECT_EQ(got.f[2], 1.25f);

  TuneValues put;
  // Negative and ending in 2, so no new value equals an old one: argument 1 changes from 481 to
  // -482.
  for (int a = 0; a < 42; ++a) put.i[a] = -(kTuneOffsets[a] * 10 + 2);
  put.s[0] = -2;
  put.s[1] = 7;
  put.s[2] = -32768;
  put.f[0] = 3.5f;
  put.f[1] = -0.0f;
  // A NaN with its sign bit set and its quiet bit clear; conversion or arithmetic on the way to
  // the file could alter these bits.
  put.f[2] = std::bit_cast<float>(0xFF800001u);
  ASSERT_EQ(put.Put(), 0);
  ASSERT_EQ(zel_write_hist_config(), 0) << zelsys_config_error();
  zel_tune_data file{};
  // The file is loaded directly, so a mistake shared by getter and setter cannot cancel itself
  // out.
  ASSERT_EQ(zel_load_tune_data(&file), 0);
  auto word = [&file](int offset) {
    int32_t w;
    std::memcpy(&w, file.bytes + offset, 4);
    return w;
  };
  for (int a = 0; a < 42; ++a) {
    if (IsShortArg(a) || IsFloatArg(a)) continue;
    EXPECT_EQ(word(kTuneOffsets[a]), put.i[a]) << "argument " << a + 1;
  }
  EXPECT_EQ(word(96), -2);
  // A short is stored as a whole sign-extended word. The old 0x7FFF8001 becomes 7, so its upper
  // half is replaced too.
  EXPECT_EQ(word(92), 7);
  EXPECT_EQ(word(88), -32768);
  EXPECT_EQ(static_cast<uint32_t>(word(132)), std::bit_cast<uint32_t>(3.5f));
  EXPECT_EQ(static_cast<uint32_t>(word(128)), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(word(124)), 0xFF800001u);
  EXPECT_EQ(word(0), 1);  // words outside the 42 are kept
  EXPECT_EQ(word(172), 1721);
}

TEST_F(HistConfig, InitBuildsZeroFilledRecordsAndFreeLeavesNone) {
  const short counts[] = {0, 2, 1};
  ASSERT_EQ(zel_init_hist_config(3, counts), 0);
  short n = 0;
  ASSERT_EQ(zel_get_number_repositories(1, &n), 0);
  EXPECT_EQ(n, 3);
  RepOut rep;
  ASSERT_EQ(rep.Get(1, 1), 0);
  EXPECT_STREQ(rep.name, "");
  EXPECT_EQ(rep.cache_slots, 0);
  EXPECT_EQ(rep.fileset_count, 2);
  ArcOut arc;
  ASSERT_EQ(arc.Get(1, 1, 1), 0);
  EXPECT_EQ(arc.flags, 0);
  // Repository 0 was built with no file sets, so even index 0 is out of range.
  EXPECT_EQ(arc.Get(1, 0, 0), ZEL_BAD_FILESET);
  int version = 0;
  ASSERT_EQ(zel_get_history_version(&version), 0);
  // The version is still the one from the loaded file: building new records replaces the
  // repositories but keeps the settings around them.
  EXPECT_EQ(version, 42);

  // The first count is valid and the second is not, so a check made while building would already
  // have changed the copy.
  const short bad[] = {1, -1};
  EXPECT_EQ(zel_init_hist_config(-1, counts), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_init_hist_config(2, nullptr), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_init_hist_config(2, bad), ZEL_BAD_ARGUMENT);
  ASSERT_EQ(zel_get_number_repositories(1, &n), 0);
  EXPECT_EQ(n, 3);  // a refused init changes nothing

  ASSERT_EQ(zel_write_hist_config(), 0) << zelsys_config_error();
  zel_config_data file{};
  ASSERT_EQ(zel_load_config_data(nullptr, &file), 0);
  EXPECT_EQ(file.repository_count, 3);
  EXPECT_EQ(file.default_repository, 1);
  EXPECT_EQ(file.max_maps, 64);
  zel_free_config_data(&file);

  // Freeing leaves a loaded configuration with no repositories. The file on disk still has three,
  // so the 0 below shows that it was not read again.
  EXPECT_EQ(zel_free_hist_config(), 0);
  ASSERT_EQ(zel_get_number_repositories(1, &n), 0);  // still loaded: not read again
  EXPECT_EQ(n, 0);
  EXPECT_EQ(rep.Get(1, 0), ZEL_BAD_REPOSITORY);
  // The pointer skips the leading 0, so the single new repository gets two file sets.
  EXPECT_EQ(zel_init_hist_config(1, counts + 1), 0);
  ASSERT_EQ(zel_get_number_arcs(1, 0, &n), 0);
  EXPECT_EQ(n, 2);
}

TEST_F(HistConfig, FailedLoadIsReturnedAndTriedAgain) {
  UnloadHistConfig();
  // Renamed rather than removed, so that the same file can be brought back for the second attempt.
  std::filesystem::rename(Dir() + "/config.dat", Dir() + "/config.keep");
  std::filesystem::remove(Dir() + "/tune.dat");  // its status is not checked
  short n = 5;
  EXPECT_EQ(zel_get_number_repositories(1, &n), ZELSYS_CONFIG_OPEN);
  EXPECT_EQ(n, 0);
  // Writing needs a loaded copy, so it tries the load itself and returns that error.
  EXPECT_EQ(zel_write_hist_config(), ZELSYS_CONFIG_OPEN);
  int version = 9;
  EXPECT_EQ(zel_get_history_version(&version), ZELSYS_CONFIG_OPEN);
  EXPECT_EQ(version, 0);

  std::filesystem::rename(Dir() + "/config.keep", Dir() + "/config.dat");
  // The failure was not remembered: the next call loads the file without an explicit unload,
  // although tune.dat is still missing.
  ASSERT_EQ(zel_get_number_repositories(1, &n), 0);
  EXPECT_EQ(n, 2);
}

TEST_F(HistConfig, FilePathsAreTheExpansions) {
  char buffer[256];
  ASSERT_EQ(zel_get_config_file_path(buffer), 0);
  EXPECT_EQ(std::string(buffer), Dir() + "/config.dat");
  ASSERT_EQ(zel_get_tuning_file_path(buffer), 0);
  EXPECT_EQ(std::string(buffer), Dir() + "/tune.dat");
  // A null buffer is accepted and still gives status 0.
  EXPECT_EQ(zel_get_config_file_path(nullptr), 0);
  EXPECT_EQ(zel_get_tuning_file_path(nullptr), 0);
}

}  // namespace
}  // namespace zel
