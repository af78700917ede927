// The FFT passes, written once over a vector type that holds one (SSE2) or two (AVX)
// complex values. Both instantiations perform the same IEEE operations on every value in the
// same order, so their results are bit-identical. Everything here has internal linkage: each
// translation unit that includes this header gets its own copy, compiled for its own target.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace quenra3::fft_kernel {
namespace {

// One complex value per register.
struct Sse2 {
  using Vec = __m128d;
  static constexpr size_t kWidth = 1;

  static Vec Load(const double* p) { return _mm_loadu_pd(p); }
  static void Store(double* p, Vec v) { _mm_storeu_pd(p, v); }
  // A twiddle factor applied to every value of the register.
  static Vec LoadShared(const double* p) { return _mm_loadu_pd(p); }
  static Vec Add(Vec a, Vec b) { return _mm_add_pd(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm_sub_pd(a, b); }
  static Vec Mul(Vec a, Vec b) { return _mm_mul_pd(a, b); }
  static Vec Scalar(double v) { return _mm_set1_pd(v); }
  static Vec Swap(Vec v) { return _mm_shuffle_pd(v, v, 1); }
  static Vec Real(Vec v) { return _mm_unpacklo_pd(v, v); }
  static Vec Imag(Vec v) { return _mm_unpackhi_pd(v, v); }
  static Vec NegateReal(Vec v) { return _mm_xor_pd(v, _mm_set_pd(0.0, -0.0)); }
  static Vec NegateImag(Vec v) { return _mm_xor_pd(v, _mm_set_pd(-0.0, 0.0)); }
};

template <class Ops>
struct Complex {
  using Vec = typename Ops::Vec;
  static Vec Conjugate(Vec v) { return Ops::NegateImag(v); }
  // i * (x + iy) = -y + ix.
  static Vec TimesI(Vec v) { return Ops::NegateReal(Ops::Swap(v)); }
  // a * w = (ar wr + ai (-wi), ai wr + ar wi) and a * conj(w) = (ar wr + ai wi, ai wr + ar (-wi))
  // from w's real part repeated over the register and its signed imaginary parts: (-wi, wi)
  // for w, (wi, -wi) for conj(w). ai (-wi) is -(ai wi) exactly, so these are the products
  // a wr - ai wi and a wr + ai wi term for term.
  static Vec MultiplyParts(Vec a, Vec real, Vec signed_imag) {
    return Ops::Add(Ops::Mul(a, real), Ops::Mul(Ops::Swap(a), signed_imag));
  }
  template <bool kInverse>
  static Vec SignedImag(Vec w) {
    return kInverse ? Ops::NegateImag(Ops::Imag(w)) : Ops::NegateReal(Ops::Imag(w));
  }
  // a * w (forward) or a * conj(w) (inverse).
  template <bool kInverse>
  static Vec Twiddle(Vec a, Vec w) {
    return MultiplyParts(a, Ops::Real(w), SignedImag<kInverse>(w));
  }
  template <bool kConjugate>
  static Vec LoadInput(const double* p) {
    return kConjugate ? Conjugate(Ops::Load(p)) : Ops::Load(p);
  }
  // The input at p, or when it is known to be +0.0 (kLoad false) the value its load gives,
  // without reading it. The butterflies then add and subtract a constant, which the compiler
  // folds only where that gives the same bits (x - +0 is x; x + +0 is not, for x = -0).
  template <bool kConjugate, bool kLoad>
  static Vec LoadInputOrZero(const double* p) {
    if (kLoad) return LoadInput<kConjugate>(p);
    return kConjugate ? Conjugate(Ops::Scalar(0.0)) : Ops::Scalar(0.0);
  }
};

// The four outputs of a radix-4 decimation-in-frequency butterfly before the twiddles.
template <class Ops>
struct Butterfly4 {
  typename Ops::Vec y0, y1, y2, y3;
};

template <class Ops, bool kInverse>
Butterfly4<Ops> Radix4Butterfly(typename Ops::Vec a, typename Ops::Vec b, typename Ops::Vec c,
                                typename Ops::Vec d) {
  using C = Complex<Ops>;
  const auto apc = Ops::Add(a, c);
  const auto amc = Ops::Sub(a, c);
  const auto bpd = Ops::Add(b, d);
  const auto jbmd = C::TimesI(Ops::Sub(b, d));
  Butterfly4<Ops> r;
  r.y0 = Ops::Add(apc, bpd);
  r.y1 = kInverse ? Ops::Add(amc, jbmd) : Ops::Sub(amc, jbmd);
  r.y2 = Ops::Sub(apc, bpd);
  r.y3 = kInverse ? Ops::Sub(amc, jbmd) : Ops::Add(amc, jbmd);
  return r;
}

// The parts of twiddle w = (wr, wi) that Complex::MultiplyParts takes: (wr, wr) to `real`, the
// signed imaginary parts for the plan's direction to `imag`.
inline void PutTwiddleParts(double* real, double* imag, const double* w, bool inverse) {
  real[0] = w[0];
  real[1] = w[0];
  imag[0] = inverse ? w[1] : -w[1];
  imag[1] = inverse ? -w[1] : w[1];
}

// The passes after the first read their twiddles from tables laid out for them, one after the
// other in pass order, already split into the parts Complex::MultiplyParts takes: for each
// group p of a pass and r = 1 .. 3 with w = W^(r p stride), (wr, wr) then w's signed
// imaginary parts for the plan's direction. Ops::LoadShared of a pair gives a part with no
// shuffles, and a pass reads its twiddles in order instead of at three strides of the table.
inline size_t PassTableEntry(size_t p, size_t r) { return 12 * p + 4 * (r - 1); }
inline size_t PassTableSize(int32_t length) { return PassTableEntry(static_cast<size_t>(length / 4), 1); }

// Butterflies of one group p for every q of the stride, Ops::kWidth values at a time. Group 0
// has unit twiddles and skips them. kStride, when not 0, is the stride known at compile time,
// which lets the short inner loops of the early passes unroll.
template <class Ops, bool kInverse, bool kConjugateInput, bool kTwiddle, size_t kStride = 0>
void Radix4Group(const double* in, double* out, size_t stride, size_t quarter, size_t p, const double* pass_table) {
  using C = Complex<Ops>;
  using Vec = typename Ops::Vec;
  const size_t s = kStride != 0 ? kStride : stride;
  Vec real[3] = {Ops::Scalar(0.0), Ops::Scalar(0.0), Ops::Scalar(0.0)};
  Vec imag[3] = {real[0], real[0], real[0]};
  if (kTwiddle) {
    for (size_t r = 0; r < 3; ++r) {
      real[r] = Ops::LoadShared(pass_table + PassTableEntry(p, r + 1));
      imag[r] = Ops::LoadShared(pass_table + PassTableEntry(p, r + 1) + 2);
    }
  }
  const size_t span = 2 * s * quarter;
  for (size_t q = 0; q < 2 * s; q += 2 * Ops::kWidth) {
    const auto r = Radix4Butterfly<Ops, kInverse>(
        C::template LoadInput<kConjugateInput>(in + q), C::template LoadInput<kConjugateInput>(in + q + span),
        C::template LoadInput<kConjugateInput>(in + q + 2 * span),
        C::template LoadInput<kConjugateInput>(in + q + 3 * span));
    Ops::Store(out + q, r.y0);
    if (kTwiddle) {
      Ops::Store(out + q + 2 * s, C::MultiplyParts(r.y1, real[0], imag[0]));
      Ops::Store(out + q + 4 * s, C::MultiplyParts(r.y2, real[1], imag[1]));
      Ops::Store(out + q + 6 * s, C::MultiplyParts(r.y3, real[2], imag[2]));
    } else {
      Ops::Store(out + q + 2 * s, r.y1);
      Ops::Store(out + q + 4 * s, r.y2);
      Ops::Store(out + q + 6 * s, r.y3);
    }
  }
}

template <class Ops, bool kInverse, bool kConjugateInput, size_t kStride>
void Radix4Groups(const double* x, double* y, size_t s, size_t quarter, const double* pass_table) {
  Radix4Group<Ops, kInverse, kConjugateInput, false, kStride>(x, y, s, quarter, 0, pass_table);
  for (size_t p = 1; p < quarter; ++p) {
    Radix4Group<Ops, kInverse, kConjugateInput, true, kStride>(x + 2 * s * p, y + 8 * s * p, s, quarter, p,
                                                               pass_table);
  }
}

// One radix-4 pass over sub-transforms of length `length` interleaved at stride `stride`:
// reads x, writes y in autosort order, with twiddles from the pass's table (unused when the
// pass has only group 0). Needs stride >= Ops::kWidth.
template <class Ops, bool kInverse, bool kConjugateInput>
void Radix4Pass(const double* x, double* y, int32_t length, int32_t stride, const double* pass_table) {
  const size_t s = static_cast<size_t>(stride);
  const size_t quarter = static_cast<size_t>(length / 4);
  if (s == 1 && Ops::kWidth == 1) {
    Radix4Groups<Ops, kInverse, kConjugateInput, 1>(x, y, s, quarter, pass_table);
  } else if (s == 4) {
    Radix4Groups<Ops, kInverse, kConjugateInput, 4>(x, y, s, quarter, pass_table);
  } else {
    Radix4Groups<Ops, kInverse, kConjugateInput, 0>(x, y, s, quarter, pass_table);
  }
}

// The first pass (stride 1) reads its twiddles from a copy laid out for it. Up to
// kSplitFirstPassLimit points the copy is already split into the parts Complex::MultiplyParts
// takes: for each pair of groups (p, p + 1) and each r = 1 .. 3 with w = W^(r p),
// w' = W^(r (p + 1)): (wr, wr, w'r, w'r), then the signed imaginary parts of w and w' for the
// plan's direction, so that one load gives a part for one group (SSE2) or both (AVX). Beyond
// it, where the pass is bound by memory traffic rather than by shuffles, the copy is compact,
// (wr, wi, w'r, w'i), half the size, and the parts are split in registers. Either way the pass
// reads its twiddles in order instead of walking the whole table at three strides.
constexpr int32_t kSplitFirstPassLimit = 32768;

inline bool SplitFirstPassTable(int32_t points) { return points <= kSplitFirstPassLimit; }

// Doubles per twiddle (r) of a pair of groups.
constexpr size_t FirstPassTwiddleSize(bool split) { return split ? 8 : 4; }

inline size_t FirstPassTableSize(int32_t points) {
  return points >= 8 ? 3 * FirstPassTwiddleSize(SplitFirstPassTable(points)) * static_cast<size_t>(points / 8) : 0;
}

// Twiddle W^(r p): its real parts (split) or its pair (compact).
template <bool kSplit>
size_t FirstPassEntry(size_t p, size_t r) {
  return ((p / 2) * 3 + r - 1) * FirstPassTwiddleSize(kSplit) + (p % 2) * 2;
}

inline void FillFirstPassTable(double* table, const double* twiddles, int32_t points, bool inverse) {
  if (points < 8) return;
  const bool split = SplitFirstPassTable(points);
  for (size_t p = 0; p < static_cast<size_t>(points / 4); ++p) {
    for (size_t r = 1; r <= 3; ++r) {
      const double* w = twiddles + 2 * r * p;
      if (split) {
        double* entry = table + FirstPassEntry<true>(p, r);
        PutTwiddleParts(entry, entry + 4, w, inverse);
      } else {
        double* entry = table + FirstPassEntry<false>(p, r);
        entry[0] = w[0];
        entry[1] = w[1];
      }
    }
  }
}

// The parts of the first pass's twiddle at `entry` (see FirstPassEntry).
template <class Ops, bool kInverse, bool kSplit>
void FirstPassTwiddleParts(const double* entry, typename Ops::Vec& real, typename Ops::Vec& imag) {
  if (kSplit) {
    real = Ops::Load(entry);
    imag = Ops::Load(entry + 4);
  } else {
    const auto w = Ops::Load(entry);
    real = Ops::Real(w);
    imag = Complex<Ops>::template SignedImag<kInverse>(w);
  }
}

// a times the first pass's twiddle at `entry`.
template <class Ops, bool kInverse, bool kSplit>
typename Ops::Vec FirstPassTwiddle(typename Ops::Vec a, const double* entry) {
  typename Ops::Vec real;
  typename Ops::Vec imag;
  FirstPassTwiddleParts<Ops, kInverse, kSplit>(entry, real, imag);
  return Complex<Ops>::MultiplyParts(a, real, imag);
}

// The first-pass butterfly of group p reads inputs p + r quarter, r = 0 .. 3. When only the
// first `live` inputs may be nonzero (the rest are +0.0), the butterflies of a group read the
// kLive = number of r with p + r quarter < live leading ones and take the others as +0.0.
// Groups p < GroupsWithLiveInput(k, ...) have more than k such inputs.
inline size_t GroupsWithLiveInput(size_t k, size_t quarter, size_t live) {
  const size_t offset = k * quarter;
  return live <= offset ? 0 : (live - offset < quarter ? live - offset : quarter);
}

// body.template operator()<kLive>(p) for p = first, first + step, .. below quarter, kLive the
// number of inputs of group p that may be nonzero (for a vector of groups p .. p + step - 1,
// that of its first, the largest).
template <class Body>
void ForGroupsByLiveInputs(size_t first, size_t quarter, size_t live, size_t step, Body&& body) {
  size_t p = first;
  const auto run = [&]<int kLive>(size_t end) {
    for (; p < end; p += step) body.template operator()<kLive>(p);
  };
  run.template operator()<4>(GroupsWithLiveInput(3, quarter, live));
  run.template operator()<3>(GroupsWithLiveInput(2, quarter, live));
  run.template operator()<2>(GroupsWithLiveInput(1, quarter, live));
  run.template operator()<1>(GroupsWithLiveInput(0, quarter, live));
  run.template operator()<0>(quarter);
}

// The four inputs of first-pass group p at `in`, the last 4 - kLive taken as +0.0.
template <class Ops, bool kInverse, bool kConjugateInput, int kLive>
Butterfly4<Ops> FirstPassButterfly(const double* in, size_t span) {
  using C = Complex<Ops>;
  return Radix4Butterfly<Ops, kInverse>(C::template LoadInputOrZero<kConjugateInput, (kLive > 0)>(in),
                                        C::template LoadInputOrZero<kConjugateInput, (kLive > 1)>(in + span),
                                        C::template LoadInputOrZero<kConjugateInput, (kLive > 2)>(in + 2 * span),
                                        C::template LoadInputOrZero<kConjugateInput, (kLive > 3)>(in + 3 * span));
}

// Group p of the first pass, one value at a time, twiddles from the first-pass table.
template <bool kInverse, bool kConjugateInput, bool kTwiddle, bool kSplit, int kLive = 4>
void FirstPassGroup(const double* src, double* dst, size_t quarter, size_t p, const double* table) {
  const double* in = src + 2 * p;
  const auto r = FirstPassButterfly<Sse2, kInverse, kConjugateInput, kLive>(in, 2 * quarter);
  double* out = dst + 8 * p;
  Sse2::Store(out, r.y0);
  if (kTwiddle) {
    const double* w = table + FirstPassEntry<kSplit>(p, 1);
    constexpr size_t kStep = FirstPassTwiddleSize(kSplit);
    Sse2::Store(out + 2, FirstPassTwiddle<Sse2, kInverse, kSplit>(r.y1, w));
    Sse2::Store(out + 4, FirstPassTwiddle<Sse2, kInverse, kSplit>(r.y2, w + kStep));
    Sse2::Store(out + 6, FirstPassTwiddle<Sse2, kInverse, kSplit>(r.y3, w + 2 * kStep));
  } else {
    Sse2::Store(out + 2, r.y1);
    Sse2::Store(out + 4, r.y2);
    Sse2::Store(out + 6, r.y3);
  }
}

// The eight outputs of a radix-8 decimation-in-frequency butterfly before the twiddles, in
// output order: a radix-2 step, the eighth-turn rotations, then two radix-4 butterflies.
template <class Ops>
struct Butterfly8 {
  typename Ops::Vec y[8];
};

template <class Ops, bool kInverse>
Butterfly8<Ops> Radix8Butterfly(const typename Ops::Vec (&x)[8]) {
  using C = Complex<Ops>;
  using Vec = typename Ops::Vec;
  constexpr double kHalfSqrt2 = 0.70710678118654752440;
  const Vec even0 = Ops::Add(x[0], x[4]);
  const Vec even1 = Ops::Add(x[1], x[5]);
  const Vec even2 = Ops::Add(x[2], x[6]);
  const Vec even3 = Ops::Add(x[3], x[7]);
  const Vec odd0 = Ops::Sub(x[0], x[4]);
  const Vec odd1 = Ops::Sub(x[1], x[5]);
  const Vec odd2 = Ops::Sub(x[2], x[6]);
  const Vec odd3 = Ops::Sub(x[3], x[7]);
  // Forward: odd_m * exp(-i pi m / 4); inverse: odd_m * exp(+i pi m / 4).
  const Vec scale = Ops::Scalar(kHalfSqrt2);
  const Vec i1 = C::TimesI(odd1);
  const Vec i2 = C::TimesI(odd2);
  const Vec i3 = C::TimesI(odd3);
  const Vec rotated1 = Ops::Mul(kInverse ? Ops::Add(odd1, i1) : Ops::Sub(odd1, i1), scale);
  const Vec rotated2 = kInverse ? i2 : Ops::Sub(Ops::Scalar(0.0), i2);
  const Vec rotated3 =
      Ops::Mul(kInverse ? Ops::Sub(i3, odd3) : Ops::Sub(Ops::Sub(Ops::Scalar(0.0), odd3), i3), scale);
  const auto evens = Radix4Butterfly<Ops, kInverse>(even0, even1, even2, even3);
  const auto odds = Radix4Butterfly<Ops, kInverse>(odd0, rotated1, rotated2, rotated3);
  Butterfly8<Ops> r;
  r.y[0] = evens.y0;
  r.y[1] = odds.y0;
  r.y[2] = evens.y1;
  r.y[3] = odds.y1;
  r.y[4] = evens.y2;
  r.y[5] = odds.y2;
  r.y[6] = evens.y3;
  r.y[7] = odds.y3;
  return r;
}

// The radix-8 end: butterflies of length 8 at stride points / 8, which need no twiddles.
template <class Ops, bool kInverse, bool kConjugateInput>
void Radix8LastPass(const double* x, double* y, int32_t stride) {
  using C = Complex<Ops>;
  const size_t s = static_cast<size_t>(stride);
  for (size_t q = 0; q < 2 * s; q += 2 * Ops::kWidth) {
    typename Ops::Vec in[8];
    for (size_t m = 0; m < 8; ++m) in[m] = C::template LoadInput<kConjugateInput>(x + q + 2 * s * m);
    const auto b = Radix8Butterfly<Ops, kInverse>(in);
    for (size_t r = 0; r < 8; ++r) Ops::Store(y + q + 2 * s * r, b.y[r]);
  }
}

// The last pass when log2(points) is odd and the radix-8 end does not apply: 2-point
// butterflies at stride points / 2.
template <class Ops, bool kConjugateInput>
void Radix2Pass(const double* x, double* y, int32_t stride) {
  using C = Complex<Ops>;
  const size_t s = static_cast<size_t>(stride);
  for (size_t q = 0; q < 2 * s; q += 2 * Ops::kWidth) {
    const auto a = C::template LoadInput<kConjugateInput>(x + q);
    const auto b = C::template LoadInput<kConjugateInput>(x + q + 2 * s);
    Ops::Store(y + q, Ops::Add(a, b));
    Ops::Store(y + q + 2 * s, Ops::Sub(a, b));
  }
}

// The last radix-4 stage (length 8, stride s) and the radix-2 stage after it in one pass, for
// odd powers of two beyond the radix-8 end: the same operations on every value as the two
// passes, without the round trip through memory between them. For each q of the stride the
// radix-4 butterflies of groups 0 (unit twiddles) and 1 read x[q + s (p + 2 j)] and give
// u[p][r], which the radix-2 butterflies combine into y[q + s r] = u[0][r] + u[1][r] and
// y[q + s r + 4 s] = u[0][r] - u[1][r].
template <class Ops, bool kInverse>
void Radix4Radix2Pass(const double* x, double* y, int32_t stride, const double* pass_table) {
  using C = Complex<Ops>;
  using Vec = typename Ops::Vec;
  const size_t s = static_cast<size_t>(stride);
  Vec real[3];
  Vec imag[3];
  for (size_t r = 0; r < 3; ++r) {
    real[r] = Ops::LoadShared(pass_table + PassTableEntry(1, r + 1));
    imag[r] = Ops::LoadShared(pass_table + PassTableEntry(1, r + 1) + 2);
  }
  for (size_t q = 0; q < 2 * s; q += 2 * Ops::kWidth) {
    const double* in = x + q;
    const auto even = Radix4Butterfly<Ops, kInverse>(Ops::Load(in), Ops::Load(in + 4 * s), Ops::Load(in + 8 * s),
                                                     Ops::Load(in + 12 * s));
    const auto odd = Radix4Butterfly<Ops, kInverse>(Ops::Load(in + 2 * s), Ops::Load(in + 6 * s),
                                                    Ops::Load(in + 10 * s), Ops::Load(in + 14 * s));
    const Vec u0[4] = {even.y0, even.y1, even.y2, even.y3};
    const Vec u1[4] = {odd.y0, C::MultiplyParts(odd.y1, real[0], imag[0]), C::MultiplyParts(odd.y2, real[1], imag[1]),
                       C::MultiplyParts(odd.y3, real[2], imag[2])};
    double* out = y + q;
    for (size_t r = 0; r < 4; ++r) {
      Ops::Store(out + 2 * s * r, Ops::Add(u0[r], u1[r]));
      Ops::Store(out + 2 * s * r + 8 * s, Ops::Sub(u0[r], u1[r]));
    }
  }
}

// Forward split pair: from a = Z[k], b = conj(Z[n/2 - k]) and g = -i W^k / 2 gives
// X[k] = even + odd and X[n/2 - k] = conj(even - odd).
template <class Ops>
void SplitForwardPair(typename Ops::Vec a, typename Ops::Vec b, typename Ops::Vec g, typename Ops::Vec& low,
                      typename Ops::Vec& high) {
  using C = Complex<Ops>;
  const auto even = Ops::Mul(Ops::Add(a, b), Ops::Scalar(0.5));
  const auto odd = C::template Twiddle<false>(Ops::Sub(a, b), g);
  low = Ops::Add(even, odd);
  high = C::Conjugate(Ops::Sub(even, odd));
}

// Inverse split pair: from a = S[k], b = conj(S[n/2 - k]) and g = i conj(W^k) gives
// Z[k] = sum + odd and Z[n/2 - k] = conj(sum - odd).
template <class Ops>
void SplitInversePair(typename Ops::Vec a, typename Ops::Vec b, typename Ops::Vec g, typename Ops::Vec& low,
                      typename Ops::Vec& high) {
  using C = Complex<Ops>;
  const auto sum = Ops::Add(a, b);
  const auto odd = C::template Twiddle<false>(Ops::Sub(a, b), g);
  low = Ops::Add(sum, odd);
  high = C::Conjugate(Ops::Sub(sum, odd));
}

// Split pairs k = first .. up to the middle, one value at a time.
template <bool kInverse>
void SplitPairsOneByOne(const double* s, double* z, size_t first, size_t half, const double* split_twiddles) {
  using C = Complex<Sse2>;
  for (size_t k = first, m = half - first; k < m; ++k, --m) {
    const __m128d a = Sse2::Load(s + 2 * k);
    const __m128d b = C::Conjugate(Sse2::Load(s + 2 * m));
    __m128d low;
    __m128d high;
    if (kInverse) {
      SplitInversePair<Sse2>(a, b, Sse2::Load(split_twiddles + 2 * k), low, high);
    } else {
      SplitForwardPair<Sse2>(a, b, Sse2::Load(split_twiddles + 2 * k), low, high);
    }
    Sse2::Store(z + 2 * k, low);
    Sse2::Store(z + 2 * m, high);
  }
}

// The values of bins 0 and n/2 around the paired bins.
inline void SplitForwardEnds(double* z, size_t half) {
  const double re = z[0];
  const double im = z[1];
  z[0] = re + im;
  z[1] = 0.0;
  z[2 * half] = re - im;
  z[2 * half + 1] = 0.0;
  if (half >= 2) z[half + 1] = -z[half + 1];
}

inline void SplitInverseEnds(const double* s, double* z, size_t half) {
  const double first = s[0];
  const double last = s[2 * half];
  z[0] = first + last;
  z[1] = first - last;
  if (half >= 2) {
    z[half] = 2.0 * s[half];
    z[half + 1] = -2.0 * s[half + 1];
  }
}

inline void CopyPoints(const double* src, double* dst, int32_t points) {
  for (size_t i = 0; i < 2 * static_cast<size_t>(points); i += 2) Sse2::Store(dst + i, Sse2::Load(src + i));
}

// Up to this many points, when log2(points) is odd, the last radix-4 pass and the radix-2
// pass after it merge into one radix-8 pass. Beyond it the radix-8 pass's sixteen
// power-of-two strided streams cost more in cache conflicts than the pass saves.
constexpr int32_t kRadix8EndLimit = 512;

inline bool HasOddLog2(int32_t points) { return (static_cast<uint32_t>(points) & 0xAAAAAAAAu) != 0; }

inline bool EndsWithRadix8(int32_t points) { return HasOddLog2(points) && points >= 8 && points <= kRadix8EndLimit; }

// Beyond the radix-8 end, the last radix-4 and the radix-2 stages run as one pass.
inline bool EndsWithRadix4Radix2(int32_t points) { return HasOddLog2(points) && points > kRadix8EndLimit; }

// Radix-4 passes down to a length of 2 or 1, a radix-2 pass for a remaining length of 2, or
// in their place the radix-8 end or the fused last radix-4 and radix-2 stages.
inline int32_t PassCount(int32_t points) {
  int32_t passes = 0;
  for (int32_t length = points; length >= 2; length /= 4) ++passes;
  return EndsWithRadix8(points) || EndsWithRadix4Radix2(points) ? passes - 1 : passes;
}

// The vector-specific pieces an instantiation supplies: Ops (its vector type), the groups of
// the first radix-4 pass (stride 1, points >= 16) from either layout of its table, and the
// paired split loops.
// Only the first `live` values of src may be nonzero; the rest are +0.0.
template <class Kernels, bool kInverse, bool kConjugateInput>
void FirstPass(const double* src, double* dst, int32_t points, const double* twiddles, size_t live) {
  const size_t quarter = static_cast<size_t>(points / 4);
  const double* table = twiddles + 2 * static_cast<size_t>(points);
  if (points >= 16) {
    if (SplitFirstPassTable(points)) {
      Kernels::template FirstPassGroups<kInverse, kConjugateInput, true>(src, dst, quarter, table, live);
    } else {
      Kernels::template FirstPassGroups<kInverse, kConjugateInput, false>(src, dst, quarter, table, live);
    }
  } else if (points == 4) {
    Radix4Pass<Sse2, kInverse, kConjugateInput>(src, dst, points, 1, twiddles);
  } else if (points == 8) {
    Radix8LastPass<Sse2, kInverse, kConjugateInput>(src, dst, 1);
  } else if (points == 2) {
    Radix2Pass<Sse2, kConjugateInput>(src, dst, 1);
  } else {
    Sse2::Store(dst, Complex<Sse2>::LoadInput<kConjugateInput>(src));
  }
}

// The later passes' twiddle tables, after the first pass's (see PassTableEntry).
inline size_t LaterPassTablesSize(int32_t points) {
  size_t size = 0;
  for (int32_t length = points / 4; length >= 4; length /= 4) size += PassTableSize(length);
  return size;
}

inline void FillLaterPassTables(double* table, const double* twiddles, int32_t points, bool inverse) {
  int32_t stride = 4;
  for (int32_t length = points / 4; length >= 4; length /= 4, stride *= 4) {
    for (size_t p = 0; p < static_cast<size_t>(length / 4); ++p) {
      for (size_t r = 1; r <= 3; ++r) {
        double* entry = table + PassTableEntry(p, r);
        PutTwiddleParts(entry, entry + 2, twiddles + 2 * r * p * static_cast<size_t>(stride), inverse);
      }
    }
    table += PassTableSize(length);
  }
}

template <class Ops, bool kInverse>
void LaterPasses(double*& dst, double*& other, int32_t points, const double* pass_tables) {
  int32_t length = points / 4;
  int32_t stride = 4;
  const bool radix8_end = EndsWithRadix8(points);
  for (; length >= 4; pass_tables += PassTableSize(length), length /= 4, stride *= 4) {
    if (length == 8 && radix8_end) {
      Radix8LastPass<Ops, kInverse, false>(dst, other, stride);
    } else if (length == 8) {
      Radix4Radix2Pass<Ops, kInverse>(dst, other, stride, pass_tables);
    } else {
      Radix4Pass<Ops, kInverse, false>(dst, other, length, stride, pass_tables);
    }
    double* written = other;
    other = dst;
    dst = written;
    if (length == 8) return;
  }
}

// Complex transform of `points` values from src: the first pass writes `first`, later passes
// alternate between `second` and `first`; src may be `second`. Values of src from `live` on
// are +0.0.
template <class Kernels, bool kInverse, bool kConjugateInput>
void RunPasses(const double* src, double* first, double* second, int32_t points, const double* twiddles,
               size_t live) {
  FirstPass<Kernels, kInverse, kConjugateInput>(src, first, points, twiddles, live);
  const double* pass_tables = twiddles + 2 * static_cast<size_t>(points) + FirstPassTableSize(points);
  if (points >= 16) LaterPasses<typename Kernels::Ops, kInverse>(first, second, points, pass_tables);
}

// Values from `nonzero` on are +0.0 (both parts).
template <class Kernels>
void ForwardComplexWith(const double* input, double* output, double* scratch, int32_t n, const double* twiddles,
                        int32_t nonzero) {
  const size_t live = static_cast<size_t>(nonzero < n ? nonzero : n);
  // A single value has no passes: the copy itself must land in the output.
  const bool odd = PassCount(n) % 2 == 1 || n == 1;
  if (odd && input == output) {
    // In place with the first pass writing the output: start from a copy instead.
    CopyPoints(input, scratch, n);
    RunPasses<Kernels, false, true>(scratch, output, scratch, n, twiddles, live);
    return;
  }
  RunPasses<Kernels, false, true>(input, odd ? output : scratch, odd ? scratch : output, n, twiddles, live);
}

// Samples from `nonzero` on are +0.0.
template <class Kernels>
void ForwardRealWith(const double* input, double* output, double* scratch, int32_t n, const double* twiddles,
                     const double* split_twiddles, int32_t nonzero) {
  if (n == 1) {
    output[0] = input[0];
    output[1] = 0.0;
    return;
  }
  const int32_t points = n / 2;
  // Complex point j holds samples 2 j and 2 j + 1.
  const size_t live = static_cast<size_t>(nonzero < n ? nonzero / 2 + nonzero % 2 : points);
  const bool odd = PassCount(points) % 2 == 1 || points == 1;
  if (odd && input == output) {
    CopyPoints(input, scratch, points);
    RunPasses<Kernels, false, false>(scratch, output, scratch, points, twiddles, live);
  } else {
    RunPasses<Kernels, false, false>(input, odd ? output : scratch, odd ? scratch : output, points, twiddles, live);
  }
  const size_t half = static_cast<size_t>(points);
  SplitForwardEnds(output, half);
  Kernels::SplitForwardPairs(output, half, split_twiddles);
}

template <class Kernels>
void InverseRealWith(const double* input, double* output, double* scratch, int32_t n, const double* twiddles,
                     const double* split_twiddles) {
  if (n == 1) {
    output[0] = input[0];
    return;
  }
  const int32_t points = n / 2;
  const size_t half = static_cast<size_t>(points);
  // The passes alternate away from the split's buffer, so an even count returns to it.
  double* split = points == 1 || PassCount(points) % 2 == 0 ? output : scratch;
  double* other = split == output ? scratch : output;
  SplitInverseEnds(input, split, half);
  Kernels::SplitInversePairs(input, split, half, split_twiddles);
  if (points >= 2) RunPasses<Kernels, true, false>(split, other, split, points, twiddles, half);
}

}  // namespace
}  // namespace quenra3::fft_kernel
