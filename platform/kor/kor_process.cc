// Sleeping and the process-query set-up.
#include <cerrno>
#include <ctime>

#include "kor.h"
#include "platform/kor/kor_syscall.h"

extern "C" void kor_nap(int microseconds) {
  if (microseconds <= 0) return;
  struct timespec request {};
  request.tv_sec = microseconds / 1000000;
  request.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
  // A signal cuts the sleep short; sleep on for what remains.
  struct timespec remaining = request;
  while (kor_syscall_table()->nanosleep(&request, &remaining) != 0 && errno == EINTR) {
    request = remaining;
  }
}

// Any process may look at other processes through /proc on this platform.
extern "C" int kor_win_setup(void) { return 0; }
