// config.dat and tune.dat: bit-for-bit round trips, refused files, saves
// that fail part way.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/kor/kor_syscall.h"
#include "tests/support/test_env.h"
#include "zelsys.h"

namespace zel {
namespace {

using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

// Float bit patterns that a decimal text could lose.
constexpr uint32_t kOddFloats[] = {
    0x80000000u,  // -0.0
    0x7FC00001u,  // quiet NaN with a payload
    0xFFA00005u,  // negative signalling NaN
    0x7F800000u,  // +inf
    0xFF800000u,  // -inf
    0x00000001u,  // smallest denormal
    0x7F7FFFFFu,  // largest finite
    0x3DCCCCCDu,  // 0.1f
};

// Owns a configuration built by a test (malloc'd like a loaded one).
struct OwnedConfig {
  // Zeroed at the start, so the destructor has an empty configuration to free when a test stops
  // before it fills or loads one.
  zel_config_data data{};
  OwnedConfig() = default;
  // A copy would hold the same repositories pointer, and the two destructors would free the array
  // twice.
  OwnedConfig(const OwnedConfig&) = delete;
  OwnedConfig& operator=(const OwnedConfig&) = delete;
  ~OwnedConfig() { zel_free_config_data(&data); }
};

// Each test gets a directory of its own, and VRAX_REPOSITORY_DAT points the loads and saves at it.
class ConfigFiles : public ::testing::Test {
 protected:
  ConfigFiles() : env_("VRAX_REPOSITORY_DAT", dir_.path()) {}
  // Puts the system calls back even when a test leaves early with a failing one installed, so the
  // next test does not inherit the fault.
  ~ConfigFiles() override { kor_syscall_reset(); }

  std::string ConfigPath() const { return dir_.Join("config.dat"); }
  std::string TunePath() const { return dir_.Join("tune.dat"); }

  // Names of the files in the directory (to see that no temporary is left).
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    // directory_iterator gives the names in no fixed order; sorted, they can be compared with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must be declared before env_: members are built in this order, and env_ takes its value from
  // dir_.path().
  TempDir dir_;
  ScopedEnv env_;
};

// Draws bytes from 1 to 255. Zero is left out since it would end the text early in a fixed field;
// control characters and bytes above 0x7F stay in, so the writer has to escape them.
std::string RandomText(std::mt19937& rng, size_t length) {
  std::uniform_int_distribution<int> byte(1, 255);
  std::string s;
  for (size_t i = 0; i < length; ++i) s.push_back(static_cast<char>(byte(rng)));
  return s;
}

// Clears the whole field first, so the bytes after the text are zero and records can be compared
// with memcmp. Longer text is cut at size: 16 characters in a 16-byte field leave no terminating
// zero, 255 in a 256-byte field leave one.
void PutText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size));
}

int32_t RandomWord(std::mt19937& rng) { return static_cast<int32_t>(rng()); }
// Clears the sign bit, giving 0 to 2147483647; a negative cache_slots or max_maps would be refused
// by the save.
int32_t RandomCount(std::mt19937& rng) { return static_cast<int32_t>(rng() & 0x7FFFFFFF); }
// The size of a shared-memory area: a multiple of 4.
int32_t RandomAreaSize(std::mt19937& rng) { return static_cast<int32_t>(rng() & 0x7FFFFFFC); }

// Leaves fileset_count to the caller, which must make it agree with the file sets it allocates.
void FillRepository(std::mt19937& rng, rep_data* d) {
  PutText(d->rep_name, 16, RandomText(rng, 16));  // 16 characters, no zero
  // 255 characters is the longest text that leaves room for the zero; a path filling all 256 bytes
  // is refused by the save.
  PutText(d->rep_path, 256, RandomText(rng, 255));
  PutText(d->rep_path2, 256, RandomText(rng, rng() % 256));
  d->cache_slots = RandomCount(rng);
  d->queue_size = RandomAreaSize(rng);
  d->fileset_size = RandomWord(rng);
  d->config_288 = RandomWord(rng);
  d->config_292 = RandomWord(rng);
  d->future_limit = RandomWord(rng);
  d->past_limit = RandomWord(rng);
  d->unused_304 = RandomWord(rng);
  d->cache_record_size = RandomAreaSize(rng);
  d->config_312 = RandomWord(rng);
  d->unused_316 = RandomWord(rng);
  d->backup_info = RandomWord(rng);
  d->empty_filesets = RandomCount(rng);
}

// n is the index of the file set in its repository. The first one gets a 255-character path, and
// the first eight take the patterns of kOddFloats in turn. With nine file sets, indexes 0 to 7
// cover the whole table and index 8 gets a random word.
void FillFileset(std::mt19937& rng, int n, arc_data* a) {
  a->fileset_flags = RandomWord(rng);
  PutText(a->fileset_path, 256, RandomText(rng, n == 0 ? 255 : rng() % 256));
  a->fileset_start = kor_time{RandomWord(rng), RandomWord(rng)};
  a->fileset_end = kor_time{RandomWord(rng), RandomWord(rng)};
  a->fileset_size = RandomWord(rng);
  const size_t odd = std::size(kOddFloats);
  // bit_cast keeps the bits where a conversion would keep the value: 0x80000000 has to become
  // -0.0, not 2147483648.0.
  a->fileset_280 = std::bit_cast<float>(n < static_cast<int>(odd) ? kOddFloats[n] : static_cast<uint32_t>(rng()));
  a->fileset_284 = RandomWord(rng);
}

// Three repositories with 0, 1 and 9 file sets and random field values.
void RandomConfig(uint32_t seed, zel_config_data* c) {
  std::mt19937 rng(seed);
  const int sets[] = {0, 1, 9};
  c->repository_count = 3;
  c->default_repository = RandomWord(rng);
  c->max_maps = RandomCount(rng);
  c->map_data_size = RandomAreaSize(rng);
  c->version = RandomWord(rng);
  // calloc leaves each filesets pointer null and every byte defined for memcmp. The memory must
  // come from the malloc family because zel_free_config_data releases it.
  c->repositories = static_cast<zel_rep_record*>(std::calloc(3, sizeof(zel_rep_record)));
  for (int r = 0; r < 3; ++r) {
    zel_rep_record& rec = c->repositories[r];
    FillRepository(rng, &rec.data);
    rec.data.fileset_count = sets[r];
    // A null filesets pointer is right for a count of 0; with a positive count the save refuses it
    // as ZELSYS_CONFIG_INVALID.
    if (sets[r] == 0) continue;
    rec.filesets = static_cast<arc_data*>(std::calloc(sets[r], sizeof(arc_data)));
    for (int f = 0; f < sets[r]; ++f) FillFileset(rng, f, &rec.filesets[f]);
  }
}

void ExpectSameConfig(const zel_config_data& a, const zel_config_data& b) {
  EXPECT_EQ(a.repository_count, b.repository_count);
  EXPECT_EQ(a.default_repository, b.default_repository);
  EXPECT_EQ(a.max_maps, b.max_maps);
  EXPECT_EQ(a.map_data_size, b.map_data_size);
  EXPECT_EQ(a.version, b.version);
  // Repeats the first check as an assertion, which returns before the loop: b.repositories is
  // indexed by a's count.
  ASSERT_EQ(a.repository_count, b.repository_count);
  for (int r = 0; r < a.repository_count; ++r) {
    const zel_rep_record& x = a.repositories[r];
    const zel_rep_record& y = b.repositories[r];
    EXPECT_EQ(std::memcmp(&x.data, &y.data, sizeof(rep_data)), 0) << "repository " << r;
    for (int f = 0; f < x.data.fileset_count; ++f) {
      // Compared as bytes because a NaN is unequal to itself and -0.0 equals 0.0, so a float
      // comparison would give wrong answers both ways.
      EXPECT_EQ(std::memcmp(&x.filesets[f], &y.filesets[f], sizeof(arc_data)), 0)
          << "file set " << r << "." << f;
    }
  }
}

// Newline is the one control character let through; tab, carriage return, DEL and bytes from 0x80
// up all fail.
bool IsPlainAscii(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n') || c >= 0x7F) return false;
  }
  return true;
}

// Saves, loads and saves again. The record comparison shows that nothing is lost, and the text
// comparison shows that equal records give equal files.
TEST_F(ConfigFiles, ConfigRoundTripsBitForBitAndRewritesTheSameText) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    OwnedConfig original;
    RandomConfig(seed, &original.data);
    ASSERT_EQ(zel_save_config_data(&original.data), 0) << zelsys_config_error();
    const std::string first = ReadFile(ConfigPath()).value();
    EXPECT_TRUE(IsPlainAscii(first));

    OwnedConfig loaded;
    ASSERT_EQ(zel_load_config_data(nullptr, &loaded.data), 0) << zelsys_config_error();
    ExpectSameConfig(original.data, loaded.data);

    ASSERT_EQ(zel_save_config_data(&loaded.data), 0);
    EXPECT_EQ(ReadFile(ConfigPath()).value(), first) << "seed " << seed;
  }
  // The list has one name after six saves, so each save replaced the file and left no temporary
  // behind.
  EXPECT_EQ(Files(), std::vector<std::string>{"config.dat"});
}

TEST_F(ConfigFiles, TextsThatNeedEscapingRoundTrip) {
  // Each text could be misread by a careless parser: \x41 could come back as the letter A, a quote
  // could end the value, # or [ could start a comment or section, and outer blanks could be
  // trimmed.
  const std::string texts[] = {
      "C:\\data\\x41\\",  // a backslash before 'x' and hex digits
      "\\x",
      "\\",
      "\"",
      "\"quoted\" = # [not a section]",
      "  blanks around  ",
      std::string("\x01\x1F\x7F\x80\xFF", 5),
      "\\\\x5C",
  };
  for (const std::string& text : texts) {
    OwnedConfig c;
    c.data.repository_count = 1;
    c.data.repositories = static_cast<zel_rep_record*>(std::calloc(1, sizeof(zel_rep_record)));
    PutText(c.data.repositories[0].data.rep_path, 256, text);
    // The name field holds 16 bytes, so the longer texts are cut. The quoted one becomes "quoted"
    // = # [no, exactly 16 characters with no terminating zero.
    PutText(c.data.repositories[0].data.rep_name, 16, text.substr(0, 16));
    ASSERT_EQ(zel_save_config_data(&c.data), 0) << zelsys_config_error();
    OwnedConfig loaded;
    ASSERT_EQ(zel_load_config_data(nullptr, &loaded.data), 0) << zelsys_config_error();
    ExpectSameConfig(c.data, loaded.data);
  }
}

TEST_F(ConfigFiles, TuneRoundTripsEveryWordIncludingOddFloats) {
  zel_tune_data tune{};
  std::mt19937 rng(7);
  for (auto& b : tune.bytes) b = static_cast<unsigned char>(rng());
  for (size_t i = 0; i < std::size(kOddFloats); ++i) {
    for (int offset : {124, 128, 132}) {
      // 124 and 132 leave remainder 4 and 128 leaves 0. In round 0 the outer two words hold
      // kOddFloats[4], -inf, and the middle one holds -0.0; after eight rounds each of the three
      // has held every pattern.
      const uint32_t bits = kOddFloats[(i + offset) % std::size(kOddFloats)];
      std::memcpy(tune.bytes + offset, &bits, 4);
    }
    ASSERT_EQ(zel_save_tune_data(&tune), 0) << zelsys_config_error();
    const std::string text = ReadFile(TunePath()).value();
    // The number in a tune key is padded to three digits.
    EXPECT_NE(text.find("word_040 = "), std::string::npos);
    zel_tune_data loaded{};
    ASSERT_EQ(zel_load_tune_data(&loaded), 0) << zelsys_config_error();
    EXPECT_EQ(std::memcmp(&loaded, &tune, sizeof tune), 0) << "pattern " << i;
    ASSERT_EQ(zel_save_tune_data(&loaded), 0);
    EXPECT_EQ(ReadFile(TunePath()).value(), text);
  }
}

// ---- Refused files -------------------------------------------------------

// A small valid config.dat, as lines.
std::vector<std::string> BaseLines() {
  // The cases below address these lines by number, with line n at index n - 1, so adding or
  // removing one shifts the expected line numbers. In the file text the paths end in a backslash
  // directly before the closing quote; that backslash belongs to the path and does not escape the
  // quote.
  return {
      "# comment",             // 1
      "[history]",             // 2
      "version = 1",           // 3
      "repository_count = 1",  // 4
      "default_repository = 0",
      "max_maps = 64",
      "map_data_size = 4096",
      "",
      "[repository 1]",  // 9
      "name = \"R1\"",
      "path = \"$VRAX_REPOSITORY_DAT\\R1\\\"",
      "cache_slots = 16",  // 12
      "fileset_count = 1",
      "queue_size = 65536",
      "fileset_size = -2048",
      "word_288 = 0",
      "word_292 = 0",
      "future_limit = 3600",
      "past_limit = 86400",  // 19
      "word_304 = 0",
      "cache_record_size = 1024",
      "word_312 = 0",
      "word_316 = 0",
      "backup_info = 0",
      "path2 = \"\"",
      "empty_filesets = 0",
      "",
      "[fileset 1.1]",  // 28
      "flags = 1",
      "path = \"$VRAX_REPOSITORY_DAT\\R1\\arc001\\\"",
      "start_seconds = 0",
      "start_microseconds = 0",
      "end_seconds = 0",
      "end_microseconds = 0",
      "fileset_size = -1",
      "word_280 = 0",
      "word_284 = 0",  // 37
  };
}

// The last line gets an ending too, so the text closes with eol.
std::string Join(const std::vector<std::string>& lines, const char* eol = "\n") {
  std::string text;
  for (const std::string& l : lines) text += l + eol;
  return text;
}

struct Edit {
  int line;              // 1-based line to replace (0: none)
  std::string text;      // its new text
  bool insert = false;   // insert before line instead of replacing
};

// Starts from a fresh copy of the base lines, so each case has just its own change.
std::string Apply(const Edit& e) {
  std::vector<std::string> lines = BaseLines();
  if (e.line > 0 && e.insert) {
    lines.insert(lines.begin() + e.line - 1, e.text);
  } else if (e.line > 0) {
    lines[e.line - 1] = e.text;
  }
  return Join(lines);
}

TEST_F(ConfigFiles, BaseFileAndItsHarmlessVariantsLoad) {
  std::vector<std::string> spaced = BaseLines();
  spaced[8] = "  [ repository   1 ]  ";
  spaced[11] = "cache_slots=16";
  spaced[12] = "\tfileset_count =   1\t";
  const std::string variants[] = {Join(BaseLines()), Join(BaseLines(), "\r\n"), Join(spaced)};
  for (const std::string& text : variants) {
    ASSERT_TRUE(WriteFile(ConfigPath(), text));
    OwnedConfig c;
    ASSERT_EQ(zel_load_config_data(nullptr, &c.data), 0) << zelsys_config_error();
    ASSERT_EQ(c.data.repository_count, 1);
    // The variable name comes back as written: loading does not expand it.
    EXPECT_STREQ(c.data.repositories[0].data.rep_path, "$VRAX_REPOSITORY_DAT\\R1\\");
    EXPECT_EQ(c.data.repositories[0].data.cache_slots, 16);
    EXPECT_EQ(c.data.repositories[0].filesets[0].fileset_size, -1);
  }
}

TEST_F(ConfigFiles, MalformedConfigIsRefusedWithItsLineNamed) {
  // 256 characters are one too many for the field, which also needs the zero.
  const std::string long_path = "path = \"" + std::string(256, 'p') + "\"";
  struct Case {
    const char* what;
    Edit edit;
    int status;
    int line;  // line named in the message; 0 = none
  };
  const Case cases[] = {
      {"not key = value", {12, "cache_slots 16"}, ZELSYS_CONFIG_SYNTAX, 12},
      {"not an integer", {12, "cache_slots = 16x"}, ZELSYS_CONFIG_SYNTAX, 12},
      {"beyond 32 bits", {14, "queue_size = 2147483648"}, ZELSYS_CONFIG_SYNTAX, 14},
      {"unquoted text", {10, "name = R1"}, ZELSYS_CONFIG_SYNTAX, 10},
      {"open quote", {10, "name = \"R1"}, ZELSYS_CONFIG_SYNTAX, 10},
      {"bad float", {36, "word_280 = 1.5.5"}, ZELSYS_CONFIG_SYNTAX, 36},
      {"field before any section", {1, "version = 1"}, ZELSYS_CONFIG_SYNTAX, 1},
      {"bad section", {9, "[repository one]"}, ZELSYS_CONFIG_SYNTAX, 9},
      {"unterminated section", {9, "[repository 1"}, ZELSYS_CONFIG_SYNTAX, 9},
      {"unknown key", {12, "colour = 3", true}, ZELSYS_CONFIG_UNKNOWN, 12},
      {"unknown section", {28, "[archive 1.1]"}, ZELSYS_CONFIG_UNKNOWN, 28},
      {"duplicate key", {14, "queue_size = 4", true}, ZELSYS_CONFIG_DUPLICATE, 15},
      {"duplicate section", {28, "[repository 1]"}, ZELSYS_CONFIG_DUPLICATE, 28},
      {"negative count", {12, "cache_slots = -1"}, ZELSYS_CONFIG_RANGE, 12},
      // Area sizes of the shared memory keep the records after them aligned.
      {"queue_size not a multiple of 4", {14, "queue_size = 4097"}, ZELSYS_CONFIG_RANGE, 14},
      {"map_data_size not a multiple of 4", {7, "map_data_size = 65537"}, ZELSYS_CONFIG_RANGE, 7},
      {"cache_record_size not a multiple of 4", {21, "cache_record_size = 1022"},
       ZELSYS_CONFIG_RANGE, 21},
      {"fileset_count too large", {13, "fileset_count = 40000"}, ZELSYS_CONFIG_RANGE, 13},
      {"negative repository_count", {4, "repository_count = -1"}, ZELSYS_CONFIG_RANGE, 4},
      {"256-character path", {11, long_path}, ZELSYS_CONFIG_RANGE, 11},
      {"17-character name", {10, "name = \"ABCDEFGHIJKLMNOPQ\""}, ZELSYS_CONFIG_RANGE, 10},
      {"section number 0", {9, "[repository 0]"}, ZELSYS_CONFIG_RANGE, 9},
      {"file set beyond the count", {28, "[fileset 1.2]"}, ZELSYS_CONFIG_RANGE, 28},
      {"file set of no repository", {28, "[fileset 2.1]"}, ZELSYS_CONFIG_RANGE, 28},
      {"missing key", {19, "# past_limit dropped"}, ZELSYS_CONFIG_MISSING, 9},
      {"missing repository", {4, "repository_count = 2"}, ZELSYS_CONFIG_MISSING, 4},
      {"missing file set", {13, "fileset_count = 2"}, ZELSYS_CONFIG_MISSING, 13},
      {"no [history]", {2, "# no history"}, ZELSYS_CONFIG_SYNTAX, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFile(ConfigPath(), Apply(c.edit)));
    zel_config_data config{};
    config.repository_count = 5;  // a sentinel that a failed load must leave alone
    config.version = 77;
    // Copied whole so that the comparison also covers the repositories pointer: a failed load must
    // not hand out a partly built array.
    const zel_config_data before = config;
    EXPECT_EQ(zel_load_config_data(nullptr, &config), c.status) << zelsys_config_error();
    EXPECT_EQ(std::memcmp(&config, &before, sizeof config), 0);
    const std::string expected = ConfigPath() + (c.line ? ":" + std::to_string(c.line) : "") + ": ";
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(zelsys_config_error()).rfind(expected, 0), 0u) << zelsys_config_error();
  }
}

TEST_F(ConfigFiles, EmptyOrMissingFilesAreRefused) {
  zel_config_data config{};
  zel_tune_data tune{};
  // Has to run before the first WriteFile, while the directory is still empty.
  EXPECT_EQ(zel_load_config_data(nullptr, &config), ZELSYS_CONFIG_OPEN);
  EXPECT_EQ(std::string(zelsys_config_error()), ConfigPath() + ": cannot be opened");
  EXPECT_EQ(zel_load_tune_data(&tune), ZELSYS_CONFIG_OPEN);
  EXPECT_NE(std::string(zelsys_config_error()).find(TunePath()), std::string::npos);

  ASSERT_TRUE(WriteFile(ConfigPath(), "# nothing\n"));
  EXPECT_EQ(zel_load_config_data(nullptr, &config), ZELSYS_CONFIG_MISSING);
  // With no section at all there is no line to blame, so the message has the path alone.
  EXPECT_EQ(std::string(zelsys_config_error()), ConfigPath() + ": no [history] section");

  // The key is valid, but a tune file must give all its words.
  ASSERT_TRUE(WriteFile(TunePath(), "[tuning]\nword_000 = 1\n"));
  EXPECT_EQ(zel_load_tune_data(&tune), ZELSYS_CONFIG_MISSING);
  // A repeated key is refused even when both values agree, and this is reported ahead of the words
  // still missing.
  ASSERT_TRUE(WriteFile(TunePath(), "[tuning]\nword_124 = 7\nword_124 = 7\n"));
  EXPECT_EQ(zel_load_tune_data(&tune), ZELSYS_CONFIG_DUPLICATE);
  // 123 is not a multiple of 4, so no word has that key.
  ASSERT_TRUE(WriteFile(TunePath(), "[tuning]\nword_123 = 7\n"));
  EXPECT_EQ(zel_load_tune_data(&tune), ZELSYS_CONFIG_UNKNOWN);
  EXPECT_EQ(config.repositories, nullptr);
}

// ---- Saves ---------------------------------------------------------------

ssize_t FailWrite(int, const void*, size_t) {
  // Fails like a full disk, with no byte written; errno is set as the real call would set it.
  errno = ENOSPC;
  return -1;
}
int FailSync(int) {
  // Here the writes have succeeded and only the flush to disk fails.
  errno = EIO;
  return -1;
}
int FailRename(const char*, const char*) {
  // The new text is already written when this fails, so the save has a finished temporary to
  // remove.
  errno = EXDEV;
  return -1;
}

TEST_F(ConfigFiles, FailedSaveLeavesTheOldFileAndNoTemporary) {
  OwnedConfig old_config;
  RandomConfig(11, &old_config.data);
  ASSERT_EQ(zel_save_config_data(&old_config.data), 0);
  zel_tune_data old_tune{};
  // The old and new records differ here, 12 against 99, so a file that was overwritten by mistake
  // would show a different text.
  old_tune.bytes[96] = 12;
  ASSERT_EQ(zel_save_tune_data(&old_tune), 0);
  const std::string config_text = ReadFile(ConfigPath()).value();
  const std::string tune_text = ReadFile(TunePath()).value();

  OwnedConfig new_config;
  RandomConfig(12, &new_config.data);
  zel_tune_data new_tune{};
  new_tune.bytes[96] = 99;
  struct Fault {
    const char* what;
    void (*install)(kor_syscalls*);
  };
  const Fault faults[] = {
      {"write fails", [](kor_syscalls* t) { t->write = FailWrite; }},
      {"sync fails", [](kor_syscalls* t) { t->fsync = FailSync; }},
      {"rename fails", [](kor_syscalls* t) { t->rename = FailRename; }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    // The fault stays in the table for both saves below, until the reset.
    f.install(kor_syscall_table());
    EXPECT_EQ(zel_save_config_data(&new_config.data), ZELSYS_CONFIG_WRITE);
    EXPECT_EQ(std::string(zelsys_config_error()).rfind(ConfigPath() + ": cannot ", 0), 0u);
    EXPECT_EQ(zel_save_tune_data(&new_tune), ZELSYS_CONFIG_WRITE);
    // Reset before the files are read, so the checks use the real calls and the next fault is
    // installed alone.
    kor_syscall_reset();
    EXPECT_EQ(ReadFile(ConfigPath()).value(), config_text);
    EXPECT_EQ(ReadFile(TunePath()).value(), tune_text);
    EXPECT_EQ(Files(), (std::vector<std::string>{"config.dat", "tune.dat"}));
  }
  OwnedConfig loaded;
  ASSERT_EQ(zel_load_config_data(nullptr, &loaded.data), 0);
  ExpectSameConfig(old_config.data, loaded.data);
}

TEST_F(ConfigFiles, SaveRefusesARecordThatWouldNotLoad) {
  struct Case {
    const char* what;
    void (*spoil)(zel_config_data*);
    int status;
  };
  // The indexes rely on RandomConfig: repository 0 has no file sets, repository 1 has one and
  // repository 2 has nine, so filesets[3] exists only in the last.
  const Case cases[] = {
      {"negative cache_slots", [](zel_config_data* c) { c->repositories[1].data.cache_slots = -1; },
       ZELSYS_CONFIG_RANGE},
      {"path without a zero",
       [](zel_config_data* c) { std::memset(c->repositories[0].data.rep_path, 'a', 256); },
       ZELSYS_CONFIG_RANGE},
      {"file set path without a zero",
       [](zel_config_data* c) { std::memset(c->repositories[2].filesets[3].fileset_path, 'a', 256); },
       ZELSYS_CONFIG_RANGE},
      {"negative max_maps", [](zel_config_data* c) { c->max_maps = -5; }, ZELSYS_CONFIG_RANGE},
      {"map_data_size not a multiple of 4", [](zel_config_data* c) { c->map_data_size = 65537; },
       ZELSYS_CONFIG_RANGE},
      {"queue_size not a multiple of 4",
       [](zel_config_data* c) { c->repositories[2].data.queue_size = 4098; }, ZELSYS_CONFIG_RANGE},
      {"cache_record_size not a multiple of 4",
       [](zel_config_data* c) { c->repositories[0].data.cache_record_size = 1; }, ZELSYS_CONFIG_RANGE},
      {"count without file sets",
       [](zel_config_data* c) {
         // Freed before the pointer is cleared, since nothing could release the array afterwards.
         // fileset_count stays 1 and no longer matches.
         std::free(c->repositories[1].filesets);
         c->repositories[1].filesets = nullptr;
       },
       ZELSYS_CONFIG_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnedConfig config;
    // Valid until spoiled, so the status can come only from the one changed field.
    RandomConfig(5, &config.data);
    c.spoil(&config.data);
    EXPECT_EQ(zel_save_config_data(&config.data), c.status);
    // A refused record must not leave even an empty or temporary file.
    EXPECT_TRUE(Files().empty());
  }
  EXPECT_EQ(zel_save_config_data(nullptr), ZELSYS_CONFIG_INVALID);
  EXPECT_EQ(zel_save_tune_data(nullptr), ZELSYS_CONFIG_INVALID);
}

TEST_F(ConfigFiles, FreeLeavesAnEmptyConfigurationAndPrintShowsTheFileText) {
  OwnedConfig config;
  RandomConfig(3, &config.data);
  ASSERT_EQ(zel_save_config_data(&config.data), 0);
  testing::internal::CaptureStdout();
  zel_print_config_data(&config.data);
  // The printed text must equal the file byte for byte, so print and save have to keep the same
  // format.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), ReadFile(ConfigPath()).value());

  zel_free_config_data(&config.data);
  // The count and pointer are cleared along with the memory, which lets the destructor of config
  // free it once more.
  EXPECT_EQ(config.data.repository_count, 0);
  EXPECT_EQ(config.data.repositories, nullptr);
  zel_free_config_data(&config.data);  // twice is harmless
  zel_free_config_data(nullptr);
}

}  // namespace
}  // namespace zel
