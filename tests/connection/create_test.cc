// The creation of the shared memory: sizes and the size report, empty file
// sets, the map table load, the queue reload, local paths, attaching.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/coding.h"
#include "connection/connection.h"
#include "connection/create_internal.h"
#include "tests/support/test_env.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

using test::InstanceSpec;
using test::RepoSpec;
using test::TestInstance;
namespace fs = std::filesystem;

// The cast keeps the bit pattern of a negative number, which the event.dat test needs for the
// length -8 of a consumed block.
std::string Int32(int32_t v) {
  char b[4];
  EncodeFixed32(b, static_cast<uint32_t>(v));
  return std::string(b, 4);
}

// A map file holding the given maps, each a one-scalar description with a
// six-word field list.
std::string MapFile(int32_t count_field, const std::vector<int32_t>& ids) {
  // The file is a header of three words (map count, last id, data size), then 12 index bytes per
  // map, then the data. count_field is separate from ids, so a test can claim more maps than the
  // file holds.
  std::string index, data;
  for (int32_t id : ids) {
    std::string entry = Int32(1) + Int32(6) + Int32(0);
    // One word for the scalar's type code and six for the field list, matching the 1 and the 6 in
    // front. An entry is therefore 12 + 14 = 26 bytes.
    const int16_t words[7] = {14, 0, 0, 0, 0, 0, 0};
    entry.append(reinterpret_cast<const char*>(words), sizeof words);
    // The offset is the size of the data before this entry is added, so the append has to come
    // after it. Two maps get the offsets 0 and 26.
    index += Int32(id) + Int32(static_cast<int32_t>(data.size())) +
             Int32(static_cast<int32_t>(entry.size()));
    data += entry;
  }
  // Without maps the last id is 99, the same value that a newly created empty map table holds.
  const int32_t last = ids.empty() ? 99 : ids.back();
  return Int32(count_field) + Int32(last) + Int32(static_cast<int32_t>(data.size())) + index + data;
}

// Pins the printed layout and the sums behind it. The map indexes take 64 * 12 = 768 bytes, and
// the cache 16 * (1024 + 88) = 17792. The parts add up to 84 + 76 316 - 10 000 + 17104 + 576 +
// 65536 + 17792 = 167408, which is raised to 164 * 1024 = 167936.
TEST(Creation, SizeReportForAKnownConfiguration) {
  InstanceSpec setup;  // one repository: N 2, S 16, R 1024, Q 65536; M 64, D 65536
  setup.print = true;
  // The capture has to start before the instance is built, since the constructor runs the creation
  // that prints the report.
  testing::internal::CaptureStdout();
  TestInstance instance(setup);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(instance.status(), 0);
  const size_t at = out.find("\nSIZE OF SHARED MEMORY\n");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string golden =
      "\n"
      "SIZE OF SHARED MEMORY\n"
      "\n"
      "   Header:                                       84\n"
      "   Map Area--\n"
      "      Map Header:            12\n"
      "      Map Indexes:          768\n"
      "      Map Data:           65536\n"
      "   History Repository Sizes--\n"
      "      Rep Data:             584\n"
      "      Semaphores:             8\n"
      "      Arc Control:           44\n"
      "      Queue Control:         36\n"
      "      Cache Control:         48\n"
      "      Overflow Size:      16384\n"
      "      Number Sets:                      1\n"
      "      Rep Size:                     17104\n"
      "      TOTAL:                                  17104\n"
      "   File Set Sizes:\n"
      "      Number Arcs:                      2\n"
      "      Arc Size:                       288\n"
      "      TOTAL:                                    576\n"
      "   Primary Queue:                             65536\n"
      "   Cache Header / Data                        17792\n"
      "   ---------------------                  ----------\n"
      "   Data Size:                                167408\n"
      "   Page Bounded Size:                        167936\n"
      "\n";
  // Compares from the heading to the end of the output, so earlier printing is ignored but nothing
  // may follow the report.
  EXPECT_EQ(out.substr(at), golden);
  EXPECT_EQ(instance.header()->shm_size, 167936);
}

// The bound is added even when nothing is left over: the size becomes (size / 1024 + 1) * 1024,
// here 19 * 1024 = 19456 and not 18432. A change to ordinary rounding up would alter the size of
// such configurations.
TEST(Creation, ExactMultipleOfTheBoundStillGainsABound) {
  InstanceSpec setup;
  setup.max_maps = 0;
  setup.map_data_size = 0;
  // No file sets and no cache slots, so only the fixed 17104 bytes of the repository and its queue
  // remain. The 96 bytes before them are the header (84) and the map header (12).
  setup.repos = {RepoSpec{.filesets = 0, .cache_slots = 0, .queue_size = 1232}};
  TestInstance instance(setup);  // 96 + 17104 + 1232 = 18432 = 18 * 1024
  ASSERT_EQ(instance.status(), 0);
  EXPECT_EQ(instance.header()->shm_size, 19456);
}

TEST(Creation, HeaderAndRepositoryBlocks) {
  InstanceSpec setup;
  // The file set counts differ, so a block placed by the wrong repository's count would show up as
  // wrong paths or sizes in the loop below.
  setup.repos = {RepoSpec{.name = "ONE", .filesets = 2}, RepoSpec{.name = "TWO", .filesets = 3}};
  setup.default_repository = 1;
  TestInstance instance(setup);
  ASSERT_EQ(instance.status(), 0);
  const shm_header& h = *instance.header();
  EXPECT_STREQ(h.label, "ZELHISTORY");
  EXPECT_EQ(h.repository_count, 2);
  EXPECT_EQ(h.default_repository, 1);
  // 99 stands for an empty table; the map files in the later tests number their maps from 100.
  EXPECT_EQ(instance.view().map_header->last_map_id, 99);
  EXPECT_EQ(instance.view().map_header->map_count, 0);
  for (int r = 0; r < 2; ++r) {
    const rep_entry& rep = instance.view().repositories[r];
    // Shared memory holds the paths in system form, so the expected directory is converted before
    // the comparison.
    EXPECT_STREQ(rep.rep_data->rep_path, test::ToSystemPath(instance.RepDir(r)).c_str());
    EXPECT_EQ(rep.cache_control->fill_level, 100.0f);
    for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
      EXPECT_STREQ(rep.arc_data[f].fileset_path,
                   test::ToSystemPath(instance.FilesetDir(r, f)).c_str());
      EXPECT_EQ(rep.arc_data[f].fileset_flags, 0);  // as configured
      EXPECT_EQ(rep.arc_data[f].fileset_size, -1);
    }
  }
}

TEST(Creation, RefusesAnExistingInstanceAndASecondProcessAttaches) {
  TestInstance instance(InstanceSpec{.repos = {RepoSpec{.name = "R1"}, RepoSpec{.name = "R2"}}});
  ASSERT_EQ(instance.status(), 0);
  // Runs while the first instance is alive. The creation has to refuse and leave that instance
  // usable, which the child process then proves by attaching to it.
  EXPECT_EQ(zel_create_global_mem(0, 0, 0), ZELSYS_INSTANCE_EXISTS);
  const std::string fileset = test::ToSystemPath(instance.FilesetDir(1, 1));
  // The child opens its own connection and reads the last file set of the last repository. Its
  // return value names the step that failed, from 1 for the open to 4 for the close; 0 means that
  // all passed.
  EXPECT_EQ(test::RunInChild([&] {
              if (zel_open() != 0) return 1;
              if (std::strcmp(zel_repository_name(1), "R2") != 0) return 2;
              if (fileset != Repository(1).arc_data[1].fileset_path) return 3;
              return zel_close() == 0 ? 0 : 4;
            }),
            0);
}

// config.dat edited by hand with an area size that is not a multiple of 4:
// the memory would have misaligned records after that area.
TEST(Creation, SizesThatWouldMisalignTheMemoryAreRefused) {
  struct Case {
    const char* what;
    const char* from;
    const char* to;
  };
  // Each new size is off by a little: 65537 and 4097 leave 1 when divided by 4, and 1026 leaves 2,
  // so a check for even sizes alone would let the last one through.
  const Case cases[] = {
      {"map data", "map_data_size = 65536", "map_data_size = 65537"},
      {"queue of the first of two", "queue_size = 65536", "queue_size = 4097"},
      {"cache record", "cache_record_size = 1024", "cache_record_size = 1026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstanceSpec setup{.repos = {RepoSpec{.name = "R1"}, RepoSpec{.name = "R2"}}};
    // The hook runs once config.dat is written and before the memory is created, which is the only
    // moment when an edit by hand can be imitated.
    setup.before_create = [&](const std::string& dir) {
      const std::string path = dir + "/config.dat";
      std::string text = test::ReadFile(path).value_or("");
      // Finds the first occurrence only. With two repositories this changes the queue of R1, so
      // the blocks of R2 would be the misaligned ones.
      const size_t at = text.find(c.from);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, std::strlen(c.from), c.to);
      ASSERT_TRUE(test::WriteFile(path, text));
    };
    TestInstance instance(setup);
    EXPECT_EQ(instance.status(), ZELSYS_CONFIG_RANGE);
    EXPECT_NE(std::string(zelsys_config_error()).find("not a multiple of 4"), std::string::npos)
        << zelsys_config_error();
    // The refusal must come without leaving an instance behind, or the next case would meet an
    // existing one.
    EXPECT_EQ(zelsys_instance_exists(), 0);
  }
}

// Three empty file sets are asked for and four appear, one more than the number of spares. With no
// earlier name to follow, the numbering starts at arc001 with three digits.
TEST(Creation, RepositoryWithoutFilesetsGetsArc001Onwards) {
  InstanceSpec setup;
  setup.repos = {RepoSpec{.filesets = 0, .empty_filesets = 3}};
  TestInstance instance(setup);
  ASSERT_EQ(instance.status(), 0);
  const rep_entry& rep = instance.view().repositories[0];
  ASSERT_EQ(rep.rep_data->fileset_count, 4);
  for (int f = 0; f < 4; ++f) {
    const std::string dir = instance.RepDir(0) + "arc00" + std::to_string(f + 1) + "/";
    EXPECT_STREQ(rep.arc_data[f].fileset_path, test::ToSystemPath(dir).c_str());
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(rep.arc_data[f].fileset_size, -1);
  }
  // The configuration file was saved with the new file sets.
  zel_config_data config{};
  // Reads the configuration back from disk, because the count in shared memory alone would not
  // show that the new file sets were saved. The loaded data is freed below.
  ASSERT_EQ(zel_load_config_data(nullptr, &config), 0);
  EXPECT_EQ(config.repositories[0].data.fileset_count, 4);
  zel_free_config_data(&config);
}

// A configuration whose directories do not exist yet: the creation makes
// them, so a writer without a consumer can spill the overflow area into the
// repository's event.dat.
TEST(Creation, MakesMissingRepositoryAndFilesetDirectories) {
  InstanceSpec setup;
  // A small ring, so that the 3000 values fill it and the overflow area and have to reach
  // event.dat.
  setup.repos[0].queue_size = 4096;
  setup.before_create = [](const std::string& dir) { fs::remove_all(dir + "/REP1"); };
  TestInstance instance(setup);
  ASSERT_EQ(instance.status(), 0);
  EXPECT_TRUE(fs::is_directory(instance.RepDir(0)));
  EXPECT_TRUE(fs::is_directory(instance.FilesetDir(0, 0)));
  EXPECT_TRUE(fs::is_directory(instance.FilesetDir(0, 1)));

  ASSERT_EQ(instance.Open(), 0);
  kor_sample s{};
  s.data_type = 100;
  s.value.type = KOR_TYPE_FLOAT;
  s.value.count = 1;
  ASSERT_EQ(zel_lock_rep_queue_all(), 0);
  int status = 0;
  // Stops at the first failed put and keeps its status. That status is checked only after the
  // unlock, so a failure does not leave the queues locked.
  for (int n = 0; n < 3000 && status == 0; ++n) {  // ring, overflow area, two spills
    s.time = kor_time{1000000 + n, 0};
    status = zel_put_value(0, 1, 0, nullptr, &s, 0);
  }
  zel_unlock_rep_queue_all();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(instance.view().repositories[0].queue_control->queue_state, ZEL_QUEUE_DISK);
  // 16384 is the size of the overflow area, so a file that was merely created, or that took only a
  // few values, does not pass.
  EXPECT_GT(fs::file_size(instance.RepDir(0) + "event.dat"), 16384u);
}

// New names continue from the last file set and keep its width: after arc0007 comes arc0008, not
// arc008. Two spares are wanted and seven file sets exist, so a limit of 1000 gives 9, a limit of
// 8 gives one and a warning, and a limit of 7 gives none and an error. The creation succeeds in
// each case.
TEST(Creation, NewFilesetsFollowTheNumberingOfTheLastOne) {
  struct Case {
    const char* name;
    int max_filesets;
    int count_after;
    std::vector<std::string> new_dirs;
    const char* line;  // printed
  };
  const Case cases[] = {
      {"two more", 1000, 9, {"arc0008", "arc0009"}, nullptr},
      {"room for one", 8, 8, {"arc0008"}, " WARNING: Not all empty filesets created for REP1."},
      {"no room", 7, 7, {}, " ERROR: Failed to create ANY empty fileset for REP1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceSpec setup;
    RepoSpec rep{.filesets = 7, .empty_filesets = 2};
    for (int f = 1; f <= 7; ++f) {
      rep.fileset_names.push_back("arc000" + std::to_string(f));
      // A start time other than zero marks the file set as used. Were they empty, they would count
      // towards the two wanted and fewer would be made.
      rep.fileset_start_seconds.push_back(1000 * f);  // none is empty
    }
    setup.repos = {rep};
    setup.max_filesets = c.max_filesets;
    testing::internal::CaptureStdout();
    TestInstance instance(setup);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(instance.status(), 0);
    const rep_entry& r = instance.view().repositories[0];
    ASSERT_EQ(r.rep_data->fileset_count, c.count_after);
    for (size_t i = 0; i < c.new_dirs.size(); ++i) {
      const std::string dir = instance.RepDir(0) + c.new_dirs[i] + "/";
      // The seven configured file sets keep the entries 0 to 6, and the new ones follow from 7.
      EXPECT_STREQ(r.arc_data[7 + i].fileset_path, test::ToSystemPath(dir).c_str());
      EXPECT_TRUE(fs::is_directory(dir));
    }
    // The case with enough room has no line to look for; its output is not checked.
    if (c.line != nullptr) {
      EXPECT_NE(out.find(std::string("\n\n") + c.line + " Maximum fileset count will be exceeded.\n\n"),
                std::string::npos)
          << out;
    }
  }
}

// When no file set is in use, one of them is not counted as a spare. Two empty ones count as 1,
// two are wanted, so one is added and the total is 3. In the test above none was empty, and both
// wanted ones were added.
TEST(Creation, AllEmptyFilesetsCountOneFewer) {
  InstanceSpec setup;
  setup.repos = {RepoSpec{.filesets = 2, .empty_filesets = 2}};  // both empty: count 1
  TestInstance instance(setup);
  ASSERT_EQ(instance.status(), 0);
  EXPECT_EQ(instance.view().repositories[0].rep_data->fileset_count, 3);
}

// A map.dat that cannot be used is no reason to fail the creation: map.bak is tried next, and
// without it the table starts empty. The count 65 is one above the 64 maps allowed. The truncated
// file ends at byte 30, inside its second index entry, which runs from 24 to 36.
TEST(Creation, MapTableFromMapDatOrMapBak) {
  struct Case {
    const char* name;
    std::string map_dat;  // empty: no file
    std::string map_bak;
    int map_count;
    bool bak_renamed;
  };
  const Case cases[] = {
      {"map.dat loads", MapFile(2, {100, 101}), "", 2, false},
      {"count above max_maps falls back", MapFile(65, {100}), MapFile(1, {100}), 1, true},
      {"only map.bak", "", MapFile(3, {100, 101, 105}), 3, true},
      {"truncated map.dat, no map.bak", MapFile(2, {100, 101}).substr(0, 30), "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceSpec setup;
    setup.before_create = [&](const std::string& dir) {
      if (!c.map_dat.empty()) {
        ASSERT_TRUE(test::WriteFile(dir + "/map.dat", c.map_dat));
      }
      if (!c.map_bak.empty()) {
        ASSERT_TRUE(test::WriteFile(dir + "/map.bak", c.map_bak));
      }
    };
    TestInstance instance(setup);
    ASSERT_EQ(instance.status(), 0);
    EXPECT_EQ(instance.view().map_header->map_count, c.map_count);
    if (c.map_count == 0) {
      EXPECT_EQ(instance.view().map_header->last_map_id, 99);
    }
    // A backup that was loaded takes the place of map.dat, also over a refused one, so its bytes
    // must now be found under that name and map.bak must be gone.
    if (c.bak_renamed) {
      EXPECT_FALSE(fs::exists(instance.dir() + "/map.bak"));
      EXPECT_EQ(test::ReadFile(instance.dir() + "/map.dat"), c.map_bak);
    }
  }
}

// Both lengths come first, then the bytes of the ring, then those of the overflow area.
std::string SaveFile(const std::string& primary, const std::string& overflow) {
  return Int32(static_cast<int32_t>(primary.size())) + Int32(static_cast<int32_t>(overflow.size())) +
         primary + overflow;
}

TEST(Creation, SavedQueueIsReloadedAndDeleted) {
  // Different letters and lengths, so that swapped or shifted parts would show in the comparisons
  // below.
  const std::string primary(300, 'p'), overflow(40, 'o');
  InstanceSpec setup;
  setup.repos = {RepoSpec{.queue_size = 1000}};
  setup.before_create = [&](const std::string& dir) {
    ASSERT_TRUE(test::WriteFile(dir + "/REP1/save.dat", SaveFile(primary, overflow)));
  };
  TestInstance instance(setup);
  ASSERT_EQ(instance.status(), 0);
  const rep_entry& rep = instance.view().repositories[0];
  // The saved bytes are loaded from the start of the ring, so the write offset equals their
  // length. Saved overflow bytes put the queue in the overflow state.
  EXPECT_EQ(rep.queue_control->queue_write, 300);
  EXPECT_EQ(rep.queue_control->overflow_used, 40);
  EXPECT_EQ(rep.queue_control->queue_state, ZEL_QUEUE_OVERFLOW);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rep.primary_queue), 300), primary);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rep.overflow_queue), 40), overflow);
  // The file has to go once it is loaded, or the next creation would queue the same values a
  // second time.
  EXPECT_FALSE(fs::exists(instance.RepDir(0) + "save.dat"));
}

// The saved ring part is 1001 bytes for a ring of 1000, one too many. Nothing is loaded, yet
// save.dat is deleted. Its presence also keeps event.dat from being scanned: the unconsumed block
// there leaves disk_write at 0, and the file stays.
TEST(Creation, OversizedSaveFileIsDeletedUnloadedAndEventDatNotScanned) {
  InstanceSpec setup;
  setup.repos = {RepoSpec{.queue_size = 1000}};
  const std::string block = Int32(10) + std::string(10, 'e');
  setup.before_create = [&](const std::string& dir) {
    ASSERT_TRUE(test::WriteFile(dir + "/REP1/save.dat", SaveFile(std::string(1001, 'p'), "")));
    ASSERT_TRUE(test::WriteFile(dir + "/REP1/event.dat", block));
  };
  TestInstance instance(setup);
  ASSERT_EQ(instance.status(), 0);
  const queue_control& q = *instance.view().repositories[0].queue_control;
  EXPECT_EQ(q.queue_write, 0);
  EXPECT_EQ(q.queue_state, ZEL_QUEUE_NORMAL);
  EXPECT_EQ(q.disk_write, 0);
  EXPECT_FALSE(fs::exists(instance.RepDir(0) + "save.dat"));
  EXPECT_TRUE(fs::exists(instance.RepDir(0) + "event.dat"));
}

// A block is a four-byte length and its data, and a negative length marks it consumed. The first
// block takes 4 + 8 = 12 bytes, so disk_read is 12. The pending one takes 4 + 12 = 16, so
// disk_write is 28, where the zero length ends the scan.
TEST(Creation, EventDatBlocksAreCountedFromTheFirstUnconsumed) {
  InstanceSpec setup;
  const std::string consumed = Int32(-8) + std::string(8, 'c');
  const std::string pending = Int32(12) + std::string(12, 'e');
  setup.before_create = [&](const std::string& dir) {
    ASSERT_TRUE(test::WriteFile(dir + "/REP1/event.dat", consumed + pending + Int32(0)));
  };
  TestInstance instance(setup);
  ASSERT_EQ(instance.status(), 0);
  const queue_control& q = *instance.view().repositories[0].queue_control;
  EXPECT_EQ(q.queue_state, ZEL_QUEUE_DISK);
  EXPECT_EQ(q.disk_read, 12);
  EXPECT_EQ(q.disk_write, 28);
}

// A path that starts with this computer's name and a known share gets the share's directory in
// place of both. Paths that do not match keep their parts, but their slashes still become
// backslashes. The share name has to be followed by a separator, and the two leading separators
// have to be the same character.
TEST(LocalForm, SharesOfThisComputer) {
  test::TempDir dir;
  ASSERT_TRUE(test::WriteFile(dir.Join("shares.dat"),
                              "# shares of this host\nhist = D:\\data\nroot = E:\\store\\\n"));
  test::ScopedEnv table("ZEL_SHARE_TABLE", dir.Join("shares.dat"));
  test::ScopedEnv computer("COMPUTERNAME", "HOSTA");
  struct Case {
    const char* path;
    const char* local;
  };
  const Case cases[] = {
      {"\\\\HOSTA\\hist\\rep1\\", "D:\\data\\rep1\\"},
      {"\\\\hosta\\hist\\rep1\\", "D:\\data\\rep1\\"},      // computer name in any case
      {"//HOSTA/hist/rep1/", "D:\\data\\rep1\\"},           // slashes work alike
      {"\\\\HOSTA\\root\\rep1\\", "E:\\store\\rep1\\"},     // directory ending in a backslash
      {"\\\\OTHER\\hist\\rep1\\", "\\\\OTHER\\hist\\rep1\\"},
      {"//OTHER/hist/rep1/", "\\\\OTHER\\hist\\rep1\\"},
      {"\\\\HOSTA\\hist", "\\\\HOSTA\\hist"},               // share name not ended
      {"\\/HOSTA\\hist\\x\\", "\\\\HOSTA\\hist\\x\\"},      // separators differ
      {"C:/hist/rep1/", "C:\\hist\\rep1\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char out[256];
    LocalFormOfPath(c.path, out, sizeof out);
    EXPECT_STREQ(out, c.local);
  }
  // A share of this computer that the table lacks leaves the path as it was and prints one line
  // with the error and the path. The output is captured to check that line exactly.
  testing::internal::CaptureStdout();
  char out[256];
  LocalFormOfPath("\\\\HOSTA\\nosuch\\x\\", out, sizeof out);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_STREQ(out, "\\\\HOSTA\\nosuch\\x\\");
  EXPECT_EQ(printed, "NetShareGetInfo error 2310 (path \\\\HOSTA\\nosuch\\x\\)\n");
}

// Without a computer name no path can be recognised as one of this computer's own, so even a
// well-formed share path comes back unchanged.
TEST(LocalForm, NoComputerNameKeepsThePath) {
  test::ScopedEnv computer("COMPUTERNAME", std::nullopt);
  char out[256];
  LocalFormOfPath("\\\\HOSTA\\hist\\x\\", out, sizeof out);
  EXPECT_STREQ(out, "\\\\HOSTA\\hist\\x\\");
}

}  // namespace
}  // namespace zel
