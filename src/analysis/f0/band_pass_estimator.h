// The default F0 estimator: a band-pass filter bank on a 1 ms grid.
#pragma once

#include <cstdint>

#include "analysis/f0/f0_contour.h"

namespace quenra3 {

// Fills contour.f0, contour.time_axis and contour.frame_count for the n samples of a segment,
// from the contour's frame period, F0 floor and ceiling and sample rate. Reports progress.
void EstimateF0BandPassBank(const double* samples, int32_t n, F0Contour& contour);

}  // namespace quenra3
