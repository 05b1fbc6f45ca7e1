// scan_harness.h - a filed repository whose file sets are damaged at random
// and then repaired by the record scan, and the properties every repair
// must keep. Used by the scan's fuzz target (fuzz/scan_fuzz.cc); it uses no
// test framework.
//
// The repository (file sets 0 and 1, 256-byte records, cached tails of 40
// bytes, a small preallocation):
//   point 7  float (fixed layout), 30 events in set 0, 10 in set 1
//   point 8  int + byte array (variable layout), 15 and 6 events, every
//            third payload in arc.byte
//   point 9  float, 8 events in set 0 only
// File set 0 is closed by a shift with a gap; set 1 is the active one. The
// filer is closed (the tails flushed, the active records left active).
//
// A round: the files of both sets and their arc_data records are put back
// as filed, the damage is applied, one file set is repaired with the
// options the input chose, and then:
//   - the repair returns 0 (or it failed reading a header the damage cut
//     off: nothing more is judged);
//   - the rebuilt file set passes the scanned-file-set checker;
//   - every point named by the key file reads back through the queries with
//     its events in rising time, as many as its key entries count (the
//     engine may refuse a value or a payload that the damage changed);
//   - a second repair changes no byte of the three files.
// Check() returns the first property that failed, or an empty text.
#ifndef ZEL_TESTS_MAINT_SCAN_HARNESS_H
#define ZEL_TESTS_MAINT_SCAN_HARNESS_H

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/file_io.h"
#include "archiver/filer.h"
#include "connection/connection.h"
#include "maint/maint.h"
#include "tests/support/damage.h"
#include "tests/support/filed_types.h"
#include "tests/support/fileset_check.h"
#include "tests/support/test_env.h"
#include "zeluser.h"

namespace zel::test {

class ScanHarness {
 public:
  enum Kind { kFlip, kZero, kTruncate, kDuplicate, kKinds };
  // One damage: the file (0-2 set 0's arc.dat, arc.key, arc.byte; 3-5 set
  // 1's), an offset (taken modulo the file's length) and a length or mask.
  struct Damage {
    Kind kind;
    int file;
    int64_t offset;
    int value;
  };

  static constexpr int kBase = 1500000000;
  static kor_time At(int s) { return kor_time{kBase + s, 0}; }

  int Build() {
    InstanceSpec setup;
    setup.repos[0].filesets = 2;
    setup.repos[0].cache_slots = 8;
    setup.repos[0].cache_record_size = 64;
    setup.repos[0].fileset_size = 5000000;
    instance_ = std::make_unique<TestInstance>(setup);
    if (instance_->status() != 0) return instance_->status();
    if (int s = instance_->Open(); s != 0) return s;
    for (int f = 0; f < 2; ++f) {
      arc_data& a = Repository(0).arc_data[f];
      a.fileset_flags = 0;
      a.fileset_start = a.fileset_end = {0, 0};
    }
    if (int s = types_.Define(); s != 0) return s;
    std::unique_ptr<filer::Filer> f;
    filer::FilerOptions o;
    o.record_size = 256;
    o.tail_size = 40;
    if (int s = filer::Filer::Open(0, o, &f, 0); s != 0) return s;
    for (int i = 0; i < 30; ++i) {
      if (int s = AddFloat(*f, 7, At(10 + 5 * i)); s != 0) return s;
      if (i < 15) {
        if (int s = AddBytes(*f, 8, At(11 + 5 * i), 10 + 7 * i, i % 3 == 0); s != 0) return s;
      }
      if (i < 8) {
        if (int s = AddFloat(*f, 9, At(12 + 5 * i)); s != 0) return s;
      }
    }
    const kor_time gap = At(400);
    if (int s = f->Shift(1, &gap); s != 0) return s;
    for (int i = 0; i < 10; ++i) {
      if (int s = AddFloat(*f, 7, At(410 + 5 * i)); s != 0) return s;
      if (i < 6) {
        if (int s = AddBytes(*f, 8, At(411 + 5 * i), 20 + 9 * i, i % 3 == 1); s != 0) return s;
      }
    }
    if (int s = f->Close(); s != 0) return s;
    for (int file = 0; file < 6; ++file) {
      std::optional<std::string> bytes = FileBytes(Path(file));
      if (!bytes) return ZEL_DATA_READ;
      pristine_[file] = *bytes;
    }
    for (int s = 0; s < 2; ++s) sets_[s] = Repository(0).arc_data[s];
    cache_.assign(CacheBytes(), CacheBytes() + CacheLength());
    return 0;
  }

  // One round; the first broken property, or "".
  std::string Check(const std::vector<Damage>& damage, int fileset, const maint::CheckOptions& options) {
    Restore();
    for (const Damage& d : damage) Apply(d);
    maint::ProcessCheckOptions() = options;
    const RepairOutcome first = RepairFileset(0, fileset);
    if (first.status != 0) return Unreadable(fileset) ? "" : "repair failed: " + std::to_string(first.status);
    const std::vector<Violation> v = CheckScannedFileset(0, fileset);
    if (!v.empty()) return "checker: " + Describe(v);
    if (std::string r = ReadBack(fileset); !r.empty()) return r;
    std::string once[3];
    for (int k = 0; k < 3; ++k) once[k] = FileBytes(Path(3 * fileset + k)).value_or("");
    if (RepairFileset(0, fileset).status != 0) return "second repair failed";
    for (int k = 0; k < 3; ++k) {
      if (FileBytes(Path(3 * fileset + k)).value_or("") != once[k]) return "second repair changed " + Path(3 * fileset + k);
    }
    return "";
  }

  ~ScanHarness() { instance_.reset(); }

 private:
  std::string Path(int file) const {
    static const char* const names[] = {"arc.dat", "arc.key", "arc.byte"};
    return instance_->FilesetDir(0, file / 3) + names[file % 3];
  }

  void Restore() {
    for (int file = 0; file < 6; ++file) RestoreFile(Path(file), pristine_[file]);
    for (int s = 0; s < 2; ++s) Repository(0).arc_data[s] = sets_[s];
    std::memcpy(CacheBytes(), cache_.data(), cache_.size());
  }

  // The cache table: cache_control up to the end of the slot data.
  uint8_t* CacheBytes() { return reinterpret_cast<uint8_t*>(Repository(0).cache_control); }
  size_t CacheLength() {
    const rep_data& r = *Repository(0).rep_data;
    return 48 + static_cast<size_t>(r.cache_slots) * (88 + static_cast<size_t>(r.cache_record_size));
  }

  void Apply(const Damage& d) {
    const std::string path = Path(d.file);
    const int64_t length = FileLength(path);
    if (length <= 0) return;
    const int64_t at = (d.offset % length + length) % length;
    switch (d.kind) {
      case kFlip:
        FlipBytes(path, at, {static_cast<uint8_t>(d.value == 0 ? 1 : d.value)});
        break;
      case kZero:
        ZeroStretch(path, at, std::min<int64_t>(d.value % 1024, length - at));
        break;
      case kTruncate: {
        KorFile f(path.c_str(), KOR_MODE_UPDATE, 0);
        kor_truncatef(f.handle(), at);
        break;
      }
      case kDuplicate: {
        if (d.file % 3 != 0) break;
        const std::vector<RecordPlace> records = ListRecords(path, false);
        if (records.empty()) break;
        DuplicateRecord(path, records[static_cast<size_t>(d.value) % records.size()], records.back().end());
        break;
      }
      default:
        break;
    }
  }

  // The damage cut a header off: the repair may refuse at once.
  bool Unreadable(int fileset) const {
    return FileLength(Path(3 * fileset)) < static_cast<int64_t>(DataFileHeader::kEncodedLength) ||
           FileLength(Path(3 * fileset + 2)) < static_cast<int64_t>(ByteFileHeader::kEncodedLength);
  }

  std::string ReadBack(int fileset) {
    std::map<int, int> counts;
    KorFile key(Path(3 * fileset + 1).c_str(), KOR_MODE_READ, 0);
    KeyFileHeader header;
    if (!ReadStructAt(key.handle(), 0, &header).ok() || !Collect(key.handle(), header.root, 0, &counts)) {
      return "key file unreadable";
    }
    for (const auto& [point, count] : counts) {
      kor_sample* samples = nullptr;
      constexpr int kMax = 512;
      const int type = point == 8 ? types_.bytes_type : types_.float_type;
      if (kor_build_samples(type, kMax, &samples) != 0) continue;
      const kor_time from{1, 0}, to{2000000000, 0};
      int n = 0;
      const int s = zel_get_events(0, point, 0, 0, &from, &to, nullptr, 0, 4, 0, 0, kMax, &n, samples,
                                   nullptr, 0, 0);
      bool ordered = true;
      for (int i = 1; i < n; ++i) ordered &= kor_time_gt(&samples[i].time, &samples[i - 1].time) != 0;
      kor_free_sample(kMax, samples);
      if (!ordered) return "point " + std::to_string(point) + " read back out of order";
      // Both file sets are read; only those of the repaired one are counted.
      if (s == 0 && n < count) return "point " + std::to_string(point) + " reads back fewer events";
    }
    return "";
  }

  static bool Collect(int key, int32_t ref, int depth, std::map<int, int>* counts) {
    if (depth > 16) return false;
    auto node = std::make_unique<KeyNode>();
    if (!ReadStructAt(key, DecodeNodeRef(ref), node.get()).ok()) return false;
    for (int i = 0; i <= node->count; ++i) {
      if (!node->is_leaf() && !Collect(key, node->children[i], depth + 1, counts)) return false;
      if (i < node->count) (*counts)[node->entries[i].point_id] += node->entries[i].event_count;
    }
    return true;
  }

  int AddFloat(filer::Filer& f, int point, const kor_time& t) {
    return types_.AddFloat(f, point, t, static_cast<float>(t.seconds - kBase));
  }

  int AddBytes(filer::Filer& f, int point, const kor_time& t, int n, bool byte_file) {
    return types_.AddBytes(f, point, t, FiledTypes::BytesValue(t.seconds - kBase, n, 0), byte_file);
  }

  std::unique_ptr<TestInstance> instance_;
  FiledTypes types_;
  std::string pristine_[6];
  arc_data sets_[2];
  std::vector<uint8_t> cache_;
};

}  // namespace zel::test

#endif  // ZEL_TESTS_MAINT_SCAN_HARNESS_H
