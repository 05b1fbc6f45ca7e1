// A filer cut off at any moment is continued by the next one without loss:
// a child files a workload and dies at every write of it in turn (before
// and after the write); the cuts between two stores to the shared memory,
// which no system call separates, are made by hand.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/coding.h"
#include "archive/format.h"
#include "archiver/filer.h"
#include "connection/connection.h"
#include "connection/shared_word.h"
#include "tests/archiver/filer_fixture.h"
#include "tests/support/fault.h"
#include "tests/support/fileset_check.h"
#include "tests/support/test_env.h"

namespace zel::test {
namespace {

filer::FilerOptions SmallRecords() {
  filer::FilerOptions o;
  o.record_size = 256;          // a record switch every few events
  o.tail_size = 64;             // a flush every few events
  o.byte_file_threshold = 120;  // some payloads go to arc.byte
  // Without the archiving process's mark: its syncs cost the sweep time
  // and change nothing of what a killed process leaves.
  o.resume_empty_records = true;  // as the archiving process files
  return o;
}

// The workload: events of three points (a fixed type, a variable one and
// one with a byte array), one after the other in time, a flush now and
// then and a shift half way.
struct Step {
  int point;
  int type;
  int i;
  kor_time time;
};

std::vector<Step> Workload(const TestMaps& maps) {
  std::vector<Step> steps;
  const int types[] = {maps.float_value, maps.text, maps.bytes_group};
  for (int i = 0; i < 36; ++i) {
    for (int p = 0; p < 3; ++p) steps.push_back(Step{p + 1, types[p], i, At(i * 10 + p)});
  }
  return steps;
}

// The step's value (not inlined: GCC then takes the vector for empty and
// warns about the length prefix written into it).
[[gnu::noinline]] std::vector<char> ValueOf(const TestMaps& maps, const Step& s) {
  return ValueFor(maps, s.type, s.point, s.i);
}

// Files the steps from the front; refusals (12: filed before) are passed
// over. Half way the filer shifts to file set 2, unless it is there already.
// Returns 0 or the first other status.
int FileAll(filer::Filer& f, const TestMaps& maps, const std::vector<Step>& steps) {
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    const std::vector<char> v = ValueOf(maps, s);
    int rc = f.AppendEncoded(s.point, s.type, s.time, s.i % 5, 0, v.data(),
                             static_cast<int>(v.size()));
    if (rc != 0 && rc != ZEL_BAD_ARGUMENT) return rc;
    if (k % 25 == 24 && (rc = f.Flush()) != 0) return rc;
    if (k == steps.size() / 2 && f.active_fileset() == 0 && (rc = f.Shift(1)) != 0) return rc;
  }
  return f.Flush();
}

// Opens as the archiving process does: the active file set is continued;
// without one, a closed history goes on in file set 2 (a shift that was
// cut off) and a history without data begins in file set 1.
int OpenAsArchiver(const filer::FilerOptions& options, std::unique_ptr<filer::Filer>* f) {
  bool closed = false;
  for (int s = 0; s < Repository(0).rep_data->fileset_count; ++s) {
    const arc_data& set = Repository(0).arc_data[s];
    if ((set.fileset_flags & ZEL_FILESET_MOUNTED) == 0) continue;
    if (set.fileset_start.seconds != 0 && set.fileset_end.seconds == 0) {
      return filer::Filer::Open(0, options, f);
    }
    closed = closed || set.fileset_end.seconds != 0;
  }
  return closed ? filer::Filer::OpenContinuing(0, options, 1, f) : filer::Filer::Open(0, options, f);
}

// The events of every point read back: each step once, in order.
::testing::AssertionResult ReadsBack(const TestMaps& maps, const std::vector<Step>& steps) {
  for (int p = 1; p <= 3; ++p) {
    std::vector<const Step*> expected;
    for (const Step& s : steps) {
      if (s.point == p) expected.push_back(&s);
    }
    kor_sample* out = nullptr;
    const int capacity = static_cast<int>(expected.size()) + 4;
    if (kor_build_samples(expected[0]->type, capacity, &out) != 0) {
      return ::testing::AssertionFailure() << "build";
    }
    const kor_time start = At(0), end = At(10000);
    int got = 0;
    const int rc = zel_get_events(0, p, 0, 0, &start, &end, nullptr, 0, 4, 0, 0, capacity, &got,
                                  out, nullptr, 0, 0);
    ::testing::AssertionResult r = ::testing::AssertionSuccess();
    if (rc != 0 || got != static_cast<int>(expected.size())) {
      r = ::testing::AssertionFailure() << "point " << p << ": status " << rc << ", " << got
                                        << " events, " << expected.size() << " filed";
    }
    for (int k = 0; r && k < got; ++k) {
      if (!kor_time_eq(&out[k].time, &expected[k]->time) || out[k].status != expected[k]->i % 5) {
        r = ::testing::AssertionFailure() << "point " << p << ": event " << k << " differs";
      }
    }
    kor_free_sample(capacity, out);
    if (!r) return r;
  }
  (void)maps;
  return ::testing::AssertionSuccess();
}

// Kills the process at the nth call of pwrite or ftruncate, before the call
// or after it.
std::atomic<int> g_calls{0};
int g_nth = 0;
bool g_after = false;
kor_syscalls g_real;

void Cut() {
  if (++g_calls == g_nth && !g_after) ::kill(::getpid(), SIGKILL);
}
void CutAfter() {
  if (g_calls == g_nth && g_after) ::kill(::getpid(), SIGKILL);
}
ssize_t CuttingPwrite(int fd, const void* buf, size_t n, off_t at) {
  Cut();
  const ssize_t rc = g_real.pwrite(fd, buf, n, at);
  CutAfter();
  return rc;
}
int CuttingFtruncate(int fd, off_t length) {
  Cut();
  const int rc = g_real.ftruncate(fd, length);
  CutAfter();
  return rc;
}

class FilerRecoveryTest : public ::testing::Test {};

// The repository as a fresh instance has it: no files in its file sets,
// nothing mounted, an empty cache table.
void ResetRepository(const TestInstance& instance) {
  rep_entry& rep = Repository(0);
  for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
    for (const char* name : {"arc.dat", "arc.key", "arc.byte"}) {
      kor_removef((instance.FilesetDir(0, f) + name).c_str());
    }
    rep.arc_data[f].fileset_flags = 0;
    rep.arc_data[f].fileset_start = {0, 0};
    rep.arc_data[f].fileset_end = {0, 0};
  }
  EmptyCacheTable(rep);
}

// For every write of the workload, once cut off before it and once after
// it: the next filer opens, the workload filed again gives each event once,
// and the file sets are sound.
TEST_F(FilerRecoveryTest, EveryWriteCutOffIsContinued) {
  TestInstance instance(FilerSpec(2, 16, 1024));
  ASSERT_EQ(instance.Open(), 0);
  const TestMaps maps = DefineTestMaps();
  const std::vector<Step> steps = Workload(maps);
  int total = 0;
  {
    CallCounter pwrites(&kor_syscalls::pwrite);
    CallCounter truncates(&kor_syscalls::ftruncate);
    std::unique_ptr<filer::Filer> f;
    ASSERT_EQ(filer::Filer::Open(0, SmallRecords(), &f), 0);
    ASSERT_EQ(FileAll(*f, maps, steps), 0);
    total = pwrites.count() + truncates.count();
  }
  ASSERT_GT(total, 100);
  const int step = total > 1000 ? total / 1000 + 1 : 1;  // every write of this workload
  int cut = 0;
  for (int nth = 1; nth <= total; nth += step) {
    for (bool after : {false, true}) {
      SCOPED_TRACE(testing::Message() << "cut at write " << nth << (after ? ", after it" : ", before it"));
      ResetRepository(instance);
      const int code = RunInChild([&] {
        ScopedSyscalls table;
        g_real = table.saved();
        g_calls = 0;
        g_nth = nth;
        g_after = after;
        table.table()->pwrite = CuttingPwrite;
        table.table()->ftruncate = CuttingFtruncate;
        std::unique_ptr<filer::Filer> f;
        if (filer::Filer::Open(0, SmallRecords(), &f) != 0) return 1;
        return FileAll(*f, maps, steps) == 0 ? 0 : 2;
      });
      ASSERT_TRUE(code == 128 + SIGKILL || code == 0) << code;
      cut += code != 0;
      std::unique_ptr<filer::Filer> f;
      ASSERT_EQ(OpenAsArchiver(SmallRecords(), &f), 0);
      ASSERT_EQ(FileAll(*f, maps, steps), 0);
      ASSERT_EQ(f->active_fileset(), 1);
      ASSERT_EQ(f->Close(), 0);
      ASSERT_TRUE(ReadsBack(maps, steps));
      const std::vector<Violation> v = CheckRepository(0);
      ASSERT_TRUE(v.empty()) << Describe(v);
    }
  }
  EXPECT_GT(cut, total / step);
}

// The cuts between stores to a slot, made by hand on a filed repository:
// each leaves a state the next filer continues without loss.
TEST_F(FilerRecoveryTest, CutsBetweenSlotStoresAreContinued) {
  enum class Cut {
    kAppendBeforeTailLength,  // the event's bytes and count words, not the tail length
    kFlushBeforeUsed,         // the tail in arc.dat and tail length 0, used not moved
    kTakeBeforeUsedFlag,      // a new slot's header written, its used flag not set
    kIndexShiftHalfDone,      // the index half moved up for a new slot
    kReleaseAfterIndex,       // a slot out of the index, its header zeroed, flag still set
  };
  const struct {
    const char* name;
    Cut cut;
  } cases[] = {
      {"append before the tail length", Cut::kAppendBeforeTailLength},
      {"flush before used", Cut::kFlushBeforeUsed},
      {"take before the used flag", Cut::kTakeBeforeUsedFlag},
      {"index shift half done", Cut::kIndexShiftHalfDone},
      {"release after the index", Cut::kReleaseAfterIndex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestInstance instance(FilerSpec(2, 16, 1024));
    ASSERT_EQ(instance.Open(), 0);
    const TestMaps maps = DefineTestMaps();
    std::vector<Step> steps = Workload(maps);
    steps.resize(steps.size() - 3);  // room for one more event in point 1's record
    filer::FilerOptions options = SmallRecords();
    options.tail_size = 0;  // the whole cache record: tails stay in the slots
    // A child files and ends without closing: the slots stay as its last
    // stores left them.
    ASSERT_EQ(RunInChild([&] {
                std::unique_ptr<filer::Filer> f;
                if (filer::Filer::Open(0, options, &f) != 0) return 1;
                for (const Step& st : steps) {
                  const std::vector<char> v = ValueOf(maps, st);
                  if (f->AppendEncoded(st.point, st.type, st.time, st.i % 5, 0, v.data(),
                                       static_cast<int>(v.size())) != 0) {
                    return 2;
                  }
                }
                if (c.cut == Cut::kReleaseAfterIndex && f->CloseRecord(2) != 0) return 3;
                f.release();
                return 0;
              }),
              0);
    rep_entry& rep = Repository(0);
    const int slot = rep.cache_index[0];  // point 1's slot
    cache_slot_header& h = rep.cache_headers[slot];
    switch (c.cut) {
      case Cut::kAppendBeforeTailLength: {
        // Point 1's next event was copied into the tail and counted.
        const Step next{1, maps.float_value, 35, At(35 * 10)};
        const std::vector<char> v = ValueFor(maps, next.type, 1, next.i);
        ASSERT_LE(h.used + h.tail_length + 20, 256);
        char event[20];
        EncodeInt32(event, next.time.seconds);
        EncodeInt32(event + 4, next.time.microseconds);
        EncodeInt32(event + 8, next.i % 5);
        EncodeInt32(event + 12, 0);
        std::memcpy(event + 16, v.data(), 4);
        std::memcpy(rep.cache_data + int64_t{slot} * rep.rep_data->cache_record_size + h.tail_length,
                    event, sizeof event);
        h.event_count += 1;
        h.last_time = next.time;
        h.last_sequence += 1;
        steps.push_back(next);  // filed again below, it must arrive once
        break;
      }
      case Cut::kFlushBeforeUsed: {
        const std::string path = instance.FilesetDir(0, 0) + "arc.dat";
        const int handle = kor_openf(path.c_str(), KOR_MODE_UPDATE, 0);
        ASSERT_GE(handle, 1);
        const int64_t at = DecodeRecRefOffset(RecRef{h.own_addr_low, h.own_size_high}) + h.used;
        const uint8_t* tail = rep.cache_data + int64_t{slot} * rep.rep_data->cache_record_size;
        ASSERT_GT(h.tail_length, 0);
        ASSERT_EQ(kor_pwritef(handle, tail, h.tail_length, at), h.tail_length);
        kor_closef(handle);
        StoreWord(h.tail_length, 0);
        break;
      }
      case Cut::kTakeBeforeUsedFlag: {
        int free_slot = 0;
        while (rep.cache_slot_used[free_slot] != 0) ++free_slot;
        rep.cache_headers[free_slot] = h;
        rep.cache_headers[free_slot].point_id = 99;
        break;
      }
      case Cut::kIndexShiftHalfDone: {
        const int n = rep.cache_control->slots_in_use;
        rep.cache_index[n] = rep.cache_index[n - 1];
        rep.cache_index[n - 1] = rep.cache_index[n - 2];  // slot of the last point now hidden
        break;
      }
      case Cut::kReleaseAfterIndex: {
        // Point 2's record was closed and its slot freed but for its flag.
        const int freed = rep.cache_control->free_slot_hint;
        ASSERT_LT(freed, rep.rep_data->cache_slots);
        rep.cache_slot_used[freed] = 1;
        break;
      }
    }
    std::unique_ptr<filer::Filer> f;
    ASSERT_EQ(filer::Filer::Open(0, options, &f), 0);
    for (const Step& st : steps) {
      const std::vector<char> v = ValueOf(maps, st);
      const int rc = f->AppendEncoded(st.point, st.type, st.time, st.i % 5, 0, v.data(),
                                      static_cast<int>(v.size()));
      ASSERT_TRUE(rc == 0 || rc == ZEL_BAD_ARGUMENT) << rc;
    }
    ASSERT_EQ(f->Sync(), 0);
    ASSERT_EQ(f->Close(), 0);
    EXPECT_TRUE(ReadsBack(maps, steps));
    const std::vector<Violation> v = CheckRepository(0);
    EXPECT_TRUE(v.empty()) << Describe(v);
  }
}

}  // namespace
}  // namespace zel::test
