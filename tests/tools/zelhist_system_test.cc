// zelhist start and stop: the command line, the failure lines, and the
// system they start and stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/test_env.h"
#include "tests/tools/zelhist_fixture.h"
#include "zelstatus.h"
#include "zelsys.h"

namespace zel::test {
namespace {

// Each row runs the tool once and compares the exit code and a piece of each stream: help gives 0,
// a wrong option value or a directory that is not there gives 2.
TEST(ZelhistSystem, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  };
  TempDir root;
  // The path is only named and never created, so the check after the loop can tell whether start
  // made it.
  const std::string missing = root.Join("missing");
  const Case cases[] = {
      {{"--help"}, 0, "start", ""},
      {{"start", "--help"}, 0, "--flush-interval", ""},
      {{"stop", "--help"}, 0, "--wait", ""},
      {{"start", "--flush-interval", "0", root.path()}, 2, "", "--flush-interval"},
      {{"stop", "--wait", "x", root.path()}, 2, "", "--wait"},
      {{"start", missing}, 2, "", "zelhist: start: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ToolRun o = RunZelhist(c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    // A search for a piece of the text, so the wording around the named option may change without
    // breaking the test.
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
  EXPECT_FALSE(std::filesystem::exists(missing)) << "nothing is created";
}

// Start, start again, stop, stop again; a configuration that is missing;
// an archiving process program that is missing.
TEST(ZelhistSystem, StartAndStopAndTheirFailures) {
  TempDir root;
  const std::string dir = root.Join("sys");
  std::filesystem::create_directories(dir);
  // The directory exists but holds no configuration yet. That gives 1 with a library status,
  // unlike the absent directory in the test above, which gives 2.
  ToolRun o = RunZelhist({"start", dir});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("zelhist: start: zel_start_system: status " + std::to_string(ZELSYS_CONFIG_OPEN)),
            std::string::npos) << o.err;

  ASSERT_EQ(RunZelhist({"init", dir, "--force"}).code, 0);
  o = RunZelhist({"start", dir, "--flush-interval", "100"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("History system started in " + dir), std::string::npos) << o.out;
  // Two processes, one for each repository, PLANT and LAB.
  EXPECT_NE(o.out.find("2 archiving processes started"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("PLANT: archiving process "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("log " + dir + "/log/PLANT.log"), std::string::npos) << o.out;
  // The log is written by the archiving process, so this shows that the option travelled from the
  // tool to the process. A log that cannot be read counts as not containing the text.
  EXPECT_NE(ReadFile(dir + "/log/LAB.log").value_or("").find("flush interval 100 ms"),
            std::string::npos);
  o = RunZelhist({"--json", "status", dir});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.Json()["running"], true);
  // The system is still running, so a second start must be refused. The stop below then still
  // finds exactly two processes, so the refused start neither added nor ended one.
  o = RunZelhist({"start", dir});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "zelhist: start: zel_start_system: status -3002: " +
                       MessageText(ZELSYS_INSTANCE_EXISTS, dir) + "\n");
  o = RunZelhist({"stop", dir});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("2 archiving processes stopped"), std::string::npos) << o.out;
  // No value was put while the system ran, so there is nothing in the queues to save.
  EXPECT_NE(o.out.find("History system in " + dir + " stopped; 0 queued values saved"),
            std::string::npos) << o.out;
  // After a stop there is no instance left to find, so stopping again is an error and not a silent
  // success.
  o = RunZelhist({"stop", dir});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "zelhist: stop: zel_stop_archivers: status -3001: " +
                       MessageText(ZELSYS_NO_INSTANCE, dir) + "\n");

  // Without its archiving processes the system still starts; the tool says
  // which did not, and the stop stops the rest.
  o = RunZelhist({"start", dir, "--archiver", "/nonexistent/zelarchd"});
  // The code is 1 although the system is up, so a caller that sees it must still run stop before
  // it can start afresh.
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("0 archiving processes started"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("PLANT: no archiving process"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("zelhist: start: zel_start_system: status -2206"), std::string::npos) << o.err;
  o = RunZelhist({"stop", dir});
  // Stopping succeeds with no process to end, which shows that the system really had started.
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("0 archiving processes stopped"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace zel::test
