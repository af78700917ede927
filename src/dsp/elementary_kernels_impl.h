// The elementary functions, written once over a lane type: a plain double (the scalar
// functions), two doubles in an SSE2 register or four in an AVX register. Every lane goes
// through the same IEEE additions, multiplications and divisions in the same order (no fused
// multiply-add, no table lookups, selections instead of branches), so every instantiation
// gives the same bits. Everything here has internal linkage: each translation unit that
// includes this header gets its own copy, compiled for its own target.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenra3::elementary {

// sin and cos of a finite x with |x| > kNearLimit (NaN for infinities), by the reduction of
// elementary_reduction.h; one definition for every lane type.
void SinCosOfHugeArgument(double x, double& sine, double& cosine);

namespace {

// Adding and subtracting 1.5 * 2^52 rounds a double of magnitude below 2^51 to the nearest
// integer (ties to even); the integer is then also the low bits of the sum's pattern.
constexpr double kRoundMagic = 0x1.8p52;
constexpr uint64_t kRoundMagicBits = 0x4338000000000000ull;

// pi / 2 in three parts; the first two have 33 significant bits, so their products with a
// quadrant count below 2^20 are exact.
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kPiOverTwo1 = 0x1.921fb54400000p+0;
constexpr double kPiOverTwo2 = 0x1.0b4611a600000p-34;
constexpr double kPiOverTwo3 = 0x1.3198a2e037073p-69;
// Beyond this magnitude sine and cosine arguments take the reduction of huge arguments:
// round(x 2 / pi) <= 1043038 < 2^20.
constexpr double kNearLimit = 0x1.9p20;  // 1638400
constexpr uint64_t kSignBit = 0x8000000000000000ull;

// ln 2 in two parts; the first has 42 significant bits (exact products with exponents of
// magnitude up to 2^11).
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
constexpr double kLn2Tail = 0x1.abc9e3b39803fp-56;
constexpr double kLn2High = 0x1.62e42fefa3800p-1;
constexpr double kLn2Low = 0x1.ef35793c76730p-45;
constexpr double kInvLn2 = 0x1.71547652b82fep+0;
constexpr double kLn10 = 0x1.26bb1bbb55516p+1;
constexpr double kLn10Tail = -0x1.f48ad494ea3e9p-53;
constexpr double kInvLn10 = 0x1.bcb7b1526e50ep-2;
// log10(2) in two parts, the first with 42 significant bits.
constexpr double kLog10Of2High = 0x1.34413509f7800p-2;
constexpr double kLog10Of2Low = 0x1.fef311f12b358p-46;

// Bit pattern of sqrt(1/2): the logarithm's mantissa is brought into [sqrt(1/2), sqrt(2)).
constexpr uint64_t kSqrtHalfBits = 0x3fe6a09e667f3bcdull;
constexpr uint64_t kOneBits = 0x3ff0000000000000ull;
constexpr uint64_t kMantissaMask = 0x000fffffffffffffull;
constexpr uint64_t kIntegerMagicBits = 0x4330000000000000ull;  // 2^52

// Taylor coefficients (1/n!, correctly rounded at compile time). Over the reduced ranges the
// first omitted term is below 2^-58 relative.
// sin y = y + y^3 * (-1/3! + z/5! - ... + z^7/17!), z = y^2, |y| <= pi/4.
constexpr double kSin[] = {-1.0 / 6.0,
                           1.0 / 120.0,
                           -1.0 / 5040.0,
                           1.0 / 362880.0,
                           -1.0 / 39916800.0,
                           1.0 / 6227020800.0,
                           -1.0 / 1307674368000.0,
                           1.0 / 355687428096000.0};
// cos y = 1 - z/2 + z^2 * (1/4! - z/6! + ... + z^6/16!).
constexpr double kCos[] = {1.0 / 24.0,
                           -1.0 / 720.0,
                           1.0 / 40320.0,
                           -1.0 / 3628800.0,
                           1.0 / 479001600.0,
                           -1.0 / 87178291200.0,
                           1.0 / 20922789888000.0};
// exp r = 1 + r + r^2 * (1/2! + r/3! + ... + r^11/13!), |r| <= ln(2)/2 (plus a rounding).
constexpr double kExp[] = {1.0 / 2.0,
                           1.0 / 6.0,
                           1.0 / 24.0,
                           1.0 / 120.0,
                           1.0 / 720.0,
                           1.0 / 5040.0,
                           1.0 / 40320.0,
                           1.0 / 362880.0,
                           1.0 / 3628800.0,
                           1.0 / 39916800.0,
                           1.0 / 479001600.0,
                           1.0 / 6227020800.0};
// 2 atanh(s) = 2s + s * (2 s^2/3 + 2 s^4/5 + ... + 2 s^22/23), |s| <= 0.1716.
constexpr double kAtanh[] = {2.0 / 3.0,  2.0 / 5.0,  2.0 / 7.0,  2.0 / 9.0,  2.0 / 11.0, 2.0 / 13.0,
                             2.0 / 15.0, 2.0 / 17.0, 2.0 / 19.0, 2.0 / 21.0, 2.0 / 23.0};

template <class Ops>
struct Kernels {
  using D = typename Ops::D;
  using I = typename Ops::I;
  using M = typename Ops::M;

  static D C(double v) { return Ops::Set(v); }

  // Horner's rule from the highest coefficient down.
  template <size_t kCount>
  static D Polynomial(D z, const double (&coefficients)[kCount]) {
    D p = C(coefficients[kCount - 1]);
    for (size_t i = kCount - 1; i-- > 0;) p = Ops::Add(Ops::Mul(p, z), C(coefficients[i]));
    return p;
  }

  static D RoundToInteger(D x) { return Ops::Sub(Ops::Add(x, C(kRoundMagic)), C(kRoundMagic)); }

  // Exact product a * b = p + e (Veltkamp splitting, no fused multiply-add).
  static D Split(D a, D& low) {
    const D c = Ops::Mul(a, C(134217729.0));
    const D high = Ops::Sub(c, Ops::Sub(c, a));
    low = Ops::Sub(a, high);
    return high;
  }
  static D TwoProduct(D a, D b, D& error) {
    const D p = Ops::Mul(a, b);
    D al, bl;
    const D ah = Split(a, al);
    const D bh = Split(b, bl);
    error = Ops::Add(
        Ops::Add(Ops::Add(Ops::Sub(Ops::Mul(ah, bh), p), Ops::Mul(ah, bl)), Ops::Mul(al, bh)), Ops::Mul(al, bl));
    return p;
  }

  // sin and cos of x. Up to |x| = kNearLimit the quadrant count k = round(2x / pi) stays below
  // 2^20, where the products of k with the parts of pi/2 are exact; lanes beyond it (and
  // infinities) take the scalar reduction of huge arguments.
  static void SinCos(D x, D& sine, D& cosine) {
    const D shifted = Ops::Add(Ops::Mul(x, C(kTwoOverPi)), C(kRoundMagic));
    const D k = Ops::Sub(shifted, C(kRoundMagic));
    const I quadrant = Ops::Bits(shifted);
    // y + y_tail = x - k pi / 2, the first step exact.
    const D a = Ops::Sub(x, Ops::Mul(k, C(kPiOverTwo1)));
    const D w = Ops::Mul(k, C(kPiOverTwo2));
    const D r = Ops::Sub(a, w);
    const D r_tail = Ops::Sub(Ops::Sub(Ops::Sub(a, r), w), Ops::Mul(k, C(kPiOverTwo3)));
    const D y = Ops::Add(r, r_tail);
    const D y_tail = Ops::Add(Ops::Sub(r, y), r_tail);
    SinCosReduced(y, y_tail, quadrant, sine, cosine);
    const D magnitude = Ops::FromBits(Ops::AndInt(Ops::Bits(x), ~kSignBit));
    const M huge = Ops::Less(C(kNearLimit), magnitude);  // false for NaN
    if (Ops::Any(huge)) [[unlikely]] SinCosOfHugeLanes(x, sine, cosine);
  }

  // sin and cos of (y + y_tail) + q pi/2, |y| <= pi/4 (a rounding more), q in the low bits of
  // the quadrant.
  static void SinCosReduced(D y, D y_tail, I quadrant, D& sine, D& cosine) {
    const D z = Ops::Mul(y, y);
    const D half_z = Ops::Mul(C(0.5), z);
    // sin(y + t) = sin y + t cos y, with cos y to first order.
    const D sin_y = Ops::Add(y, Ops::Add(Ops::Mul(y, Ops::Mul(z, Polynomial(z, kSin))),
                                         Ops::Mul(y_tail, Ops::Sub(C(1.0), half_z))));
    // cos(y + t) = cos y - t sin y; 1 - z/2 with its rounding error carried.
    const D one_minus = Ops::Sub(C(1.0), half_z);
    const D cos_y =
        Ops::Add(one_minus, Ops::Add(Ops::Sub(Ops::Sub(C(1.0), one_minus), half_z),
                                     Ops::Sub(Ops::Mul(Ops::Mul(z, z), Polynomial(z, kCos)), Ops::Mul(y, y_tail))));
    const M odd = Ops::LowBitSet(quadrant);
    sine = Ops::FlipSign(Ops::Select(odd, cos_y, sin_y), quadrant);
    cosine = Ops::FlipSign(Ops::Select(odd, sin_y, cos_y), Ops::AddInt(quadrant, 1));
  }

  // The lanes with |x| > kNearLimit replaced by the scalar results.
  static void SinCosOfHugeLanes(D x, D& sine, D& cosine) {
    double xs[Ops::kWidth], s[Ops::kWidth], c[Ops::kWidth];
    Ops::Store(xs, x);
    Ops::Store(s, sine);
    Ops::Store(c, cosine);
    for (size_t i = 0; i < Ops::kWidth; ++i) {
      if (kNearLimit < __builtin_bit_cast(double, __builtin_bit_cast(uint64_t, xs[i]) & ~kSignBit)) {
        SinCosOfHugeArgument(xs[i], s[i], c[i]);
      }
    }
    sine = Ops::Load(s);
    cosine = Ops::Load(c);
  }

  // x * 2^k for an integer-valued k in [-1080, 1030], in two exact steps so that a subnormal
  // result is rounded once.
  static D Scale(D x, D k) {
    const I u = Ops::AddInt(Ops::Bits(Ops::Add(k, C(kRoundMagic))), 2048 - kRoundMagicBits);
    const I u1 = Ops::ShiftRight(u, 1);
    const I u2 = Ops::SubInt(u, u1);
    const D s1 = Ops::FromBits(Ops::ShiftLeft(Ops::AddInt(u1, static_cast<uint64_t>(-1)), 52));
    const D s2 = Ops::FromBits(Ops::ShiftLeft(Ops::AddInt(u2, static_cast<uint64_t>(-1)), 52));
    return Ops::Mul(Ops::Mul(x, s1), s2);
  }

  // exp(x + x_tail) * 2^k_extra, |x_tail| tiny against x.
  static D ExpScaled(D x, D x_tail, D k_extra) {
    x = Ops::Max(C(-746.0), Ops::Min(C(710.0), x));  // NaN passes through
    const D k = RoundToInteger(Ops::Mul(x, C(kInvLn2)));
    const D high = Ops::Sub(x, Ops::Mul(k, C(kLn2High)));
    const D low = Ops::Sub(Ops::Mul(k, C(kLn2Low)), x_tail);
    const D r = Ops::Sub(high, low);
    const D e = Ops::Add(C(1.0), Ops::Add(high, Ops::Sub(Ops::Mul(Ops::Mul(r, r), Polynomial(r, kExp)), low)));
    const D total = Ops::Max(C(-1080.0), Ops::Min(C(1030.0), Ops::Add(k, k_extra)));
    return Scale(e, total);
  }

  static D Exp(D x) { return ExpScaled(x, C(0.0), C(0.0)); }

  // 2^y = 2^round(y) * exp((y - round(y)) ln 2), the fraction's product with ln 2 carried in
  // two parts. Integer y gives the exact power of two.
  static D Exp2(D y) {
    y = Ops::Max(C(-1100.0), Ops::Min(C(1100.0), y));
    const D k = RoundToInteger(y);
    const D fraction = Ops::Sub(y, k);
    D error;
    const D product = TwoProduct(fraction, C(kLn2), error);
    return ExpScaled(product, Ops::Add(error, Ops::Mul(fraction, C(kLn2Tail))), k);
  }

  // 10^y = exp(y ln 10), the product carried in two parts.
  static D Exp10(D y) {
    y = Ops::Max(C(-400.0), Ops::Min(C(400.0), y));
    D error;
    const D product = TwoProduct(y, C(kLn10), error);
    return ExpScaled(product, Ops::Add(error, Ops::Mul(y, C(kLn10Tail))), C(0.0));
  }

  // x = 2^k m with m in [sqrt(1/2), sqrt(2)) (subnormals scaled up first); f = m - 1 (exact).
  // log(m) = f - f^2/2 + s (f^2/2 + R), s = f / (2 + f), R = 2 atanh(s) / s - 2.
  struct LogParts {
    D k;
    D f;
    D half_f2;
    D correction;  // s (f^2/2 + R)
  };
  static LogParts Decompose(D x) {
    const M tiny = Ops::Less(x, C(0x1p-1022));
    const D scaled = Ops::Select(tiny, Ops::Mul(x, C(0x1p54)), x);
    const I adjusted = Ops::AddInt(Ops::Bits(scaled), kOneBits - kSqrtHalfBits);
    const I exponent = Ops::ShiftRight(adjusted, 52);
    const D m = Ops::FromBits(Ops::AddInt(Ops::AndInt(adjusted, kMantissaMask), kSqrtHalfBits));
    LogParts parts;
    const D biased = Ops::Sub(Ops::FromBits(Ops::AddInt(exponent, kIntegerMagicBits)), C(0x1p52));
    parts.k = Ops::Sub(Ops::Sub(biased, C(1023.0)), Ops::Select(tiny, C(54.0), C(0.0)));
    parts.f = Ops::Sub(m, C(1.0));
    const D s = Ops::Div(parts.f, Ops::Add(C(2.0), parts.f));
    const D z = Ops::Mul(s, s);
    const D big_r = Ops::Mul(z, Polynomial(z, kAtanh));
    parts.half_f2 = Ops::Mul(C(0.5), Ops::Mul(parts.f, parts.f));
    parts.correction = Ops::Mul(s, Ops::Add(parts.half_f2, big_r));
    return parts;
  }
  // log(0) = -inf, log(inf) = inf, NaN for negative and NaN arguments.
  static D Special(D x, D value) {
    const M regular = Ops::And(Ops::Less(C(0.0), x), Ops::Less(x, C(__builtin_inf())));
    const D edge = Ops::Select(Ops::Equal(x, C(0.0)), C(-__builtin_inf()),
                               Ops::Select(Ops::Equal(x, C(__builtin_inf())), x, C(__builtin_nan(""))));
    return Ops::Select(regular, value, edge);
  }
  // log(m), without the k ln 2 term.
  static D LogOfMantissa(const LogParts& p) { return Ops::Sub(p.f, Ops::Sub(p.half_f2, p.correction)); }

  static D Log(D x) {
    const LogParts p = Decompose(x);
    const D tail = Ops::Add(p.correction, Ops::Mul(p.k, C(kLn2Low)));
    return Special(x, Ops::Add(Ops::Mul(p.k, C(kLn2High)), Ops::Sub(p.f, Ops::Sub(p.half_f2, tail))));
  }
  // Exact for powers of two.
  static D Log2(D x) {
    const LogParts p = Decompose(x);
    return Special(x, Ops::Add(p.k, Ops::Mul(LogOfMantissa(p), C(kInvLn2))));
  }
  static D Log10(D x) {
    const LogParts p = Decompose(x);
    const D rest = Ops::Add(Ops::Mul(LogOfMantissa(p), C(kInvLn10)), Ops::Mul(p.k, C(kLog10Of2Low)));
    return Special(x, Ops::Add(Ops::Mul(p.k, C(kLog10Of2High)), rest));
  }
};

// One double per lane: the scalar functions.
struct ScalarOps {
  using D = double;
  using I = uint64_t;
  using M = bool;
  static constexpr size_t kWidth = 1;
  static D Load(const double* p) { return *p; }
  static void Store(double* p, D v) { *p = v; }
  static bool Any(M m) { return m; }
  static D Set(double v) { return v; }
  static D Add(D a, D b) { return a + b; }
  static D Sub(D a, D b) { return a - b; }
  static D Mul(D a, D b) { return a * b; }
  static D Div(D a, D b) { return a / b; }
  // The SIMD minimum and maximum: the second operand when the comparison fails (NaN).
  static D Min(D a, D b) { return a < b ? a : b; }
  static D Max(D a, D b) { return a > b ? a : b; }
  static M Less(D a, D b) { return a < b; }
  static M Equal(D a, D b) { return a == b; }
  static M And(M a, M b) { return a && b; }
  static D Select(M m, D a, D b) { return m ? a : b; }
  static I Bits(D v) { return __builtin_bit_cast(I, v); }
  static D FromBits(I v) { return __builtin_bit_cast(D, v); }
  static I AddInt(I a, uint64_t b) { return a + b; }
  static I SubInt(I a, I b) { return a - b; }
  static I AndInt(I a, uint64_t b) { return a & b; }
  static I ShiftRight(I a, int n) { return a >> n; }
  static I ShiftLeft(I a, int n) { return a << n; }
  static M LowBitSet(I a) { return (a & 1) != 0; }
  // v with its sign flipped when bit 1 of q is set.
  static D FlipSign(D v, I q) { return FromBits(Bits(v) ^ ((q & 2) << 62)); }
};

}  // namespace
}  // namespace quenra3::elementary
