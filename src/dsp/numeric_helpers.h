// Small numeric helpers shared by analysis and synthesis.
//
// Every function here is stated exactly (order of operations included) because the analysis
// must give bit-identical results on every run and platform.
#pragma once

#include <cstdint>

namespace quenra3 {

// Rounds halves away from zero: v + 0.5 truncated for v > 0, v - 0.5 truncated otherwise.
// The result must fit an int32 (callers keep their arguments in range).
inline int32_t RoundHalfAway(double v) {
  return v > 0.0 ? static_cast<int32_t>(v + 0.5) : static_cast<int32_t>(v - 0.5);
}

// Piecewise-linear interpolation of (x, y) at the queries xi, with linear extension of the
// first and last segments. x is strictly increasing with x_length >= 2; xi is non-decreasing
// (the segment search is one forward merge scan). An xi_length of 0 or less writes nothing.
void InterpolateLinear(const double* x, const double* y, int32_t x_length, const double* xi,
                       int32_t xi_length, double* yi);

// The 4-term Nuttall window of length n (n >= 2): out[0 .. n-1]. n <= 0 writes nothing.
void NuttallWindow(int32_t n, double* out);

// dst[i] = src[n/2 + i], dst[n/2 + i] = src[i] for i < n/2: a circular shift by n/2 for even n.
// src and dst must be distinct.
void SwapHalves(const double* src, int32_t n, double* dst);

}  // namespace quenra3
