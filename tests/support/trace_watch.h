// trace_watch.h - reading the process's debug trace in tests.
#ifndef ZEL_TESTS_SUPPORT_TRACE_WATCH_H
#define ZEL_TESTS_SUPPORT_TRACE_WATCH_H

#include <cstdlib>
#include <string>

#include "diag/diag.h"
#include "kor.h"
#include "tests/support/test_env.h"

namespace zel::test {

// Turns the process's debug trace on, into a directory of its own, before
// its first line (the trace keeps its file for the life of the process).
// The directory is removed when the process exits.
inline void EnableTrace() {
  static TempDir dir;
  static const bool enabled = [] {
    setenv("TALVEN_GROUP_FOLDER_NAME", dir.path().c_str(), 1);
    setenv("ZELUSERDEBUG", "1", 1);
    return true;
  }();
  (void)enabled;
}

// The trace's contents (empty before its first line).
inline std::string TraceText() {
  const std::string name = diag::ProcessTrace().file_name();
  if (name.empty()) return "";
  char local[4096];
  if (kor_local_path(name.c_str(), local, sizeof local) != 0) return "";
  return ReadFile(local).value_or("");
}

// Collects the trace lines written during its life.
class TraceWatch {
 public:
  TraceWatch() : start_(TraceText().size()) {}
  std::string Lines() const {
    const std::string all = TraceText();
    return all.size() > start_ ? all.substr(start_) : "";
  }

 private:
  size_t start_;
};

}  // namespace zel::test

#endif  // ZEL_TESTS_SUPPORT_TRACE_WATCH_H
