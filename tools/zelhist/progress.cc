// The progress bar.
#include "progress.h"

#include <cstdio>

namespace zelhist {

namespace {
// Rewrites one terminal line on standard error in place; last_permille_ holds the figure last
// drawn, so an Update that would show the same one returns early, and drawn_ tells Finish whether
// there is a line to erase.
constexpr int kBarWidth = 30;
}

// A total of zero or less turns the bar off, which also keeps Update from dividing by zero.
Progress::Progress(bool enabled, std::string label, int64_t total)
    : enabled_(enabled && total > 0), label_(std::move(label)), total_(total) {}

void Progress::Update(int64_t done) {
  if (!enabled_) return;
  if (done < 0) done = 0;
  if (done > total_) done = total_;
  const int permille = static_cast<int>(done * 1000 / total_);
  if (permille == last_permille_) return;
  last_permille_ = permille;
  char bar[kBarWidth + 1];
  // Rounds down: 457 of 1000 gives permille 457, 13 filled cells and 45.7%.
  const int filled = permille * kBarWidth / 1000;
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  std::fprintf(stderr, "\r%s [%s] %3d.%d%%  %lld/%lld", label_.c_str(), bar, permille / 10,
               permille % 10, static_cast<long long>(done), static_cast<long long>(total_));
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::Finish() {
  if (!drawn_) return;
  // Erase the line: carriage return, clear to its end.
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
  last_permille_ = -1;  // the next Update draws it again
}

}  // namespace zelhist
