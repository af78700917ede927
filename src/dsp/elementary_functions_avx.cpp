// The elementary functions with four doubles per AVX register (integer lane work in AVX2, no
// fused multiply-add), chosen at run time on x86-64 processors that have AVX2. The same
// kernels as the scalar and SSE2 forms, so the same bits.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/elementary_batch_impl.h"

namespace quenra3::elementary {
namespace {

// The operations Kernels asks for, on four lanes. Operand order and NaN results must match the
// other lane types, or the batch results would depend on the processor.
struct AvxOps {
  using D = __m256d;
  using I = __m256i;
  using M = __m256d;
  static constexpr size_t kWidth = 4;
  static D Load(const double* p) { return _mm256_loadu_pd(p); }
  static void Store(double* p, D v) { _mm256_storeu_pd(p, v); }
  static D Set(double v) { return _mm256_set1_pd(v); }
  static D Add(D a, D b) { return _mm256_add_pd(a, b); }
  static D Sub(D a, D b) { return _mm256_sub_pd(a, b); }
  static D Mul(D a, D b) { return _mm256_mul_pd(a, b); }
  static D Div(D a, D b) { return _mm256_div_pd(a, b); }
  // As in SSE2, b comes back when either operand is NaN.
  static D Min(D a, D b) { return _mm256_min_pd(a, b); }
  static D Max(D a, D b) { return _mm256_max_pd(a, b); }
  // The ordered predicate is false for NaN, so NaN lanes never count as huge arguments in SinCos.
  static M Less(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static M Equal(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  static M And(M a, M b) { return _mm256_and_pd(a, b); }
  static bool Any(M m) { return _mm256_movemask_pd(m) != 0; }
  // The blend takes its second operand where the mask's top bit is set, hence b before a.
  static D Select(M m, D a, D b) { return _mm256_blendv_pd(b, a, m); }
  static I Bits(D v) { return _mm256_castpd_si256(v); }
  static D FromBits(I v) { return _mm256_castsi256_pd(v); }
  static I Int(uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
  static I AddInt(I a, uint64_t b) { return _mm256_add_epi64(a, Int(b)); }
  static I SubInt(I a, I b) { return _mm256_sub_epi64(a, b); }
  static I AndInt(I a, uint64_t b) { return _mm256_and_si256(a, Int(b)); }
  static I ShiftRight(I a, int n) { return _mm256_srli_epi64(a, n); }
  static I ShiftLeft(I a, int n) { return _mm256_slli_epi64(a, n); }
  // AVX2 can compare 64-bit lanes directly: 5 masks to 1 and gives all ones, 6 masks to 0 and
  // gives zeros.
  static M LowBitSet(I a) { return _mm256_castsi256_pd(_mm256_cmpeq_epi64(AndInt(a, 1), Int(1))); }
  // The shift by 62 carries bit 1 of q to the sign bit and leaves the other bits zero, so the
  // magnitude of v is kept.
  static D FlipSign(D v, I q) { return _mm256_xor_pd(v, FromBits(ShiftLeft(AndInt(q, 2), 62))); }
};

}  // namespace

// Call only where Avx2PathEnabled holds, as this code is built with AVX2 instructions. For n = 7
// it writes four values and returns 4, leaving three to the caller.
size_t MapAvx2(Function f, const double* x, double* out, size_t n) { return Map<AvxOps>(f, x, out, n); }

// Same precondition and return value; both outputs need room for the values it reports.
size_t MapSinCosAvx2(const double* x, double* sine, double* cosine, size_t n) {
  return MapSinCos<AvxOps>(x, sine, cosine, n);
}

}  // namespace quenra3::elementary

#if defined(__clang__)
#pragma clang attribute pop
#endif
#endif
