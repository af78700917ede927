#include "analysis/f0/decimation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quenra3 {
namespace {

constexpr double kSentinel = -12345.0;

std::vector<double> Decimated(const std::vector<double>& x, int32_t r) {
  const int32_t n = static_cast<int32_t>(x.size());
  std::vector<double> y(static_cast<size_t>(DecimatedLength(n, r)) + 4, kSentinel);
  Decimate(x.data(), n, r, y.data());
  return y;
}

TEST(DecimateTest, ConstantStaysConstantForEveryRatio) {
  // The recursion starts from a zero state behind only nine reflected samples, so the first
  // and last outputs carry the filter's settling; beyond it the output is the constant.
  const int32_t n = 1000;
  const std::vector<double> x(n, 0.75);
  for (int32_t r = 2; r <= 12; ++r) {
    const std::vector<double> y = Decimated(x, r);
    const int32_t count = DecimatedLength(n, r);
    const int32_t s = (n - 1) % r;
    for (int32_t k = 0; k < count; ++k) {
      const int32_t position = s + k * r;
      if (position >= 200 && position <= n - 200) EXPECT_NEAR(y[k], 0.75, 1e-9) << "r = " << r << ", k = " << k;
      EXPECT_TRUE(std::isfinite(y[k]));
    }
    EXPECT_EQ(y[count], kSentinel) << "r = " << r << ": written past the stated length";
  }
}

TEST(DecimateTest, RampStaysOnTheLineAwayFromTheEnds) {
  const int32_t n = 3000;
  std::vector<double> x(n);
  for (int32_t i = 0; i < n; ++i) x[i] = 0.25 * i - 40.0;
  for (int32_t r : {2, 6, 12}) {
    const std::vector<double> y = Decimated(x, r);
    const int32_t s = (n - 1) % r;
    for (int32_t k = 0; s + k * r < n; ++k) {
      const int32_t position = s + k * r;
      if (position < 400 || position > n - 400) continue;
      EXPECT_NEAR(y[k], 0.25 * position - 40.0, 1e-6) << "r = " << r << ", position " << position;
    }
  }
}

TEST(DecimateTest, LengthAndAlignmentForThousandSamplesByTwelveSixths) {
  const int32_t n = 1000;
  EXPECT_EQ(DecimatedLength(n, 6), 168);
  std::vector<double> x(n);
  for (int32_t i = 0; i < n; ++i) x[i] = std::sin(2.0 * 3.141592653589793 * i / 500.0);
  const std::vector<double> y = Decimated(x, 6);
  EXPECT_NE(y[167], kSentinel);
  EXPECT_EQ(y[168], kSentinel);
  // Output k sits on input position 3 + 6 k: a slow sine passes the filter almost unchanged.
  for (int32_t k = 20; k < 150; ++k) EXPECT_NEAR(y[k], x[3 + 6 * k], 1e-3) << k;

  std::vector<double> padded(167 + 3, kSentinel);
  DecimatePadded(x.data(), n, 167, 6, padded.data());
  EXPECT_EQ(padded[167], kSentinel);
  // The same positions: away from the ends the held and the reflected edges agree.
  for (int32_t k = 40; k < 127; ++k) EXPECT_NEAR(padded[k], y[k], 1e-9) << k;
  // The last output sits on sample 999.
  EXPECT_NEAR(padded[166], x[999], 1e-2);
}

TEST(DecimateTest, PaddedWithRatioOneCopiesTheInput) {
  const std::vector<double> x = {0.5, -1.0, 3.25, 7.0, -2.5};
  std::vector<double> y(5, kSentinel);
  DecimatePadded(x.data(), 5, 5, 1, y.data());
  EXPECT_EQ(y, x);
}

TEST(DecimateTest, PaddedConstantStaysConstant) {
  // The held edges move the settling outside the signal.
  const std::vector<double> x(50, -2.0);
  for (int32_t r = 2; r <= 12; ++r) {
    const int32_t m = (50 + r - 1) / r;
    std::vector<double> y(m, kSentinel);
    DecimatePadded(x.data(), 50, m, r, y.data());
    for (int32_t k = 0; k < m; ++k) EXPECT_NEAR(y[k], -2.0, 1e-7) << "r = " << r;
  }
}

TEST(DecimationFilterTest, RatioOutsideTheTableGivesZeros) {
  const std::vector<double> x = {1.0, 2.0, -3.0, 4.0, 5.0, 0.5};
  for (int32_t r : {-1, 0, 1, 13, 40}) {
    std::vector<double> y(x.size(), kSentinel);
    DecimationFilter(x.data(), static_cast<int32_t>(x.size()), r, y.data());
    for (double v : y) EXPECT_EQ(v, 0.0) << "r = " << r;
  }
}

TEST(DecimationFilterTest, ImpulseResponseFollowsTheRecursion) {
  // Ratio 2: w = x + a1 w1 + a2 w2 + a3 w3, y = g0 (w0 + w3) + g1 (w1 + w2).
  const double g0 = 0.16797464681802227, g1 = 0.5039239404540667;
  const double a1 = 0.04115673456775719, a2 = -0.42599112459189636, a3 = 0.041037215479961225;
  std::vector<double> x(6, 0.0);
  x[0] = 1.0;
  std::vector<double> y(6);
  DecimationFilter(x.data(), 6, 2, y.data());
  const double w0 = 1.0, w1 = a1, w2 = a1 * a1 + a2, w3 = a1 * w2 + a2 * w1 + a3;
  EXPECT_NEAR(y[0], g0 * w0, 1e-15);
  EXPECT_NEAR(y[1], g0 * w1 + g1 * w0, 1e-15);
  EXPECT_NEAR(y[2], g0 * w2 + g1 * w1 + g1 * w0, 1e-15);
  EXPECT_NEAR(y[3], g0 * w3 + g1 * w2 + g1 * w1 + g0 * w0, 1e-15);
}

TEST(DecimateTest, ShortAndEmptySignalsStayInsideTheirBuffers) {
  const std::vector<double> x(5, 1.5);
  const std::vector<double> y = Decimated(x, 2);
  const int32_t count = DecimatedLength(5, 2);
  for (int32_t k = 0; k < count; ++k) EXPECT_TRUE(std::isfinite(y[k]));
  EXPECT_EQ(y[count], kSentinel);
  EXPECT_EQ(DecimatedLength(0, 4), 0);
  std::vector<double> padded(3, kSentinel);
  DecimatePadded(nullptr, 0, 3, 4, padded.data());
  for (double v : padded) EXPECT_EQ(v, 0.0);
}

}  // namespace
}  // namespace quenra3
