// The selectable F0 estimator: a low-pass filter bank on the contour's frame grid.
#pragma once

#include <cstdint>

namespace quenra3 {

// time_out and f0_out hold F = 1 - trunc((n * -1000.0) / fs / period) doubles each.
void EstimateF0LowPassBank(const double* x, int32_t n, int32_t fs, int32_t ratio, double* time_out, double* f0_out,
                           double period, double floor, double ceil, double channels_per_octave, double threshold);

}  // namespace quenra3
