// Vector lanes of the bulk noise draw (DrawGaussianNoise).
#pragma once

#include <cstdint>

#include "dsp/gaussian_noise.h"

namespace quenra3 {

inline constexpr int32_t kWideNoiseLaneCount = 16;

// True where the processor runs the sixteen-lane draw and the AVX2 paths are enabled.
bool WideNoiseLanesAvailable();

// Lane i draws out[i * n .. i * n + n - 1] from lanes[i] (twelve generator steps per value,
// as GaussianNoise) and leaves lanes[i] after them. Call only where WideNoiseLanesAvailable().
void DrawWideNoiseLanes(NoiseGeneratorState (&lanes)[kWideNoiseLaneCount], double* out, int32_t n);

}  // namespace quenra3
