// Band aperiodicity estimation with the low-band gate.
#pragma once

#include <cstdint>

namespace quenra3 {

struct AperiodicityOptions {
  double gate_threshold = 0.3;  // low-band ratio at or below which a frame keeps the default row
};

// Fills aperiodicity[0 .. frame_count-1], each row fft_size / 2 + 1 amplitude ratios in (0, 1].
// Resets the process-wide noise generator first and reports progress before every frame.
void EstimateAperiodicity(const double* samples, int32_t sample_count, int32_t sample_rate, const double* time_axis,
                          const double* f0, int32_t frame_count, int32_t fft_size, const AperiodicityOptions& options,
                          double* const* aperiodicity);

}  // namespace quenra3
