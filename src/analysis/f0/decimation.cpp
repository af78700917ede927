#include "analysis/f0/decimation.h"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <vector>

namespace quenra3 {
namespace {

// Filter rows for ratios 2 .. 12: g0, g1, a1, a2, a3 (numerator g0 * (1, 3, 3, 1), unit gain
// at zero frequency).
constexpr int32_t kMinRatio = 2;
constexpr int32_t kMaxRatio = 12;
constexpr double kDecimationCoefficients[kMaxRatio - kMinRatio + 1][5] = {
    {0.16797464681802227, 0.5039239404540667, 0.04115673456775719, -0.42599112459189636, 0.041037215479961225},
    {0.07122194517117864, 0.2136658355135359, 0.9503937898323742, -0.6742914674152679, 0.15412211621346475},
    {0.03671075033932261, 0.11013225101796784, 1.4499664446880227, -0.9894349708095058, 0.24578252340690215},
    {0.021334858522387423, 0.06400457556716227, 1.7610939654280557, -1.2554914843859768, 0.3237186507788215},
    {0.013469181309343825, 0.040407543928031475, 1.971535274951214, -1.4686795689225347, 0.3893908434965701},
    {0.009036688268160842, 0.027110064804482525, 2.1225239019534703, -1.6395144861046302, 0.44469707800587366},
    {0.006352276340711199, 0.019056829022133598, 2.2357462340187593, -1.7780899984041358, 0.4915255536596869},
    {0.004633116404138937, 0.013899349212416812, 2.323600349175958, -1.8921545617463598, 0.5314892813372907},
    {0.0034818622251927556, 0.010445586675578267, 2.3936475118069387, -1.9873904075111861, 0.5658879979027055},
    {0.0026822508007163792, 0.008046752402149138, 2.450743295230728, -2.06794904601978, 0.595747744383321},
    {0.0021097275904709, 0.0063291827714127, 2.4981398605924205, -2.1368928194784025, 0.6218751381622148},
};

// Samples reflected about each end before filtering, so the edge transients settle outside.
constexpr int32_t kReflectedSamples = 9;
// Samples held at each end by DecimatePadded, before rounding up to a multiple of the ratio.
constexpr double kPaddedHoldSamples = 140.0;

// x[i] with i clamped to the signal; only differs from x[i] for signals shorter than the
// reflected stretch.
double ClampedSample(const double* x, int32_t n, int32_t i) { return x[std::clamp(i, 0, n - 1)]; }

// The input extended by point reflections of x[1 .. 9] about x[0] and of x[n-10 .. n-2] about
// x[n-1]: n + 18 values.
void BuildReflectedSequence(const double* x, int32_t n, double* z) {
  for (int32_t i = 0; i < kReflectedSamples; ++i) z[i] = 2.0 * x[0] - ClampedSample(x, n, 9 - i);
  for (int32_t k = 0; k < n; ++k) z[kReflectedSamples + k] = x[k];
  for (int32_t k = 0; k < kReflectedSamples; ++k)
    z[n + kReflectedSamples + k] = 2.0 * x[n - 1] - ClampedSample(x, n, n - 2 - k);
}

struct FilterCoefficients {
  double g0 = 0.0, g1 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
};

// The row of ratio r; all zero outside 2 .. 12.
FilterCoefficients CoefficientsFor(int32_t r) {
  FilterCoefficients c;
  if (r >= kMinRatio && r <= kMaxRatio) {
    const double* row = kDecimationCoefficients[r - kMinRatio];
    c = {row[0], row[1], row[2], row[3], row[4]};
  }
  return c;
}

// The filter run over x[first], x[first + step], ... (count values), each output written to y
// at its input's index; y may be x.
void RunFilter(const double* x, int32_t count, ptrdiff_t first, ptrdiff_t step, const FilterCoefficients& c,
               double* y) {
  double w1 = 0.0, w2 = 0.0, w3 = 0.0;  // w[k-1], w[k-2], w[k-3]
  for (ptrdiff_t k = 0, i = first; k < count; ++k, i += step) {
    const double w0 = ((x[i] + c.a1 * w1) + c.a2 * w2) + c.a3 * w3;
    y[i] = ((c.g0 * w0 + c.g1 * w1) + c.g1 * w2) + c.g0 * w3;
    w3 = w2;
    w2 = w1;
    w1 = w0;
  }
}

}  // namespace

void DecimationFilter(const double* x, int32_t count, int32_t r, double* y) {
  RunFilter(x, count, 0, 1, CoefficientsFor(r), y);
}

int32_t DecimatedLength(int32_t n, int32_t r) {
  if (n <= 0 || r < 1) return 0;
  return (n + 7 - (n - 1) % r) / r + 1;
}

void Decimate(const double* x, int32_t n, int32_t r, double* y) {
  if (n <= 0 || r < 1) return;
  const int32_t extended = n + 2 * kReflectedSamples;
  std::vector<double> z(static_cast<size_t>(extended));
  BuildReflectedSequence(x, n, z.data());
  // Forwards, then backwards from the last value (the filter run over the reversed sequence,
  // whose outputs reversed again land where they started): zero phase, in place.
  const FilterCoefficients c = CoefficientsFor(r);
  RunFilter(z.data(), extended, 0, 1, c, z.data());
  RunFilter(z.data(), extended, extended - 1, -1, c, z.data());
  const int32_t s = (n - 1) % r;
  for (int32_t k = 0; s + 1 + k * r < n + kReflectedSamples; ++k) y[k] = z[kReflectedSamples + s + k * r];
}

void DecimatePadded(const double* x, int32_t n, int32_t m, int32_t r, double* y) {
  if (r == 1) {
    std::copy(x, x + n, y);
    return;
  }
  if (n <= 0) {
    std::fill(y, y + std::max(m, 0), 0.0);
    return;
  }
  const int32_t pad = static_cast<int32_t>(std::ceil(kPaddedHoldSamples / r)) * r;
  const int32_t padded = n + 2 * pad;
  std::vector<double> p(static_cast<size_t>(padded));
  std::fill(p.begin(), p.begin() + pad, x[0]);
  std::copy(x, x + n, p.begin() + pad);
  std::fill(p.begin() + pad + n, p.end(), x[n - 1]);
  std::vector<double> buffer(static_cast<size_t>(std::max(padded, DecimatedLength(padded, r))), 0.0);
  Decimate(p.data(), padded, r, buffer.data());
  for (int32_t k = 0; k < m; ++k) y[k] = buffer[static_cast<size_t>(pad / r + k)];
}

}  // namespace quenra3
