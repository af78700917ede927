// The F0 track of one analysed segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenra3 {

struct F0Contour {
  double frame_period_ms = 5.0;  // always 5.0 in the pipeline
  double f0_floor = 0.0;         // Hz, from the host's note range (band-pass estimator only)
  double f0_ceiling = 0.0;       // Hz
  int32_t sample_rate = 0;       // Hz, from the wave reader
  std::vector<double> f0;        // frame_count values, Hz, 0 = unvoiced
  std::vector<double> time_axis; // frame_count values, seconds from the segment's first sample
  int32_t frame_count = 0;
};

// Number of frames of a segment of n samples on the contour's grid:
// 1 - trunc((n * -1000.0) / fs / period), that is 1 + floor(1000 n / fs / period) for n >= 0.
inline int32_t ContourFrameCount(int32_t n, int32_t fs, double period_ms) {
  return 1 - static_cast<int32_t>((n * -1000.0) / fs / period_ms);
}

}  // namespace quenra3
