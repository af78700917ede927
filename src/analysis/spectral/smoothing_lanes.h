// Four-lane forms of the smoothing's per-bin loops (SmoothSpectrum), in 256-bit registers,
// compiled for AVX2 and chosen at run time. Each lane performs the scalar loop's operations in
// the same order (divisions included, which round the same in every width), so the values are
// those of the scalar loops.
#pragma once

#include <cstdint>

namespace quenra3 {

// True where the processor runs the four-lane loops and the AVX2 paths are enabled.
bool SmoothingLanesAvailable();

// For k = 0 .. count - 1, with e = k * inverse_size * fs - width_hz * 0.5:
// lower[k] = (e - origin) / step, upper[k] = (e + width_hz - origin) / step.
void SmoothingEdgesLanes(int32_t fs, double inverse_size, double width_hz, double origin, double step, double* lower,
                         double* upper, int32_t count);

// out[i] = (at(upper[i]) - at(lower[i])) / width_hz, at(p) = y[j] + (y[j + 1] - y[j]) * (p - j)
// with j = trunc(p), for positions whose both neighbours lie inside y.
void SmoothedBinsLanes(const double* y, const double* lower, const double* upper, double width_hz, double* out,
                       int32_t count);

}  // namespace quenra3
