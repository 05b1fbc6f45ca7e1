// The zel_get_events dispatcher, and what every query leaves behind when it
// fails: its documented status, and no file, file lock or named lock held
// (a missing key file, an archives lock held by another process, a damaged
// record, and every open, read and lock call failing in turn). Queries in
// several threads at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive/handle_cache.h"
#include "connection/lock_tags.h"
#include "tests/query/query_fixture.h"
#include "tests/support/fault.h"

namespace zel::test {
namespace {

// Files a known set of events in two file sets and keeps a table of queries as closures, which the
// tests run again under changing conditions: undisturbed, without a key file, under a foreign
// lock, with a damaged record, with failing system calls and from several threads. RunChecked
// starts a query with an empty handle cache and compares the open descriptors before and after it.
// The expected statuses are matched to the queries by position, so adding or moving an entry in
// Queries means changing those tables too. The event times below decide which queries touch which
// record and file set.
constexpr int kPoint = 7;   // 10 .. 300 in file set 0, 400 .. 500 in file set 1
constexpr int kOld = 8;     // 10 .. 100 in file set 0 only
constexpr int kText = 9;    // text events, every third in arc.byte, in both file sets
constexpr int kManual = 10; // ints: child 1 holds -60 every other event

// Holds the events, the table of queries and the helpers that run it. The helpers that use ASSERT
// return void, as the macro demands, and a failure in them ends the helper but not the test.
class EventsTest : public QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    // Point 7 has to be filed first for its records to lead the file. Nine events fit a record (10
    // .. 90, 100 .. 180 and so on), so 30 events take four.
    File(kPoint, Series(10, 30));  // four records of point 7 come first in arc.dat
    File(kOld, Series(10, 10));
    // Texts lie at 15, 35, 55 and so on; 15, 75 and 135 divide by 3 and get the length 300 that
    // sends them to arc.byte.
    for (int s = 15; s < 300; s += 20) FileText(kText, s, 0, s % 3 == 0 ? 300 : 0);
    // Seconds 12, 52 and 92 leave 12 when divided by 40 and get -60; 32 and 72 get 1.
    for (int s = 12; s < 300; s += 20) FileInts(kManual, s, 0, s % 40 == 12 ? -60 : 1);
    const kor_time gap = At(400);
    // The shift has to come between the two rounds of filing: what follows lands in file set 1,
    // which begins at 400. Point 8 gets nothing more, so its last event has to be looked for in
    // file set 0.
    Shift(1, &gap);
    File(kPoint, Series(400, 11));
    for (int s = 415; s < 500; s += 20) FileText(kText, s, 1, s % 3 == 0 ? 300 : 0);
  }

  // The closure returns the status of the call and writes its count or sequence number through the
  // pointer.
  struct Query {
    const char* name;
    std::function<int(QueryFixture*, int* count)> run;
  };

  // A query of each kind that reads from file set 0 (and most from both).
  std::vector<Query> Queries() {
    // The map numbers are copied into locals so that the closures can capture them by value; they
    // are run after this function has returned.
    const int float_type = maps_.float_value, text_type = maps_.text, ints_type = maps_.ints;
    auto event = [float_type](int type, int seconds) {
      // A single-event query has no count of its own, so the closure reports 0 and the callers can
      // treat the queries alike.
      return [float_type, type, seconds](QueryFixture*, int* count) {
        Samples out(float_type, 1);
        const kor_time t = At(seconds);
        *count = 0;
        return zel_get_event(0, kPoint, &t, type, 0, out.get(), nullptr, 0, 0);
      };
    };
    // Room for 100 is ample: 5 .. 450 holds 36 events of point 7, 30 in file set 0 and 6 in file
    // set 1. For type 10 the flags argument is an element index and not a set of flags.
    auto range = [](int point, int data_type, int type, uint32_t flags, int from, int to) {
      return [=](QueryFixture*, int* count) {
        Samples out(data_type, 100);
        const kor_time a = At(from), b = At(to);
        return zel_get_events(0, point, 0, 0, &a, &b, nullptr, 0, type, flags, 0, 100, count,
                              out.get(), nullptr, 0, 0);
      };
    };
    // The order matters to the tests below: MissingKeyFile changes entry 2 and DamagedRecord lists
    // a status for each position.
    return {
        {"event exact", event(1, 150)},
        {"event interpolated", event(2, 155)},
        {"event before", event(4, 405)},
        {"event after", event(5, 295)},
        {"event last", [float_type](QueryFixture*, int* count) {
           Samples out(float_type, 1);
           return zel_get_event_last(0, kOld, count, out.get(), 0);
         }},
        {"stored events", range(kPoint, float_type, 4, 0, 5, 450)},
        {"stored events with flags", range(kPoint, float_type, 4, 0x1F, 200, 420)},
        {"stored events before the range", range(kPoint, float_type, 4, 0x8, 150, 420)},
        {"stored texts", range(kText, text_type, 4, 0, 5, 450)},
        {"manual entries", range(kManual, ints_type, 10, 1, 5, 300)},
        {"newest first", [float_type](QueryFixture*, int* count) {
           Samples out(float_type, 100);
           const kor_time newer = At(450), older = At(5);
           return zel_get_events_rev(0, kPoint, &newer, &older, 100, count, out.get());
         }},
        {"newest first, texts", [text_type](QueryFixture*, int* count) {
           Samples out(text_type, 100);
           const kor_time newer = At(450), older = At(5);
           return zel_get_events_rev(0, kText, &newer, &older, 100, count, out.get());
         }},
        {"from a sequence number", [float_type](QueryFixture*, int* count) {
           Samples out(float_type, 100);
           int found = 0;
           const kor_time end = At(450);
           return zel_get_eventsx(0, kPoint, 3, &end, 0, 100, count, &found, out.get(), 0);
         }},
        {"sequence at a time", [float_type](QueryFixture*, int* count) {
           kor_time t = At(155), found{0, 0};
           return zel_get_timex(0, kPoint, float_type, &t, count, &found, 0);
         }},
    };
  }

  // Runs a query as the first of a process (nothing in its handle cache)
  // and checks that it left nothing behind but what the cache keeps.
  int RunChecked(const Query& q, int* count, const std::string& where) {
    // Without this a descriptor cached by an earlier query could spare the open that a test wants
    // to see fail.
    ReleaseHandleCache();
    const int fds = OpenDescriptors();
    const int s = q.run(this, count);
    // The cache may keep files open after a query. Emptying it first means that a descriptor still
    // above the old number was left open by the query itself.
    ReleaseHandleCache();
    EXPECT_EQ(OpenDescriptors(), fds) << where << ": " << q.name << " left a descriptor open";
    ExpectNothingHeld(where + ": " + q.name);
    return s;
  }

  // The offset in arc.dat of file set 0 of the k-th record of a point
  // (records are back to back from 131072, all 256 bytes).
  int64_t RecordOffset(int point, int k) {
    // A file that cannot be read becomes an empty string, so the loop does not run and the failure
    // below is reported.
    const std::string data = ReadFile(FilesetFile(0, "arc.dat")).value_or("");
    for (size_t at = 131072; at + 256 <= data.size(); at += 256) {
      int32_t id = 0;
      std::memcpy(&id, data.data() + at + 12, 4);
      // k goes down only when the point matches, because && stops at a different id. With k = 1
      // the first record of the point is passed over and the second returned.
      if (id == point && k-- == 0) return static_cast<int64_t>(at);
    }
    // ASSERT cannot be used in a function that returns a value, so the failure is added by hand
    // and -1 returned.
    ADD_FAILURE() << "no record " << k << " of point " << point;
    return -1;
  }

  // Rewrites the file with one bit of one byte inverted, so the byte is sure to differ; a second
  // call with the same offset restores it.
  void FlipByte(const std::string& path, int64_t offset) {
    std::string data = ReadFile(path).value_or("");
    ASSERT_LT(static_cast<size_t>(offset), data.size());
    data[offset] = static_cast<char>(data[offset] ^ 0x40);
    ASSERT_TRUE(WriteFile(path, data));
  }

  // Checks a table of expected statuses for the queries of Queries().
  void ExpectStatuses(const std::vector<int>& want, const std::string& where) {
    // The sizes have to agree before want is indexed by the position of the query.
    const std::vector<Query> queries = Queries();
    ASSERT_EQ(queries.size(), want.size());
    for (size_t i = 0; i < queries.size(); ++i) {
      int count = -5;
      EXPECT_EQ(RunChecked(queries[i], &count, where), want[i]) << where << ": " << queries[i].name;
    }
  }
};

TEST_F(EventsTest, DispatcherChecks) {
  struct Case {
    const char* name;
    int type;
    uint32_t flags;
    int max;
    int status;
  };
  // Types 4 and 10 accept a nonzero flags argument here, and 2 is the smallest max accepted. The
  // first five rows and type 5 differ from a plain call in the flags, so a type that is otherwise
  // valid is still refused with them.
  const std::vector<Case> cases = {
      {"flags with type 1", 1, 1, 10, ZEL_BAD_ARGUMENT},
      {"flags with type 2", 2, 4, 10, ZEL_BAD_ARGUMENT},
      {"flags with type 6", 6, 1, 10, ZEL_BAD_ARGUMENT},
      {"flags with type 7", 7, 2, 10, ZEL_BAD_ARGUMENT},
      {"flags with type 9", 9, 1, 10, ZEL_BAD_ARGUMENT},
      {"type 5 with flags", 5, 1, 10, ZEL_BAD_ARGUMENT},
      {"type 5", 5, 0, 10, ZEL_BAD_ARGUMENT},
      {"type 9", 9, 0, 10, ZEL_BAD_ARGUMENT},
      {"type 0", 0, 0, 10, ZEL_BAD_ARGUMENT},
      {"type 11", 11, 0, 10, ZEL_BAD_ARGUMENT},
      {"max 1", 4, 0, 1, ZEL_BAD_ARGUMENT},
      {"max 0", 4, 0, 0, ZEL_BAD_ARGUMENT},
      {"max -1", 10, 0, -1, ZEL_BAD_ARGUMENT},
      {"max 2", 4, 0, 2, 0},
      {"type 4, unknown flag bits are ignored", 4, 0x80, 10, 0},
      {"type 10 with an element index", 10, 1, 10, 0},
  };
  for (const Case& c : cases) {
    // The array holds 10 samples whatever max the row passes, so the small and negative values
    // test the argument alone.
    Samples out(maps_.float_value, 10);
    const kor_time a = At(10), b = At(50);
    int count = -5;
    EXPECT_EQ(zel_get_events(0, kPoint, 0, 0, &a, &b, nullptr, 0, c.type, c.flags, 0, c.max, &count,
                             out.get(), nullptr, 0, 0),
              c.status)
        << c.name;
    // The count was set to -5, so 0 proves that the refusal wrote it.
    if (c.status != 0) {
      EXPECT_EQ(count, 0) << c.name;
    }
  }
  Samples out(maps_.float_value, 10);
  const kor_time a = At(10), b = At(50);
  int count = -5;
  // Repository 0 is the one used throughout. 65536 would turn into 0 if the number were cut to 16
  // bits, and it has to be refused as well.
  for (int repository : {-1, 1, 65536}) {
    EXPECT_EQ(zel_get_events(repository, kPoint, 0, 0, &a, &b, nullptr, 0, 4, 0, 0, 10, &count,
                             out.get(), nullptr, 0, 0),
              ZEL_BAD_REPOSITORY);
  }
  EXPECT_EQ(zel_get_events(0, kPoint, 0, 0, nullptr, &b, nullptr, 0, 4, 0, 0, 10, &count, out.get(),
                           nullptr, 0, 0),
            ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_get_events(0, kPoint, 0, 0, &a, &b, nullptr, 0, 4, 0, 0, 10, &count, out.get(),
                           nullptr, 3, 0),
            ZEL_BAD_ARGUMENT);  // trailing samples missing
  out[0].data_type = 9999;      // no such map: its status, after the argument checks
  EXPECT_EQ(zel_get_events(0, kPoint, 0, 0, &a, &b, nullptr, 0, 4, 0, 0, 10, &count, out.get(),
                           nullptr, 0, 0),
            ZEL_BAD_ARGUMENT);
  // The data type is not set back from 9999, so getting the not-open status shows that the
  // connection is checked before the map.
  Disconnect();
  count = -5;
  EXPECT_EQ(zel_get_events(0, kPoint, 0, 0, &a, &b, nullptr, 0, 4, 0, 0, 10, &count, out.get(),
                           nullptr, 0, 0),
            ZEL_NOT_OPEN);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(instance_.Open(), 0);
}

TEST_F(EventsTest, CleanRunsLeaveNothingHeld) {
  // The baseline for the tests that follow: on undisturbed files each query returns 0, so a
  // failure there comes from what the test did.
  ExpectStatuses(std::vector<int>(Queries().size(), 0), "clean");
}

TEST_F(EventsTest, MissingKeyFile) {
  // Removing the name does not disturb a descriptor that is already open. The queries meet the
  // missing file because RunChecked empties the cache and makes them open it again.
  ASSERT_EQ(unlink(FilesetFile(0, "arc.key").c_str()), 0);
  // "event before" reads only file set 1; the others need file set 0.
  std::vector<int> want(Queries().size(), ZEL_KEY_OPEN);
  // Entry 2 looks for the event before 405 and finds 400 in file set 1.
  want[2] = 0;
  ExpectStatuses(want, "no arc.key");
  // Newest first returns what it read in file set 1 before it failed.
  Samples out(maps_.float_value, 100);
  const kor_time newer = At(450), older = At(5);
  int count = -1;
  EXPECT_EQ(zel_get_events_rev(0, kPoint, &newer, &older, 100, &count, out.get()), ZEL_KEY_OPEN);
  // The read goes back from 450 and gets 450, 440, 430, 420, 410 and 400 before it needs file set
  // 0. The count and the samples are valid although the status is an error.
  EXPECT_EQ(count, 6);
  EXPECT_EQ(out.First(count).back().time, At(400));
}

TEST_F(EventsTest, ArchivesLockHeldElsewhere) {
  // One pipe for each direction: the child reports through taken that it has the lock, and the
  // parent tells it through done to let go.
  int taken[2], done[2];
  ASSERT_EQ(pipe(taken), 0);
  ASSERT_EQ(pipe(done), 0);
  // The exit code names the step that failed in the child, 1 to 4, and 0 means that it took and
  // released the lock properly.
  const pid_t child = StartChild([&] {
    if (zelsys_lock_archives2(0, 4242) != 0) return 1;
    char c = 'x';
    if (write(taken[1], &c, 1) != 1) return 2;
    if (read(done[0], &c, 1) != 1) return 3;
    return zelsys_unlock_archives(0) == 0 ? 0 : 4;
  });
  char c = 0;
  // Blocks until the child holds the lock; without it the first queries could run before the lock
  // is taken.
  ASSERT_EQ(read(taken[0], &c, 1), 1);
  // A short wait, because each query has to run into it once. It is put back to 5000 before the
  // queries are expected to succeed.
  zelsys_set_lock_wait(50);
  const std::vector<Query> queries = Queries();
  // RunChecked cannot be used here: it expects no lock to be held, while the child holds one on
  // purpose.
  for (const Query& q : queries) {
    ReleaseHandleCache();
    const int fds = OpenDescriptors();
    int count = -5;
    EXPECT_EQ(q.run(this, &count), ZEL_LOCK_FAILED) << q.name;
    ReleaseHandleCache();
    EXPECT_EQ(OpenDescriptors(), fds) << q.name;
    zelsys_lock_state state{};
    ASSERT_EQ(zelsys_lock_query(ZELSYS_LOCK_ARCHIVES, 0, &state), 0);
    // The lock still belongs to the child, at depth 1, so the failed attempt neither took it over
    // nor added to it.
    EXPECT_EQ(state.holder_pid, child) << q.name;
    EXPECT_EQ(state.depth, 1) << q.name;
  }
  // One byte ends the child's read; it then unlocks and leaves, and its exit code is checked
  // before the lock is expected to be free.
  ASSERT_EQ(write(done[1], &c, 1), 1);
  EXPECT_EQ(WaitChild(child), 0);
  for (int fd : {taken[0], taken[1], done[0], done[1]}) close(fd);
  ExpectNothingHeld("after the holder left");
  zelsys_set_lock_wait(5000);
  ExpectStatuses(std::vector<int>(queries.size(), 0), "lock free again");
}

TEST_F(EventsTest, DamagedRecord) {
  // The own location of point 7's second record (events 100 .. 180).
  FlipByte(FilesetFile(0, "arc.dat"), RecordOffset(kPoint, 1) + 1);
  const int bad = ZEL_DATA_READ;
  // In the order of Queries. The entries for 150 and 155 need the damaged record, as do the reads
  // that pass over 100 .. 180. The read with flags starts at 200, and even the event before that,
  // 190, lies in the next record, so it succeeds. The other zeros belong to other points or to
  // events from 300 on.
  const std::vector<int> want = {bad, bad, 0, 0, 0, bad, 0, bad, 0, 0, bad, 0, bad, bad};
  ExpectStatuses(want, "damaged record");
  // A range read keeps the events before the damage.
  Samples out(maps_.float_value, 100);
  const kor_time a = At(5), b = At(450);
  int count = -1;
  EXPECT_EQ(zel_get_events(0, kPoint, 0, 0, &a, &b, nullptr, 0, 4, 0, 0, 100, &count, out.get(),
                           nullptr, 0, 0),
            ZEL_DATA_READ);
  ASSERT_GT(count, 0);
  // The count is not fixed, but the events returned have to be the first ones of the point,
  // without a gap.
  EXPECT_EQ(out.First(count), ExpectAll(Series(10, count)));
}

// Every open, look at a file's identity, positioned read and file lock of
// each query fails in turn, the query being the first of its process (its
// files not yet in the handle cache). A map that cannot be made is no
// failure: the reads go to the descriptor.
TEST_F(EventsTest, EverySystemCallFailingInTurnLeavesNothingHeld) {
  // Makes the fault or the counter for one system call. Both are handed out as pointers so that
  // each test block decides when they end.
  struct Entry {
    const char* name;
    std::function<std::unique_ptr<ScopedFault>(int nth)> fail;
    std::function<std::unique_ptr<CallCounter>()> count;
  };
  // The lock call fails with EWOULDBLOCK, the error of a lock held by somebody else; the others
  // fail with EIO.
  const std::vector<Entry> entries = {
      {"open", [](int n) { return std::make_unique<ScopedFault>(&kor_syscalls::open, n, EIO); },
       [] { return std::make_unique<CallCounter>(&kor_syscalls::open); }},
      {"fstat", [](int n) { return std::make_unique<ScopedFault>(&kor_syscalls::fstat, n, EIO); },
       [] { return std::make_unique<CallCounter>(&kor_syscalls::fstat); }},
      {"pread", [](int n) { return std::make_unique<ScopedFault>(&kor_syscalls::pread, n, EIO); },
       [] { return std::make_unique<CallCounter>(&kor_syscalls::pread); }},
      {"flock",
       [](int n) { return std::make_unique<ScopedFault>(&kor_syscalls::flock, n, EWOULDBLOCK); },
       [] { return std::make_unique<CallCounter>(&kor_syscalls::flock); }},
  };
  // 0 is allowed because a query may get its answer in spite of one failed call. The exact status
  // is not fixed, only that it is one of these.
  const std::vector<int> allowed = {0,      ZEL_FILE_IO,   ZEL_READ_LOCK, ZEL_BAD_ARGUMENT,
                                    ZEL_KEY_OPEN, ZEL_KEY_SEARCH, ZEL_DATA_OPEN, ZEL_DATA_READ,
                                    ZEL_BYTE_OPEN, ZEL_BYTE_READ};
  for (const Query& q : Queries()) {
    for (const Entry& e : entries) {
      int calls = 0;
      {
        // First an undisturbed run counts the calls. If a query makes three opens, the loop below
        // runs it three times and fails the first, the second and the third. The cache is emptied
        // both here and there, so that the number of calls stays the same.
        ReleaseHandleCache();
        auto counter = e.count();
        int count = 0;
        ASSERT_EQ(q.run(this, &count), 0) << q.name;
        calls = counter->count();
      }
      int failures = 0;
      for (int n = 1; n <= calls; ++n) {
        ReleaseHandleCache();
        const int fds = OpenDescriptors();
        int status = 0, count = 0;
        {
          // The fault ends with this block, before the cache is released and the locks are looked
          // at, so the checks themselves are not hit by it.
          auto fault = e.fail(n);
          status = q.run(this, &count);
        }
        ReleaseHandleCache();
        failures += status != 0;
        const std::string where = std::string(q.name) + ", " + e.name + " " + std::to_string(n);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), status), allowed.end())
            << where << ": " << status;
        EXPECT_EQ(OpenDescriptors(), fds) << where;
        ExpectNothingHeld(where);
      }
      // At least one of the failures has to reach the caller, otherwise the fault was never
      // noticed. A query that does not make this call is left out.
      if (calls > 0) {
        EXPECT_GT(failures, 0) << q.name << ", " << e.name;
      }
    }
  }
}

TEST_F(EventsTest, TraceLines) {
  // With the key file gone each search ends in -1010, while the rows with data type 9999 fail at
  // the map with error 12.
  ASSERT_EQ(unlink(FilesetFile(0, "arc.key").c_str()), 0);
  struct Case {
    std::function<int()> run;
    std::string line;
  };
  const int f = maps_.float_value;
  // The text has to match to the letter, double spaces included. The lines give repnum 1 where the
  // call passes repository 0.
  const std::vector<Case> cases = {
      {[f] {
         Samples out(f, 1);
         out[0].data_type = 9999;
         int seq = 0;
         return zel_get_event_last(0, kPoint, &seq, out.get(), 0);
       },
       "zel_get_event_last: kor_map_data: data_type 9999, pointid = 7,  error 12\n"},
      {[f] {
         Samples out(f, 1);
         int seq = 0;
         return zel_get_event_last(0, kOld, &seq, out.get(), 0);
       },
       "zel_get_event_last: zel_find_eventx: repnum 1, pointid = 8,  error -1010\n"},
      {[f] {
         Samples out(f, 2);
         out[0].data_type = 9999;
         int count = 0, found = 0;
         const kor_time end = At(450);
         return zel_get_eventsx(0, kPoint, 3, &end, 0, 2, &count, &found, out.get(), 0);
       },
       "zel_get_eventsx: kor_map_data: point_id 7, error 12\n"},
      {[f] {
         Samples out(f, 2);
         int count = 0, found = 0;
         const kor_time end = At(450);
         return zel_get_eventsx(0, kPoint, 3, &end, 0, 2, &count, &found, out.get(), 0);
       },
       "zel_get_eventsx: zel_find_eventsx: repnum 1, point_id 7, sequence 3, error -1010\n"},
      {[] {
         int seq = 0;
         kor_time t = At(155), found{0, 0};
         return zel_get_timex(0, kPoint, 9999, &t, &seq, &found, 0);
       },
       "zel_get_timex: kor_map_data: repnum 1, point_id 7, mapid 9999, error 12\n"},
      {[f] {
         int seq = 0;
         kor_time t = At(155), found{0, 0};
         return zel_get_timex(0, kPoint, f, &t, &seq, &found, 0);
       },
       "zel_get_timex: zel_find_timex: repnum 1, point_id 7, error -1010\n"},
  };
  for (const Case& c : cases) {
    TraceWatch watch;
    EXPECT_NE(c.run(), 0) << c.line;
    // A search within the trace, so other lines may stand before or after the expected one.
    EXPECT_NE(watch.Lines().find(c.line), std::string::npos) << c.line << "in\n" << watch.Lines();
  }
  // The range retrievals: one line per failing step.
  struct RangeCase {
    int point;
    int type;
    uint32_t flags;
    std::vector<std::string> lines;
  };
  // The number after zel_open_record changes with the flags: 3 without flags, 2 with flag 1, 1
  // with flag 8. Flag 8 expects two lines, so the range itself is still tried after the step
  // before it has failed.
  const std::vector<RangeCase> ranges = {
      {kPoint, 4, 0, {"zel_get_actuals: zel_open_record 3: error -1010\n"}},
      {kPoint, 4, 1, {"zel_get_actuals: zel_open_record 2: error -1010\n"}},
      {kPoint, 4, 8,
       {"zel_get_outsiders_before: zel_open_record: error -1010\n",
        "zel_get_actuals: zel_open_record 1: error -1010\n"}},
      {kManual, 10, 1, {"zel_get_manuals: zel_open_record error -1010\n"}},
  };
  for (const RangeCase& r : ranges) {
    // The samples need the map the point was filed with, ints for point 10 and floats for point 7.
    Samples out(r.point == kManual ? maps_.ints : f, 10);
    const kor_time a = At(100), b = At(200);
    int count = 0;
    TraceWatch watch;
    EXPECT_EQ(zel_get_events(0, r.point, 0, 0, &a, &b, nullptr, 0, r.type, r.flags, 0, 10, &count,
                             out.get(), nullptr, 0, 0),
              ZEL_KEY_OPEN);
    for (const std::string& line : r.lines) {
      EXPECT_NE(watch.Lines().find(line), std::string::npos) << line << "in\n" << watch.Lines();
    }
  }
}

// The same answers from eight threads at once as from one at a time.
TEST_F(EventsTest, ConcurrentQueriesAgree) {
  const std::vector<Query> queries = Queries();
  struct Answer {
    int status, count;
    bool operator==(const Answer& o) const { return status == o.status && count == o.count; }
  };
  // The answers of one thread, taken before the others start, are what the threads are compared
  // with.
  std::vector<Answer> alone;
  for (const Query& q : queries) {
    int count = -1;
    const int s = q.run(this, &count);
    alone.push_back({s, count});
  }
  // Reads of whole samples too: the newest-first array of point 7.
  auto newest_first = [this](std::vector<Got>* got) {
    Samples out(maps_.float_value, 50);
    const kor_time newer = At(480), older = At(100);
    int count = 0;
    const int s = zel_get_events_rev(0, kPoint, &newer, &older, 50, &count, out.get());
    *got = out.First(count);
    return s;
  };
  std::vector<Got> reference;
  ASSERT_EQ(newest_first(&reference), 0);
  // One counter per thread, so no two threads write the same element and no lock is needed.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the thread is running; the rest is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < queries.size(); ++i) {
          // Each thread still goes through the whole table in a round, but from another start: in
          // round 0 thread 0 begins with query 0, thread 1 with query 3 and, of 14 queries, thread
          // 5 with 15 % 14 = 1.
          const size_t k =
              (i + t * 3 + round) % queries.size();  // same and different points at once
          int count = -1;
          // The query is run directly and not through RunChecked, whose count of open descriptors
          // would change with the work of the other threads.
          const int s = queries[k].run(this, &count);
          if (!(Answer{s, count} == alone[k])) ++mismatches[t];
        }
        std::vector<Got> got;
        if (newest_first(&got) != 0 || !(got == reference)) ++mismatches[t];
      }
    });
  }
  // The counters and the locks are looked at only after the joins, when no thread is still writing
  // or reading.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  ExpectNothingHeld("threads");
}

}  // namespace
}  // namespace zel::test
