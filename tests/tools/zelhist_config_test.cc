// zelhist init and status: the configuration records written, and what a
// running or a stopped system shows.
#include <cstdlib>
#include <filesystem>

#include "tests/tools/zelhist_fixture.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;

// config.dat and tune.dat of dir, as the system reads them.
struct Loaded {
  // Stays -1 until Load runs, then holds 0 or the status of the first load that failed.
  int status = -1;
  zel_config_data config{};
  zel_tune_data tune{};
  ~Loaded() { zel_free_config_data(&config); }
  std::string Name(int r) const { return std::string(config.repositories[r].data.rep_name, 0, 16).c_str(); }
};

// The null path leaves the library to find the configuration through VRAX_REPOSITORY_DAT, so the
// variable must name dir before the first call. The tuning is loaded only after the configuration
// succeeded, which keeps the first error in status.
void Load(const std::string& dir, Loaded* out) {
  ScopedEnv env("VRAX_REPOSITORY_DAT", dir);
  out->status = zel_load_config_data(nullptr, &out->config);
  if (out->status == 0) out->status = zel_load_tune_data(&out->tune);
}

// Copies the four bytes at a byte offset, so the word needs no alignment: offset 96 reads bytes 96
// to 99.
int TuneWord(const zel_tune_data& tune, int offset) {
  int v = 0;
  std::memcpy(&v, tune.bytes + offset, 4);
  return v;
}

TEST(ZelhistInit, WritesTheSampleOrTheRepositoriesOfItsOptions) {
  TempDir root;
  // The installed sample as it is.
  const std::string sample = root.Join("sample");
  ToolRun run = RunZelhist({"init", sample});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("written to " + sample), std::string::npos) << run.out;
  Loaded a;
  Load(sample, &a);
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(a.config.repository_count, 2);
  EXPECT_EQ(a.Name(0), "PLANT");
  EXPECT_EQ(a.Name(1), "LAB");
  Loaded original;
  Load(ZEL_SOURCE_EXAMPLES, &original);
  ASSERT_EQ(original.status, 0);
  // Compares the whole record byte for byte, so fields that no other check names are covered as
  // well.
  EXPECT_EQ(std::memcmp(&a.config.repositories[0].data, &original.config.repositories[0].data, sizeof(rep_data)), 0);
  EXPECT_EQ(std::memcmp(a.tune.bytes, original.tune.bytes, ZEL_TUNE_SIZE), 0);

  // Repositories of the options, on the sample's header and tuning.
  const std::string mine = root.Join("mine");
  run = RunZelhist({"init", mine, "--name", "A", "--name", "B_2", "--filesets", "3", "--fileset-size", "3G",
                    "--queue-size", "64K", "--cache-slots", "100", "--record-size", "1K", "--empty", "1",
                    "--future-limit", "60", "--max-filesets", "20", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.Json().size(), 2u);
  Loaded b;
  Load(mine, &b);
  ASSERT_EQ(b.status, 0);
  ASSERT_EQ(b.config.repository_count, 2);
  // No option above sets max_maps, so it must come through unchanged from the sample's header.
  EXPECT_EQ(b.config.max_maps, original.config.max_maps);
  EXPECT_EQ(TuneWord(b.tune, 96), 20);
  for (int r = 0; r < 2; ++r) {
    const rep_data& d = b.config.repositories[r].data;
    const std::string name = r == 0 ? "A" : "B_2";
    EXPECT_EQ(b.Name(r), name);
    EXPECT_EQ(std::string(d.rep_path), "$VRAX_REPOSITORY_DAT\\" + name + "\\");
    EXPECT_EQ(d.fileset_count, 3);
    // A negative size counts mebibytes. 3 GiB is 3221225472 bytes, beyond the 2147483647 of a
    // signed 32-bit number, so it is stored as 3 * 1024 = 3072 with a minus sign.
    EXPECT_EQ(d.fileset_size, -3072) << "3 GiB in mebibytes";
    EXPECT_EQ(d.queue_size, 65536);
    EXPECT_EQ(d.cache_slots, 100);
    EXPECT_EQ(d.cache_record_size, 1024);
    EXPECT_EQ(d.empty_filesets, 1);
    EXPECT_EQ(d.future_limit, 60);
    EXPECT_EQ(d.past_limit, 86400);
    // File set directories count from 1 with three digits, so index 2 is arc003.
    EXPECT_EQ(std::string(b.config.repositories[r].filesets[2].fileset_path),
              "$VRAX_REPOSITORY_DAT\\" + name + "\\arc003\\");
  }
  // Another system from that one, one size changed.
  const std::string copy = root.Join("copy");
  // Without --name the repositories of mine are kept and the size is applied to them: 128K is
  // 131072 in the second one, whose 100 cache slots stay as they were.
  ASSERT_EQ(RunZelhist({"init", copy, "--from", mine, "--queue-size", "128K"}).code, 0);
  Loaded c;
  Load(copy, &c);
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(c.config.repositories[1].data.queue_size, 131072);
  EXPECT_EQ(c.config.repositories[1].data.cache_slots, 100);

  // The new system starts, shows itself, and stops.
  run = RunZelhist({"status", mine});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("History system " + mine + ": not running (its configuration follows)"), std::string::npos);
  // The stored path has the variable and backslashes; the printed one has the real directory and
  // forward slashes.
  EXPECT_NE(run.out.find("Repository 2: B_2 (" + mine + "/B_2/)"), std::string::npos) << run.out;
  ASSERT_EQ(RunZelhist({"start", mine}).code, 0);
  run = RunZelhist({"--json", "status", mine});
  ASSERT_EQ(run.code, 0) << run.err;
  const nlohmann::json status = run.Json();
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["repositories"][1]["name"], "B_2");
  EXPECT_EQ(status["repositories"][1]["filesets"].size(), 3u);
  EXPECT_EQ(status["repositories"][1]["filesets"][0]["size"], 3LL << 30);
  EXPECT_GT(status["repositories"][0]["free_bytes"].get<long long>(), 0);
  // All three file sets are still empty, so the need is 3 * 3221225472 = 9663676416 bytes.
  EXPECT_EQ(status["repositories"][1]["empty_fileset_bytes"], 3 * (3LL << 30)) << "none has data yet";
  EXPECT_EQ(RunZelhist({"stop", mine}).code, 0);
}

TEST(ZelhistInit, RefusesWhatWouldNotMakeASystem) {
  TempDir root;
  const std::string dir = root.Join("sys");
  // A valid system must be there first: its config.dat is the text that each refusal has to leave
  // untouched.
  ASSERT_EQ(RunZelhist({"init", dir}).code, 0);
  const std::string before = ReadFile(dir + "/config.dat").value_or("");
  WriteFile(root.Join("file"), "x");
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;
  };
  // The cases on the existing system, except the first, give --force, so it is their own argument
  // that is refused. 3000001K is 3072001024 bytes, over 2G, but about 2929.7 mebibytes, not a
  // whole number. The last path runs through a plain file, so creating the directory fails: exit
  // code 1, not the 2 of a bad command line.
  const Case cases[] = {
      {{"init", dir}, 2, "zelhist: init: " },
      {{"init", dir, "--name", "a/b", "--force"}, 2, "zelhist: init: --name a/b: 1 to 16 letters, digits, '_' or '-'\n"},
      {{"init", dir, "--name", "A", "--name", "A", "--force"}, 2, "zelhist: init: --name A is given twice\n"},
      {{"init", dir, "--filesets", "3", "--force"}, 2, "zelhist: init: --filesets applies to repositories given with --name\n"},
      {{"init", dir, "--from", root.Join("none"), "--force"}, 2, "zelhist: init: --from: "},
      {{"init", dir, "--name", "A", "--fileset-size", "2049M1", "--force"}, 2, "zelhist: init: --fileset-size: unknown unit"},
      {{"init", dir, "--name", "A", "--fileset-size", "3000001K", "--force"}, 2,
       "zelhist: init: --fileset-size: a file set size of 2G or more is given in whole mebibytes\n"},
      {{"init", dir, "--name", "A", "--queue-size", "2G", "--force"}, 2, "zelhist: init: --queue-size: at most 2G-1\n"},
      {{"init", root.Join("file") + "/sys"}, 1, "zelhist: init: create the directory: status 7: "},
  };
  for (const Case& c : cases) {
    // The first and last cases have only two arguments, so the third is read only when present.
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    const ToolRun run = RunZelhist(c.args);
    EXPECT_EQ(run.code, c.code);
    // Searching at position 0 only makes this a prefix test, which leaves room for text that
    // varies after it.
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line";
    EXPECT_EQ(ReadFile(dir + "/config.dat").value_or(""), before) << "nothing changed";
  }
  // The same directory with a valid name is rewritten, so the refusals above were not due to
  // --force having no effect.
  EXPECT_EQ(RunZelhist({"init", dir, "--name", "NEW", "--force"}).code, 0);
  EXPECT_NE(ReadFile(dir + "/config.dat").value_or(""), before);
}

class ZelhistStatus : public ZelhistFixture {};

TEST_F(ZelhistStatus, ShowsTheFilesetsAndTheQueueAsTheLibraryHasThem) {
  // Some values waiting in PLANT's queue.
  kor_sample s{};
  s.data_type = float_type_;
  s.value.type = KOR_TYPE_FLOAT;
  s.value.count = 1;
  // The values are put with the queues locked, and the lock is released before zelhist runs as
  // another process.
  ASSERT_EQ(zel_lock_rep_queue_all(), 0);
  for (int i = 0; i < 10; ++i) {
    s.time = kor_time{kBase + 100000 + i, 0};
    ASSERT_EQ(zel_put_value(0, 1, 0, nullptr, &s, 0), 0);
  }
  zel_unlock_rep_queue_all();
  int state = 0, read = 0, write = 0, overflow = 0, disk_read = 0, disk_write = 0, size = 0;
  // No archiving process runs, so the queue positions read here still hold when the tool reads
  // them.
  ASSERT_EQ(zel_get_rep_queue_info(0, &state, &read, &write, &overflow, &disk_read, &disk_write, &size), 0);

  ToolRun run = RunZelhist({"status", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  const nlohmann::json doc = run.Json();
  EXPECT_EQ(doc["system"], instance_.dir());
  ASSERT_EQ(doc["repositories"].size(), 2u);
  const nlohmann::json& plant = doc["repositories"][0];
  EXPECT_EQ(plant["archiving"]["running"], false);
  EXPECT_EQ(plant["queue"]["state"], "Normal");
  EXPECT_EQ(plant["queue"]["queued_bytes"], write - read);
  EXPECT_EQ(plant["queue"]["values_queued"], 10);
  ASSERT_EQ(plant["filesets"].size(), 3u);
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    short flags = 0;
    kor_time start{}, end{};
    float fill = 0;
    ASSERT_EQ(zel_get_arc_gbl(0, f, &flags, nullptr, &start, &end, nullptr, nullptr, nullptr, &fill), 0);
    const nlohmann::json& set = plant["filesets"][f];
    EXPECT_EQ(set["flags"], flags);
    // Exact equality: the number in the JSON must have enough digits to give back the same float.
    EXPECT_EQ(set["fill_percent"].get<float>(), fill);
    // A file set with no start time has seconds 0 here and null in the JSON.
    if (start.seconds > 0) {
      EXPECT_EQ(TimeOf(set["start"]).seconds, start.seconds);
    } else {
      EXPECT_TRUE(set["start"].is_null());
    }
    if (end.seconds > 0) {
      EXPECT_EQ(TimeOf(set["end"]).seconds, end.seconds);
    }
  }
  EXPECT_EQ(plant["filesets"][0]["state"], "mounted");
  // The fixture shifted once while filing, from index 0 to index 1, so the second set is the
  // active one.
  EXPECT_EQ(plant["filesets"][1]["state"], "mounted, active");

  // The table for people says the same.
  run = RunZelhist({"status"});
  ASSERT_EQ(run.code, 0) << run.err;
  for (const char* line : {"History system ", "Repository 1: PLANT (", "  archiving process  not running\n",
                           "  values queued      10 since the start\n",
                           "  free disk space    ", "; its 1 empty file set will need 2.00 GiB\n",
                           "  fileset  state", "mounted, active", "Repository 2: LAB ("}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  // CSV: one row per file set.
  run = RunZelhist({"status", "--csv"});
  // Three file sets of PLANT and two of LAB; ParseCsv does not count the header line.
  EXPECT_EQ(ParseCsv(run.out).size(), 5u);
}

}  // namespace
}  // namespace zel::test
