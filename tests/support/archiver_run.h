// archiver_run.h - the archiving process (zelarchd) as a real process in
// tests: started detached, waited for, killed or stopped, its log read.
#ifndef ZEL_TESTS_SUPPORT_ARCHIVER_RUN_H
#define ZEL_TESTS_SUPPORT_ARCHIVER_RUN_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace zel::test {

class ArchiverRun {
 public:
  // zelarchd at program for repository index `repository` of the system in
  // dir, with the options before its two arguments; its log is log.
  ArchiverRun(std::string program, std::string dir, int repository,
              std::vector<std::string> options, std::string log);
  // Kills a process still running.
  ~ArchiverRun();
  ArchiverRun(const ArchiverRun&) = delete;
  ArchiverRun& operator=(const ArchiverRun&) = delete;

  // Starts it and waits up to timeout_ms until it reports (archiver_state)
  // that it files or is paused; the caller's connection must be open. False
  // when it ended first (exit_code() says how) or did not report.
  bool Start(int timeout_ms = 20000);
  // SIGKILL, and the process reaped.
  void Kill();
  // SIGTERM, then waits up to timeout_ms: its exit code, or -1 when it did
  // not end (it is killed then).
  int Terminate(int timeout_ms = 30000);
  // Waits up to timeout_ms for it to end by itself: the exit code, or -1.
  int Wait(int timeout_ms);

  pid_t pid() const { return pid_; }
  int exit_code() const { return exit_code_; }
  const std::string& log() const { return log_; }
  // The log file's text, for failure messages.
  std::string LogText() const;

 private:
  std::string program_, dir_;
  int repository_;
  std::vector<std::string> options_;
  std::string log_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

}  // namespace zel::test

#endif  // ZEL_TESTS_SUPPORT_ARCHIVER_RUN_H
