/*
 * Measures the scalar elementary functions for accuracy first, then uses them as the yardstick for
 * the vector forms. Generated arguments go through a function and a long double reference, and the
 * distance is scored in ulps; very large sine and cosine arguments use a stored table instead. The
 * later tests drop tolerances and compare bit patterns, so a batch or wide path passes only if it
 * reproduces the scalar result, including zero signs and NaN bits. Argument generators take fixed
 * seeds, which lets a reported failure be repeated. Tests that need extra long double precision
 * skip themselves where the platform has none.
 */
#include "dsp/elementary_functions.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "dsp/elementary_batch_impl.h"
#include "dsp/processor_features.h"

namespace quenra3 {
namespace {

// |value - reference| in units of the last place of the reference rounded to double.
double UlpError(double value, long double reference) {
  // The reference is rounded to double only to find the spacing of doubles there; the difference
  // keeps its long double digits. With a reference of 1.0 one ulp is 2^-52, so a value of 1 +
  // 2^-52 scores exactly 1.
  const double rounded = static_cast<double>(reference);
  // An infinite reference has no finite spacing to divide by, so the same infinity scores 0 and a
  // different value scores infinity.
  if (std::isinf(rounded)) return value == rounded ? 0.0 : std::numeric_limits<double>::infinity();
  const double ulp = std::nextafter(std::fabs(rounded), std::numeric_limits<double>::infinity()) - std::fabs(rounded);
  return static_cast<double>(std::fabs(static_cast<long double>(value) - reference) / ulp);
}

// Stricter than ==: +0.0 and -0.0 differ, while two NaNs with the same bits are equal. The scalar
// and vector comparisons depend on both properties.
bool SameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// A plain double has 53 significant bits and the x87 format has 64, so the threshold of 60
// separates them. Without the extra bits a reference would carry rounding errors as large as those
// being measured.
bool LongDoubleIsWider() { return std::numeric_limits<long double>::digits > 60; }

// Log-uniform magnitudes in [low, high] with random signs when `signed_values`.
std::vector<double> Arguments(double low, double high, bool signed_values, int count, uint32_t seed) {
  // Drawing the logarithm uniformly gives each decade the same share of arguments; a uniform draw
  // up to 1e9 would almost never land below 1. Since the logarithm of `low` is taken, it must be
  // above zero.
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> exponent(std::log(low), std::log(high));
  std::vector<double> x;
  for (int i = 0; i < count; ++i) {
    const double v = std::exp(exponent(random));
    // The sign costs a second draw, made only for signed cases because && stops early. The same
    // seed therefore yields different magnitudes with and without signs.
    x.push_back(signed_values && (random() & 1) ? -v : v);
  }
  return x;
}

// The pointer type of `function` also selects the one-value overload when a name such as Sin has
// batch overloads too. `reference` receives the same argument, widened without loss, and
// `bound_ulp` is the largest error accepted in the range.
struct AccuracyCase {
  const char* name;
  double (*function)(double);
  long double (*reference)(long double);
  double low, high;
  bool signed_values;
  double bound_ulp;
};

// sin and cos references: the argument reduced by pi/2 in long double with pi/2 in three
// parts (32, 32 and 64 bits), then sinl or cosl of the reduced argument, so that the reference
// does not rest on a C library's own reduction (the x87 one loses accuracy near multiples of
// pi/2 at large arguments).
long double ReducedSinCos(long double x, bool sine) {
  // The constant is 2/pi, so k is the whole number of quarter turns nearest to x, which leaves a
  // remainder of at most about pi/4 in magnitude.
  const long double k = nearbyintl(x * 0xa2f9836e4e44152ap-64L);
  // The largest part of pi/2 goes first, while x and k times that part nearly cancel. For
  // arguments up to 1e9, k stays below 2^30, so its product with a 32-bit part fits the 64-bit
  // significand and is exact.
  const long double r = ((x - k * 0xc90fdaa2p-31L) - k * 0x85a308d3p-65L) - k * 0x98cc51701b839a25p-132L;
  // Cosine is sine a quarter turn later, hence the extra 1. For x = 3, k is 2 and r is about
  // -0.1416: sine uses quadrant 2, giving -sin(r) = 0.1411, and cosine uses quadrant 3, giving
  // -cos(r) = -0.98999. The mask also maps a negative k into 0 .. 3, for example -1 to 3.
  const int quadrant = static_cast<int>(static_cast<long long>(k) & 3) + (sine ? 0 : 1);
  const long double v = quadrant % 2 == 0 ? sinl(r) : cosl(r);
  return quadrant % 4 >= 2 ? -v : v;
}
long double SinReference(long double x) { return ReducedSinCos(x, true); }
long double CosReference(long double x) { return ReducedSinCos(x, false); }
// powl takes two arguments, so this fixes the base to fit the one-argument reference pointer.
long double Exp10Reference(long double y) { return powl(10.0L, y); }
long double Exp2Reference(long double y) { return exp2l(y); }

TEST(ElementaryFunctions, StayWithinTheStatedBoundOfLongDoubleReferences) {
  if (!LongDoubleIsWider()) GTEST_SKIP() << "long double is no wider than double here";
  // The exponential ranges stop just short of overflow, since exp passes the largest double near
  // 709.78. Logarithm cases are unsigned because a negative argument has no real logarithm to
  // compare with.
  const AccuracyCase cases[] = {
      {"Sin", Sin, SinReference, 1e-300, 1e9, true, 1.0},       {"Cos", Cos, CosReference, 1e-300, 1e9, true, 1.0},
      {"Sin small", Sin, SinReference, 1e-3, 10.0, true, 1.0},  {"Cos small", Cos, CosReference, 1e-3, 10.0, true, 1.0},
      // Both sides of the change to the reduction of huge arguments at 1638400.
      {"Sin 1.6e6", Sin, SinReference, 1.5e6, 1.8e6, true, 1.0}, {"Cos 1.6e6", Cos, CosReference, 1.5e6, 1.8e6, true, 1.0},
      {"Exp", Exp, expl, 1e-20, 709.0, true, 1.0},      {"Exp2", Exp2, Exp2Reference, 1e-20, 1023.0, true, 1.0},
      {"Exp10", Exp10, Exp10Reference, 1e-20, 307.0, true, 1.0}, {"Log", Log, logl, 1e-300, 1e300, false, 1.0},
      {"Log near 1", Log, logl, 0.5, 2.0, false, 1.0},  {"Log2", Log2, log2l, 1e-300, 1e300, false, 2.0},
      {"Log2 near 1", Log2, log2l, 0.5, 2.0, false, 2.0}, {"Log10", Log10, log10l, 1e-300, 1e300, false, 2.0},
      {"Log10 near 1", Log10, log10l, 0.5, 2.0, false, 2.0},
  };
  // Advancing the seed with each case gives two rows of the same function different random draws,
  // even where their ranges overlap.
  uint32_t seed = 1;
  for (const AccuracyCase& c : cases) {
    double worst = 0.0, worst_at = 0.0;
    for (const double x : Arguments(c.low, c.high, c.signed_values, 200000, seed++)) {
      const double e = UlpError(c.function(x), c.reference(static_cast<long double>(x)));
      // The argument is kept with its error, so a failed bound names a value that can be evaluated
      // alone.
      if (e > worst) worst = e, worst_at = x;
    }
    EXPECT_LE(worst, c.bound_ulp) << c.name << " at " << worst_at;
    std::printf("%-14s worst %.3f ulp at %.17g\n", c.name, worst, worst_at);
  }
}

TEST(ElementaryFunctions, NearMultiplesOfHalfPiAndOnSubnormals) {
  if (!LongDoubleIsWider()) GTEST_SKIP() << "long double is no wider than double here";
  double worst = 0.0;
  // The step of 7 leaves remainder 3 on division by 4, so k visits all four quadrants in turn and
  // both functions meet their zeros. Close to a zero the result is tiny, and so is its ulp, which
  // makes any reduction error stand out.
  for (int k = 1; k < 600000; k += 7) {
    const double x = std::nextafter(k * (M_PI / 2), 0.0);
    worst = std::max({worst, UlpError(Sin(x), SinReference(x)), UlpError(Cos(x), CosReference(x))});
  }
  EXPECT_LE(worst, 1.0);
  // Subnormal arguments and results.
  for (const double x : {4.9e-324, 1e-310, 2.2e-308}) EXPECT_LE(UlpError(Log(x), logl(x)), 1.0) << x;
  // Results below about 2.2e-308 are subnormal, where the spacing is a fixed 2^-1074. Already at
  // -708.5 the exponential falls in that range, and at -744 only the last bits of the format
  // remain.
  for (const double x : {-708.5, -720.0, -744.0}) EXPECT_LE(UlpError(Exp(x), expl(x)), 1.0) << x;
}

// Huge arguments against references computed with 3000-bit arithmetic (each a double plus the
// remainder), written by tests/dsp/elementary_huge_arguments.py: random magnitudes from 1e6 to
// the largest double and doubles within 2^-50 .. 2^-62 quadrants of a multiple of pi/2, where
// the reduction cancels the most digits.
TEST(ElementaryFunctions, HugeArgumentsMatchHighPrecisionReferences) {
  // Each exact value is held as the nearest double plus a small remainder, so sine + sine_tail
  // carries about twice the digits of a double.
  struct Reference {
    double x, sine, sine_tail, cosine, cosine_tail;
  };
  // The last row repeats the third with x negated: its sine changes sign and its cosine does not,
  // which checks the symmetry of both functions on one hard argument.
  const Reference references[] = {
      {0x1.e848000000000p+19, -0x1.6664b2568d867p-2, -0x1.264732d26e9b9p-56, 0x1.df9df9906d32cp-1, 0x1.abb226a0c6680p-55},
      {0x1.fffffffffffffp+1023, 0x1.452fc98b34e97p-8, -0x1.27bb193d960dfp-62, -0x1.fffe62ecfab75p-1, -0x1.e038d934070f1p-56},
      {0x1.6ac5b262ca1ffp+849, 0x1.0000000000000p+0, -0x1.2b089ea1e692bp-123, -0x1.14ae72e6ba22fp-61, 0x1.73eef1477d90ep-118},
      {0x1.d8bcd196ed4f2p+983, -0x1.698178d82c54dp-6, 0x1.7be8a4575f438p-60, -0x1.ffe0171aec5e5p-1, -0x1.3d3dde639823ap-58},
      {-0x1.220b240554397p+624, -0x1.2de30343cf337p-1, 0x1.b8d98dde9c343p-58, 0x1.9d881685d4b27p-1, -0x1.75ca3f8e42a05p-55},
      {-0x1.b96294c025b32p+50, 0x1.d5bdc35b84b5dp-1, -0x1.d192c4ea395a1p-58, -0x1.975e2d208108ep-2, 0x1.a284e07f3b977p-56},
      {0x1.a0e155f3889a0p+23, 0x1.e5fbee0c7e39ap-1, 0x1.9df6fec771e19p-55, 0x1.424379dfcadc2p-2, -0x1.1c40bd160de0fp-57},
      {0x1.c4202a6564822p+225, 0x1.124ce3985a3a7p-2, -0x1.58a9ebbd16aa1p-57, 0x1.ed49ee1af5030p-1, 0x1.0b18e5c01fa94p-56},
      {0x1.64d888c47d0bfp+744, -0x1.96b567ac96047p-1, -0x1.0086c9883eacap-55, -0x1.370491ea918bap-1, -0x1.6a2f9b9e968c8p-55},
      {-0x1.53bda5387a17ap+927, -0x1.d0335a913a089p-1, -0x1.2c88179a0ff15p-56, 0x1.b006e068e9daep-2, 0x1.ee254c2fd4f8ep-57},
      {0x1.0feb04a202b53p+992, 0x1.74d5bcd817fa1p-2, -0x1.e1e2ed780fd02p-56, -0x1.dcdb5fc857ff7p-1, -0x1.17c78302baef6p-55},
      {0x1.26b16c26a31bbp+762, 0x1.6f659d4b8b833p-1, -0x1.ef640101a18eap-59, 0x1.6499939c17befp-1, -0x1.514f878bc0695p-56},
      {-0x1.8537cffa7357cp+342, -0x1.48406bd945b6ap-1, -0x1.92ec943e4714dp-56, 0x1.88ee5d380ebb0p-1, -0x1.5d1d44a355130p-55},
      {0x1.81a4b400b46e1p+481, 0x1.f93db3a569e3ep-1, 0x1.66ac5b5cd84e1p-56, -0x1.4bacbd3aafce5p-3, -0x1.e7e0fb1de50ddp-59},
      {0x1.9b42b758952c2p+155, 0x1.bad524c242ce1p-3, 0x1.2b1af24e644e3p-57, 0x1.f3e33fdf0029bp-1, 0x1.bcff2a7092ebdp-56},
      {0x1.b9a31bfc0857dp+1018, -0x1.363c73604789fp-1, 0x1.5a56b02342efcp-55, -0x1.974e22bc7e705p-1, -0x1.2f1b67697558fp-56},
      {0x1.5c8209bad8e02p+698, 0x1.a7146baf88fd3p-2, -0x1.02cbd0df5c065p-56, -0x1.d24198abc4a22p-1, 0x1.6849cb6904c5cp-55},
      {-0x1.de8c5b0ab12a1p+404, 0x1.9665487c96436p-2, 0x1.13672a4283c99p-57, 0x1.d5f3a5d47119fp-1, 0x1.e3f9d3b0c47c7p-56},
      {0x1.237141612c07dp+136, 0x1.fba4e26f16ae2p-1, 0x1.cf97f356d6d59p-56, -0x1.0a93f4f57794fp-3, -0x1.239f75125c892p-57},
      {0x1.e22fe113826e1p+110, -0x1.a33e3fc6db41fp-1, 0x1.988ebf520f7c3p-56, 0x1.25e7412d2d684p-1, -0x1.fecc56e17e0e7p-56},
      {0x1.451dee8cc41b8p+723, -0x1.f2297855a9c3ap-1, 0x1.4399c33c2e120p-55, -0x1.d8eccdbb75788p-3, -0x1.bb74c6761c206p-57},
      {0x1.3b4dbc225c1d8p+990, -0x1.a957062ee8f06p-4, -0x1.9fe25b9c8526bp-58, 0x1.fd3b63937d187p-1, -0x1.98dbf63600dd7p-55},
      {-0x1.e8be37634a15bp+501, -0x1.bf576ce3f0ed4p-1, 0x1.a87f82e9d0442p-56, -0x1.f21d60adc8ea8p-2, 0x1.1e523dcce0298p-56},
      {0x1.9eb7148f354d6p+22, 0x1.d0afa32c646cap-53, 0x1.8a3e8edd4423fp-109, 0x1.0000000000000p+0, -0x1.a5be9400b55e5p-106},
      {0x1.5c9508c58aafap+32, 0x1.0000000000000p+0, -0x1.095188755baa4p-108, 0x1.7091a64747dabp-54, -0x1.f4c879018fef3p-108},
      {0x1.5cba89af1f855p+52, 0x1.b5ebde2aae00bp-54, -0x1.41d6c616c2591p-108, -0x1.0000000000000p+0, 0x1.768f8ee7ac9bep-108},
      {0x1.e0664dbedfec5p+82, 0x1.c0de77c1ccc58p-56, 0x1.032bc4a083161p-111, -0x1.0000000000000p+0, 0x1.8985b23d1c6c1p-112},
      {0x1.b930d680374c2p+152, -0x1.4710c83c6a7d5p-54, 0x1.c231e60868e9ap-108, 0x1.0000000000000p+0, -0x1.a1dbe0a3fc37dp-109},
      {0x1.51856420e8c52p+252, -0x1.dd9fcf709f0f1p-53, -0x1.1d2adc5f17f01p-111, -0x1.0000000000000p+0, 0x1.bd8e7766835d8p-106},
      {0x1.1bc285fdf5532p+452, -0x1.0000000000000p+0, 0x1.19d00fb1dc513p-109, 0x1.0c98b1f76c508p-54, -0x1.8cf772e580505p-108},
      {0x1.22e6cf95d097ep+552, 0x1.44eecc3ff30c5p-52, -0x1.32bd388519e8cp-106, -0x1.0000000000000p+0, 0x1.9c6d53c249150p-105},
      {0x1.29888128e5d23p+652, 0x1.0000000000000p+0, -0x1.36e0051adf115p-103, -0x1.1a1b3ceaa69dbp-51, 0x1.b943969628ad9p-105},
      {0x1.1b21e01142fb4p+752, -0x1.0000000000000p+0, 0x1.42d6750ab4eefp-107, -0x1.1f7ba3d357dd1p-53, -0x1.597ec5a0936d9p-107},
      {0x1.6ac5b262ca1ffp+852, 0x1.14ae72e6ba22fp-58, -0x1.73eef1477d90ep-115, 0x1.0000000000000p+0, -0x1.2b089ea1e692bp-117},
      {0x1.e1987122b7e06p+952, 0x1.62c5dcf7f8d24p-56, 0x1.c1dc3cbbe62a7p-110, -0x1.0000000000000p+0, 0x1.eba7d00ba085ap-113},
      {0x1.61a3db8c8d129p+1023, -0x1.dd15f96b823f2p-56, 0x1.f7aebeb15929fp-115, 0x1.0000000000000p+0, -0x1.bc8d72aec1027p-112},
      {-0x1.0a68eca9141aap+112, -0x1.0ec1ab3d3218bp-49, 0x1.20cc76c84c9e4p-104, 0x1.0000000000000p+0, -0x1.1e5d17b8ba7c6p-99},
      {-0x1.325723c7dde0bp+352, -0x1.0000000000000p+0, 0x1.e0cc53316a724p-104, -0x1.f027632e50179p-52, 0x1.7ab36c0bd33bcp-108},
      {-0x1.6ac5b262ca1ffp+849, -0x1.0000000000000p+0, 0x1.2b089ea1e692bp-123, -0x1.14ae72e6ba22fp-61, 0x1.73eef1477d90ep-118},
  };
  // The two close doubles are subtracted first, which is exact when they nearly agree, and the
  // tail comes off afterwards. Adding the tail to the reference first would round it away.
  // Stepping towards 2.0 moves upwards, as no sine or cosine exceeds 1 in magnitude.
  const auto error = [](double value, double reference, double tail) {
    return std::fabs((value - reference) - tail) / (std::nextafter(std::fabs(reference), 2.0) - std::fabs(reference));
  };
  double worst = 0.0;
  for (const Reference& r : references) {
    double s, c;
    SinCos(r.x, s, c);
    // The paired form must agree bit for bit with the separate functions, so callers can switch
    // between them without changing results.
    EXPECT_TRUE(SameBits(s, Sin(r.x)) && SameBits(c, Cos(r.x))) << r.x;
    EXPECT_LE(error(s, r.sine, r.sine_tail), 1.0) << "Sin at " << std::hexfloat << r.x;
    EXPECT_LE(error(c, r.cosine, r.cosine_tail), 1.0) << "Cos at " << std::hexfloat << r.x;
    worst = std::max({worst, error(s, r.sine, r.sine_tail), error(c, r.cosine, r.cosine_tail)});
  }
  std::printf("huge arguments worst %.3f ulp\n", worst);
}

TEST(ElementaryFunctions, ExactValuesAndSpecialArguments) {
  // From 2^-1074, the smallest subnormal, to 2^1023, the largest power of two in a double. These
  // results are representable, so equality is demanded instead of an ulp bound.
  for (int k = -1074; k <= 1023; ++k) {
    ASSERT_EQ(Exp2(k), std::ldexp(1.0, k)) << k;
    ASSERT_EQ(Log2(std::ldexp(1.0, k)), k) << k;
  }
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Sin(0.0), 0.0);
  EXPECT_EQ(Cos(0.0), 1.0);
  EXPECT_EQ(Exp(0.0), 1.0);
  EXPECT_EQ(Log(1.0), 0.0);
  // 710 lies just above the overflow limit. On the other side, -750 is below about -745.1, where
  // the exponential rounds to zero.
  EXPECT_EQ(Exp(710.0), inf);
  EXPECT_EQ(Exp(inf), inf);
  EXPECT_EQ(Exp(-inf), 0.0);
  EXPECT_EQ(Exp(-750.0), 0.0);
  EXPECT_EQ(Exp10(400.0), inf);
  EXPECT_EQ(Log(0.0), -inf);
  EXPECT_EQ(Log(inf), inf);
  EXPECT_TRUE(std::isnan(Log(-1.0)));
  EXPECT_TRUE(std::isnan(Log(std::nan(""))));
  EXPECT_TRUE(std::isnan(Exp(std::nan(""))));
  EXPECT_TRUE(std::isnan(Exp2(std::nan(""))));
  // NaN compares unequal to itself, so these results are tested with isnan.
  for (const double x : {inf, -inf, std::nan("")}) {
    EXPECT_TRUE(std::isnan(Sin(x))) << x;
    EXPECT_TRUE(std::isnan(Cos(x))) << x;
  }
}

// The size computations of the analysis take int(log(x) / log(2)): the engine's Log must give
// the same integers there as the C library did, for every argument those sizes see.
TEST(ElementaryFunctions, IntegerLogarithmRatiosMatchTheCLibrary) {
  // Truncation turns a last-bit difference into a whole unit: for x = 8 the ratio sits at 3, and a
  // quotient one ulp lower would give 2. The offsets of a half and a third add arguments between
  // the integers.
  for (int64_t i = 1; i <= (1 << 22); ++i) {
    for (const double x : {static_cast<double>(i), i + 0.5, i + 1.0 / 3.0}) {
      ASSERT_EQ(static_cast<int32_t>(Log(x) / Log(2.0)), static_cast<int32_t>(std::log(x) / std::log(2.0))) << x;
    }
  }
}

// Log-uniform from 1e-8 to scale; with a huge scale most lanes need the reduction of huge
// arguments, next to lanes that do not.
std::vector<double> MixedArguments(double scale) {
  // With the nine special values the list has 4108 entries. Signed arguments also reach Log, so
  // its NaN results for negative input are part of the bit comparison.
  std::vector<double> x = Arguments(1e-8, scale, true, 4099, 7);
  const double inf = std::numeric_limits<double>::infinity();
  for (const double v : {0.0, -0.0, inf, -inf, std::nan(""), 4.9e-324, 1e-310, 1e300, -1e300}) x.push_back(v);
  return x;
}

// The batch forms run AVX2 (when present) over long spans and SSE2 plus scalar over spans of
// three values; every path must give the scalar bits.
TEST(ElementaryFunctions, BatchFormsGiveTheScalarBits) {
  struct BatchCase {
    const char* name;
    void (*batch)(std::span<const double>, std::span<double>);
    double (*scalar)(double);
    double scale;
  };
  // One name appears as both batch and scalar function; the two pointer types pick the overloads.
  const BatchCase cases[] = {{"Sin", Sin, Sin, 1e5},       {"Cos", Cos, Cos, 1e5},
                             {"Sin huge", Sin, Sin, 1e308}, {"Cos huge", Cos, Cos, 1e308},
                             {"Exp", Exp, Exp, 800.0},
                             {"Exp10", Exp10, Exp10, 330.0}, {"Log", Log, Log, 1e300}};
  for (const BatchCase& c : cases) {
    const std::vector<double> x = MixedArguments(c.scale);
    std::vector<double> whole(x.size()), short_spans(x.size());
    c.batch(x, whole);
    // Stepping by 3 leaves a last span of one value, since 4108 = 3 * 1369 + 1, so a span of a
    // single element is covered too.
    for (size_t i = 0; i < x.size(); i += 3) {
      const size_t n = std::min<size_t>(3, x.size() - i);
      c.batch(std::span(x).subspan(i, n), std::span(short_spans).subspan(i, n));
    }
    for (size_t i = 0; i < x.size(); ++i) {
      const double expected = c.scalar(x[i]);
      ASSERT_TRUE(SameBits(whole[i], expected)) << c.name << " at " << x[i];
      ASSERT_TRUE(SameBits(short_spans[i], expected)) << c.name << " at " << x[i];
    }
  }
  // The batch pair is compared with the scalar pair, and that in turn with Sin and Cos, so all
  // three routes are tied to the same bits.
  for (const double scale : {1e5, 1e308}) {
    const std::vector<double> x = MixedArguments(scale);
    std::vector<double> s(x.size()), co(x.size());
    SinCos(x, s, co);
    for (size_t i = 0; i < x.size(); ++i) {
      double es, ec;
      SinCos(x[i], es, ec);
      ASSERT_TRUE(SameBits(s[i], es) && SameBits(co[i], ec)) << x[i];
      ASSERT_TRUE(SameBits(es, Sin(x[i])) && SameBits(ec, Cos(x[i]))) << x[i];
    }
  }
}

#ifdef QUENRA3_ELEMENTARY_HAVE_AVX2
// The batch forms use the widest path the processor has and the narrower ones only for the
// rest of a span; here each wide path takes every argument itself, where the processor has it.
TEST(ElementaryFunctions, EveryWidePathGivesTheScalarBits) {
  using elementary::Function;
  // Availability is stored beside the function pointers so that a path is called only after its
  // flag was checked; running instructions the processor lacks would end the whole test program.
  struct Path {
    const char* name;
    bool available;
    size_t (*map)(Function, const double*, double*, size_t);
    size_t (*map_sin_cos)(const double*, double*, double*, size_t);
  };
  const Path paths[] = {{"AVX2", Avx2PathEnabled(), elementary::MapAvx2, elementary::MapSinCosAvx2},
                        {"AVX-512", Avx512PathEnabled(), elementary::MapAvx512,
                         elementary::MapSinCosAvx512}};
  struct FunctionCase {
    Function function;
    double (*scalar)(double);
    double scale;
  };
  const FunctionCase functions[] = {{Function::kSin, Sin, 1e5},    {Function::kSin, Sin, 1e308},
                                    {Function::kCos, Cos, 1e308},  {Function::kExp, Exp, 800.0},
                                    {Function::kExp10, Exp10, 330.0}, {Function::kLog, Log, 1e300}};
  for (const Path& path : paths) {
    if (!path.available) {
      std::printf("%s path off on this processor or by the environment\n", path.name);
      // Moves on instead of skipping the test, so one missing path does not stop the other from
      // being checked.
      continue;
    }
    for (const FunctionCase& c : functions) {
      const std::vector<double> x = MixedArguments(c.scale);
      std::vector<double> out(x.size(), -1.0), cosine(x.size(), -1.0);
      const size_t done = path.map(c.function, x.data(), out.data(), x.size());
      // A wide path reports how many leading values it handled and may leave a remainder of fewer
      // than eight. For 4108 values, eight lanes handle 4104, which is above the limit of 4100.
      // Without this check a path that did nothing would pass the loop below.
      ASSERT_GT(done, x.size() - 8) << path.name;
      for (size_t i = 0; i < done; ++i) ASSERT_TRUE(SameBits(out[i], c.scalar(x[i]))) << path.name << " at " << x[i];
      // The paired form has to stop at the same count as the single one, since `done` also bounds
      // the comparison that follows.
      ASSERT_EQ(path.map_sin_cos(x.data(), out.data(), cosine.data(), x.size()), done);
      for (size_t i = 0; i < done; ++i) {
        ASSERT_TRUE(SameBits(out[i], Sin(x[i])) && SameBits(cosine[i], Cos(x[i]))) << path.name << " at " << x[i];
      }
    }
  }
}
#endif

}  // namespace
}  // namespace quenra3
