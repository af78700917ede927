// The process-wide seeded noise generator.
//
// A xorshift generator of four 32-bit words; GaussianNoise sums twelve uniform values, which
// gives mean 0, variance 1 and range [-6, 6). The analysis resets it at the start of the
// envelope and aperiodicity estimation so that results are reproducible; the synthesizer only
// draws from it. The state is process-wide and unsynchronised (the engine is single-threaded).
#pragma once

#include <cstdint>

namespace quenra3 {

struct NoiseGeneratorState {
  uint32_t x;
  uint32_t y;
  uint32_t z;
  uint32_t w;
};

// Restores the four seeds (the state at load time).
void ResetGaussianNoise();

// Next value: twelve generator steps.
double GaussianNoise();

// Access for tests that need to save and restore the generator.
NoiseGeneratorState& GaussianNoiseState();

}  // namespace quenra3
