// zeldemo - the demo's producer and reader: puts sample values into a
// running history system with zel_put_value, as a data source does, and
// reads them back through the queries.
//
//   zeldemo put [--from MINUTE] [--minutes N] SYSTEM_DIR
//                          queue one value a minute of points 1 to 3 of the
//                          first repository for minutes MINUTE (default 0)
//                          to MINUTE + N - 1 (default 180) of the demo's day
//   zeldemo query SYSTEM_DIR
//                          wait until the archiving process has taken the
//                          queue, then list the file sets and query the values
//   zeldemo show SYSTEM_DIR  list the repositories and their file sets
//   zeldemo crash SYSTEM_DIR
//                          a machine crash: the first repository's cache
//                          saved on request (its archiving process syncs
//                          what it filed), then every archiving process
//                          killed (SIGKILL) and the shared memory removed
//                          without any save; 'zelhist start' then repairs
//                          and mounts the file sets
//   zeldemo --help | -h
//
// The system is started and stopped with zelhist (zelhist start DIR,
// zelhist stop DIR); scripts/demo.sh, which does its work with zelhist,
// uses its crash.
// Failures end with one line "zeldemo: WHAT: status N: TEXT" and exit 1;
// a bad command line exits 2.
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/file_io.h"
#include "archive/format.h"
#include "connection/connection.h"
#include "zelsys.h"
#include "zeluser.h"

namespace {

constexpr char kUsage[] =
    "usage: zeldemo put [--from MINUTE] [--minutes N] SYSTEM_DIR\n"
    "       zeldemo query SYSTEM_DIR\n"
    "       zeldemo show SYSTEM_DIR\n"
    "       zeldemo crash SYSTEM_DIR\n"
    "       zeldemo --help\n"
    "\n"
    "The demo's producer and reader on a history system started with\n"
    "'zelhist start SYSTEM_DIR' (scripts/demo.sh uses its crash):\n"
    "  put    queues one value a minute of points 1 to 3 of the first repository\n"
    "         with zel_put_value, minutes MINUTE (default 0) to MINUTE + N - 1\n"
    "         (default N 180) of the demo's day;\n"
    "  query  waits until the archiving process has taken the queue, then lists\n"
    "         the file sets and reads the values back through the queries;\n"
    "  show   lists the repositories and their file sets;\n"
    "  crash  a machine crash: the first repository's cache saved on request (its\n"
    "         archiving process syncs what it filed), every archiving process\n"
    "         killed and the shared memory removed without any save.\n";

// The status text of the message table with name in the place of its %s.
std::string StatusText(int status, const std::string& name = "") {
  std::string text = zel_get_message(status);
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, name);
  return text;
}

int Fail(const char* what, int status, const std::string& name = "") {
  std::fprintf(stderr, "zeldemo: %s: status %d: %s\n", what, status, StatusText(status, name).c_str());
  return 1;
}

// A path of the system (Windows form, perhaps with a drive letter) in the
// local form the demo prints everywhere.
std::string Local(const char* system_path, size_t size = 256) {
  const std::string path(system_path, strnlen(system_path, size));
  char local[4096];
  if (kor_local_path(path.c_str(), local, sizeof local) != 0) return path;
  return local;
}

std::string Text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

const char* FilesetState(int flags) {
  if ((flags & ZEL_FILESET_MOUNTED) == 0) return "not mounted";
  return (flags & ZEL_FILESET_READ_ONLY) != 0 ? "mounted, read only" : "mounted";
}

void ListRepositories() {
  short count = 0;
  zel_get_number_repositories(0, &count);
  std::printf("Repositories: %d (default: %s)\n", count,
              zel_default_repository() ? Text(zel_default_repository(), 16).c_str() : "none");
  for (int r = 0; r < count; ++r) {
    char name[17] = {};
    char path[256] = {};
    int slots = 0, queue = 0, record = 0;
    short filesets = 0;
    zel_get_rep_data(0, r, name, path, nullptr, &slots, &filesets, &queue, nullptr, nullptr, nullptr,
                     nullptr, nullptr, &record, nullptr, nullptr);
    std::printf("  %d. %-6s in %s\n     cache of %d points x %d bytes, queue of %d bytes, %d file sets:\n",
                r + 1, name, Local(path).c_str(), slots, record,
                queue, filesets);
    for (int f = 0; f < filesets; ++f) {
      short flags = 0;
      char fileset_path[256] = {};
      zel_get_arc_data(0, r, f, &flags, fileset_path, nullptr, nullptr, nullptr, nullptr, nullptr);
      std::printf("       %s  %s\n", Local(fileset_path).c_str(), FilesetState(flags));
    }
  }
}

constexpr int kPoints = 3;
constexpr int kHours = 3;
constexpr int32_t kStart = 1766300400;  // 2025-12-21 07:00:00 UTC, on the hour
constexpr int kStep = 60;               // one value a minute
constexpr int kDoubtful = 2;            // the status the demo gives a doubtful value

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
      sample.status = (i % 97 == 50) ? kDoubtful : 0;  // now and then a doubtful value
      sample.value.value.f = ValueAt(point, i);
      status = zel_put_value(0, point, 0, nullptr, &sample, 0);
    }
  }
  zel_unlock_rep_queue_all();
  return status;
}

void ShowQueue();

// Attaches to the system in dir.
int Attach(const std::string& dir) {
  setenv("VRAX_REPOSITORY_DAT", dir.c_str(), 1);
  if (const int s = zel_open(); s != 0) return Fail("zel_open", s, dir);
  return 0;
}

int Show(const std::string& dir) {
  if (const int s = Attach(dir); s != 0) return s;
  ListRepositories();
  return zel_close() == 0 ? 0 : 1;
}

int Put(const std::string& dir, int from, int minutes) {
  if (const int s = Attach(dir); s != 0) return s;
  const int type = DefineFloatType();
  if (type < 0) return Fail("zel_put_map", type);
  if (const int s = QueueValues(type, from, from + minutes); s != 0) return Fail("zel_put_value", s);
  std::printf("Queued %d values with zel_put_value: points 1 to %d of %s, one a minute, minutes "
              "%d to %d (data type %d: one 32-bit float)\n",
              minutes * kPoints, kPoints, zel_repository_name(0), from, from + minutes - 1, type);
  ShowQueue();
  zel_close();
  return 0;
}

void ShowQueue() {
  zel_queue_summary summary{};
  zel_queue_summary_local(0, &summary);
  int state = 0, read = 0, write = 0, overflow = 0, disk_read = 0, disk_write = 0, size = 0;
  zel_get_rep_queue_info(0, &state, &read, &write, &overflow, &disk_read, &disk_write, &size);
  const int waiting = write >= read ? write - read : write - read + size;
  std::printf("  queue of %s: state %s, %d bytes (%d values) waiting in the ring, %d in the "
              "overflow area\n",
              zel_repository_name(0), summary.queue_state, waiting, waiting / 40, overflow);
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
  if (t.seconds == -1) return "(still filling)";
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
    std::printf("File set %s: %s .. %s, %lld bytes of records\n", Local(set.fileset_path).c_str(),
                TimeText(set.fileset_start).c_str(),
                set.fileset_end.seconds == 0 ? "now (the active file set)" : TimeText(set.fileset_end).c_str(),
                static_cast<long long>(header.LastAddress() - zel::kDataStart));
    std::printf("  %-6s %-26s %-26s %10s %6s %6s %7s\n", "point", "first event", "last event",
                "record at", "size", "used", "events");
    zel::KeyFileHeader root;
    auto print = [](const zel_key_entry& e) {
      const zel::RecRef ref{e.addr_low, e.size_high};
      char events[16];
      std::snprintf(events, sizeof events, "%d", e.event_count);
      std::printf("  %-6d %-26s %-26s %10lld %6d %6d %7s\n", e.point_id,
                  TimeText(e.first_time).c_str(), TimeText(e.last_time).c_str(),
                  static_cast<long long>(zel::DecodeRecRefOffset(ref)), zel::DecodeRecRefSize(ref),
                  e.used, e.event_count < 0 ? "open" : events);
    };
    if (zel::ReadStructAt(key, 0, &root).ok()) WalkKeys(key, root.RootOffset(), 0, print);
    kor_closef(key);
    kor_closef(data);
  }
  std::printf("  (a record of the active file set that is still filling has its newest events\n"
              "   in the point cache of the shared memory; its event count is not known yet)\n");
}

// ---- Queries --------------------------------------------------------------------

// A sample status in words.
std::string StatusWords(int status) {
  switch (status) {
    case 0: return "good";
    case kDoubtful: return "doubtful";
    case -7: return "no event";
    case -1: return "no data";
    default: return "status " + std::to_string(status);
  }
}

void PrintSample(const char* what, const kor_sample& s) {
  if (s.status == -7 || s.status == -1) {
    std::printf("  %-14s %s  %s\n", what, TimeText(s.time).c_str(), StatusWords(s.status).c_str());
    return;
  }
  std::printf("  %-14s %s  %-8s %9.4f\n", what, TimeText(s.time).c_str(), StatusWords(s.status).c_str(),
              s.value.value.f);
}

const char* QualityWords(int level) {
  switch (level) {
    case 0: return "good";
    case 1: return "fair (over 1 % unusable)";
    default: return "poor (over 50 % unusable)";
  }
}

int QueryValues(int type) {
  kor_sample* s = nullptr;
  if (const int status = kor_build_samples(type, 12, &s); status != 0) return Fail("kor_build_samples", status);
  int sequence = -1;
  zel_get_event_last(0, 2, &sequence, &s[0], 0);
  std::printf("\nPoint 2, newest event (number %d of its history):\n", sequence);
  PrintSample("newest", s[0]);
  const kor_time probe{kStart + 3600 + 30, 0};
  std::printf("Point 2 at %s, between two stored values:\n", TimeText(probe).c_str());
  const char* names[] = {"", "exactly then", "interpolated", "", "last before", "first after"};
  for (int type_code : {1, 2, 4, 5}) {
    zel_get_event(0, 2, &probe, type_code, 0, &s[0], nullptr, 0, 0);
    PrintSample(names[type_code], s[0]);
  }
  int count = 0;
  const kor_time from{kStart + 7200, 0}, to{kStart + 7200 + 5 * kStep, 0};
  zel_get_events(0, 2, 0, 0, &from, &to, nullptr, 0, 4, 0, 0, 12, &count, s, nullptr, 0, 0);
  std::printf("Point 2, the %d stored events from %s to %s:\n", count, TimeText(from).c_str(),
              TimeText(to).c_str());
  for (int i = 0; i < count; ++i) PrintSample("", s[i]);
  const kor_time a{kStart, 0}, b{kStart + 2 * 3600, 0};
  zel_get_events(0, 2, 0, 0, &a, &b, nullptr, 0, 2, 0, 0, 9, &count, s, nullptr, 0, 0);
  std::printf("Point 2, %d evenly spaced interpolated values over two hours\n"
              "(the first lies on the first event's hour, before its first value: no data):\n",
              count);
  for (int i = 0; i < count; ++i) PrintSample("", s[i]);
  kor_free_sample(12, s);

  stat_record* records = nullptr;
  zel_qlevel_threshold(0.01, 0.5);
  const kor_time period{3600, 0}, end{kStart + kHours * 3600, 0};
  const int status = zel_get_statistics(0, 2, &a, &a, &end, &period, 0, type, 1, 0, -1, -1, 10,
                                        nullptr, 0, &records, &count, 0);
  if (status != 0) return Fail("zel_get_statistics", status);
  std::printf("Point 2, hourly statistics, time-weighted (doubtful values are unusable):\n");
  std::printf("  %-26s %9s %9s %9s %9s %8s %s\n", "period end", "min", "max", "mean", "first",
              "seconds", "quality");
  for (int i = 1; records != nullptr && i <= count; ++i) {
    const stat_record& r = records[i];
    std::printf("  %-26s %9.4f %9.4f %9.4f %9.4f %8.0f %s\n", TimeText(r.period_time).c_str(),
                r.min_value, r.max_value, r.mean, r.first_value, r.weight, QualityWords(r.quality_level));
  }
  std::free(records);
  return 0;
}

// Waits until the first repository's queue is empty: the archiving process
// has taken every value (into its cache tails and file sets).
bool WaitForArchiver() {
  for (int i = 0; i < 1000; ++i) {
    int state = 0, read = 0, write = 0, overflow = 0, disk_read = 0, disk_write = 0, size = 0;
    zel_get_rep_queue_info(0, &state, &read, &write, &overflow, &disk_read, &disk_write, &size);
    if (state == 0 && read == write) return true;
    kor_nap(10000);
  }
  return false;
}

// Attaches to the system in dir and waits until the first repository's
// archiving process has taken the queue.
int AttachWhenFiled(const std::string& dir) {
  if (const int s = Attach(dir); s != 0) return s;
  if (WaitForArchiver()) return 0;
  const std::string name = zel_repository_name(0);  // before the connection goes
  zel_close();
  return Fail("the archiving process has not taken the queue within 10 s", ZEL_NOT_RUNNING, name);
}

int Query(const std::string& dir) {
  if (const int s = AttachWhenFiled(dir); s != 0) return s;
  std::printf("The archiving process has taken every queued value:\n");
  ShowQueue();
  std::printf("\n");
  ListFilesetContents();
  // The demo's values are of the one float type of the map table.
  const int type = DefineFloatType();
  if (type < 0) return Fail("zel_put_map", type);
  const int status = QueryValues(type);
  zel_close();
  return status;
}

// A machine crash, after the first repository's archiving process has
// written what it filed to the disk: the processes die at once and the
// shared memory goes without any save (its queues and point caches too).
int Crash(const std::string& dir) {
  if (const int s = AttachWhenFiled(dir); s != 0) return s;
  int result = -1;
  if (const int s = zel_save_cache_local(0, 1000, &result); s != 0 || result != 0) {
    const std::string name = zel_repository_name(0);
    zel_close();
    return Fail("zel_save_cache_local", s != 0 ? s : result, name);
  }
  std::printf("The archiving process of %s saved its cache on request: what it filed is on the disk.\n",
              zel_repository_name(0));
  short count = 0;
  zel_get_number_repositories(0, &count);
  for (int r = 0; r < count; ++r) {
    int pid = 0, running = 0, ack = 0;
    if (zel_get_rep_process_info(r, nullptr, &pid, &running, &ack) != 0 || pid <= 0) continue;
    if (kill(pid, SIGKILL) != 0) continue;
    for (int i = 0; i < 500 && (kill(pid, 0) == 0 || errno != ESRCH); ++i) kor_nap(10000);
    std::printf("  the archiving process of %s (%d) killed (SIGKILL)\n", zel_repository_name(r), pid);
  }
  zel_close();
  if (const int s = zelsys_remove_instance(); s != 0) return Fail("zelsys_remove_instance", s, dir);
  std::printf("  the shared memory removed without any save, as a machine crash loses it:\n"
              "  the file sets were not closed cleanly, the point caches are gone\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  int from = 0;
  int minutes = kHours * 60;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--from" || arg == "--minutes") {
      char* end = nullptr;
      const long v = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
      if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || v < (arg == "--from" ? 0 : 1) ||
          v > 1440) {
        std::fprintf(stderr, "zeldemo: %s needs a number of minutes (0 to 1440)\n%s", arg.c_str(),
                     kUsage);
        return 2;
      }
      (arg == "--from" ? from : minutes) = static_cast<int>(v);
      ++i;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "zeldemo: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() == 2 && args[0] == "put") return Put(args[1], from, minutes);
  if (args.size() == 2 && args[0] == "query") return Query(args[1]);
  if (args.size() == 2 && args[0] == "show") return Show(args[1]);
  if (args.size() == 2 && args[0] == "crash") return Crash(args[1]);
  std::fputs(kUsage, stderr);
  return 2;
}
