// Crash recovery end to end: a process that files events through the filer
// is killed by SIGKILL at a random moment, the machine "loses power" (the
// shared memory, and the cache table in it, is removed without any save),
// the system is created again and repair-and-mount runs. Every event up to
// the last flush the child reported reads back exactly once and in order,
// nothing reads back that was never filed, the file sets pass the invariant
// checker, and a new filer continues the history. Some rounds leave a cache
// file saved while the child ran, which the cache verification then merges
// where it still fits the records.
//
// ZEL_RECOVERY_ROUNDS sets the number of rounds (30 by default);
// ZEL_RECOVERY_SEED the seed of the first.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "tests/maint/check_fixture.h"

namespace zel::test {
namespace {

constexpr int kPoints = 24;        // even: floats; odd: int and bytes
constexpr int kMaxEvents = 3000;   // per round; the child then waits to be killed
constexpr int kFirstPoint = 100;

int EnvNumber(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// One event of the plan of a round.
struct Planned {
  int point = 0;
  int64_t micros = 0;  // from the base
  int bytes = 0;       // payload length (bytes points)
  bool byte_file = false;
  bool flush = false;  // a flush after it
  bool save = false;   // and a cache save after the flush
};

kor_time TimeOf(int64_t micros) {
  return {kBase + static_cast<int32_t>(micros / 1000000), static_cast<int32_t>(micros % 1000000)};
}

// The events of a round, the same in the child and in the parent: from
// the time from on, rising (the file set's start is its first event).
std::vector<Planned> Plan(unsigned seed, int64_t from) {
  std::mt19937 random(seed);
  int64_t clock = from;
  std::vector<Planned> plan;
  int until_flush = 1 + static_cast<int>(random() % 40);
  for (int i = 0; i < kMaxEvents; ++i) {
    Planned e;
    const int k = static_cast<int>(random() % kPoints);
    e.point = kFirstPoint + k;
    e.micros = clock;
    clock += 1 + static_cast<int64_t>(random() % 2000);
    if (k % 2 == 1) {
      e.bytes = 1 + static_cast<int>(random() % 60);
      e.byte_file = random() % 7 == 0;
    }
    if (--until_flush == 0) {
      e.flush = true;
      e.save = random() % 5 == 0;
      until_flush = 1 + static_cast<int>(random() % 40);
    }
    plan.push_back(e);
  }
  return plan;
}

class RecoveryTest : public CheckFixture {
 protected:
  int Type(int point) const { return (point - kFirstPoint) % 2 == 0 ? float_type_ : bytes_type_; }

  int Append(filer::Filer* f, const Planned& e) {
    const kor_time t = TimeOf(e.micros);
    if (Type(e.point) == float_type_) {
      const std::string v = FloatBytes(static_cast<float>(e.micros % 100000));
      return f->AppendEncoded(e.point, float_type_, t, 0, 0, v.data(), 4);
    }
    const std::string v = FiledTypes::BytesValue(static_cast<int32_t>(e.micros), e.bytes, static_cast<int>(e.micros));
    return f->AppendEncoded(e.point, bytes_type_, t, 1, 2, v.data(), static_cast<int>(v.size()), e.byte_file);
  }

  Event Expected(const Planned& e) {
    const kor_time t = TimeOf(e.micros);
    if (Type(e.point) == float_type_) return {t, 0, 0, FloatBytes(static_cast<float>(e.micros % 100000))};
    const std::string v = FiledTypes::BytesValue(static_cast<int32_t>(e.micros), e.bytes, static_cast<int>(e.micros));
    return {t, 1, 2, v.substr(0, 4) + v.substr(8)};
  }

  // The child: files the plan, flushing where it says and reporting the
  // number of events filed after each flush; then waits to be killed.
  [[noreturn]] void FileUntilKilled(const std::vector<Planned>& plan, int report) {
    std::unique_ptr<filer::Filer> f;
    if (filer::Filer::Open(0, SmallRecords(), &f) != 0) _exit(90);
    for (size_t i = 0; i < plan.size(); ++i) {
      if (Append(f.get(), plan[i]) != 0) _exit(91);
      if (!plan[i].flush) continue;
      if (f->Flush() != 0) _exit(92);
      kor_time written{0, 0};
      if (plan[i].save && maint::SaveCacheTable(0, &written) != 0) _exit(93);
      const int32_t n = static_cast<int32_t>(i + 1);
      if (write(report, &n, sizeof n) != sizeof n) _exit(94);
    }
    for (;;) kor_nap(1000000);
  }
};

TEST_F(RecoveryTest, PowerLossLosesAtMostTheTailsSinceTheLastFlush) {
  const int rounds = EnvNumber("ZEL_RECOVERY_ROUNDS", 30);
  const unsigned first_seed = static_cast<unsigned>(
      EnvNumber("ZEL_RECOVERY_SEED", static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x3FFFFFFF)));
  std::vector<std::vector<Event>> history(kPoints);
  for (int k = 0; k < kPoints; ++k) types_[kFirstPoint + k] = Type(kFirstPoint + k);
  int64_t clock = 1000000;
  std::mt19937 delays(first_seed);
  int64_t events_kept = 0;
  for (int round = 0; round < rounds; ++round) {
    const unsigned seed = first_seed + static_cast<unsigned>(round);
    const unsigned delay_us = delays() % 15000;
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed) + ", killed after " +
                 std::to_string(delay_us) + " us");
    const std::vector<Planned> plan = Plan(seed, clock);
    clock = plan.back().micros + 1;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = StartChild([&]() -> int {
      close(fds[0]);
      FileUntilKilled(plan, fds[1]);
    });
    close(fds[1]);
    int32_t reported = 0;
    const ssize_t got = read(fds[0], &reported, sizeof reported);
    if (got != static_cast<ssize_t>(sizeof reported)) {
      kill(child, SIGKILL);
      FAIL() << "the child ended with " << WaitChild(child);
    }
    kor_nap(static_cast<int>(delay_us));
    kill(child, SIGKILL);
    ASSERT_EQ(WaitChild(child), 128 + SIGKILL);
    for (int32_t n = 0; read(fds[0], &n, sizeof n) == sizeof n;) reported = n;
    close(fds[0]);

    Restart();
    ASSERT_EQ(RepairAll(0), 0);
    EXPECT_TRUE(CheckRepaired().empty()) << Describe(CheckRepaired());

    // Per point: what it had, then a prefix of what the plan filed for it
    // that holds at least the events up to the last reported flush.
    std::vector<std::vector<Event>> planned(kPoints);
    std::vector<size_t> flushed(kPoints, 0);
    for (size_t i = 0; i < plan.size(); ++i) {
      const int k = plan[i].point - kFirstPoint;
      planned[k].push_back(Expected(plan[i]));
      if (static_cast<int32_t>(i) < reported) flushed[k] = planned[k].size();
    }
    for (int k = 0; k < kPoints; ++k) {
      SCOPED_TRACE("point " + std::to_string(kFirstPoint + k));
      int status = 0;
      const std::vector<Event> now = ReadBack(kFirstPoint + k, &status);
      ASSERT_EQ(status, 0);
      const size_t before = history[k].size();
      ASSERT_GE(now.size(), before + flushed[k]);
      ASSERT_LE(now.size(), before + planned[k].size());
      std::vector<Event> expected = history[k];
      expected.insert(expected.end(), planned[k].begin(), planned[k].begin() + static_cast<long>(now.size() - before));
      ASSERT_EQ(now, expected);
      events_kept += static_cast<int64_t>(now.size() - before);
      history[k] = now;
    }

    // A new filer continues every point's history.
    StartFiler();
    for (int k = 0; k < kPoints; ++k) {
      Planned e;
      e.point = kFirstPoint + k;
      e.micros = clock++;
      e.bytes = 3;
      ASSERT_EQ(Append(filer_.get(), e), 0);
      history[k].push_back(Expected(e));
    }
    StopFiler();
    for (int k = 0; k < kPoints; k += 5) {
      EXPECT_EQ(ReadBack(kFirstPoint + k), history[k]) << "point " << kFirstPoint + k;
    }
  }
  RecordProperty("events_kept", static_cast<int>(events_kept));
}

}  // namespace
}  // namespace zel::test
