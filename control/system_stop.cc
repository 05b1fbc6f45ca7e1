// The system stop: the event queues go to save.dat, then the shared memory
// and the named locks go.
//
// zel_stop_system, step by step:
//   1. Connect when the process is not connected yet.
//   2. Every running repository whose archiving process still processes is
//      asked to pause; then the stop waits for each running archiving
//      process to acknowledge (PauseWait(): 60 one-second polls; not at all
//      when archiver_pid is 0), so that none is consuming while its queue
//      is saved.
//   3. Under the event-queue lock, held from here to the end so that no
//      writer queues an entry after its queue was saved: every repository's
//      queue is saved to its save.dat (ring and overflow area), counting the
//      entries. event.dat stays where it is; the next creation reloads both.
//   4. The shared memory and the named locks are removed.
//   5. The running archiving processes are asked to stop (their mappings of
//      the removed memory stay valid until they detach), the lock is
//      released and the connection closed.
// A failure in steps 2 to 4 undoes what the stop did: the pause requests are
// withdrawn and the save.dat files written by it are deleted (the queues are
// still in the memory; a save.dat left behind would queue their entries a
// second time after the next start). The system then runs on as before.
#include <string>
#include <vector>

#include "connection/connection.h"
#include "connection/lock_tags.h"
#include "connection/locks.h"
#include "connection/shared_word.h"
#include "control/pause_wait.h"
#include "platform/winsvc/winsvc.h"
#include "write/queue_files.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

bool Running(const arc_control& c) { return (LoadWord(c.run_word) & 1) != 0; }

// A pause request of this stop, and the word it replaced.
struct PauseRequest {
  int repository;
  int32_t previous;
};

class Stop {
 public:
  ~Stop() {
    if (done_) return;
    for (const std::string& path : saved_files_) kor_removef(path.c_str());
    for (const PauseRequest& p : pauses_) {
      ArcControlLock lock(p.repository);
      if (lock.ok()) StoreWord(Repository(p.repository).arc_control->process_word, p.previous);
    }
  }

  // Step 2.
  int PauseArchivers() {
    for (int r = 0; r < RepositoryCount(); ++r) {
      arc_control& c = *Repository(r).arc_control;
      ArcControlLock lock(r);
      if (!lock.ok()) return ZEL_LOCK_FAILED;
      const int32_t word = LoadWord(c.process_word);
      if (Running(c) && (word & 1) != 0) {
        pauses_.push_back(PauseRequest{r, word});
        StoreWord(c.process_word, 2 * host::current_process_id());
      }
    }
    for (int r = 0; r < RepositoryCount(); ++r) {
      const arc_control& c = *Repository(r).arc_control;
      if (Running(c) && WaitForPauseAck(c) != ZEL_OK) return ZEL_PAUSE_TIMEOUT;
    }
    return ZEL_OK;
  }

  // Step 3; the caller holds the event-queue lock.
  int SaveQueues(int* saved) {
    for (int r = 0; r < RepositoryCount(); ++r) {
      int entries = 0;
      const int status = SaveEventQueue(Repository(r), &entries);
      if (status == ZEL_ALREADY_OPEN) continue;  // nothing queued
      char path[kQueueFilePathSize];
      RepFilePath(*Repository(r).rep_data, kSaveFileName, path);
      // A save.dat that failed half-way was made by this stop too.
      if (status == ZEL_OK || status == ZEL_SAVE_WRITE) saved_files_.emplace_back(path);
      if (status != ZEL_OK) return status;
      *saved += entries;
    }
    return ZEL_OK;
  }

  // Step 5.
  void StopArchivers() {
    done_ = true;
    for (int r = 0; r < RepositoryCount(); ++r) zel_stop_local(r);
  }

 private:
  std::vector<PauseRequest> pauses_;
  std::vector<std::string> saved_files_;
  bool done_ = false;
};

int StopConnected(int* saved) {
  Stop stop;
  if (const int s = stop.PauseArchivers(); s != ZEL_OK) return s;
  EventQueueLock lock(tag::kStopSystem);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  int entries = 0;
  if (const int s = stop.SaveQueues(&entries); s != ZEL_OK) return s;
  if (const int s = zelsys_remove_instance(); s != 0) return s;
  stop.StopArchivers();
  *saved = entries;
  return ZEL_OK;
}

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" int zel_stop_system(int* saved) {
  int ignored = 0;
  if (saved == nullptr) saved = &ignored;
  *saved = 0;
  const bool was_open = IsOpen();
  if (!was_open) {
    if (const int s = zel_open(); s != ZEL_OK) return s;
  }
  const int status = StopConnected(saved);
  if (status == ZEL_OK || !was_open) zel_close();
  return status;
}
