// The message log: zel_set_logmsg_mode, zel_logmsg and the message file.
#include <cstdio>
#include <cstring>

#include "diag/diag.h"
#include "kor.h"
#include "zeluser.h"

namespace zel::diag {

// Routes log lines to a receiver, the open message file or standard output, in that order of
// preference. Write checks Admits and formats before it takes the mutex, then emits under it;
// opening and closing log their own lines through LogLocked. Functions ending in Locked expect mu_
// to be held already, and the mutex is not recursive, so they must not call the public functions
// that lock. A receiver runs under the same mutex and must not log back into this object.
MessageLog::~MessageLog() {
  if (handle_ >= 0) kor_closef(handle_);
}

void* MessageLog::SetMode(void* enable, int mode) {
  // The mode goes first: the release store of enable pairs with the acquire load in Admits, so a
  // thread that sees the new pointer also sees this mode.
  mode_.store(mode, std::memory_order_relaxed);
  enable_.store(enable, std::memory_order_release);
  return enable;
}

bool MessageLog::Admits(int level) const {
  if (enable_.load(std::memory_order_acquire) == nullptr) return false;
  if (level == 1) return true;
  // Only bit 0 counts: mode 3 admits level 0, mode 2 does not.
  return level == 0 && (mode_.load(std::memory_order_relaxed) & 1) != 0;
}

int MessageLog::Write(int level, const char* format, va_list args) {
  if (!Admits(level)) return 0;
  char line[kLineSize];
  const int length = FormatLine(line, format, args);
  // Covers both a failed format (-1) and an empty line (0).
  if (length <= 0) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  EmitLocked(level, line, length);
  return length;
}

void MessageLog::EmitLocked(int level, const char* line, int length) {
  if (receiver_ != nullptr) {
    receiver_(receiver_context_, level, line, length);
    return;
  }
  if (handle_ >= 0) {
    kor_writef(handle_, line, length);
    return;
  }
  // Standard output goes through stdio so that the line keeps its place
  // among the program's own printf output; flushed at once.
  std::fwrite(line, 1, static_cast<size_t>(length), stdout);
  std::fflush(stdout);
}

void MessageLog::LogLocked(const char* text) {
  // The text skips FormatLine, so a percent sign in it would be written as it stands.
  if (Admits(1)) EmitLocked(1, text, static_cast<int>(std::strlen(text)));
}

void MessageLog::CloseLocked() {
  if (handle_ < 0) return;
  // Must come before handle_ is cleared, or the line would go to standard output.
  LogLocked("Closing message file.\n");
  kor_closef(handle_);
  handle_ = -1;
}

int MessageLog::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  // Runs before the folder check, so the old file is closed even when this call returns 1.
  CloseLocked();
  char stamp[13];
  FileStamp(clock_(), stamp);
  const char* folder = kor_getenv("TALVEN_GROUP_FOLDER_NAME");
  if (folder == nullptr || folder[0] == '\0') return 1;

  char name[kFileNameSize];
  const int n = std::snprintf(name, sizeof name, "%s\\zellog%s.out", folder, stamp);
  // snprintf returns the untruncated length. The fixed parts take 7 + 12 + 4 = 23 characters, so a
  // folder of 232 gives 255 and fits, while 233 is refused.
  if (n > 0 && n < kFileNameSize) {
    std::memcpy(name_, name, static_cast<size_t>(n) + 1);
    const int handle = kor_openf(name_, KOR_MODE_CREATE, KOR_PERM_ALL);
    handle_ = handle >= 0 ? handle : -1;
  }
  LogLocked("Opened message file.\n");
  return handle_ >= 0 ? 0 : 1;
}

int MessageLog::OpenAppend(const char* path) {
  std::lock_guard<std::mutex> lock(mu_);
  CloseLocked();
  if (path == nullptr || path[0] == '\0') return 1;
  const size_t n = std::strlen(path);
  if (n >= kFileNameSize) return 1;
  // The name is replaced before the open, so it stays even if the open fails.
  std::memcpy(name_, path, n + 1);
  const int handle = kor_openf(name_, KOR_O_WRONLY | KOR_O_CREAT | KOR_O_APPEND, KOR_PERM_ALL);
  handle_ = handle >= 0 ? handle : -1;
  return handle_ >= 0 ? 0 : 1;
}

void MessageLog::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseLocked();
}

void MessageLog::SetReceiver(Receiver receiver, void* context) {
  std::lock_guard<std::mutex> lock(mu_);
  receiver_ = receiver;
  receiver_context_ = context;
}

char* MessageLog::CopyName(char* buffer) {
  if (buffer == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  // Copies the whole array however short the name is.
  std::memcpy(buffer, name_, sizeof name_);
  return buffer;
}

MessageLog& ProcessMessageLog() {
  // Never destroyed: other static destructors and threads may still log.
  static MessageLog* log = new MessageLog();
  return *log;
}

}  // namespace zel::diag

extern "C" void* zel_set_logmsg_mode(void* enable, int mode) {
  return zel::diag::ProcessMessageLog().SetMode(enable, mode);
}

extern "C" int zel_logmsg(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = zel::diag::ProcessMessageLog().Write(level, format, args);
  va_end(args);
  return n;
}

extern "C" void zel_set_logmsg_receiver(zel_logmsg_receiver receiver, void* context) {
  zel::diag::ProcessMessageLog().SetReceiver(receiver, context);
}

extern "C" int zel_open_message_file(void) { return zel::diag::ProcessMessageLog().Open(); }

extern "C" void zel_close_message_file(void) { zel::diag::ProcessMessageLog().Close(); }

extern "C" char* zel_get_message_file_name(char* buffer) {
  return zel::diag::ProcessMessageLog().CopyName(buffer);
}
