// Crash points: a filing process made to die just before its k-th write to
// any file, for every k of a record switch, a payload into arc.byte, a
// flush and a shift (with the first records in the new file set). After
// each death:
//   - every query either answers exactly what was acknowledged or returns
//     a status, never a wrong answer;
//   - the invariant checker names the damage whenever a query met it;
//   - a filer opened on what is left continues it, completing or undoing
//     the step the kill cut (the state the checker names), or refuses what
//     it cannot explain (-1023): what it files then is answered with
//     everything acknowledged before;
//   - a refused file set, repaired by the record scan, comes back: the
//     queries answer the events that were on disk, and a filer continues.
// The same states arise after a failed write (a full disk): the filer's
// status stays that of the failure until it is closed, and every event it
// acknowledged is read back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archiver/filer.h"
#include "connection/connection.h"
#include "tests/support/damage.h"
#include "tests/support/filed_types.h"
#include "tests/support/fileset_check.h"
#include "tests/support/test_env.h"
#include "tests/support/write_fault.h"
#include "zelstatus.h"
#include "zeluser.h"

namespace zel::test {
namespace {

using filer::Filer;
using filer::FilerOptions;

constexpr int kPoints = 2;
constexpr int32_t kPointIds[kPoints] = {7, 8};  // a float, and an int with bytes
constexpr int32_t kFirstNumber[kPoints] = {0, 2147483645};  // point 8 rolls over
constexpr int kMaxEvents = 64;
constexpr int32_t kBase = 1600000000;

kor_time Clock(int tick) { return {kBase + 1000 + 10 * tick, 0}; }

// What the filing process has done, in memory shared with the test.
struct Progress {
  std::atomic<int32_t> acked[kPoints];    // events acknowledged (status 0)
  std::atomic<int32_t> on_disk[kPoints];  // of them, in arc.dat before the operation
  kor_time times[kPoints][kMaxEvents];
  std::atomic<int32_t> tick;   // the clock: each event takes the next tick
  std::atomic<int32_t> writes; // writes of the operation, in a run not killed
  std::atomic<int32_t> op_status;
};

FilerOptions Options() {
  FilerOptions o;
  o.record_size = 256;  // nine float events
  o.tail_size = 40;     // two float events
  o.byte_file_threshold = 30;
  return o;
}

// Files the events of the scenarios, acknowledged ones noted in Progress.
class Script {
 public:
  Script(Filer* filer, Progress* progress, const FiledTypes& types)
      : f_(filer), p_(progress), types_(types) {}

  int Add(int point, bool byte_file = false) {
    const int k = point == kPointIds[0] ? 0 : 1;
    const int i = p_->acked[k].load();
    if (i >= kMaxEvents) return ZEL_BAD_ARGUMENT;
    const kor_time t = Clock(p_->tick.fetch_add(1));
    const int s = k == 0 ? types_.AddFloat(*f_, point, t, i + 0.5f)
                         : types_.AddBytes(*f_, point, t, FiledTypes::BytesValue(i, 5 + i % 20, i),
                                           byte_file || i % 3 == 0);
    if (s == ZEL_OK) {
      p_->times[k][i] = t;
      p_->acked[k].store(i + 1);
    }
    return s;
  }

  // n events of point 7 and m of point 8, interleaved.
  int AddMany(int n, int m) {
    for (int i = 0; i < n || i < m; ++i) {
      if (i < n) {
        if (int s = Add(kPointIds[0]); s != ZEL_OK) return s;
      }
      if (i < m) {
        if (int s = Add(kPointIds[1]); s != ZEL_OK) return s;
      }
    }
    return ZEL_OK;
  }

  // Everything acknowledged is on disk.
  int Flush() {
    const int s = f_->Flush();
    if (s == ZEL_OK) {
      for (int k = 0; k < kPoints; ++k) p_->on_disk[k].store(p_->acked[k].load());
    }
    return s;
  }

  int Shift(int next, bool gap) {
    kor_time start = Clock(p_->tick.load());
    start.seconds -= 5;
    return f_->Shift(next, gap ? &start : nullptr);
  }

  Filer* filer() { return f_; }

 private:
  Filer* f_;
  Progress* p_;
  const FiledTypes& types_;
};

struct Scenario {
  const char* name;
  std::function<int(Script&)> setup;      // before the writes are counted
  std::function<int(Script&)> operation;  // the writes of the sweep
  int first_fileset;                      // for a filer opened afterwards
};

// Point 7 has a closed record and a full active one whose last event is in
// the tail: its next event switches records (the tail, the final header,
// the key update, the new header, the data file header, the link, the key
// insert).
const Scenario kScenarios[] = {
    {"record switch", [](Script& s) { return s.AddMany(18, 4); },
     [](Script& s) { return s.Add(kPointIds[0]); }, 0},
    {"payload into arc.byte", [](Script& s) { return s.AddMany(3, 5); },
     [](Script& s) { return s.Add(kPointIds[1], /*byte_file=*/true); }, 0},
    {"flush", [](Script& s) { return s.AddMany(5, 4); }, [](Script& s) { return s.Flush(); }, 0},
    {"shift with a gap and the first records after it",
     [](Script& s) { return s.AddMany(12, 4); },
     [](Script& s) {
       int r = s.Shift(1, /*gap=*/true);
       if (r == ZEL_OK) r = s.AddMany(1, 1);
       return r;
     },
     1},
    {"shift without a gap", [](Script& s) { return s.AddMany(3, 10); },
     [](Script& s) {
       int r = s.Shift(1, /*gap=*/false);
       if (r == ZEL_OK) r = s.AddMany(2, 1);
       return r;
     },
     1},
};

// ---- What the queries answer ----------------------------------------------------

struct Answers {
  int statuses = 0;             // queries that ended with a status
  std::vector<std::string> wrong;
};

// What the queries may answer.
enum class Expect {
  kAsFiled,    // every acknowledged event, with its number
  kRepaired,   // after the test's repair: the events up to the first lost one
               // (the tails in the cache are not merged back), numbers not
               // asked (the link repair may have taken the newest)
  kRenumbered, // every acknowledged event; the numbers consecutive up to the
               // newest, whatever it is
};

int32_t Masked(int64_t n) { return static_cast<int32_t>(n & 0x7FFFFFFF); }

class Queries {
 public:
  Queries(const Progress& p, const FiledTypes& types) : p_(p), types_(types) {}

  Answers Ask(Expect expect) {
    Answers a;
    for (int k = 0; k < kPoints; ++k) AskPoint(k, expect, &a);
    return a;
  }

 private:
  int TypeOf(int k) const { return k == 0 ? types_.float_type : types_.bytes_type; }

  bool IsEvent(int k, int i, const kor_sample& s) const {
    if (i < 0 || i >= p_.acked[k].load()) return false;
    if (s.time.seconds != p_.times[k][i].seconds || s.time.microseconds != p_.times[k][i].microseconds) {
      return false;
    }
    if (k == 0) return s.status == 0 && s.value.type == KOR_TYPE_FLOAT && s.value.value.f == i + 0.5f;
    if (s.status != 1 || s.substatus != 2 || s.value.type != KOR_TYPE_GROUP) return false;
    const kor_data_element* g = s.value.value.group;
    const int n = 5 + i % 20;
    if (g[0].value.i != i || -g[1].count != n) return false;
    for (int b = 0; b < n; ++b) {
      if (g[1].value.bytes[b] != static_cast<signed char>(b + i)) return false;
    }
    return true;
  }

  void Wrong(Answers* a, int k, const std::string& what) {
    a->wrong.push_back("point " + std::to_string(kPointIds[k]) + ": " + what);
  }

  void AskPoint(int k, Expect expect, Answers* a) {
    const int32_t point = kPointIds[k];
    const int n = p_.acked[k].load();
    const int least = expect == Expect::kRepaired ? p_.on_disk[k].load() : n;
    kor_sample* out = nullptr;
    ASSERT_EQ(kor_build_samples(TypeOf(k), 200, &out), 0);
    const kor_time from{kBase, 0}, to{kBase + 1000000, 0};
    // The range, forward: events 0 .. m-1, m = n (least <= m <= n after a
    // repair).
    int count = 0;
    int m = n;
    int s = zel_get_events(0, point, 0, 0, &from, &to, nullptr, 0, 4, 0, 0, 200, &count, out, nullptr, 0, 0);
    if (s != ZEL_OK) {
      ++a->statuses;
    } else {
      bool right = count >= least && count <= n;
      for (int i = 0; right && i < count; ++i) right = IsEvent(k, i, out[i]);
      if (!right) Wrong(a, k, "range gave " + std::to_string(count) + " of " + std::to_string(n));
      m = count;
    }
    // Newest first.
    s = zel_get_events_rev(0, point, &to, &from, 200, &count, out);
    if (s != ZEL_OK) {
      ++a->statuses;
    } else {
      bool right = count == m;
      for (int i = 0; right && i < count; ++i) right = IsEvent(k, count - 1 - i, out[i]);
      if (!right) Wrong(a, k, "reverse gave " + std::to_string(count));
    }
    // The event at a time.
    for (int i : {0, m / 2, m - 1}) {
      if (i < 0 || i >= m) continue;
      s = zel_get_event(0, point, &p_.times[k][i], 1, 0, out, nullptr, 0, 0);
      if (s != ZEL_OK) {
        ++a->statuses;
      } else if (!IsEvent(k, i, out[0])) {
        Wrong(a, k, "exact event " + std::to_string(i));
      }
    }
    // The newest event and its number: event i is number newest - (m-1-i).
    int32_t newest = -2;
    s = zel_get_event_last(0, point, &newest, out, 0);
    if (s != ZEL_OK) {
      // A number the repair took is damage the searches by number report.
      if (expect != Expect::kRepaired || s != ZEL_DATA_READ) ++a->statuses;
      kor_free_sample(200, out);
      return;
    }
    if (expect == Expect::kAsFiled && m > 0 &&
        newest != Masked(int64_t{kFirstNumber[k]} + m - 1)) {
      Wrong(a, k, "newest number " + std::to_string(newest));
    }
    if (m == 0 ? out[0].status != -7 || newest != -1 : !IsEvent(k, m - 1, out[0])) {
      Wrong(a, k, "newest event, number " + std::to_string(newest));
    }
    for (int i : {0, m / 2, m - 1}) {
      if (i < 0 || i >= m || expect == Expect::kRepaired) continue;
      const int32_t number = Masked(int64_t{newest} - (m - 1 - i));
      // By sequence number: the event and the ones after it.
      int32_t found = -2;
      const kor_time end = p_.times[k][m - 1];
      s = zel_get_eventsx(0, point, number, &end, 0, 200, &count, &found, out, 0);
      if (s != ZEL_OK) {
        ++a->statuses;
      } else {
        bool right = found == number && count == m - i;
        for (int j = 0; right && j < count; ++j) right = IsEvent(k, i + j, out[j]);
        if (!right) Wrong(a, k, "from number " + std::to_string(number) + ": found " + std::to_string(found));
      }
      // The number of the event at a time.
      int32_t seq = -2;
      kor_time at{0, 0};
      s = zel_get_timex(0, point, TypeOf(k), &p_.times[k][i], &seq, &at, 0);
      if (s != ZEL_OK) {
        ++a->statuses;
      } else if (seq != number || at.seconds != p_.times[k][i].seconds) {
        Wrong(a, k, "time search " + std::to_string(i) + ": " + std::to_string(seq));
      }
    }
    kor_free_sample(200, out);
  }

  const Progress& p_;
  const FiledTypes& types_;
};

std::string Lines(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& l : v) s += l + "\n";
  return s;
}

// ---- The sweep ------------------------------------------------------------------

InstanceSpec CrashSpec() {
  InstanceSpec setup;
  setup.repos[0].filesets = 3;  // the third for a filer after a repair
  setup.repos[0].cache_slots = 8;
  setup.repos[0].cache_record_size = 64;
  setup.repos[0].fileset_size = 5000000;  // data files of 131072 bytes: they grow
  return setup;
}

class CrashPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    void* memory = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    progress_ = new (memory) Progress{};
  }
  void TearDown() override { munmap(progress_, sizeof(Progress)); }

  // A fresh instance with its file sets unmounted and the two maps.
  void Fresh() {
    instance_.reset();
    instance_ = std::make_unique<TestInstance>(CrashSpec());
    ASSERT_EQ(instance_->status(), 0);
    ASSERT_EQ(instance_->Open(), 0);
    ASSERT_EQ(types_.Define(), 0);
    new (progress_) Progress{};
  }

  // The filing process: the setup, then the operation with a crash before
  // its k-th write (k 0: none). It ends without closing its filer.
  int RunFiler(const Scenario& sc, int k) {
    return RunInChild([&]() -> int {
      std::unique_ptr<Filer> f;
      if (Filer::Open(0, Options(), &f, 0) != ZEL_OK) return 1;
      if (f->SetSequence(kPointIds[1], kFirstNumber[1]) != ZEL_OK) return 2;
      Script script(f.get(), progress_, types_);
      if (sc.setup(script) != ZEL_OK) return 3;
      WriteFault fault(k, k > 0 ? AtWrite::kDie : AtWrite::kCount);
      progress_->op_status.store(sc.operation(script));
      progress_->writes.store(fault.writes());
      return 0;
    });
  }

  // The checks after one run (see the top of the file); a filer opened
  // afterwards with no active file set begins first_fileset.
  void CheckAfter(int first_fileset) {
    Queries queries(*progress_, types_);
    const Answers before = queries.Ask(Expect::kAsFiled);
    EXPECT_TRUE(before.wrong.empty()) << Lines(before.wrong);
    const std::vector<Violation> damage = CheckRepository(0);
    if (before.statuses > 0) {
      EXPECT_FALSE(damage.empty()) << "queries met damage the checker missed";
    }

    std::unique_ptr<Filer> f;
    const int opened = Filer::Open(0, Options(), &f, first_fileset);
    // What the checker names after a kill is the step the kill cut: Open
    // completes or undoes it and continues, or refuses what it cannot
    // explain.
    const bool repaired = opened != ZEL_OK;
    if (!repaired) {
      ++continued_;
      completed_ += damage.empty() ? 0 : 1;
    } else {
      ++refused_;
      ASSERT_FALSE(damage.empty()) << "a sound repository refused: " << opened;
      ASSERT_EQ(opened, ZEL_DATA_NOT_CLEAN) << "damage taken up: " << Describe(damage);
      Repair();
      const Answers repaired = queries.Ask(Expect::kRepaired);
      EXPECT_TRUE(repaired.wrong.empty()) << "after the repair\n" << Lines(repaired.wrong);
      EXPECT_EQ(repaired.statuses, 0) << "after the repair";
      // The test's repair drops the tails held in the cache: the events
      // left are the ones queried now.
      ForgetLost();
      // The scan closed the active file set (its end is its newest event):
      // the filer begins a new one.
      ASSERT_EQ(Filer::Open(0, Options(), &f, 2), ZEL_OK) << "after the repair";
    }
    // The filer continues: two more events of each point, flushed (point 8
    // numbered as before when it has none yet).
    if (progress_->acked[1].load() == 0) f->SetSequence(kPointIds[1], kFirstNumber[1]);
    Script script(f.get(), progress_, types_);
    ASSERT_EQ(script.AddMany(2, 2), ZEL_OK);
    ASSERT_EQ(script.Flush(), ZEL_OK);
    const Answers after = queries.Ask(repaired ? Expect::kRenumbered : Expect::kAsFiled);
    EXPECT_TRUE(after.wrong.empty()) << "continued\n" << Lines(after.wrong);
    EXPECT_EQ(after.statuses, 0) << "continued";
    ASSERT_EQ(f->Close(), ZEL_OK);
    if (!repaired) {
      const std::vector<Violation> v = CheckRepository(0);
      EXPECT_TRUE(v.empty()) << "continued\n" << Describe(v);
    }
  }

  // The record scan of every mounted file set, as the archive check runs
  // it; the cache table is cleared.
  void Repair() {
    for (int fs = 0; fs < Repository(0).rep_data->fileset_count; ++fs) {
      if ((Repository(0).arc_data[fs].fileset_flags & ZEL_FILESET_MOUNTED) == 0) continue;
      const RepairOutcome r = RepairFileset(0, fs);
      EXPECT_EQ(r.status, 0) << "repair of file set " << fs;
    }
  }

  // The events the range query answers after a repair become the ones
  // acknowledged (the ones after them were lost with the cache).
  void ForgetLost() {
    FiledTypes& t = types_;
    for (int k = 0; k < kPoints; ++k) {
      kor_sample* out = nullptr;
      ASSERT_EQ(kor_build_samples(k == 0 ? t.float_type : t.bytes_type, 200, &out), 0);
      const kor_time from{kBase, 0}, to{kBase + 1000000, 0};
      int count = 0;
      ASSERT_EQ(zel_get_events(0, kPointIds[k], 0, 0, &from, &to, nullptr, 0, 4, 0, 0, 200, &count, out,
                               nullptr, 0, 0),
                0);
      progress_->acked[k].store(count);
      kor_free_sample(200, out);
    }
  }

  std::unique_ptr<TestInstance> instance_;
  FiledTypes types_;
  Progress* progress_ = nullptr;
  int continued_ = 0;  // runs after which a filer took up what was left
  int completed_ = 0;  // of them, runs whose cut step the open completed or undid
  int refused_ = 0;    // runs after which it refused, and the repair followed
};

TEST_F(CrashPointTest, EveryWriteOfAnOperationIsACrashPoint) {
  for (const Scenario& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    Fresh();
    ASSERT_EQ(RunFiler(sc, 0), 0);
    ASSERT_EQ(progress_->op_status.load(), 0);
    const int writes = progress_->writes.load();
    ASSERT_GE(writes, 2);
    CheckAfter(sc.first_fileset);
    for (int k = 1; k <= writes; ++k) {
      SCOPED_TRACE("killed before write " + std::to_string(k) + " of " + std::to_string(writes));
      Fresh();
      ASSERT_EQ(RunFiler(sc, k), 128 + SIGKILL);
      CheckAfter(sc.first_fileset);
      if (HasFatalFailure()) return;
    }
  }
  std::printf("crash points: %d runs continued (%d after completing the step cut), %d refused "
              "and repaired\n",
              continued_, completed_, refused_);
  EXPECT_GT(continued_, 0);
  EXPECT_GT(completed_, 0);
}

// Rounds of events of both points, flushes, a closed record and a shift,
// with every write from the n-th on failing (a full disk), for every n up
// to the writes of the whole run. The first failure is the status of every
// call after it, Close included; whatever was acknowledged is read back.
TEST_F(CrashPointTest, AFailedWriteIsStickyAndNothingAcknowledgedIsLost) {
  struct Run {
    int first = 0;   // the first failure
    int later = 0;   // calls after it that returned it
    int other = 0;   // calls after it that returned anything else
  };
  auto file = [&](Filer* f, Run* run) {
    Script script(f, progress_, types_);
    auto note = [&](int s) {
      if (s == ZEL_OK && run->first == 0) return;
      if (run->first == 0) {
        run->first = s;
      } else {
        ++(s == run->first ? run->later : run->other);
      }
    };
    for (int r = 0; r < 16 || (run->first != 0 && run->later < 8); ++r) {
      note(script.Add(kPointIds[0]));
      note(script.Add(kPointIds[1]));
      if (r % 4 == 3) note(script.Flush());
      if (r == 6) note(f->CloseRecord(kPointIds[0]));
      if (r == 10) note(script.Shift(1, /*gap=*/r % 2 == 0));
      if (r > 40) break;
    }
    if (run->first != 0) note(f->SetSequence(99, 5));
  };
  int total = 0;
  {
    Fresh();
    std::unique_ptr<Filer> f;
    ASSERT_EQ(Filer::Open(0, Options(), &f, 0), ZEL_OK);
    ASSERT_EQ(f->SetSequence(kPointIds[1], kFirstNumber[1]), ZEL_OK);
    Run run;
    WriteFault count(0, AtWrite::kCount);
    file(f.get(), &run);
    ASSERT_EQ(run.first, 0);
    total = count.writes();
  }
  ASSERT_GT(total, 20);
  for (int n = 1; n <= total; ++n) {
    SCOPED_TRACE("writes fail from the " + std::to_string(n) + "th of " + std::to_string(total));
    Fresh();
    std::unique_ptr<Filer> f;
    ASSERT_EQ(Filer::Open(0, Options(), &f, 0), ZEL_OK);
    ASSERT_EQ(f->SetSequence(kPointIds[1], kFirstNumber[1]), ZEL_OK);
    Run run;
    {
      WriteFault full(n, AtWrite::kFail);
      file(f.get(), &run);
      EXPECT_NE(run.first, 0);
      EXPECT_GE(run.later, 8);
      EXPECT_EQ(run.other, 0);
      EXPECT_EQ(f->Close(), run.first);
    }
    f.reset();
    CheckAfter(/*first_fileset=*/1);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zel::test
