// Readers against a writer that files as fast as it can: one writer process
// files four points (fixed-size floats and int pairs, variable-size byte
// groups, payloads inline and in arc.byte), with flushes, closed records,
// shifts with and without a gap around a ring of file sets (so old file
// sets are reused) and reopened filers that change the record size (256,
// 1024, 4096) and the cached tail (on, off). Reader processes, each with
// several threads, ask every kind of query and check every answer against
// what was filed: times, values, statuses, sequence numbers, ranges
// contiguous and complete, nothing newer than the writer had begun to
// file. No wrong answer and no failure status may come.
//
// ZEL_STRESS_SECONDS sets the length (20 seconds by default); the
// benchmark machine runs it for minutes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace zel::test {
namespace {

constexpr int kFilesets = 6;
constexpr int kPoints = 4;
constexpr int32_t kFirstPoint = 11;  // points 11 .. 14
constexpr int kReaderProcesses = 3;
constexpr int kReaderThreads = 3;
constexpr int kReaders = kReaderProcesses * kReaderThreads;
constexpr int64_t kStep = 10000;    // microseconds between events k and k + 1
constexpr int32_t kBase = 1500000000;
constexpr int kMaxSamples = 600;

int StressSeconds() {
  const char* text = std::getenv("ZEL_STRESS_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 20;
}

// ---- The filed history --------------------------------------------------------

// Event k of every point is filed at TimeOf(k), k = 1, 2, ...; its sequence
// number is k - 1.
kor_time TimeOf(int64_t k) {
  const int64_t us = k * kStep;
  return {kBase + static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000)};
}

int64_t MicrosOf(const kor_time& t) { return int64_t{t.seconds - kBase} * 1000000 + t.microseconds; }

// The event at or before t (0 when none), and the first at or after it.
int64_t AtOrBefore(const kor_time& t) {
  const int64_t us = MicrosOf(t);
  return us < 0 ? 0 : us / kStep;
}
int64_t AtOrAfter(const kor_time& t) {
  const int64_t us = MicrosOf(t);
  return us <= 0 ? 1 : (us + kStep - 1) / kStep;
}

// The k of an event time, or -1 when the time is none.
int64_t EventOf(const kor_time& t) {
  const int64_t us = MicrosOf(t);
  return us > 0 && us % kStep == 0 ? us / kStep : -1;
}

int32_t StatusOf(int64_t k) { return static_cast<int32_t>(k % 7); }
int32_t SubstatusOf(int64_t k) { return static_cast<int32_t>(k % 3); }
int PayloadLength(int64_t k) { return static_cast<int>(k % 61); }
char PayloadByte(int64_t k, int i) { return static_cast<char>((k + i) & 0x7F); }

struct Maps {
  int float_value = -1;  // point 11: the float k % 1000000
  int int_pair = -1;     // point 12: the ints k, -k (fixed layout)
  int bytes = -1;        // points 13 and 14: the int k and PayloadLength(k) bytes
};

int TypeOf(const Maps& m, int32_t point) {
  switch (point - kFirstPoint) {
    case 0: return m.float_value;
    case 1: return m.int_pair;
    default: return m.bytes;
  }
}

// Whether a sample is event k of the point, as filed.
bool IsEvent(const kor_sample& s, int32_t point, int64_t k) {
  if (!SameTime(s.time, TimeOf(k)) || s.status != StatusOf(k) || s.substatus != SubstatusOf(k)) {
    return false;
  }
  const kor_data_element& v = s.value;
  switch (point - kFirstPoint) {
    case 0:
      return v.type == KOR_TYPE_FLOAT && v.value.f == static_cast<float>(k % 1000000);
    case 1:
      return v.type == KOR_TYPE_GROUP && v.value.group[0].value.i == static_cast<int32_t>(k) &&
             v.value.group[1].value.i == -static_cast<int32_t>(k);
    default: {
      if (v.type != KOR_TYPE_GROUP) return false;
      const kor_data_element* g = v.value.group;
      const int n = PayloadLength(k);
      if (g[0].value.i != static_cast<int32_t>(k) || -g[1].count != n) return false;
      for (int i = 0; i < n; ++i) {
        if (g[1].value.bytes[i] != static_cast<signed char>(PayloadByte(k, i))) return false;
      }
      return true;
    }
  }
}

// ---- What the processes share ----------------------------------------------------

struct Tally {
  std::atomic<int64_t> queries;
  std::atomic<int64_t> events;
  std::atomic<int64_t> wrong;
  std::atomic<int64_t> failures;
  char first_problem[240];
};

struct Shared {
  // Every event up to filed is filed for every point; an event up to begun
  // may be visible; an event below floor may be gone (its file set was
  // taken again by the ring).
  std::atomic<int64_t> begun;
  std::atomic<int64_t> filed;
  std::atomic<int64_t> floor;
  std::atomic<int32_t> stop;
  std::atomic<int32_t> writer_status;
  std::atomic<int64_t> shifts, reopens, flushes, closes;
  Tally readers[kReaders];
};

// ---- The writer ----------------------------------------------------------------------

struct Phase {
  int record_size;
  int tail_size;  // 1: no cached tail, every event goes to arc.dat at once
};

constexpr Phase kPhases[] = {{256, 0}, {1024, 1}, {4096, 200}, {256, 1}, {1024, 200}, {4096, 1}};

filer::FilerOptions OptionsOf(const Phase& p) {
  filer::FilerOptions o;
  o.record_size = p.record_size;
  o.tail_size = p.tail_size;
  o.byte_file_threshold = 40;
  return o;
}

int FileOne(filer::Filer* f, const Maps& m, int32_t point, int64_t k) {
  char bytes[8 + 64];
  int length = 0;
  bool to_byte_file = false;
  switch (point - kFirstPoint) {
    case 0: {
      const float v = static_cast<float>(k % 1000000);
      std::memcpy(bytes, &v, 4);
      length = 4;
      break;
    }
    case 1:
      EncodeInt32(bytes, static_cast<int32_t>(k));
      EncodeInt32(bytes + 4, -static_cast<int32_t>(k));
      length = 8;
      break;
    default: {
      const int n = PayloadLength(k);
      EncodeInt32(bytes, static_cast<int32_t>(k));
      EncodeInt32(bytes + 4, n);
      for (int i = 0; i < n; ++i) bytes[8 + i] = PayloadByte(k, i);
      length = 8 + n;
      to_byte_file = point == kFirstPoint + 3 && k % 2 == 1;
    }
  }
  return f->AppendEncoded(point, TypeOf(m, point), TimeOf(k), StatusOf(k), SubstatusOf(k), bytes, length,
                          to_byte_file);
}

int RunWriter(Shared* shared, const Maps& maps, int seconds) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto phase_length = std::chrono::milliseconds(seconds * 1000 / 6);
  const auto shift_every = std::chrono::milliseconds(700);
  std::unique_ptr<filer::Filer> filer;
  size_t phase = 0;
  if (int s = filer::Filer::Open(0, OptionsOf(kPhases[0]), &filer); s != 0) return s;
  int active = 0;
  int64_t first_k[kFilesets] = {1, 0, 0, 0, 0, 0};
  auto last_shift = start;
  bool gap = false;
  std::mt19937 random(7);
  for (int64_t k = 1; !shared->stop.load(); ++k) {
    shared->begun.store(k);
    for (int32_t p = kFirstPoint; p < kFirstPoint + kPoints; ++p) {
      if (int s = FileOne(filer.get(), maps, p, k); s != 0) return s;
    }
    shared->filed.store(k);
    if (k % 500 == 0) {
      if (int s = filer->Flush(); s != 0) return s;
      shared->flushes.fetch_add(1);
    }
    if (k % 777 == 0) {
      if (int s = filer->CloseRecord(kFirstPoint + static_cast<int32_t>(random() % kPoints)); s != 0) {
        return s;
      }
      shared->closes.fetch_add(1);
    }
    if (k % 64 != 0) continue;
    const auto now = Clock::now();
    if (now - last_shift >= shift_every) {
      const int next = (active + 1) % kFilesets;
      // Taking the next set again drops the oldest events.
      if (first_k[next] != 0) shared->floor.store(first_k[(next + 1) % kFilesets]);
      kor_time gap_start = TimeOf(k);
      gap_start.microseconds += static_cast<int32_t>(kStep / 2);
      if (int s = filer->Shift(next, gap ? &gap_start : nullptr); s != 0) return s;
      first_k[next] = k + 1;
      active = next;
      gap = !gap;
      last_shift = now;
      shared->shifts.fetch_add(1);
    }
    if (now - start >= phase_length * static_cast<int>(phase + 1) && phase + 1 < std::size(kPhases)) {
      ++phase;
      if (int s = filer->Close(); s != 0) return s;
      filer.reset();
      if (int s = filer::Filer::Open(0, OptionsOf(kPhases[phase]), &filer); s != 0) return s;
      shared->reopens.fetch_add(1);
    }
  }
  return filer->Close();
}

// ---- The readers ------------------------------------------------------------------------

class Reader {
 public:
  Reader(Shared* shared, Tally* tally, const Maps& maps, unsigned seed)
      : shared_(shared), tally_(tally), maps_(maps), random_(seed) {}

  void Run() {
    while (!shared_->stop.load()) {
      const int32_t point = kFirstPoint + static_cast<int32_t>(random_() % kPoints);
      if (kor_build_samples(TypeOf(maps_, point), kMaxSamples, &out_) != 0) {
        Problem("cannot build samples");
        return;
      }
      for (int i = 0; i < 20 && !shared_->stop.load(); ++i) Ask(point);
      kor_free_sample(kMaxSamples, out_);
      out_ = nullptr;
    }
  }

 private:
  // The writer's progress before a query (p0, f0) and after it (begun1, f1).
  struct Window {
    int64_t p0 = 0, f0 = 0, begun1 = 0, f1 = 0;
    // The events every answer must hold: filed before, not dropped after.
    int64_t required_lo(int64_t lo) const { return std::max(lo, f1); }
  };

  void Problem(const std::string& what) {
    if (tally_->wrong.fetch_add(1) == 0) {
      std::snprintf(tally_->first_problem, sizeof tally_->first_problem, "%s", what.c_str());
    }
  }
  void Failure(const char* query, int status) {
    if (tally_->failures.fetch_add(1) == 0 && tally_->wrong.load() == 0) {
      std::snprintf(tally_->first_problem, sizeof tally_->first_problem, "%s failed with %d", query,
                    status);
    }
  }
  std::string Describe(const char* query, int32_t point, int64_t a, int64_t b, const Window& w) {
    char text[200];
    std::snprintf(text, sizeof text, "%s point %d args %lld %lld window p0 %lld f0 %lld begun1 %lld f1 %lld",
                  query, point, static_cast<long long>(a), static_cast<long long>(b),
                  static_cast<long long>(w.p0), static_cast<long long>(w.f0),
                  static_cast<long long>(w.begun1), static_cast<long long>(w.f1));
    return text;
  }

  int64_t Pick(int64_t lo, int64_t hi) {
    if (hi <= lo) return lo;
    return lo + static_cast<int64_t>(random_() % static_cast<uint64_t>(hi - lo + 1));
  }

  void Ask(int32_t point) {
    Window w;
    w.p0 = shared_->filed.load();
    w.f0 = shared_->floor.load();
    if (w.p0 < 1) return;
    // Mostly events that are there; now and then the newest edge and past it.
    const int64_t low = std::max<int64_t>(1, w.f0);
    const int64_t k = random_() % 8 == 0 ? Pick(std::max<int64_t>(1, w.p0 - 3), w.p0 + 3) : Pick(low, w.p0);
    const int kind = static_cast<int>(random_() % 8);
    tally_->queries.fetch_add(1);
    switch (kind) {
      case 0: return Range(point, k, w);
      case 1: return Exact(point, k, w);
      case 2: return Neighbour(point, k, w, 4);
      case 3: return Neighbour(point, k, w, 5);
      case 4: return Last(point, w);
      case 5: return Reverse(point, k, w);
      case 6: return FromSequence(point, k, w);
      default: return TimeSearch(point, k, w);
    }
  }

  void Finish(Window* w) {
    w->begun1 = shared_->begun.load();
    w->f1 = shared_->floor.load();
  }

  // Checks n samples ascending from out_[0] as events first, first + 1, ...
  bool Ascending(int32_t point, int n, int64_t* first) {
    if (n == 0) return true;
    *first = EventOf(out_[0].time);
    for (int i = 0; i < n; ++i) {
      if (*first < 1 || !IsEvent(out_[i], point, *first + i)) return false;
    }
    tally_->events.fetch_add(n);
    return true;
  }

  // A run [first, first + n) of a range [lo, hi] with capacity max.
  bool RangeFits(int64_t first, int n, int max, int64_t lo, int64_t hi, const Window& w) {
    const int64_t need_lo = w.required_lo(lo);
    const int64_t need_hi = std::min(hi, w.p0);
    if (n == 0) return need_lo > need_hi;
    const int64_t last = first + n - 1;
    if (first < lo || last > hi || last > w.begun1) return false;
    if (need_lo <= need_hi && first > need_lo) return false;  // required events skipped
    if (n < max && need_lo <= need_hi && last < need_hi) return false;  // cut short
    return true;
  }

  void Range(int32_t point, int64_t k, const Window& before) {
    Window w = before;
    const int64_t span = Pick(0, 400);
    // Ends on an event or between two.
    kor_time from = TimeOf(k), to = TimeOf(k + span);
    if (random_() % 2) from.microseconds += 1;
    if (random_() % 2) to.microseconds += 3;
    const int max = random_() % 4 == 0 ? 2 : static_cast<int>(Pick(2, kMaxSamples));
    int count = 0;
    const int s = zel_get_events(0, point, 0, 0, &from, &to, nullptr, 0, 4, 0, 0, max, &count, out_,
                                 nullptr, 0, 0);
    Finish(&w);
    if (s != 0) return Failure("zel_get_events", s);
    int64_t first = 0;
    if (!Ascending(point, count, &first) ||
        !RangeFits(first, count, max, AtOrAfter(from), AtOrBefore(to), w)) {
      Problem(Describe("range", point, k, span, w) + " count " + std::to_string(count) + " first " +
              std::to_string(first));
    }
  }

  void Exact(int32_t point, int64_t k, const Window& before) {
    Window w = before;
    const bool between = random_() % 4 == 0;
    kor_time t = TimeOf(k);
    if (between) t.microseconds += 3000;
    const int s = zel_get_event(0, point, &t, 1, 0, out_, nullptr, 0, 0);
    Finish(&w);
    if (s != 0) return Failure("zel_get_event exact", s);
    const bool found = out_[0].status != -7 || !SameTime(out_[0].time, t);
    bool right = true;
    if (between || k > w.begun1) {
      right = out_[0].status == -7 && SameTime(out_[0].time, t);
    } else if (found || (k >= w.f1 && k <= w.p0)) {
      right = IsEvent(out_[0], point, k);
    }
    if (!right) Problem(Describe("exact", point, k, between, w));
  }

  // The answer of a before or after query: event a, or none.
  bool Answer(int32_t point, int64_t* a) {
    if (out_[0].status == -7) {  // no filed event has that status
      *a = 0;
      return true;
    }
    *a = EventOf(out_[0].time);
    return *a >= 1 && IsEvent(out_[0], point, *a);
  }

  // Type 4 (before): the last event strictly before t. Type 5 (after): the
  // first event later than t + 1 us, or the newest when there is none.
  void Neighbour(int32_t point, int64_t k, const Window& before, int type) {
    Window w = before;
    kor_time t = TimeOf(k);
    if (random_() % 2) t.microseconds += 3000;
    const int s = zel_get_event(0, point, &t, type, 0, out_, nullptr, 0, 0);
    Finish(&w);
    if (s != 0) return Failure(type == 5 ? "zel_get_event after" : "zel_get_event before", s);
    const int64_t expected = type == 5 ? AtOrBefore({t.seconds, t.microseconds + 1}) + 1
                                       : AtOrBefore({t.seconds, t.microseconds - 1});
    int64_t a = 0;
    bool right = Answer(point, &a);
    if (right) {
      if (expected >= w.f1 && expected <= w.p0) {
        right = a == expected;
      } else if (expected > w.p0) {
        right = a >= w.p0 && a <= std::min(expected, w.begun1);
      } else if (type == 5) {
        right = a >= expected && a <= w.begun1;  // the oldest event left after t
      } else {
        right = a == 0 || a == expected;  // gone, or read before it went
      }
    }
    if (!right) Problem(Describe(type == 5 ? "after" : "before", point, k, a, w));
  }

  void Last(int32_t point, const Window& before) {
    Window w = before;
    int32_t seq = -2;
    const int s = zel_get_event_last(0, point, &seq, out_, 0);
    Finish(&w);
    if (s != 0) return Failure("zel_get_event_last", s);
    const int64_t k = int64_t{seq} + 1;
    if (k < w.p0 || k > w.begun1 || !IsEvent(out_[0], point, k)) {
      Problem(Describe("last", point, seq, EventOf(out_[0].time), w));
    } else {
      tally_->events.fetch_add(1);
    }
  }

  void Reverse(int32_t point, int64_t k, const Window& before) {
    Window w = before;
    const int64_t span = Pick(0, 300);
    const int64_t lo_k = std::max<int64_t>(1, k - span);
    kor_time newer = TimeOf(k), older = TimeOf(lo_k);
    if (random_() % 2) newer.microseconds += 3;
    const int max = static_cast<int>(Pick(1, kMaxSamples));
    int count = 0;
    const int s = zel_get_events_rev(0, point, &newer, &older, max, &count, out_);
    Finish(&w);
    if (s != 0) return Failure("zel_get_events_rev", s);
    bool right = true;
    int64_t top = 0;
    if (count > 0) {
      top = EventOf(out_[0].time);
      for (int i = 0; i < count && right; ++i) right = top - i >= 1 && IsEvent(out_[i], point, top - i);
      if (right) tally_->events.fetch_add(count);
    }
    const int64_t lo = AtOrAfter(older), hi = AtOrBefore(newer);
    const int64_t need_lo = w.required_lo(lo), need_hi = std::min(hi, w.p0);
    if (right && count == 0) right = need_lo > need_hi;
    if (right && count > 0) {
      const int64_t bottom = top - count + 1;
      right = top <= hi && top <= w.begun1 && bottom >= lo &&
              (need_lo > need_hi || (top >= need_hi && (count == max || bottom <= need_lo)));
    }
    if (!right) Problem(Describe("reverse", point, k, span, w) + " count " + std::to_string(count));
  }

  void FromSequence(int32_t point, int64_t k, const Window& before) {
    Window w = before;
    const int64_t span = Pick(0, 300);
    kor_time end = TimeOf(k + span);
    const int max = static_cast<int>(Pick(2, kMaxSamples));
    int count = 0;
    int32_t found = -2;
    const int s =
        zel_get_eventsx(0, point, static_cast<int32_t>(k - 1), &end, 0, max, &count, &found, out_, 0);
    Finish(&w);
    if (s != 0) return Failure("zel_get_eventsx", s);
    bool right = true;
    if (found == k - 1) {
      int64_t first = 0;
      right = count >= 1 && Ascending(point, count, &first) && first == k &&
              RangeFits(first, count, max, k, AtOrBefore(end), w);
    } else {
      right = count == 0 && (k > w.p0 || k < w.f1);
    }
    if (!right) Problem(Describe("from sequence", point, k, found, w) + " count " + std::to_string(count));
  }

  void TimeSearch(int32_t point, int64_t k, const Window& before) {
    Window w = before;
    kor_time t = TimeOf(k);
    if (random_() % 2) t.microseconds += 5000;
    int32_t seq = -2;
    kor_time at{0, 0};
    const int s = zel_get_timex(0, point, TypeOf(maps_, point), &t, &seq, &at, 0);
    Finish(&w);
    if (s != 0) return Failure("zel_get_timex", s);
    const int64_t expected = AtOrBefore(t);
    const int64_t a = int64_t{seq} + 1;
    bool right = a >= 1 && SameTime(at, TimeOf(a));
    if (right) {
      if (expected >= w.f1 && expected <= w.p0) {
        right = a == expected;
      } else if (expected > w.p0) {
        right = a >= w.p0 && a <= std::min(expected, w.begun1);
      } else {
        right = a <= w.f1 || a == expected;  // before the oldest event left: that one
      }
    }
    if (!right) Problem(Describe("time search", point, k, seq, w));
  }

  Shared* shared_;
  Tally* tally_;
  Maps maps_;
  std::mt19937 random_;
  kor_sample* out_ = nullptr;
};

int RunReaderProcess(Shared* shared, const Maps& maps, int process) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaderThreads; ++t) {
    const int slot = process * kReaderThreads + t;
    threads.emplace_back([=] {
      Reader reader(shared, &shared->readers[slot], maps, 1000u + static_cast<unsigned>(slot));
      reader.Run();
    });
  }
  for (std::thread& t : threads) t.join();
  return 0;
}

// ---- The test ------------------------------------------------------------------------------

InstanceSpec StressSpec() {
  InstanceSpec setup;
  setup.repos[0].filesets = kFilesets;
  setup.repos[0].cache_slots = 16;
  setup.repos[0].cache_record_size = 1024;
  setup.repos[0].fileset_size = 16 << 20;
  return setup;
}

// The engine fixture on a setup of its own, the stress maps, and the state
// shared with the child processes (in a shared mapping made before they
// are forked).
class StressFixture : public EngineFixture {
 protected:
  explicit StressFixture(const InstanceSpec& setup) : EngineFixture(setup) {}

  void SetUp() override {
    EngineFixture::SetUp();
    // Repositories past the first start unmounted too.
    for (int r = 1; r < View()->shm_header->repository_count; ++r) {
      for (int f = 0; f < Repository(r).rep_data->fileset_count; ++f) {
        Repository(r).arc_data[f].fileset_flags = 0;
      }
    }
    stress_maps_.float_value = maps_.float_value;
    stress_maps_.bytes = maps_.bytes_group;
    stress_maps_.int_pair = PutMap({1, 2, 14, 14}, Fields({{1, 4}, {2, 4}}));
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    shared_ = new (memory) Shared{};
  }

  void TearDown() override {
    if (shared_ != nullptr) munmap(shared_, sizeof(Shared));
    EngineFixture::TearDown();
  }

  Maps stress_maps_;
  Shared* shared_ = nullptr;
};

class StressTest : public StressFixture {
 protected:
  StressTest() : StressFixture(StressSpec()) {}
};

TEST_F(StressTest, ReadersAgainstAWriterGetNoWrongAnswerAndNoFailure) {
  const int seconds = StressSeconds();
  const pid_t writer = StartChild([&] {
    const int s = RunWriter(shared_, stress_maps_, seconds);
    shared_->writer_status.store(s);
    return s == 0 ? 0 : 1;
  });
  // The readers start once the writer has filed something.
  for (int i = 0; i < 5000 && shared_->filed.load() < 100; ++i) usleep(1000);
  std::vector<pid_t> readers;
  for (int p = 0; p < kReaderProcesses; ++p) {
    readers.push_back(StartChild([&, p] { return RunReaderProcess(shared_, stress_maps_, p); }));
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  shared_->stop.store(1);
  EXPECT_EQ(WaitChild(writer), 0) << "writer status " << shared_->writer_status.load();
  for (const pid_t r : readers) EXPECT_EQ(WaitChild(r), 0);

  int64_t queries = 0, events = 0, wrong = 0, failures = 0;
  for (int r = 0; r < kReaders; ++r) {
    const Tally& t = shared_->readers[r];
    queries += t.queries.load();
    events += t.events.load();
    wrong += t.wrong.load();
    failures += t.failures.load();
    if (t.wrong.load() + t.failures.load() > 0) ADD_FAILURE() << "reader " << r << ": " << t.first_problem;
  }
  std::printf("stress: %d s, %lld events per point filed, %lld shifts, %lld filers reopened, "
              "%lld queries, %lld events checked, %lld wrong, %lld failed\n",
              seconds, static_cast<long long>(shared_->filed.load()),
              static_cast<long long>(shared_->shifts.load()),
              static_cast<long long>(shared_->reopens.load()), static_cast<long long>(queries),
              static_cast<long long>(events), static_cast<long long>(wrong),
              static_cast<long long>(failures));
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(queries, 1000);
  EXPECT_GE(shared_->shifts.load(), kFilesets);  // the ring went round: sets were taken again
  EXPECT_EQ(shared_->reopens.load(), static_cast<int64_t>(std::size(kPhases)) - 1);
}

// A writer killed (SIGKILL) at a random moment, perhaps inside a change or
// the publication of an event, leaves its words odd and perhaps its lock
// held: the readers after it neither hang nor wait out the lock wait, and
// the words they depend on are even again after them. (What the writer
// left half done in the files is the archive check's to put right; each
// round uses a repository of its own.)
constexpr int kKillRounds = 12;

InstanceSpec KillSpec() {
  InstanceSpec setup;
  RepoSpec repo;
  repo.filesets = 2;
  repo.cache_slots = 8;
  repo.cache_record_size = 1024;
  repo.fileset_size = 16 << 20;
  repo.queue_size = 1024;
  setup.repos.clear();
  for (int r = 0; r < kKillRounds; ++r) {
    repo.name = "REP" + std::to_string(r + 1);
    setup.repos.push_back(repo);
  }
  return setup;
}

class WriterDeathTest : public StressFixture {
 protected:
  WriterDeathTest() : StressFixture(KillSpec()) {}
};

TEST_F(WriterDeathTest, AWriterKilledAtAnyMomentHoldsNoReaderUp) {
  zelsys_set_lock_wait(3000);
  std::mt19937 random(11);
  for (int r = 0; r < kKillRounds; ++r) {
    SCOPED_TRACE(r);
    shared_->filed.store(0);
    const pid_t writer = StartChild([&] {
      std::unique_ptr<filer::Filer> f;
      if (filer::Filer::Open(r, OptionsOf(kPhases[r % std::size(kPhases)]), &f) != 0) return 1;
      for (int64_t k = 1;; ++k) {
        for (int32_t p = kFirstPoint; p < kFirstPoint + kPoints; ++p) {
          if (FileOne(f.get(), stress_maps_, p, k) != 0) return 2;
        }
        shared_->filed.store(k);
        if (k % 50 == 0 && f->Flush() != 0) return 3;
      }
    });
    for (int i = 0; i < 5000 && shared_->filed.load() < 20; ++i) usleep(200);
    usleep(static_cast<useconds_t>(random() % 20000));
    kill(writer, SIGKILL);
    ASSERT_EQ(WaitChild(writer), 128 + SIGKILL);

    const auto start = std::chrono::steady_clock::now();
    for (int32_t p = kFirstPoint; p < kFirstPoint + kPoints; ++p) {
      kor_sample* out = nullptr;
      ASSERT_EQ(kor_build_samples(TypeOf(stress_maps_, p), 1, &out), 0);
      int32_t seq = -1;
      EXPECT_NE(zel_get_event_last(r, p, &seq, out, 0), ZEL_LOCK_FAILED) << p;
      kor_free_sample(1, out);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    const zelsys_repository_words* words = zelsys_repository_words_of(r);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(__atomic_load_n(&words->generation, __ATOMIC_ACQUIRE) & 1u, 0u);
    EXPECT_EQ(__atomic_load_n(&words->tables, __ATOMIC_ACQUIRE) & 1u, 0u);
    for (int32_t p = kFirstPoint; p < kFirstPoint + kPoints; ++p) {
      const zelsys_point_words& w = words->points[p % ZELSYS_POINT_STRIPES];
      EXPECT_EQ(__atomic_load_n(&w.records, __ATOMIC_ACQUIRE) & 1u, 0u) << p;
      EXPECT_EQ(__atomic_load_n(&w.slot, __ATOMIC_ACQUIRE) & 1u, 0u) << p;
    }
    // A lock the writer died holding is taken over at once.
    const auto before_take = std::chrono::steady_clock::now();
    ASSERT_EQ(zelsys_lock_writer(r), 0);
    EXPECT_EQ(zelsys_unlock_writer(r), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before_take, std::chrono::milliseconds(1000));
  }
  // Killed inside the publication of an event (a few stores long, so made
  // here): the slot word stays odd, the writer registered is gone.
  zelsys_repository_words* words = zelsys_repository_words_of(0);
  uint32_t& slot_word = words->points[kFirstPoint % ZELSYS_POINT_STRIPES].slot;
  __atomic_store_n(&slot_word, __atomic_load_n(&slot_word, __ATOMIC_ACQUIRE) | 1u, __ATOMIC_RELEASE);
  kor_time last{0, 0};
  int found = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zel_get_cache_hdr_t2(0, kFirstPoint, &last, &found), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(found, 1);
  EXPECT_EQ(__atomic_load_n(&slot_word, __ATOMIC_ACQUIRE) & 1u, 0u);
  zelsys_set_lock_wait(5000);
}

}  // namespace
}  // namespace zel::test
