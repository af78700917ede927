// Kernels behind ExecuteFftPlan. Buffers are interleaved doubles (re, im); none needs any
// particular alignment. The complex stage has `points` values and a twiddle table of `points`
// entries W^k = exp(-2 pi i k / points), stored as (cos, -sin) pairs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenra3::fft_kernel {

// SSE2 is the baseline; the AVX2 path (x86-64 only, no fused multiply-add) gives bit-identical
// results and is chosen at run time when the processor has it (see Avx2PathEnabled).
enum class KernelPath { kSse2, kAvx2 };

bool KernelPathAvailable(KernelPath path);
// The fastest available path, detected once.
KernelPath FastestKernelPath();

// The twiddle table of a plan whose complex stage has `points` values: the twiddles, the
// copies of them laid out for the first and for the later passes (for the plan's direction),
// and for real plans the split-step factors, which start at SplitTableOffset(points).
size_t TwiddleTableSize(int32_t points, bool real);
size_t SplitTableOffset(int32_t points);
void FillTables(double* table, int32_t points, bool real, bool inverse);

// Twiddles of a complex stage of `points` values: 2 * points doubles.
void FillTwiddles(double* table, int32_t points);
// Split-step factors of a real transform of n samples: 2 * max(1, n / 4) doubles, entry k
// (1 <= k < n / 4) prepared for the forward or the inverse split.
void FillSplitTwiddles(double* table, int32_t n, bool inverse);

// The forward kernels take the number of leading input values that may be nonzero; from there
// on the input is +0.0 (both parts of a complex value), and the first pass skips reading it.
// The result has the bits of the transform of the whole input.
constexpr int32_t kAllNonzero = INT32_MAX;

// Y[k] = sum_j conj(x[j]) exp(-2 pi i j k / n) for n complex values; scratch holds 2n doubles.
void ForwardComplex(KernelPath path, const double* input, double* output, double* scratch, int32_t n,
                    const double* twiddles, int32_t nonzero = kAllNonzero);
// Half spectrum (n / 2 + 1 bins) of n real samples; scratch holds n doubles.
void ForwardReal(KernelPath path, const double* input, double* output, double* scratch, int32_t n,
                 const double* twiddles, const double* split_twiddles, int32_t nonzero = kAllNonzero);
// n real samples from the half spectrum (bins 0 .. n / 2), unnormalised; scratch holds n doubles.
void InverseReal(KernelPath path, const double* input, double* output, double* scratch, int32_t n,
                 const double* twiddles, const double* split_twiddles);

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUENRA3_FFT_HAVE_AVX2_PATH 1
void ForwardComplexAvx2(const double* input, double* output, double* scratch, int32_t n, const double* twiddles,
                        int32_t nonzero);
void ForwardRealAvx2(const double* input, double* output, double* scratch, int32_t n, const double* twiddles,
                     const double* split_twiddles, int32_t nonzero);
void InverseRealAvx2(const double* input, double* output, double* scratch, int32_t n, const double* twiddles,
                     const double* split_twiddles);
#endif

}  // namespace quenra3::fft_kernel
