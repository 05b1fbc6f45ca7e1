// Crashes: a filing process killed by SIGKILL at a random moment leaves a
// file set whose scan keeps every event filed and flushed before the kill;
// a scan killed at a random moment leaves files that the next scan brings
// to exactly what an undisturbed scan makes, and so does a scan killed
// before, or failing at, any one of its writes (the rebuilt key file's
// write-out among them); a file set creation killed at a random moment is
// done whole by the next one.
//
// Each test runs a few rounds (ZEL_CRASH_ROUNDS sets another number).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "tests/maint/maint_fixture.h"
#include "tests/support/write_fault.h"

namespace zel::test {
namespace {

int Rounds(int fallback) {
  const char* v = std::getenv("ZEL_CRASH_ROUNDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

InstanceSpec SmallFilesets() {
  InstanceSpec s = MaintSpec();
  s.repos[0].fileset_size = 5000000;  // data files start at 131072 bytes
  return s;
}

class CrashTest : public MaintFixture {
 protected:
  CrashTest() : MaintFixture(SmallFilesets()) {}

  // Event i of point 7 (a float) and of point 8 (int and bytes, every third
  // payload in arc.byte), as the child files them and the parent expects.
  kor_time Time(int point, int i) { return point == 7 ? At(1000 + i) : At(1000 + i, 500000); }

  std::vector<Event> Expected(int point, int n) {
    std::vector<Event> out;
    for (int i = 0; i < n; ++i) {
      const kor_time t = Time(point, i);
      if (point == 7) {
        out.push_back({t, 0, 0, FloatBytes(static_cast<float>(t.seconds - At(0).seconds) + 0.25f)});
      } else {
        std::string v(4, '\0');
        EncodeInt32(v.data(), t.seconds - At(0).seconds);
        for (int k = 0; k < 5 + i % 20; ++k) v.push_back(static_cast<char>(k + t.seconds));
        out.push_back({t, 1, 2, v});
      }
    }
    return out;
  }

  // Files events until killed; after every third pair of events a flush,
  // then the number of pairs filed goes down the pipe.
  int FileUntilKilled(int pipe_out) {
    std::unique_ptr<filer::Filer> f;
    if (filer::Filer::Open(0, SmallRecords(), &f, 0) != 0) return 1;
    filer_ = std::move(f);
    for (int i = 0; i < 1000000; ++i) {
      if (AddFloat(7, Time(7, i)) != 0) return 2;
      if (AddBytes(8, Time(8, i), 5 + i % 20, i % 3 == 0) != 0) return 3;
      if (i % 3 == 2) {
        if (filer_->Flush() != 0) return 4;
        const int32_t pairs = i + 1;
        if (write(pipe_out, &pairs, sizeof pairs) != sizeof pairs) return 5;
      }
    }
    return 0;
  }

  void Reset() {
    for (const char* name : {"arc.dat", "arc.key", "arc.byte"}) kor_removef(FilesetFile(0, name).c_str());
    for (int f = 0; f < rep().rep_data->fileset_count; ++f) {
      fileset(f).fileset_flags = 0;
      fileset(f).fileset_start = {0, 0};
      fileset(f).fileset_end = {0, 0};
    }
  }

  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> f;
    for (const char* name : {"arc.dat", "arc.key", "arc.byte"}) f[name] = FileBytes(FilesetFile(0, name)).value_or("");
    return f;
  }
  void Put(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) ASSERT_TRUE(RestoreFile(FilesetFile(0, name.c_str()), bytes));
  }
};

TEST_F(CrashTest, KilledFilerLeavesEveryFlushedEventToTheScan) {
  std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int round = 0; round < Rounds(6); ++round) {
    const unsigned delay_us = 1000 + random() % 30000;
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay_us) + " us");
    Reset();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = StartChild([&] {
      close(fds[0]);
      return FileUntilKilled(fds[1]);
    });
    close(fds[1]);
    int32_t confirmed = 0;
    ASSERT_EQ(read(fds[0], &confirmed, sizeof confirmed), static_cast<ssize_t>(sizeof confirmed));
    kor_nap(static_cast<int>(delay_us));
    kill(child, SIGKILL);
    EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
    for (int32_t n = 0; read(fds[0], &n, sizeof n) == sizeof n;) confirmed = n;
    close(fds[0]);

    ASSERT_EQ(Repair(0).status, 0);
    EXPECT_TRUE(CheckScannedFileset(0, 0).empty()) << Describe(CheckScannedFileset(0, 0));
    for (int point : {7, 8}) {
      int status = 0;
      const std::vector<Event> read = ReadBack(point, &status, point == 7 ? float_type_ : bytes_type_);
      EXPECT_EQ(status, 0);
      ASSERT_GE(static_cast<int>(read.size()), confirmed) << "point " << point;
      EXPECT_EQ(read, Expected(point, static_cast<int>(read.size()))) << "point " << point;
    }
  }
}

TEST_F(CrashTest, KilledScanIsCompletedByTheNextScan) {
  // A file set whose scan has much to write: every record's count and
  // links broken, so that each header is rewritten and every link fixed.
  StartFiler();
  for (int i = 0; i < 6000; ++i) {
    ASSERT_EQ(AddFloat(7 + i % 3, At(100 + i)), 0);
  }
  StopFiler();
  for (const RecordPlace& r : ListRecords(FilesetFile(0, "arc.dat"), false)) {
    RecordHeader h = r.header;
    h.event_count = 0;
    h.next = kNoRecord;
    h.prev = kNoRecord;
    KorFile data(FilesetFile(0, "arc.dat").c_str(), KOR_MODE_UPDATE, 0);
    ASSERT_EQ(maint::WriteRecordHeader(data.handle(), h), 0);
  }
  const auto damaged = Files();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Repair(0).status, 0);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const auto reference = Files();
  ASSERT_TRUE(CheckScannedFileset(0, 0).empty()) << Describe(CheckScannedFileset(0, 0));

  std::mt19937 random(static_cast<unsigned>(start.time_since_epoch().count()));
  for (int round = 0; round < Rounds(10); ++round) {
    const unsigned delay_us = random() % static_cast<unsigned>(took.count() + 1);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay_us) + " us");
    Put(damaged);
    const pid_t child = StartChild([&] { return Repair(0).status == 0 ? 0 : 1; });
    kor_nap(static_cast<int>(delay_us));
    kill(child, SIGKILL);
    WaitChild(child);
    ASSERT_EQ(Repair(0).status, 0);
    const auto after = Files();
    for (const auto& [name, bytes] : reference) EXPECT_TRUE(after.at(name) == bytes) << name << " differs";
  }
}

TEST_F(CrashTest, AScanKilledOrFailingAtAnyWriteIsCompletedByTheNextScan) {
  // A sound file set of some 400 records whose active records the scan
  // closes: its writes are the new key file, the key file's write-out
  // (the new nodes, the first root rewritten in place, the header after the
  // root grew), the closed records' headers and the file headers.
  StartFiler();
  for (int i = 0; i < 6000; ++i) {
    ASSERT_EQ(AddFloat(7 + i % 3, At(100 + i)), 0);
  }
  StopFiler();
  const auto filed = Files();
  int writes = 0;
  {
    WriteFault count(0, AtWrite::kCount);
    ASSERT_EQ(Repair(0).status, 0);
    writes = count.writes();
  }
  const auto reference = Files();
  ASSERT_GE(writes, 6);
  for (int k = 1; k <= writes; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes));
    Put(filed);
    const pid_t child = StartChild([&] {
      WriteFault crash(k, AtWrite::kDie);
      return Repair(0).status == 0 ? 0 : 1;
    });
    EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
    ASSERT_EQ(Repair(0).status, 0);
    EXPECT_TRUE(Files() == reference) << "killed: the files differ from an undisturbed scan's";

    Put(filed);
    {
      WriteFault full(k, AtWrite::kFail);
      EXPECT_NE(Repair(0).status, 0) << "a failed write reported as success";
    }
    ASSERT_EQ(Repair(0).status, 0);
    EXPECT_TRUE(Files() == reference) << "failed: the files differ from an undisturbed scan's";
  }
}

TEST_F(CrashTest, KilledCreationIsDoneAgainByTheNextOne) {
  std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int round = 0; round < Rounds(6); ++round) {
    const unsigned delay_us = random() % 3000;
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay_us) + " us");
    const pid_t child = StartChild([] {
      for (;;) {
        int f = -1;
        if (maint::CreateFileset(0, &f) != 0) return 1;
      }
    });
    kor_nap(static_cast<int>(delay_us));
    kill(child, SIGKILL);
    EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
    int f = -1;
    ASSERT_EQ(maint::CreateFileset(0, &f), 0);
    ASSERT_EQ(f, 0);
    EXPECT_EQ(FileLength(FilesetFile(0, "arc.key")), 5100);
    EXPECT_EQ(FileLength(FilesetFile(0, "arc.byte")), 131072);
    const DataFileHeader h = ReadDataHeader(0);
    EXPECT_EQ(h.LastAddress(), 131072);
    EXPECT_EQ(h.version, 45);
    // A new file set is one the filer can take up and a scan finds empty.
    ASSERT_EQ(Repair(0).status, 0);
    EXPECT_TRUE(CheckScannedFileset(0, 0).empty()) << Describe(CheckScannedFileset(0, 0));
    Reset();
  }
}

}  // namespace
}  // namespace zel::test
