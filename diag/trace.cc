// The debug trace: zel_debug_print.
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "kor.h"
#include "zeluser.h"

namespace zel::diag {

bool TraceChannel::CheckEnabled() {
  if (enabled()) return true;
  // Read from the process environment itself, so that a variable set by the
  // program at any time is seen.
  if (std::getenv("ZELUSERDEBUG") == nullptr) return false;
  enabled_.store(true, std::memory_order_release);
  return true;
}

bool TraceChannel::BuildNameLocked() {
  if (!name_.empty()) return true;
  char folder[KOR_NAME_BUFFER];
  kor_expand_var_n("%TALVEN_GROUP_FOLDER_NAME%\\zeluser", folder, sizeof folder);
  // A result that fills the buffer may have been cut: no name then.
  if (std::strlen(folder) >= sizeof folder - 1) return false;
  char stamp[13];
  FileStamp(clock_(), stamp);
  name_ = std::string(folder) + stamp + ".out";
  return true;
}

int TraceChannel::Print(const char* format, va_list args) {
  if (!CheckEnabled()) return 1;
  char line[kLineSize];
  const int length = FormatLine(line, format, args);
  if (length < 0) return 1;

  std::lock_guard<std::mutex> lock(mu_);
  if (!BuildNameLocked()) return 1;
  const int handle = kor_openf(name_.c_str(), KOR_O_WRONLY | KOR_O_CREAT | KOR_O_APPEND, KOR_PERM_ALL);
  if (handle < 0) return 1;
  if (length > 0) kor_writef(handle, line, length);
  kor_closef(handle);
  return 0;
}

std::string TraceChannel::file_name() {
  std::lock_guard<std::mutex> lock(mu_);
  return name_;
}

TraceChannel& ProcessTrace() {
  static TraceChannel* trace = new TraceChannel();
  return *trace;
}

}  // namespace zel::diag

extern "C" int zel_debug_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int rc = zel::diag::ProcessTrace().Print(format, args);
  va_end(args);
  return rc;
}
