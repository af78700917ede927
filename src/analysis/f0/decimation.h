// Zero-phase decimation by an integer ratio of 2 to 12.
//
// A third-order recursive low-pass (one coefficient row per ratio) runs forwards and then
// backwards over the signal extended by point reflections at both ends, and every r-th sample
// is kept, aligned so that the last kept sample sits on the last input sample.
#pragma once

#include <cstdint>

namespace quenra3 {

// Applies the recursion for ratio r to x[0 .. count-1] into y (distinct arrays). A ratio
// outside 2 .. 12 outputs zeros.
void DecimationFilter(const double* x, int32_t count, int32_t r, double* y);

// Number of values Decimate writes: floor((n + 7 - s) / r) + 1 with s = (n - 1) mod r.
int32_t DecimatedLength(int32_t n, int32_t r);

// x holds n samples, 2 <= r <= 12; y receives DecimatedLength(n, r) values: the zero-phase
// filtered signal at positions s + k * r, s = (n - 1) mod r, up to floor(8 / r) of them in the
// reflected tail past the end. The reflections read x[1 .. 9] and x[n-10 .. n-2]; a signal of
// fewer than 10 samples has those reads clamped to the signal. n <= 0 writes nothing.
void Decimate(const double* x, int32_t n, int32_t r, double* y);

// Holds the first and last sample over ceil(140 / r) * r samples at each end, decimates, and
// writes m values to y. r = 1 copies the n input samples to y; n <= 0 writes m zeros.
void DecimatePadded(const double* x, int32_t n, int32_t m, int32_t r, double* y);

}  // namespace quenra3
