// zeldemo - the demo program: starts a sample history system in a directory
// and shows what the library sees of it.
//
//   zeldemo [--examples DIR] SYSTEM_DIR        the whole session (below)
//   zeldemo [--examples DIR] start SYSTEM_DIR  create the system and leave it
//                                               running (prints its
//                                               configuration and size report)
//   zeldemo show SYSTEM_DIR                    attach to a running system, list it
//   zeldemo stop SYSTEM_DIR                    stop a running system: its queues
//                                               go to save.dat, then its shared
//                                               memory and locks go
//   zeldemo [--examples DIR] crash-and-recover SYSTEM_DIR
//                                               a filing process killed and the
//                                               machine's memory lost, then the
//                                               start with repair-and-mount and
//                                               the values read back (starts the
//                                               system first when none runs; the
//                                               system is left running)
//   zeldemo --help | -h
//
// The sample configuration (config.dat, tune.dat) comes from --examples DIR,
// or else from the examples installed with the program
// (ZEL_EXAMPLES_FROM_BIN, relative to the program's own directory).
// Failures end with one line "zeldemo: WHAT: status N: TEXT" and exit 1;
// a bad command line exits 2.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

#ifndef ZEL_EXAMPLES_FROM_BIN
#define ZEL_EXAMPLES_FROM_BIN "../share/zeluser/examples"
#endif

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: zeldemo [--examples DIR] SYSTEM_DIR\n"
    "       zeldemo [--examples DIR] start SYSTEM_DIR\n"
    "       zeldemo show SYSTEM_DIR\n"
    "       zeldemo stop SYSTEM_DIR\n"
    "       zeldemo [--examples DIR] crash-and-recover SYSTEM_DIR\n"
    "       zeldemo --help\n"
    "\n"
    "SYSTEM_DIR alone runs the whole demo on a fresh history system there:\n"
    "create it, queue and file values, query them back, stop it (saving its\n"
    "queue), start it again, then crash it and recover (as crash-and-recover\n"
    "does alone: a process filing values is killed and the shared memory lost,\n"
    "the system is started again through repair-and-mount, and every value\n"
    "filed before the last flush reads back). --examples DIR takes config.dat\n"
    "and tune.dat from DIR instead of the examples installed with zeldemo.\n";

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

// The examples installed with the program.
fs::path InstalledExamples() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path("examples");
  return (self.parent_path() / ZEL_EXAMPLES_FROM_BIN).lexically_normal();
}

// Copies the sample configuration into dir unless it has one already.
bool InstallSample(const std::string& dir, const fs::path& examples) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const char* name : {"config.dat", "tune.dat"}) {
    const fs::path target = fs::path(dir) / name;
    if (fs::exists(target)) continue;
    fs::copy_file(examples / name, target, ec);
    if (ec) {
      std::fprintf(stderr, "zeldemo: cannot copy %s: %s\n", (examples / name).c_str(),
                   ec.message().c_str());
      return false;
    }
  }
  std::printf("Sample configuration from %s\n", examples.c_str());
  return true;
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

int Start(const std::string& dir, const fs::path& examples, bool print) {
  if (!InstallSample(dir, examples)) return 1;
  setenv("VRAX_REPOSITORY_DAT", dir.c_str(), 1);
  const int status = zel_create_global_mem(0, 0, print ? 1 : 0);
  if (status != 0) {
    if (status != ZELSYS_INSTANCE_EXISTS) std::fprintf(stderr, "%s\n", zelsys_config_error());
    return Fail("zel_create_global_mem", status, (fs::path(dir) / "config.dat").string());
  }
  std::printf("History system started in %s\n", dir.c_str());
  return 0;
}

int Show(const std::string& dir) {
  setenv("VRAX_REPOSITORY_DAT", dir.c_str(), 1);
  if (const int s = zel_open(); s != 0) return Fail("zel_open", s, dir);
  ListRepositories();
  return zel_close() == 0 ? 0 : 1;
}

int Stop(const std::string& dir) {
  setenv("VRAX_REPOSITORY_DAT", dir.c_str(), 1);
  int saved = 0;
  if (const int s = zel_stop_system(&saved); s != 0) return Fail("zel_stop_system", s, dir);
  std::printf("History system in %s stopped; %d queued values saved to save.dat for the next start\n",
              dir.c_str(), saved);
  return 0;
}

// ---- Values: a data type, queueing, filing ---------------------------------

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

int FileAndQuery(int type) {
  // The filing side, as the archiving process does it: records of 1024
  // bytes, so that each point's history spans several records.
  zel::filer::FilerOptions options;
  options.record_size = 1024;
  std::unique_ptr<zel::filer::Filer> filer;
  if (const int s = zel::filer::Filer::Open(0, options, &filer); s != 0) return Fail("filer", s);
  const int minutes = kHours * 3600 / kStep;
  for (int round = 0; round < 2; ++round) {
    const int from = round == 0 ? 0 : minutes - 60, to = round == 0 ? minutes - 60 : minutes;
    if (const int s = QueueValues(type, from, to); s != 0) return Fail("zel_put_value", s);
    std::printf("\nQueued minutes %d to %d of points 1 to %d with zel_put_value:\n", from, to - 1,
                kPoints);
    ShowQueue();
    zel::filer::ConsumeResult result;
    if (const int s = zel::filer::ConsumeQueue(*filer, &result); s != 0) return Fail("consume", s);
    std::printf("Filed %lld of %lld queued values into the file sets:\n",
                static_cast<long long>(result.filed), static_cast<long long>(result.entries));
    ShowQueue();
    // After the first round the archiving side shifts to the next file set,
    // as it does when a file set is full.
    if (round == 0 && filer->Shift(1) != 0) return Fail("shift", ZEL_BAD_ARGUMENT);
  }
  filer->Flush();
  std::printf("\n");
  ListFilesetContents();
  filer->Close();
  return QueryValues(type);
}

// ---- A crash and the recovery ------------------------------------------------
//
// One self-contained section: a child process files values of three points
// as the archiving process does, writes its cached tails to the data file
// once, and files a few more that stay in the point cache; it is killed
// (SIGKILL) and the shared memory removed without any save, as a machine
// crash loses it. The system is created again, repair-and-mount
// (zel_arcck_local in repair mode) brings the file sets back, and the
// values are read back: every value filed before the flush is there once,
// in order; the few that were only in the cache are lost with it.

constexpr int kCrashPoints[] = {11, 12, 13};
constexpr int kFlushed = 100;  // values per point before the flush
constexpr int kCached = 15;    // and after it, only in the cache
constexpr int32_t kCrashStart = kStart + 5 * 3600;

kor_time CrashTime(int i) { return {kCrashStart + i * kStep, 0}; }

// The child: files, flushes, files more, tells the parent and waits to be
// killed.
[[noreturn]] void FileUntilKilled(int type, int ready) {
  zel::filer::FilerOptions options;
  options.record_size = 1024;
  std::unique_ptr<zel::filer::Filer> filer;
  if (zel::filer::Filer::Open(0, options, &filer) != 0) _exit(3);
  for (int i = 0; i < kFlushed + kCached; ++i) {
    if (i == kFlushed && filer->Flush() != 0) _exit(4);
    for (int point : kCrashPoints) {
      const float v = ValueAt(point, i);
      if (filer->AppendEncoded(point, type, CrashTime(i), 0, 0, &v, 4) != 0) _exit(5);
    }
  }
  const char done = 1;
  if (write(ready, &done, 1) != 1) _exit(6);
  for (;;) pause();
}

int CrashAndRecover(const std::string& dir, const fs::path& examples) {
  setenv("VRAX_REPOSITORY_DAT", dir.c_str(), 1);
  if (!zel::IsOpen() && zel_open() != 0) {
    if (const int s = Start(dir, examples, false); s != 0) return s;
    if (const int s = zel_arcck_local(-1, 0, 1, 0, 0, 0, 0, 0, 0); s != 0) return Fail("zel_arcck_local", s);
  }
  const int type = DefineFloatType();
  if (type < 0) return Fail("zel_put_map", type);
  std::printf("\nA crash: a process files %d values of points %d to %d as the archiving process\n"
              "does, writes its cached tails to the data file after the first %d of each, files\n"
              "%d more (which stay in the point cache of the shared memory), and is killed.\n",
              kFlushed + kCached, kCrashPoints[0], kCrashPoints[2], kFlushed, kCached);
  int fds[2];
  if (pipe(fds) != 0) return Fail("pipe", ZEL_FILE_IO);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    FileUntilKilled(type, fds[1]);
  }
  close(fds[1]);
  char done = 0;
  const bool filed = child > 0 && read(fds[0], &done, 1) == 1;
  close(fds[0]);
  if (child > 0) {
    kill(child, SIGKILL);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
  }
  if (!filed) return Fail("the filing process", ZEL_FILE_IO);
  std::printf("  killed (SIGKILL); the machine's memory goes too: the shared memory is removed\n"
              "  without any save (values still waiting in its event queue go with it)\n");
  zel_close();
  if (const int s = zelsys_remove_instance(); s != 0) return Fail("zelsys_remove_instance", s, dir);

  std::printf("Started again: zel_create_global_mem, then repair-and-mount of every repository\n");
  if (const int s = zel_create_global_mem(0, 0, 0); s != 0) return Fail("zel_create_global_mem", s, dir);
  if (const int s = zel_arcck_local(-1, 0, 1, 0, 0, 0, 0, 0, 0); s != 0) return Fail("zel_arcck_local", s);
  ListRepositories();

  kor_sample* samples = nullptr;
  constexpr int kMax = kFlushed + kCached + 1;
  if (const int s = kor_build_samples(type, kMax, &samples); s != 0) return Fail("kor_build_samples", s);
  bool all_back = true;
  for (int point : kCrashPoints) {
    int count = 0;
    const kor_time from = CrashTime(0), to = CrashTime(kFlushed + kCached);
    const int s = zel_get_events(0, point, 0, 0, &from, &to, nullptr, 0, 4, 0, 0, kMax, &count, samples,
                                 nullptr, 0, 0);
    int same = 0;
    while (same < count && same < kFlushed + kCached &&
           samples[same].time.seconds == CrashTime(same).seconds &&
           samples[same].value.value.f == ValueAt(point, same)) {
      ++same;
    }
    const bool whole = s == 0 && same == count && count >= kFlushed;
    all_back = all_back && whole;
    std::printf("  point %d: %d values read back (status %d), %s; %d were only in the cache\n", point,
                count, s, whole ? "each as filed, in order" : "NOT as filed", kFlushed + kCached - count);
  }
  kor_free_sample(kMax, samples);
  std::printf("%s\n", all_back ? "Every value filed before the flush is back; the values that were only\n"
                                 "in the point cache were lost with the memory (a clean stop saves the\n"
                                 "cache, and a flush bounds what a crash can take)."
                               : "zeldemo: the recovery lost values it should have kept");
  return all_back ? 0 : 1;
}

// The main job: a whole session on a fresh system.
int Demo(const std::string& dir, const fs::path& examples) {
  std::printf(
      "zeldemo: a history system in %s, from the sample configuration\n"
      "(two repositories, PLANT and LAB). It shows, in this order:\n"
      "  1. the system started (zel_create_global_mem) and its repositories and file sets;\n"
      "  2. values of 3 points queued with zel_put_value and filed as the archiving\n"
      "     process files them, then the records in the file sets;\n"
      "  3. the values read back: single events, a range, interpolation, hourly statistics;\n"
      "  4. the system stopped with values still queued (zel_stop_system saves them)\n"
      "     and started again with them, its file sets mounted by repair-and-mount;\n"
      "  5. a crash: a filing process killed and the shared memory lost, the start\n"
      "     through repair-and-mount, and the values read back.\n"
      "Times are local time; values are floats. A value's status is shown in words:\n"
      "good (0), doubtful (2), no event (-7: nothing stored at that time), no data\n"
      "(-1: before the history begins, or a gap between file sets).\n\n",
      dir.c_str());
  if (const int s = Start(dir, examples, false); s != 0) return s;
  ListRepositories();
  const int type = DefineFloatType();
  if (type < 0) return Fail("zel_put_map", type);
  std::printf("\nData type %d (map description {15}: one 32-bit float) stored in map.dat\n", type);
  if (const int s = FileAndQuery(type); s != 0) return s;

  std::printf("\nTen more minutes queued but not filed, then the system stopped:\n");
  if (const int s = QueueValues(type, kHours * 60, kHours * 60 + 10); s != 0) return Fail("zel_put_value", s);
  ShowQueue();
  if (const int s = Stop(dir); s != 0) return s;
  std::printf("\nStarted again:\n");
  if (const int s = zel_create_global_mem(0, 0, 0); s != 0) return Fail("zel_create_global_mem", s, dir);
  ShowQueue();
  if (const int s = zel_arcck_local(-1, 0, 1, 0, 0, 0, 0, 0, 0); s != 0) return Fail("zel_arcck_local", s);
  std::printf("Repair-and-mount brought the file sets back into use:\n");
  ListRepositories();
  if (const int s = CrashAndRecover(dir, examples); s != 0) return s;
  std::printf("\n");
  return Stop(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  fs::path examples = InstalledExamples();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--examples") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zeldemo: --examples needs a directory\n%s", kUsage);
        return 2;
      }
      examples = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "zeldemo: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() == 1 && args[0] != "start" && args[0] != "show" && args[0] != "stop" &&
      args[0] != "crash-and-recover") {
    return Demo(args[0], examples);
  }
  if (args.size() == 2 && args[0] == "start") {
    const int s = Start(args[1], examples, true);
    if (s == 0) zel_close();
    return s;
  }
  if (args.size() == 2 && args[0] == "show") return Show(args[1]);
  if (args.size() == 2 && args[0] == "stop") return Stop(args[1]);
  if (args.size() == 2 && args[0] == "crash-and-recover") {
    const int s = CrashAndRecover(args[1], examples);
    zel_close();
    return s;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
