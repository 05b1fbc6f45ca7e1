// pause_wait.h - waiting for an archiving process to acknowledge a pause.
//
// Requesters that need the archiving process to stop processing (queue
// clearing, the archive check, repair-and-mount) write a pause request and
// then poll pause_ack while they hold the arc-control lock; the archiving
// process sets pause_ack without taking that lock.
#ifndef ZEL_CONTROL_PAUSE_WAIT_H
#define ZEL_CONTROL_PAUSE_WAIT_H

#include "zelshm.h"

namespace zel {

// How long to wait: polls x interval. Process-wide, not guarded: set them
// only while no wait runs; tests shorten them.
struct PauseWaitSettings {
  int polls = 60;
  int interval_us = 1000000;
};

// The environment variable that shortens (or lengthens) both waits for a
// whole process: the bound in milliseconds, a whole number of at least 1
// (anything else is ignored). Read once, at the first wait of the process.
inline constexpr char kPauseWaitVariable[] = "ZEL_PAUSE_WAIT_MS";

// The waits that poll once a second: queue clearing, the system stop, the
// archive check and repair-and-mount. 60 polls; with ZEL_PAUSE_WAIT_MS=m,
// 60 polls of m/60 milliseconds (at least 1 microsecond each).
PauseWaitSettings& PauseWait();
// The waits that poll once a millisecond (the transfer copies of the system
// files), so that they go on as soon as the archiving process answers; the
// same bound of 60 seconds in all. With ZEL_PAUSE_WAIT_MS=m, m polls.
PauseWaitSettings& ShortPauseWait();

// The two settings as the environment gives them now (the defaults when
// ZEL_PAUSE_WAIT_MS is unset or not a number of at least 1).
PauseWaitSettings PauseWaitFromEnvironment();
PauseWaitSettings ShortPauseWaitFromEnvironment();

// Polls while archiver_pid is nonzero and pause_ack is 0, sleeping between
// polls at most PauseWait().polls times. Returns 0 when the pause is
// acknowledged or no archiving process is recorded, -2204 when every sleep
// was used and the pause is still not acknowledged.
int WaitForPauseAck(const arc_control& control);

}  // namespace zel

#endif  // ZEL_CONTROL_PAUSE_WAIT_H
