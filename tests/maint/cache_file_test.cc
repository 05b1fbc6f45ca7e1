// The cache file: what the loading accepts and where it puts it, the
// backup copy, a save that fails at each step, and saves killed at random
// moments.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>

#include "tests/maint/check_fixture.h"
#include "tests/support/fault.h"

namespace zel::test {
namespace {

constexpr int kSlots = 32;     // MaintSpec's cache_slots
constexpr int kSlotSize = 1024;  // and cache_record_size

// A cache file written by hand.
struct FileSpec {
  int32_t state = 0;
  int32_t version = 45;
  int32_t fileset = 0;
  int32_t slots = 3;
  int32_t size = kSlotSize;
  int extra = 0;          // bytes after the end
  bool unsorted = false;  // index positions 0 and 1 swapped
  bool unused_in_index = false;  // the index names a slot not in use
  int32_t tail = 16;      // tail length of every slot in use
};

std::string Build(const FileSpec& f) {
  CacheFileHeader h;
  h.state = f.state;
  h.write_time = {kBase + 77, 5};
  h.version = f.version;
  h.fileset_index = f.fileset;
  h.slot_count = f.slots;
  h.slot_size = f.size;
  h.snapshot_time = {kBase + 66, 0};
  std::string out(h.EncodedLength(), '\0');
  h.EncodeTo(out.data());
  const int n = f.slots < 0 ? 0 : f.slots;
  const int in_use = n < 2 ? n : 2;  // slots 0 and 1, points 20 and 10
  auto word = [&](int32_t v) {
    char b[4];
    EncodeInt32(b, v);
    out.append(b, 4);
  };
  for (int s = 0; s < n; ++s) {
    int32_t v = s == 0 ? 1 : s == 1 ? 0 : 0;
    if (f.unsorted && s < 2) v = 1 - v;
    if (f.unused_in_index && s == 1) v = 2;
    word(v);
  }
  for (int s = 0; s < n; ++s) word(s < in_use ? 1 : 0);
  for (int s = 0; s < n; ++s) {
    CacheSlotHeader slot;
    if (s < in_use) {
      slot.point_id = s == 0 ? 20 : 10;
      slot.tail_length = f.tail;
      slot.fileset_index = 0;
      slot.last_time = At(30 + s);
    }
    char b[80];
    slot.EncodeTo(b);
    out.append(b, f.version == 42 ? 64 : 80);
  }
  for (int s = 0; s < n; ++s) out.append(static_cast<size_t>(f.size), s < in_use ? static_cast<char>('a' + s) : '\0');
  out.append(static_cast<size_t>(f.extra), '\0');
  return out;
}

class CacheFileTest : public CheckFixture {
 protected:
  std::string Bak() { return instance_.RepDir(0) + "cache.bak"; }

  // Temporary files the writer left in the repository directory.
  int Leftovers() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(instance_.RepDir(0))) {
      if (e.path().filename().string().find(".tmp.") != std::string::npos) ++n;
    }
    return n;
  }
};

TEST_F(CacheFileTest, LoadingAcceptsWhatTheFormatAndTheIndexAllow) {
  struct Case {
    const char* name;
    FileSpec file;
    bool loaded;
    bool separate;
    int in_use;
  };
  const Case cases[] = {
      {"sound", {}, true, false, 2},
      {"no slots", {.slots = 0}, true, false, 0},
      {"version 43", {.version = 43}, true, false, 2},
      {"version 42", {.version = 42}, true, true, 2},
      {"more slots than configured", {.slots = kSlots + 1}, true, true, 2},
      {"another slot size", {.size = 512}, true, true, 2},
      {"version 41", {.version = 41}, false, false, 0},
      {"version 46", {.version = 46}, false, false, 0},
      {"state 1", {.state = 1}, false, false, 0},
      {"one byte more", {.extra = 1}, false, false, 0},
      {"file set beyond the repository's", {.fileset = 3}, false, false, 0},
      {"negative file set", {.fileset = -1}, false, false, 0},
      {"negative slot count", {.slots = -1}, false, false, 0},
      {"index out of order", {.unsorted = true}, false, false, 0},
      {"index names a free slot", {.unused_in_index = true}, false, false, 0},
      {"tail longer than a slot", {.tail = kSlotSize + 1}, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRepository();
    int taken = -1;
    ASSERT_EQ(zel_find_new_cache(0, 55, &taken), 0);  // what the table held before
    ASSERT_TRUE(WriteFile(CacheFile(), Build(c.file)));
    CacheFileHeader header;
    maint::CacheTableDescriptor table;
    ASSERT_EQ(maint::LoadCacheFile(0, &header, &table), c.loaded ? 0 : 1);
    // A file that is not loaded is deleted (and there is no backup).
    EXPECT_EQ(kor_existsf(CacheFile().c_str()), c.loaded ? 1 : 0);
    if (!c.loaded) continue;
    EXPECT_EQ(header.write_time, At(77, 5));
    EXPECT_EQ(table.separate, c.separate);
    EXPECT_EQ(table.slots_in_use, c.in_use);
    EXPECT_EQ(table.slot_size, c.file.size);
    if (!c.separate) {
      // The shared table holds the file's table and nothing else.
      int used = 0;
      for (int s = 0; s < kSlots; ++s) used += rep().cache_slot_used[s];
      EXPECT_EQ(used, c.in_use);
    }
    if (c.in_use == 0) continue;
    // Position 0 holds point 10's slot; the tails as written.
    const int s = table.index[0];
    EXPECT_EQ(table.headers[s].point_id, 10);
    EXPECT_EQ(table.headers[s].tail_length, 16);
    EXPECT_EQ(table.SlotData(s)[0], 'b');
    EXPECT_EQ(table.lowest_free, 2);
    if (c.file.version == 42) {
      EXPECT_EQ(table.headers[s].fileset_index, 0);
      EXPECT_EQ(table.headers[s].word_68, 0);
      EXPECT_EQ(table.headers[s].word_72, -1);
      EXPECT_EQ(table.headers[s].word_76, -1);
    }
    if (!c.separate) {
      EXPECT_EQ(table.headers, rep().cache_headers);  // placed in the shared table
      EXPECT_EQ(rep().cache_slot_used[1], 1);
    }
  }
}

TEST_F(CacheFileTest, BackupIsTakenWhenTheFileIsNotLoaded) {
  ASSERT_TRUE(WriteFile(CacheFile(), Build({.version = 46})));
  ASSERT_TRUE(WriteFile(Bak(), Build({})));
  CacheFileHeader header;
  maint::CacheTableDescriptor table;
  ASSERT_EQ(maint::LoadCacheFile(0, &header, &table), 0);
  EXPECT_EQ(ReadFile(CacheFile()), Build({}));  // the backup took the name
  EXPECT_EQ(kor_existsf(Bak().c_str()), 0);
  // A loaded cache.dat drops the backup.
  ASSERT_TRUE(WriteFile(Bak(), Build({})));
  ASSERT_EQ(maint::LoadCacheFile(0, &header, &table), 0);
  EXPECT_EQ(kor_existsf(Bak().c_str()), 0);
  // Neither loads: both go.
  ASSERT_TRUE(WriteFile(CacheFile(), Build({.state = 1})));
  ASSERT_TRUE(WriteFile(Bak(), Build({.extra = 3})));
  EXPECT_EQ(maint::LoadCacheFile(0, &header, &table), 1);
  EXPECT_EQ(kor_existsf(CacheFile().c_str()), 0);
  EXPECT_EQ(kor_existsf(Bak().c_str()), 0);
}

TEST_F(CacheFileTest, SavedTableLoadsBackAsItWas) {
  ASSERT_EQ(FileAndLeave(Floats(7, {10, 11, 12}) + Floats(8, {10}) + Floats(3, {10, 11})), 0);
  const std::string shared(reinterpret_cast<const char*>(rep().cache_index),
                           reinterpret_cast<const char*>(rep().cache_data) + kSlots * kSlotSize);
  kor_time written{0, 0};
  ASSERT_EQ(maint::SaveCacheTable(0, &written), 0);
  EXPECT_EQ(FileLength(CacheFile()), 40 + kSlots * (88 + kSlotSize));
  std::memset(rep().cache_index, 0, shared.size());
  CacheFileHeader header;
  maint::CacheTableDescriptor table;
  ASSERT_EQ(maint::LoadCacheFile(0, &header, &table), 0);
  EXPECT_EQ(header.write_time, written);
  EXPECT_EQ(header.fileset_index, 0);
  EXPECT_EQ(table.slots_in_use, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rep().cache_index), shared.size()), shared);
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(CacheFileTest, FailedSaveLeavesTheOldFile) {
  ASSERT_EQ(FileAndLeave(Floats(7, {10, 11})), 0);
  kor_time written{0, 0};
  ASSERT_EQ(maint::SaveCacheTable(0, &written), 0);
  const auto old = FileBytes(CacheFile());
  rep().cache_headers[rep().cache_index[0]].event_count += 5;  // the next save differs
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ScopedFault>()> fault;
    int status;
  };
  const Case cases[] = {
      {"create", [] { return std::make_unique<ScopedFault>(&kor_syscalls::open, 1, EACCES); }, ZEL_CACHE_OPEN},
      {"arrays", [] { return std::make_unique<ScopedFault>(&kor_syscalls::pwrite, 1, ENOSPC); }, ZEL_CACHE_WRITE},
      {"final header", [] { return std::make_unique<ScopedFault>(&kor_syscalls::pwrite, 2, ENOSPC); }, ZEL_CACHE_WRITE},
      {"sync", [] { return std::make_unique<ScopedFault>(&kor_syscalls::fsync, 1, EIO); }, ZEL_CACHE_WRITE},
      {"close", [] { return std::make_unique<ScopedFault>(&kor_syscalls::close, 1, EIO); }, ZEL_CACHE_WRITE},
      {"rename", [] { return std::make_unique<ScopedFault>(&kor_syscalls::rename, 1, EXDEV); }, ZEL_CACHE_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const auto fault = c.fault();
      EXPECT_EQ(maint::SaveCacheTable(0, &written), c.status);
    }
    EXPECT_EQ(FileBytes(CacheFile()), old);
    EXPECT_EQ(Leftovers(), 0);
  }
  ASSERT_EQ(maint::SaveCacheTable(0, &written), 0);
  EXPECT_NE(FileBytes(CacheFile()), old);
}

// Saves killed at random moments leave the last whole save or the one
// before: never a file the loading accepts with other contents.
TEST_F(CacheFileTest, KilledSavesLeaveAWholeFile) {
  const char* rounds_text = std::getenv("ZEL_CRASH_ROUNDS");
  const int rounds = rounds_text != nullptr && std::atoi(rounds_text) > 0 ? std::atoi(rounds_text) : 8;
  std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  // Save g: 4 slots in use, each tail g % 1000 bytes of the byte g.
  auto save = [](int g) {
    maint::CacheTableDescriptor t;
    if (!t.AllocateSeparate(kSlots, kSlotSize)) return 1;
    for (int s = 0; s < 4; ++s) {
      t.index[s] = s;
      t.used[s] = 1;
      t.headers[s].point_id = s + 1;
      t.headers[s].tail_length = g % 1000;
      std::memset(t.SlotData(s), g & 0xFF, static_cast<size_t>(kSlotSize));
    }
    t.slots_in_use = 4;
    CacheFileHeader h;
    h.write_time = {g, 0};
    return maint::WriteCacheFile(0, h, &t);
  };
  for (int round = 0; round < rounds; ++round) {
    const unsigned delay_us = random() % 20000;
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay_us) + " us");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = StartChild([&] {
      close(fds[0]);
      for (int g = 1;; ++g) {
        if (save(g) != 0) return 1;
        if (g == 1 && write(fds[1], &g, sizeof g) != sizeof g) return 2;
      }
    });
    close(fds[1]);
    int first = 0;
    ASSERT_EQ(read(fds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
    close(fds[0]);
    kor_nap(static_cast<int>(delay_us));
    kill(child, SIGKILL);
    EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
    CacheFileHeader header;
    maint::CacheTableDescriptor table;
    ASSERT_EQ(maint::LoadCacheFile(0, &header, &table), 0);
    const int g = header.write_time.seconds;
    ASSERT_GE(g, 1);
    ASSERT_EQ(table.slots_in_use, 4);
    for (int s = 0; s < 4; ++s) {
      EXPECT_EQ(table.headers[s].tail_length, g % 1000);
      EXPECT_EQ(table.SlotData(s)[kSlotSize - 1], static_cast<uint8_t>(g & 0xFF));
    }
    // The next save removes the temporary file the killed one left.
    ASSERT_EQ(save(g + 1), 0);
    EXPECT_EQ(Leftovers(), 0);
    // Keep the shared table empty for the next round.
    ResetRepository();
  }
}

// A save removes the temporaries of saves whose process is gone, and only
// those: a living process's save in progress and other names stay.
TEST_F(CacheFileTest, SaveRemovesTheTemporariesOfDeadSavers) {
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(WaitChild(dead), 0);
  const std::string dir = instance_.RepDir(0);
  const std::string gone = dir + "cache.dat.tmp." + std::to_string(dead) + ".1";
  const std::string living = dir + "cache.dat.tmp." + std::to_string(getppid()) + ".3";
  const std::string other = dir + "cache.dat.tmp.x";
  for (const std::string& path : {gone, living, other}) ASSERT_TRUE(WriteFile(path, "partial"));
  ASSERT_EQ(FileAndLeave(Floats(7, {10, 11})), 0);
  kor_time written{0, 0};
  ASSERT_EQ(maint::SaveCacheTable(0, &written), 0);
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(living));
  EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace zel::test
