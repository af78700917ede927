#include "dsp/elementary_functions.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quenra3 {
namespace {

// |value - reference| in units of the last place of the reference rounded to double.
double UlpError(double value, long double reference) {
  const double rounded = static_cast<double>(reference);
  if (std::isinf(rounded)) return value == rounded ? 0.0 : std::numeric_limits<double>::infinity();
  const double ulp = std::nextafter(std::fabs(rounded), std::numeric_limits<double>::infinity()) - std::fabs(rounded);
  return static_cast<double>(std::fabs(static_cast<long double>(value) - reference) / ulp);
}

bool LongDoubleIsWider() { return std::numeric_limits<long double>::digits > 60; }

// Log-uniform magnitudes in [low, high] with random signs when `signed_values`.
std::vector<double> Arguments(double low, double high, bool signed_values, int count, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> exponent(std::log(low), std::log(high));
  std::vector<double> x;
  for (int i = 0; i < count; ++i) {
    const double v = std::exp(exponent(random));
    x.push_back(signed_values && (random() & 1) ? -v : v);
  }
  return x;
}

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
  const long double k = nearbyintl(x * 0xa2f9836e4e44152ap-64L);
  const long double r = ((x - k * 0xc90fdaa2p-31L) - k * 0x85a308d3p-65L) - k * 0x98cc51701b839a25p-132L;
  const int quadrant = static_cast<int>(static_cast<long long>(k) & 3) + (sine ? 0 : 1);
  const long double v = quadrant % 2 == 0 ? sinl(r) : cosl(r);
  return quadrant % 4 >= 2 ? -v : v;
}
long double SinReference(long double x) { return ReducedSinCos(x, true); }
long double CosReference(long double x) { return ReducedSinCos(x, false); }
long double Exp10Reference(long double y) { return powl(10.0L, y); }
long double Exp2Reference(long double y) { return exp2l(y); }

TEST(ElementaryFunctions, StayWithinTheStatedBoundOfLongDoubleReferences) {
  if (!LongDoubleIsWider()) GTEST_SKIP() << "long double is no wider than double here";
  const AccuracyCase cases[] = {
      {"Sin", Sin, SinReference, 1e-300, 1e6, true, 1.0},       {"Cos", Cos, CosReference, 1e-300, 1e6, true, 1.0},
      {"Sin small", Sin, SinReference, 1e-3, 10.0, true, 1.0},  {"Cos small", Cos, CosReference, 1e-3, 10.0, true, 1.0},
      {"Exp", Exp, expl, 1e-20, 709.0, true, 1.0},      {"Exp2", Exp2, Exp2Reference, 1e-20, 1023.0, true, 1.0},
      {"Exp10", Exp10, Exp10Reference, 1e-20, 307.0, true, 1.0}, {"Log", Log, logl, 1e-300, 1e300, false, 1.0},
      {"Log near 1", Log, logl, 0.5, 2.0, false, 1.0},  {"Log2", Log2, log2l, 1e-300, 1e300, false, 2.0},
      {"Log2 near 1", Log2, log2l, 0.5, 2.0, false, 2.0}, {"Log10", Log10, log10l, 1e-300, 1e300, false, 2.0},
      {"Log10 near 1", Log10, log10l, 0.5, 2.0, false, 2.0},
  };
  uint32_t seed = 1;
  for (const AccuracyCase& c : cases) {
    double worst = 0.0, worst_at = 0.0;
    for (const double x : Arguments(c.low, c.high, c.signed_values, 200000, seed++)) {
      const double e = UlpError(c.function(x), c.reference(static_cast<long double>(x)));
      if (e > worst) worst = e, worst_at = x;
    }
    EXPECT_LE(worst, c.bound_ulp) << c.name << " at " << worst_at;
    std::printf("%-14s worst %.3f ulp at %.17g\n", c.name, worst, worst_at);
  }
}

TEST(ElementaryFunctions, NearMultiplesOfHalfPiAndOnSubnormals) {
  if (!LongDoubleIsWider()) GTEST_SKIP() << "long double is no wider than double here";
  double worst = 0.0;
  for (int k = 1; k < 600000; k += 7) {
    const double x = std::nextafter(k * (M_PI / 2), 0.0);
    worst = std::max({worst, UlpError(Sin(x), SinReference(x)), UlpError(Cos(x), CosReference(x))});
  }
  EXPECT_LE(worst, 1.0);
  // Subnormal arguments and results.
  for (const double x : {4.9e-324, 1e-310, 2.2e-308}) EXPECT_LE(UlpError(Log(x), logl(x)), 1.0) << x;
  for (const double x : {-708.5, -720.0, -744.0}) EXPECT_LE(UlpError(Exp(x), expl(x)), 1.0) << x;
}

TEST(ElementaryFunctions, ExactValuesAndSpecialArguments) {
  for (int k = -1074; k <= 1023; ++k) {
    ASSERT_EQ(Exp2(k), std::ldexp(1.0, k)) << k;
    ASSERT_EQ(Log2(std::ldexp(1.0, k)), k) << k;
  }
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Sin(0.0), 0.0);
  EXPECT_EQ(Cos(0.0), 1.0);
  EXPECT_EQ(Exp(0.0), 1.0);
  EXPECT_EQ(Log(1.0), 0.0);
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
  EXPECT_TRUE(std::isnan(Sin(inf)));
  EXPECT_TRUE(std::isnan(Cos(std::nan(""))));
}

// The size computations of the analysis take int(log(x) / log(2)): the engine's Log must give
// the same integers there as the C library did, for every argument those sizes see.
TEST(ElementaryFunctions, IntegerLogarithmRatiosMatchTheCLibrary) {
  for (int64_t i = 1; i <= (1 << 22); ++i) {
    for (const double x : {static_cast<double>(i), i + 0.5, i + 1.0 / 3.0}) {
      ASSERT_EQ(static_cast<int32_t>(Log(x) / Log(2.0)), static_cast<int32_t>(std::log(x) / std::log(2.0))) << x;
    }
  }
}

std::vector<double> MixedArguments(double scale) {
  std::vector<double> x = Arguments(1e-8, scale, true, 4099, 7);
  const double inf = std::numeric_limits<double>::infinity();
  for (const double v : {0.0, -0.0, inf, -inf, std::nan(""), 4.9e-324, 1e-310, 1e300, -1e300}) x.push_back(v);
  return x;
}

bool SameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// The batch forms run AVX2 (when present) over long spans and SSE2 plus scalar over spans of
// three values; every path must give the scalar bits.
TEST(ElementaryFunctions, BatchFormsGiveTheScalarBits) {
  struct BatchCase {
    const char* name;
    void (*batch)(std::span<const double>, std::span<double>);
    double (*scalar)(double);
    double scale;
  };
  const BatchCase cases[] = {{"Sin", Sin, Sin, 1e5}, {"Cos", Cos, Cos, 1e5},   {"Exp", Exp, Exp, 800.0},
                             {"Exp10", Exp10, Exp10, 330.0}, {"Log", Log, Log, 1e300}};
  for (const BatchCase& c : cases) {
    const std::vector<double> x = MixedArguments(c.scale);
    std::vector<double> whole(x.size()), short_spans(x.size());
    c.batch(x, whole);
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
  const std::vector<double> x = MixedArguments(1e5);
  std::vector<double> s(x.size()), co(x.size());
  SinCos(x, s, co);
  for (size_t i = 0; i < x.size(); ++i) {
    double es, ec;
    SinCos(x[i], es, ec);
    ASSERT_TRUE(SameBits(s[i], es) && SameBits(co[i], ec)) << x[i];
    ASSERT_TRUE(SameBits(es, Sin(x[i])) && SameBits(ec, Cos(x[i]))) << x[i];
  }
}

}  // namespace
}  // namespace quenra3
