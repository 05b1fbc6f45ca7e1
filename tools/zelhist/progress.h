// progress.h - a progress bar on standard error for long work.
//
// Drawn only when enabled (Context::progress(): standard error is a
// terminal, the output is a table, no --no-progress), so pipes, files, CSV
// and JSON never see it. The bar is redrawn in place when its tenth of a
// percent changes, and erased by Finish (or the destructor), so the lines
// printed after it stand alone; an Update after Finish draws it again (a
// command that prints lines while the bar runs erases it for each).
#ifndef ZEL_TOOLS_ZELHIST_PROGRESS_H
#define ZEL_TOOLS_ZELHIST_PROGRESS_H

#include <cstdint>
#include <string>

namespace zelhist {

class Progress {
 public:
  Progress(bool enabled, std::string label, int64_t total);
  ~Progress() { Finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // done of total (clamped to 0 .. total).
  void Update(int64_t done);
  void Finish();

 private:
  bool enabled_;
  bool drawn_ = false;
  std::string label_;
  int64_t total_;
  int last_permille_ = -1;
};

}  // namespace zelhist

#endif  // ZEL_TOOLS_ZELHIST_PROGRESS_H
