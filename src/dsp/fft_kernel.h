// Kernels behind ExecuteFftPlan. Buffers are interleaved doubles (re, im); none needs any
// particular alignment. The complex stage has `points` values and a twiddle table of `points`
// entries W^k = exp(-2 pi i k / points), stored as (cos, -sin) pairs.
#pragma once

#include <cstdint>

namespace quenra3::fft_kernel {

// Twiddles of a complex stage of `points` values: 2 * points doubles.
void FillTwiddles(double* table, int32_t points);
// Split-step factors of a real transform of n samples: n / 2 doubles (n / 4 complex values),
// entry k (1 <= k < n / 4) prepared for the forward or the inverse split.
void FillSplitTwiddles(double* table, int32_t n, bool inverse);

// Y[k] = sum_j conj(x[j]) exp(-2 pi i j k / n) for n complex values; scratch holds 2n doubles.
void ForwardComplex(const double* input, double* output, double* scratch, int32_t n, const double* twiddles);
// Half spectrum (n / 2 + 1 bins) of n real samples; scratch holds n doubles.
void ForwardReal(const double* input, double* output, double* scratch, int32_t n, const double* twiddles,
                 const double* split_twiddles);
// n real samples from the half spectrum (bins 0 .. n / 2), unnormalised; scratch holds n doubles.
void InverseReal(const double* input, double* output, double* scratch, int32_t n, const double* twiddles,
                 const double* split_twiddles);

}  // namespace quenra3::fft_kernel
