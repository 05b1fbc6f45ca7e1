// The message texts of the history system's statuses.
//
// Every text is a printf format with exactly one "%s" and no other
// conversion: callers pass the name of the file concerned (or an empty
// string), whatever the status. This table is the only place the texts
// live; a status without an entry gets "Unknown status <code> (%s)".
#include <cstdio>
#include <iterator>

#include "zelsys.h"

namespace {

// Turns a status number into a printf format that the caller completes with one string argument.
// The texts sit in a constant table ordered by status; the compiler checks that order, and a
// binary search relies on it at run time. A status found there yields a pointer to a string
// literal, while one that is not found is formatted into a buffer of the calling thread. Nothing
// has to be loaded or set up first, and the table is never changed, so lookups from several
// threads need no lock.
struct Message {
  // The search key. It must be unique in the table and greater than the key of the entry before
  // it, so a new entry goes where its numeric value belongs, not at the end or beside related
  // texts.
  int status;
  // Points to a string literal, which lives as long as the program, so the pointer can be handed
  // out without a copy and must not be freed or written to by the caller.
  const char* text;
};

// Sorted by status, so that a lookup can bisect.
constexpr Message kMessages[] = {
    {ZELSYS_POINTSHARE_WRITE, "Cannot write point share file %s"},
    {ZELSYS_POINTSHARE_FULL, "No free entry is left in the point share (%s)"},
    {ZELSYS_POINTSHARE_SHAPE, "Point share file %s holds more list sets or entries than the area"},
    {ZELSYS_POINTSHARE_DAMAGED, "The point share area or file %s is damaged"},
    {ZELSYS_POINTSHARE_NONE, "The point share area does not exist or is not open (%s)"},
    {ZELSYS_EVENT_VALUE, "An event value cannot be encoded (%s)"},
    {ZELSYS_EVENT_LENGTH, "Bad event data length (%s)"},
    {ZELSYS_EVENT_TRUNCATED, "Event header or data pass the end of the record (%s)"},
    {ZELSYS_EVENT_FLAGS, "Undefined event layout flags (%s)"},
    {ZELSYS_EVENT_OFFSET, "Event offset outside the record (%s)"},
    {ZELSYS_EVENT_ARGUMENT, "A required event argument is null (%s)"},
    {ZELSYS_CONFIG_INVALID, "Inconsistent configuration record, not saved to %s"},
    {ZELSYS_CONFIG_WRITE, "Cannot write configuration file %s"},
    {ZELSYS_CONFIG_MISSING, "Required key or section missing in configuration file %s"},
    {ZELSYS_CONFIG_RANGE, "Value out of range in configuration file %s"},
    {ZELSYS_CONFIG_DUPLICATE, "Duplicate key or section in configuration file %s"},
    {ZELSYS_CONFIG_UNKNOWN, "Unknown key or section in configuration file %s"},
    {ZELSYS_CONFIG_SYNTAX, "Syntax error in configuration file %s"},
    {ZELSYS_CONFIG_READ, "Cannot read configuration file %s"},
    {ZELSYS_CONFIG_OPEN, "Cannot open configuration file %s"},
    {ZELSYS_NO_MEMORY, "Process memory could not be obtained (%s)"},
    {ZELSYS_LOCK_ERROR, "The operating system refused a lock operation (%s)"},
    {ZELSYS_NOT_OWNER, "A lock was released by a thread that does not hold it (%s)"},
    {ZELSYS_BAD_LOCK, "No such lock: repository out of range (%s)"},
    {ZELSYS_NO_LOCKS, "The named locks of the history system do not exist (%s)"},
    {ZELSYS_LOCK_TIMEOUT, "A lock was not obtained in time (%s)"},
    {ZELSYS_NAME_FILE,
     "The name file of the history instance is damaged or cannot be read or written (%s)"},
    {ZELSYS_FOREIGN,
     "An object of the history instance belongs to another user or is open to others (%s)"},
    {ZELSYS_NOT_MAPPED, "The address is not a shared memory mapped by zelsys (%s)"},
    {ZELSYS_NO_DIRECTORY, "$VRAX_REPOSITORY_DAT names no directory (%s)"},
    {ZELSYS_BAD_SIZE, "The shared memory size is not valid (%s)"},
    {ZELSYS_SHM_FAILED, "A shared memory operation of the system failed (%s)"},
    {ZELSYS_BAD_MEMORY, "The history shared memory has no valid header (%s)"},
    {ZELSYS_INSTANCE_EXISTS, "The history shared memory exists already (%s)"},
    {ZELSYS_NO_INSTANCE, "The history shared memory does not exist (%s)"},
    {ZEL_CACHE_SAVE_TIMEOUT, "The cache save was not acknowledged in time (%s)"},
    {ZEL_NEGATIVE_SIZE, "The computed shared memory size is negative (%s)"},
    {ZEL_NOT_IN_CACHE, "The point is not in the cache index (%s)"},
    {ZEL_POINTSHARE_READ, "Cannot read point share file %s"},
    {ZEL_POINTSHARE_OPEN, "Cannot open point share file %s"},
    {ZEL_CHECK_LOCK, "The archives lock could not be obtained during the check (%s)"},
    {ZEL_REPAIR_LOCK, "A lock could not be obtained during the repair (%s)"},
    {ZEL_NO_REPOSITORIES, "There are no repositories (%s)"},
    {ZEL_NO_POINTSHARE, "The point share table is not set up (%s)"},
    {ZEL_NO_REPOSITORY_ENTRY, "No repository entry was given (%s)"},
    {ZEL_NO_MEMORY, "Memory could not be obtained (%s)"},
    {ZEL_ARCHIVER_NO_ANSWER, "The archiving process of repository %s did not start or stop in time"},
    {ZEL_ARCHIVER_ENDED, "The archiving process of repository %s ended before it ran"},
    {ZEL_ARCHIVER_RUNNING, "An archiving process runs for repository %s already"},
    {ZEL_PAUSE_TIMEOUT, "The archiving process did not acknowledge the pause in time (%s)"},
    {ZEL_ALREADY_PROCESSING, "The archiving process is already processing (%s)"},
    {ZEL_ALREADY_PAUSED, "The archiving process is already paused (%s)"},
    {ZEL_NOT_RUNNING, "The archiving process is not running (%s)"},
    {ZEL_ACTIVE_FILESET, "The active file set of a running repository cannot be used here (%s)"},
    {ZEL_SHIFT_SIZE, "Cannot give new archive file %s its size"},
    {ZEL_CHECK_ACTIVE, "An archive check or repair is already active on the repository (%s)"},
    {ZEL_CHECK_OPEN, "Cannot open archive data file %s for writing"},
    {ZEL_REP_PATH2_LONG, "Second repository path %s is longer than 233 characters"},
    {ZEL_REP_PATH_LONG, "Repository path %s is longer than 233 characters"},
    {ZEL_SUMMARY_FAILED, "The summary could not be completed (%s)"},
    {ZEL_COUNT_MISMATCH, "The element count of a record does not match (%s)"},
    {ZEL_NOT_MULTIPLE, "A data length is not a multiple of the element size (%s)"},
    {ZEL_TOO_LONG, "A value is longer than the room given for it (%s)"},
    {ZEL_MOUNT_OVERLAP, "The time range of file set %s overlaps a mounted file set"},
    {ZEL_NOT_MOUNTED, "The file set %s is not mounted"},
    {ZEL_LOCK_FAILED, "A lock could not be obtained (%s)"},
    {ZEL_NO_FILESET, "A shift found no available file set (%s)"},
    {ZEL_SNAPSHOT_MISMATCH, "The saved snapshot time does not match (%s)"},
    {ZEL_NO_CACHE_SLOT, "No cache slot can be given to the point (%s)"},
    {ZEL_CHECK_BAD_FILESET, "Archive number out of range (%s)"},
    {ZEL_BAD_SOURCE, "The source selector is neither 0 nor 1 (%s)"},
    {ZEL_CHECK_BAD_REPOSITORY, "Repository number out of range (%s)"},
    {ZEL_NO_FILESET_PATH, "The file set path is not defined (%s)"},
    {ZEL_BAD_FILESET, "File set index out of range (%s)"},
    {ZEL_NULL_ARGUMENT, "A required pointer is null or a count is not positive (%s)"},
    {ZEL_SAVE_OVERFLOW, "Queue save file %s holds more overflow bytes than the overflow queue"},
    {ZEL_SAVE_PRIMARY, "Queue save file %s holds more bytes than the primary queue"},
    {ZEL_MAP_ENTRY, "A map entry extends beyond the data of map file %s"},
    {ZEL_MAP_DATA_SIZE, "The data of map file %s does not fit the map area"},
    {ZEL_MAP_NEGATIVE, "Negative value in the header of map file %s"},
    {ZEL_MAP_COUNT, "Too many or bad entries in map file %s"},
    {ZEL_MAP_HEADER, "Cannot read the header of map file %s"},
    {ZEL_MAP_SHORT, "Map file %s ended early"},
    {ZEL_MAP_OPEN, "Cannot open map file %s"},
    {ZEL_BYTE_HEADER, "Cannot write the header of archive byte file %s"},
    {ZEL_BYTE_READ, "Cannot read archive byte file %s"},
    {ZEL_BYTE_OPEN, "Cannot open archive byte file %s"},
    {ZEL_SAVE_WRITE, "Cannot write queue save file %s"},
    {ZEL_SAVE_READ, "Cannot read queue save file %s"},
    {ZEL_SAVE_OPEN, "Cannot open queue save file %s for writing"},
    {ZEL_CACHE_WRITE, "Cannot write cache table file %s"},
    {ZEL_CACHE_READ, "Cannot read cache file %s"},
    {ZEL_CACHE_OPEN, "Cannot open cache file %s"},
    {ZEL_EVENT_WRITE, "Cannot write event file %s"},
    {ZEL_EVENT_OPEN, "Cannot open event file %s"},
    {ZEL_DATA_WRITE_LOCK, "Cannot lock archive data file %s for writing"},
    {ZEL_DATA_NOT_CLEAN, "Archive data file %s was not closed cleanly or its cache is bad"},
    {ZEL_DATA_WRITE, "Cannot write archive data file %s"},
    {ZEL_DATA_READ, "Cannot read archive data file %s"},
    {ZEL_DATA_OPEN, "Cannot open archive data file %s"},
    {ZEL_KEY_REPAIR_SEARCH, "Unexpected search result in archive key file %s during repair"},
    {ZEL_KEY_WRITE, "Cannot write archive key file %s"},
    {ZEL_KEY_SEARCH, "Cannot search archive key file %s"},
    {ZEL_KEY_OPEN, "Cannot open archive key file %s"},
    {ZEL_BAD_REPOSITORY, "Repository index out of range (%s)"},
    {ZEL_ALREADY_OPEN, "Already open, or nothing to save (%s)"},
    {ZEL_NOT_OPEN, "No connection to the history shared memory is open (%s)"},
    {ZEL_OK, "Success (%s)"},
    {ZEL_FILE_IO, "Cannot read or write file %s"},
    {ZEL_READ_LOCK, "Cannot lock archive data file %s for reading"},
    {ZEL_NO_ROOM, "No memory or no room left (%s)"},
    {ZEL_BAD_ARGUMENT, "Bad argument, or it names nothing that exists (%s)"},
    {ZEL_UNSUPPORTED_TYPE, "The data type is not supported for writing (%s)"},
};

// Compares each entry with its predecessor, which is enough to prove the order of the whole table.
// Being constexpr, it can run inside the static_assert below and costs nothing at run time.
constexpr bool Sorted() {
  // Starts at 1 because the body reads entry i - 1; from 0 the unsigned index would wrap around.
  for (size_t i = 1; i < std::size(kMessages); ++i) {
    // Equality counts as a failure too: with statuses -5, -3, -3 the search would stop at the
    // first -3, and the text of the second could never be returned.
    if (kMessages[i - 1].status >= kMessages[i].status) return false;
  }
  return true;
}
// Stops the build when an entry is put in the wrong place. Without this check a misplaced entry
// would still compile, but the bisection could miss it and report a status that has a text as
// unknown.
static_assert(Sorted(), "kMessages must be sorted by status, without duplicates");

// Finds the first entry whose status is not less than the one asked for, then checks whether it is
// an exact match. Returns null when the table has no such status, which zel_get_message takes as
// the sign to build a text itself.
const char* FindText(int status) {
  size_t low = 0;
  // One past the last entry, since the range searched is half open: low is included, high is not.
  size_t high = std::size(kMessages);
  // Entries before low are known to be smaller than status, and entries from high on are known not
  // to be. The range shrinks on each pass, so the loop ends with low equal to high.
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (kMessages[mid].status < status) {
      // Skips mid itself, which is already known to be too small; setting low to mid would loop
      // forever once a single entry is left.
      low = mid + 1;
    } else {
      // Keeps mid as a candidate, because it may be the match. With statuses -5, -3, 0 and -3
      // wanted, mid is 1 and high becomes 1; then mid is 0 and low becomes 1, the index of -3.
      high = mid;
    }
  }
  // The bounds test must come first: a status above the last entry leaves low at the table size,
  // where there is no entry to read. The equality test rejects gaps: in the table -5, -3, 0 a
  // search for -4 also ends at index 1, which holds -3.
  if (low < std::size(kMessages) && kMessages[low].status == status) return kMessages[low].text;
  return nullptr;
}

}  // namespace

// Has no work to do and reports 0 each time, as the table is a compile-time constant.
// zel_get_message gives the same results whether or not this was called before.
extern "C" int zel_load_messages(void) { return 0; }

// The result is never null, so it can go straight to a printf function along with the one string
// argument. For a status without an entry the pointer refers to this thread's buffer: the next
// such call on the same thread overwrites it, and it must not be used after the thread ends. Copy
// the text if it has to last longer.
extern "C" const char* zel_get_message(int status) {
  if (const char* text = FindText(status)) return text;
  // The code is the only variable part and holds no '%', so the text stays
  // a format with exactly one conversion.
  thread_local char unknown[48];
  // The doubled percent sign comes out as a single one, so a status 9999 without an entry gives
  // "Unknown status 9999 (%s)", still to be completed by the caller. The longest int has 11
  // characters with its sign, which makes 31 characters and the terminating null, within the 48
  // bytes of the buffer.
  std::snprintf(unknown, sizeof unknown, "Unknown status %d (%%s)", status);
  return unknown;
}
