/*
 * Each noise value sums twelve steps of one shared generator state, so a reset replays the same
 * sequence.
 */
#include "dsp/gaussian_noise.h"

namespace quenra3 {

namespace {
constexpr NoiseGeneratorState kSeeds{123456789u, 362436069u, 521288629u, 88675123u};
NoiseGeneratorState g_noise_state = kSeeds;
}  // namespace

void ResetGaussianNoise() { g_noise_state = kSeeds; }

NoiseGeneratorState& GaussianNoiseState() { return g_noise_state; }

double GaussianNoise() {
  NoiseGeneratorState& s = g_noise_state;
  uint32_t sum = 0;
  for (int step = 0; step < 12; ++step) {
    const uint32_t t = s.x ^ (s.x << 11);
    s.x = s.y;
    s.y = s.z;
    s.z = s.w;
    s.w = s.w ^ (s.w >> 19) ^ t ^ (t >> 8);
    // The shift keeps each term below 2^28, so twelve add up to less than 2^32 and never wrap.
    sum += s.w >> 4;
  }
  return static_cast<double>(sum) * 3.725290298461914e-09 - 6.0;
}

}  // namespace quenra3
