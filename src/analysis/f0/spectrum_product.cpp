#include "analysis/f0/spectrum_product.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenra3 {

void MultiplySpectra(const ComplexValue* a, const ComplexValue* b, ComplexValue* out, int32_t bins) {
#if defined(__SSE2__)
  // One bin per register: (a.re b.re, a.re b.im) + (-(a.im b.im), a.im b.re); adding the
  // negated product is the subtraction.
  const __m128d negate_low = _mm_set_pd(0.0, -0.0);
  for (int32_t k = 0; k < bins; ++k) {
    const __m128d x = _mm_loadu_pd(&a[k].re);
    const __m128d y = _mm_loadu_pd(&b[k].re);
    const __m128d real_terms = _mm_mul_pd(_mm_unpacklo_pd(x, x), y);
    const __m128d imag_terms = _mm_mul_pd(_mm_unpackhi_pd(x, x), _mm_shuffle_pd(y, y, 1));
    _mm_storeu_pd(&out[k].re, _mm_add_pd(real_terms, _mm_xor_pd(imag_terms, negate_low)));
  }
#else
  for (int32_t k = 0; k < bins; ++k) {
    const double re = a[k].re * b[k].re - a[k].im * b[k].im;
    const double im = a[k].re * b[k].im + a[k].im * b[k].re;
    out[k] = {re, im};
  }
#endif
}

}  // namespace quenra3
