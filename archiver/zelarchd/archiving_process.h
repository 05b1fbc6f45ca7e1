// archiving_process.h - the archiving process of one repository: it files
// the repository's event queue into its file sets and answers the control
// words of its arc_control record. docs/archiver.md is the contract: what
// each control word makes it do, in which order, and what it guarantees.
#ifndef ZEL_ARCHIVER_ZELARCHD_ARCHIVING_PROCESS_H
#define ZEL_ARCHIVER_ZELARCHD_ARCHIVING_PROCESS_H

#include <cstdint>
#include <memory>
#include <string>

#include "archiver/filer.h"
#include "archiver/queue_consumer.h"
#include "write/kor_file.h"
#include "zelshm.h"

namespace zel::archiver {

struct Settings {
  std::string system_dir;  // the history system's directory ($VRAX_REPOSITORY_DAT)
  std::string repository;  // its name (any case) or its number from 1
  // The cached tails go to arc.dat, and the files to the disk, at least
  // this often while values come in.
  int flush_interval_ms = 1000;
  // How long the loop sleeps when the queue is empty.
  int poll_ms = 10;
  int record_size = 4096;  // bytes of each new record
  bool verbose = false;    // level 0 lines into the log as well
  // The log file; empty = <system_dir>/log/<repository name>.log.
  std::string log_file;
};

// Asks the loop for a clean stop (from a signal handler, or another thread).
void RequestStop();

// Blocks SIGTERM and SIGINT for the process: the loop takes them, once a
// round, as a stop request (the program's main calls it before Run). A
// handler would run wherever the signal came, and a sanitizer's runtime
// may hold a handled signal back; a blocked one waits in the kernel.
void BlockStopSignals();

class ArchivingProcess {
 public:
  explicit ArchivingProcess(Settings settings);
  ~ArchivingProcess();
  ArchivingProcess(const ArchivingProcess&) = delete;
  ArchivingProcess& operator=(const ArchivingProcess&) = delete;

  // Attaches, registers as the repository's archiving process and runs
  // until a stop (a stop request in run_word, or SIGTERM/SIGINT), then
  // stops cleanly. Returns the exit code: 0 after a clean stop; 1 when it
  // could not start (a line with the status is on standard error or in the
  // log) or when the final save failed.
  int Run();

 private:
  int Start();
  void Loop();
  int Stop();

  // One round of the loop while processing; true when it filed something.
  bool Process();
  void EnterPause();
  void LeavePause();
  int OpenFiler();
  int ChooseAndOpen();
  // One round of the queue consumer; true when it took something.
  bool Consume(filer::ConsumeResult* result = nullptr);
  void AnswerCacheSave();
  void Shift();
  void WatchBackup();
  void FlushIfDue(bool force);
  // Flush, cache file, clean header; the filer is closed afterwards.
  int CloseCleanly(bool may_take_lock);
  void DropFiler(const char* what, int status);

  int NextRingSet(int after) const;
  void SetFilesetFlags(int fileset, int32_t bits);
  void Unregister();

  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LogStatus(const char* what, int status, const std::string& name = "");

  Settings settings_;
  int repository_ = -1;
  std::string name_;
  rep_entry* rep_ = nullptr;
  int32_t pid_ = 0;
  KorFile lock_file_;
  bool registered_ = false;
  std::unique_ptr<filer::Filer> filer_;
  bool paused_ = false;
  bool removed_ = false;  // the instance was removed under the process
  bool backup_ = false;
  bool dirty_ = false;        // filed since the last flush
  bool shift_deferred_logged_ = false;
  bool shift_failure_logged_ = false;
  int close_status_ = 0;      // of the clean close at the last pause
  int last_open_status_ = 0;    // why the file sets are not open (0: they are, or not tried)
  int logged_open_status_ = 0;  // the open failure last logged
  uint32_t last_flush_ms_ = 0;
  uint32_t next_open_ms_ = 0;
  int64_t filed_ = 0;
};

}  // namespace zel::archiver

#endif  // ZEL_ARCHIVER_ZELARCHD_ARCHIVING_PROCESS_H
