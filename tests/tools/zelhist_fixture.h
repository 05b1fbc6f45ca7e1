// zelhist_fixture.h - zelhist run as a user runs it, in a process of its
// own, on a live system made for the test, with history filed by the filer.
#ifndef ZEL_TESTS_TOOLS_ZELHIST_FIXTURE_H
#define ZEL_TESTS_TOOLS_ZELHIST_FIXTURE_H

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "archiver/filer.h"
#include "tests/support/fileset_check.h"
#include "tests/support/test_env.h"
#include "tools/zelhist/times.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::test {

struct ToolRun {
  int code = -1;  // exit code, or 128 + signal
  std::string out, err;
  nlohmann::json Json() const { return nlohmann::json::parse(out, nullptr, false); }
};

// A word for the shell, quoted.
inline std::string ShellWord(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs zelhist with args; stdin from the file stdin_path ("" = /dev/null).
// The child inherits the environment ($VRAX_REPOSITORY_DAT of the test's
// instance).
inline ToolRun RunZelhist(const std::vector<std::string>& args, const std::string& stdin_path = "") {
  TempDir scratch;
  const std::string out = scratch.Join("out"), err = scratch.Join("err");
  std::string command = ShellWord(ZELHIST_PROGRAM);
  for (const std::string& a : args) command += " " + ShellWord(a);
  command += " <" + ShellWord(stdin_path.empty() ? "/dev/null" : stdin_path) + " >" + ShellWord(out) + " 2>" +
             ShellWord(err);
  ToolRun run;
  const int status = std::system(command.c_str());
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  run.out = ReadFile(out).value_or("");
  run.err = ReadFile(err).value_or("");
  return run;
}

// Replaces the calling (child) process by zelhist with args.
[[noreturn]] inline void ExecZelhist(const std::vector<std::string>& args) {
  std::vector<std::string> words = {ZELHIST_PROGRAM};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  execv(ZELHIST_PROGRAM, argv.data());
  _exit(127);
}

// Starts zelhist with args in a child process whose output goes nowhere,
// for the tests that kill it; WaitChild collects it.
inline pid_t StartZelhist(const std::vector<std::string>& args) {
  return StartChild([&]() -> int {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ExecZelhist(args);
  });
}

// Runs zelhist on a pseudo-terminal and returns what the terminal shows.
inline std::string OnTerminal(const std::vector<std::string>& args) {
  int master = -1;
  std::fflush(nullptr);
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) ExecZelhist(args);
  std::string screen;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    screen.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  WaitChild(pid);
  return screen;
}

// The crash tests: runs zelhist with args once whole (it must succeed;
// then after_whole), then kills it with SIGKILL at random moments within
// the length of that run and calls after_kill after each. 8 rounds, 100
// with ZEL_LONG_TESTS set.
inline void KillAtRandomMoments(const std::vector<std::string>& args, unsigned seed,
                                const std::function<void()>& after_whole,
                                const std::function<void()>& after_kill) {
  kor_time t0{}, t1{};
  kor_get_time(&t0);
  ASSERT_EQ(WaitChild(StartZelhist(args)), 0);
  kor_get_time(&t1);
  after_whole();
  if (::testing::Test::HasFatalFailure()) return;
  const int whole = std::max(1000, static_cast<int>(kor_time_diff(&t1, &t0) * 1e6));
  const int rounds = std::getenv("ZEL_LONG_TESTS") ? 100 : 8;
  std::mt19937 random(seed);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = StartZelhist(args);
    kor_nap(static_cast<int>(random() % static_cast<unsigned>(whole)));
    kill(pid, SIGKILL);
    WaitChild(pid);
    after_kill();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The text of a status as zelhist prints it, with name for its %s.
inline std::string MessageText(int status, const std::string& name) {
  std::string text = zel_get_message(status);
  text.replace(text.find("%s"), 2, name);
  return text;
}

// Reads a time as the tool writes it.
inline kor_time TimeOf(const std::string& text) {
  kor_time t{};
  std::string why;
  EXPECT_TRUE(zelhist::ParseTime(text, &t, &why)) << text << ": " << why;
  return t;
}

inline bool Same(const kor_time& a, const kor_time& b) {
  return a.seconds == b.seconds && a.microseconds == b.microseconds;
}

// A table as zelhist prints it: columns separated by two spaces or more.
// Rows of cells keyed by the header's names.
inline std::vector<std::map<std::string, std::string>> ParseTable(const std::string& text) {
  std::vector<std::map<std::string, std::string>> rows;
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> header;
  std::vector<size_t> starts;
  while (std::getline(in, line)) {
    if (header.empty()) {
      // Column starts: the header's words; cells are cut at these offsets.
      for (size_t i = 0; i < line.size();) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        size_t end = line.find("  ", i);
        if (end == std::string::npos) end = line.size();
        header.push_back(line.substr(i, end - i));
        starts.push_back(i);
        i = end;
      }
      continue;
    }
    // A cell holds the text between the gaps of two spaces around it.
    std::map<std::string, std::string> row;
    std::vector<std::string> cells;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      if (i >= line.size()) break;
      size_t end = line.find("  ", i);
      if (end == std::string::npos) end = line.size();
      cells.push_back(line.substr(i, end - i));
      i = end;
    }
    for (size_t k = 0; k < header.size() && k < cells.size(); ++k) row[header[k]] = cells[k];
    rows.push_back(row);
  }
  return rows;
}

// CSV as zelhist writes it (no quoted line breaks in these tests).
inline std::vector<std::map<std::string, std::string>> ParseCsv(const std::string& text) {
  std::vector<std::map<std::string, std::string>> rows;
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> header;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quoted) {
        if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
          cell += '"';
          ++i;
        } else if (c == '"') {
          quoted = false;
        } else {
          cell += c;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == ',') {
        cells.push_back(cell);
        cell.clear();
      } else {
        cell += c;
      }
    }
    cells.push_back(cell);
    if (header.empty()) {
      header = cells;
      continue;
    }
    std::map<std::string, std::string> row;
    for (size_t k = 0; k < header.size() && k < cells.size(); ++k) row[header[k]] = cells[k];
    rows.push_back(row);
  }
  return rows;
}

// The history every zelhist test reads: repository PLANT (index 0, three
// file sets) and LAB (index 1).
//   point 1, float: an event a minute from kBase for 60 minutes, a gap of
//     30 minutes (a shift into file set 2 with a later start), then 60
//     more; every 17th event has status 2 (bad);
//   point 2, double: an event every 90 s over the same two stretches;
//   point 3, group {float, int, text}: 5 events;
//   point 4, int: 5 events;
//   point 5, float: kDense events a second apart after the gap (more than a
//     page of the tool's reads).
class ZelhistFixture : public ::testing::Test {
 protected:
  static constexpr int32_t kBase = 1614556800;  // 2021-03-01T00:00:00Z
  static constexpr int kMinutes = 60;
  static constexpr int kGapSeconds = 1800;
  static constexpr int kDense = 2500;

  static InstanceSpec Layout() {
    InstanceSpec layout;
    layout.repos[0].name = "PLANT";
    layout.repos[0].filesets = 3;
    layout.repos[0].cache_slots = 64;
    layout.repos[0].queue_size = 262144;
    RepoSpec lab;
    lab.name = "LAB";
    lab.filesets = 2;
    layout.repos.push_back(lab);
    return layout;
  }

  explicit ZelhistFixture(const InstanceSpec& layout = Layout()) : instance_(layout) {}

  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
    float_type_ = DefineMap({15});
    double_type_ = DefineMap({16});
    group_type_ = DefineMap({1, 3, 15, 14, 51, 0});
    int_type_ = DefineMap({14});
    ASSERT_GT(float_type_, 0);
    ASSERT_GT(int_type_, 0);
    if (WithHistory()) FileHistory();
  }

  virtual bool WithHistory() const { return true; }

  // Time of event i of point 1 (i from 0; the second stretch after the gap).
  static kor_time Point1Time(int i) {
    const int32_t second_start = kBase + kMinutes * 60 + kGapSeconds;
    return i < kMinutes ? kor_time{kBase + i * 60, 0} : kor_time{second_start + (i - kMinutes) * 60, 0};
  }
  static float Point1Value(int i) { return static_cast<float>(10 + 5 * std::sin(i / 10.0)); }
  static int Point1Status(int i) { return i % 17 == 5 ? 2 : 0; }

  void FileHistory() {
    filer::FilerOptions options;
    options.record_size = 1024;  // several records per point
    std::unique_ptr<filer::Filer> f;
    ASSERT_EQ(filer::Filer::Open(0, options, &f), 0);
    auto put_float = [&](int point, const kor_time& t, float v, int status) {
      kor_sample s{};
      s.time = t;
      s.status = status;
      s.data_type = float_type_;
      s.value.type = KOR_TYPE_FLOAT;
      s.value.count = 1;
      s.value.value.f = v;
      ASSERT_EQ(f->Append(point, s), 0);
    };
    auto put_double = [&](const kor_time& t, double v) {
      kor_sample s{};
      s.time = t;
      s.data_type = double_type_;
      s.value.type = KOR_TYPE_DOUBLE;
      s.value.count = 1;
      s.value.value.d = v;
      ASSERT_EQ(f->Append(2, s), 0);
    };
    for (int stretch = 0; stretch < 2; ++stretch) {
      for (int i = stretch * kMinutes; i < (stretch + 1) * kMinutes; ++i) {
        put_float(1, Point1Time(i), Point1Value(i), Point1Status(i));
        if (i % 3 == 0) {
          kor_time t = Point1Time(i);
          t.seconds += 30;
          put_double(t, 1000.0 + i / 3.0);
        }
      }
      if (stretch == 0) {
        const kor_time gap{kBase + kMinutes * 60 + kGapSeconds, 0};
        ASSERT_EQ(f->Shift(1, &gap), 0);
      }
    }
    // The group and the int point, in the second stretch.
    kor_sample* g = nullptr;
    ASSERT_EQ(kor_build_samples(group_type_, 1, &g), 0);
    for (int i = 0; i < 5; ++i) {
      std::string text = "text " + std::to_string(i);
      g->time = Point1Time(kMinutes + 10 * i);
      g->time.microseconds = 250000;
      g->value.value.group[0].value.f = 0.5f * i;
      g->value.value.group[1].value.i = 100 + i;
      g->value.value.group[2].value.chars = text.data();
      g->value.value.group[2].count = static_cast<int>(text.size());
      ASSERT_EQ(f->Append(3, *g), 0);
      g->value.value.group[2].value.chars = nullptr;
      g->value.value.group[2].count = 0;
      kor_sample n{};
      n.time = Point1Time(kMinutes + 10 * i);
      n.data_type = int_type_;
      n.value.type = KOR_TYPE_INT;
      n.value.count = 1;
      n.value.value.i = -7 * i;
      ASSERT_EQ(f->Append(4, n), 0);
    }
    kor_free_sample(1, g);
    for (int i = 0; i < kDense; ++i) put_float(5, kor_time{Point1Time(kMinutes).seconds + i, 0}, i * 0.5f, 0);
    ASSERT_EQ(f->Flush(), 0);
    ASSERT_EQ(f->Close(), 0);
  }

  TestInstance instance_;
  int float_type_ = -1, double_type_ = -1, group_type_ = -1, int_type_ = -1;
};

}  // namespace zel::test

#endif  // ZEL_TESTS_TOOLS_ZELHIST_FIXTURE_H
