// The FFT passes with two complex values per AVX register (no fused multiply-add), selected at
// run time on x86-64 processors that have AVX2. Every value goes through the same operations
// as in the SSE2 passes, so the two paths agree bit for bit.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#if defined(__clang__)
// clang has no "GCC target" pragma: the same target for every function from here on.
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

#include <immintrin.h>

#include "dsp/fft_kernel.h"
#include "dsp/fft_kernel_impl.h"

namespace quenra3::fft_kernel {
namespace {

struct Avx {
  using Vec = __m256d;
  static constexpr size_t kWidth = 2;

  static Vec Load(const double* p) { return _mm256_loadu_pd(p); }
  static void Store(double* p, Vec v) { _mm256_storeu_pd(p, v); }
  static Vec LoadShared(const double* p) { return _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(p)); }
  static Vec Add(Vec a, Vec b) { return _mm256_add_pd(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm256_sub_pd(a, b); }
  static Vec Mul(Vec a, Vec b) { return _mm256_mul_pd(a, b); }
  static Vec Scalar(double v) { return _mm256_set1_pd(v); }
  static Vec Swap(Vec v) { return _mm256_permute_pd(v, 0x5); }
  static Vec Real(Vec v) { return _mm256_unpacklo_pd(v, v); }
  static Vec Imag(Vec v) { return _mm256_unpackhi_pd(v, v); }
  static Vec NegateReal(Vec v) { return _mm256_xor_pd(v, _mm256_set_pd(0.0, -0.0, 0.0, -0.0)); }
  static Vec NegateImag(Vec v) { return _mm256_xor_pd(v, _mm256_set_pd(-0.0, 0.0, -0.0, 0.0)); }
  // The two complex values of v in the opposite order.
  static Vec Reverse(Vec v) { return _mm256_permute2f128_pd(v, v, 0x01); }
};

struct AvxKernels {
  using Ops = Avx;

  // Stride 1: butterflies of groups p and p + 1 share a register; their outputs are
  // transposed on the way out. Groups 0 and 1 run one at a time like the SSE2 pass does.
  template <bool kInverse, bool kConjugateInput, bool kSplit>
  static void FirstPassGroups(const double* src, double* dst, size_t quarter, const double* table, size_t live) {
    FirstPassGroup<kInverse, kConjugateInput, false, kSplit>(src, dst, quarter, 0, table);
    const size_t vector_start = quarter < 4 ? quarter : 2;
    for (size_t p = 1; p < vector_start; ++p) {
      FirstPassGroup<kInverse, kConjugateInput, true, kSplit>(src, dst, quarter, p, table);
    }
    const size_t span = 2 * quarter;
    constexpr size_t kStep = FirstPassTwiddleSize(kSplit);
    // w steps over the table one pair of groups at a time.
    const double* w = table + FirstPassEntry<kSplit>(vector_start, 1);
    ForGroupsByLiveInputs(vector_start, quarter, live, 2, [&]<int kLive>(size_t p) {
      const auto r = FirstPassButterfly<Avx, kInverse, kConjugateInput, kLive>(src + 2 * p, span);
      const __m256d y1 = FirstPassTwiddle<Avx, kInverse, kSplit>(r.y1, w);
      const __m256d y2 = FirstPassTwiddle<Avx, kInverse, kSplit>(r.y2, w + kStep);
      const __m256d y3 = FirstPassTwiddle<Avx, kInverse, kSplit>(r.y3, w + 2 * kStep);
      double* out = dst + 8 * p;
      Avx::Store(out, _mm256_permute2f128_pd(r.y0, y1, 0x20));
      Avx::Store(out + 4, _mm256_permute2f128_pd(y2, y3, 0x20));
      Avx::Store(out + 8, _mm256_permute2f128_pd(r.y0, y1, 0x31));
      Avx::Store(out + 12, _mm256_permute2f128_pd(y2, y3, 0x31));
      w += 3 * kStep;
    });
  }

  // Pairs (k, k + 1) with (m - 1, m), m = half - k, while both stay below the middle.
  template <bool kInverse>
  static void SplitPairs(const double* s, double* z, size_t half, const double* split_twiddles) {
    using C = Complex<Avx>;
    size_t k = 1;
    for (; 2 * k + 2 < half; k += 2) {
      const size_t m = half - k;
      const __m256d a = Avx::Load(s + 2 * k);
      const __m256d b = C::Conjugate(Avx::Reverse(Avx::Load(s + 2 * (m - 1))));
      const __m256d g = Avx::Load(split_twiddles + 2 * k);
      __m256d low;
      __m256d high;
      if (kInverse) {
        SplitInversePair<Avx>(a, b, g, low, high);
      } else {
        SplitForwardPair<Avx>(a, b, g, low, high);
      }
      Avx::Store(z + 2 * k, low);
      Avx::Store(z + 2 * (m - 1), Avx::Reverse(high));
    }
    SplitPairsOneByOne<kInverse>(s, z, k, half, split_twiddles);
  }

  static void SplitForwardPairs(double* z, size_t half, const double* split_twiddles) {
    SplitPairs<false>(z, z, half, split_twiddles);
  }
  static void SplitInversePairs(const double* s, double* z, size_t half, const double* split_twiddles) {
    SplitPairs<true>(s, z, half, split_twiddles);
  }
};

}  // namespace

void ForwardComplexAvx2(const double* input, double* output, double* scratch, int32_t n, const double* twiddles,
                        int32_t nonzero) {
  ForwardComplexWith<AvxKernels>(input, output, scratch, n, twiddles, nonzero);
}

void ForwardRealAvx2(const double* input, double* output, double* scratch, int32_t n, const double* twiddles,
                     const double* split_twiddles, int32_t nonzero) {
  ForwardRealWith<AvxKernels>(input, output, scratch, n, twiddles, split_twiddles, nonzero);
}

void InverseRealAvx2(const double* input, double* output, double* scratch, int32_t n, const double* twiddles,
                     const double* split_twiddles) {
  InverseRealWith<AvxKernels>(input, output, scratch, n, twiddles, split_twiddles);
}

}  // namespace quenra3::fft_kernel
#if defined(__clang__)
#pragma clang attribute pop
#endif
#endif
