/*
 * Plain array routines that write into caller-provided buffers and keep no state between calls;
 * interpolation first assigns each query a segment, then evaluates them all.
 */
#include "dsp/numeric_helpers.h"

#include <cmath>
#include <vector>

#include "dsp/elementary_functions.h"

namespace quenra3 {

void InterpolateLinear(const double* x, const double* y, int32_t x_length, const double* xi,
                       int32_t xi_length, double* yi) {
  if (xi_length <= 0 || x_length < 2) return;
  // Segment index per query, by one forward scan that never moves backwards.
  std::vector<int32_t> segment(static_cast<size_t>(xi_length), 1);
  int32_t i = 0;
  while (i < xi_length && xi[i] < x[0]) ++i;  // leading queries keep segment 1
  int32_t j = 1;
  // A query equal to a knot takes the segment starting there: with x = {0, 1, 2}, a query of 1
  // gives j = 2 and t = 0.
  for (; i < xi_length; ++i) {
    while (j < x_length && x[j] <= xi[i]) ++j;
    // Queries are non-decreasing, so all remaining ones also lie at or past the last knot.
    if (j == x_length) {
      for (; i < xi_length; ++i) segment[static_cast<size_t>(i)] = x_length - 1;
      break;
    }
    segment[static_cast<size_t>(i)] = j;
  }
  for (i = 0; i < xi_length; ++i) {
    const int32_t k = segment[static_cast<size_t>(i)];
    const double h = x[k] - x[k - 1];
    const double t = (xi[i] - x[k - 1]) / h;
    yi[i] = (y[k] - y[k - 1]) * t + y[k - 1];
  }
}

void NuttallWindow(int32_t n, double* out) {
  for (int32_t i = 0; i < n; ++i) {
    // Both ends are included: the terms cancel to about 0 at u = 0 and 1, and sum to 1 at u = 0.5.
    const double u = i / (n - 1.0);
    out[i] = ((0.355768 - 0.487396 * Cos(u * 6.283185307179586)) + 0.144232 * Cos(u * 12.566370614359172)) -
             0.012604 * Cos(u * 18.84955592153876);
  }
}

void SwapHalves(const double* src, int32_t n, double* dst) {
  // For odd n the last element of dst stays unwritten: n = 5 fills only dst[0..3].
  const int32_t half = n / 2;
  for (int32_t i = 0; i < half; ++i) {
    dst[i] = src[half + i];
    dst[half + i] = src[i];
  }
}

}  // namespace quenra3
