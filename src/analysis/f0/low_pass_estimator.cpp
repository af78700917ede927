// Placeholder until the low-pass estimator lands: every frame unvoiced.
#include "analysis/f0/low_pass_estimator.h"

#include "analysis/f0/f0_contour.h"

namespace quenra3 {

void EstimateF0LowPassBank(const double*, int32_t n, int32_t fs, int32_t, double* time_out, double* f0_out,
                           double period, double, double, double, double) {
  const int32_t frames = ContourFrameCount(n, fs, period);
  for (int32_t j = 0; j < frames; ++j) {
    time_out[j] = j * period / 1000.0;
    f0_out[j] = 0.0;
  }
}

}  // namespace quenra3
