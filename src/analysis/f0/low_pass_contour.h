// Contour fixing of the low-pass filter bank.
//
// Accepts the per-frame winner only where it does not jump from the previous frame and only
// inside a stretch of such values at least one window long (two periods of the F0 floor, in
// frames); then grows every accepted stretch forwards and backwards frame by frame, choosing
// among all channels' proposals the one closest to a short linear prediction, and stops where
// the best proposal is off by more than the threshold.
#pragma once

#include <cstdint>

namespace quenra3 {

// Window of the contour fixing: W = 2 * trunc(1000 / period / floor + 0.5) frames.
int32_t LowPassContourWindow(double period_ms, double floor_hz);

// R: nc rows of F proposals (Hz, 0 = none); best: the winning channel's F0 per frame. Writes all
// F values of out, except when F <= W + 1, where nothing is written (the caller presets out).
void FixLowPassContour(const double* const* R, const double* best, int32_t F, double* out, double period_ms,
                       double floor_hz, double threshold, int32_t nc);

}  // namespace quenra3
