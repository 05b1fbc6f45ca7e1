// The demo program as a user meets it: its command line, its failure
// lines, and a whole session.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_env.h"
#include "zelsys.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs zeldemo with args (a shell word list) in the directory cwd.
Outcome RunDemo(const std::string& args, const std::string& cwd) {
  const std::string out = cwd + "/.stdout", err = cwd + "/.stderr";
  const std::string command =
      "cd '" + cwd + "' && '" ZELDEMO_PROGRAM "' " + args + " >'" + out + "' 2>'" + err + "'";
  Outcome o;
  const int status = std::system(command.c_str());
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = test::ReadFile(out).value_or("");
  o.err = test::ReadFile(err).value_or("");
  fs::remove(out);
  fs::remove(err);
  return o;
}

// Everything in dir but the captured output files.
int Entries(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string()[0] != '.';
  return n;
}

TEST(Zeldemo, CommandLine) {
  struct Case {
    const char* args;
    int code;
    const char* out;  // expected in stdout ("" = anything)
    const char* err;  // expected in stderr
  };
  const Case cases[] = {
      {"--help", 0, "usage: zeldemo", ""},
      {"-h", 0, "usage: zeldemo", ""},
      {"sys --help", 0, "usage: zeldemo", ""},
      {"--bogus", 2, "", "zeldemo: unknown option --bogus\nusage: zeldemo"},
      {"-x sys", 2, "", "zeldemo: unknown option -x"},
      {"start --force sys", 2, "", "unknown option --force"},
      {"--examples", 2, "", "--examples needs a directory"},
      {"", 2, "", "usage: zeldemo"},
      {"start", 2, "", "usage: zeldemo"},
      {"show a b", 2, "", "usage: zeldemo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    test::TempDir cwd;
    const Outcome o = RunDemo(c.args, cwd.path());
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_EQ(Entries(cwd.path()), 0) << "nothing is created";
  }
}

// A failure ends with one line: what failed, the status and its text.
TEST(Zeldemo, FailuresGiveTheStatusAndItsText) {
  test::TempDir cwd;
  for (const char* command : {"show", "stop"}) {
    SCOPED_TRACE(command);
    const Outcome o = RunDemo(std::string(command) + " " + cwd.path(), cwd.path());
    EXPECT_EQ(o.code, 1);
    std::string text = zel_get_message(ZELSYS_NO_INSTANCE);
    text.replace(text.find("%s"), 2, cwd.path());
    const std::string what = std::string(command) == "show" ? "zel_open" : "zel_stop_system";
    EXPECT_EQ(o.err, "zeldemo: " + what + ": status -3001: " + text + "\n");
  }
}

TEST(Zeldemo, WholeSessionAndStartStop) {
  test::TempDir cwd;
  const std::string dir = cwd.Join("sys");
  Outcome o = RunDemo("'" + dir + "'", cwd.path());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.rfind("zeldemo: a history system in " + dir, 0), 0u) << "it starts with what it shows";
  EXPECT_EQ(o.out.find('\\'), std::string::npos) << "paths in one form";
  EXPECT_NE(o.out.find("30 queued values saved to save.dat"), std::string::npos);
  EXPECT_NE(o.out.find("no event"), std::string::npos);
  EXPECT_NE(o.out.find("Every value filed before the flush is back"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(fs::exists(dir + "/PLANT/arc001/arc.dat"));

  // start and stop with a configuration taken from elsewhere.
  const std::string mine = cwd.Join("mine"), other = cwd.Join("other");
  fs::create_directory(mine);
  for (const char* name : {"config.dat", "tune.dat"}) fs::copy_file(dir + "/" + name, mine + "/" + name);
  o = RunDemo("--examples '" + mine + "' start '" + other + "'", cwd.path());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("Sample configuration from " + mine), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("SIZE OF SHARED MEMORY"), std::string::npos);
  // The crash section alone, on the running system.
  o = RunDemo("crash-and-recover '" + other + "'", cwd.path());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("point 13: 100 values read back (status 0), each as filed, in order"),
            std::string::npos) << o.out;
  o = RunDemo("stop '" + other + "'", cwd.path());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("stopped; 0 queued values saved"), std::string::npos) << o.out;
  o = RunDemo("stop '" + other + "'", cwd.path());
  EXPECT_EQ(o.code, 1);
}

}  // namespace
}  // namespace zel
