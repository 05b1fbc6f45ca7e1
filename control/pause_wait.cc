#include "control/pause_wait.h"

#include "connection/shared_word.h"
#include "kor.h"
#include "zelstatus.h"

namespace zel {

PauseWaitSettings& PauseWait() {
  static PauseWaitSettings settings;
  return settings;
}

PauseWaitSettings& ShortPauseWait() {
  static PauseWaitSettings settings{.polls = 60000, .interval_us = 1000};
  return settings;
}

int WaitForPauseAck(const arc_control& control) {
  const PauseWaitSettings& s = PauseWait();
  for (int sleeps = 0;; ++sleeps) {
    if (LoadWord(control.archiver_pid) == 0 || LoadWord(control.pause_ack) != 0) return ZEL_OK;
    if (sleeps >= s.polls) return ZEL_PAUSE_TIMEOUT;
    kor_nap(s.interval_us);
  }
}

}  // namespace zel
