#include "dsp/spectrum_product.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#include "dsp/processor_features.h"
#define QUENRA3_SPECTRUM_PRODUCT_HAVE_AVX2 1
#endif

namespace quenra3 {

namespace {

#ifdef QUENRA3_SPECTRUM_PRODUCT_HAVE_AVX2
// The first bins in pairs, two bins per AVX register: the real parts' differences and the
// imaginary parts' sums side by side, then blended. Returns how many bins it wrote.
__attribute__((target("avx2"))) int32_t MultiplyPairsAvx2(const ComplexValue* a, const ComplexValue* b,
                                                          ComplexValue* out, int32_t bins) {
  int32_t k = 0;
  for (; k + 2 <= bins; k += 2) {
    const __m256d x = _mm256_loadu_pd(&a[k].re);
    const __m256d y = _mm256_loadu_pd(&b[k].re);
    const __m256d by_re = _mm256_mul_pd(_mm256_movedup_pd(x), y);                               // ar*br ar*bi
    const __m256d by_im = _mm256_mul_pd(_mm256_permute_pd(x, 0xF), _mm256_permute_pd(y, 0x5));  // ai*bi ai*br
    const __m256d differences = _mm256_sub_pd(by_re, by_im);                                     // ar*br - ai*bi
    const __m256d sums = _mm256_add_pd(by_re, by_im);                                            // ar*bi + ai*br
    _mm256_storeu_pd(&out[k].re, _mm256_blend_pd(differences, sums, 0xA));
  }
  return k;
}
#endif

}  // namespace

void MultiplySpectra(const ComplexValue* a, const ComplexValue* b, ComplexValue* out, int32_t bins) {
  int32_t k = 0;
#ifdef QUENRA3_SPECTRUM_PRODUCT_HAVE_AVX2
  if (Avx2PathEnabled()) k = MultiplyPairsAvx2(a, b, out, bins);
#endif
#if defined(__SSE2__)
  // One bin per register: (a.re b.re, a.re b.im) + (-(a.im b.im), a.im b.re); adding the
  // negated product is the subtraction.
  const __m128d negate_low = _mm_set_pd(0.0, -0.0);
  for (; k < bins; ++k) {
    const __m128d x = _mm_loadu_pd(&a[k].re);
    const __m128d y = _mm_loadu_pd(&b[k].re);
    const __m128d real_terms = _mm_mul_pd(_mm_unpacklo_pd(x, x), y);
    const __m128d imag_terms = _mm_mul_pd(_mm_unpackhi_pd(x, x), _mm_shuffle_pd(y, y, 1));
    _mm_storeu_pd(&out[k].re, _mm_add_pd(real_terms, _mm_xor_pd(imag_terms, negate_low)));
  }
#else
  for (; k < bins; ++k) {
    const double re = a[k].re * b[k].re - a[k].im * b[k].im;
    const double im = a[k].re * b[k].im + a[k].im * b[k].re;
    out[k] = {re, im};
  }
#endif
}

}  // namespace quenra3
