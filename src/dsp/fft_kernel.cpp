// Radix-4 Stockham passes and the real split steps, one complex value per SSE2 register.
#include "dsp/fft_kernel.h"

#include <emmintrin.h>

#include <cmath>
#include <cstddef>
#include <numbers>

namespace quenra3::fft_kernel {

namespace {

using Vec = __m128d;

inline Vec Load(const double* p) { return _mm_loadu_pd(p); }
inline void Store(double* p, Vec v) { _mm_storeu_pd(p, v); }
inline Vec Swap(Vec v) { return _mm_shuffle_pd(v, v, 1); }
inline Vec NegateLow() { return _mm_set_pd(0.0, -0.0); }
inline Vec NegateHigh() { return _mm_set_pd(-0.0, 0.0); }
inline Vec Conjugate(Vec v) { return _mm_xor_pd(v, NegateHigh()); }
// i * (x + iy) = -y + ix.
inline Vec TimesI(Vec v) { return _mm_xor_pd(Swap(v), NegateLow()); }

// a * w.
inline Vec Multiply(Vec a, Vec w) {
  const Vec re = _mm_unpacklo_pd(w, w);
  const Vec im = _mm_unpackhi_pd(w, w);
  return _mm_add_pd(_mm_mul_pd(a, re), _mm_xor_pd(_mm_mul_pd(Swap(a), im), NegateLow()));
}

// a * conj(w).
inline Vec MultiplyConjugate(Vec a, Vec w) {
  const Vec re = _mm_unpacklo_pd(w, w);
  const Vec im = _mm_unpackhi_pd(w, w);
  return _mm_add_pd(_mm_mul_pd(a, re), _mm_xor_pd(_mm_mul_pd(Swap(a), im), NegateHigh()));
}

template <bool kInverse>
inline Vec Twiddle(Vec a, Vec w) {
  return kInverse ? MultiplyConjugate(a, w) : Multiply(a, w);
}

template <bool kConjugateInput>
inline Vec LoadInput(const double* p) {
  return kConjugateInput ? Conjugate(Load(p)) : Load(p);
}

// cos and sin of 2 pi k / n, reduced to the first octant so that symmetric entries agree.
void UnitRoot(int64_t k, int64_t n, double& c, double& s) {
  k %= n;
  if (n % 4 != 0) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    c = k == 0 ? 1.0 : std::cos(angle);
    s = k == 0 ? 0.0 : std::sin(angle);
    return;
  }
  const int64_t quarter = n / 4;
  const int64_t turns = k / quarter;
  const int64_t r = k % quarter;
  const double scale = 2.0 * std::numbers::pi / static_cast<double>(n);
  double x;
  double y;
  if (8 * r <= n) {
    x = r == 0 ? 1.0 : std::cos(scale * static_cast<double>(r));
    y = r == 0 ? 0.0 : std::sin(scale * static_cast<double>(r));
  } else {
    const double m = static_cast<double>(quarter - r);
    x = std::sin(scale * m);
    y = std::cos(scale * m);
  }
  for (int64_t t = 0; t < turns; ++t) {
    const double rotated = -y;
    y = x;
    x = rotated;
  }
  c = x;
  s = y;
}

// One radix-4 decimation-in-frequency pass over sub-transforms of length `length`, interleaved
// with stride `stride`: reads x, writes y in autosort order.
template <bool kInverse, bool kConjugateInput>
void Radix4Pass(const double* x, double* y, int32_t length, int32_t stride, const double* twiddles) {
  const size_t s = static_cast<size_t>(stride);
  const size_t quarter = static_cast<size_t>(length / 4);
  for (size_t p = 0; p < quarter; ++p) {
    const double* in = x + 2 * s * p;
    double* out = y + 8 * s * p;
    const Vec w1 = Load(twiddles + 2 * (p * s));
    const Vec w2 = Load(twiddles + 4 * (p * s));
    const Vec w3 = Load(twiddles + 6 * (p * s));
    for (size_t q = 0; q < 2 * s; q += 2) {
      const Vec a = LoadInput<kConjugateInput>(in + q);
      const Vec b = LoadInput<kConjugateInput>(in + q + 2 * s * quarter);
      const Vec c = LoadInput<kConjugateInput>(in + q + 4 * s * quarter);
      const Vec d = LoadInput<kConjugateInput>(in + q + 6 * s * quarter);
      const Vec apc = _mm_add_pd(a, c);
      const Vec amc = _mm_sub_pd(a, c);
      const Vec bpd = _mm_add_pd(b, d);
      const Vec jbmd = TimesI(_mm_sub_pd(b, d));
      const Vec odd1 = kInverse ? _mm_add_pd(amc, jbmd) : _mm_sub_pd(amc, jbmd);
      const Vec odd3 = kInverse ? _mm_sub_pd(amc, jbmd) : _mm_add_pd(amc, jbmd);
      Store(out + q, _mm_add_pd(apc, bpd));
      if (p == 0) {
        Store(out + q + 2 * s, odd1);
        Store(out + q + 4 * s, _mm_sub_pd(apc, bpd));
        Store(out + q + 6 * s, odd3);
      } else {
        Store(out + q + 2 * s, Twiddle<kInverse>(odd1, w1));
        Store(out + q + 4 * s, Twiddle<kInverse>(_mm_sub_pd(apc, bpd), w2));
        Store(out + q + 6 * s, Twiddle<kInverse>(odd3, w3));
      }
    }
  }
}

// The last pass when log2(points) is odd: 2-point butterflies at stride points / 2.
template <bool kConjugateInput>
void Radix2Pass(const double* x, double* y, int32_t stride) {
  const size_t s = static_cast<size_t>(stride);
  for (size_t q = 0; q < 2 * s; q += 2) {
    const Vec a = LoadInput<kConjugateInput>(x + q);
    const Vec b = LoadInput<kConjugateInput>(x + q + 2 * s);
    Store(y + q, _mm_add_pd(a, b));
    Store(y + q + 2 * s, _mm_sub_pd(a, b));
  }
}

template <bool kConjugateInput>
void CopyPoints(const double* x, double* y, int32_t points) {
  for (size_t q = 0; q < 2 * static_cast<size_t>(points); q += 2) Store(y + q, LoadInput<kConjugateInput>(x + q));
}

int32_t PassCount(int32_t points) {
  int32_t passes = 0;
  for (int32_t length = points; length >= 2; length /= 4) ++passes;
  return passes;
}

// Complex transform of `points` values from src. Pass 1 writes first, pass 2 second, pass 3
// first again and so on; src may be second. Returns the buffer holding the result.
template <bool kInverse, bool kConjugateInput>
double* RunPasses(const double* src, double* first, double* second, int32_t points, const double* twiddles) {
  if (points == 1) {
    CopyPoints<kConjugateInput>(src, first, 1);
    return first;
  }
  double* dst = first;
  double* other = second;
  int32_t length = points;
  int32_t stride = 1;
  if (length >= 4) {
    Radix4Pass<kInverse, kConjugateInput>(src, dst, length, stride, twiddles);
    length /= 4;
    stride *= 4;
  } else {
    Radix2Pass<kConjugateInput>(src, dst, stride);
    return dst;
  }
  for (; length >= 4; length /= 4, stride *= 4) {
    Radix4Pass<kInverse, false>(dst, other, length, stride, twiddles);
    double* written = other;
    other = dst;
    dst = written;
  }
  if (length == 2) {
    Radix2Pass<false>(dst, other, stride);
    dst = other;
  }
  return dst;
}

// Forward split: turns Z, the transform of the samples read as n/2 complex values, into the
// half spectrum X in place (bins 0 .. n/2).
void SplitForward(double* z, int32_t points, const double* split_twiddles) {
  const double re = z[0];
  const double im = z[1];
  const size_t half = static_cast<size_t>(points);
  z[0] = re + im;
  z[1] = 0.0;
  z[2 * half] = re - im;
  z[2 * half + 1] = 0.0;
  const Vec one_half = _mm_set1_pd(0.5);
  for (size_t k = 1, m = half - 1; k < m; ++k, --m) {
    const Vec a = Load(z + 2 * k);
    const Vec b = Conjugate(Load(z + 2 * m));
    const Vec even = _mm_mul_pd(_mm_add_pd(a, b), one_half);
    const Vec odd = Multiply(_mm_sub_pd(a, b), Load(split_twiddles + 2 * k));
    Store(z + 2 * k, _mm_add_pd(even, odd));
    Store(z + 2 * m, Conjugate(_mm_sub_pd(even, odd)));
  }
  if (points >= 2) z[points + 1] = -z[points + 1];
}

// Inverse split: builds from the half spectrum S the n/2 complex values whose inverse
// transform is the output samples read as pairs.
void SplitInverse(const double* s, double* z, int32_t points, const double* split_twiddles) {
  const size_t half = static_cast<size_t>(points);
  const double first = s[0];
  const double last = s[2 * half];
  z[0] = first + last;
  z[1] = first - last;
  for (size_t k = 1, m = half - 1; k < m; ++k, --m) {
    const Vec a = Load(s + 2 * k);
    const Vec b = Conjugate(Load(s + 2 * m));
    const Vec sum = _mm_add_pd(a, b);
    const Vec odd = Multiply(_mm_sub_pd(a, b), Load(split_twiddles + 2 * k));
    Store(z + 2 * k, _mm_add_pd(sum, odd));
    Store(z + 2 * m, Conjugate(_mm_sub_pd(sum, odd)));
  }
  if (points >= 2) {
    z[points] = 2.0 * s[points];
    z[points + 1] = -2.0 * s[points + 1];
  }
}

}  // namespace

void FillTwiddles(double* table, int32_t points) {
  for (int32_t k = 0; k < points; ++k) {
    double c;
    double s;
    UnitRoot(k, points, c, s);
    table[2 * k] = c;
    table[2 * k + 1] = -s;
  }
}

void FillSplitTwiddles(double* table, int32_t n, bool inverse) {
  table[0] = 0.0;
  table[1] = 0.0;
  for (int32_t k = 1; k < n / 4; ++k) {
    double c;
    double s;
    UnitRoot(k, n, c, s);
    // Forward: -i * exp(-2 pi i k / n) / 2. Inverse: i * exp(+2 pi i k / n).
    table[2 * k] = inverse ? -s : -0.5 * s;
    table[2 * k + 1] = inverse ? c : -0.5 * c;
  }
}

void ForwardComplex(const double* input, double* output, double* scratch, int32_t n, const double* twiddles) {
  const bool odd = PassCount(n) % 2 == 1;
  RunPasses<false, true>(input, odd ? output : scratch, odd ? scratch : output, n, twiddles);
}

void ForwardReal(const double* input, double* output, double* scratch, int32_t n, const double* twiddles,
                 const double* split_twiddles) {
  const int32_t points = n / 2;
  const bool odd = PassCount(points) % 2 == 1 || points == 1;
  RunPasses<false, false>(input, odd ? output : scratch, odd ? scratch : output, points, twiddles);
  SplitForward(output, points, split_twiddles);
}

void InverseReal(const double* input, double* output, double* scratch, int32_t n, const double* twiddles,
                 const double* split_twiddles) {
  const int32_t points = n / 2;
  if (points == 1) {
    SplitInverse(input, output, points, split_twiddles);
    return;
  }
  // The passes alternate away from the split's buffer, so an even count returns to it.
  double* split = PassCount(points) % 2 == 0 ? output : scratch;
  double* other = split == output ? scratch : output;
  SplitInverse(input, split, points, split_twiddles);
  RunPasses<true, false>(split, other, split, points, twiddles);
}

}  // namespace quenra3::fft_kernel
