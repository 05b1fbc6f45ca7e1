// fuzz_seeds - writes the seed corpus of every fuzz target, made by the
// system's own writers, so that a short run starts from real structure:
//
//   fuzz_seeds DIR       writes DIR/fuzz_<target>/<seed> (DIR is fuzz/corpus)
//
// config.dat and tune.dat come from zel_save_config_data and
// zel_save_tune_data; map.dat from zel_put_map; ZELPOINTSHARE.dat from
// zel_save_point_share_nolock; save.dat and event.dat
// from zel_put_value, the spill and zel_save_event_queue; cache.dat from the
// cache saver (maint/maint.h) on the filed repository's table; the queue images,
// the records and the memory image from the filed repository of
// fuzz/filed_repository.h (the filer and zel_put_value). The targets that
// take lists of flips or patches get lists aimed at the fields of those
// real structures. The share table has no writer in the system: its seeds
// are the documented sample and variants of it. Exits non-zero, with the
// status and its message, when a writer fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "archive/coding.h"
#include "archive/format.h"
#include "connection/connection.h"
#include "fuzz/filed_repository.h"
#include "maint/maint.h"
#include "platform/zelsys/pointshare_image.h"
#include "tests/support/test_env.h"
#include "write/queue_files.h"
#include "zelsys.h"
#include "zeluser.h"

namespace {

namespace fs = std::filesystem;
using zel::fuzz::FiledRepository;

std::string g_out;

// One line: what failed, the status and its text (what in place of its %s).
[[noreturn]] void Fail(const char* what, int status) {
  std::string text = zel_get_message(status);
  if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, what);
  std::fprintf(stderr, "fuzz_seeds: %s: status %d: %s\n", what, status, text.c_str());
  std::exit(1);
}

void Must(const char* what, int status) {
  if (status != 0) Fail(what, status);
}

void Seed(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path dir = fs::path(g_out) / ("fuzz_" + target);
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) Fail(("writing " + (dir / name).string()).c_str(), ZEL_FILE_IO);
}

std::string ReadFile(const std::string& path) {
  const std::optional<std::string> bytes = zel::test::ReadFile(path);
  if (!bytes) Fail(("reading " + path).c_str(), ZEL_FILE_IO);
  return *bytes;
}

std::string Word(uint32_t v) {
  char b[4];
  zel::EncodeFixed32(b, v);
  return std::string(b, 4);
}

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

void Text(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size));
}

// ---- config.dat and tune.dat -------------------------------------------------

void ConfigSeeds() {
  zel::test::TempDir dir;
  zel::test::ScopedEnv env("VRAX_REPOSITORY_DAT", dir.path());
  std::vector<zel_rep_record> reps(2);
  std::vector<arc_data> sets(3);
  for (int r = 0; r < 2; ++r) {
    rep_data& d = reps[r].data;
    std::memset(&d, 0, sizeof d);
    Text(d.rep_name, 16, r == 0 ? "REP1" : "SIXTEEN_CHARS_XX");
    Text(d.rep_path, 256, "$VRAX_REPOSITORY_DAT\\REP" + std::to_string(r + 1) + "\\");
    Text(d.rep_path2, 256, r == 0 ? "" : "E:\\M\xC3\xBCller\\x41\\");
    d.cache_slots = 1000;
    d.queue_size = 65536;
    d.fileset_size = -2048;
    d.future_limit = 3600;
    d.past_limit = 86400;
    d.cache_record_size = 1024;
    d.empty_filesets = 2;
    d.config_288 = -1;
  }
  reps[0].data.fileset_count = 1;
  reps[0].filesets = &sets[0];
  reps[1].data.fileset_count = 2;
  reps[1].filesets = &sets[1];
  const float floats[] = {0.1f, -0.0f, 1e-45f};
  for (int f = 0; f < 3; ++f) {
    arc_data& a = sets[f];
    std::memset(&a, 0, sizeof a);
    a.fileset_flags = f == 0 ? 1 : 6;
    Text(a.fileset_path, 256, "D:\\hist\\arc00" + std::to_string(f + 1) + "\\");
    a.fileset_start = kor_time{f == 2 ? 1700000000 : 0, 5};
    a.fileset_size = -1;
    a.fileset_280 = floats[f];
    a.fileset_284 = f;
  }
  zel_config_data config{};
  config.repository_count = 2;
  config.default_repository = 1;
  config.max_maps = 64;
  config.map_data_size = 65536;
  config.version = 3;
  config.repositories = reps.data();
  Must("zel_save_config_data", zel_save_config_data(&config));
  Seed("config", "config.dat", ReadFile(dir.Join("config.dat")));

  zel_tune_data tune{};
  for (int offset = 0; offset < ZEL_TUNE_SIZE; offset += 4) {
    const int32_t word = offset == 96 ? 50 : offset * 3 - 100;
    std::memcpy(tune.bytes + offset, &word, 4);
  }
  const uint32_t nan_bits = 0x7FC00001u;
  const float tune_floats[] = {1.5f, -0.0f, 0.0f};
  std::memcpy(tune.bytes + 124, tune_floats, sizeof tune_floats);
  std::memcpy(tune.bytes + 132, &nan_bits, 4);
  Must("zel_save_tune_data", zel_save_tune_data(&tune));
  Seed("config", "tune.dat", ReadFile(dir.Join("tune.dat")));
}

// ---- map.dat -------------------------------------------------------------

void MapSeeds() {
  zel::test::InstanceSpec setup;
  setup.max_maps = 16;
  setup.map_data_size = 4096;
  zel::test::TestInstance instance(setup);
  Must("instance", instance.status());
  Must("zel_open", instance.Open());
  const short float_desc[] = {15};
  const short float_fields[] = {0, 64, 1, 0, 0, 0, 1, 3 * 1024 + 4, 0, 0};
  const short group_desc[] = {1, 3, 14, 58, 3, 52, 0};
  const short group_fields[] = {0, 64, 3, 0, 0, 0, 1, 4, 0, 0, 2, 1024 + 3, 0, 0, 3, 5 * 1024 + 60, 0, 0};
  const short text_desc[] = {59, 12};
  const short text_fields[] = {0, 8, 1, 0, 0, 0, 1, 2 * 1024 + 12, 0, 0};
  int id = 0;
  Must("zel_put_map", zel_put_map(&id, float_desc, 1, 0, float_fields, 10));
  Seed("map_file", "one-map.dat", ReadFile(instance.dir() + "/map.dat"));
  Must("zel_put_map", zel_put_map(&id, group_desc, 7, 5, group_fields, 18));
  Must("zel_put_map", zel_put_map(&id, text_desc, 2, -1, text_fields, 10));
  Seed("map_file", "three-maps.dat", ReadFile(instance.dir() + "/map.dat"));
  zel_close();
}

// ---- The queue files and queue images ---------------------------------------

// The queue of the filed repository as the consumer target takes it:
// queue_control, the ring, the overflow count and bytes, event.dat.
std::string QueueImage(const rep_entry& rep, const std::string& event_dat) {
  const int32_t used = rep.queue_control->overflow_used;
  return Bytes(rep.queue_control, sizeof(queue_control)) +
         Bytes(rep.primary_queue, static_cast<size_t>(rep.rep_data->queue_size)) +
         Word(static_cast<uint32_t>(used)) + Bytes(rep.overflow_queue, static_cast<size_t>(used)) +
         event_dat;
}

std::string SaveAndEvent(const std::string& save, const std::string& event) {
  return Word(static_cast<uint32_t>(save.size())) + save + event;
}

void QueueSeeds(FiledRepository& repository) {
  rep_entry& rep = repository.Repository();
  const std::string dir = repository.RepDir();
  const std::string save_path = dir + zel::kSaveFileName;
  const std::string event_path = dir + zel::kEventFileName;

  // The three values the repository holds in its ring.
  Seed("queue_consumer", "ring", QueueImage(rep, ""));
  Must("zel_save_event_queue", zel_save_event_queue(&rep));
  const std::string ring_save = ReadFile(save_path);
  Seed("queue_reload", "save-ring", SaveAndEvent(ring_save, ""));
  std::remove(save_path.c_str());

  // The ring wrapped: the archiving process consumed the first values, and
  // new ones went round the end of the ring.
  queue_control& q = *rep.queue_control;
  Must("zel_lock_rep_queue", zel_lock_rep_queue(0));
  q.queue_read = q.queue_write = rep.rep_data->queue_size - 40;
  for (int i = 0; i < 3; ++i) {
    Must("zel_put_value", repository.QueueFloat(7, FiledRepository::At(310 + i), 3.0f));
  }
  Seed("queue_consumer", "ring-wrapped", QueueImage(rep, ""));
  Must("zel_save_event_queue", zel_save_event_queue(&rep));
  Seed("queue_reload", "save-wrapped", SaveAndEvent(ReadFile(save_path), ""));
  std::remove(save_path.c_str());

  // The overflow area spilled once to event.dat, and filled again.
  q.queue_state = ZEL_QUEUE_OVERFLOW;
  Must("zel_put_value", repository.QueueFloat(9, FiledRepository::At(320), 4.0f));
  Must("zel_put_value", repository.QueueBytes(8, FiledRepository::At(321), 30));
  Must("spill", zel::SpillOverflow(rep));
  Must("zel_put_value", repository.QueueFloat(11, FiledRepository::At(322), 5.0f));
  Must("zel_put_value", repository.QueueBytes(8, FiledRepository::At(323), 3));
  Must("spill", zel::SpillOverflow(rep));
  Must("zel_put_value", repository.QueueFloat(7, FiledRepository::At(324), 6.0f));
  const std::string event_dat = ReadFile(event_path);
  Seed("queue_consumer", "ring-disk-overflow", QueueImage(rep, event_dat));
  Must("zel_save_event_queue", zel_save_event_queue(&rep));
  const std::string full_save = ReadFile(save_path);
  Seed("queue_reload", "save-overflow-and-event", SaveAndEvent(full_save, event_dat));
  // The first block already consumed (its length stored negative).
  std::string consumed = event_dat;
  const int32_t first = zel::DecodeInt32(consumed.data());
  zel::EncodeInt32(consumed.data(), -first);
  Seed("queue_reload", "event-consumed-block", Word(0xFFFFFFFFu) + consumed);
  zel_unlock_rep_queue(0);
  std::remove(save_path.c_str());
  std::remove(event_path.c_str());
  repository.Restore();
}

// ---- Flips on the filed repository ---------------------------------------------

// 6-byte flips: target, 32-bit offset, mask.
std::string Flip(int target, int64_t offset, uint8_t mask) {
  return std::string(1, static_cast<char>(target)) + Word(static_cast<uint32_t>(offset)) +
         std::string(1, static_cast<char>(mask));
}

// Flips aimed at the record headers, key nodes, cache slots and file set
// records: one seed per field group. The layout of the targets is the same
// in the engine's damage harness and in the filed repository.
void FlipSeeds(const char* target, FiledRepository& repository) {
  using T = FiledRepository;
  Seed(target, "none", "");
  const int record_fields[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 44, 52};
  for (int data : {T::kData0, T::kData1}) {
    for (int record = 0; record < 3; ++record) {
      std::string flips;
      for (int field : record_fields) {
        if (field % 8 == record * 4 % 8) flips += Flip(data, 131072 + 256 * record + field, 0x80);
      }
      Seed(target, "record-" + std::to_string(data) + "-" + std::to_string(record), flips);
    }
    Seed(target, "data-header-" + std::to_string(data), Flip(data, 20, 0x04) + Flip(data, 0, 0x01));
    Seed(target, "event-" + std::to_string(data),
         Flip(data, 131072 + 60, 0x10) + Flip(data, 131072 + 64, 0xff));
  }
  for (int key : {T::kKey0, T::kKey1}) {
    Seed(target, "key-root-" + std::to_string(key), Flip(key, 0, 0x08));
    Seed(target, "key-count-" + std::to_string(key), Flip(key, 8, 0x7f));
    Seed(target, "key-leaf-" + std::to_string(key), Flip(key, 4 + 4580, 0x01));
    Seed(target, "key-entry-" + std::to_string(key),
         Flip(key, 8 + 4, 0x01) + Flip(key, 8 + 4 + 20, 0x40) + Flip(key, 8 + 4 + 24 + 36, 0x02));
  }
  for (int byte : {T::kByte0, T::kByte1}) {
    Seed(target, "byte-" + std::to_string(byte), Flip(byte, 0, 0x01) + Flip(byte, 131072 + 4, 0x10));
  }
  const rep_data& r = *repository.Repository().rep_data;
  const int64_t headers = 48 + 8 * int64_t{r.cache_slots};
  Seed(target, "cache-control", Flip(T::kCacheTable, 4, 0x02) + Flip(T::kCacheTable, 8, 0x01));
  Seed(target, "cache-index",
       Flip(T::kCacheTable, 48, 0x03) + Flip(T::kCacheTable, 48 + 4 * r.cache_slots, 0x01));
  for (int slot = 0; slot < 3; ++slot) {
    std::string flips;
    for (int field : {0, 8, 12, 24, 32, 60, 64}) {
      flips += Flip(T::kCacheTable, headers + 80 * slot + field, field == 60 ? 0x40 : 0x01);
    }
    Seed(target, "cache-slot-" + std::to_string(slot), flips);
  }
  Seed(target, "cache-tail", Flip(T::kCacheTable, headers + 80 * r.cache_slots + 5, 0xff));
  Seed(target, "fileset-records", Flip(T::kFilesetTable, 0, 0x01) + Flip(T::kFilesetTable, 20 + 8, 0x01) +
                                      Flip(T::kFilesetTable, 20 + 12, 0x80));
}

// ---- Patches of the memory image ---------------------------------------------

// 8-byte patches: offset and the word XORed there, as old ^ wanted.
class Patches {
 public:
  explicit Patches(const std::string& image) : image_(image) {}
  Patches& Set(int64_t offset, int32_t wanted) {
    const uint32_t old = zel::DecodeFixed32(image_.data() + offset);
    bytes_ += Word(static_cast<uint32_t>(offset)) + Word(old ^ static_cast<uint32_t>(wanted));
    return *this;
  }
  std::string bytes() const { return bytes_; }

 private:
  const std::string& image_;
  std::string bytes_;
};

void ViewSeeds(FiledRepository& repository) {
  const std::string& image = repository.Image();
  const auto* base = reinterpret_cast<const uint8_t*>(zel::View()->shm_header);
  const rep_entry& rep = repository.Repository();
  auto at = [base](const void* p) { return static_cast<int64_t>(static_cast<const uint8_t*>(p) - base); };
  const int64_t rep_data_at = at(rep.rep_data);
  const int64_t slots = rep.rep_data->cache_slots;
  const int64_t headers = at(rep.cache_headers);
  const int64_t queue = at(rep.queue_control);
  const int64_t arc = at(rep.arc_data);
  const int64_t maps = at(zel::View()->map_header);
  const int64_t index = at(zel::View()->map_index);
  const int64_t map_data = at(zel::View()->map_data);
  auto seed = [&](const char* name, const Patches& p) { Seed("shm_view", name, p.bytes()); };

  Seed("shm_view", "none", "");
  seed("header-counts", Patches(image).Set(16, 2).Set(20, 5));
  seed("header-sizes", Patches(image).Set(24, 1024).Set(28, 17).Set(32, 4100));
  seed("map-header", Patches(image).Set(maps, 16).Set(maps + 4, 200).Set(maps + 8, 5000));
  seed("map-index", Patches(image).Set(index + 4, 4090).Set(index + 12 + 8, 9000).Set(index + 12, 99));
  seed("map-entry", Patches(image).Set(map_data, 4096).Set(map_data + 4, -1));
  seed("rep-counts", Patches(image).Set(rep_data_at + 272, 9).Set(rep_data_at + 276, 3));
  seed("rep-sizes", Patches(image).Set(rep_data_at + 280, 4100).Set(rep_data_at + 308, 68));
  seed("arc-control", Patches(image).Set(at(rep.arc_control) + 12, 1).Set(at(rep.arc_control), 3));
  seed("fileset-records", Patches(image).Set(arc, 7).Set(arc + 260, -1).Set(arc + 288 + 268, 5));
  const int64_t control = at(rep.cache_control);
  seed("cache-control", Patches(image).Set(control + 4, 9).Set(control + 8, -1));
  seed("cache-index", Patches(image).Set(at(rep.cache_index), 8).Set(at(rep.cache_index) + 4, -1));
  for (int slot = 0; slot < 3; ++slot) {
    const int64_t h = headers + 80 * slot;
    seed(("cache-slot-" + std::to_string(slot)).c_str(),
         Patches(image).Set(h + 12, slot + 8).Set(h + 60, 65).Set(h + 64, 2).Set(h + 8, 300));
  }
  seed("slot-used", Patches(image).Set(at(rep.cache_slot_used) + 4 * (slots - 1), 1));
  seed("queue-words",
       Patches(image).Set(queue, 2).Set(queue + 4, 4096).Set(queue + 8, -4).Set(queue + 12, 20000));
  seed("queue-disk", Patches(image).Set(queue + 16, 100).Set(queue + 20, 50).Set(queue + 24, 2000000000));
}

// ---- Records, key files, share table -------------------------------------------

void EventHeaderSeeds(FiledRepository& repository) {
  const std::string data = ReadFile(repository.Path(FiledRepository::kData0));
  for (int record = 0; record < 4; ++record) {
    const std::string bytes = data.substr(131072 + 256 * record, 256);
    const int32_t type = zel::DecodeInt32(bytes.data() + 16);
    int length = 0;
    kor_map_data_length(zel::View(), type, &length);
    // The first event at offset 60: 56 + 4.
    Seed("event_header", "record-" + std::to_string(record),
         Word(static_cast<uint32_t>(length)) + std::string("\x04\x00", 2) + bytes);
  }
}

void KeySearchSeeds() {
  // Parameters: point, seconds, microseconds; then 3-byte patches of the
  // target's own key file (a 16-bit offset and a mask).
  auto params = [](int point, int seconds) {
    return Word(static_cast<uint32_t>(point)) + Word(static_cast<uint32_t>(seconds)) + Word(0);
  };
  Seed("key_search", "search", params(5, 100000));
  Seed("key_search", "root-count", params(3, 0) + std::string("\x08\x00\x7f", 3));
  Seed("key_search", "child", params(7, 7777777) + std::string("\xe8\x11\x01\x10\x00\x80", 6));
}

// ZELPOINTSHARE.dat as zel_save_point_share_nolock writes it, from an area
// of two repositories with entries in several lists. The target's first
// byte chooses the form: bit 0 set, the rest is the whole file (bit 1:
// the checksum is made to agree); clear, 3-byte patches of its own file.
void PointShareSeeds() {
  zel::test::InstanceSpec setup;
  setup.repos = {zel::test::RepoSpec{.name = "R1"}, zel::test::RepoSpec{.name = "R2"}};
  zel::test::ScopedEnv entries("ZELSYS_POINTSHARE_ENTRIES", "16");
  zel::test::TestInstance instance(setup);
  Must("instance", instance.status());
  void* area = nullptr;
  Must("zel_open_point_share", zel_open_point_share(1, &area));
  for (int i = 0; i < 7; ++i) {
    Must("zel_add_to_working_list_nolock",
         zel_add_to_working_list_nolock(i % 2, 100 + i, 1 + i % 4, i * 10, 1, 2, 3, 4, 5, 1, nullptr));
  }
  const kor_time snapshot{1700000000, 5};
  Must("zel_save_point_share_nolock", zel_save_point_share_nolock(&snapshot, 1, nullptr));
  std::string file = ReadFile(instance.dir() + "/ZELPOINTSHARE.dat");
  // The write time at a fixed second, so that the seed is remade the same.
  if (file.size() < sizeof(zelpoint_header)) Fail("ZELPOINTSHARE.dat", ZEL_POINTSHARE_READ);
  zel::EncodeInt32(file.data() + offsetof(zelpoint_header, save_time), 1700000000);
  zel::EncodeInt32(file.data() + offsetof(zelpoint_header, save_time) + 4, 0);
  zelsys::pointshare::SetFileChecksum(file.data(), file.size());
  Seed("pointshare_file", "whole", std::string(1, '\x01') + file);
  Seed("pointshare_file", "whole-link-changed",
       std::string(1, '\x03') + file.substr(0, 60) + std::string(1, '\x07') + file.substr(61));
  Seed("pointshare_file", "own", std::string(1, '\0'));
  Seed("pointshare_file", "own-patched", std::string("\x02\x40\x00\x01\x70\x00\x80", 7));
  Must("zel_close_point_share", zel_close_point_share(&area));
}

// The scan's inputs: an options byte, then 8-byte damages (kind, file, a
// 32-bit offset, a 16-bit value) aimed at the fields of the scan harness's
// file sets (tests/maint/scan_harness.h: records of 256 bytes from 131072).
void ScanSeeds() {
  enum { kFlip, kZero, kCut, kDuplicate };
  auto damage = [](int kind, int file, int64_t offset, int value) {
    return std::string(1, static_cast<char>(kind)) + std::string(1, static_cast<char>(file)) +
           Word(static_cast<uint32_t>(offset)) + std::string(1, static_cast<char>(value & 0xFF)) +
           std::string(1, static_cast<char>((value >> 8) & 0xFF));
  };
  const int64_t record = zel::kDataStart + 2 * 256;
  Seed("scan", "none", std::string(1, '\0'));
  Seed("scan", "purge-allow-newer-set-1", std::string(1, '\x13'));
  const struct {
    const char* name;
    int offset;
  } fields[] = {{"own", zel::RecordHeader::kSelfOffset}, {"size", zel::RecordHeader::kSelfOffset + 5},
                {"used", zel::RecordHeader::kUsedOffset}, {"point", zel::RecordHeader::kPointOffset},
                {"type", zel::RecordHeader::kTypeOffset}, {"flags", zel::RecordHeader::kFlagsOffset + 2},
                {"count", zel::RecordHeader::kCountOffset}, {"next", zel::RecordHeader::kNextOffset},
                {"prev", zel::RecordHeader::kPrevOffset}, {"first", zel::RecordHeader::kFirstOffset},
                {"last", zel::RecordHeader::kLastOffset}};
  for (const auto& f : fields) {
    Seed("scan", std::string("flip-") + f.name, std::string(1, '\0') + damage(kFlip, 0, record + f.offset, 0x02));
  }
  Seed("scan", "zero-record", std::string(1, '\0') + damage(kZero, 0, record, 256));
  Seed("scan", "zero-events", std::string(1, '\0') + damage(kZero, 0, record + 100, 40));
  Seed("scan", "tear-active-set",
       std::string(1, '\x10') + damage(kZero, 3, zel::kDataStart + 256 + 120, 136));
  Seed("scan", "cut-in-a-record", std::string(1, '\0') + damage(kCut, 0, record + 100, 0));
  Seed("scan", "duplicate-purge", std::string(1, '\x01') + damage(kDuplicate, 0, 0, 1));
  Seed("scan", "byte-record", std::string(1, '\0') + damage(kFlip, 2, zel::kDataStart, 0x10));
  Seed("scan", "key-file", std::string(1, '\0') + damage(kZero, 1, 0, 512));
  Seed("scan", "data-header", std::string(1, '\0') + damage(kZero, 0, 10, 30));
}

// The cache files of the filed repository's table, written by the saver:
// as it stands (tails in the slots), empty, with another slot size (loaded
// into separate buffers) and, by hand, as an old version-42 file.
void CacheFileSeeds(FiledRepository& repository) {
  repository.Restore();
  const std::string dat = repository.RepDir() + "cache.dat";
  kor_time written{0, 0};
  Must("cache save", zel::maint::SaveCacheTable(0, &written));
  const std::string saved = ReadFile(dat);
  Seed("cache_file", "saved", saved);
  zel::CacheFileHeader header;
  header.write_time = written;
  header.fileset_index = 1;
  header.slot_size = repository.Repository().rep_data->cache_record_size;
  Must("empty cache save", zel::maint::WriteCacheFile(0, header, nullptr));
  Seed("cache_file", "empty", ReadFile(dat));

  const zel::maint::CacheTableDescriptor shared = zel::maint::CacheTableDescriptor::Shared(0);
  zel::maint::CacheTableDescriptor wide;
  if (!wide.AllocateSeparate(shared.slot_count, 2 * shared.slot_size)) Fail("memory", ZEL_NO_MEMORY);
  for (int32_t s = 0; s < shared.slot_count; ++s) {
    wide.index[s] = shared.index[s];
    wide.used[s] = shared.used[s];
    wide.headers[s] = shared.headers[s];
    std::memcpy(wide.SlotData(s), shared.SlotData(s), static_cast<size_t>(shared.slot_size));
  }
  Must("wide cache save", zel::maint::WriteCacheFile(0, header, &wide));
  Seed("cache_file", "other-slot-size", ReadFile(dat));

  // Version 42: a 32-byte header and slot headers of 64 bytes.
  const int32_t slots = shared.slot_count;
  const int32_t size = shared.slot_size;
  std::string old = saved.substr(0, 32);
  zel::EncodeInt32(old.data() + 12, 42);
  old += saved.substr(40, static_cast<size_t>(8 * slots));
  for (int32_t s = 0; s < slots; ++s) old += saved.substr(static_cast<size_t>(40 + 8 * slots + 80 * s), 64);
  old += saved.substr(static_cast<size_t>(40 + 88 * slots), static_cast<size_t>(slots) * static_cast<size_t>(size));
  Seed("cache_file", "version-42", old);
  repository.Restore();
}

void ShareTableSeeds() {
  Seed("share_table", "sample",
       "# name = local directory\nHIST    = D:\\history\\\narchive = /srv/archive\n");
  Seed("share_table", "blanks-and-crlf",
       "\r\n  # comment\r\n\tHIST\t=\t/data/hist/\t\r\nhist = second\r\n= no name\nno equals\nx =\n");
  Seed("share_table", "long",
       "HIST = " + std::string(300, 'd') + "\nFUZZ=" + std::string(1000, '/') + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr, "usage: fuzz_seeds DIR   (DIR: fuzz/corpus)\n");
    return argc == 2 ? 0 : 2;
  }
  g_out = argv[1];
  ConfigSeeds();
  MapSeeds();
  KeySearchSeeds();
  ShareTableSeeds();
  ScanSeeds();
  PointShareSeeds();
  FiledRepository repository;
  Must("filed repository", repository.Build());
  EventHeaderSeeds(repository);
  ViewSeeds(repository);
  FlipSeeds("engine", repository);
  FlipSeeds("filer_resume", repository);
  QueueSeeds(repository);
  CacheFileSeeds(repository);
  return 0;
}
