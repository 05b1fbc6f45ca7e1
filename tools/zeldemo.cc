// zeldemo - the demo program: starts a sample history system in a directory
// and shows what the library sees of it.
//
//   zeldemo DIR          create the system in DIR (from the sample
//                        configuration), print it, connect, list the
//                        repositories and their file sets, queue values,
//                        file them, list the file sets' records, query the
//                        values back, stop the system again
//   zeldemo start DIR    create it and leave it running
//   zeldemo show DIR     attach to a running system and list it
//   zeldemo stop DIR     stop a running system (remove its shared memory)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <vector>

#include "archive/file_io.h"
#include "archive/format.h"
#include "archiver/filer.h"
#include "archiver/queue_consumer.h"
#include "connection/connection.h"
#include "zelsys.h"
#include "zeluser.h"

#ifndef ZEL_EXAMPLES_DIR
#define ZEL_EXAMPLES_DIR "examples"
#endif

namespace {

namespace fs = std::filesystem;

int Fail(const char* what, int status) {
  std::fprintf(stderr, "zeldemo: %s: status %d\n", what, status);
  return 1;
}

// Copies the sample configuration into dir unless it has one already.
bool InstallSample(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const char* name : {"config.dat", "tune.dat"}) {
    const fs::path target = fs::path(dir) / name;
    if (fs::exists(target)) continue;
    fs::copy_file(fs::path(ZEL_EXAMPLES_DIR) / name, target, ec);
    if (ec) {
      std::fprintf(stderr, "zeldemo: cannot copy %s: %s\n", name, ec.message().c_str());
      return false;
    }
  }
  // The directories of the configured file sets, as an installation has them.
  setenv("VRAX_REPOSITORY_DAT", dir.c_str(), 1);
  zel_config_data config{};
  if (zel_load_config_data(nullptr, &config) != 0) {
    std::fprintf(stderr, "zeldemo: %s\n", zelsys_config_error());
    return false;
  }
  for (int r = 0; r < config.repository_count; ++r) {
    for (int f = 0; f < config.repositories[r].data.fileset_count; ++f) {
      char local[4096];
      if (kor_local_path(kor_get_logical(config.repositories[r].filesets[f].fileset_path), local,
                         sizeof local) == 0) {
        fs::create_directories(local, ec);
      }
    }
  }
  zel_free_config_data(&config);
  return true;
}

std::string Text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

void ListRepositories() {
  short count = 0;
  zel_get_number_repositories(0, &count);
  std::printf("Repositories: %d (default %d, %s)\n", count, zel_default_repository_id(),
              zel_default_repository() ? Text(zel_default_repository(), 16).c_str() : "none");
  for (int r = 0; r < count; ++r) {
    char name[17] = {};
    char path[256] = {};
    int slots = 0, queue = 0, record = 0;
    short filesets = 0;
    zel_get_rep_data(0, r, name, path, nullptr, &slots, &filesets, &queue, nullptr, nullptr, nullptr,
                     nullptr, nullptr, &record, nullptr, nullptr);
    std::printf("  [%d] %-16s %s\n      cache slots %d x %d bytes, queue %d bytes, %d file sets\n",
                r + 1, name, path, slots, record, queue, filesets);
    for (int f = 0; f < filesets; ++f) {
      short flags = 0;
      char fileset_path[256] = {};
      kor_time start{}, end{};
      zel_get_arc_data(0, r, f, &flags, fileset_path, &start, &end, nullptr, nullptr, nullptr);
      std::printf("      arc %-3d flags %-3d %s\n", f + 1, flags, fileset_path);
    }
  }
}

int Start(const std::string& dir, bool print) {
  if (!InstallSample(dir)) return 1;
  setenv("VRAX_REPOSITORY_DAT", dir.c_str(), 1);
  std::printf("History system in %s\n", dir.c_str());
  const int status = zel_create_global_mem(0, 0, print ? 1 : 0);
  if (status != 0) {
    std::fprintf(stderr, "%s\n", zelsys_config_error());
    return Fail("zel_create_global_mem", status);
  }
  return 0;
}

int Show(const std::string& dir) {
  setenv("VRAX_REPOSITORY_DAT", dir.c_str(), 1);
  if (const int s = zel_open(); s != 0) return Fail("zel_open", s);
  ListRepositories();
  return zel_close() == 0 ? 0 : 1;
}

int Stop(const std::string& dir) {
  setenv("VRAX_REPOSITORY_DAT", dir.c_str(), 1);
  if (const int s = zelsys_remove_instance(); s != 0) return Fail("zelsys_remove_instance", s);
  std::printf("History system in %s stopped\n", dir.c_str());
  return 0;
}

// ---- Values: a data type, queueing, filing ---------------------------------

constexpr int kPoints = 3;
constexpr int kHours = 3;
constexpr int32_t kStart = 1766300400;  // 2025-12-21 07:00:00 UTC, on the hour
constexpr int kStep = 60;               // one value a minute

// A data type of one 32-bit float: its description and a one-field list.
int DefineFloatType() {
  const short desc[] = {15};
  const short fields[] = {0, 0, 1, 0, 0, 0, /* field 1: id 1, kind 3 (float), size 4 */ 1, 3 * 1024 + 4, 0, 0};
  int id = -1;
  const int s = zel_put_map(&id, desc, 1, 0, fields, 10);
  return s == 0 ? id : s;
}

float ValueAt(int point, int i) { return static_cast<float>(point * 100 + 10 * std::sin(i / 9.0)); }

// Queues the values of minutes [from, to) of every point with zel_put_value,
// as a data source would, under the event-queue lock.
int QueueValues(int type, int from, int to) {
  kor_sample sample{};
  sample.data_type = type;
  sample.value.type = KOR_TYPE_FLOAT;
  sample.value.count = 1;
  if (const int s = zel_lock_rep_queue_all(); s != 0) return s;
  int status = 0;
  for (int i = from; i < to && status == 0; ++i) {
    for (int point = 1; point <= kPoints && status == 0; ++point) {
      sample.time = kor_time{kStart + i * kStep, point * 1000};
      sample.status = (i % 97 == 50) ? 2 : 0;  // now and then a doubtful value
      sample.value.value.f = ValueAt(point, i);
      status = zel_put_value(0, point, 0, nullptr, &sample, 0);
    }
  }
  zel_unlock_rep_queue_all();
  return status;
}

void ShowQueue() {
  zel_queue_summary summary{};
  zel_queue_summary_local(0, &summary);
  std::printf("Queue of %s: state %s, archiver %s/%s, ring read %d write %d, overflow %d, disk %d..%d\n",
              zel_repository_name(0), summary.queue_state, summary.run_state, summary.process_state,
              summary.queue_read, summary.queue_write, summary.overflow_used, summary.disk_read,
              summary.disk_write);
  zel_repository_metrics items[4];
  short count = 4;
  zel_get_repository_metrics(&count, items);
  for (int i = 0; i < count; ++i) {
    std::printf("  metrics %-8s state %d, queue %d, written %d, fill %.2f %%\n", items[i].name,
                items[i].archiving_state, items[i].queue_state, items[i].write_count,
                items[i].queue_fill);
  }
}

// Walks a key file in key order, calling visit for every entry.
template <typename Visit>
int WalkKeys(int handle, int64_t offset, int depth, Visit& visit) {
  if (depth > 64) return -1;
  zel::KeyNode node;
  if (!zel::ReadStructAt(handle, offset, &node).ok()) return -1;
  for (int i = 0; i <= node.count; ++i) {
    if (!node.is_leaf()) {
      if (WalkKeys(handle, zel::DecodeNodeRef(node.children[i]), depth + 1, visit) != 0) return -1;
    }
    if (i < node.count) visit(node.entries[i]);
  }
  return 0;
}

std::string TimeText(const kor_time& t) {
  if (t.seconds == -1) return "(active)";
  return zel_kortimetoasc(&t);
}

// Per file set of repository 0: its data file header and its key entries.
void ListFilesetContents() {
  const rep_entry& rep = zel::Repository(0);
  for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
    const arc_data& set = rep.arc_data[f];
    if ((set.fileset_flags & ZEL_FILESET_MOUNTED) == 0) continue;
    std::string path = std::string(set.fileset_path) + "arc.key";
    const int key = kor_openf(path.c_str(), KOR_MODE_READ, 0);
    path = std::string(set.fileset_path) + "arc.dat";
    const int data = kor_openf(path.c_str(), KOR_MODE_READ, 0);
    zel::DataFileHeader header;
    if (key < 0 || data < 0 || !zel::ReadStructAt(data, 0, &header).ok()) {
      if (key >= 0) kor_closef(key);
      if (data >= 0) kor_closef(data);
      continue;
    }
    std::printf("File set %d (%s): %s .. %s, %lld bytes of records\n", f + 1, set.fileset_path,
                TimeText(set.fileset_start).c_str(),
                set.fileset_end.seconds == 0 ? "(active)" : TimeText(set.fileset_end).c_str(),
                static_cast<long long>(header.LastAddress() - zel::kDataStart));
    std::printf("  %-6s %-26s %-26s %10s %6s %6s %7s\n", "point", "first event", "last event",
                "record at", "size", "used", "events");
    zel::KeyFileHeader root;
    auto print = [](const zel_key_entry& e) {
      const zel::RecRef ref{e.addr_low, e.size_high};
      std::printf("  %-6d %-26s %-26s %10lld %6d %6d %7d\n", e.point_id,
                  TimeText(e.first_time).c_str(), TimeText(e.last_time).c_str(),
                  static_cast<long long>(zel::DecodeRecRefOffset(ref)), zel::DecodeRecRefSize(ref),
                  e.used, e.event_count);
    };
    if (zel::ReadStructAt(key, 0, &root).ok()) WalkKeys(key, root.RootOffset(), 0, print);
    kor_closef(key);
    kor_closef(data);
  }
}

// ---- Queries --------------------------------------------------------------------

void PrintSample(const char* what, const kor_sample& s) {
  std::printf("  %-28s %s  status %2d  value %9.4f\n", what, TimeText(s.time).c_str(), s.status,
              s.value.value.f);
}

int QueryValues(int type) {
  kor_sample* s = nullptr;
  if (const int status = kor_build_samples(type, 12, &s); status != 0) return status;
  int sequence = -1;
  zel_get_event_last(0, 2, &sequence, &s[0], 0);
  std::printf("\nPoint 2, newest event (sequence %d):\n", sequence);
  PrintSample("newest", s[0]);
  const kor_time probe{kStart + 3600 + 30, 0};
  std::printf("Point 2 at %s:\n", TimeText(probe).c_str());
  const char* names[] = {"", "exact", "interpolated", "", "before", "after"};
  for (int type_code : {1, 2, 4, 5}) {
    zel_get_event(0, 2, &probe, type_code, 0, &s[0], nullptr, 0, 0);
    PrintSample(names[type_code], s[0]);
  }
  int count = 0;
  const kor_time from{kStart + 7200, 0}, to{kStart + 7200 + 5 * kStep, 0};
  zel_get_events(0, 2, 0, 0, &from, &to, nullptr, 0, 4, 0, 0, 12, &count, s, nullptr, 0, 0);
  std::printf("Point 2, stored events from %s: %d\n", TimeText(from).c_str(), count);
  for (int i = 0; i < count; ++i) PrintSample("", s[i]);
  const kor_time a{kStart, 0}, b{kStart + 2 * 3600, 0};
  zel_get_events(0, 2, 0, 0, &a, &b, nullptr, 0, 2, 0, 0, 9, &count, s, nullptr, 0, 0);
  std::printf("Point 2, %d evenly spaced interpolated values over two hours:\n", count);
  for (int i = 0; i < count; ++i) PrintSample("", s[i]);
  kor_free_sample(12, s);

  stat_record* records = nullptr;
  const kor_time period{3600, 0}, end{kStart + kHours * 3600, 0};
  const int status = zel_get_statistics(0, 2, &a, &a, &end, &period, 0, type, 1, 0, -1, -1, 10,
                                        nullptr, 0, &records, &count, 0);
  std::printf("Point 2, hourly statistics (time-weighted), status %d:\n", status);
  std::printf("  %-26s %9s %9s %9s %9s %8s %s\n", "period end", "min", "max", "mean", "first",
              "seconds", "quality");
  for (int i = 1; records != nullptr && i <= count; ++i) {
    const stat_record& r = records[i];
    std::printf("  %-26s %9.4f %9.4f %9.4f %9.4f %8.0f %d\n", TimeText(r.period_time).c_str(),
                r.min_value, r.max_value, r.mean, r.first_value, r.weight, r.quality_level);
  }
  std::free(records);
  return 0;
}

int FileAndQuery() {
  const int type = DefineFloatType();
  if (type < 0) return Fail("zel_put_map", type);
  std::printf("\nData type %d: one float\n", type);
  // The filing side: records of 1024 bytes, so that each point's history
  // spans several records.
  zel::filer::FilerOptions options;
  options.record_size = 1024;
  std::unique_ptr<zel::filer::Filer> filer;
  if (const int s = zel::filer::Filer::Open(0, options, &filer); s != 0) return Fail("filer", s);
  const int minutes = kHours * 3600 / kStep;
  for (int round = 0; round < 2; ++round) {
    const int from = round == 0 ? 0 : minutes - 60, to = round == 0 ? minutes - 60 : minutes;
    if (const int s = QueueValues(type, from, to); s != 0) return Fail("zel_put_value", s);
    std::printf("\nQueued minutes %d to %d of %d points\n", from, to - 1, kPoints);
    ShowQueue();
    zel::filer::ConsumeResult result;
    if (const int s = zel::filer::ConsumeQueue(*filer, &result); s != 0) return Fail("consume", s);
    std::printf("Filed %lld of %lld queued values (%lld refused)\n",
                static_cast<long long>(result.filed), static_cast<long long>(result.entries),
                static_cast<long long>(result.refused));
    ShowQueue();
    // After the first round the archiving side shifts to the next file set,
    // as it does when a file set is full.
    if (round == 0 && filer->Shift(1) != 0) return Fail("shift", 1);
  }
  filer->Flush();
  std::printf("\n");
  ListFilesetContents();
  filer->Close();
  return QueryValues(type);
}

// The main job: a whole session on a fresh system.
int Demo(const std::string& dir) {
  if (const int s = Start(dir, true); s != 0) return s;
  // The creating process is connected; a second connection is refused.
  std::printf("\nConnected; a second zel_open gives %d\n\n", zel_open());
  ListRepositories();
  if (const int s = FileAndQuery(); s != 0) return s;
  zel_close();
  std::printf("\nAnother attach:\n");
  if (const int s = Show(dir); s != 0) return s;
  std::printf("\n");
  return Stop(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return Demo(argv[1]);
  if (argc == 3 && std::strcmp(argv[1], "start") == 0) {
    const int s = Start(argv[2], true);
    if (s == 0) zel_close();
    return s;
  }
  if (argc == 3 && std::strcmp(argv[1], "show") == 0) return Show(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "stop") == 0) return Stop(argv[2]);
  std::fprintf(stderr, "usage: zeldemo DIR | zeldemo start|show|stop DIR\n");
  return 2;
}
