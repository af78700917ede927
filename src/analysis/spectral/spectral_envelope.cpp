// Placeholder until the envelope estimator lands: a flat envelope.
#include "analysis/spectral/spectral_envelope.h"

namespace quenra3 {

void EstimateSpectralEnvelope(const double*, int32_t, int32_t, const double*, const double*, int32_t frame_count,
                              const EnvelopeOptions& options, double* const* spectrogram) {
  for (int32_t i = 0; i < frame_count; ++i)
    for (int32_t k = 0; k <= options.fft_size / 2; ++k) spectrogram[i][k] = 1e-6;
}

}  // namespace quenra3
