// zelhist's maintenance and file set commands: check on a damaged file
// set, repair after a crash of the system, mount, summary, the point share
// in points and the free space in status.
#include <filesystem>

#include "tests/support/damage.h"
#include "tests/tools/zelhist_fixture.h"

namespace zel::test {
namespace {

class ZelhistMaint : public ZelhistFixture {
 protected:
  std::string DataFile(int fileset) { return instance_.FilesetDir(0, fileset) + "arc.dat"; }
  arc_data& Fileset(int f) { return instance_.view().repositories[0].arc_data[f]; }

  // Point 1's events from the library, as (seconds, value) pairs.
  std::vector<std::pair<int32_t, double>> Point1Events(const kor_time& from, const kor_time& to) {
    kor_sample* samples = nullptr;
    EXPECT_EQ(kor_build_samples(float_type_, 500, &samples), 0);
    int count = 0;
    const int s = zel_get_events(0, 1, 0, 0, &from, &to, nullptr, 0, 4, 0, 0, 500, &count, samples, nullptr, 0, 0);
    std::vector<std::pair<int32_t, double>> out;
    if (s == 0) {
      for (int k = 0; k < count; ++k) out.emplace_back(samples[k].time.seconds, samples[k].value.value.f);
    }
    kor_free_sample(500, samples);
    return out;
  }

  // The texts of the lines of a check's or repair's JSON document.
  static std::vector<std::string> Lines(const nlohmann::json& doc) {
    std::vector<std::string> lines;
    for (const auto& l : doc["lines"]) lines.push_back(l["text"].get<std::string>());
    return lines;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// A file set with a lost key file, a record written twice and a record
// whose header was overwritten: the check rebuilds the key file, reports
// the duplicate, the bad header and the bytes it skipped, and mounts the
// file set again; every event outside the lost record reads back.
TEST_F(ZelhistMaint, CheckReportsAndRepairsADamagedFileset) {
  const kor_time from{kBase, 0}, to{kBase + kMinutes * 60, 0};
  const auto before = Point1Events(from, to);
  ASSERT_EQ(before.size(), static_cast<size_t>(kMinutes));
  const std::vector<RecordPlace> records = ListRecords(DataFile(0));
  ASSERT_GE(records.size(), 3u);
  ASSERT_TRUE(RemoveFile(instance_.FilesetDir(0, 0) + "arc.key"));
  ASSERT_TRUE(DuplicateRecord(DataFile(0), records[0], FileLength(DataFile(0))));
  // The header's own location of a record of point 2 overwritten.
  const RecordPlace* lost = nullptr;
  for (const RecordPlace& r : records) {
    if (r.header.point_id == 2 && lost == nullptr) lost = &r;
  }
  ASSERT_NE(lost, nullptr);
  ASSERT_TRUE(FlipBytes(DataFile(0), lost->offset, {0xFF, 0xFF, 0xFF, 0xFF}));

  // Closed cleanly: without -o the check says so and changes nothing.
  const ToolRun clean = RunZelhist({"check", "PLANT", "1"});
  ASSERT_EQ(clean.code, 0) << clean.err;
  EXPECT_NE(clean.out.find("Use -o option to override checking\n"), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find("PLANT: file set 1 was closed cleanly and is not checked (-o checks it anyway)\n"),
            std::string::npos);

  const ToolRun run = RunZelhist({"check", "PLANT", "1", "-o", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const nlohmann::json doc = run.Json();
  ASSERT_TRUE(doc.is_object()) << run.out;
  EXPECT_EQ(doc["outcome"], "checked");
  EXPECT_EQ(doc["status"], 0);
  const std::vector<std::string> lines = Lines(doc);
  EXPECT_EQ(lines.front(), "Archive header...");
  EXPECT_TRUE(Has(lines, "Finished reading history records."));
  // Every record but the lost one is good; the copy is a duplicate.
  EXPECT_TRUE(Has(lines, "    " + std::to_string(records.size() - 1) + " good records have valid contents"))
      << run.out;
  EXPECT_TRUE(Has(lines, "    1 records with duplicate info")) << run.out;
  bool skipped = false;
  for (const std::string& l : lines) skipped |= l.find(" bytes skipped while looking for good record headers") != std::string::npos;
  EXPECT_TRUE(skipped) << run.out;
  for (const auto& l : doc["lines"]) EXPECT_EQ(l["level"], 1) << "no --verbose: level 1 lines only";

  EXPECT_TRUE(Fileset(0).fileset_flags & ZEL_FILESET_MOUNTED);
  EXPECT_EQ(Point1Events(from, to), before) << "point 1's records are all sound";

  // Again, as a table, with the records of point 1 reported.
  const ToolRun again = RunZelhist({"check", "PLANT", "1", "-o", "--point", "1"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("Looking for records having pointid of 1 (0:1)\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Good record info for pointid (0:1)...\n"), std::string::npos);
  EXPECT_NE(again.out.find("    60 events in good records for point 1 (0:1)\n"), std::string::npos);
  const std::string last = "PLANT: file set 1 checked and mounted\n";
  EXPECT_EQ(again.out.rfind(last), again.out.size() - last.size());
}

// A check killed at any moment leaves the file set to the next check,
// which finishes it: the hold of the dead check is taken over, the file set
// mounted again and every event back.
TEST_F(ZelhistMaint, AKilledCheckIsFinishedByTheNext) {
  const kor_time from{kBase, 0}, to{kBase + kMinutes * 60, 0};
  const auto before = Point1Events(from, to);
  ASSERT_EQ(before.size(), static_cast<size_t>(kMinutes));
  const std::vector<std::string> args = {"check", "PLANT", "1", "-o"};
  auto whole = [&] {
    EXPECT_TRUE(Fileset(0).fileset_flags & ZEL_FILESET_MOUNTED);
    EXPECT_EQ(Point1Events(from, to), before);
  };
  KillAtRandomMoments(args, 2222, whole, [&] {
    const ToolRun next = RunZelhist({"check", "PLANT", "1"});
    ASSERT_EQ(next.code, 0) << next.err << next.out;
    // Cut before the header was marked, the file set is still clean:
    // without -o nothing is done then; -o checks it in either case.
    const ToolRun forced = RunZelhist(args);
    ASSERT_EQ(forced.code, 0) << forced.err << forced.out;
    whole();
  });
}

// The active file set is checked through the cache verification: the
// tails of the cache go into its records, and every event stays.
TEST_F(ZelhistMaint, CheckOfTheActiveFilesetKeepsEveryEvent) {
  const kor_time from{kBase, 0}, to{kBase + 4 * 3600, 0};
  const auto before = Point1Events(from, to);
  ASSERT_EQ(before.size(), 2u * kMinutes);
  const ToolRun run = RunZelhist({"check", "PLANT", "2", "-o", "-v"});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("Checking Archive Cache File\n"), std::string::npos) << "a level 0 line, with -v";
  EXPECT_NE(run.out.find("PLANT: file set 2 checked and mounted\n"), std::string::npos);
  EXPECT_TRUE(Fileset(1).fileset_flags & ZEL_FILESET_MOUNTED);
  EXPECT_EQ(Fileset(1).fileset_end.seconds, 0) << "still the active one";
  EXPECT_EQ(Point1Events(from, to), before);
}

// Failures: the lines the library logged, then the status line; bad input
// refused before anything is done.
TEST_F(ZelhistMaint, CheckFailuresAndBadInput) {
  const std::string missing = instance_.FilesetDir(0, 2) + "arc.dat";
  const ToolRun csv = RunZelhist({"check", "PLANT", "3", "--csv"});
  EXPECT_EQ(csv.code, 1);
  const auto rows = ParseCsv(csv.out);
  ASSERT_FALSE(rows.empty()) << csv.out;
  EXPECT_EQ(rows.back().at("line").rfind("Cannot Open Archive Data File > ", 0), 0u) << csv.out;
  EXPECT_EQ(csv.err, "zelhist: check: zel_arcck_local: status -1020: " + MessageText(ZEL_DATA_OPEN, missing) + "\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"check", "PLANT", "4"}, "zelhist: check: PLANT has 3 file sets; no file set 4\n"},
      {{"check", "MILL", "1"}, "zelhist: check: no repository 'MILL' (the system has 1 PLANT, 2 LAB)\n"},
      {{"check", "PLANT", "1", "--point", "x"}, "zelhist: check: 'x' is not a point id (a positive number, A:B, or all)\n"},
      {{"mount", "PLANT", "0"}, "zelhist: mount: PLANT has 3 file sets; no file set 0\n"},
      {{"summary", "LAB", "3"}, "zelhist: summary: LAB has 2 file sets; no file set 3\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunZelhist(c.args);
    EXPECT_EQ(run.code, 2) << c.args[1];
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(Fileset(0).fileset_flags & ZEL_FILESET_MOUNTED, ZEL_FILESET_MOUNTED);
}

// On a terminal the check draws its bar and erases it for each line and at
// the end; CSV and JSON never get one.
TEST_F(ZelhistMaint, CheckProgressOnlyOnATerminal) {
  const std::string screen = OnTerminal({"check", "PLANT", "1", "-o"});
  EXPECT_NE(screen.find("\rcheck PLANT 1 ["), std::string::npos) << screen;
  EXPECT_NE(screen.find("/1000\r\033[K"), std::string::npos) << "erased: " << screen;
  EXPECT_NE(screen.find("PLANT: file set 1 checked and mounted"), std::string::npos);
  for (const char* format : {"--json", "--csv"}) {
    const std::string quiet = OnTerminal({"check", "PLANT", "1", "-o", format});
    EXPECT_EQ(quiet.find("\rcheck"), std::string::npos) << format;
    EXPECT_NE(quiet.find("Finished reading history records."), std::string::npos) << format;
  }
}

// A machine crash: the memory is gone, the files stay. The new start
// leaves every file set unmounted until repair brings them up, the
// closed one mounted and the newest one active, with every event there.
TEST_F(ZelhistMaint, RepairMountsEveryFilesetAfterACrash) {
  const kor_time from{kBase, 0}, to{kBase + 4 * 3600, 0};
  const auto before = Point1Events(from, to);
  ASSERT_EQ(before.size(), 2u * kMinutes);
  ASSERT_EQ(instance_.Recreate(), 0);
  ASSERT_EQ(instance_.Open(), 0);
  EXPECT_EQ(Fileset(0).fileset_flags & ZEL_FILESET_MOUNTED, 0);

  const ToolRun run = RunZelhist({"repair", "--json"});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  const nlohmann::json doc = run.Json();
  ASSERT_EQ(doc["repositories"].size(), 2u) << run.out;
  const nlohmann::json& plant = doc["repositories"][0];
  EXPECT_EQ(plant["repository"], "PLANT");
  EXPECT_EQ(plant["outcome"], "mounted");
  EXPECT_EQ(plant["mounted"], nlohmann::json::array({1, 2}));
  EXPECT_EQ(plant["active"], 2);
  EXPECT_EQ(plant["detail"], "repaired and mounted; mounted file sets: 1, 2 (active: 2)");
  EXPECT_EQ(doc["repositories"][1]["repository"], "LAB");
  for (int f = 0; f < 2; ++f) EXPECT_TRUE(Fileset(f).fileset_flags & ZEL_FILESET_MOUNTED) << f;
  EXPECT_EQ(Fileset(1).fileset_end.seconds, 0) << "the active file set";
  EXPECT_EQ(Point1Events(from, to), before);

  // Another crash, repaired on a terminal: a bar per repository.
  ASSERT_EQ(instance_.Recreate(), 0);
  ASSERT_EQ(instance_.Open(), 0);
  const std::string screen = OnTerminal({"repair"});
  EXPECT_NE(screen.find("\rrepair PLANT ["), std::string::npos) << screen;
  EXPECT_NE(screen.find("\rrepair LAB ["), std::string::npos) << screen;
  EXPECT_NE(screen.find("PLANT: repaired and mounted; mounted file sets: 1, 2 (active: 2)"), std::string::npos);
  EXPECT_EQ(Point1Events(from, to), before);

  // Once more, by name and as a table: nothing to repair, the same mounts.
  const ToolRun table = RunZelhist({"repair", "PLANT"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("PLANT: repaired and mounted; mounted file sets: 1, 2 (active: 2)\n"),
            std::string::npos)
      << table.out;
  EXPECT_EQ(table.out.find("LAB:"), std::string::npos);
}

TEST_F(ZelhistMaint, MountSaysWhatItDid) {
  const kor_time start = Fileset(0).fileset_start, end = Fileset(0).fileset_end;
  ASSERT_EQ(zel_dismount_local(0, 0, 0), 0);
  const ToolRun mount = RunZelhist({"mount", "PLANT", "1", "--utc"});
  ASSERT_EQ(mount.code, 0) << mount.err;
  EXPECT_EQ(mount.out, "PLANT: file set 1 mounted (" + zelhist::PlainTime(start, true, false) + " to " +
                           zelhist::PlainTime(end, true, false) + "), read-write\n");
  EXPECT_EQ(Fileset(0).fileset_flags, ZEL_FILESET_MOUNTED);
  EXPECT_TRUE(Same(Fileset(0).fileset_start, start));

  const ToolRun flags = RunZelhist({"mount", "PLANT", "1", "--read-only", "--no-reuse", "--json"});
  ASSERT_EQ(flags.code, 0) << flags.err;
  EXPECT_EQ(flags.Json()["outcome"], "flags changed");
  EXPECT_EQ(flags.Json()["detail"], "file set 1 was mounted already; now read-only, not reused by a shift");
  EXPECT_EQ(Fileset(0).fileset_flags, ZEL_FILESET_MOUNTED | ZEL_FILESET_NO_REUSE | ZEL_FILESET_READ_ONLY);

  // A file set without files; one closed uncleanly: each its status line.
  const std::string missing = instance_.FilesetDir(0, 2) + "arc.dat";
  const ToolRun none = RunZelhist({"mount", "PLANT", "3"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "zelhist: mount: zel_mount_local: status -1020: " + MessageText(ZEL_DATA_OPEN, missing) + "\n");
  ASSERT_EQ(zel_dismount_local(0, 0, 0), 0);
  // The header's state word (offset 0) set to 1, as a crash leaves it.
  ASSERT_TRUE(FlipBytes(DataFile(0), 0, {0x01}));
  const ToolRun dirty = RunZelhist({"mount", "PLANT", "1"});
  EXPECT_EQ(dirty.code, 1);
  EXPECT_EQ(dirty.err, "zelhist: mount: zel_mount_local: status -1023: " +
                           MessageText(ZEL_DATA_NOT_CLEAN, DataFile(0)) + "\n");
  EXPECT_EQ(Fileset(0).fileset_flags & ZEL_FILESET_MOUNTED, 0);
}

// The summary's figures, in its three forms, are the library's.
TEST_F(ZelhistMaint, SummaryShowsTheLibrarysFigures) {
  zel_summary s{};
  ASSERT_EQ(zel_summary_local(0, 0, 3, &s), 0);
  const zel_summary_top_point* top = s.top_points;
  ASSERT_NE(top, nullptr);

  const ToolRun json = RunZelhist({"summary", "PLANT", "1", "--top", "3", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const nlohmann::json doc = json.Json();
  EXPECT_EQ(doc["points"], s.points);
  EXPECT_EQ(doc["events"], s.events);
  EXPECT_EQ(doc["sizes"]["data"], s.data_size);
  EXPECT_EQ(doc["sizes"]["total"], s.total_size);
  EXPECT_EQ(doc["active"], false);
  EXPECT_FLOAT_EQ(doc["percent_used"].get<float>(), s.percent_used);
  EXPECT_FLOAT_EQ(doc["average_interval"].get<float>(), s.average_interval);
  ASSERT_EQ(doc["size_classes"].size(), 9u);
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(doc["size_classes"][k]["size"], s.size_classes[k].size);
    EXPECT_EQ(doc["size_classes"][k]["records"], s.size_classes[k].records);
  }
  for (int k = 0; k < 5; ++k) EXPECT_EQ(doc["event_classes"][k]["points"], s.event_classes[k].points);
  const int tops = std::min(3, s.points);
  ASSERT_EQ(doc["top_points"].size(), static_cast<size_t>(tops));
  for (int k = 0; k < tops; ++k) {
    EXPECT_EQ(doc["top_points"][k]["point"], top[k].point_id);
    EXPECT_EQ(doc["top_points"][k]["events"], top[k].events);
  }

  std::map<std::string, std::string> fileset;
  for (const auto& row : ParseCsv(RunZelhist({"summary", "PLANT", "1", "--csv"}).out)) {
    if (row.at("section") == "fileset") fileset[row.at("name")] = row.at("value");
  }
  EXPECT_EQ(fileset["points"], std::to_string(s.points));
  EXPECT_EQ(fileset["events"], std::to_string(s.events));
  EXPECT_TRUE(Same(TimeOf(fileset["end"]), s.end));

  const ToolRun table = RunZelhist({"summary", "PLANT", "1"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("Summary of file set 1 of PLANT\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("  points           " + std::to_string(s.points) + "\n"), std::string::npos);
  EXPECT_NE(table.out.find(std::to_string(top[0].point_id) + " (0:" + std::to_string(top[0].point_id) + ")"),
            std::string::npos);
  zel_free_summary_local(&s);

  // The active file set has no end; an unmounted one is refused.
  const nlohmann::json active = RunZelhist({"summary", "PLANT", "2", "--json"}).Json();
  EXPECT_EQ(active["active"], true);
  EXPECT_TRUE(active["end"].is_null());
  const ToolRun unmounted = RunZelhist({"summary", "PLANT", "3"});
  EXPECT_EQ(unmounted.code, 1);
  EXPECT_EQ(unmounted.err, "zelhist: summary: zel_summary_local: status -2107: " +
                               MessageText(ZEL_NOT_MOUNTED, instance_.FilesetDir(0, 2)) + "\n");
}

// points lists the point share's lists beside the point cache; looking
// at a system without a point share creates none.
TEST_F(ZelhistMaint, PointsListThePointShare) {
  const ToolRun without = RunZelhist({"points", "--json"});
  ASSERT_EQ(without.code, 0) << without.err;
  for (const auto& row : without.Json()) EXPECT_TRUE(row["share"].is_null());
  void* base = nullptr;
  EXPECT_EQ(zel_open_point_share(0, &base), ZELSYS_POINTSHARE_NONE) << "nothing created";

  ASSERT_EQ(zel_init_zelpoint(), 0);
  int e1 = -1, e2 = -1, e3 = -1, e4 = -1;
  ASSERT_EQ(zel_add_pointshare(0, 1, 2, 0, 77, &e1), 0);
  ASSERT_EQ(zel_add_pointshare(0, 999, 4, 0, 5, &e2), 0);  // not in the cache
  ASSERT_EQ(zel_add_pointshare(0, 1, 3, 0, 8, &e3), 0);    // a second entry of point 1
  ASSERT_EQ(zel_add_pointshare(1, 4, 1, 0, 9, &e4), 0);    // LAB
  ASSERT_EQ(zel_move_zelpoint(0, 999, e2, 6, 1), 0);

  const ToolRun run = RunZelhist({"points", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  std::map<std::pair<std::string, int>, nlohmann::json> rows;
  for (const auto& row : run.Json()) rows[{row["repository"].get<std::string>(), row["point"].get<int>()}] = row;
  // Each listed entry as the library reads it.
  auto library = [](int entry) {
    int point = 0, value = 0, list = 0;
    EXPECT_EQ(zel_get_zelpointinfo(entry, 0, &point, nullptr, nullptr, nullptr, nullptr, &value, &list, nullptr,
                                   nullptr, nullptr),
              0);
    return nlohmann::json{{"list", list}, {"entry", entry}, {"value", value}};
  };
  const nlohmann::json& p1 = rows[std::make_pair(std::string("PLANT"), 1)];
  EXPECT_EQ(p1["share"], "lists 3, 2") << "list 4 first, as the lists lie";
  EXPECT_EQ(p1["share_entries"], nlohmann::json::array({library(e3), library(e1)}));
  EXPECT_EQ(p1["type"], float_type_) << "and its cache columns";
  const nlohmann::json& p999 = rows[std::make_pair(std::string("PLANT"), 999)];
  EXPECT_EQ(p999["share_entries"], nlohmann::json::array({library(e2)}));
  EXPECT_EQ(p999["share_entries"][0]["list"], 1);
  EXPECT_TRUE(p999["type"].is_null());
  EXPECT_EQ((rows[{"LAB", 4}]["share"]), "list 1");
  EXPECT_TRUE((rows[{"PLANT", 2}]["share"].is_null()));

  const auto csv = ParseCsv(RunZelhist({"points", "-r", "PLANT", "--csv"}).out);
  bool found = false;
  for (const auto& row : csv) {
    if (row.at("point") != "999") continue;
    found = true;
    EXPECT_EQ(row.at("share_entries"), "1:" + std::to_string(e2) + ":6");
  }
  EXPECT_TRUE(found);
}

// status gives the free space where each repository lies and what its
// empty file sets will need (no drive letters here: no drive entries).
TEST_F(ZelhistMaint, StatusShowsFreeDiskSpace) {
  const ToolRun run = RunZelhist({"status", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  const nlohmann::json doc = run.Json();
  const auto space = std::filesystem::space(instance_.RepDir(0));
  const nlohmann::json& plant = doc["repositories"][0];
  EXPECT_NEAR(plant["free_bytes"].get<double>(), static_cast<double>(space.available), 1 << 30);
  EXPECT_EQ(plant["empty_filesets"], 1) << "file set 3";
  EXPECT_EQ(plant["empty_fileset_bytes"], 2LL << 30);
  EXPECT_EQ(doc["repositories"][1]["empty_filesets"], 2);
  EXPECT_EQ(doc["drives"], nlohmann::json::array());

  const ToolRun table = RunZelhist({"status"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("free; its 1 empty file set will need 2.00 GiB\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("free; its 2 empty file sets will need 4.00 GiB\n"), std::string::npos);
}

}  // namespace
}  // namespace zel::test
