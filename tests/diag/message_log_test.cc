// The message log: which lines are written, where they go, and the message
// file's names and lifecycle.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <optional>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diag/diag.h"
#include "tests/support/test_env.h"
#include "zeluser.h"

namespace zel::diag {
namespace {

using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Shared by the whole test program and read by the log through FakeNow. Moving it by one second is
// enough to get a different file name, because the name carries the time down to the second.
int64_t g_now = 1700000000;  // 2023-11-14 22:13:20 UTC
int64_t FakeNow() { return g_now; }

// Packs the arguments into the va_list that Write takes and hands back its result: the characters
// written, or 0 for a line that is not admitted.
int Log(MessageLog& log, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = log.Write(level, format, args);
  va_end(args);
  return n;
}

// Member order matters: folder_ takes its value from dir_, and log_ comes last, so it is destroyed
// first, while the directory and the folder variable still exist.
class MessageLogTest : public ::testing::Test {
 protected:
  MessageLogTest() : tz_(std::in_place, "TZ", std::string("UTC0")) { ::tzset(); }
  ~MessageLogTest() override {
    // Members are destroyed only after this body, so TZ has to be put back by hand here; otherwise
    // tzset would read the test's zone again.
    tz_.reset();
    ::tzset();
  }
  void SetUp() override { g_now = 1700000000; }

  // The POSIX path of a message file name (backslashes as slashes).
  static std::string Posix(std::string name) {
    for (char& c : name) if (c == '\\') c = '/';
    return name;
  }
  // The returned string is its own copy, made before the local buffer goes away.
  std::string Name() {
    char buffer[kFileNameSize];
    return log_.CopyName(buffer);
  }

  std::optional<ScopedEnv> tz_;
  TempDir dir_;
  ScopedEnv folder_{"TALVEN_GROUP_FOLDER_NAME", dir_.path()};
  int enable_ = 1;
  MessageLog log_{FakeNow};
};

TEST_F(MessageLogTest, EnablePointerModeAndLevelDecide) {
  struct Case {
    bool enabled;
    int mode;
    int level;
    bool written;
  };
  // Level 1 passes in modes 0 and 1, while level 0 needs an odd mode: 1 and 3 let it through, 0
  // and 2 do not. Levels outside 0 and 1 are dropped, and a null enable pointer silences
  // everything.
  const Case cases[] = {
      {false, 0, 1, false}, {false, 1, 0, false}, {false, 1, 1, false},
      {true, 0, 1, true},   {true, 0, 0, false},  {true, 0, 2, false},
      {true, 1, 0, true},   {true, 1, 1, true},   {true, 1, 2, false},
      {true, 3, 0, true},   {true, 2, 0, false},  {true, 1, -1, false},
  };
  for (const Case& c : cases) {
    void* enable = c.enabled ? &enable_ : nullptr;
    EXPECT_EQ(log_.SetMode(enable, c.mode), enable);
    CaptureStdout();
    const int n = Log(log_, c.level, "level %d mode %d\n", c.level, c.mode);
    const std::string out = GetCapturedStdout();
    const std::string line = "level " + std::to_string(c.level) + " mode " + std::to_string(c.mode) + "\n";
    const std::string what = "enabled " + std::to_string(c.enabled) + " " + line;
    EXPECT_EQ(out, c.written ? line : "") << what;
    EXPECT_EQ(n, c.written ? static_cast<int>(line.size()) : 0) << what;
  }
}

TEST_F(MessageLogTest, LongLinesAreCutAt199) {
  log_.SetMode(&enable_, 0);
  const std::string text(300, 'q');
  CaptureStdout();
  // The cut falls inside the 300 letters, so the number after them never shows, and the result
  // counts what was written, not what the full text would have needed.
  EXPECT_EQ(Log(log_, 1, "%s%I64d", text.c_str(), int64_t{5}), 199);
  EXPECT_EQ(GetCapturedStdout(), text.substr(0, 199));
  CaptureStdout();
  // A value that needs more than 32 bits: 3 characters for "id ", 14 for the number with its sign
  // and 1 for the newline make 18.
  EXPECT_EQ(Log(log_, 1, "id %I64d\n", int64_t{-1} << 40), 18);
  EXPECT_EQ(GetCapturedStdout(), "id -1099511627776\n");
  EXPECT_EQ(Log(log_, 1, nullptr), 0);
}

TEST_F(MessageLogTest, MessageFileTakesTheLinesAndIsNamedByTime) {
  log_.SetMode(&enable_, 0);
  EXPECT_EQ(Name(), "");
  // One capture spans both files, so the final comparison also proves that no line meant for a
  // file reached standard output.
  CaptureStdout();
  ASSERT_EQ(log_.Open(), 0);
  Log(log_, 1, "Cannot Open Archive Data File > %s\n", "arc.dat");
  Log(log_, 0, "dropped: not verbose\n");
  const std::string first = dir_.path() + "\\zellog231114221320.out";
  EXPECT_EQ(Name(), first);

  // A second open one second later closes the first file and starts anew.
  g_now += 1;
  ASSERT_EQ(log_.Open(), 0);
  const std::string second = dir_.path() + "\\zellog231114221321.out";
  EXPECT_EQ(Name(), second);
  Log(log_, 1, "into the second\n");
  log_.Close();
  log_.Close();  // nothing open: nothing happens
  Log(log_, 1, "to standard output\n");
  EXPECT_EQ(GetCapturedStdout(), "to standard output\n");

  EXPECT_EQ(ReadFile(Posix(first)),
            "Opened message file.\nCannot Open Archive Data File > arc.dat\nClosing message file.\n");
  EXPECT_EQ(ReadFile(Posix(second)), "Opened message file.\ninto the second\nClosing message file.\n");
  EXPECT_EQ(Name(), second);  // kept after the close
}

TEST_F(MessageLogTest, OpenFailures) {
  log_.SetMode(&enable_, 0);
  // Leaves a file open on purpose, so that the first failing Open in the loop has something to
  // close.
  ASSERT_EQ(log_.Open(), 0);
  const std::string opened = Name();
  struct Case {
    const char* what;
    std::optional<std::string> folder;
    std::string printed;  // on standard output
    bool name_changes;
  };
  // Without a folder, Open stops before it prints or renames anything. With a missing directory
  // the new name is already stored when opening fails, and the line goes to standard output
  // because no file is there to take it. A name that is too long prints the same line but leaves
  // the old name in place.
  const Case cases[] = {
      {"unset", std::nullopt, "", false},
      {"empty", std::string(), "", false},
      {"missing directory", dir_.Join("no/such"), "Opened message file.\n", true},
      {"name too long", dir_.path() + "/" + std::string(240, 'n'), "Opened message file.\n", false},
  };
  for (const Case& c : cases) {
    ScopedEnv folder("TALVEN_GROUP_FOLDER_NAME", c.folder);
    const std::string before = Name();
    CaptureStdout();
    EXPECT_EQ(log_.Open(), 1) << c.what;
    EXPECT_EQ(GetCapturedStdout(), c.printed) << c.what;
    EXPECT_EQ(Name() != before, c.name_changes) << c.what;
  }
  // The name comes from the third case, as the fourth left it alone.
  EXPECT_EQ(Name(), dir_.Join("no/such") + "\\zellog231114221320.out");
  // The file open before the first failure was closed properly.
  EXPECT_EQ(ReadFile(Posix(opened)), "Opened message file.\nClosing message file.\n");
}

TEST_F(MessageLogTest, SilentLogWritesNothingIntoItsFile) {
  // Open succeeds and creates the file, but its own opening and closing lines pass the same check
  // as others, so the file stays empty.
  ASSERT_EQ(log_.Open(), 0);  // enable pointer null
  Log(log_, 1, "never\n");
  log_.Close();
  EXPECT_EQ(ReadFile(Posix(Name())), "");
}

// A receiver takes every admitted line, whole, in place of the file (or
// standard output), also from threads logging at once; a null one gives
// the lines back to the file.
TEST_F(MessageLogTest, AReceiverTakesTheLinesInsteadOfTheFile) {
  struct Got {
    std::vector<std::pair<int, std::string>> lines;
  } got;
  // Appends without a lock, so the test relies on the log calling the receiver for one line at a
  // time.
  auto receive = [](void* context, int level, const char* line, int length) {
    ASSERT_EQ(static_cast<int>(std::strlen(line)), length);
    static_cast<Got*>(context)->lines.emplace_back(level, line);
  };
  log_.SetMode(&enable_, 1);
  ASSERT_EQ(log_.Open(), 0);
  // Set after Open, so the opening line is already in the file and is not among the received ones.
  log_.SetReceiver(receive, &got);
  EXPECT_EQ(Log(log_, 0, "progress %d\n", 1), 11);
  EXPECT_EQ(Log(log_, 1, "error %s\n", "x"), 8);
  EXPECT_EQ(Log(log_, 2, "never\n"), 0);
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) Log(log_, 1, "thread %d line %d of a longer text\n", t, i);
    });
  }
  // Both threads must be done before the receiver is taken away and the collected lines are read.
  for (std::thread& t : threads) t.join();
  log_.SetReceiver(nullptr, nullptr);
  Log(log_, 1, "to the file\n");
  log_.Close();
  ASSERT_EQ(got.lines.size(), 2u + 2 * kLines);
  EXPECT_EQ(got.lines[0], (std::pair<int, std::string>{0, "progress 1\n"}));
  EXPECT_EQ(got.lines[1], (std::pair<int, std::string>{1, "error x\n"}));
  // The two threads may interleave freely; each has its own counter, so a lost, repeated or
  // reordered line breaks the sequence.
  int next[2] = {0, 0};
  for (size_t k = 2; k < got.lines.size(); ++k) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(got.lines[k].second.c_str(), "thread %d line %d of a longer text\n", &t, &i), 2);
    ASSERT_TRUE(t == 0 || t == 1);
    EXPECT_EQ(i, next[t]++) << "each thread's lines whole and in order";
  }
  EXPECT_EQ(ReadFile(Posix(Name())), "Opened message file.\nto the file\nClosing message file.\n");
}

TEST(MessageLogExports, ProcessWideFunctions) {
  int enable = 1;
  EXPECT_EQ(zel_set_logmsg_mode(&enable, 1), &enable);
  CaptureStdout();
  const std::string line = "Checking archive 2 from repository REP1\n";
  EXPECT_EQ(zel_logmsg(0, "Checking archive %d from repository %s\n", 2, "REP1"),
            static_cast<int>(line.size()));
  EXPECT_EQ(zel_logmsg(2, "never\n"), 0);
  EXPECT_EQ(GetCapturedStdout(), line);
  std::string received;
  zel_set_logmsg_receiver([](void* context, int, const char* text, int) { *static_cast<std::string*>(context) += text; },
                          &received);
  CaptureStdout();
  zel_logmsg(1, "to the receiver\n");
  // The receiver's context is a local string, so it is detached before the test ends.
  zel_set_logmsg_receiver(nullptr, nullptr);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(received, "to the receiver\n");
  EXPECT_EQ(zel_get_message_file_name(nullptr), nullptr);
  // Process-wide state outlives this test, so the pointer to the local variable is withdrawn,
  // which also silences the log again.
  EXPECT_EQ(zel_set_logmsg_mode(nullptr, 0), nullptr);
  EXPECT_EQ(zel_logmsg(1, "silent again\n"), 0);
}

}  // namespace
}  // namespace zel::diag
