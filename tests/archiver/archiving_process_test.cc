// The archiving process (zelarchd) as users run it: a real process filing
// what producers put with zel_put_value, killed at random moments, asked to
// shift, pause, resume, save its cache and stop, and the system stopped and
// started around it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/file_io.h"
#include "archive/format.h"
#include "archiver/queue_consumer.h"
#include "connection/connection.h"
#include "connection/locks.h"
#include "connection/shared_word.h"
#include "platform/winsvc/winsvc.h"
#include "archiver/zelarchd/archiving_process.h"
#include "tests/support/archiver_run.h"
#include "tests/support/fault.h"
#include "tests/support/fileset_check.h"
#include "tests/support/sample_values.h"
#include "tests/support/test_env.h"
#include "write/kor_file.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

using test::ArchiverRun;
using test::InstanceSpec;
using test::TestInstance;

constexpr int32_t kBase = 1766300400;  // the first value's second
constexpr int kPoints = 24;            // 1 .. 20 floats, 21 .. 24 byte arrays
constexpr int kFirstBytesPoint = 21;

uint32_t Ms() { return host::tick_count_ms(); }

// ---- The values of the producers: value i is a function of i ---------------

int PointOf(int64_t i) { return static_cast<int>(i % kPoints) + 1; }
kor_time TimeOf(int64_t i) {
  return kor_time{kBase + static_cast<int32_t>(i / 1000), static_cast<int32_t>(i % 1000) * 1000};
}
int32_t StatusOf(int64_t i) { return i % 5 == 0 ? 2 : 0; }
// Mostly short arrays, one in 97 longer than the byte file threshold.
int BytesLengthOf(int64_t i) { return i % 97 == 0 ? 1100 + static_cast<int>(i % 300) : static_cast<int>(i % 50); }
unsigned char ByteOf(int64_t i, int k) { return static_cast<unsigned char>((i + k) & 0xFF); }

struct Types {
  int floats = -1;
  int bytes = -1;
};

Types DefineTypes() { return Types{test::DefineMap({15}), test::DefineMap({52, 0})}; }

// Puts values [from, to) with zel_put_value, `batch` under one take of the
// event-queue lock, napping pace_us after each batch; a progress file
// (may be empty) gets "next-index tick-ms" after each batch. 0, or the
// first failing status as a positive code.
int Produce(const Types& types, int64_t from, int64_t to, int batch, int pace_us,
            const std::string& progress) {
  std::FILE* out = progress.empty() ? nullptr : std::fopen(progress.c_str(), "w");
  std::vector<unsigned char> bytes(2000);
  for (int64_t i = from; i < to;) {
    if (zel_lock_rep_queue_all() != 0) return 1;
    for (int n = 0; n < batch && i < to; ++n, ++i) {
      kor_sample s{};
      s.time = TimeOf(i);
      s.status = StatusOf(i);
      if (PointOf(i) < kFirstBytesPoint) {
        s.data_type = types.floats;
        s.value.type = KOR_TYPE_FLOAT;
        s.value.count = 1;
        s.value.value.f = static_cast<float>(i) * 0.25f;
      } else {
        s.data_type = types.bytes;
        const int length = BytesLengthOf(i);
        for (int k = 0; k < length; ++k) bytes[k] = ByteOf(i, k);
        s.value = kor_data_element{52, length, {}};
        s.value.value.p = bytes.data();
      }
      if (const int rc = zel_put_value(0, PointOf(i), 0, nullptr, &s, 0); rc != 0) {
        zel_unlock_rep_queue_all();
        return 2;
      }
    }
    if (zel_unlock_rep_queue_all() != 0) return 3;
    if (out != nullptr) {
      std::fprintf(out, "%lld %u\n", static_cast<long long>(i), Ms());
      std::fflush(out);
    }
    if (pace_us > 0) kor_nap(pace_us);
  }
  if (out != nullptr) std::fclose(out);
  return 0;
}

// Point p's stored values from the first value's second to a little past
// the count-th value's, read with zel_get_events into `capacity` samples of
// its type.
class PointValues {
 public:
  PointValues(const Types& types, int p, int64_t count, int capacity) : capacity_(capacity) {
    const int type = p < kFirstBytesPoint ? types.floats : types.bytes;
    if (kor_build_samples(type, capacity, &out_) != 0) return;
    const kor_time start{kBase, 0};
    const kor_time end{kBase + static_cast<int32_t>(count / 1000) + 2, 0};
    status_ = zel_get_events(0, p, 0, 0, &start, &end, nullptr, 0, 4, 0, 0, capacity, &got_, out_,
                             nullptr, 0, 0);
  }
  ~PointValues() {
    if (out_ != nullptr) kor_free_sample(capacity_, out_);
  }
  PointValues(const PointValues&) = delete;
  PointValues& operator=(const PointValues&) = delete;

  bool built() const { return out_ != nullptr; }
  int status() const { return status_; }
  int got() const { return got_; }
  const kor_sample& operator[](int k) const { return out_[k]; }

 private:
  int capacity_;
  kor_sample* out_ = nullptr;
  int status_ = 0;
  int got_ = 0;
};

// Whether s (of point p) is value i: its time, status and value.
bool IsValue(const kor_sample& s, int p, int64_t i) {
  const kor_time t = TimeOf(i);
  bool same = s.time.seconds == t.seconds && s.time.microseconds == t.microseconds && s.status == StatusOf(i);
  if (same && p < kFirstBytesPoint) same = s.value.value.f == static_cast<float>(i) * 0.25f;
  if (same && p >= kFirstBytesPoint) {
    const int length = BytesLengthOf(i);
    same = (s.value.count == length || s.value.count == -length);
    for (int b = 0; same && b < length; ++b) {
      same = static_cast<unsigned char>(s.value.value.bytes[b]) == ByteOf(i, b);
    }
  }
  return same;
}

// Reads every point back through zel_get_events and checks what comes
// back: each point's values in order, each once, every value i below
// `required` among them and none at or above `allowed` (default: required,
// so exactly the values below it).
::testing::AssertionResult ReadsBack(const Types& types, int64_t required, int64_t allowed = -1) {
  if (allowed < required) allowed = required;
  const int64_t count = allowed;
  for (int p = 1; p <= kPoints; ++p) {
    std::vector<int64_t> expected;
    for (int64_t i = p - 1; i < count; i += kPoints) expected.push_back(i);
    size_t must = 0;
    while (must < expected.size() && expected[must] < required) ++must;
    const PointValues read(types, p, count, static_cast<int>(expected.size()) + 8);
    if (!read.built()) return ::testing::AssertionFailure() << "build";
    const int got = read.got();
    if (read.status() != 0 && !(read.status() == -1 && got == 0 && expected.empty())) {
      return ::testing::AssertionFailure() << "point " << p << ": zel_get_events " << read.status();
    }
    if (got < static_cast<int>(must) || got > static_cast<int>(expected.size())) {
      return ::testing::AssertionFailure() << "point " << p << ": " << got << " values read back, "
                                           << must << " to " << expected.size() << " expected";
    }
    for (int k = 0; k < got; ++k) {
      if (!IsValue(read[k], p, expected[k])) {
        return ::testing::AssertionFailure() << "point " << p << ": value " << k << " is not value "
                                             << expected[k] << " (time " << read[k].time.seconds << "."
                                             << read[k].time.microseconds << ")";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

bool QueueEmpty(int r) {
  EventQueueLock lock;
  const queue_control& q = *Repository(r).queue_control;
  return lock.ok() && q.queue_state == ZEL_QUEUE_NORMAL && q.queue_read == q.queue_write;
}

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const uint32_t begin = Ms();
  while (!done()) {
    if (Ms() - begin > static_cast<uint32_t>(timeout_ms)) return false;
    kor_nap(2000);
  }
  return true;
}

// Asks for a cache save and waits for the answer: the archiving process
// has then finished a round (a shift that the last values made is done).
bool CacheSaved(int r) {
  arc_control& c = *Repository(r).arc_control;
  int32_t count = 0;
  {
    ArcControlLock lock(r);
    if (!lock.ok()) return false;
    count = c.cache_save_count;
    StoreWord(c.cache_save_request, 1);
  }
  return WaitUntil([&] { return LoadWord(c.cache_save_request) == 0; }, 10000) &&
         LoadWord(c.cache_save_count) == count + 1 && LoadWord(c.cache_save_result) == 0;
}

// Waits until the queue is empty and the archiving process is done with it.
bool Settled(int r) { return WaitUntil([r] { return QueueEmpty(r); }, 10000) && CacheSaved(r); }

int ActiveFileset(int r) {
  ArchivesLock lock(r, 1);
  const rep_entry& rep = Repository(r);
  for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
    const arc_data& s = rep.arc_data[f];
    if ((s.fileset_flags & ZEL_FILESET_MOUNTED) != 0 && s.fileset_start.seconds != 0 &&
        s.fileset_end.seconds == 0) {
      return f;
    }
  }
  return -1;
}

DataFileHeader HeaderOf(const TestInstance& instance, int f) {
  DataFileHeader h;
  const KorFile file((instance.FilesetDir(0, f) + "arc.dat").c_str(), KOR_MODE_READ, 0);
  if (file.ok()) ReadStructAt(file.handle(), 0, &h);
  return h;
}

CacheFileHeader CacheHeaderOf(const TestInstance& instance) {
  CacheFileHeader h;
  h.state = -1;
  const KorFile file((instance.RepDir(0) + "cache.dat").c_str(), KOR_MODE_READ, 0);
  if (file.ok()) ReadCacheFileHeader(file.handle(), &h);
  return h;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The kills of the crash test: ZEL_ARCHIVER_KILLS, default 30.
int Kills() {
  const char* text = std::getenv("ZEL_ARCHIVER_KILLS");
  return text != nullptr ? std::max(1, std::atoi(text)) : 30;
}

// A repository of many small file sets, so that the values pass through
// several shifts (enough of them that the ring is not used up by the crash
// test's values); records of 1024 bytes.
InstanceSpec ManySets() {
  InstanceSpec setup;
  test::RepoSpec& r = setup.repos[0];
  r.filesets = std::max(12, Kills() / 3 + 4);
  r.fileset_size = 600000;
  r.cache_slots = 64;
  r.cache_record_size = 1024;
  r.queue_size = 65536;
  return setup;
}

class ArchivingProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
    types_ = DefineTypes();
    ASSERT_GT(types_.floats, 0);
    ASSERT_GT(types_.bytes, 0);
  }

  std::unique_ptr<ArchiverRun> Archiver(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--record-size", "1024"});
    return std::make_unique<ArchiverRun>(ZELARCHD_PROGRAM, instance_.dir(), 0, options,
                                         instance_.dir() + "/archiver.log");
  }

  TestInstance instance_{ManySets()};
  Types types_;
};

// zelarchd killed with SIGKILL at random moments while a producer puts
// values, and started again each time: every value for which zel_put_value
// returned 0 reads back once, in order, and the file sets are sound. The
// queue and the cached tails live in the shared memory, which outlives the
// process. ZEL_ARCHIVER_KILLS sets another number of kills (default 30).
TEST_F(ArchivingProcessTest, KilledAtRandomMomentsLosesNothing) {
  const int kills = Kills();
  const int64_t count = 1600LL * kills;
  const uint32_t seed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto archiver = Archiver({"--flush-interval", "20"});
  ASSERT_TRUE(archiver->Start()) << archiver->LogText();
  const Types types = types_;
  const pid_t producer =
      test::StartChild([&types, count] { return Produce(types, 0, count, 40, 5000, ""); });
  for (int k = 0; k < kills; ++k) {
    kor_nap(static_cast<int>(2000 + rng() % 250000));
    archiver->Kill();
    if (rng() % 4 == 0) kor_nap(static_cast<int>(rng() % 100000));  // the queue piles up meanwhile
    ASSERT_TRUE(archiver->Start()) << "start after kill " << k + 1 << ":\n" << archiver->LogText();
  }
  ASSERT_EQ(test::WaitChild(producer), 0);
  ASSERT_TRUE(WaitUntil([] { return QueueEmpty(0); }, 30000)) << archiver->LogText();
  ASSERT_EQ(archiver->Terminate(), 0) << archiver->LogText();
  EXPECT_TRUE(ReadsBack(types_, count)) << archiver->LogText();
  EXPECT_EQ(test::Describe(test::CheckRepository(0)), "");
  const std::string log = archiver->LogText();
  EXPECT_EQ(Count(log, "started (pid"), kills + 1);
  EXPECT_GE(Count(log, "(file set full"), 1) << "the values pass through shifts";
  EXPECT_EQ(Count(log, "error:"), 0) << log;
}

// Values of every type code through the archiving process, across an
// automatic shift, a requested shift, a pause and resume, a dismount and a
// cache save request; all read back at the end.
TEST_F(ArchivingProcessTest, EveryTypeCodeAcrossShiftsPauseDismountAndCacheSave) {
  const std::vector<std::vector<short>> descriptions = {
      {11}, {12}, {13}, {14}, {15}, {16}, {17},
      {51, 0}, {52, 0}, {53, 0}, {54, 0}, {55, 0}, {56, 0}, {57, 0},
      {58, 1}, {58, 7}, {58, 32}, {59, 10}, {60, 6},
      {1, 2, 54, 3, 54, 3}, {1, 3, 58, 3, 58, 7, 14}, {1, 4, 11, 53, 0, 16, 60, 5},
  };
  const int points = static_cast<int>(descriptions.size());
  std::vector<int> types;
  for (const auto& d : descriptions) types.push_back(test::DefineMap(d));
  constexpr int kRounds = 6, kPerRound = 60;
  std::vector<kor_sample*> in(points, nullptr);
  for (int p = 0; p < points; ++p) {
    ASSERT_GT(types[p], 0);
    ASSERT_EQ(kor_build_samples(types[p], kRounds * kPerRound, &in[p]), 0);
  }
  std::mt19937 rng(7);
  // Round k queues values k * kPerRound .. of every point (time-ordered across points).
  auto put_round = [&](int round) {
    ASSERT_EQ(zel_lock_rep_queue_all(), 0);
    for (int i = round * kPerRound; i < (round + 1) * kPerRound; ++i) {
      for (int p = 0; p < points; ++p) {
        kor_sample& s = in[p][i];
        int pos = 0;
        test::Fill(&s.value, descriptions[p].data(), &pos, &rng);
        s.time = kor_time{kBase + i, p * 1000};
        s.status = static_cast<int32_t>(rng() % 7);
        s.substatus = static_cast<int32_t>(rng() % 3) - 1;
        ASSERT_EQ(zel_put_value(0, p + 1, 0, nullptr, &s, 0), 0);
      }
    }
    ASSERT_EQ(zel_unlock_rep_queue_all(), 0);
  };
  arc_control& c = *Repository(0).arc_control;
  // A requested shift, answered; a pause, acknowledged.
  auto shift = [&] {
    ASSERT_EQ(zel_shift_local(0), 0);
    ASSERT_TRUE(WaitUntil([&] { return LoadWord(c.shift_request) == 0; }, 10000));
  };
  auto pause = [&] {
    ASSERT_EQ(zel_pause_local(0), 0);
    ASSERT_TRUE(WaitUntil([&] { return LoadWord(c.pause_ack) != 0; }, 10000));
  };
  // A file set of 330 kB shifts after some 60 kB of records: automatic
  // shifts come with the rounds.
  for (int f = 0; f < Repository(0).rep_data->fileset_count; ++f) Repository(0).arc_data[f].fileset_size = 330000;
  auto archiver = Archiver();
  ASSERT_TRUE(archiver->Start()) << archiver->LogText();

  put_round(0);
  ASSERT_TRUE(Settled(0));
  // A requested shift.
  const int before = ActiveFileset(0);
  ASSERT_NO_FATAL_FAILURE(shift());
  EXPECT_NE(ActiveFileset(0), before);
  EXPECT_NE(ActiveFileset(0), -1);

  // A pause: the file sets are closed cleanly and the cache saved at once;
  // what is queued meanwhile waits for the resume.
  put_round(1);
  ASSERT_TRUE(Settled(0));
  ASSERT_NO_FATAL_FAILURE(pause());
  EXPECT_EQ(LoadWord(c.pause_ack), 1);
  const int active = ActiveFileset(0);
  const DataFileHeader closed = HeaderOf(instance_, active);
  const CacheFileHeader cache = CacheHeaderOf(instance_);
  EXPECT_EQ(closed.state, 0);
  EXPECT_TRUE(kor_time_eq(&closed.close_time, &cache.write_time));
  EXPECT_EQ(cache.fileset_index, active);
  EXPECT_EQ(test::Describe(test::CheckRepository(0)), "") << "a paused repository is sound";
  put_round(2);
  kor_nap(100000);
  EXPECT_FALSE(QueueEmpty(0)) << "nothing is filed while paused";
  ASSERT_EQ(zel_process_local(0), 0);
  ASSERT_TRUE(Settled(0));
  EXPECT_EQ(LoadWord(c.pause_ack), 0);
  EXPECT_EQ(HeaderOf(instance_, ActiveFileset(0)).state, kDataOpen) << "marked open again";

  // A dismount: the active file set of a running repository is refused; an
  // unused one dismounted with exclusion (while the process is paused, so
  // that no shift is under way) is passed over by the shifts after it.
  EXPECT_EQ(zel_dismount_local(0, ActiveFileset(0), 0), ZEL_ACTIVE_FILESET);
  ASSERT_NO_FATAL_FAILURE(pause());
  const int n = Repository(0).rep_data->fileset_count;
  const int skipped = (ActiveFileset(0) + 1) % n;
  ASSERT_EQ(zel_dismount_local(0, skipped, 1), 0);
  ASSERT_EQ(zel_process_local(0), 0);
  ASSERT_NO_FATAL_FAILURE(shift());
  EXPECT_NE(ActiveFileset(0), skipped);
  EXPECT_NE(ActiveFileset(0), -1);

  // A cache save request is answered: count advanced, result 0, cache.dat
  // written for the active file set.
  put_round(3);
  ASSERT_TRUE(Settled(0));
  const int32_t saves = LoadWord(c.cache_save_count);
  int result = 99;
  ASSERT_EQ(zel_save_cache_local(0, 1000, &result), 0);  // the request and its answer
  EXPECT_EQ(result, 0);
  EXPECT_EQ(LoadWord(c.cache_save_count), saves + 1);
  EXPECT_EQ(CacheHeaderOf(instance_).fileset_index, ActiveFileset(0));

  put_round(4);
  put_round(5);
  ASSERT_TRUE(WaitUntil([] { return QueueEmpty(0); }, 10000));
  ASSERT_EQ(archiver->Terminate(), 0) << archiver->LogText();
  EXPECT_EQ(test::Describe(test::CheckRepository(0)), "");
  EXPECT_EQ(Repository(0).arc_data[skipped].fileset_flags, ZEL_FILESET_NO_REUSE);

  for (int p = 0; p < points; ++p) {
    SCOPED_TRACE(testing::Message() << "point " << p + 1 << " type code " << descriptions[p][0]);
    const int total = kRounds * kPerRound;
    kor_sample* out = nullptr;
    ASSERT_EQ(kor_build_samples(types[p], total + 1, &out), 0);
    const kor_time start{kBase, 0}, end{kBase + total, 0};
    int got = 0;
    ASSERT_EQ(zel_get_events(0, p + 1, 0, 0, &start, &end, nullptr, 0, 4, 0, 0, total + 1, &got,
                             out, nullptr, 0, 0),
              0);
    ASSERT_EQ(got, total);
    for (int i = 0; i < total; ++i) {
      ASSERT_EQ(out[i].time.seconds, in[p][i].time.seconds) << i;
      ASSERT_EQ(out[i].time.microseconds, in[p][i].time.microseconds) << i;
      ASSERT_EQ(out[i].status, in[p][i].status) << i;
      ASSERT_EQ(out[i].substatus, in[p][i].substatus) << i;
      ASSERT_TRUE(test::Same(in[p][i].value, out[i].value)) << i;
    }
    kor_free_sample(total + 1, out);
    kor_free_sample(kRounds * kPerRound, in[p]);
  }
  const std::string log = archiver->LogText();
  for (const char* line : {"started (pid", "(requested,", "(file set full,",
                           "paused (pause requested): file sets closed cleanly, cache saved",
                           "resumed", "cache saved on request", "stopped: "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
}


// A clean stop: the file sets' headers say closed cleanly and the active
// one's close time is the cache file's write time; values put meanwhile go
// to save.dat with the system stop; the next system start mounts the file
// sets and takes the saved cache as it is (nothing to repair), and every
// value reads back once.
TEST_F(ArchivingProcessTest, CleanStopAndStartLoseNothingAndNeedNoRepair) {
  auto archiver = Archiver();
  ASSERT_TRUE(archiver->Start()) << archiver->LogText();
  ASSERT_EQ(Produce(types_, 0, 9600, 48, 0, ""), 0);
  ASSERT_TRUE(Settled(0));
  ASSERT_EQ(archiver->Terminate(), 0) << archiver->LogText();
  const int active = ActiveFileset(0);
  ASSERT_GE(active, 0);
  for (int f = 0; f < Repository(0).rep_data->fileset_count; ++f) {
    if (Repository(0).arc_data[f].fileset_start.seconds != 0) {
      EXPECT_EQ(HeaderOf(instance_, f).state, 0) << f;
    }
  }
  const DataFileHeader header = HeaderOf(instance_, active);
  const CacheFileHeader cache = CacheHeaderOf(instance_);
  EXPECT_EQ(cache.fileset_index, active);
  EXPECT_GT(header.close_time.seconds, 0);
  EXPECT_TRUE(kor_time_eq(&header.close_time, &cache.write_time));
  EXPECT_EQ(cache.point_count, LoadWord(Repository(0).cache_control->slots_in_use));
  EXPECT_EQ(test::Describe(test::CheckRepository(0)), "");

  ASSERT_EQ(Produce(types_, 9600, 12000, 48, 0, ""), 0);
  int saved = 0;
  ASSERT_EQ(zel_stop_system(&saved), 0);
  EXPECT_GT(saved, 0) << "what the ring holds goes to save.dat, what spilled stays in event.dat";

  const char* const options[] = {"--record-size", "1024", nullptr};
  int started = 0;
  char* report = nullptr;
  ASSERT_EQ(zel_start_system(ZELARCHD_PROGRAM, options, &started, &report), 0);
  ASSERT_NE(report, nullptr);
  const std::string text = report;
  std::free(report);
  EXPECT_EQ(started, 1);
  // The saved cache was taken up as it was (a verification would have
  // emptied the table): nothing needed repair.
  ASSERT_GT(cache.point_count, 0);
  EXPECT_NE(text.find("file set " + std::to_string(active + 1) + " active, " +
                      std::to_string(cache.point_count) + " points in the cache"),
            std::string::npos) << text;
  ASSERT_EQ(instance_.Open(), 0);
  ASSERT_TRUE(Settled(0));
  EXPECT_TRUE(ReadsBack(types_, 12000));
  int stopped = 0, not_clean = 0;
  ASSERT_EQ(zel_stop_archivers(30000, &stopped, &not_clean), 0);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(not_clean, 0);
  EXPECT_EQ(test::Describe(test::CheckRepository(0)), "");
  ASSERT_EQ(zel_stop_system(&saved), 0);
  EXPECT_EQ(saved, 0);
  const std::string log = test::ReadFile(instance_.dir() + "/log/REP1.log").value_or("");
  EXPECT_EQ(Count(log, "file sets closed cleanly, cache saved"), 1) << log;
}

// An archiving process killed, and the system stopped after it without
// another: the stop says so, and the next start repairs the file set it
// left open (repair-and-mount) before the new archiving process continues
// it. Every value on disk before the kill (the cache save request syncs)
// reads back, once.
TEST_F(ArchivingProcessTest, KilledArchiverLeavesItsFilesetToTheNextStartsRepair) {
  auto archiver = Archiver();
  ASSERT_TRUE(archiver->Start()) << archiver->LogText();
  ASSERT_EQ(zel_shift_local(0), 0);  // nothing to shift yet: the request is answered all the same
  ASSERT_TRUE(WaitUntil([] { return LoadWord(Repository(0).arc_control->shift_request) == 0; }, 10000));
  ASSERT_EQ(ActiveFileset(0), -1) << "nothing filed, nothing shifted";
  ASSERT_EQ(Produce(types_, 0, 2400, 48, 0, ""), 0);
  ASSERT_TRUE(Settled(0));
  ASSERT_EQ(zel_shift_local(0), 0);
  ASSERT_TRUE(WaitUntil([] { return LoadWord(Repository(0).arc_control->shift_request) == 0; }, 10000));
  ASSERT_EQ(Produce(types_, 2400, 4800, 48, 0, ""), 0);
  ASSERT_TRUE(Settled(0));
  archiver->Kill();
  EXPECT_EQ(HeaderOf(instance_, 1).state, kDataOpen);
  int stopped = 0, not_clean = 0;
  ASSERT_EQ(zel_stop_archivers(5000, &stopped, &not_clean), 0);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(not_clean, 1);
  int saved = 0;
  ASSERT_EQ(zel_stop_system(&saved), 0);
  const char* const options[] = {"--record-size", "1024", nullptr};
  int started = -1;
  char* report = nullptr;
  ASSERT_EQ(zel_start_system(ZELARCHD_PROGRAM, options, &started, &report), 0);
  EXPECT_EQ(started, 1);
  ASSERT_NE(report, nullptr);
  const std::string text = report;
  std::free(report);
  EXPECT_NE(text.find("file sets 1 mounted; file set 2 active"), std::string::npos) << text;
  ASSERT_EQ(instance_.Open(), 0);
  ASSERT_TRUE(Settled(0));
  EXPECT_TRUE(ReadsBack(types_, 4800));
  ASSERT_EQ(Produce(types_, 4800, 6000, 48, 0, ""), 0);
  ASSERT_TRUE(Settled(0));
  EXPECT_TRUE(ReadsBack(types_, 6000)) << "the history goes on";
  ASSERT_EQ(zel_stop_archivers(30000, &stopped, &not_clean), 0);
  EXPECT_EQ(test::Describe(test::CheckRepository(0)), "");
}

// A power loss: the archiving process and the producer are killed and the
// shared memory is lost without any save. After the start with
// repair-and-mount, every value acknowledged earlier than the documented
// bound before the loss reads back, each once; what is lost is at most
// what was put within the bound.
TEST_F(ArchivingProcessTest, PowerLossLosesAtMostTheFlushInterval) {
  constexpr int kFlushMs = 200;
  constexpr int kBoundMs = kFlushMs + 100;  // docs/archiver.md, "Durability"
  auto archiver = Archiver({"--flush-interval", std::to_string(kFlushMs)});
  ASSERT_TRUE(archiver->Start()) << archiver->LogText();
  const Types types = types_;
  const std::string progress = instance_.dir() + "/progress";
  const pid_t producer = test::StartChild(
      [&types, &progress] { return Produce(types, 0, 1000000, 40, 5000, progress); });
  kor_nap(1500000);
  ::kill(producer, SIGKILL);
  archiver->Kill();
  const uint32_t lost_at = Ms();
  test::WaitChild(producer);
  // The acknowledged values and when: "next-index tick" after each batch.
  int64_t acked = 0, required = 0;
  for (std::FILE* in = std::fopen(progress.c_str(), "r"); in != nullptr;) {
    long long next = 0;
    unsigned tick = 0;
    if (std::fscanf(in, "%lld %u", &next, &tick) != 2) {
      std::fclose(in);
      break;
    }
    acked = next;
    if (lost_at - tick >= static_cast<uint32_t>(kBoundMs)) required = next;
  }
  ASSERT_GT(required, 0);
  zel_close();
  ASSERT_EQ(zelsys_remove_instance(), 0);
  int started = 0;
  ASSERT_EQ(zel_start_system(ZELARCHD_PROGRAM, nullptr, &started, nullptr), 0);
  ASSERT_EQ(instance_.Open(), 0);
  ASSERT_TRUE(Settled(0));
  EXPECT_TRUE(ReadsBack(types_, required, acked));
  int stopped = 0, not_clean = 0;
  ASSERT_EQ(zel_stop_archivers(30000, &stopped, &not_clean), 0);
  EXPECT_EQ(not_clean, 0);
  // Records the killed process had just begun, none of whose events reached
  // the disk, stay in the data file without a key entry (the scan of the
  // repair leaves a record without a good event where it is); nothing else
  // may be out of place.
  std::vector<test::Violation> left;
  std::vector<std::string> unkeyed;
  for (const test::Violation& v : test::CheckRepository(0)) {
    if (v.kind == "key.missing") {
      unkeyed.push_back(v.detail.substr(v.detail.find("record at ") + 10));
    } else {
      left.push_back(v);
    }
  }
  std::erase_if(left, [&](const test::Violation& v) {
    if (v.kind != "cache.missing") return false;
    const std::string at = v.detail.substr(v.detail.find("record at ") + 10);
    return std::any_of(unkeyed.begin(), unkeyed.end(), [&](const std::string& u) {
      return at.rfind(u.substr(0, u.find(' ')) + " ", 0) == 0;
    });
  });
  EXPECT_EQ(test::Describe(left), "");
}


// The archiving loop in a child process with a fault injected, its log in
// the instance's directory; 0 after a clean stop.
int RunArchivingLoop(const TestInstance& instance) {
  zel_close();  // the parent's connection; the loop makes its own
  archiver::Settings settings;
  settings.system_dir = instance.dir();
  settings.repository = "1";
  settings.flush_interval_ms = 50;
  settings.record_size = 1024;
  settings.log_file = instance.dir() + "/archiver.log";
  return archiver::ArchivingProcess(settings).Run();
}

// A write that fails while the values are filed: the failure is logged with
// its status and text, nothing of it is taken from the queue, and the
// process opens its file sets again and files on: every value once.
TEST_F(ArchivingProcessTest, FailedWriteIsLoggedAndFiledAgainWithoutLoss) {
  ASSERT_EQ(Produce(types_, 0, 2400, 48, 0, ""), 0);
  const TestInstance& instance = instance_;
  const pid_t child = test::StartChild([&instance] {
    test::ScopedFault fault(&kor_syscalls::pwrite, 40, ENOSPC);
    return RunArchivingLoop(instance);
  });
  ASSERT_TRUE(Settled(0)) << test::ReadFile(instance_.dir() + "/archiver.log").value_or("");
  ASSERT_EQ(zel_stop_local(0), 0);
  EXPECT_EQ(test::WaitChild(child), 0);
  const std::string log = test::ReadFile(instance_.dir() + "/archiver.log").value_or("");
  EXPECT_EQ(Count(log, "error: "), 1) << log;
  EXPECT_TRUE(log.find("status -1022: Cannot write archive data file") != std::string::npos ||
              log.find("status -1012: Cannot write archive key file") != std::string::npos)
      << log;
  EXPECT_NE(log.find("file sets open again"), std::string::npos) << log;
  EXPECT_TRUE(ReadsBack(types_, 2400));
  EXPECT_EQ(test::Describe(test::CheckRepository(0)), "");
}

// A cache file that cannot be written: a cache save request is answered
// with the status, a pause is acknowledged with 2 and leaves the file set
// marked open, and the stop ends with 1; the values are all there.
TEST_F(ArchivingProcessTest, FailedCacheSaveIsAnsweredAndLeavesTheMark) {
  const TestInstance& instance = instance_;
  const pid_t child = test::StartChild([&instance] {
    test::ScopedFault fault(&kor_syscalls::rename, 1, EIO, test::Repeat::kFromThenOn);
    return RunArchivingLoop(instance);
  });
  arc_control& c = *Repository(0).arc_control;
  ASSERT_TRUE(WaitUntil([&] { return LoadWord(c.archiver_state) == ZEL_ARCHIVER_FILING; }, 10000));
  ASSERT_EQ(Produce(types_, 0, 480, 48, 0, ""), 0);
  ASSERT_TRUE(WaitUntil([] { return QueueEmpty(0); }, 10000));
  EXPECT_FALSE(CacheSaved(0));
  EXPECT_EQ(LoadWord(c.cache_save_result), ZEL_CACHE_WRITE);
  ASSERT_EQ(zel_pause_local(0), 0);
  ASSERT_TRUE(WaitUntil([&] { return LoadWord(c.pause_ack) != 0; }, 10000));
  EXPECT_EQ(LoadWord(c.pause_ack), 2);
  EXPECT_EQ(HeaderOf(instance_, ActiveFileset(0)).state, kDataOpen);
  EXPECT_FALSE(test::ReadFile(instance_.RepDir(0) + "cache.dat").has_value());
  for (const auto& entry : std::filesystem::directory_iterator(instance_.RepDir(0))) {
    EXPECT_NE(entry.path().filename().string().rfind("cache.dat.tmp", 0), 0u) << "left behind";
  }
  ASSERT_EQ(zel_process_local(0), 0);
  ASSERT_EQ(zel_stop_local(0), 0);
  EXPECT_EQ(test::WaitChild(child), 1);
  const std::string log = test::ReadFile(instance_.dir() + "/archiver.log").value_or("");
  EXPECT_NE(log.find("error: cache save on request: status -1042: Cannot write cache table file"),
            std::string::npos) << log;
  EXPECT_NE(log.find("error: stop: the file sets were not closed cleanly"), std::string::npos) << log;
  EXPECT_TRUE(ReadsBack(types_, 480));
}


// Cuts of the archiving loop at a counted write.
int g_pwrite_counted = 0;  // the writes the cut counts so far
int g_pwrite_cut = 0;      // the one it cuts
kor_syscalls g_real_calls;

// zelarchd started on what a killed archiving loop left: it files the rest
// of the queue, stops cleanly, and every one of the count values reads back
// once from sound files.
void NextStartFilesEverything(const TestInstance& instance, const Types& types, int64_t count) {
  ArchiverRun archiver(ZELARCHD_PROGRAM, instance.dir(), 0, {"--record-size", "1024"},
                       instance.dir() + "/archiver2.log");
  ASSERT_TRUE(archiver.Start()) << archiver.LogText();
  ASSERT_TRUE(Settled(0)) << archiver.LogText();
  ASSERT_EQ(archiver.Terminate(), 0) << archiver.LogText();
  EXPECT_TRUE(ReadsBack(types, count));
  EXPECT_EQ(test::Describe(test::CheckRepository(0)), "");
}

// For k = 1 .. cuts: count values queued in a new repository, the archiving
// loop run on them in a child whose writes go through pwrite with its k-th
// counted write cut, then NextStartFilesEverything.
void CutEachAndStartAgain(int64_t count, int cuts, ssize_t (*pwrite)(int, const void*, size_t, off_t)) {
  for (int k = 1; k <= cuts; ++k) {
    SCOPED_TRACE(testing::Message() << "cut at counted write " << k);
    TestInstance instance(ManySets());
    ASSERT_EQ(instance.status(), 0);
    ASSERT_EQ(instance.Open(), 0);
    const Types types = DefineTypes();
    ASSERT_EQ(Produce(types, 0, count, 48, 0, ""), 0);
    const int code = test::RunInChild([&instance, k, pwrite] {
      test::ScopedSyscalls table;
      g_real_calls = table.saved();
      g_pwrite_counted = 0;
      g_pwrite_cut = k;
      table.table()->pwrite = pwrite;
      return RunArchivingLoop(instance);
    });
    ASSERT_EQ(code, 128 + SIGKILL) << "no write was cut";
    NextStartFilesEverything(instance, types, count);
  }
}

bool IsKeyFile(int fd) {
  char link[64];
  char target[512];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const std::string path(target);
  return path.size() >= 7 && path.compare(path.size() - 7, 7, "arc.key") == 0;
}

// The archiving loop killed just after its k-th write to a key file, for
// the first writes of its record starts: a start cut after its key entry
// and before its first event (which is in the cache, not a write) leaves
// an active record without events, whose event the queue still holds. The
// next zelarchd starts on every such state and files every value once.
ssize_t KillingPwrite(int fd, const void* buf, size_t n, off_t at) {
  const ssize_t rc = g_real_calls.pwrite(fd, buf, n, at);
  if (IsKeyFile(fd) && ++g_pwrite_counted == g_pwrite_cut) ::kill(::getpid(), SIGKILL);
  return rc;
}

TEST(ArchivingProcessCut, KilledAfterEachKeyWriteOfItsRecordStartsLosesNothing) {
  CutEachAndStartAgain(480, 8, KillingPwrite);  // 20 values of each point: one record each
}

// The archiving loop killed inside a key node write, as the kernel cuts a
// write when a SIGKILL comes between two pages: the node's bytes up to the
// first page boundary are new, the rest old. Only writes whose boundary
// falls among the node's entries are cut (the rest of them would tear
// nothing that matters): the m-th such write, for the first few, which are
// record starts' inserts and closes' updates of a leaf with many entries.
// The journal in the shared memory lets the next zelarchd complete the
// write: every value once, and the files as sound as an uncut run leaves.
ssize_t TearingPwrite(int fd, const void* buf, size_t n, off_t at) {
  if (n == static_cast<size_t>(kKeyNodeLength) && IsKeyFile(fd)) {
    int32_t count = 0;
    std::memcpy(&count, static_cast<const char*>(buf) + 4, sizeof count);
    const int64_t boundary = 4096 - at % 4096;  // the first page ends here in the node
    const int64_t entries_end = 8 + int64_t{count} * 36;
    if (boundary > 8 && boundary < entries_end && ++g_pwrite_counted == g_pwrite_cut) {
      g_real_calls.pwrite(fd, buf, static_cast<size_t>(boundary), at);
      ::kill(::getpid(), SIGKILL);
    }
  }
  return g_real_calls.pwrite(fd, buf, n, at);
}

TEST(ArchivingProcessCut, KilledInsideAKeyNodeWriteLosesNothing) {
  CutEachAndStartAgain(12000, 6, TearingPwrite);  // 500 values of each point: many records each
}

// The archiving loop killed around each step that makes a file set's files
// (an open that creates or truncates, a truncation) once its values pass
// through a ring of three file sets a second time: each step of the first
// two reuses of a file set, and of the filing after them, cut before or
// after it, and the next zelarchd goes on. What a reuse drops is the oldest
// file set's values; what reads back is, per point, every value from some
// value on, once and in order, and the newest values all.
int g_structural_calls = 0;
int g_key_creations = 0;
int g_cut_at = 0;
bool g_cut_after = false;
constexpr int kFirstReuse = 4;  // the fourth file set made in a ring of three

bool IsFilesetFile(const char* path) { return path != nullptr && std::strstr(path, "/arc.") != nullptr; }

void StructuralCall(bool after) {
  if (after == g_cut_after && g_structural_calls == g_cut_at) ::kill(::getpid(), SIGKILL);
}

int CuttingOpen(const char* path, int flags, mode_t mode) {
  const size_t length = path != nullptr ? std::strlen(path) : 0;
  if ((flags & O_CREAT) != 0 && length >= 8 && std::strcmp(path + length - 8, "/arc.key") == 0) {
    ++g_key_creations;
  }
  const bool counted = g_key_creations >= kFirstReuse && IsFilesetFile(path) &&
                       (flags & (O_CREAT | O_TRUNC)) != 0;
  if (counted) {
    ++g_structural_calls;
    StructuralCall(false);
  }
  const int fd = g_real_calls.open(path, flags, mode);
  if (counted) StructuralCall(true);
  return fd;
}

int CuttingTruncate(int fd, off_t length) {
  char link[64];
  char target[512];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  target[n > 0 ? n : 0] = '\0';
  const bool counted = g_key_creations >= kFirstReuse && IsFilesetFile(target);
  if (counted) {
    ++g_structural_calls;
    StructuralCall(false);
  }
  const int rc = g_real_calls.ftruncate(fd, length);
  if (counted) StructuralCall(true);
  return rc;
}

InstanceSpec SmallRing() {
  InstanceSpec setup = ManySets();
  setup.repos[0].filesets = 3;
  setup.repos[0].fileset_size = 160000;
  return setup;
}

// Per point, the values read back are values i0, i0 + kPoints, ... up to the
// last one below count, for some i0 (what a reused file set dropped comes
// first), each once and in order.
::testing::AssertionResult ReadsBackNewest(const Types& types, int64_t count) {
  for (int p = 1; p <= kPoints; ++p) {
    const PointValues read(types, p, count, static_cast<int>(count / kPoints) + 8);
    if (!read.built()) return ::testing::AssertionFailure() << "build";
    if (read.status() != 0 || read.got() == 0) {
      return ::testing::AssertionFailure() << "point " << p << ": zel_get_events " << read.status() << ", "
                                           << read.got();
    }
    int64_t last = (count - 1) - (count - 1 - (p - 1)) % kPoints;  // the point's newest value
    for (int k = read.got() - 1; k >= 0; --k, last -= kPoints) {
      if (!IsValue(read[k], p, last)) {
        return ::testing::AssertionFailure() << "point " << p << ": value " << k << " of " << read.got()
                                             << " is not value " << last;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(ArchivingProcessCut, KilledAroundEachStepOfFilesetReuseGoesOn) {
  constexpr int64_t kCount = 30000;
  constexpr int64_t kChunk = 2000;  // a shift every few chunks
  // Steps 1 .. 12 by default (the first two reuses); ZEL_REUSE_STEPS=N
  // sweeps N of them (the filing after the reuses: its growth of arc.dat,
  // the later shifts).
  const char* steps_text = std::getenv("ZEL_REUSE_STEPS");
  const int steps = steps_text != nullptr ? std::max(1, std::atoi(steps_text)) : 12;
  int cuts = 0;
  for (bool after : {false, true}) {
    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE(testing::Message() << "killed " << (after ? "after" : "before") << " step " << k);
      TestInstance instance(SmallRing());
      ASSERT_EQ(instance.status(), 0);
      ASSERT_EQ(instance.Open(), 0);
      const Types types = DefineTypes();
      const pid_t child = test::StartChild([&instance, k, after] {
        test::ScopedSyscalls table;
        g_real_calls = table.saved();
        g_structural_calls = 0;
        g_key_creations = 0;
        g_cut_at = k;
        g_cut_after = after;
        table.table()->open = CuttingOpen;
        table.table()->ftruncate = CuttingTruncate;
        return RunArchivingLoop(instance);
      });
      // Chunks of values, each filed before the next: until the loop dies
      // at its k-th step, or past its last step, all of them.
      int64_t next = 0;
      bool died = false;
      int status = 0;
      while (next < kCount && !died) {
        ASSERT_EQ(Produce(types, next, next + kChunk, 48, 0, ""), 0);
        next += kChunk;
        ASSERT_TRUE(WaitUntil([&] {
          died = ::waitpid(child, &status, WNOHANG) == child;
          return died || QueueEmpty(0);
        }, 20000));
      }
      const bool saved = died || CacheSaved(0);
      died = died || ::waitpid(child, &status, WNOHANG) == child;
      if (!died) {
        ASSERT_TRUE(saved);
        ASSERT_EQ(zel_stop_local(0), 0);
        EXPECT_EQ(test::WaitChild(child), 0);
        EXPECT_TRUE(ReadsBackNewest(types, kCount));
        EXPECT_NE(Repository(0).arc_data[0].fileset_start.seconds, kBase) << "the ring was used up";
        break;
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      ++cuts;
      ArchiverRun archiver(ZELARCHD_PROGRAM, instance.dir(), 0, {"--record-size", "1024"},
                           instance.dir() + "/archiver2.log");
      ASSERT_TRUE(archiver.Start()) << archiver.LogText();
      for (; next < kCount; next += kChunk) {
        ASSERT_EQ(Produce(types, next, next + kChunk, 48, 0, ""), 0);
        ASSERT_TRUE(WaitUntil([] { return QueueEmpty(0); }, 20000)) << archiver.LogText();
      }
      ASSERT_TRUE(Settled(0)) << archiver.LogText();
      ASSERT_EQ(archiver.Terminate(), 0) << archiver.LogText();
      EXPECT_TRUE(ReadsBackNewest(types, kCount)) << archiver.LogText();
      EXPECT_EQ(test::Describe(test::CheckRepository(0)), "") << archiver.LogText();
    }
  }
  EXPECT_GE(cuts, 20) << "shifts that reuse a file set were met";
}

// zelarchd killed at random moments while its values pass through a ring
// of three file sets several times: each start goes on, and what reads
// back at the end is every point's newest values, once and in order.
TEST(ArchivingProcessRing, KilledAtRandomMomentsInASmallRingKeepsTheNewest) {
  const int kills = Kills();
  const int64_t count = 1600LL * kills;
  const uint32_t seed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  TestInstance instance(SmallRing());
  ASSERT_EQ(instance.status(), 0);
  ASSERT_EQ(instance.Open(), 0);
  const Types types = DefineTypes();
  ArchiverRun archiver(ZELARCHD_PROGRAM, instance.dir(), 0,
                       {"--record-size", "1024", "--flush-interval", "20"},
                       instance.dir() + "/archiver.log");
  ASSERT_TRUE(archiver.Start()) << archiver.LogText();
  const pid_t producer =
      test::StartChild([&types, count] { return Produce(types, 0, count, 40, 5000, ""); });
  for (int k = 0; k < kills; ++k) {
    kor_nap(static_cast<int>(2000 + rng() % 250000));
    archiver.Kill();
    if (rng() % 4 == 0) kor_nap(static_cast<int>(rng() % 100000));
    ASSERT_TRUE(archiver.Start()) << "start after kill " << k + 1 << ":\n" << archiver.LogText();
  }
  ASSERT_EQ(test::WaitChild(producer), 0);
  ASSERT_TRUE(WaitUntil([] { return QueueEmpty(0); }, 30000)) << archiver.LogText();
  ASSERT_EQ(archiver.Terminate(), 0) << archiver.LogText();
  EXPECT_TRUE(ReadsBackNewest(types, count)) << archiver.LogText();
  EXPECT_EQ(test::Describe(test::CheckRepository(0)), "");
  const std::string log = archiver.LogText();
  EXPECT_GE(Count(log, "(file set full"), 4) << "the ring is used more than once";
  EXPECT_EQ(Count(log, "error:"), 0) << log;
}

// The system's memory removed under a running zelarchd without a stop (its
// creator closed it, a test ended): no stop request can come any more. A
// filing process ends at once with exit code 1 and leaves its file sets
// open (state 2) for repair-and-mount, writing nothing from the removed
// memory; a paused one ends as at a stop, its file sets closed cleanly.
TEST(ArchivingProcessRemoved, RemovedMemoryEndsTheArchivingProcess) {
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "filing");
    TestInstance instance(ManySets());
    ASSERT_EQ(instance.status(), 0);
    ASSERT_EQ(instance.Open(), 0);
    const Types types = DefineTypes();
    ArchiverRun archiver(ZELARCHD_PROGRAM, instance.dir(), 0, {"--record-size", "1024"},
                         instance.dir() + "/archiver.log");
    ASSERT_TRUE(archiver.Start()) << archiver.LogText();
    ASSERT_EQ(Produce(types, 0, 480, 48, 0, ""), 0);
    ASSERT_TRUE(Settled(0)) << archiver.LogText();
    const int active = ActiveFileset(0);
    if (paused) {
      ASSERT_EQ(zel_pause_local(0), 0);
      ASSERT_TRUE(WaitUntil([] { return LoadWord(Repository(0).arc_control->pause_ack) != 0; }, 10000));
    }
    ASSERT_EQ(zelsys_remove_instance(), 0);
    EXPECT_EQ(archiver.Wait(10000), paused ? 0 : 1) << archiver.LogText();
    const std::string log = archiver.LogText();
    EXPECT_EQ(log.find("memory was removed without a stop") != std::string::npos, !paused) << log;
    EXPECT_EQ(HeaderOf(instance, active).state, paused ? 0 : kDataOpen);
  }
}

// A stop files everything that was queued when it came, however much: here
// far more than one round of the consumer takes (the queue spilled to
// event.dat while no archiving process ran).
TEST(ArchivingProcessStop, FilesEverythingQueuedAtTheStop) {
  InstanceSpec setup;
  setup.repos[0].cache_slots = 64;
  setup.repos[0].queue_size = 65536;
  TestInstance instance(setup);
  ASSERT_EQ(instance.status(), 0);
  ASSERT_EQ(instance.Open(), 0);
  const Types types = DefineTypes();
  constexpr int64_t kCount = 400000;
  ASSERT_EQ(Produce(types, 0, kCount, 1000, 0, ""), 0);
  EXPECT_GT(LoadWord(Repository(0).queue_control->disk_write), 2 * filer::kPeekBlockBytes);
  ArchiverRun archiver(ZELARCHD_PROGRAM, instance.dir(), 0, {}, instance.dir() + "/archiver.log");
  ASSERT_TRUE(archiver.Start()) << archiver.LogText();
  ASSERT_EQ(archiver.Terminate(), 0) << archiver.LogText();
  EXPECT_TRUE(QueueEmpty(0));
  EXPECT_TRUE(ReadsBack(types, kCount));
}

}  // namespace
}  // namespace zel
