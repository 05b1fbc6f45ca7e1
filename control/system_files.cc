// Saving a repository's event queue to save.dat, and the transfer copies of
// its system files.
//
// zel_save_system_files, step by step:
//   1. Check the connection and the repository (16-bit rule).
//   2. Request a pause (zel_pause_local); any refusal other than "already
//      paused" is returned and nothing is copied.
//   3. Wait for the archiving process to acknowledge the pause: poll
//      zel_get_rep_process_info until it fails, the acknowledgement is
//      nonzero, archiver_pid is 0, or the ShortPauseWait() bound is used
//      up (a poll every millisecond, 60 seconds in all). Waiting first means the saved queue is the one the
//      archiving process left, not one it is still consuming.
//   4. Under the event-queue lock, so that no writer changes the queue while
//      it is read, save it to save.dat; on success rename that to
//      XFER_save.dat (replacing an older copy). A save.dat that cannot be
//      renamed is removed, so that the next creation of the shared memory
//      does not queue those events a second time. Without the lock the save
//      is skipped.
//   5. Copy event.dat to XFER_event.dat (a failure is ignored).
//   6. When the acknowledgement is exactly 1, copy cache.dat to
//      XFER_cache.dat.
//   7. Resume the archiving process (zel_process_local, result ignored) and
//      return 0.
#include <cerrno>
#include <cstdio>
#include <string>

#include "connection/connection.h"
#include "connection/locks.h"
#include "connection/shared_word.h"
#include "control/pause_wait.h"
#include "platform/winsvc/winsvc.h"
#include "write/queue_files.h"
#include "zeluser.h"
#include "zelsys.h"

namespace zel {
namespace {

constexpr char kTransferPrefix[] = "XFER_";
constexpr char kCacheFileName[] = "cache.dat";

// Prints the status text (a format with one %s) with path in its place,
// without handing the text to printf as a format.
void PrintStatusText(int status, const char* path) {
  const char* text = zel_get_message(status);
  std::string line;
  bool placed = false;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's' && !placed) {
      line += path;
      placed = true;
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      line += '%';
      ++p;
    } else {
      line += *p;
    }
  }
  std::printf("%s\n", line.c_str());
}

// rep_path + "XFER_" + name.
void TransferPath(const rep_data& rep, const char* name, char (&out)[kQueueFilePathSize]) {
  char prefixed[64];
  std::snprintf(prefixed, sizeof prefixed, "%s%s", kTransferPrefix, name);
  RepFilePath(rep, prefixed, out);
}

// Copies rep_path + name to its XFER_ name, replacing an older copy.
void CopyToTransfer(const rep_data& rep, const char* name) {
  char from[kQueueFilePathSize];
  char to[kQueueFilePathSize];
  RepFilePath(rep, name, from);
  TransferPath(rep, name, to);
  host::copy_file(from, to, false);
}

// Step 3: the acknowledgement last read (0 when none was read).
int WaitForAcknowledgement(int repository) {
  const PauseWaitSettings& wait = ShortPauseWait();
  const arc_control& control = *Repository(repository).arc_control;
  int acknowledgement = 0;
  for (int polls = 0;; ++polls) {
    if (LoadWord(control.archiver_pid) == 0) return acknowledgement;
    if (zel_get_rep_process_info(repository, nullptr, nullptr, nullptr, &acknowledgement) != ZEL_OK) {
      return acknowledgement;
    }
    if (acknowledgement != 0 || polls >= wait.polls) return acknowledgement;
    kor_nap(wait.interval_us);
  }
}

// Step 4.
void SaveQueueForTransfer(int repository) {
  rep_entry& rep = Repository(repository);
  int status = ZEL_LOCK_FAILED;
  {
    EventQueueLock lock;
    if (lock.ok()) status = zel_save_event_queue(&rep);
  }
  if (status != ZEL_OK) return;
  char from[kQueueFilePathSize];
  char to[kQueueFilePathSize];
  RepFilePath(*rep.rep_data, kSaveFileName, from);
  TransferPath(*rep.rep_data, kSaveFileName, to);
  if (kor_renamef(from, to) != 0) {
    std::printf("rename errno=%d\n", errno);
    kor_removef(from);
  }
}

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" int zel_save_event_queue(rep_entry* repository) {
  if (repository == nullptr) return ZEL_NOT_OPEN;
  const int status = SaveEventQueue(*repository);
  if ((status == ZEL_SAVE_OPEN || status == ZEL_SAVE_WRITE) && repository->rep_data != nullptr) {
    char path[kQueueFilePathSize];
    RepFilePath(*repository->rep_data, kSaveFileName, path);
    PrintStatusText(status, path);
  }
  return status;
}

extern "C" int zel_save_system_files(int repository) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  int index = 0;
  if (const int s = CheckRepository16(repository, Low16(RepositoryCount()), &index); s != ZEL_OK) {
    return s;
  }
  if (const int s = zel_pause_local(index); s != ZEL_OK && s != ZEL_ALREADY_PAUSED) return s;
  const int acknowledgement = WaitForAcknowledgement(index);
  SaveQueueForTransfer(index);
  const rep_data& data = *Repository(index).rep_data;
  CopyToTransfer(data, kEventFileName);
  if (acknowledgement == 1) CopyToTransfer(data, kCacheFileName);
  zel_process_local(index);
  return ZEL_OK;
}
