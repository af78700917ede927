// The scalar elementary functions, the SSE2 lanes and the choice of the batch path.
#include "dsp/elementary_functions.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/elementary_batch_impl.h"
#include "dsp/processor_features.h"

namespace quenra3 {

namespace elementary {
namespace {

// Two doubles per register.
struct Sse2Ops {
  using D = __m128d;
  using I = __m128i;
  using M = __m128d;
  // Batch loops step by this count and the huge-argument path sizes its arrays with it, so it must
  // equal the doubles that Load and Store move.
  static constexpr size_t kWidth = 2;
  // Unaligned access, since a span promises no more than the alignment of a double.
  static D Load(const double* p) { return _mm_loadu_pd(p); }
  static void Store(double* p, D v) { _mm_storeu_pd(p, v); }
  static D Set(double v) { return _mm_set1_pd(v); }
  static D Add(D a, D b) { return _mm_add_pd(a, b); }
  static D Sub(D a, D b) { return _mm_sub_pd(a, b); }
  static D Mul(D a, D b) { return _mm_mul_pd(a, b); }
  static D Div(D a, D b) { return _mm_div_pd(a, b); }
  // Gives b when either operand is NaN, so operand order matters: ExpScaled passes x second to let
  // NaN through its clamp.
  static D Min(D a, D b) { return _mm_min_pd(a, b); }
  static D Max(D a, D b) { return _mm_max_pd(a, b); }
  // False for NaN, which is how Special sends NaN arguments to its edge values.
  static M Less(D a, D b) { return _mm_cmplt_pd(a, b); }
  static M Equal(D a, D b) { return _mm_cmpeq_pd(a, b); }
  static M And(M a, M b) { return _mm_and_pd(a, b); }
  static bool Any(M m) { return _mm_movemask_pd(m) != 0; }
  // Mixes bit by bit, so each lane of m must be all ones or all zeros, as the comparisons and
  // LowBitSet make it.
  static D Select(M m, D a, D b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
  static I Bits(D v) { return _mm_castpd_si128(v); }
  static D FromBits(I v) { return _mm_castsi128_pd(v); }
  static I Int(uint64_t v) { return _mm_set1_epi64x(static_cast<long long>(v)); }
  static I AddInt(I a, uint64_t b) { return _mm_add_epi64(a, Int(b)); }
  static I SubInt(I a, I b) { return _mm_sub_epi64(a, b); }
  static I AndInt(I a, uint64_t b) { return _mm_and_si128(a, Int(b)); }
  static I ShiftRight(I a, int n) { return _mm_srli_epi64(a, n); }
  static I ShiftLeft(I a, int n) { return _mm_slli_epi64(a, n); }
  // Bit 0 of each lane spread over the lane: moved to bit 63, then copied down by an
  // arithmetic shift of the upper half and a shuffle.
  static M LowBitSet(I a) {
    // SSE2 has no 64-bit arithmetic right shift, hence the detour. A lane of 5 becomes
    // 0x8000000000000000, then 0xFFFFFFFF in the upper half, which the shuffle copies to the
    // lower; a lane of 6 stays zero.
    const I high = _mm_srai_epi32(_mm_slli_epi64(a, 63), 31);
    return _mm_castsi128_pd(_mm_shuffle_epi32(high, _MM_SHUFFLE(3, 3, 1, 1)));
  }
  // Bit 1 of q lands on the sign bit: q = 2 or 3 negates v, q = 0 or 1 leaves it.
  static D FlipSign(D v, I q) { return _mm_xor_pd(v, FromBits(ShiftLeft(AndInt(q, 2), 62))); }
};

using Scalar = Kernels<ScalarOps>;

// Runs from the widest registers to single values, each stage starting where the one before
// stopped. With all paths enabled, n = 23 splits into 16 by AVX-512, 4 by AVX2, 2 by SSE2 and 1
// scalar.
void MapAll(Function f, std::span<const double> x, std::span<double> out) {
  // The shorter span sets the count; values of out past it stay untouched.
  const size_t n = x.size() < out.size() ? x.size() : out.size();
  size_t done = 0;
#ifdef QUENRA3_ELEMENTARY_HAVE_AVX2
  if (Avx2PathEnabled()) {
    if (Avx512PathEnabled()) done = MapAvx512(f, x.data(), out.data(), n);
    done += MapAvx2(f, x.data() + done, out.data() + done, n - done);
  }
#endif
  // Takes the whole input when the wider paths are off, as done is then still 0.
  done += Map<Sse2Ops>(f, x.data() + done, out.data() + done, n - done);
  // At most one value is left here, and the shared kernels give it the same bits as a lane would.
  for (size_t i = done; i < n; ++i) out[i] = Evaluate<ScalarOps>(f, x[i]);
}

}  // namespace

}  // namespace elementary

using elementary::Function;
using elementary::Scalar;

// Computes the cosine as well and drops it; SinCos costs one evaluation where both are wanted.
double Sin(double x) {
  double s, c;
  Scalar::SinCos(x, s, c);
  return s;
}
double Cos(double x) {
  double s, c;
  Scalar::SinCos(x, s, c);
  return c;
}
void SinCos(double x, double& sine, double& cosine) { Scalar::SinCos(x, sine, cosine); }
double Exp(double x) { return Scalar::Exp(x); }
double Exp2(double y) { return Scalar::Exp2(y); }
double Exp10(double y) { return Scalar::Exp10(y); }
double Log(double x) { return Scalar::Log(x); }
double Log2(double x) { return Scalar::Log2(x); }
double Log10(double x) { return Scalar::Log10(x); }

// Each register is loaded before its results are stored at the same indices, which is what permits
// out to be x. If out began a little later inside x, results would be read back as arguments.
void Sin(std::span<const double> x, std::span<double> out) { elementary::MapAll(Function::kSin, x, out); }
void Cos(std::span<const double> x, std::span<double> out) { elementary::MapAll(Function::kCos, x, out); }
void Exp(std::span<const double> x, std::span<double> out) { elementary::MapAll(Function::kExp, x, out); }
void Exp10(std::span<const double> x, std::span<double> out) { elementary::MapAll(Function::kExp10, x, out); }
void Log(std::span<const double> x, std::span<double> out) { elementary::MapAll(Function::kLog, x, out); }

// One argument reduction serves both outputs. The shortest of the three spans limits the count.
void SinCos(std::span<const double> x, std::span<double> sine, std::span<double> cosine) {
  size_t n = x.size() < sine.size() ? x.size() : sine.size();
  n = n < cosine.size() ? n : cosine.size();
  size_t done = 0;
#ifdef QUENRA3_ELEMENTARY_HAVE_AVX2
  if (Avx2PathEnabled()) {
    if (Avx512PathEnabled()) done = elementary::MapSinCosAvx512(x.data(), sine.data(), cosine.data(), n);
    // All three pointers advance by done together, keeping results at the index of their argument.
    done += elementary::MapSinCosAvx2(x.data() + done, sine.data() + done, cosine.data() + done, n - done);
  }
#endif
  done += elementary::MapSinCos<elementary::Sse2Ops>(x.data() + done, sine.data() + done, cosine.data() + done,
                                                     n - done);
  for (size_t i = done; i < n; ++i) Scalar::SinCos(x[i], sine[i], cosine[i]);
}

}  // namespace quenra3
