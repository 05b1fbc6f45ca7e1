// damage_harness.h - a filed repository whose files and cache table can be
// damaged byte by byte and repaired again, and a fixed round of engine
// operations to run on it. Shared by the damage tests and the fuzz target
// (fuzz/engine_fuzz.cc); it uses no test framework.
//
// The repository (file sets 0 and 1, a gap between them, file set 1 active):
//   point 7  float (fixed layout), 20 events in set 0, 10 in set 1
//   point 8  int + byte array (variable layout), 10 and 5 events, every
//            third payload in arc.byte
//   point 9  float, 5 events in set 0 only
// with 256-byte records and cached tails of 40 bytes, so that every point
// has closed records, an active record and a tail in its cache slot. The
// filer stays open (closing it would flush the tails).
//
// Damage is XOR-ed into one of the targets below and undone by XOR-ing the
// same bytes again (the engine only reads), so one harness serves any number
// of rounds.
#ifndef ZEL_TESTS_ENGINE_DAMAGE_HARNESS_H
#define ZEL_TESTS_ENGINE_DAMAGE_HARNESS_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/cursor.h"
#include "archive/engine.h"
#include "archive/file_io.h"
#include "archiver/filer.h"
#include "connection/connection.h"
#include "tests/support/filed_types.h"
#include "tests/support/test_env.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::test {

class DamageHarness {
 public:
  enum Target { kData0, kKey0, kByte0, kData1, kKey1, kByte1, kCacheTable, kFilesetTable, kTargets };

  struct Flip {
    Target target;
    int64_t offset;  // taken modulo the target's size
    uint8_t mask;
  };

  static constexpr int kBase = 1500000000;
  static kor_time At(int s, int us = 0) { return kor_time{kBase + s, us}; }

  // Builds the instance and files the repository: 0 or the failing status.
  int Build() {
    instance_ = std::make_unique<TestInstance>(InstanceSetup());
    if (instance_->status() != 0) return instance_->status();
    if (int s = instance_->Open(); s != 0) return s;
    for (int f = 0; f < 2; ++f) {
      arc_data& a = Repository(0).arc_data[f];
      a.fileset_flags = 0;
      a.fileset_start = a.fileset_end = {0, 0};
    }
    if (int s = types_.Define(); s != 0) return s;
    filer::FilerOptions o;
    o.record_size = 256;
    o.tail_size = 40;
    if (int s = filer::Filer::Open(0, o, &filer_, 0); s != 0) return s;
    for (int i = 0; i < 20; ++i) {
      if (int s = AddFloat(7, At(10 + 5 * i)); s != 0) return s;
      if (i < 10) {
        if (int s = AddBytes(8, At(11 + 5 * i), 10 + 7 * i, i % 3 == 0); s != 0) return s;
      }
      if (i < 5) {
        if (int s = AddFloat(9, At(12 + 5 * i)); s != 0) return s;
      }
    }
    const kor_time gap = At(200);
    if (int s = filer_->Shift(1, &gap); s != 0) return s;
    for (int i = 0; i < 10; ++i) {
      if (int s = AddFloat(7, At(210 + 5 * i)); s != 0) return s;
      if (i < 5) {
        if (int s = AddBytes(8, At(211 + 5 * i), 20 + 9 * i, i % 3 == 1); s != 0) return s;
      }
    }
    return MeasureTargets();
  }

  // The bytes of a target that hold data (file regions in use, the cache
  // table from cache_control to the end of the slot data, the flag and time
  // words of the file set records).
  int64_t TargetSize(Target t) const { return sizes_[t]; }

  void Apply(const Flip& f) {
    const int64_t size = sizes_[f.target];
    if (size <= 0 || f.mask == 0) return;
    const int64_t at = (f.offset % size + size) % size;
    if (f.target == kCacheTable) {
      CacheBytes()[at] ^= f.mask;
    } else if (f.target == kFilesetTable) {
      const int64_t record = at / kTableWords, word = at % kTableWords;
      auto* bytes = reinterpret_cast<uint8_t*>(&Repository(0).arc_data[record]);
      bytes[word < 4 ? word : 260 + (word - 4)] ^= f.mask;
    } else {
      FlipFileByte(Path(f.target), at, f.mask);
    }
  }

  void Undo(const std::vector<Flip>& flips) {
    for (auto it = flips.rbegin(); it != flips.rend(); ++it) Apply(*it);
  }

  // Runs the round of engine operations; false when one delivered samples
  // out of time order (markers off), the one property damage must not
  // break. Every call must return: a crash or a hang is the finding.
  bool RunRound() {
    bool ordered = true;
    for (int point : {7, 8, 9, 10}) {
      for (int probe : {0, 60, 205, 9999}) {
        ordered &= ReadFrom(point, At(probe), 0, 0);
        ReadFrom(point, At(probe), 1, 1);
      }
      Sequences(point);
    }
    for (int f = 0; f < 2; ++f) Count(7, f);
    kor_time last{0, 0};
    int found = 0;
    zel_get_cache_hdr_t2(0, 7, &last, &found);
    return ordered;
  }

  ~DamageHarness() {
    filer_.reset();
    instance_.reset();
  }

 private:
  static constexpr int kTableWords = 4 + 16;  // flags, start and end of a file set record

  static InstanceSpec InstanceSetup() {
    InstanceSpec setup;
    setup.repos[0].filesets = 2;
    setup.repos[0].cache_slots = 8;
    setup.repos[0].cache_record_size = 64;
    return setup;
  }

  int AddFloat(int point, const kor_time& t) {
    return types_.AddFloat(*filer_, point, t, static_cast<float>(t.seconds - kBase));
  }

  int AddBytes(int point, const kor_time& t, int n, bool byte_file) {
    return types_.AddBytes(*filer_, point, t, FiledTypes::BytesValue(t.seconds - kBase, n, 0), byte_file);
  }

  std::string Path(Target t) const {
    static const char* const names[] = {"arc.dat", "arc.key", "arc.byte"};
    const int fs = t >= kData1 ? 1 : 0;
    return instance_->FilesetDir(0, fs) + names[t % 3];
  }

  uint8_t* CacheBytes() { return reinterpret_cast<uint8_t*>(Repository(0).cache_control); }

  static int64_t FileSize(const std::string& path) {
    const int h = kor_openf(path.c_str(), KOR_MODE_READ, 0);
    if (h < 0) return -1;
    const int64_t size = kor_lseek64(h, 0, 0, 2);
    kor_closef(h);
    return size;
  }

  int MeasureTargets() {
    for (int t = kData0; t <= kByte1; ++t) {
      const std::string path = Path(static_cast<Target>(t));
      int64_t size = FileSize(path);
      if (size < 0) return ZEL_DATA_OPEN;
      if (t % 3 == 0) {  // arc.dat: up to the last address
        const int h = kor_openf(path.c_str(), KOR_MODE_READ, 0);
        DataFileHeader header;
        const bool read = ReadStructAt(h, 0, &header).ok();
        kor_closef(h);
        if (!read) return ZEL_DATA_READ;
        if (header.LastAddress() < size) size = header.LastAddress();
      }
      sizes_[t] = size;
    }
    const rep_data& r = *Repository(0).rep_data;
    sizes_[kCacheTable] = 48 + int64_t{r.cache_slots} * (88 + r.cache_record_size);
    sizes_[kFilesetTable] = int64_t{r.fileset_count} * kTableWords;
    return 0;
  }

  static void FlipFileByte(const std::string& path, int64_t at, uint8_t mask) {
    const int h = kor_openf(path.c_str(), KOR_MODE_UPDATE, 0);
    if (h < 0) return;
    char b = 0;
    if (kor_preadf(h, &b, 1, at) == 1) {
      b = static_cast<char>(b ^ mask);
      kor_pwritef(h, &b, 1, at);
    }
    kor_closef(h);
  }

  struct Cursor {
    explicit Cursor(const CursorSettings& s, int type) {
      InitCursor(c.get(), s);
      int words = 0;
      kor_map_data(View(), type, c->map_buffer, &words, nullptr);
    }
    ~Cursor() { CleanupCursor(c.get()); }
    std::unique_ptr<retrieval_cursor> c = std::make_unique<retrieval_cursor>();
  };

  int TypeOf(int point) const { return point == 8 ? types_.bytes_type : types_.float_type; }

  // Reads at most 200 samples from t; false when times did not rise.
  bool ReadFrom(int point, const kor_time& t, int step, int boundary) {
    CursorSettings s;
    s.point_id = point;
    s.step_mode = step;
    s.boundary_mode = boundary;
    Cursor cur(s, TypeOf(point));
    kor_sample* out = nullptr;
    if (kor_build_samples(TypeOf(point), 1, &out) != 0) return true;
    int32_t outcome = 0, end = 0;
    bool ordered = true;
    kor_time previous{0, 0};
    if (zel_open_record(cur.c.get(), &t, &outcome) == 0 && outcome != 1) {
      for (int i = 0; i < 200 && end == 0; ++i) {
        if (zel_read_event_record(cur.c.get(), out, &end) != 0) break;
        if (i > 0 && !kor_time_gt(&out->time, &previous)) ordered = false;
        previous = out->time;
      }
    }
    kor_free_sample(1, out);
    return ordered || boundary != 0;
  }

  void Sequences(int point) {
    CursorSettings s;
    s.point_id = point;
    kor_sample* out = nullptr;
    if (kor_build_samples(TypeOf(point), 1, &out) != 0) return;
    for (int32_t seq : {-1, 0, 3, 25}) {
      Cursor cur(s, TypeOf(point));
      int32_t last = -1;
      zel_find_eventsx(cur.c.get(), seq, &last, out);
    }
    for (int probe : {0, 52, 205, 9999}) {
      Cursor cur(s, TypeOf(point));
      const kor_time t = At(probe);
      int32_t seq = -1;
      zel_find_timex(cur.c.get(), &t, &seq, out);
    }
    kor_free_sample(1, out);
  }

  void Count(int point, int fs) {
    CursorSettings s;
    s.point_id = point;
    Cursor cur(s, types_.float_type);
    cur.c->fileset = fs;
    int32_t total = 0;
    if (zel_open_keyfile(cur.c.get()) == 0) zel_count_events(cur.c.get(), &total);
  }

  std::unique_ptr<TestInstance> instance_;
  std::unique_ptr<filer::Filer> filer_;
  FiledTypes types_;
  int64_t sizes_[kTargets] = {};
};

}  // namespace zel::test

#endif  // ZEL_TESTS_ENGINE_DAMAGE_HARNESS_H
