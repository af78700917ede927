#include "analysis/f0/low_pass_contour.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quenra3 {
namespace {

constexpr double kJumpGuard = 1e-12;  // Hz, keeps the relative jump finite at 0 Hz

// 1. Jump removal: a frame keeps its value when it moved by less than the threshold relative
// to itself from the previous frame; the first and last window + 1 frames never do.
void RemoveJumps(const double* best, int32_t F, int32_t window_plus_one, double threshold, std::vector<double>& t1) {
  std::vector<double> a(best, best + F);
  std::fill(a.begin(), a.begin() + window_plus_one, 0.0);
  std::fill(a.end() - window_plus_one, a.end(), 0.0);
  t1.assign(static_cast<size_t>(F), 0.0);
  for (int32_t i = window_plus_one; i < F; ++i) {
    const double jump = std::fabs((a[i] - a[i - 1]) / (a[i] + kJumpGuard));
    t1[i] = jump < threshold ? a[i] : 0.0;
  }
}

// 2. Window check: a frame survives only when every frame within h of it kept its value.
void KeepFullWindows(const std::vector<double>& t1, int32_t F, int32_t h, std::vector<double>& t2) {
  t2 = t1;
  for (int32_t i = h; i < F - h; ++i)
    for (int32_t q = i - h; q <= i + h; ++q)
      if (t1[q] == 0.0) {
        t2[i] = 0.0;
        break;
      }
}

// 3. Run boundaries: starts are the first nonzero frames, ends the last nonzero frames.
void FindRuns(const std::vector<double>& t2, int32_t F, std::vector<int32_t>& starts, std::vector<int32_t>& ends) {
  for (int32_t i = 1; i < F; ++i) {
    if (t2[i - 1] == 0.0 && t2[i] != 0.0) starts.push_back(i);
    if (t2[i - 1] != 0.0 && t2[i] == 0.0) ends.push_back(i - 1);
  }
}

// The proposal of `frame` closest to pred; ties keep the lowest channel.
double ClosestProposal(const double* const* R, int32_t nc, int32_t frame, double pred) {
  double v = R[0][frame];
  for (int32_t ch = 1; ch < nc; ++ch)
    if (std::fabs(pred - R[ch][frame]) < std::fabs(pred - v)) v = R[ch][frame];
  return v;
}

// One growth step from `from` (predicted with `behind`, the frame on the other side) into
// `next`; returns false when the growth stops.
bool GrowStep(const double* const* R, int32_t nc, double threshold, int32_t from, int32_t behind, int32_t next,
              double* contour) {
  const double pred = (3.0 * contour[from] - contour[behind]) * 0.5;
  const double v = ClosestProposal(R, nc, next, pred);
  if (std::fabs(1.0 - v / pred) > threshold) {
    contour[next] = 0.0;
    return false;
  }
  contour[next] = v;
  return v != 0.0;
}

// 4. Forward growth from every end up to the next end (or frame F - 1).
void GrowForwards(const double* const* R, int32_t nc, int32_t F, double threshold, const std::vector<int32_t>& ends,
                  double* contour) {
  for (size_t q = 0; q < ends.size(); ++q) {
    const int32_t limit = q + 1 < ends.size() ? ends[q + 1] : F - 1;
    for (int32_t j = ends[q]; j < limit; ++j)
      if (!GrowStep(R, nc, threshold, j, j - 1, j + 1, contour)) break;
  }
}

// 5. Backward growth from every start, last first, down to the previous start (or frame 1).
void GrowBackwards(const double* const* R, int32_t nc, double threshold, const std::vector<int32_t>& starts,
                   double* contour) {
  for (size_t q = starts.size(); q-- > 0;) {
    const int32_t limit = q > 0 ? starts[q - 1] : 1;
    for (int32_t j = starts[q]; j > limit; --j)
      if (!GrowStep(R, nc, threshold, j, j + 1, j - 1, contour)) break;
  }
}

}  // namespace

int32_t LowPassContourWindow(double period_ms, double floor_hz) {
  return 2 * static_cast<int32_t>(1000.0 / period_ms / floor_hz + 0.5);
}

void FixLowPassContour(const double* const* R, const double* best, int32_t F, double* out, double period_ms,
                       double floor_hz, double threshold, int32_t nc) {
  const int32_t W = LowPassContourWindow(period_ms, floor_hz);
  const int32_t Lw = W + 1;
  const int32_t h = W / 2;
  if (F <= Lw) return;
  std::vector<double> t1, t2;
  RemoveJumps(best, F, Lw, threshold, t1);
  KeepFullWindows(t1, F, h, t2);
  std::vector<int32_t> starts, ends;
  FindRuns(t2, F, starts, ends);
  GrowForwards(R, nc, F, threshold, ends, t2.data());
  std::copy(t2.begin(), t2.end(), out);
  GrowBackwards(R, nc, threshold, starts, out);
}

}  // namespace quenra3
