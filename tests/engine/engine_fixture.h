// engine_fixture.h - file sets made with the filer, cursors on them, and the
// helpers the record-access engine tests share: reading everything from a
// time, the debug trace of the process, and a record of the files opened.
#ifndef ZEL_TESTS_ENGINE_ENGINE_FIXTURE_H
#define ZEL_TESTS_ENGINE_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "archive/cursor.h"
#include "archive/engine.h"
#include "archive/file_io.h"
#include "archiver/filer.h"
#include "connection/connection.h"
#include "connection/shared_word.h"
#include "data/map_table.h"
#include "diag/diag.h"
#include "platform/kor/kor_syscall.h"
#include "tests/support/fault.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"
#include "tests/support/trace_watch.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::test {

// One delivered sample, reduced to what the tests compare.
struct Delivered {
  kor_time time;
  int32_t status;
  int32_t substatus;
  double value;  // the float (or double) of the value; the int for int maps
};


// ---- Files opened ------------------------------------------------------------------

// Records the path of every open system call during its life.
class OpenRecorder {
 public:
  OpenRecorder() {
    paths().clear();
    original() = syscalls_.saved().open;
    syscalls_.table()->open = &Record;
  }
  const std::vector<std::string>& opened() const { return paths(); }
  bool Opened(const std::string& path) const {
    for (const std::string& p : paths()) {
      if (p == path) return true;
    }
    return false;
  }

 private:
  static std::vector<std::string>& paths() {
    static std::vector<std::string> p;
    return p;
  }
  using OpenFn = int (*)(const char*, int, mode_t);
  static OpenFn& original() {
    static OpenFn fn = nullptr;
    return fn;
  }
  static int Record(const char* path, int flags, mode_t mode) {
    paths().emplace_back(path);
    return original()(path, flags, mode);
  }
  ScopedSyscalls syscalls_;
};

// ---- Maps ----------------------------------------------------------------------------

inline int PutMap(const std::vector<short>& desc, const std::vector<short>& fields) {
  int id = -1;
  const int s = zel_put_map(&id, desc.data(), static_cast<int>(desc.size()), 0, fields.data(),
                            static_cast<int>(fields.size()));
  EXPECT_EQ(s, 0) << "zel_put_map";
  return id;
}

// Field list: the 6-word header (word 1: text size limit, word 2: the count)
// and one (id, kind * 1024 + size, 0, 0) entry per field.
inline std::vector<short> Fields(const std::vector<std::pair<int, int>>& id_kind_size) {
  std::vector<short> f = {0, 64, static_cast<short>(id_kind_size.size()), 0, 0, 0};
  for (const auto& [id, kind_size] : id_kind_size) {
    f.insert(f.end(), {static_cast<short>(id), static_cast<short>(kind_size), 0, 0});
  }
  return f;
}

struct EngineMaps {
  int float_value = -1;  // {15}: one float, fixed layout (4 bytes)
  int bytes_group = -1;  // {1, 2, 14, 52, 0}: an int and a byte array, variable layout
  int old_pair = -1;     // {1, 2, 15, 13}: float (id 1), short (id 2)
  int new_triple = -1;   // {1, 3, 14, 16, 15}: int (id 2), double (id 1), float (id 3)
};

inline EngineMaps DefineEngineMaps() {
  EngineMaps m;
  m.float_value = PutMap({15}, Fields({{1, 3 * 1024 + 4}}));
  m.bytes_group = PutMap({1, 2, 14, 52, 0}, Fields({{1, 4}, {2, 5 * 1024 + 60}}));
  m.old_pair = PutMap({1, 2, 15, 13}, Fields({{1, 3 * 1024 + 4}, {2, 2}}));
  m.new_triple = PutMap({1, 3, 14, 16, 15}, Fields({{2, 4}, {1, 3 * 1024 + 8}, {3, 3 * 1024 + 4}}));
  return m;
}

// ---- The fixture -----------------------------------------------------------------------

inline InstanceSpec EngineSpec(int filesets = 4) {
  InstanceSpec setup;
  setup.repos[0].filesets = filesets;
  setup.repos[0].cache_slots = 32;
  setup.repos[0].cache_record_size = 1024;
  return setup;
}

// A connected instance whose file sets are all unmounted and empty, the
// engine maps, and a filer that the test starts.
class EngineFixture : public ::testing::Test {
 protected:
  explicit EngineFixture(const InstanceSpec& setup = EngineSpec()) : instance_(setup) {}

  void SetUp() override {
    EnableTrace();
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
    ResetMapCompareCache();
    for (int f = 0; f < rep().rep_data->fileset_count; ++f) {
      rep().arc_data[f].fileset_flags = 0;
      rep().arc_data[f].fileset_start = {0, 0};
      rep().arc_data[f].fileset_end = {0, 0};
    }
    maps_ = DefineEngineMaps();
    ASSERT_GT(maps_.new_triple, 0);
  }

  void TearDown() override {
    if (filer_ != nullptr) filer_->Close();
    filer_.reset();
    ResetMapCompareCache();
  }

  // Records of 256 bytes (9 float events) and a cached tail of two float
  // events, so that a few events make several records on disk.
  static filer::FilerOptions SmallRecords() {
    filer::FilerOptions o;
    o.record_size = 256;
    o.tail_size = 40;
    return o;
  }

  void StartFiler(const filer::FilerOptions& options = SmallRecords(), int first = 0) {
    ASSERT_EQ(filer::Filer::Open(0, options, &filer_, first), 0);
  }

  // The float value of event `seconds` is `seconds` itself.
  int AddFloat(int point, const kor_time& t, int status = 0, int substatus = 0) {
    const float v = static_cast<float>(t.seconds - At(0).seconds) + t.microseconds / 1e6f;
    char bytes[4];
    std::memcpy(bytes, &v, 4);
    return filer_->AppendEncoded(point, maps_.float_value, t, status, substatus, bytes, 4);
  }

  void AddFloats(int point, const std::vector<int>& seconds) {
    for (int s : seconds) ASSERT_EQ(AddFloat(point, At(s)), 0) << s;
  }

  // An int (the seconds) and n bytes of value (char)(k + seconds).
  int AddBytes(int point, const kor_time& t, int n, bool force_byte_file) {
    std::vector<char> v(8 + static_cast<size_t>(n));
    EncodeInt32(v.data(), t.seconds - At(0).seconds);
    EncodeInt32(v.data() + 4, n);
    for (int k = 0; k < n; ++k) v[8 + k] = static_cast<char>(k + t.seconds);
    return filer_->AppendEncoded(point, maps_.bytes_group, t, 0, 0, v.data(),
                                 static_cast<int>(v.size()), force_byte_file);
  }

  // Rewrites the time of float event i of the first record of file set 0,
  // a closed record of 20-byte events (time 8, status 4, substatus 4, float
  // 4), to make duplicate times the filer never files.
  void SetFloatEventTime(int i, const kor_time& t) {
    const int handle = kor_openf(FilesetFile(0, "arc.dat").c_str(), KOR_MODE_UPDATE, 0);
    ASSERT_GE(handle, 1);
    char time[8];
    EncodeTime(time, t);
    EXPECT_TRUE(WriteExactAt(handle, kDataStart + 60 + 20 * i, time, 8).ok());
    kor_closef(handle);
  }

  rep_entry& rep() { return Repository(0); }
  arc_data& fileset(int f) { return rep().arc_data[f]; }
  std::string FilesetFile(int f, const char* name) { return instance_.FilesetDir(0, f) + name; }

  // ---- Cursors ----

  struct CursorHolder {
    std::unique_ptr<retrieval_cursor> cursor = std::make_unique<retrieval_cursor>();
    std::unique_ptr<CursorCleanup> cleanup;
    retrieval_cursor* operator->() { return cursor.get(); }
    retrieval_cursor* get() { return cursor.get(); }
  };

  CursorHolder MakeCursor(int point, int type, CursorSettings s = {}) {
    CursorHolder h;
    s.point_id = point;
    InitCursor(h.get(), s);
    int words = 0, second = 0;
    EXPECT_EQ(kor_map_data(View(), type, h->map_buffer, &words, &second), 0);
    h.cleanup = std::make_unique<CursorCleanup>(h.get());
    return h;
  }

  // The samples of one read from `from` to the end.
  struct Reading {
    int status = 0;       // first non-zero status, else 0
    int32_t outcome = 0;  // of zel_open_record
    std::vector<Delivered> events;
  };

  static double ValueOf(const kor_sample& s) {
    const kor_data_element& v = s.value;
    if (v.type == KOR_TYPE_FLOAT) return v.value.f;
    if (v.type == KOR_TYPE_DOUBLE) return v.value.d;
    if (v.type == KOR_TYPE_GROUP && v.value.group != nullptr && v.value.group[0].type == KOR_TYPE_INT) {
      return v.value.group[0].value.i;
    }
    return v.value.i;
  }

  // Reads up to max samples into samples of `type`.
  Reading ReadFrom(retrieval_cursor* c, const kor_time& from, int type, int max = 100000) {
    Reading r;
    r.status = zel_open_record(c, &from, &r.outcome);
    if (r.status != 0 || r.outcome == 1) return r;
    kor_sample* out = nullptr;
    EXPECT_EQ(kor_build_samples(type, 1, &out), 0);
    int32_t end = 0;
    while (end == 0 && static_cast<int>(r.events.size()) < max) {
      r.status = zel_read_event_record(c, out, &end);
      if (r.status != 0) break;
      r.events.push_back({out->time, out->status, out->substatus, ValueOf(*out)});
    }
    kor_free_sample(1, out);
    return r;
  }

  Reading Read(int point, const kor_time& from, CursorSettings s = {}, int type = 0) {
    if (type == 0) type = maps_.float_value;
    CursorHolder c = MakeCursor(point, type, s);
    return ReadFrom(c.get(), from, type);
  }

  static std::vector<kor_time> Times(const Reading& r) {
    std::vector<kor_time> t;
    for (const Delivered& d : r.events) t.push_back(d.time);
    return t;
  }

  static std::vector<kor_time> AtAll(const std::vector<int>& seconds) {
    std::vector<kor_time> t;
    for (int s : seconds) t.push_back(At(s));
    return t;
  }

  TestInstance instance_;
  EngineMaps maps_;
  std::unique_ptr<filer::Filer> filer_;
};

}  // namespace zel::test

#endif  // ZEL_TESTS_ENGINE_ENGINE_FIXTURE_H
