// Placeholder until the aperiodicity estimator lands: every row keeps the default.
#include "analysis/spectral/aperiodicity.h"

namespace quenra3 {

void EstimateAperiodicity(const double*, int32_t, int32_t, const double*, const double*, int32_t frame_count,
                          int32_t fft_size, const AperiodicityOptions&, double* const* aperiodicity) {
  for (int32_t i = 0; i < frame_count; ++i)
    for (int32_t k = 0; k <= fft_size / 2; ++k) aperiodicity[i][k] = 0.999999999999;
}

}  // namespace quenra3
