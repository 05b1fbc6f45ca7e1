// diag.h - the message log and the debug trace behind the exported zel_logmsg
// and zel_debug_print family.
//
// Both channels format a line into a 200-byte buffer (a longer line is cut
// at 199 characters) and write it whole with one write. Each channel is an
// object so that tests can make fresh ones; the exported functions use one
// process-wide instance of each, which is never destroyed.
//
// Thread safety: every member function may be called from several threads
// at once. The message log serialises its writes and its file changes with
// one mutex; the trace serialises the open-write-close of each line with
// another. The enable pointer, the mode and the trace's enabled flag are
// atomics, read without the mutex.
#ifndef ZEL_DIAG_DIAG_H
#define ZEL_DIAG_DIAG_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

namespace zel::diag {

// Size of the line buffer of both channels; a line holds at most
// kLineSize - 1 characters.
constexpr int kLineSize = 200;
// Size of the stored message file name, terminator included.
constexpr int kFileNameSize = 256;

// The format with the length modifier "I64" of every conversion replaced by
// "ll" (so "%I64d" formats an int64_t); everything else is copied unchanged,
// including an "I64" outside a conversion.
std::string TranslateFormat(const char* format);

// Formats into line: the number of characters it holds (0 to kLineSize - 1;
// the rest of a longer line is dropped), or -1 when format is null or the
// formatting fails. line is always terminated.
int FormatLine(char (&line)[kLineSize], const char* format, va_list args);

// The seconds of the current time; tests give the channels their own.
using Clock = int64_t (*)();
int64_t SystemSeconds();

// The twelve digits YYMMDDhhmmss of the local time at seconds (year modulo
// 100), terminated; "000000000000" when the time cannot be converted.
void FileStamp(int64_t seconds, char (&out)[13]);

// The message log: written to the message file while one is open, else to
// standard output; silent while the enable pointer is null.
class MessageLog {
 public:
  explicit MessageLog(Clock clock = SystemSeconds) : clock_(clock) {}
  // Closes an open message file without writing the closing line.
  ~MessageLog();
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  // Stores both; only the pointer's nullness is used. Returns enable.
  void* SetMode(void* enable, int mode);

  // Level 1 lines are written once the log is enabled; level 0 lines only
  // when bit 0 of the mode is set as well; other levels never. Returns the
  // number of characters written (the line after the cut), 0 when nothing
  // was written. A failed write is not reported.
  int Write(int level, const char* format, va_list args);

  // Closes the current file (writing "Closing message file.\n" into it),
  // then creates a new file named $TALVEN_GROUP_FOLDER_NAME + "\zellog" +
  // stamp + ".out" (emptied if it exists) and writes "Opened message
  // file.\n" as a level 1 line, into the new file or, when it could not be
  // created, to standard output. 0 when the file is open; 1 when the
  // variable is unset or empty (nothing is written and the name stays), when
  // the name would exceed 255 characters (the name stays) or when the file
  // could not be created.
  int Open();

  // Closes the current file as Open does, then opens path (created when
  // missing, permission 438 through the umask) to append to it: a program
  // that runs again and again keeps one log. 0 when the file is open, 1
  // when path is null, empty or longer than 255 characters or the file
  // cannot be opened (the log then goes to standard output).
  int OpenAppend(const char* path);

  // Writes "Closing message file.\n" as a level 1 line into the open file,
  // closes it and forgets it; does nothing when no file is open.
  void Close();

  // Sends the lines to receiver (with context) instead of the file or
  // standard output while it is not null (zel_set_logmsg_receiver). Taken
  // under the mutex, so no call of the previous receiver runs afterwards.
  using Receiver = void (*)(void* context, int level, const char* line, int length);
  void SetReceiver(Receiver receiver, void* context);

  // Copies the name of the file last opened (empty before the first open)
  // into buffer, which holds kFileNameSize bytes. Returns buffer (null for a
  // null buffer).
  char* CopyName(char* buffer);

  // Whether a line of this level would be written now (callers skip the
  // work of building a line nobody sees).
  bool Admits(int level) const;

 private:
  void EmitLocked(int level, const char* line, int length);
  void LogLocked(const char* text);  // a level 1 line, unformatted
  void CloseLocked();

  const Clock clock_;
  std::atomic<void*> enable_{nullptr};
  std::atomic<int> mode_{0};
  std::mutex mu_;
  int handle_ = -1;  // kor handle of the message file, -1 when none
  Receiver receiver_ = nullptr;
  void* receiver_context_ = nullptr;
  char name_[kFileNameSize] = {};
};

// The debug trace: enabled for good once ZELUSERDEBUG has been seen in the
// environment; each line is appended to the trace file, which is opened and
// closed around the line, so other processes may read it at any time.
class TraceChannel {
 public:
  explicit TraceChannel(Clock clock = SystemSeconds) : clock_(clock) {}
  TraceChannel(const TraceChannel&) = delete;
  TraceChannel& operator=(const TraceChannel&) = delete;

  // 0 when the line was written; 1 when the trace is not enabled, format is
  // null or the formatting fails, or the trace file cannot be named or
  // opened. The trace file name ("%TALVEN_GROUP_FOLDER_NAME%\zeluser"
  // expanded, the stamp, ".out") is built at the first line after the
  // trace became enabled and kept for the life of the channel.
  int Print(const char* format, va_list args);

  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  // The trace file name, empty until it has been built.
  std::string file_name();

 private:
  bool CheckEnabled();
  bool BuildNameLocked();

  const Clock clock_;
  std::atomic<bool> enabled_{false};
  std::mutex mu_;
  std::string name_;
};

// The process-wide channels of the exported functions.
MessageLog& ProcessMessageLog();
TraceChannel& ProcessTrace();

}  // namespace zel::diag

#endif  // ZEL_DIAG_DIAG_H
