#include "dsp/numeric_helpers.h"

#include <gtest/gtest.h>

#include <vector>

#include "dsp/gaussian_noise.h"

namespace quenra3 {
namespace {

TEST(GaussianNoise, FirstValuesAfterResetAreExact) {
  ResetGaussianNoise();
  EXPECT_EQ(GaussianNoise(), -1.3276404961943626);
  EXPECT_EQ(GaussianNoise(), -0.6228553093969822);
  EXPECT_EQ(GaussianNoise(), -1.6091805659234524);
  ResetGaussianNoise();
  EXPECT_EQ(GaussianNoise(), -1.3276404961943626);
}

TEST(GaussianNoise, StaysInRangeWithUnitVariance) {
  ResetGaussianNoise();
  double sum = 0.0, sum_sq = 0.0;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    const double g = GaussianNoise();
    ASSERT_GE(g, -6.0);
    ASSERT_LT(g, 6.0);
    sum += g;
    sum_sq += g * g;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sum_sq / n, 1.0, 0.02);
}

struct InterpolationCase {
  std::vector<double> x, y, xi, expected;
};

TEST(InterpolateLinear, ScanCases) {
  const std::vector<InterpolationCase> cases = {
      // Extension of a single segment on both sides.
      {{0, 1}, {0, 10}, {-1, 0, 0.5, 1, 2}, {-10, 0, 5, 10, 20}},
      // A query on an inner knot returns that knot's value.
      {{0, 1, 2}, {0, 10, 40}, {1.0}, {10}},
      // Queries that fall back are not searched again: both use segment 2.
      {{0, 1, 2}, {0, 10, 40}, {1.5, 0.5}, {25, 10 + (40 - 10) * (0.5 - 1)}},
      // Queries beyond the last knot use the last segment.
      {{0, 1, 2}, {0, 10, 40}, {2.0, 3.0}, {40, 70}},
      // Leading queries below x[0] extend the first segment; later ones merge forward.
      {{0, 1, 2}, {0, 10, 40}, {-2, -1, 0.5, 1.5, 5}, {-20, -10, 5, 25, 130}},
      // Uneven knots: t is measured in each segment's own width.
      {{0, 4, 5}, {1, 3, 13}, {2, 4.5}, {2, 8}},
  };
  for (const auto& c : cases) {
    std::vector<double> out(c.xi.size(), -999.0);
    InterpolateLinear(c.x.data(), c.y.data(), static_cast<int32_t>(c.x.size()), c.xi.data(),
                      static_cast<int32_t>(c.xi.size()), out.data());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_DOUBLE_EQ(out[i], c.expected[i]) << "query " << c.xi[i];
  }
}

TEST(InterpolateLinear, EmptyQueryWritesNothing) {
  const double x[2] = {0, 1}, y[2] = {0, 1};
  double out = 7.0;
  InterpolateLinear(x, y, 2, &out, 0, &out);
  EXPECT_EQ(out, 7.0);
}

TEST(NuttallWindow, EndsAreZeroAndOddCentreIsOne) {
  double two[2];
  NuttallWindow(2, two);
  EXPECT_NEAR(two[0], 0.0, 1e-15);
  EXPECT_NEAR(two[1], 0.0, 1e-15);
  double three[3];
  NuttallWindow(3, three);
  EXPECT_NEAR(three[1], 1.0, 1e-15);
  std::vector<double> w(101);
  NuttallWindow(101, w.data());
  for (int i = 0; i < 101; ++i) EXPECT_NEAR(w[static_cast<size_t>(i)], w[static_cast<size_t>(100 - i)], 1e-15);
}

TEST(SwapHalves, ExchangesHalves) {
  const double src[4] = {1, 2, 3, 4};
  double dst[4];
  SwapHalves(src, 4, dst);
  EXPECT_EQ(dst[0], 3);
  EXPECT_EQ(dst[1], 4);
  EXPECT_EQ(dst[2], 1);
  EXPECT_EQ(dst[3], 2);
}

TEST(RoundHalfAway, HalvesGoAwayFromZero) {
  EXPECT_EQ(RoundHalfAway(2.5), 3);
  EXPECT_EQ(RoundHalfAway(-2.5), -3);
  EXPECT_EQ(RoundHalfAway(661.5), 662);
  EXPECT_EQ(RoundHalfAway(2.4999), 2);
  EXPECT_EQ(RoundHalfAway(0.0), 0);
  EXPECT_EQ(RoundHalfAway(-0.4), 0);
}

}  // namespace
}  // namespace quenra3
