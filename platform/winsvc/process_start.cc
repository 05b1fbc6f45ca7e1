// Starting a detached process and asking whether it has ended.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "platform/winsvc/winsvc.h"

// Starts a program detached from the caller and later polls whether it has ended.
// start_detached_process builds the argument vector, lets SpawnSetup describe the child's
// descriptors, session and signals, and spawns it with the caller's environment. The pid it hands
// back is what child_ended takes, in the same parent process, since only a parent can wait for its
// child.
extern char** environ;

namespace zel::host {
namespace {

// posix_spawn's pieces, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    // The init call stands before ok_ so that && cannot skip it when the first one failed.
    ok_ = posix_spawnattr_init(&attr_) == 0 && ok_;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from /dev/null, output and error to output_path
  // (appended) or /dev/null, nothing else open; its own session, an empty
  // signal mask and default handlers.
  int Prepare(const char* output_path) {
    if (!ok_) return kNotEnoughMemory;
    const char* out = output_path != nullptr ? output_path : "/dev/null";
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    // The child performs these actions in the order they are added: 1 must be open before it is
    // duplicated to 2, and closing from 3 up comes last.
    int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) {
      rc = posix_spawn_file_actions_addopen(&actions_, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0666);
    }
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc == 0) {
      // The mask and default set stored below take effect only because their flags are set here.
      rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                POSIX_SPAWN_SETSIGDEF);
    }
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &defaults);
    // The posix_spawn family returns the error number itself, so rc is translated and not errno.
    return rc == 0 ? kOk : detail::ErrorFromErrno(rc);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

}  // namespace

int start_detached_process(const char* program, const char* const* args, const char* output_path,
                           int32_t* pid) {
  if (program == nullptr || program[0] == '\0' || pid == nullptr) return kInvalidParameter;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  // A null args leaves argv with just the program and the terminator.
  for (const char* const* a = args; a != nullptr && *a != nullptr; ++a) {
    argv.push_back(const_cast<char*>(*a));
  }
  argv.push_back(nullptr);
  SpawnSetup setup;
  if (const int rc = setup.Prepare(output_path); rc != kOk) return rc;
  pid_t child = 0;
  const int rc = posix_spawn(&child, program, setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) return detail::ErrorFromErrno(rc);
  *pid = static_cast<int32_t>(child);
  return kOk;
}

// A child killed by signal 9 gives 137, which an exit status of 137 would give too.
int child_ended(int32_t pid, int* exit_code) {
  if (pid <= 0 || exit_code == nullptr) return kInvalidParameter;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  // A child already reported as ended has been reaped, so asking again normally ends here.
  if (rc < 0) return kInvalidParameter;
  if (rc == 0) return 0;
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return 1;
}

}  // namespace zel::host
