// The archiving process of one repository. The loop, once a round:
//   1. a stop (run_word bit 0 cleared, or SIGTERM/SIGINT) ends the loop;
//   2. a pause (process_word bit 0 clear) or a maintenance hold
//      (check_active) closes the file sets cleanly once and acknowledges
//      (pause_ack), then waits; the end of it clears pause_ack;
//   3. processing: the backup flag is watched, the file sets are opened when
//      they are not, the queue is consumed, a requested or due shift made,
//      a cache save request answered, and the tails flushed when the flush
//      interval has passed.
// The stop then files what is queued (when processing), closes the file
// sets cleanly and leaves the control words. A loop that finds the
// system's memory removed under it (no stop will come) ends too: paused,
// as a stop does; filing, at once and without touching the files, as a
// killed process would (exit code 1).
#include "archiver/zelarchd/archiving_process.h"

#include <cctype>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <strings.h>
#include <vector>

#include "archive/file_io.h"
#include "archiver/fileset_files.h"
#include "archiver/queue_consumer.h"
#include "connection/connection.h"
#include "connection/locks.h"
#include "connection/shared_word.h"
#include "diag/diag.h"
#include "maint/maint.h"
#include "platform/winsvc/winsvc.h"
#include "write/queue_files.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::archiver {
namespace {

volatile std::sig_atomic_t g_stop = 0;

constexpr int kOpenRetryMs = 1000;

uint32_t NowMs() { return host::tick_count_ms(); }
bool Elapsed(uint32_t since, uint32_t ms) { return NowMs() - since >= ms; }

// The status text with name in the place of its %s.
std::string StatusText(int status, const std::string& name) {
  std::string text = zel_get_message(status);
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, name);
  return text;
}

std::string SetFile(const arc_data& set, const char* name) {
  char path[300];
  if (!FilesetFilePath(set, name, path, sizeof path)) return "";
  return path;
}

// The data file header of a file set, when it reads.
bool ReadDataHeader(const arc_data& set, DataFileHeader* out) {
  const std::string path = SetFile(set, "arc.dat");
  if (path.empty()) return false;
  const KorFile file(path.c_str(), KOR_MODE_READ, 0);
  return file.ok() && ReadStructAt(file.handle(), 0, out).ok();
}

bool Usable(const arc_data& set) {
  return set.fileset_path[0] != '\0' &&
         (set.fileset_flags & (ZEL_FILESET_READ_ONLY | ZEL_FILESET_NO_REUSE)) == 0;
}

}  // namespace

void RequestStop() { g_stop = 1; }

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// A blocked SIGTERM or SIGINT that came since the last round, taken.
bool TakeStopSignal() {
  const sigset_t set = StopSignals();
  const timespec no_wait{0, 0};
  return sigtimedwait(&set, nullptr, &no_wait) > 0;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ArchivingProcess::ArchivingProcess(Settings settings) : settings_(std::move(settings)) {}

ArchivingProcess::~ArchivingProcess() {
  if (registered_) Unregister();
}

void ArchivingProcess::Log(int level, const char* format, ...) {
  char text[diag::kLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  kor_time now{};
  kor_get_time(&now);
  zel_logmsg(level, "%s %s: %s\n", zel_kortimetoasc(&now), name_.c_str(), text);
}

void ArchivingProcess::LogStatus(const char* what, int status, const std::string& name) {
  Log(1, "error: %s: status %d: %s", what, status, StatusText(status, name).c_str());
}

int ArchivingProcess::Run() {
  if (Start() != 0) return 1;
  Loop();
  return Stop();
}

int ArchivingProcess::Start() {
  if (const int s = zel_open(); s != 0) {
    std::fprintf(stderr, "zelarchd: zel_open: status %d: %s\n", s,
                 StatusText(s, settings_.system_dir).c_str());
    return 1;
  }
  const std::string& wanted = settings_.repository;
  bool number = !wanted.empty();
  for (char c : wanted) number = number && std::isdigit(static_cast<unsigned char>(c)) != 0;
  for (int r = 0; r < RepositoryCount() && repository_ < 0; ++r) {
    const std::string name(Repository(r).rep_data->rep_name,
                           strnlen(Repository(r).rep_data->rep_name, sizeof(rep_data::rep_name)));
    if ((number && std::atoi(wanted.c_str()) == r + 1) ||
        (!number && strcasecmp(name.c_str(), wanted.c_str()) == 0)) {
      repository_ = r;
      name_ = name;
    }
  }
  if (repository_ < 0) {
    std::fprintf(stderr, "zelarchd: repository %s: status %d: %s\n", wanted.c_str(),
                 ZEL_BAD_REPOSITORY, StatusText(ZEL_BAD_REPOSITORY, wanted).c_str());
    return 1;
  }
  rep_ = &Repository(repository_);
  pid_ = host::current_process_id();

  std::string log = settings_.log_file;
  if (log.empty()) {
    const std::string dir = settings_.system_dir + "/log";
    host::create_directory_tree(dir.c_str());
    log = dir + "/" + name_ + ".log";
  }
  zel_set_logmsg_mode(this, settings_.verbose ? 1 : 0);
  if (diag::ProcessMessageLog().OpenAppend(log.c_str()) != 0) {
    std::fprintf(stderr, "zelarchd: cannot open the log %s; logging to standard output\n",
                 log.c_str());
  }

  // One archiving process per repository: it holds a lock on a file of the
  // repository's directory for as long as it runs (the lock goes with the
  // process, however it ends).
  char lock_path[kQueueFilePathSize];
  RepFilePath(*rep_->rep_data, "zelarchd.lock", lock_path);
  lock_file_ = KorFile(lock_path, KOR_O_RDWR | KOR_O_CREAT, KOR_PERM_ALL);
  if (!lock_file_.ok() || kor_lockf_write(lock_file_.handle()) != 0) {
    LogStatus("start", ZEL_ARCHIVER_RUNNING, name_);
    std::fprintf(stderr, "zelarchd: status %d: %s\n", ZEL_ARCHIVER_RUNNING,
                 StatusText(ZEL_ARCHIVER_RUNNING, name_).c_str());
    return 1;
  }

  arc_control& c = *rep_->arc_control;
  {
    ArcControlLock lock(repository_);
    StoreWord(c.archiver_state, ZEL_ARCHIVER_STARTING);
    StoreWord(c.pause_ack, 0);
    StoreWord(c.run_word, 2 * pid_ + 1);
    // A pause asked for before the start is kept; a fresh system (0) processes.
    if (LoadWord(c.process_word) == 0) StoreWord(c.process_word, 2 * pid_ + 1);
    StoreWord(c.archiver_pid, pid_);
    registered_ = true;
  }
  const bool held = (LoadWord(c.process_word) & 1) == 0 || LoadWord(c.check_active) != 0;
  if (!held) {
    if (const int s = OpenFiler(); s != 0) {
      std::fprintf(stderr, "zelarchd: %s: the file sets do not open: status %d: %s\n",
                   name_.c_str(), s, StatusText(s, name_).c_str());
      Log(1, "not started: the file sets do not open (pid %d)", pid_);
      Unregister();
      return 1;
    }
  }
  Log(1, "started (pid %d), %s, flush interval %d ms", pid_,
      filer_ ? ("filing into file set " + std::to_string(filer_->active_fileset() + 1)).c_str()
             : "paused",
      settings_.flush_interval_ms);
  return 0;
}

void ArchivingProcess::Loop() {
  const arc_control& c = *rep_->arc_control;
  while (g_stop == 0 && !TakeStopSignal() && (LoadWord(c.run_word) & 1) != 0) {
    // The system's memory removed without a stop (its creator closed it,
    // or a test ended): nothing will ever ask this process to stop.
    if (zelsys_instance_removed() == 1) {
      removed_ = true;
      break;
    }
    const bool held = (LoadWord(c.process_word) & 1) == 0 || LoadWord(c.check_active) != 0;
    if (held) {
      if (!paused_) EnterPause();
      kor_nap(settings_.poll_ms * 1000);
      continue;
    }
    if (paused_) LeavePause();
    if (!Process()) kor_nap(settings_.poll_ms * 1000);
  }
}

bool ArchivingProcess::Process() {
  WatchBackup();
  if (!filer_ && OpenFiler() != 0) {
    AnswerCacheSave();
    return false;
  }
  const bool consumed = Consume();
  Shift();
  AnswerCacheSave();
  FlushIfDue(false);
  return consumed;
}

int ArchivingProcess::OpenFiler() {
  if (last_open_status_ != 0 && !Elapsed(next_open_ms_, kOpenRetryMs)) return last_open_status_;
  const int s = ChooseAndOpen();
  if (s != 0) {
    filer_.reset();
    if (s != logged_open_status_) LogStatus("the file sets do not open", s, name_);
    logged_open_status_ = s;
    last_open_status_ = s;
    next_open_ms_ = NowMs();
    StoreWord(rep_->arc_control->archiver_state, ZEL_ARCHIVER_WAITING);
    return s;
  }
  if (last_open_status_ != 0) Log(1, "file sets open again");
  last_open_status_ = 0;
  logged_open_status_ = 0;
  Log(0, "filing into file set %d", filer_->active_fileset() + 1);
  last_flush_ms_ = NowMs();
  StoreWord(rep_->arc_control->archiver_state, ZEL_ARCHIVER_FILING);
  return 0;
}

// The active file set is continued. Without one: a history that holds no
// data starts in the first usable file set; a closed history (a shift that
// did not finish, a dismount of the active file set) goes on in the next
// file set of the ring after the one that ends last, as a shift would. Data
// on disk that is not mounted and not older than the mounted history is
// not overwritten: repair-and-mount has to bring it back first (-1023).
int ArchivingProcess::ChooseAndOpen() {
  filer::FilerOptions options;
  options.record_size = settings_.record_size;
  options.mark_unclean = true;
  // A record start killed after its key entry, before its first event,
  // leaves an active record without events: that event is still in the
  // queue (what is filed leaves it only afterwards) and is filed first.
  options.resume_empty_records = true;
  const int n = rep_->rep_data->fileset_count;
  std::vector<arc_data> sets;
  {
    ArchivesLock lock(repository_);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    sets.assign(rep_->arc_data, rep_->arc_data + n);
  }
  int active = -1;
  int last_closed = -1;
  for (int f = 0; f < n; ++f) {
    const arc_data& s = sets[f];
    if ((s.fileset_flags & ZEL_FILESET_MOUNTED) == 0 || s.fileset_path[0] == '\0') continue;
    if (s.fileset_start.seconds != 0 && s.fileset_end.seconds == 0) active = f;
    if (s.fileset_end.seconds != 0 &&
        (last_closed < 0 || kor_time_gt(&s.fileset_end, &sets[last_closed].fileset_end))) {
      last_closed = f;
    }
  }
  if (active >= 0) return filer::Filer::Open(repository_, options, &filer_);
  for (int f = 0; f < n; ++f) {
    const arc_data& s = sets[f];
    DataFileHeader h;
    if ((s.fileset_flags & ZEL_FILESET_MOUNTED) != 0 || !ReadDataHeader(s, &h) ||
        h.LastAddress() <= kDataStart) {
      continue;
    }
    if (last_closed < 0 || !kor_time_lt(&h.start_time, &sets[last_closed].fileset_end)) {
      Log(1, "file set %d holds data that is not mounted; repair-and-mount must run first", f + 1);
      return ZEL_DATA_NOT_CLEAN;
    }
  }
  if (last_closed < 0) {
    for (int f = 0; f < n; ++f) {
      if (Usable(sets[f])) return filer::Filer::Open(repository_, options, &filer_, f);
    }
    return ZEL_NO_FILESET;
  }
  const int next = NextRingSet(last_closed);
  if (next < 0) return ZEL_NO_FILESET;
  Log(1, "no active file set: the history goes on in file set %d", next + 1);
  return filer::Filer::OpenContinuing(repository_, options, next, &filer_);
}

int ArchivingProcess::NextRingSet(int after) const {
  const int n = rep_->rep_data->fileset_count;
  ArchivesLock lock(repository_);
  if (!lock.ok()) return -1;
  for (int k = 1; k < n; ++k) {
    const int f = (after + k) % n;
    if (Usable(rep_->arc_data[f])) return f;
  }
  return -1;
}

void ArchivingProcess::SetFilesetFlags(int fileset, int32_t bits) {
  if (fileset < 0) return;
  arc_data& set = rep_->arc_data[fileset];
  if ((LoadWord(set.fileset_flags) & bits) == bits) return;
  ArchivesLock lock(repository_);
  // A whole-word store: queries read the flags without the lock.
  if (lock.ok()) StoreWord(set.fileset_flags, LoadWord(set.fileset_flags) | bits);
}

void ArchivingProcess::DropFiler(const char* what, int status) {
  LogStatus(what, status, name_);
  if (filer_) filer_->Close();
  filer_.reset();
  dirty_ = false;
  last_open_status_ = status;
  next_open_ms_ = NowMs();
  StoreWord(rep_->arc_control->archiver_state, ZEL_ARCHIVER_WAITING);
}

bool ArchivingProcess::Consume(filer::ConsumeResult* out) {
  filer::ConsumeResult local;
  filer::ConsumeResult& result = out != nullptr ? *out : local;
  const int s = filer::ConsumeQueue(*filer_, &result);
  filed_ += result.filed;
  if (result.filed > 0) {
    dirty_ = true;
    SetFilesetFlags(filer_->active_fileset(), ZEL_FILESET_CHANGED_A);
  }
  if (result.refused > 0) {
    Log(0, "%lld queued values refused (not later than their point's newest, or not valid)",
        static_cast<long long>(result.refused));
  }
  if (result.dropped_bytes > 0) {
    Log(1, "error: a damaged queue entry: %lld bytes of the queue dropped",
        static_cast<long long>(result.dropped_bytes));
  } else if (s == ZEL_LOCK_FAILED) {
    LogStatus("the event queue lock", s);
  } else if (s != 0 && s == result.queue_status) {
    char path[kQueueFilePathSize];
    RepFilePath(*rep_->rep_data, kEventFileName, path);
    LogStatus("the event queue", s, path);
  } else if (s != 0) {
    DropFiler("filing", s);
  }
  return result.entries > 0 || result.dropped_bytes > 0;
}

void ArchivingProcess::AnswerCacheSave() {
  arc_control& c = *rep_->arc_control;
  if (LoadWord(c.cache_save_request) == 0) return;
  // The tails go to arc.dat (synced) first, so that the saved table never
  // names more of a record than the disk holds.
  int sync = 0;
  if (filer_) {
    sync = filer_->Sync();
    dirty_ = dirty_ && sync != 0;
  }
  const int answered = maint::AnswerCacheSaveRequest(repository_);
  if (answered != 1) return;  // the lock: answered in a later round
  const int status = LoadWord(c.cache_save_result);
  if (status == 0) {
    Log(1, "cache saved on request: %d slots in use", LoadWord(rep_->cache_control->slots_in_use));
  } else {
    LogStatus("cache save on request", status, name_);
  }
  if (sync != 0) DropFiler("sync before the cache save", sync);
}

void ArchivingProcess::Shift() {
  if (!filer_) return;  // dropped after a failure; opened again later
  arc_control& c = *rep_->arc_control;
  const int from = filer_->active_fileset();
  const bool requested = LoadWord(c.shift_request) != 0;
  const int64_t limit = filer::FilesetSizeBytes(*rep_->rep_data, rep_->arc_data[from]);
  const int64_t size = filer_->active_size();
  const bool full = limit > 0 && filer_->active_has_events() && size >= limit;
  if (!requested && !full) return;
  if (backup_) {
    if (!shift_deferred_logged_) Log(1, "shift deferred while the backup runs");
    shift_deferred_logged_ = true;
    return;
  }
  const int next = NextRingSet(from);
  int s = ZEL_NO_FILESET;
  if (next >= 0) s = filer_->active_has_events() ? filer_->Shift(next) : ZEL_BAD_ARGUMENT;
  if (s == 0) {
    Log(1, "shift from file set %d to file set %d (%s, %lld bytes)", from + 1, next + 1,
        requested ? "requested" : "file set full", static_cast<long long>(size));
    SetFilesetFlags(from, ZEL_FILESET_CHANGED_B);
    SetFilesetFlags(next, ZEL_FILESET_CHANGED_B);
    shift_failure_logged_ = false;
  } else if (s == ZEL_BAD_ARGUMENT || s == ZEL_NO_FILESET) {
    if (requested || !shift_failure_logged_) {
      Log(1, "no shift: %s", s == ZEL_NO_FILESET ? "no file set of the ring can be reused"
                                                  : "the active file set holds no value yet");
    }
    shift_failure_logged_ = !requested;
  } else {
    DropFiler("shift", s);  // the request stays: the next round tries again
    return;
  }
  if (requested) {
    ArcControlLock lock(repository_);
    if (lock.ok()) StoreWord(c.shift_request, 0);
  }
}

void ArchivingProcess::WatchBackup() {
  const bool on = LoadWord(rep_->arc_control->backup_flag) != 0;
  if (on == backup_) return;
  backup_ = on;
  if (!on) {
    shift_deferred_logged_ = false;
    Log(1, "backup stopped");
    return;
  }
  int s = 0;
  if (filer_) {
    kor_time written{};
    s = filer_->Sync();
    if (s == 0) s = maint::SaveCacheTable(repository_, &written);
  }
  if (s != 0) LogStatus("backup start: sync and cache save", s, name_);
  Log(1, "backup started: files synced and cache saved; no shift until it stops");
}

void ArchivingProcess::FlushIfDue(bool force) {
  if (!filer_ || !dirty_) return;
  if (!force && !Elapsed(last_flush_ms_, static_cast<uint32_t>(settings_.flush_interval_ms))) {
    return;
  }
  last_flush_ms_ = NowMs();
  dirty_ = false;
  if (const int s = filer_->Sync(); s != 0) DropFiler("flush", s);
}

int ArchivingProcess::CloseCleanly(bool may_take_lock) {
  if (!filer_) return last_open_status_ != 0 ? last_open_status_ : ZEL_NOT_RUNNING;
  // The filer closes first (its active records stay active in the cache
  // table), so that nothing changes the table or the data file header
  // while they are saved and marked.
  int s = filer_->Sync();
  const int closed = filer_->Close();
  if (s == 0) s = closed;
  filer_.reset();
  dirty_ = false;
  if (s != 0) return s;
  if (!may_take_lock) return ZEL_LOCK_FAILED;
  kor_time written{};
  if (s = maint::SaveCacheTable(repository_, &written); s != 0) return s;
  return maint::MarkCleanStop(repository_, written);
}

void ArchivingProcess::EnterPause() {
  const arc_control& c = *rep_->arc_control;
  // Queue clearing holds the arc-control lock while it waits for the
  // acknowledgement: the cache file is not saved then (pause_ack 2).
  zelsys_lock_state lock{};
  const bool other_holds = zelsys_lock_query(ZELSYS_LOCK_ARC_CONTROL, repository_, &lock) == 0 &&
                           lock.held != 0 && lock.holder_pid != pid_;
  const bool had_filer = filer_ != nullptr;
  const int s = CloseCleanly(!other_holds);
  close_status_ = had_filer ? s : 0;
  paused_ = true;
  StoreWord(rep_->arc_control->archiver_state, ZEL_ARCHIVER_PAUSED);
  StoreWord(rep_->arc_control->pause_ack, s == 0 ? 1 : 2);
  const char* why = LoadWord(c.check_active) != 0 ? "maintenance hold" : "pause requested";
  if (s == 0) {
    Log(1, "paused (%s): file sets closed cleanly, cache saved", why);
  } else {
    Log(1, "paused (%s)", why);
    if (had_filer && !other_holds) LogStatus("clean close at the pause", s, name_);
  }
}

void ArchivingProcess::LeavePause() {
  paused_ = false;
  StoreWord(rep_->arc_control->pause_ack, 0);
  StoreWord(rep_->arc_control->archiver_state,
            filer_ ? ZEL_ARCHIVER_FILING : ZEL_ARCHIVER_STARTING);
  Log(1, "resumed");
}

int ArchivingProcess::Stop() {
  if (removed_ && !paused_) {
    // Nothing of the removed memory may reach the files any more (a new
    // instance may already use them): the process ends as a killed one
    // does, and the next start repairs what it left open.
    Log(1, "stopped: the system's shared memory was removed without a stop; the file sets are "
           "left open for repair-and-mount");
    diag::ProcessMessageLog().Close();
    std::_Exit(1);
  }
  StoreWord(rep_->arc_control->archiver_state, ZEL_ARCHIVER_STOPPING);
  int64_t drained = 0;
  if (!paused_) {
    // What is queued now is filed before the file sets close: rounds of the
    // consumer until that much has left the queue, or a round takes nothing
    // (what producers queue meanwhile may stay for the system stop).
    if (!filer_) OpenFiler();
    int64_t queued = 0;
    {
      EventQueueLock lock;
      if (lock.ok()) queued = filer::QueuedBytes(repository_);
    }
    const int64_t before = filed_;
    for (int64_t taken = 0; filer_ && taken < queued;) {
      filer::ConsumeResult result;
      if (!Consume(&result) || result.bytes == 0) break;
      taken += result.bytes;
    }
    drained = filed_ - before;
  }
  int s = paused_ ? close_status_ : 0;
  if (filer_) s = CloseCleanly(true);
  if (s == 0) {
    Log(1, "stopped: %lld values filed since the start (%lld at the stop); file sets closed "
           "cleanly, cache saved",
        static_cast<long long>(filed_), static_cast<long long>(drained));
  } else {
    LogStatus("stop: the file sets were not closed cleanly", s, name_);
    Log(1, "stopped: %lld values filed since the start", static_cast<long long>(filed_));
  }
  Unregister();
  diag::ProcessMessageLog().Close();
  return s == 0 ? 0 : 1;
}

void ArchivingProcess::Unregister() {
  if (!registered_) return;
  registered_ = false;
  arc_control& c = *rep_->arc_control;
  ArcControlLock lock(repository_);
  if (LoadWord(c.archiver_pid) != pid_) return;  // a successor has taken over
  StoreWord(c.pause_ack, 0);
  if ((LoadWord(c.run_word) & 1) != 0) StoreWord(c.run_word, 2 * pid_);
  StoreWord(c.archiver_state, ZEL_ARCHIVER_NONE);
  StoreWord(c.archiver_pid, 0);
}

}  // namespace zel::archiver
