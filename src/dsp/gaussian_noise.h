// The process-wide seeded noise generator.
//
// A xorshift generator of four 32-bit words; GaussianNoise sums twelve uniform values, which
// gives mean 0, variance 1 and range [-6, 6). The analysis resets it at the start of the
// envelope and aperiodicity estimation so that results are reproducible; the synthesizer only
// draws from it. The state is process-wide and unsynchronised (the engine is single-threaded).
//
// GaussianNoise is inline: the analysis draws one value per windowed sample and per spectral
// bin, and the call would otherwise cost as much as the twelve steps.
#pragma once

#include <cstdint>

namespace quenra3 {

struct NoiseGeneratorState {
  uint32_t x;
  uint32_t y;
  uint32_t z;
  uint32_t w;
};

inline constexpr NoiseGeneratorState kGaussianNoiseSeeds{123456789u, 362436069u, 521288629u, 88675123u};

namespace detail {
// The one generator of the process.
inline NoiseGeneratorState g_noise_state = kGaussianNoiseSeeds;
}  // namespace detail

// Restores the four seeds (the state at load time).
inline void ResetGaussianNoise() { detail::g_noise_state = kGaussianNoiseSeeds; }

// Next value: twelve generator steps, each adding the new w >> 4 to an unsigned 32-bit sum,
// scaled by 2^-28 and shifted by -6.
inline double GaussianNoise() {
  NoiseGeneratorState s = detail::g_noise_state;
  uint32_t sum = 0;
  for (int step = 0; step < 12; ++step) {
    const uint32_t t = s.x ^ (s.x << 11);
    s.x = s.y;
    s.y = s.z;
    s.z = s.w;
    s.w = s.w ^ (s.w >> 19) ^ t ^ (t >> 8);
    sum += s.w >> 4;
  }
  detail::g_noise_state = s;
  return static_cast<double>(sum) * 3.725290298461914e-09 - 6.0;
}

// Access for tests that need to save and restore the generator.
inline NoiseGeneratorState& GaussianNoiseState() { return detail::g_noise_state; }

}  // namespace quenra3
