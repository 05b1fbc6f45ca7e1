// maint_fixture.h - file sets made with the filer for the maintenance tests,
// the message log caught in a file, and the events read back through the
// queries.
#ifndef ZEL_TESTS_MAINT_MAINT_FIXTURE_H
#define ZEL_TESTS_MAINT_MAINT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <ostream>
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
#include "tests/support/test_time.h"
#include "zeluser.h"

namespace zel::test {

// Times at whole seconds from the base.
inline std::vector<kor_time> Seconds(std::initializer_list<int> s) {
  std::vector<kor_time> t;
  for (int v : s) t.push_back(At(v));
  return t;
}

// The message log written into a message file of its own for the scope.
// Text() is everything logged since the last Take() (or the start), without
// the file's opening line.
class LogCapture {
 public:
  explicit LogCapture(bool verbose = false) : folder_("TALVEN_GROUP_FOLDER_NAME", dir_.path()) {
    zel_set_logmsg_mode(&enable_, verbose ? 1 : 0);
    zel_open_message_file();
    taken_ = std::strlen("Opened message file.\n");
  }
  ~LogCapture() {
    zel_close_message_file();
    zel_set_logmsg_mode(nullptr, 0);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    char name[256];
    zel_get_message_file_name(name);
    std::string path = name;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    const std::string all = ReadFile(path).value_or("");
    return all.size() > taken_ ? all.substr(taken_) : "";
  }
  std::string Take() {
    const std::string t = Text();
    taken_ += t.size();
    return t;
  }

 private:
  TempDir dir_;
  ScopedEnv folder_;
  int enable_ = 1;
  size_t taken_ = 0;
};

// One event as filed and as read back: time, statuses and the value's bytes
// (the float's 4 bytes, or the int followed by the byte array).
struct Event {
  kor_time time{0, 0};
  int32_t status = 0;
  int32_t substatus = 0;
  std::string value;
  bool operator==(const Event& o) const {
    return SameTime(time, o.time) && status == o.status && substatus == o.substatus &&
           value == o.value;
  }
};
inline std::ostream& operator<<(std::ostream& o, const Event& e) {
  return o << e.time << "/" << e.status << "/" << e.substatus << "/" << e.value.size() << "B";
}

inline InstanceSpec MaintSpec(int filesets = 3) {
  InstanceSpec setup;
  setup.repos[0].filesets = filesets;
  setup.repos[0].cache_slots = 32;
  setup.repos[0].cache_record_size = 1024;
  return setup;
}

// A connected instance whose file sets are unmounted and empty, two data
// types (a float, fixed layout; an int and a byte array, variable layout),
// the check options cleared and no hold.
class MaintFixture : public ::testing::Test {
 protected:
  explicit MaintFixture(const InstanceSpec& setup = MaintSpec()) : instance_(setup) {}

  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
    for (int f = 0; f < rep().rep_data->fileset_count; ++f) {
      fileset(f).fileset_flags = 0;
      fileset(f).fileset_start = {0, 0};
      fileset(f).fileset_end = {0, 0};
    }
    FiledTypes types;
    ASSERT_EQ(types.Define(), 0);
    float_type_ = types.float_type;
    bytes_type_ = types.bytes_type;
    ASSERT_GT(bytes_type_, 0);
    maint::ProcessCheckOptions() = maint::CheckOptions{};
    maint::ForgetHold();
  }

  void TearDown() override {
    filer_.reset();
    maint::ProcessCheckOptions() = maint::CheckOptions{};
    maint::ForgetHold();
  }

  // Records of 256 bytes (9 float events) and cached tails of 40 bytes.
  static filer::FilerOptions SmallRecords() {
    filer::FilerOptions o;
    o.record_size = 256;
    o.tail_size = 40;
    return o;
  }

  void StartFiler(const filer::FilerOptions& o = SmallRecords(), int first = 0) {
    ASSERT_EQ(filer::Filer::Open(0, o, &filer_, first), 0);
  }
  // Flushes the tails and lets the files go (active records stay active).
  void StopFiler() {
    if (filer_ != nullptr) {
      ASSERT_EQ(filer_->Close(), 0);
    }
    filer_.reset();
  }

  static std::string FloatBytes(float v) { return FiledTypes::FloatValue(v); }

  int AddFloat(int point, const kor_time& t, int status = 0) {
    const std::string v = FloatBytes(static_cast<float>(t.seconds - At(0).seconds) + 0.25f);
    const int s = filer_->AppendEncoded(point, float_type_, t, status, 0, v.data(), 4);
    types_[point] = float_type_;
    if (s == 0) filed_[point].push_back({t, status, 0, v});
    return s;
  }
  void AddFloats(int point, const std::vector<int>& seconds) {
    for (int s : seconds) ASSERT_EQ(AddFloat(point, At(s)), 0) << s;
  }

  // An int (the seconds) and n bytes (k + seconds), in arc.byte when asked.
  int AddBytes(int point, const kor_time& t, int n, bool byte_file = false) {
    const std::string encoded = FiledTypes::BytesValue(t.seconds - At(0).seconds, n, t.seconds);
    const int s = filer_->AppendEncoded(point, bytes_type_, t, 1, 2, encoded.data(),
                                        static_cast<int>(encoded.size()), byte_file);
    std::string value = encoded.substr(0, 4) + encoded.substr(8);
    types_[point] = bytes_type_;
    if (s == 0) filed_[point].push_back({t, 1, 2, value});
    return s;
  }

  // The value of a delivered sample in the form of Event::value.
  static std::string ValueBytes(const kor_sample& s) {
    const kor_data_element& v = s.value;
    if (v.type == KOR_TYPE_FLOAT) return FloatBytes(v.value.f);
    std::string out;
    if (v.type == KOR_TYPE_GROUP && v.value.group != nullptr) {
      const kor_data_element& i = v.value.group[0];
      const kor_data_element& a = v.value.group[1];
      out.resize(4);
      EncodeInt32(out.data(), i.value.i);
      const int n = a.count < 0 ? -a.count : a.count;
      if (a.value.bytes != nullptr) out.append(reinterpret_cast<const char*>(a.value.bytes), static_cast<size_t>(n));
    }
    return out;
  }

  int TypeOf(int point) const {
    auto it = types_.find(point);
    return it == types_.end() ? float_type_ : it->second;
  }

  // Every stored event of the point through zel_get_events (type 4), in
  // pieces of up to 4096 events, or the query's failure in *status.
  std::vector<Event> ReadBack(int point, int* status = nullptr, int type = 0) {
    if (type == 0) type = TypeOf(point);
    constexpr int kMax = 4096;
    kor_sample* samples = nullptr;
    std::vector<Event> out;
    if (status != nullptr) *status = 0;
    if (kor_build_samples(type, kMax, &samples) != 0) return out;
    kor_time from{1, 0};
    const kor_time to{2000000000, 0};
    for (;;) {
      int count = 0;
      const int s = zel_get_events(0, point, 0, 0, &from, &to, nullptr, 0, 4, 0, 0, kMax, &count,
                                   samples, nullptr, 0, 0);
      if (status != nullptr && s != 0) *status = s;
      for (int i = 0; i < count; ++i) {
        out.push_back({samples[i].time, samples[i].status, samples[i].substatus, ValueBytes(samples[i])});
      }
      if (s != 0 || count < kMax) break;
      from = samples[count - 1].time;
      const kor_time one{0, 1};
      kor_time_add(&from, &one);
    }
    kor_free_sample(kMax, samples);
    return out;
  }

  // The events the key file's records hold for each point.
  std::map<int, int> KeyedEventCounts(int f) {
    std::map<int, int> counts;
    KorFile key(FilesetFile(f, "arc.key").c_str(), KOR_MODE_READ, 0);
    KeyFileHeader header;
    if (!ReadStructAt(key.handle(), 0, &header).ok()) return counts;
    Collect(key.handle(), header.root, 0, &counts);
    return counts;
  }

  RepairOutcome Repair(int f, bool hold = false) { return RepairFileset(0, f, hold); }

  rep_entry& rep() { return Repository(0); }
  arc_data& fileset(int f) { return rep().arc_data[f]; }
  std::string FilesetFile(int f, const char* name) { return instance_.FilesetDir(0, f) + name; }

  DataFileHeader ReadDataHeader(int f) {
    KorFile data(FilesetFile(f, "arc.dat").c_str(), KOR_MODE_READ, 0);
    DataFileHeader h;
    ReadStructAt(data.handle(), 0, &h);
    return h;
  }

  TestInstance instance_;
  int float_type_ = -1;
  int bytes_type_ = -1;
  std::unique_ptr<filer::Filer> filer_;
  std::map<int, std::vector<Event>> filed_;
  std::map<int, int> types_;

 private:
  static void Collect(int key, int32_t ref, int depth, std::map<int, int>* counts) {
    if (depth > 16) return;
    auto node = std::make_unique<KeyNode>();
    if (!ReadStructAt(key, DecodeNodeRef(ref), node.get()).ok()) return;
    for (int i = 0; i <= node->count; ++i) {
      if (!node->is_leaf()) Collect(key, node->children[i], depth + 1, counts);
      if (i < node->count) (*counts)[node->entries[i].point_id] += node->entries[i].event_count;
    }
  }
};

}  // namespace zel::test

#endif  // ZEL_TESTS_MAINT_MAINT_FIXTURE_H
