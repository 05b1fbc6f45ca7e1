/*
 * Bounds and performs the wait for an archiving process to answer a pause request. Each of the two
 * accessors builds its settings from the environment on its first call and then returns a
 * reference to that same object, so a later change through it lasts. The wait loop reads the
 * once-a-second settings.
 */
#include "control/pause_wait.h"

#include <cstdint>

#include "connection/shared_word.h"
#include "kor.h"
#include "zelstatus.h"

namespace zel {
namespace {

// ZEL_PAUSE_WAIT_MS as a number of milliseconds, or 0 when unset or not a
// whole number of at least 1.
int64_t EnvironmentMilliseconds() {
  const char* text = kor_getenv(kPauseWaitVariable);
  if (text == nullptr || *text == '\0') return 0;
  int64_t ms = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    ms = ms * 10 + (*p - '0');
    // Tested after every digit, so ms cannot overflow 64 bits however long the text is.
    if (ms > INT32_MAX) return 0;
  }
  return ms;
}

}  // namespace

PauseWaitSettings PauseWaitFromEnvironment() {
  PauseWaitSettings s;
  if (const int64_t ms = EnvironmentMilliseconds(); ms > 0) {
    // Milliseconds to microseconds, split over the polls: 90 ms gives 90000 / 60 = 1500.
    const int64_t interval = ms * 1000 / s.polls;
    s.interval_us = interval < 1 ? 1 : static_cast<int>(interval > INT32_MAX ? INT32_MAX : interval);
  }
  return s;
}

PauseWaitSettings ShortPauseWaitFromEnvironment() {
  PauseWaitSettings s{.polls = 60000, .interval_us = 1000};
  if (const int64_t ms = EnvironmentMilliseconds(); ms > 0) s.polls = static_cast<int>(ms);
  return s;
}

PauseWaitSettings& PauseWait() {
  static PauseWaitSettings settings = PauseWaitFromEnvironment();
  return settings;
}

PauseWaitSettings& ShortPauseWait() {
  static PauseWaitSettings settings = ShortPauseWaitFromEnvironment();
  return settings;
}

int WaitForPauseAck(const arc_control& control) {
  const PauseWaitSettings& s = PauseWait();
  for (int sleeps = 0;; ++sleeps) {
    // Tested before the sleep count, so an answer during the last sleep still succeeds: 60 sleeps
    // allow 61 tests.
    if (LoadWord(control.archiver_pid) == 0 || LoadWord(control.pause_ack) != 0) return ZEL_OK;
    if (sleeps >= s.polls) return ZEL_PAUSE_TIMEOUT;
    kor_nap(s.interval_us);
  }
}

}  // namespace zel
