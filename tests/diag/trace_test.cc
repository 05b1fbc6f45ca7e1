// The debug trace: enabled for good once ZELUSERDEBUG is seen, one file per
// channel, lines appended whole.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "tests/support/test_env.h"
#include "zeluser.h"

namespace zel::diag {
namespace {

using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;

// A settable clock. The tests move it to see which moment the file name takes, and SetUp puts it
// back because it outlives each fixture.
int64_t g_now = 1700000000;  // 2023-11-14 22:13:20 UTC
int64_t FakeNow() { return g_now; }

// Wraps the va_list interface for variadic calls. In these tests 0 means the line was written and
// 1 that it was not.
int Print(TraceChannel& trace, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int rc = trace.Print(format, args);
  va_end(args);
  return rc;
}

// The trace joins folder and file name with a backslash; the helpers that read the file back here
// need a slash.
std::string Posix(std::string name) {
  for (char& c : name) if (c == '\\') c = '/';
  return name;
}

class TraceTest : public ::testing::Test {
 protected:
  TraceTest() : tz_(std::in_place, "TZ", std::string("UTC0")) { ::tzset(); }
  ~TraceTest() override {
    tz_.reset();
    ::tzset();
  }
  void SetUp() override { g_now = 1700000000; }

  std::optional<ScopedEnv> tz_;
  TempDir dir_;
  // Needs dir_ to be constructed already, so the order of these members matters. In reverse, the
  // override ends before the directory object goes.
  ScopedEnv folder_{"TALVEN_GROUP_FOLDER_NAME", dir_.path()};
  // Removes the variable even if the host has set it, so each test begins with the trace off.
  ScopedEnv debug_{"ZELUSERDEBUG", std::nullopt};
  TraceChannel trace_{FakeNow};
};

TEST_F(TraceTest, EnabledOnceTheVariableAppearsAndForGood) {
  // A call while disabled returns 1 and leaves the name empty, so it doesn't fix the time stamp
  // either.
  EXPECT_EQ(Print(trace_, "zel_get_events: repnum %d, arcnum %d\n", 1, 2), 1);
  EXPECT_FALSE(trace_.enabled());
  EXPECT_EQ(trace_.file_name(), "");
  {
    ScopedEnv debug("ZELUSERDEBUG", std::string());  // present, even empty
    g_now += 5;  // the name takes the time of the first written line
    // 1 << 33 is 8589934592, which doesn't fit 32 bits, so a truncated %I64d argument would show
    // in the file.
    EXPECT_EQ(Print(trace_, "line %I64d\n", int64_t{1} << 33), 0);
  }
  EXPECT_TRUE(trace_.enabled());
  g_now += 60;
  EXPECT_EQ(Print(trace_, "after unset: %s\n", "still on"), 0);
  // A null format is refused even while the trace is on, and the file comparison below shows that
  // it adds nothing.
  EXPECT_EQ(Print(trace_, nullptr), 1);

  // The stamp is 22:13:20 plus the 5 seconds. The line written 60 seconds later goes to the same
  // file, so the name isn't computed again.
  const std::string name = dir_.path() + "\\zeluser231114221325.out";
  EXPECT_EQ(trace_.file_name(), name);
  EXPECT_EQ(ReadFile(Posix(name)), "line 8589934592\nafter unset: still on\n");
}

TEST_F(TraceTest, UnopenableFileDropsTheLine) {
  ScopedEnv debug("ZELUSERDEBUG", std::string("1"));
  {
    ScopedEnv folder("TALVEN_GROUP_FOLDER_NAME", dir_.Join("missing"));
    EXPECT_EQ(Print(trace_, "dropped\n"), 1);
  }
  // The name was fixed at the first line; it stays in the missing directory.
  EXPECT_EQ(trace_.file_name(), dir_.Join("missing") + "\\zeluser231114221320.out");
  // The folder variable points to the existing directory again by now, yet the line is still
  // dropped.
  EXPECT_EQ(Print(trace_, "dropped too\n"), 1);
}

TEST_F(TraceTest, LinesFromManyThreadsStayWhole) {
  ScopedEnv debug("ZELUSERDEBUG", std::string("1"));
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  const std::string pad(150, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Print(trace_, "thread %d line %02d %s\n", t, i, pad.c_str());
    });
  }
  for (std::thread& t : threads) t.join();

  std::istringstream in(ReadFile(Posix(trace_.file_name())).value_or(""));
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    // The fixed part is "thread " (7), one digit, " line " (6), two digits and a space, 17 in all.
    // This holds only while kThreads is at most 10 and kLines at most 100.
    ASSERT_EQ(line.size(), 17 + pad.size()) << line;
    ASSERT_EQ(line.substr(0, 7), "thread ") << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// The process-wide trace keeps its state for the life of the process, so
// each run starts in a fresh child process.
TEST(TraceExports, ProcessWideTraceInAFreshProcess) {
  TempDir dir;
  ScopedEnv folder("TALVEN_GROUP_FOLDER_NAME", dir.path());
  // The child reports through its exit code, a different one for each step, so a failed ASSERT_EQ
  // on code tells which call went wrong.
  const int code = test::RunInChild([] {
    unsetenv("ZELUSERDEBUG");
    if (zel_debug_print("before\n") != 1) return 1;
    setenv("ZELUSERDEBUG", "yes", 1);
    if (zel_debug_print("during %d\n", 1) != 0) return 2;
    unsetenv("ZELUSERDEBUG");
    if (zel_debug_print("after %d\n", 2) != 0) return 3;
    return 0;
  });
  ASSERT_EQ(code, 0);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    files.push_back(e.path().filename().string());
  }
  ASSERT_EQ(files.size(), 1u);
  // "zeluser", a stamp of 12 digits and ".out" make 23 characters. The real clock runs here, so
  // only the length can be checked.
  EXPECT_EQ(files[0].size(), std::string("zeluser").size() + 12 + 4);
  EXPECT_EQ(ReadFile(dir.Join(files[0])), "during 1\nafter 2\n");
}

}  // namespace
}  // namespace zel::diag
