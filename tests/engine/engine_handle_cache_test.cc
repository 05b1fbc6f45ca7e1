// The files that queries keep open between queries (archive/handle_cache.h)
// and the reader table that replaced the per-query file locks: a change of
// the file sets between two queries of one process is always seen by the
// second; maintenance waits for a query inside the files, fails with its
// status when the query outlives the lock wait, and is never held up by a
// reader that was killed inside a query.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/support/interleave.h"
#include "zelstatus.h"

namespace zel::test {
namespace {

using Clock = std::chrono::steady_clock;

// A minimal sample buffer of one data type.
class Samples {
 public:
  Samples(int type, int n) : n_(n) { EXPECT_EQ(kor_build_samples(type, n, &samples_), 0); }
  ~Samples() { kor_free_sample(n_, samples_); }
  kor_sample* get() { return samples_; }

 private:
  int n_;
  kor_sample* samples_ = nullptr;
};

class HandleCacheTest : public EngineFixture {
 protected:
  HandleCacheTest() : EngineFixture(EngineSpec(3)) {}

  // The stored events of point 7 over all time, through the exported query
  // (the process's cached files), or {status} as a time when it fails.
  std::vector<kor_time> Events() {
    Samples out(maps_.float_value, 1000);
    const kor_time a = At(0), b = At(100000);
    int count = 0;
    const int s = zel_get_events(0, 7, 0, 0, &a, &b, nullptr, 0, 4, 0, 0, 1000, &count, out.get(),
                                 nullptr, 0, 0);
    if (s != 0) return {kor_time{s, -1}};
    std::vector<kor_time> t;
    for (int i = 0; i < count; ++i) t.push_back(out.get()[i].time);
    return t;
  }

  static std::vector<kor_time> Seconds(int from, int to) {
    std::vector<kor_time> t;
    for (int s = from; s <= to; ++s) t.push_back(At(s));
    return t;
  }

  // Mounts file set 0 again when a step left it unmounted.
  void Remount() {
    if ((fileset(0).fileset_flags & ZEL_FILESET_MOUNTED) == 0) {
      ASSERT_EQ(zel_mount_local(0, 0, 0, 0), 0);
    }
  }

  void File(int from, int to) {
    for (int s = from; s <= to; ++s) ASSERT_EQ(AddFloat(7, At(s)), 0);
  }

  // Events 1..20 in file set 0, closed by a shift without a gap; 21..30 in
  // file set 1, the active one.
  void Fill() {
    StartFiler();
    File(1, 20);
    ASSERT_EQ(filer_->Shift(1, nullptr), 0);
    File(21, 30);
    ASSERT_EQ(filer_->Flush(), 0);
  }
};

struct Change {
  const char* name;
  std::function<void(HandleCacheTest*)> make;
  std::vector<kor_time> after;
};

class ChangeTest : public HandleCacheTest, public ::testing::WithParamInterface<int> {
 public:
  static std::vector<Change> Changes();
  void DoShift(int next, const kor_time* gap) { ASSERT_EQ(filer_->Shift(next, gap), 0); }
  void FileMore(int from, int to) { File(from, to); }
  std::string Path(int f, const char* name) { return FilesetFile(f, name); }
  void Flush() { ASSERT_EQ(filer_->Flush(), 0); }
};

std::vector<kor_time> Join(std::vector<kor_time> a, const std::vector<kor_time>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Change> ChangeTest::Changes() {
  const auto s = &HandleCacheTest::Seconds;
  return {
      {"shift without a gap",
       [](HandleCacheTest* t) {
         auto* c = static_cast<ChangeTest*>(t);
         c->DoShift(2, nullptr);
         c->FileMore(31, 35);
         c->Flush();
       },
       s(1, 35)},
      {"shift with a gap",
       [](HandleCacheTest* t) {
         auto* c = static_cast<ChangeTest*>(t);
         const kor_time gap = At(40);
         c->DoShift(2, &gap);
         c->FileMore(41, 45);
         c->Flush();
       },
       Join(s(1, 30), s(41, 45))},
      {"reuse of a file set by the ring",
       [](HandleCacheTest* t) {
         auto* c = static_cast<ChangeTest*>(t);
         c->DoShift(2, nullptr);
         c->FileMore(31, 35);
         c->DoShift(0, nullptr);  // file set 0's files are made again
         c->FileMore(36, 40);
         c->Flush();
       },
       s(21, 40)},
      {"dismount",
       [](HandleCacheTest*) { ASSERT_EQ(zel_dismount_local(0, 0, 0), 0); },
       s(21, 30)},
      {"mount of an older file set",
       [](HandleCacheTest* t) {
         ASSERT_EQ(zel_dismount_local(0, 0, 0), 0);
         EXPECT_EQ(static_cast<ChangeTest*>(t)->Events(), HandleCacheTest::Seconds(21, 30));
         ASSERT_EQ(zel_mount_local(0, 0, 0, 0), 0);
       },
       s(1, 30)},
      {"key rebuild by the archive check",
       [](HandleCacheTest*) { ASSERT_EQ(zel_arcck_local(0, 0, 0, 0, 1, 0, 0, 0, 0), 0); },
       s(1, 30)},
      {"file set deleted and made again under the same path",
       [](HandleCacheTest* t) {
         // Set 1 is closed; its files replace set 0's (new files at the same
         // paths), and set 0 is mounted with them.
         auto* c = static_cast<ChangeTest*>(t);
         c->DoShift(2, nullptr);
         c->FileMore(31, 35);
         c->Flush();
         ASSERT_EQ(zel_dismount_local(0, 0, 0), 0);
         ASSERT_EQ(zel_dismount_local(0, 1, 0), 0);
         for (const char* name : {"arc.dat", "arc.key", "arc.byte"}) {
           ASSERT_EQ(unlink(c->Path(0, name).c_str()), 0);
           std::filesystem::copy_file(c->Path(1, name), c->Path(0, name));
         }
         ASSERT_EQ(zel_mount_local(0, 0, 0, 0), 0);
       },
       s(21, 35)},
  };
}

TEST_P(ChangeTest, TheSecondQueryAnswersFromTheNewState) {
  const Change c = Changes()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(c.name);
  Fill();
  ASSERT_EQ(Events(), Seconds(1, 30));  // the files are in the cache now
  c.make(this);
  EXPECT_EQ(Events(), c.after);
  EXPECT_EQ(Events(), c.after);  // and stay right from the cache
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeTest, ::testing::Range(0, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string name;
                           for (const char* p = ChangeTest::Changes()[static_cast<size_t>(info.param)].name;
                                *p != '\0'; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// ---- Maintenance and readers inside a query ---------------------------------------

// A query held inside its files: the reader thread runs it, and the query
// stops right after its first record read (ReadStop) for `hold`.
class HeldQuery {
 public:
  HeldQuery(HandleCacheTest* t, std::function<std::vector<kor_time>()> query, std::chrono::milliseconds hold)
      : stop_([](const FileRead& r) { return r.file == "arc.dat"; },
              [this, hold] {
                inside_.store(true);
                std::this_thread::sleep_for(hold);
                left_at_.store(Clock::now().time_since_epoch().count());
              }) {
    static_cast<void>(t);
    thread_ = std::thread([this, query] { answer_ = query(); });
    while (!inside_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HeldQuery() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // When the query went on (the epoch while it is still held).
  Clock::time_point left_at() const { return Clock::time_point(Clock::duration(left_at_.load())); }
  const std::vector<kor_time>& answer() const { return answer_; }

 private:
  ReadStop stop_;
  std::atomic<bool> inside_{false};
  std::atomic<Clock::rep> left_at_{0};
  std::vector<kor_time> answer_;
  std::thread thread_;
};

TEST_F(HandleCacheTest, MaintenanceWaitsForAQueryAndGoesOnRightAfterIt) {
  Fill();
  ASSERT_EQ(filer_->Shift(2, nullptr), 0);
  File(31, 35);
  ASSERT_EQ(filer_->Flush(), 0);
  struct Case {
    const char* what;
    std::function<int()> step;
    int timeout_status;
  };
  const Case cases[] = {
      {"archive check", [] { return zel_arcck_local(0, 0, 0, 0, 1, 0, 0, 0, 0); }, ZEL_DATA_WRITE_LOCK},
      {"dismount", [] { return zel_dismount_local(0, 0, 0); }, ZEL_LOCK_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Remount();
    ASSERT_EQ(Events(), Seconds(1, 35));
    {
      // Inside for 300 ms, within the lock wait: the step waits, then goes on.
      HeldQuery held(this, [this] { return Events(); }, std::chrono::milliseconds(300));
      const int status = c.step();
      const Clock::time_point done = Clock::now();
      held.Join();
      EXPECT_EQ(status, 0);
      EXPECT_GE(done, held.left_at());
      // Right after: well inside the lock wait of 5 s (slow under sanitizers).
      EXPECT_LT(done - held.left_at(), std::chrono::milliseconds(2000));
      // The held query was made again after the step's change: its answer
      // is of one moment, with file set 0 or without it.
      EXPECT_TRUE(held.answer() == Seconds(1, 35) || held.answer() == Seconds(21, 35));
    }
    Remount();
    ASSERT_EQ(Events(), Seconds(1, 35));
    {
      // Inside past a lock wait of 100 ms: the step fails with its status
      // before the query ends.
      zelsys_set_lock_wait(100);
      HeldQuery held(this, [this] { return Events(); }, std::chrono::milliseconds(1500));
      EXPECT_EQ(c.step(), c.timeout_status);
      EXPECT_EQ(held.left_at(), Clock::time_point{});
      held.Join();
      zelsys_set_lock_wait(5000);
      EXPECT_EQ(held.answer(), Seconds(1, 35));
    }
    zelsys_lock_state state{};
    ASSERT_EQ(zelsys_lock_query(ZELSYS_LOCK_WRITER, 0, &state), 0);
    EXPECT_EQ(state.depth, 0);
  }
}

// A reader process killed at a random moment of its queries, many times:
// its slot is taken back, and maintenance goes on at once.
TEST_F(HandleCacheTest, AReaderKilledInsideAQueryNeverHoldsMaintenanceUp) {
  Fill();
  ASSERT_EQ(filer_->Shift(2, nullptr), 0);
  File(31, 35);
  ASSERT_EQ(filer_->Flush(), 0);
  const char* env = std::getenv("ZEL_KILL_ROUNDS");
  const int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 40;
  std::mt19937 random(20261225);
  zelsys_set_lock_wait(2000);
  int killed_inside = 0;
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = StartChild([this] {
      for (;;) {
        if (Events().size() != 35) return 1;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
    // The child's slot, looked at as it was when the child died.
    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
    const int slots = zelsys_reader_count();
    for (int i = 0; i < slots; ++i) {
      const zelsys_reader_words* w = zelsys_reader_words_at(i);
      zelsys_reader_holder holder{};
      if (w != nullptr && (__atomic_load_n(&w->query, __ATOMIC_ACQUIRE) & 1u) != 0 &&
          zelsys_reader_slot(i, nullptr, &holder) == 0) {
        ++killed_inside;
      }
    }
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(zel_dismount_local(0, 0, 0), 0) << "round " << round;
    ASSERT_EQ(zel_mount_local(0, 0, 0, 0), 0) << "round " << round;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000)) << "round " << round;
  }
  zelsys_set_lock_wait(5000);
  EXPECT_GT(killed_inside, 0);
  EXPECT_EQ(Events(), Seconds(1, 35));
}

}  // namespace
}  // namespace zel::test
