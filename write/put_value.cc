// The exported value writing: zel_put_value and zel_put_past_future.
#include "connection/connection.h"
#include "connection/shared_word.h"
#include "write/event_queue.h"
#include "write/value_encoder.h"
#include "zeluser.h"

using namespace zel;

// Any failure of CheckRepository32 comes back as ZEL_BAD_ARGUMENT, whatever its own status was.
// The caller must already hold the event-queue lock, because QueueEntry relies on it and takes
// none.
extern "C" int zel_put_value(int repository, int point_id, int user_word, const void* user_bytes,
                             const kor_sample* sample, int hint) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  int index = 0;
  if (CheckRepository32(repository, &index) != ZEL_OK) return ZEL_BAD_ARGUMENT;
  if (sample == nullptr) return ZEL_BAD_ARGUMENT;
  char entry[kMaxQueueEntryLength];
  int length = 0;
  // The entry is built whole in a local buffer first, so an encoding error leaves the queue
  // untouched.
  if (const int s = BuildQueueEntry(point_id, user_word, user_bytes, *sample, entry, &length);
      s != ZEL_OK) {
    return s;
  }
  return QueueEntry(Repository(index), entry, length, hint);
}

// A null pointer leaves that limit as it is; unlike zel_put_value, this passes on the repository
// check's own status.
extern "C" int zel_put_past_future(int repository, const int* past, const int* future) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  int index = 0;
  if (const int s = CheckRepository16(repository, &index); s != ZEL_OK) return s;
  rep_data& data = *Repository(index).rep_data;
  if (past != nullptr) StoreWord(data.past_limit, *past);
  if (future != nullptr) StoreWord(data.future_limit, *future);
  return ZEL_OK;
}
