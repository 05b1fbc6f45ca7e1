/*
 * Runs the archiver as a detached child and follows it by two signs: the pid and state words in
 * the repository's shared arc-control block, and its end as a process. Start spawns it and polls
 * both; Wait polls for the end alone, and Terminate falls back on Kill. While pid_ is above zero
 * there is a child whose end has not been seen yet.
 */
#include "tests/support/archiver_run.h"

#include <signal.h>

#include "connection/connection.h"
#include "connection/shared_word.h"
#include "kor.h"
#include "platform/winsvc/winsvc.h"
#include "tests/support/test_env.h"

namespace zel::test {

ArchiverRun::ArchiverRun(std::string program, std::string dir, int repository,
                         std::vector<std::string> options, std::string log)
    : program_(std::move(program)),
      dir_(std::move(dir)),
      repository_(repository),
      options_(std::move(options)),
      log_(std::move(log)) {}

ArchiverRun::~ArchiverRun() {
  if (pid_ > 0) Kill();
}

bool ArchiverRun::Start(int timeout_ms) {
  exit_code_ = -1;
  std::vector<std::string> words = options_;
  words.push_back("--log");
  words.push_back(log_);
  words.push_back(dir_);
  // The argument counts repositories from 1, so index 0 goes out as "1".
  words.push_back(std::to_string(repository_ + 1));
  std::vector<const char*> args;
  for (const std::string& w : words) args.push_back(w.c_str());
  args.push_back(nullptr);
  int32_t pid = 0;
  if (host::start_detached_process(program_.c_str(), args.data(), (log_ + ".out").c_str(), &pid) !=
      host::kOk) {
    return false;
  }
  pid_ = pid;
  const arc_control& c = *Repository(repository_).arc_control;
  for (int waited = 0; waited < timeout_ms; waited += 2) {
    const int32_t state = LoadWord(c.archiver_state);
    // The shared words can still hold an earlier process's state, so it counts only beside this
    // child's pid.
    if (LoadWord(c.archiver_pid) == pid_ &&
        (state == ZEL_ARCHIVER_FILING || state == ZEL_ARCHIVER_PAUSED)) {
      return true;
    }
    if (host::child_ended(pid_, &exit_code_) == 1) {
      pid_ = -1;
      return false;
    }
    kor_nap(2000);
  }
  // The child has not been seen to end and pid_ stays set, so Wait or Kill can follow.
  return false;
}

void ArchiverRun::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  exit_code_ = WaitChild(pid_);
  pid_ = -1;
}

int ArchiverRun::Wait(int timeout_ms) {
  for (int waited = 0; pid_ > 0 && waited < timeout_ms; waited += 2) {
    if (host::child_ended(pid_, &exit_code_) == 1) {
      pid_ = -1;
      return exit_code_;
    }
    kor_nap(2000);
  }
  return pid_ > 0 ? -1 : exit_code_;
}

int ArchiverRun::Terminate(int timeout_ms) {
  if (pid_ <= 0) return exit_code_;
  ::kill(pid_, SIGTERM);
  if (Wait(timeout_ms) >= 0) return exit_code_;
  Kill();
  return -1;
}

std::string ArchiverRun::LogText() const {
  return ReadFile(log_).value_or("(no log)") + ReadFile(log_ + ".out").value_or("");
}

}  // namespace zel::test
