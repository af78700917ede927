// What quenra shows on stderr while it works: a progress bar redrawn in place, and byte sizes
// and durations in the units a person reads.
#pragma once

#include <cstdint>
#include <string>

namespace quenra_cli {

// A one-line progress bar "<label> [=====     ]  50%" on stderr; draws nothing when disabled.
class ProgressBar {
 public:
  ProgressBar(bool enabled, std::string label) : enabled_(enabled), label_(std::move(label)) {}
  ~ProgressBar() { Finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  void Update(int percent);
  // Draws 100 % and ends the line, if anything was drawn.
  void Finish();

 private:
  bool enabled_;
  std::string label_;
  int last_ = -1;
  bool drawn_ = false;
};

// "812 B", "4.2 kB", "53.1 MB", "1.97 GB" (powers of 1000).
std::string ByteSize(int64_t bytes);

}  // namespace quenra_cli
