// Placeholder until the band-pass estimator lands: every frame unvoiced.
#include "analysis/f0/band_pass_estimator.h"

namespace quenra3 {

void EstimateF0BandPassBank(const double*, int32_t n, F0Contour& contour) {
  contour.frame_count = ContourFrameCount(n, contour.sample_rate, contour.frame_period_ms);
  contour.f0.assign(static_cast<std::size_t>(contour.frame_count), 0.0);
  contour.time_axis.resize(static_cast<std::size_t>(contour.frame_count));
  for (int32_t j = 0; j < contour.frame_count; ++j)
    contour.time_axis[static_cast<std::size_t>(j)] = j * contour.frame_period_ms / 1000.0;
}

}  // namespace quenra3
