// check_fixture.h - file sets left as a crashed archiving process leaves
// them, for the tests of the archive check, the cache verification and
// repair-and-mount: a child process files a plan of events with the filer
// and ends without closing it, so that its cache slots keep the active
// records' tails; the parent knows every event of the plan.
#ifndef ZEL_TESTS_MAINT_CHECK_FIXTURE_H
#define ZEL_TESTS_MAINT_CHECK_FIXTURE_H

#include <unistd.h>

#include <string>
#include <vector>

#include "connection/shared_word.h"
#include "control/pause_wait.h"
#include "maint/maint.h"
#include "tests/maint/maint_fixture.h"

namespace zel::test {

// One step of a filing plan.
struct Step {
  enum Kind { kFloat, kBytes, kByteFile, kFlush, kClose, kShift };
  Kind kind = kFloat;
  int point = 0;
  int seconds = 0;  // event time At(seconds); for kShift the next file set
  int bytes = 0;    // payload length of kBytes / kByteFile
};

inline std::vector<Step> Floats(int point, std::initializer_list<int> seconds) {
  std::vector<Step> out;
  for (int s : seconds) out.push_back({Step::kFloat, point, s, 0});
  return out;
}

inline std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Step Flush() { return {Step::kFlush, 0, 0, 0}; }
inline Step CloseRecord(int point) { return {Step::kClose, point, 0, 0}; }
inline Step ShiftTo(int next) { return {Step::kShift, 0, next, 0}; }

class CheckFixture : public MaintFixture {
 protected:
  explicit CheckFixture(const InstanceSpec& setup = MaintSpec()) : MaintFixture(setup) {}

  // The data types are saved to map.dat too, so that a new start of the
  // system (Restart) finds them.
  void SetUp() override {
    MaintFixture::SetUp();
    ASSERT_EQ(zel_save_map(), 0);
  }

  void TearDown() override {
    PauseWait() = PauseWaitSettings{};
    MaintFixture::TearDown();
  }

  // A machine crash and a new start of the system: the shared memory (the
  // cache table with it) is lost, the files stay; connected again.
  void Restart() {
    filer_.reset();
    ASSERT_EQ(instance_.Recreate(), 0);
    ASSERT_EQ(instance_.Open(), 0);
  }

  // Runs the plan in a child process whose filer is never closed (its tails
  // stay in the cache slots, nothing more is flushed); records the events in
  // filed_. The child's exit code (0 when every step worked).
  int FileAndLeave(const std::vector<Step>& plan, const filer::FilerOptions& o = SmallRecords()) {
    const int code = RunInChild([&] {
      if (filer::Filer::Open(0, o, &filer_) != 0) _exit(90);
      for (size_t i = 0; i < plan.size(); ++i) {
        if (Run(plan[i]) != 0) _exit(static_cast<int>(1 + i % 80));
      }
      _exit(0);  // no Close: the process ends as a killed one does
      return 0;
    });
    for (const Step& s : plan) Expect(s);
    return code;
  }

  // The same plan run here, with a filer that is closed afterwards.
  void FileAndClose(const std::vector<Step>& plan, const filer::FilerOptions& o = SmallRecords()) {
    StartFiler(o);
    for (const Step& s : plan) ASSERT_EQ(Run(s), 0);
    filed_.clear();
    for (const Step& s : plan) Expect(s);
    StopFiler();
  }

  // The events read back of every point filed, compared with the plan.
  void ExpectEverythingReadsBack() {
    for (const auto& [point, events] : filed_) {
      int status = 0;
      EXPECT_EQ(ReadBack(point, &status), events) << "point " << point;
      EXPECT_EQ(status, 0) << "point " << point;
    }
  }

  // Every file set without files and unmounted, the cache table empty, no
  // cache file, nothing filed: the repository as the fixture set it up.
  void ResetRepository() {
    for (int f = 0; f < rep().rep_data->fileset_count; ++f) {
      for (const char* name : {"arc.dat", "arc.key", "arc.byte"}) kor_removef(FilesetFile(f, name).c_str());
      fileset(f).fileset_flags = 0;
      fileset(f).fileset_start = {0, 0};
      fileset(f).fileset_end = {0, 0};
    }
    const int slots = rep().rep_data->cache_slots;
    cache().slots_in_use = 0;
    cache().free_slot_hint = 0;
    std::memset(rep().cache_index, 0, sizeof(int32_t) * static_cast<size_t>(slots));
    std::memset(rep().cache_slot_used, 0, sizeof(int32_t) * static_cast<size_t>(slots));
    std::memset(rep().cache_headers, 0, sizeof(cache_slot_header) * static_cast<size_t>(slots));
    std::memset(rep().cache_data, 0, static_cast<size_t>(slots) * rep().rep_data->cache_record_size);
    kor_removef(CacheFile().c_str());
    filed_.clear();
    types_.clear();
  }

  // What must hold after a repair: each mounted file set as a scan leaves
  // it, and across them the cache table, the ranges and the sequence
  // numbers. Records a scan dropped stay in the data file without a key
  // entry (an active one of them without a cache slot): that is no fault.
  std::vector<Violation> CheckRepaired() {
    std::vector<Violation> out;
    for (int f = 0; f < rep().rep_data->fileset_count; ++f) {
      if ((fileset(f).fileset_flags & ZEL_FILESET_MOUNTED) == 0) continue;
      for (Violation& v : CheckScannedFileset(0, f)) out.push_back(std::move(v));
    }
    for (Violation& v : CheckRepository(0)) {
      if (v.kind != "key.missing" && v.kind != "cache.missing") out.push_back(std::move(v));
    }
    return out;
  }

  arc_control& control() { return *rep().arc_control; }
  cache_control& cache() { return *rep().cache_control; }

  // The check options through the entry point: repair of every repository.
  int RepairAll(int detail = 1) { return zel_arcck_local(-1, 0, 1, detail, 0, 0, 0, 0, 0); }
  // The archive check of one file set.
  int Check(int f, int override_check = 1, int detail = 1) {
    return zel_arcck_local(0, f, 0, detail, override_check, 0, 0, 0, 0);
  }

  std::string CacheFile() { return instance_.RepDir(0) + "cache.dat"; }

 private:
  int Run(const Step& s) {
    switch (s.kind) {
      case Step::kFloat: {
        const std::string v = FloatBytes(static_cast<float>(s.seconds) + 0.25f);
        return filer_->AppendEncoded(s.point, float_type_, At(s.seconds), 0, 0, v.data(), 4);
      }
      case Step::kBytes:
      case Step::kByteFile: {
        const std::string e = FiledTypes::BytesValue(s.seconds, s.bytes, s.seconds);
        return filer_->AppendEncoded(s.point, bytes_type_, At(s.seconds), 1, 2, e.data(),
                                     static_cast<int>(e.size()), s.kind == Step::kByteFile);
      }
      case Step::kFlush:
        return filer_->Flush();
      case Step::kClose:
        return filer_->CloseRecord(s.point);
      case Step::kShift:
        return filer_->Shift(s.seconds);
    }
    return 12;
  }

  void Expect(const Step& s) {
    if (s.kind == Step::kFloat) {
      types_[s.point] = float_type_;
      filed_[s.point].push_back({At(s.seconds), 0, 0, FloatBytes(static_cast<float>(s.seconds) + 0.25f)});
    } else if (s.kind == Step::kBytes || s.kind == Step::kByteFile) {
      types_[s.point] = bytes_type_;
      const std::string e = FiledTypes::BytesValue(s.seconds, s.bytes, s.seconds);
      filed_[s.point].push_back({At(s.seconds), 1, 2, e.substr(0, 4) + e.substr(8)});
    }
  }
};

}  // namespace zel::test

#endif  // ZEL_TESTS_MAINT_CHECK_FIXTURE_H
