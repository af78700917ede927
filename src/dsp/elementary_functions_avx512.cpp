// The elementary functions with eight doubles per AVX-512 register (AVX-512F only, no fused
// multiply-add), chosen at run time on x86-64 processors that have it. The same kernels as the
// scalar, SSE2 and AVX2 forms, so the same bits: comparisons give mask registers, and
// selections blend by them.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC target("avx512f")
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/elementary_batch_impl.h"

namespace quenra3::elementary {
namespace {

struct Avx512Ops {
  using D = __m512d;
  using I = __m512i;
  using M = __mmask8;
  static constexpr size_t kWidth = 8;
  static constexpr M kAllLanes = 0xFF;
  static D Load(const double* p) { return _mm512_loadu_pd(p); }
  static void Store(double* p, D v) { _mm512_storeu_pd(p, v); }
  static D Set(double v) { return _mm512_set1_pd(v); }
  static D Add(D a, D b) { return _mm512_add_pd(a, b); }
  static D Sub(D a, D b) { return _mm512_sub_pd(a, b); }
  static D Mul(D a, D b) { return _mm512_mul_pd(a, b); }
  static D Div(D a, D b) { return _mm512_div_pd(a, b); }
  // As the SSE2 and AVX2 forms: the second operand when the comparison fails (NaN). The
  // zero-masked forms with every lane set are the plain instructions; the unmasked intrinsics
  // of some compilers merge into an undefined register, which draws false warnings.
  static D Min(D a, D b) { return _mm512_maskz_min_pd(kAllLanes, a, b); }
  static D Max(D a, D b) { return _mm512_maskz_max_pd(kAllLanes, a, b); }
  static M Less(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static M Equal(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
  static M And(M a, M b) { return static_cast<M>(a & b); }
  static bool Any(M m) { return m != 0; }
  static D Select(M m, D a, D b) { return _mm512_mask_blend_pd(m, b, a); }
  static I Bits(D v) { return _mm512_castpd_si512(v); }
  static D FromBits(I v) { return _mm512_castsi512_pd(v); }
  static I Int(uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }
  static I AddInt(I a, uint64_t b) { return _mm512_add_epi64(a, Int(b)); }
  static I SubInt(I a, I b) { return _mm512_sub_epi64(a, b); }
  static I AndInt(I a, uint64_t b) { return _mm512_and_si512(a, Int(b)); }
  static I ShiftRight(I a, int n) { return _mm512_maskz_srli_epi64(kAllLanes, a, static_cast<unsigned>(n)); }
  static I ShiftLeft(I a, int n) { return _mm512_maskz_slli_epi64(kAllLanes, a, static_cast<unsigned>(n)); }
  static M LowBitSet(I a) { return _mm512_test_epi64_mask(a, Int(1)); }
  // The exclusive or of the integer lanes (the double form needs AVX-512DQ).
  static D FlipSign(D v, I q) { return FromBits(_mm512_xor_si512(Bits(v), ShiftLeft(AndInt(q, 2), 62))); }
};

}  // namespace

size_t MapAvx512(Function f, const double* x, double* out, size_t n) { return Map<Avx512Ops>(f, x, out, n); }

size_t MapSinCosAvx512(const double* x, double* sine, double* cosine, size_t n) {
  return MapSinCos<Avx512Ops>(x, sine, cosine, n);
}

}  // namespace quenra3::elementary

#if defined(__clang__)
#pragma clang attribute pop
#endif
#endif
