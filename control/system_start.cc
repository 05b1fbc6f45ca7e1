// The system start and the stop of the archiving processes.
//
// zel_start_system, step by step:
//   1. create the shared memory from the configuration (zel_create_global_mem);
//   2. repair-and-mount of every repository (zel_arcck_local in repair mode
//      with repository -1): what a crash left is repaired, the file sets
//      are mounted, the saved cache table taken up or the active file set
//      verified; when it fails the system is stopped again (zel_stop_system
//      saves the queues that the creation reloaded). A new system, whose
//      file sets hold no data file yet, has nothing to repair or mount: it
//      is left to the archiving processes, whose first values start the
//      first file sets (a file set made by repair-and-mount would start at
//      this moment and refuse every older value; docs/start_stop.md);
//   3. per repository: start the archiving process, detached, and wait
//      until it reports in archiver_state that it files (or is paused), or
//      it ends, or the wait is over;
//   4. detach.
// zel_stop_archivers asks each running archiving process to stop through
// run_word and waits until it has left its words (archiver_pid 0) or its
// process is gone.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "connection/locks.h"
#include "connection/shared_word.h"
#include "write/kor_file.h"
#include "platform/winsvc/winsvc.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

constexpr int kStartWaitMs = 30000;
constexpr int kPollUs = 10000;

// The system's directory ($VRAX_REPOSITORY_DAT) in local form.
std::string SystemDirectory() {
  const char* dir = kor_getenv("VRAX_REPOSITORY_DAT");
  if (dir == nullptr) return "";
  char local[4096];
  if (kor_local_path(dir, local, sizeof local) != 0) return dir;
  std::string out = local;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool Reports(const arc_control& c, int32_t pid) {
  const int32_t state = LoadWord(c.archiver_state);
  return LoadWord(c.archiver_pid) == pid &&
         (state == ZEL_ARCHIVER_FILING || state == ZEL_ARCHIVER_PAUSED);
}

int StartArchiver(int r, const char* program, const char* const* extra, const std::string& dir) {
  const std::string log_dir = dir + "/log";
  host::create_directory_tree(log_dir.c_str());
  const std::string output = log_dir + "/zelarchd.out";
  const std::string number = std::to_string(r + 1);
  std::vector<const char*> args;
  for (const char* const* a = extra; a != nullptr && *a != nullptr; ++a) args.push_back(*a);
  args.push_back(dir.c_str());
  args.push_back(number.c_str());
  args.push_back(nullptr);
  int32_t pid = 0;
  if (host::start_detached_process(program, args.data(), output.c_str(), &pid) != host::kOk) {
    return ZEL_ARCHIVER_ENDED;
  }
  const arc_control& c = *Repository(r).arc_control;
  const uint32_t begin = host::tick_count_ms();
  while (!Reports(c, pid)) {
    int code = 0;
    if (host::child_ended(pid, &code) == 1) return ZEL_ARCHIVER_ENDED;
    if (host::tick_count_ms() - begin >= static_cast<uint32_t>(kStartWaitMs)) {
      return ZEL_ARCHIVER_NO_ANSWER;
    }
    kor_nap(kPollUs);
  }
  return ZEL_OK;
}

// True when a file set of the system has a data file.
bool AnyDataFile() {
  for (int r = 0; r < RepositoryCount(); ++r) {
    const rep_entry& rep = Repository(r);
    for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
      const arc_data& set = rep.arc_data[f];
      const size_t n = strnlen(set.fileset_path, sizeof set.fileset_path);
      if (n == 0 || n == sizeof set.fileset_path) continue;
      const std::string path = std::string(set.fileset_path, n) + "arc.dat";
      if (KorFile(path.c_str(), KOR_MODE_READ, 0).ok()) return true;
    }
  }
  return false;
}

// A new system: every cache table is empty and in use as it stands.
void MarkCacheTablesReady() {
  for (int r = 0; r < RepositoryCount(); ++r) {
    ArcControlLock lock(r);
    if (lock.ok()) StoreWord(Repository(r).cache_control->cache_state, 1);
  }
}

std::string Numbers(const std::vector<int>& sets) {
  std::string text;
  for (int f : sets) text += (text.empty() ? "" : ", ") + std::to_string(f + 1);
  return text;
}

// One line per repository: what repair-and-mount left mounted.
std::string MountReport() {
  std::string report;
  for (int r = 0; r < RepositoryCount(); ++r) {
    const rep_entry& rep = Repository(r);
    std::vector<int> mounted;
    int active = -1;
    {
      ArchivesLock lock(r);
      if (!lock.ok()) continue;
      for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
        const arc_data& set = rep.arc_data[f];
        if ((LoadWord(set.fileset_flags) & ZEL_FILESET_MOUNTED) == 0) continue;
        if (LoadWord(set.fileset_end.seconds) == 0) {
          active = f;
        } else {
          mounted.push_back(f);
        }
      }
    }
    std::string line(rep.rep_data->rep_name, strnlen(rep.rep_data->rep_name, sizeof rep.rep_data->rep_name));
    line += ": ";
    if (!mounted.empty()) line += "file sets " + Numbers(mounted) + " mounted";
    if (active >= 0) {
      line += std::string(mounted.empty() ? "" : "; ") + "file set " + std::to_string(active + 1) +
              " active, " + std::to_string(LoadWord(rep.cache_control->slots_in_use)) +
              " points in the cache";
    }
    if (mounted.empty() && active < 0) line += "no file set holds data yet";
    report += line + "\n";
  }
  return report;
}

// True when the process of pid has ended (reaped when it is our child).
bool Ended(int32_t pid) {
  int code = 0;
  if (host::child_ended(pid, &code) == 1) return true;
  host::ProcessHandle handle;
  return host::ProcessHandle::Open(pid, &handle) != host::kOk;
}

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" int zel_start_system(const char* archiver, const char* const* archiver_args,
                                int* started, char** report) {
  if (started != nullptr) *started = 0;
  if (report != nullptr) *report = nullptr;
  if (archiver == nullptr) return ZEL_NULL_ARGUMENT;
  if (IsOpen()) return ZEL_ALREADY_OPEN;
  if (const int s = zel_create_global_mem(0, 0, 0); s != ZEL_OK) return s;
  if (!AnyDataFile()) {
    MarkCacheTablesReady();
  } else if (const int s = zel_arcck_local(-1, 0, 1, 0, 0, 0, 0, 0, 0); s != ZEL_OK) {
    int saved = 0;
    zel_stop_system(&saved);
    return s;
  }
  const std::string mounted = MountReport();  // before the archiving processes change it
  const std::string dir = SystemDirectory();
  int status = ZEL_OK;
  for (int r = 0; r < RepositoryCount(); ++r) {
    const int s = StartArchiver(r, archiver, archiver_args, dir);
    if (s == ZEL_OK && started != nullptr) ++*started;
    if (s != ZEL_OK && status == ZEL_OK) status = s;
  }
  if (report != nullptr) *report = strdup(mounted.c_str());
  zel_close();
  return status;
}

extern "C" int zel_stop_archivers(int wait_ms, int* stopped, int* not_clean) {
  if (stopped != nullptr) *stopped = 0;
  if (not_clean != nullptr) *not_clean = 0;
  const bool was_open = IsOpen();
  if (!was_open) {
    if (const int s = zel_open(); s != ZEL_OK) return s;
  }
  std::vector<std::pair<int, int32_t>> asked;  // repository, archiving process
  for (int r = 0; r < RepositoryCount(); ++r) {
    const int32_t pid = LoadWord(Repository(r).arc_control->archiver_pid);
    if (zel_stop_local(r) == ZEL_OK) asked.emplace_back(r, pid);
  }
  int status = ZEL_OK;
  const uint32_t begin = host::tick_count_ms();
  for (const auto& [r, pid] : asked) {
    const arc_control& c = *Repository(r).arc_control;
    for (;;) {
      if (pid == 0 || LoadWord(c.archiver_pid) != pid) {
        if (stopped != nullptr && pid != 0) ++*stopped;
        if (pid == 0 && not_clean != nullptr) ++*not_clean;
        break;
      }
      if (Ended(pid)) {
        if (LoadWord(c.archiver_pid) != pid) continue;  // it left its words as it went
        if (not_clean != nullptr) ++*not_clean;
        break;
      }
      if (host::tick_count_ms() - begin >= static_cast<uint32_t>(wait_ms)) {
        status = ZEL_ARCHIVER_NO_ANSWER;
        break;
      }
      kor_nap(kPollUs);
    }
  }
  if (!was_open) zel_close();
  return status;
}
