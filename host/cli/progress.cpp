/*
 * Redraws a percentage bar on one stderr line by means of a carriage return, and formats byte
 * counts in powers of 1000.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>

namespace quenra_cli {

void ProgressBar::Update(int percent) {
  if (!enabled_) return;
  percent = std::clamp(percent, 0, 100);
  if (percent == last_) return;
  last_ = percent;
  constexpr int kWidth = 30;
  // Integer division rounds down, so 50 fills 15 cells and 99 fills 29; the bar is full only at
  // 100.
  const int filled = percent * kWidth / 100;
  std::string bar(static_cast<size_t>(filled), '=');
  bar.resize(kWidth, ' ');
  std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::Finish() {
  if (!drawn_) return;
  // When 100 was the last value drawn, this returns early and only the newline is added.
  Update(100);
  std::fputc('\n', stderr);
  drawn_ = false;
}

std::string ByteSize(int64_t bytes) {
  char text[32];
  if (bytes < 1000) {
    std::snprintf(text, sizeof(text), "%lld B", static_cast<long long>(bytes));
    return text;
  }
  const char* units[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1000.0;
  int u = 0;
  while (v >= 1000.0 && u < 3) {
    v /= 1000.0;
    ++u;
  }
  std::snprintf(text, sizeof(text), v < 10.0 ? "%.2f %s" : v < 100.0 ? "%.1f %s" : "%.0f %s", v, units[u]);
  return text;
}

}  // namespace quenra_cli
