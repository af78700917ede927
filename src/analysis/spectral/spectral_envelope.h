// Spectral envelope estimation: one smoothed power spectrum per frame of a segment.
#pragma once

#include <cstdint>

namespace quenra3 {

struct EnvelopeOptions {
  double lifter_coefficient = -0.15;  // coefficient q of the cosine lifter
  double f0_floor = 71.0;             // Hz; the F0 floor the FFT size was chosen for (not read)
  int32_t fft_size = 0;               // power of two; rows hold fft_size / 2 + 1 values
};

// Fills spectrogram[0 .. frame_count-1], each row fft_size / 2 + 1 doubles of linear power.
// Resets the process-wide noise generator first and reports progress after every frame.
void EstimateSpectralEnvelope(const double* samples, int32_t sample_count, int32_t sample_rate,
                              const double* time_axis, const double* f0, int32_t frame_count,
                              const EnvelopeOptions& options, double* const* spectrogram);

}  // namespace quenra3
