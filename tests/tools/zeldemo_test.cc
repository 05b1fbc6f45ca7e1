// The demo's producer and reader as a user meets them: their command line,
// their failure lines, and the README's session on a sample system started
// and stopped with zelhist.
#include <gtest/gtest.h>

#include <string>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/test_env.h"
#include "zelsys.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs program with args (a shell word list) in the directory cwd.
Outcome Run(const char* program, const std::string& args, const std::string& cwd) {
  const std::string out = cwd + "/.stdout", err = cwd + "/.stderr";
  const std::string command = "cd '" + cwd + "' && '" + program + "' " + args + " >'" + out +
                              "' 2>'" + err + "' </dev/null";
  Outcome o;
  const int status = std::system(command.c_str());
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = test::ReadFile(out).value_or("");
  o.err = test::ReadFile(err).value_or("");
  fs::remove(out);
  fs::remove(err);
  return o;
}

Outcome Demo(const std::string& args, const std::string& cwd) { return Run(ZELDEMO_PROGRAM, args, cwd); }
Outcome Hist(const std::string& args, const std::string& cwd) { return Run(ZELHIST_PROGRAM, args, cwd); }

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
      {"--help", 0, "usage: zeldemo put", ""},
      {"-h", 0, "usage: zeldemo", ""},
      {"put sys --help", 0, "usage: zeldemo", ""},
      {"--bogus", 2, "", "zeldemo: unknown option --bogus\nusage: zeldemo"},
      {"put --from", 2, "", "--from needs a number of minutes"},
      {"put --minutes 0 sys", 2, "", "--minutes needs a number of minutes"},
      {"", 2, "", "usage: zeldemo"},
      {"put", 2, "", "usage: zeldemo"},
      {"show a b", 2, "", "usage: zeldemo"},
      {"sys", 2, "", "usage: zeldemo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    test::TempDir cwd;
    const Outcome o = Demo(c.args, cwd.path());
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_EQ(Entries(cwd.path()), 0) << "nothing is created";
  }
}

// A failure ends with one line: what failed, the status and its text.
TEST(Zeldemo, FailuresGiveTheStatusAndItsText) {
  test::TempDir cwd;
  for (const char* command : {"show", "put", "query", "crash"}) {
    SCOPED_TRACE(command);
    const Outcome o = Demo(std::string(command) + " " + cwd.path(), cwd.path());
    EXPECT_EQ(o.code, 1);
    std::string text = zel_get_message(ZELSYS_NO_INSTANCE);
    text.replace(text.find("%s"), 2, cwd.path());
    EXPECT_EQ(o.err, "zeldemo: zel_open: status -3001: " + text + "\n");
  }
}

// The README's session: start a sample system, put values, read them back,
// stop it, start it again, read again, put more and read.
TEST(Zeldemo, SessionWithStartAndStop) {
  test::TempDir cwd;
  const std::string dir = cwd.Join("sys");
  Outcome o = Hist("init '" + dir + "'", cwd.path());
  ASSERT_EQ(o.code, 0) << o.err;
  o = Hist("start '" + dir + "'", cwd.path());
  ASSERT_EQ(o.code, 0) << o.err;
  o = Demo("put '" + dir + "'", cwd.path());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("Queued 540 values with zel_put_value"), std::string::npos) << o.out;
  const Outcome first = Demo("query '" + dir + "'", cwd.path());
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("The archiving process has taken every queued value"), std::string::npos);
  EXPECT_NE(first.out.find("newest event (number 179 of its history)"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("no event"), std::string::npos);
  EXPECT_EQ(first.out.find('\\'), std::string::npos) << "paths in one form";
  o = Hist("stop '" + dir + "'", cwd.path());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("2 archiving processes stopped"), std::string::npos) << o.out;

  o = Hist("start '" + dir + "'", cwd.path());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("PLANT: file set 1 active, 3 points in the cache"), std::string::npos) << o.out;
  const Outcome again = Demo("query '" + dir + "'", cwd.path());
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, first.out) << "the same answers after the restart";
  o = Demo("put --from 180 --minutes 10 '" + dir + "'", cwd.path());
  ASSERT_EQ(o.code, 0) << o.err;
  const Outcome newest = Demo("query '" + dir + "'", cwd.path());
  EXPECT_NE(newest.out.find("newest event (number 189 of its history)"), std::string::npos) << newest.out;
  // A machine crash, and the start's repair-and-mount: the same values.
  o = Demo("crash '" + dir + "'", cwd.path());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("the shared memory removed without any save"), std::string::npos) << o.out;
  o = Hist("start '" + dir + "'", cwd.path());
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string queries = "\nPoint 2, newest event";
  const Outcome repaired = Demo("query '" + dir + "'", cwd.path());
  ASSERT_EQ(repaired.code, 0) << repaired.err;
  EXPECT_EQ(repaired.out.substr(repaired.out.find(queries)), newest.out.substr(newest.out.find(queries)))
      << "the same answers after the crash (the records closed by the repair)";
  o = Hist("stop '" + dir + "'", cwd.path());
  EXPECT_EQ(o.code, 0) << o.err;
}

}  // namespace
}  // namespace zel
