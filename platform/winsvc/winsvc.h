// winsvc.h - the host services the history system needs from its operating
// system: process ids and handles, the share table, disk space, directory
// creation, file attributes, file copies, the tick counter and local time.
//
// Each function stands for one service of the host the system was first
// written for and keeps its results: 0 for success and a nonzero error code
// from the list below, which keeps that host's numbers so that callers can
// compare and print them as before. docs/host_services.md says which service
// each function stands for.
//
// Paths are given in system form (backslashes, perhaps a drive letter) or as
// POSIX paths; every file-system call takes its path through kor_local_path
// and goes through the syscall table of platform/kor/kor_syscall.h. Text is
// UTF-8 throughout, so no wide-character conversion exists on this platform.
//
// Every function is thread-safe. No function keeps a file open when it
// returns.
#ifndef ZEL_PLATFORM_WINSVC_WINSVC_H
#define ZEL_PLATFORM_WINSVC_WINSVC_H

#include <cstdint>

namespace zel::host {

// ---- Error codes ----------------------------------------------------------
// The values are those of the original host; never change them.
constexpr int kOk = 0;
constexpr int kFileNotFound = 2;
constexpr int kPathNotFound = 3;      // also: a drive letter without a mapping
constexpr int kAccessDenied = 5;
constexpr int kNotEnoughMemory = 8;
constexpr int kWriteFault = 29;
constexpr int kReadFault = 30;
constexpr int kGeneralFailure = 31;   // any other system error
constexpr int kFileExists = 80;       // a file is in the way
constexpr int kInvalidParameter = 87; // null or empty argument; no such process
constexpr int kDiskFull = 112;
constexpr int kInsufficientBuffer = 122;
constexpr int kAlreadyExists = 183;   // the directory exists already
constexpr int kPathTooLong = 206;
constexpr int kFileTooLarge = 223;
constexpr int kShareNotFound = 2310;

// ---- Processes -------------------------------------------------------------

// The id of the calling process.
int32_t current_process_id();

// A handle to another process, held to ask whether it is still there. On this
// platform a handle records the process id of a process that existed when it
// was opened; it does not keep the process or its id from going away.
// Move-only; destruction closes it.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle() { Close(); }
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // 0 and *out holds the process when a process with that id exists. A
  // process that exists but belongs to another user counts as existing (the
  // check's EPERM), so that an archiving process started under another
  // account is still seen. kInvalidParameter for pid <= 0, for a process
  // that does not exist and for a null out; *out is closed first.
  static int Open(int32_t pid, ProcessHandle* out);

  bool is_open() const { return pid_ > 0; }
  int32_t pid() const { return pid_; }
  void Close() { pid_ = 0; }

 private:
  int32_t pid_ = 0;
};

// Starts program (a path) with args (argv[1] on; null-terminated; may be
// null) as a process of its own session, detached from the caller's
// terminal: standard input from /dev/null, standard output and standard
// error appended to output_path (created with permission 0666 through the
// umask when missing) or to /dev/null when output_path is null; no other
// descriptor of the caller is passed on; signals at their defaults. Stands
// for starting a detached process. 0 with *pid set, or an error code
// (kInvalidParameter for a null program or pid, kFileNotFound for a program
// that does not exist, the code of the failed step otherwise).
int start_detached_process(const char* program, const char* const* args, const char* output_path,
                           int32_t* pid);

// Whether a process that start_detached_process started has ended, without
// waiting. 0 while it runs; 1 when it has ended, with *exit_code its exit
// status, or 128 + the signal that ended it (it is reaped then, and its id
// may be given to another process); kInvalidParameter when pid is not a
// child of the caller or exit_code is null.
int child_ended(int32_t pid, int* exit_code);

// ---- Share table -------------------------------------------------------------

// Looks up the local directory of a share of this computer (the stand-in for
// the network share lookup). The table is the text file named by the
// environment variable ZEL_SHARE_TABLE, or $VRAX_REPOSITORY_DAT/shares.dat
// when that is unset; its format is in docs/host_services.md. Share names
// compare without regard to case; the directory is returned as written.
// Returns 0 with the directory in out (terminated); kShareNotFound when the
// table has no such share; kInsufficientBuffer when the directory does not
// fit in out_size bytes; kInvalidParameter for a null share or out or an
// out_size below 1; another nonzero code when the table cannot be read (out
// is then the empty text).
int share_local_directory(const char* share, char* out, int out_size);

// ---- Disks, directories, attributes, copies ---------------------------------

// Space of the file system that holds path, in bytes: what the caller may
// use, the total and the total free. Any output may be null. 0 or an error
// code (outputs untouched then).
int disk_free_space(const char* path, uint64_t* available_to_caller, uint64_t* total,
                    uint64_t* total_free);

// Creates the directory and any missing parents (mode 0777 through the
// umask). 0 when the directory was created; kAlreadyExists when it existed
// already; kFileExists when a file that is not a directory has the name;
// kPathNotFound when a parent is a file or the drive has no mapping; another
// code for other failures (parents created before the failure stay).
int create_directory_tree(const char* path);

constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeNormal = 0x80;

// kInvalidAttributes when path does not exist or cannot be reached; else
// kAttributeDirectory for a directory, with kAttributeReadOnly added when
// the owner may not write it; for anything else kAttributeReadOnly when the
// owner may not write it, else kAttributeNormal.
uint32_t file_attributes(const char* path);

// Copies the regular file from to the path to. With fail_if_exists an
// existing target gives kFileExists and is left alone; otherwise it is
// replaced. The copy is written to a temporary file in the target's directory,
// flushed to disk and renamed over the target, so the target is at every
// moment either the old file whole or the new one whole; on failure the
// temporary file is removed. The copy takes the source's permission bits
// through the umask. 0 or an error code: kFileNotFound for a missing source,
// kAccessDenied for a source or target that is a directory, kPathNotFound
// when the target's directory is missing, kDiskFull when space runs out.
// fail_if_exists is checked before the copy starts: a target that another
// process creates meanwhile is replaced.
int copy_file(const char* from, const char* to, bool fail_if_exists);

// ---- Time --------------------------------------------------------------------

// Milliseconds of the monotonic clock, wrapping at 2^32 (about 49.7 days);
// compare two values by unsigned subtraction.
uint32_t tick_count_ms();

struct LocalTime {
  int year;        // full year, e.g. 2026
  int month;       // 1 to 12
  int day;         // 1 to 31
  int hour;        // 0 to 23
  int minute;      // 0 to 59
  int second;      // 0 to 60 (60 only for a leap second)
  int weekday;     // 0 = Sunday to 6 = Saturday
  int yearday;     // 0 = 1 January to 365
  bool daylight;   // daylight saving time is in force
  int utc_offset;  // seconds east of UTC, daylight saving included
};

// Converts seconds since 1970-01-01 00:00:00 UTC to the local time of the
// process's time zone (TZ). false, with *out untouched, when out is null or
// the time cannot be converted. The time zone is read once, at the first
// call of the process; a program that changes TZ later calls tzset() itself.
bool local_time(int64_t seconds, LocalTime* out);

// 1 when daylight saving time is in force at seconds, 0 when standard time is
// and also when the time cannot be converted (callers count it as standard).
int daylight_state(int64_t seconds);

// ---- Helpers shared by the host-services sources -----------------------------
namespace detail {

// The host's error code for an errno value.
int ErrorFromErrno(int error);

// Size of a translated local path, terminator included.
constexpr int kLocalPathSize = 4096;

// Translates path with kor_local_path into out (kLocalPathSize bytes).
// 0, kInvalidParameter for a null or empty path, kPathNotFound when the
// translation fails.
int ToLocalPath(const char* path, char* out);

// An open file descriptor, closed through the syscall table on destruction.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; 0, or the errno of a failed close (the descriptor
  // is gone either way).
  int Close();

 private:
  int fd_ = -1;
};

// Opens path (already local) through the syscall table, resuming after
// EINTR. O_CLOEXEC is added. The descriptor is not open on failure (errno
// tells why).
FileDescriptor OpenLocal(const char* local_path, int flags, unsigned mode);

}  // namespace detail
}  // namespace zel::host

#endif  // ZEL_PLATFORM_WINSVC_WINSVC_H
