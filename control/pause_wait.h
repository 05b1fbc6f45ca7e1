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

// How long to wait: polls x interval. 60 one-second polls by default; tests
// shorten them. Process-wide, not guarded: set it only while no wait runs.
struct PauseWaitSettings {
  int polls = 60;
  int interval_us = 1000000;
};
PauseWaitSettings& PauseWait();

// Polls while archiver_pid is nonzero and pause_ack is 0, sleeping between
// polls at most PauseWait().polls times. Returns 0 when the pause is
// acknowledged or no archiving process is recorded, -2204 when every sleep
// was used and the pause is still not acknowledged.
int WaitForPauseAck(const arc_control& control);

}  // namespace zel

#endif  // ZEL_CONTROL_PAUSE_WAIT_H
