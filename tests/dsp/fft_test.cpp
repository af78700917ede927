/*
 * Tests the transforms from three sides: accuracy against a slow long double sum, signals whose
 * spectra are known in closed form, and bit-for-bit equality with a plainly written model of the
 * kernels. Small Run helpers copy the input, bind a plan to local buffers and execute it, while
 * the kernel tests borrow a plan's tables and scratch and call a chosen path directly. A forward
 * real transform fills bins 0 to n/2 only, and forward followed by inverse returns n times the
 * input, so comparisons limit their range or divide by n. Sizes are powers of two throughout.
 */
#include "dsp/fft.h"

#include "dsp/fft_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace quenra3 {
namespace {

constexpr double kPi = std::numbers::pi;

// Deterministic values in [-1, 1), the same on every platform.
class TestSignal {
 public:
  // Multiplying by a large odd constant moves neighbouring seeds far apart, which matters because
  // most tests use n plus a small offset as the seed. Seed 0 starts from state 1.
  explicit TestSignal(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  double Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // The shift keeps the upper 53 bits, the better ones of this kind of generator. Scaling by
    // 2^-52 gives [0, 2) and subtracting 1 gives [-1, 1). No step rounds, so the values do not
    // depend on the platform's arithmetic.
    return static_cast<double>(state_ >> 11) * 0x1.0p-52 - 1.0;
  }
  std::vector<double> Reals(int32_t n) {
    std::vector<double> v(static_cast<size_t>(n));
    for (double& x : v) x = Next();
    return v;
  }
  std::vector<ComplexValue> Complexes(int32_t n) {
    std::vector<ComplexValue> v(static_cast<size_t>(n));
    // Braced initialisation evaluates from left to right, so the real part takes the first draw
    // and the sequence is fixed.
    for (ComplexValue& x : v) x = {Next(), Next()};
    return v;
  }

 private:
  // Advances by one step per value drawn, so the order of calls to Reals and Complexes on one
  // object determines the data a test sees.
  uint64_t state_;
};

struct LongComplex {
  long double re = 0;
  long double im = 0;
};

// Direct DFT in long double: out[k] = sum_j in[j] exp(sign * 2 pi i j k / n).
std::vector<LongComplex> DirectDft(const std::vector<LongComplex>& in, int sign) {
  // The n roots of unity are tabulated once because every product j * k needs only its remainder
  // modulo n. The double loop costs n^2 steps, which is why the tests built on it stop at 4096
  // points.
  const size_t n = in.size();
  std::vector<long double> cosines(n), sines(n);
  const long double pi = 3.141592653589793238462643383279502884L;
  for (size_t k = 0; k < n; ++k) {
    cosines[k] = std::cos(2.0L * pi * static_cast<long double>(k) / static_cast<long double>(n));
    sines[k] = std::sin(2.0L * pi * static_cast<long double>(k) / static_cast<long double>(n));
  }
  std::vector<LongComplex> out(n);
  for (size_t k = 0; k < n; ++k) {
    LongComplex sum;
    // `index` follows j * k modulo n by repeated addition, without a large product. For n = 8 and
    // k = 3 it runs 0, 3, 6, 1, 4, 7, 2, 5.
    for (size_t j = 0, index = 0; j < n; ++j, index = (index + k) % n) {
      const long double c = cosines[index];
      const long double s = sign * sines[index];
      sum.re += in[j].re * c - in[j].im * s;
      sum.im += in[j].re * s + in[j].im * c;
    }
    out[k] = sum;
  }
  return out;
}

// Divides the energy of the error by the energy of the expected values, so those must not all be
// zero. `count` lets a caller leave out bins that a real transform does not produce.
double RelativeRmsError(const std::vector<LongComplex>& expected, const ComplexValue* actual, size_t count) {
  long double error = 0;
  long double energy = 0;
  for (size_t k = 0; k < count; ++k) {
    const long double dr = actual[k].re - expected[k].re;
    const long double di = actual[k].im - expected[k].im;
    error += dr * dr + di * di;
    energy += expected[k].re * expected[k].re + expected[k].im * expected[k].im;
  }
  return static_cast<double>(std::sqrt(error / energy));
}

// The plan keeps the addresses of both buffers, so they are declared before it and outlive it. The
// copy of the input supplies the writable pointer that plan creation is given.
std::vector<ComplexValue> RunComplex(const std::vector<ComplexValue>& input) {
  const int32_t n = static_cast<int32_t>(input.size());
  std::vector<ComplexValue> in = input;
  std::vector<ComplexValue> out(input.size());
  ScopedFftPlan plan(CreateComplexFftPlan(n, in.data(), out.data()));
  plan.Execute();
  return out;
}

// Returns n entries, of which only the first n/2 + 1 hold the spectrum; the rest keep their
// initial zeros. The full length matters to RunInverseReal, which takes n from the size of its
// argument.
std::vector<ComplexValue> RunForwardReal(const std::vector<double>& input) {
  const int32_t n = static_cast<int32_t>(input.size());
  std::vector<double> in = input;
  std::vector<ComplexValue> out(input.size());
  ScopedFftPlan plan(CreateRealToComplexFftPlan(n, in.data(), out.data()));
  plan.Execute();
  return out;
}

// The argument must have n entries although the transform needs only bins 0 to n/2. The result is
// not divided by n.
std::vector<double> RunInverseReal(const std::vector<ComplexValue>& spectrum) {
  const int32_t n = static_cast<int32_t>(spectrum.size());
  std::vector<ComplexValue> in = spectrum;
  std::vector<double> out(spectrum.size());
  ScopedFftPlan plan(CreateComplexToRealFftPlan(n, in.data(), out.data()));
  plan.Execute();
  return out;
}

// The number of radix-2 levels, used to scale tolerances because rounding errors build up with
// each level. At n = 4096 a limit of 1e-15 * Log2(n) becomes 1.2e-14.
double Log2(int32_t n) { return std::log2(static_cast<double>(n)); }

// Both ends are included, so (2, 16) gives 2, 4, 8, 16. `from` must be positive, as doubling zero
// would never reach the end.
std::vector<int32_t> PowersOfTwo(int32_t from, int32_t to) {
  std::vector<int32_t> sizes;
  for (int32_t n = from; n <= to; n *= 2) sizes.push_back(n);
  return sizes;
}

// --- Accuracy against the direct transform ---------------------------------------------

TEST(FftAccuracy, ComplexMatchesDirectDftOfConjugatedInput) {
  for (int32_t n : PowersOfTwo(2, 4096)) {
    TestSignal signal(static_cast<uint64_t>(n));
    const std::vector<ComplexValue> x = signal.Complexes(n);
    std::vector<LongComplex> conjugated(x.size());
    // The complex plan transforms the conjugate of its input with a negative exponent. Conjugating
    // here lets the ordinary forward sum serve as the reference.
    for (size_t j = 0; j < x.size(); ++j) conjugated[j] = {x[j].re, -x[j].im};
    const std::vector<LongComplex> expected = DirectDft(conjugated, -1);
    const std::vector<ComplexValue> actual = RunComplex(x);
    EXPECT_LE(RelativeRmsError(expected, actual.data(), actual.size()), 1e-15 * Log2(n)) << "n = " << n;
  }
}

TEST(FftAccuracy, ForwardRealMatchesDirectDft) {
  for (int32_t n : PowersOfTwo(2, 4096)) {
    TestSignal signal(static_cast<uint64_t>(n) + 7);
    const std::vector<double> x = signal.Reals(n);
    std::vector<LongComplex> input(x.size());
    for (size_t j = 0; j < x.size(); ++j) input[j] = {x[j], 0};
    const std::vector<LongComplex> expected = DirectDft(input, -1);
    const std::vector<ComplexValue> actual = RunForwardReal(x);
    // Only n/2 + 1 bins are compared; by symmetry the others follow from these, and the plan does
    // not write them.
    EXPECT_LE(RelativeRmsError(expected, actual.data(), static_cast<size_t>(n / 2 + 1)), 1e-15 * Log2(n))
        << "n = " << n;
  }
}

TEST(FftAccuracy, InverseRealMatchesDirectHermitianSum) {
  for (int32_t n : PowersOfTwo(2, 4096)) {
    TestSignal signal(static_cast<uint64_t>(n) + 13);
    std::vector<ComplexValue> half = signal.Complexes(n);
    // Hermitian extension; the imaginary parts of bins 0 and n/2 must not matter.
    std::vector<LongComplex> full(static_cast<size_t>(n));
    // Rebuilds all n bins that the half spectrum stands for. Bins 0 and n/2 are their own mirror
    // images and must be real, and each other bin k gives its conjugate to n - k; for n = 8, bin 7
    // is the conjugate of bin 1.
    for (int32_t k = 0; k <= n / 2; ++k) full[k] = {half[k].re, half[k].im};
    full[0].im = 0;
    full[n / 2].im = 0;
    for (int32_t k = 1; k < n / 2; ++k) full[n - k] = {half[k].re, -half[k].im};
    const std::vector<LongComplex> expected = DirectDft(full, +1);
    const std::vector<double> actual = RunInverseReal(half);
    std::vector<ComplexValue> as_complex(actual.size());
    // The real output is packed as complex with zero imaginary parts to reuse the error measure,
    // so an imaginary remainder in the expected sum would count as error.
    for (size_t j = 0; j < actual.size(); ++j) as_complex[j] = {actual[j], 0.0};
    EXPECT_LE(RelativeRmsError(expected, as_complex.data(), as_complex.size()), 1e-15 * Log2(n)) << "n = " << n;
  }
}

TEST(FftAccuracy, RealRoundTripReturnsNTimesTheInput) {
  // No direct sum is involved here, so sizes can go up to 2^20. The two transforms together scale
  // by n, which the comparison divides out.
  for (int32_t n : PowersOfTwo(2, 1 << 20)) {
    TestSignal signal(static_cast<uint64_t>(n) + 21);
    const std::vector<double> x = signal.Reals(n);
    const std::vector<double> y = RunInverseReal(RunForwardReal(x));
    double error = 0;
    double energy = 0;
    for (size_t j = 0; j < x.size(); ++j) {
      const double d = y[j] / n - x[j];
      error += d * d;
      energy += x[j] * x[j];
    }
    EXPECT_LE(std::sqrt(error / energy), 1e-15 * Log2(n)) << "n = " << n;
  }
}

// --- Signals with known spectra ------------------------------------------------------------

class FftKnownSpectra : public ::testing::TestWithParam<int32_t> {};

TEST_P(FftKnownSpectra, ImpulseGivesFlatSpectrum) {
  const int32_t n = GetParam();
  std::vector<double> x(static_cast<size_t>(n), 0.0);
  x[0] = 1.0;
  const std::vector<ComplexValue> X = RunForwardReal(x);
  for (int32_t k = 0; k <= n / 2; ++k) {
    EXPECT_NEAR(X[k].re, 1.0, 1e-15) << "k = " << k;
    EXPECT_NEAR(X[k].im, 0.0, 1e-15) << "k = " << k;
  }
}

TEST_P(FftKnownSpectra, ConstantGivesOnlyDc) {
  const int32_t n = GetParam();
  const double v = 0.375;
  const std::vector<ComplexValue> X = RunForwardReal(std::vector<double>(static_cast<size_t>(n), v));
  // The constant 0.375 is 3/8, so its sums are exact in binary: n = 8192 gives 3072. The imaginary
  // part is compared with zero exactly, while the other bins are allowed rounding from the twiddle
  // products.
  EXPECT_DOUBLE_EQ(X[0].re, n * v);
  EXPECT_EQ(X[0].im, 0.0);
  for (int32_t k = 1; k <= n / 2; ++k) {
    EXPECT_NEAR(X[k].re, 0.0, 1e-13) << "k = " << k;
    EXPECT_NEAR(X[k].im, 0.0, 1e-13) << "k = " << k;
  }
}

TEST_P(FftKnownSpectra, CosineAndSineLandInBinOne) {
  const int32_t n = GetParam();
  // With n = 2 the cosine alternates 1, -1 and puts the full n into bin 1, not n/2, so the
  // expectations below hold only from 4 points on.
  if (n < 4) GTEST_SKIP() << "bin 1 is the Nyquist bin";
  std::vector<double> cosine(static_cast<size_t>(n)), sine(static_cast<size_t>(n));
  for (int32_t j = 0; j < n; ++j) {
    cosine[j] = std::cos(2.0 * kPi * j / n);
    sine[j] = std::sin(2.0 * kPi * j / n);
  }
  const std::vector<ComplexValue> C = RunForwardReal(cosine);
  const std::vector<ComplexValue> S = RunForwardReal(sine);
  // The expected peak grows with n, so the absolute tolerance does too. For n = 8 the cosine gives
  // 4 in the real part of bin 1 and the sine gives -4 in the imaginary part, the sign coming from
  // the negative exponent.
  const double tolerance = 1e-14 * n;
  EXPECT_NEAR(C[1].re, n / 2.0, tolerance);
  EXPECT_NEAR(C[1].im, 0.0, tolerance);
  EXPECT_NEAR(S[1].re, 0.0, tolerance);
  EXPECT_NEAR(S[1].im, -n / 2.0, tolerance);
  for (int32_t k = 0; k <= n / 2; ++k) {
    if (k == 1) continue;
    EXPECT_NEAR(std::hypot(C[k].re, C[k].im), 0.0, tolerance) << "k = " << k;
    EXPECT_NEAR(std::hypot(S[k].re, S[k].im), 0.0, tolerance) << "k = " << k;
  }
}

// Bins 0 and n/2 have no mirror partner, so each enters the inverse sum once: a unit there gives
// samples of magnitude 1, whereas a unit in an inner bin would count twice.
TEST_P(FftKnownSpectra, InverseOfDcAndNyquistBins) {
  const int32_t n = GetParam();
  std::vector<ComplexValue> dc(static_cast<size_t>(n), ComplexValue{0.0, 0.0});
  dc[0] = {1.0, 0.0};
  std::vector<ComplexValue> nyquist(static_cast<size_t>(n), ComplexValue{0.0, 0.0});
  nyquist[n / 2] = {1.0, 0.0};
  const std::vector<double> ones = RunInverseReal(dc);
  const std::vector<double> alternating = RunInverseReal(nyquist);
  for (int32_t j = 0; j < n; ++j) {
    EXPECT_NEAR(ones[j], 1.0, 1e-15) << "j = " << j;
    EXPECT_NEAR(alternating[j], j % 2 == 0 ? 1.0 : -1.0, 1e-15) << "j = " << j;
  }
}

TEST_P(FftKnownSpectra, InverseIgnoresImaginaryPartsOfDcAndNyquist) {
  const int32_t n = GetParam();
  TestSignal signal(static_cast<uint64_t>(n) + 3);
  std::vector<ComplexValue> spectrum = signal.Complexes(n);
  std::vector<ComplexValue> altered = spectrum;
  // Arbitrary nonzero values replace the two imaginary parts. The outputs are compared by memcmp,
  // which shows that these parts have no influence at all, not merely a small one.
  altered[0].im = 123.0;
  altered[n / 2].im = -7.5;
  spectrum[0].im = 0.0;
  spectrum[n / 2].im = 0.0;
  const std::vector<double> a = RunInverseReal(spectrum);
  const std::vector<double> b = RunInverseReal(altered);
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double)));
}

// Real input is its own conjugate, so both plans compute the same sum and the complex one supplies
// the upper bins as well. For n = 8 its bin 5 must be the conjugate of bin 3 of the real
// transform.
TEST_P(FftKnownSpectra, ComplexPlanOnRealInputMirrorsTheRealSpectrum) {
  const int32_t n = GetParam();
  TestSignal signal(static_cast<uint64_t>(n) + 5);
  const std::vector<double> x = signal.Reals(n);
  std::vector<ComplexValue> as_complex(x.size());
  for (size_t j = 0; j < x.size(); ++j) as_complex[j] = {x[j], 0.0};
  const std::vector<ComplexValue> Y = RunComplex(as_complex);
  const std::vector<ComplexValue> X = RunForwardReal(x);
  const double tolerance = 1e-14 * Log2(n);
  for (int32_t k = 0; k <= n / 2; ++k) {
    EXPECT_NEAR(Y[k].re, X[k].re, tolerance) << "k = " << k;
    EXPECT_NEAR(Y[k].im, X[k].im, tolerance) << "k = " << k;
  }
  for (int32_t k = n / 2 + 1; k < n; ++k) {
    EXPECT_NEAR(Y[k].re, X[n - k].re, tolerance) << "k = " << k;
    EXPECT_NEAR(Y[k].im, -X[n - k].im, tolerance) << "k = " << k;
  }
}

TEST_P(FftKnownSpectra, ComplexPlanOnImaginaryUnitAtIndexOne) {
  const int32_t n = GetParam();
  std::vector<ComplexValue> x(static_cast<size_t>(n), ComplexValue{0.0, 0.0});
  // A purely imaginary value makes the conjugation visible, since without it both parts of the
  // result would change sign. For n = 2 the outputs are -i and then +i.
  x[1] = {0.0, 1.0};
  const std::vector<ComplexValue> Y = RunComplex(x);
  for (int32_t k = 0; k < n; ++k) {
    // -i * exp(-2 pi i k / n) = -sin(a) - i cos(a) with a = 2 pi k / n.
    const double a = 2.0 * kPi * k / n;
    EXPECT_NEAR(Y[k].re, -std::sin(a), 1e-15) << "k = " << k;
    EXPECT_NEAR(Y[k].im, -std::cos(a), 1e-15) << "k = " << k;
  }
}

// The list mixes even and odd powers of two because the stage sequence differs between them. Two
// points is the minimum: the tests address index 1 and treat bins 0 and n/2 as separate.
INSTANTIATE_TEST_SUITE_P(Sizes, FftKnownSpectra, ::testing::Values(2, 4, 8, 16, 32, 64, 128, 256, 1024, 8192));

TEST(FftSingleValue, EveryKindOfOnePointIsItsOwnTransform) {
  const std::vector<ComplexValue> complex_out = RunComplex({{0.25, -1.5}});
  EXPECT_EQ(complex_out[0].re, 0.25);
  EXPECT_EQ(complex_out[0].im, 1.5);
  std::vector<double> x = {-3.0};
  // The second entry is a marker that must survive, as a one-point transform has a single bin. The
  // inverse below uses 555.0 the same way, and its input's imaginary part of 7.0 must be ignored.
  std::vector<ComplexValue> spectrum = {{99.0, 99.0}, {-12345.0, 6789.0}};
  ScopedFftPlan forward(CreateRealToComplexFftPlan(1, x.data(), spectrum.data()));
  forward.Execute();
  EXPECT_EQ(spectrum[0].re, -3.0);
  EXPECT_EQ(spectrum[0].im, 0.0);
  EXPECT_EQ(spectrum[1].re, -12345.0);
  std::vector<ComplexValue> half = {{2.5, 7.0}};
  std::vector<double> y = {0.0, 555.0};
  ScopedFftPlan inverse(CreateComplexToRealFftPlan(1, half.data(), y.data()));
  inverse.Execute();
  EXPECT_EQ(y[0], 2.5);
  EXPECT_EQ(y[1], 555.0);
}

// --- Buffer discipline --------------------------------------------------------------------

enum class Kind { kComplex, kForwardReal, kInverseReal };


class FftBufferDiscipline : public ::testing::TestWithParam<int32_t> {};

TEST_P(FftBufferDiscipline, ForwardRealNeverWritesAboveHalfAndZeroesEdgeImaginaryParts) {
  const int32_t n = GetParam();
  TestSignal signal(static_cast<uint64_t>(n) + 11);
  std::vector<double> x = signal.Reals(n);
  // Values that a transform of inputs in [-1, 1) is very unlikely to produce by accident, so an
  // overwritten entry shows up as a mismatch.
  const ComplexValue sentinel{-12345.0, 6789.0};
  // Two extra entries past the end catch writes beyond the n-entry buffer as well.
  std::vector<ComplexValue> out(static_cast<size_t>(n) + 2, sentinel);
  ScopedFftPlan plan(CreateRealToComplexFftPlan(n, x.data(), out.data()));
  plan.Execute();
  for (size_t k = static_cast<size_t>(n / 2 + 1); k < out.size(); ++k) {
    EXPECT_EQ(out[k].re, sentinel.re) << "k = " << k;
    EXPECT_EQ(out[k].im, sentinel.im) << "k = " << k;
  }
  EXPECT_EQ(out[0].im, 0.0);
  // -0.0 equals 0.0 under ==, so the sign bit is checked separately to require +0.0.
  EXPECT_FALSE(std::signbit(out[0].im));
  EXPECT_EQ(out[n / 2].im, 0.0);
  EXPECT_FALSE(std::signbit(out[n / 2].im));
}

TEST_P(FftBufferDiscipline, InputUnchangedAndRepeatedExecutionIdentical) {
  const int32_t n = GetParam();
  TestSignal signal(static_cast<uint64_t>(n) + 17);
  for (Kind kind : {Kind::kComplex, Kind::kForwardReal, Kind::kInverseReal}) {
    std::vector<double> reals = signal.Reals(n);
    std::vector<ComplexValue> complexes = signal.Complexes(n);
    const std::vector<double> reals_before = reals;
    const std::vector<ComplexValue> complexes_before = complexes;
    std::vector<ComplexValue> complex_out(static_cast<size_t>(n));
    std::vector<double> real_out(static_cast<size_t>(n));
    // One plan uses two of the four buffers and the others must stay as they were, so every buffer
    // can be compared whatever the kind.
    FftPlan raw = kind == Kind::kComplex       ? CreateComplexFftPlan(n, complexes.data(), complex_out.data())
                  : kind == Kind::kForwardReal ? CreateRealToComplexFftPlan(n, reals.data(), complex_out.data())
                                               : CreateComplexToRealFftPlan(n, complexes.data(), real_out.data());
    ScopedFftPlan plan(raw);
    plan.Execute();
    // The first results are saved before the second run overwrites them. Equal bits then show that
    // the output does not depend on what the first run left in the scratch space.
    const std::vector<ComplexValue> complex_first = complex_out;
    const std::vector<double> real_first = real_out;
    plan.Execute();
    const int k = static_cast<int>(kind);
    EXPECT_EQ(0, std::memcmp(reals.data(), reals_before.data(), reals.size() * sizeof(double))) << k;
    EXPECT_EQ(0, std::memcmp(complexes.data(), complexes_before.data(), complexes.size() * sizeof(ComplexValue)))
        << k;
    EXPECT_EQ(0, std::memcmp(complex_out.data(), complex_first.data(), complex_out.size() * sizeof(ComplexValue)))
        << k;
    EXPECT_EQ(0, std::memcmp(real_out.data(), real_first.data(), real_out.size() * sizeof(double))) << k;
  }
}

// A plan whose output is its own input buffer still computes the transform of the input.
TEST_P(FftBufferDiscipline, InPlacePlansMatchSeparateBuffers) {
  const int32_t n = GetParam();
  TestSignal signal(static_cast<uint64_t>(n) + 37);
  const std::vector<ComplexValue> x = signal.Complexes(n);
  std::vector<ComplexValue> in_place = x;
  ScopedFftPlan complex_plan(CreateComplexFftPlan(n, in_place.data(), in_place.data()));
  complex_plan.Execute();
  const std::vector<ComplexValue> expected = RunComplex(x);
  EXPECT_EQ(0, std::memcmp(in_place.data(), expected.data(), in_place.size() * sizeof(ComplexValue)));

  const std::vector<double> samples = signal.Reals(n);
  // One allocation of n complex values serves both views: the n samples fill its first half, and
  // the n/2 + 1 bins need n + 2 doubles, which fits from n = 2 upwards.
  std::vector<ComplexValue> buffer(static_cast<size_t>(n));
  double* as_reals = reinterpret_cast<double*>(buffer.data());
  std::copy(samples.begin(), samples.end(), as_reals);
  ScopedFftPlan forward(CreateRealToComplexFftPlan(n, as_reals, buffer.data()));
  forward.Execute();
  const std::vector<ComplexValue> spectrum = RunForwardReal(samples);
  EXPECT_EQ(0, std::memcmp(buffer.data(), spectrum.data(), static_cast<size_t>(n / 2 + 1) * sizeof(ComplexValue)));

  // Reads the spectrum the forward plan has just left in the same buffer, so this step must follow
  // it. The forward bins were shown to match `spectrum` bit for bit, which makes the separate
  // inverse a valid reference.
  ScopedFftPlan inverse(CreateComplexToRealFftPlan(n, buffer.data(), as_reals));
  inverse.Execute();
  const std::vector<double> waveform = RunInverseReal(spectrum);
  EXPECT_EQ(0, std::memcmp(as_reals, waveform.data(), waveform.size() * sizeof(double)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FftBufferDiscipline, ::testing::Values(2, 4, 8, 16, 32, 512, 2048, 4096));

// --- Workspaces and plan lifetime ----------------------------------------------------------

TEST(FftWorkspaces, ForwardThenInverseWorkspaceRoundTrips) {
  for (int32_t n : {2, 16, 1024}) {
    ScopedRealFftWorkspace forward(n);
    ScopedInverseRealFftWorkspace inverse(n);
    ASSERT_EQ(forward->size, n);
    ASSERT_EQ(inverse->size, n);
    TestSignal signal(static_cast<uint64_t>(n) + 29);
    for (int32_t j = 0; j < n; ++j) forward->waveform[j] = signal.Next();
    forward.Execute();
    // The two workspaces have separate buffers, so the bins are handed over by copying, and 0 to
    // n/2 are enough for a real result.
    for (int32_t k = 0; k <= n / 2; ++k) inverse->spectrum[k] = forward->spectrum[k];
    inverse.Execute();
    // Uses the forward waveform as the original signal, which relies on the forward run leaving
    // its input unchanged.
    for (int32_t j = 0; j < n; ++j) EXPECT_NEAR(inverse->waveform[j] / n, forward->waveform[j], 1e-14) << n;
  }
}

TEST(FftWorkspaces, PlansAreBoundToTheirBuffers) {
  RealFftWorkspace forward = CreateRealFftWorkspace(64);
  EXPECT_EQ(forward.plan.real_input, forward.waveform);
  EXPECT_EQ(forward.plan.complex_output, forward.spectrum);
  EXPECT_EQ(forward.plan.direction, ForwardDirection);
  // A null complex input identifies the real forward kind; RunKernel below chooses its kernel by
  // this field.
  EXPECT_EQ(forward.plan.complex_input, nullptr);
  DestroyRealFftWorkspace(forward);
  // Destroying takes the workspace by reference and clears its pointers, so stale addresses do not
  // remain behind.
  EXPECT_EQ(forward.waveform, nullptr);
  EXPECT_EQ(forward.plan.scratch, nullptr);
  InverseRealFftWorkspace inverse = CreateInverseRealFftWorkspace(64);
  EXPECT_EQ(inverse.plan.complex_input, inverse.spectrum);
  EXPECT_EQ(inverse.plan.real_output, inverse.waveform);
  EXPECT_EQ(inverse.plan.direction, InverseDirection);
  DestroyInverseRealFftWorkspace(inverse);
  EXPECT_EQ(inverse.spectrum, nullptr);
}

TEST(FftPlanLifetime, DestroyIsSafeOnDefaultAndDestroyedPlans) {
  FftPlan empty;
  DestroyFftPlan(empty);
  std::vector<ComplexValue> in(8), out(8);
  FftPlan plan = CreateComplexFftPlan(8, in.data(), out.data());
  DestroyFftPlan(plan);
  // The second call meets the pointers cleared by the first, the same state as in a default plan.
  // The input and output vectors still belong to the test.
  DestroyFftPlan(plan);
  EXPECT_EQ(plan.scratch, nullptr);
  EXPECT_EQ(plan.twiddle_table, nullptr);
  EXPECT_EQ(plan.bit_reversal_table, nullptr);
}

// --- Vector paths ------------------------------------------------------------------------

// Runs one kind on the given path into `out` (n complex values' worth of doubles).
void RunKernel(fft_kernel::KernelPath path, const FftPlan& plan, std::vector<double>& out) {
  const int32_t n = plan.size;
  const double* twiddles = plan.twiddle_table;
  // The real kinds run a complex stage of n/2 points, so their split factors start behind the
  // twiddles of that half size. The complex branch does not use this pointer.
  const double* split = twiddles + fft_kernel::SplitTableOffset(n / 2);
  // The direction is tested first because an inverse plan has a complex input too. Among forward
  // plans, a null complex input then means real data.
  if (plan.direction == InverseDirection) {
    fft_kernel::InverseReal(path, reinterpret_cast<const double*>(plan.complex_input), out.data(), plan.scratch, n,
                            twiddles, split);
  } else if (plan.complex_input == nullptr) {
    fft_kernel::ForwardReal(path, plan.real_input, out.data(), plan.scratch, n, twiddles, split);
  } else {
    fft_kernel::ForwardComplex(path, reinterpret_cast<const double*>(plan.complex_input), out.data(), plan.scratch,
                               n, twiddles);
  }
}

TEST(FftKernelPaths, Avx2PathIsBitIdenticalToSse2) {
  using fft_kernel::KernelPath;
  if (!fft_kernel::KernelPathAvailable(KernelPath::kAvx2)) GTEST_SKIP() << "no AVX2 path on this machine";
  for (int32_t n : PowersOfTwo(2, 1 << 17)) {
    TestSignal signal(static_cast<uint64_t>(n) + 31);
    std::vector<double> reals = signal.Reals(n);
    std::vector<ComplexValue> complexes = signal.Complexes(n);
    // Plan creation needs output addresses, but RunKernel writes to its own vector, so these
    // buffers only satisfy the calls.
    std::vector<ComplexValue> unused(static_cast<size_t>(n) + 1);
    std::vector<double> unused_real(static_cast<size_t>(n));
    const FftPlan plans[] = {CreateComplexFftPlan(n, complexes.data(), unused.data()),
                             CreateRealToComplexFftPlan(n, reals.data(), unused.data()),
                             CreateComplexToRealFftPlan(n, complexes.data(), unused_real.data())};
    for (const FftPlan& raw : plans) {
      ScopedFftPlan plan(raw);
      // Both outputs start as zeros and are compared over their whole length, so entries beyond
      // the result count as well: a path that wrote there alone would differ.
      std::vector<double> sse2(2 * static_cast<size_t>(n) + 2, 0.0);
      std::vector<double> avx2(2 * static_cast<size_t>(n) + 2, 0.0);
      RunKernel(KernelPath::kSse2, plan.get(), sse2);
      RunKernel(KernelPath::kAvx2, plan.get(), avx2);
      EXPECT_EQ(0, std::memcmp(sse2.data(), avx2.data(), sse2.size() * sizeof(double)))
          << "n = " << n << ", direction " << raw.direction << ", complex " << (raw.complex_input != nullptr);
    }
  }
}

// --- Exact arithmetic ----------------------------------------------------------------------

// The transforms written out plainly, one stage at a time, with the very IEEE operations (and
// order) the kernels perform on every value: each path's output must equal this one's bits.
// Twiddles come from the plan's own tables, which FftTables checks against direct evaluation.
class ReferenceFft {
 public:
  using Cx = ComplexValue;

  static Cx Add(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
  static Cx Sub(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
  static Cx Conj(Cx a) { return {a.re, -a.im}; }
  // Swaps the parts and flips one sign without rounding. A full product with (0, 1) would add
  // terms of zero, which can change the sign of a zero result.
  static Cx TimesI(Cx a) { return {-a.im, a.re}; }
  static Cx Scale(Cx a, double f) { return {a.re * f, a.im * f}; }
  // a * w and a * conj(w), products first, the second product negated, then the sum.
  static Cx Mul(Cx a, Cx w) { return {a.re * w.re + -(a.im * w.im), a.im * w.re + a.re * w.im}; }
  static Cx MulConj(Cx a, Cx w) { return {a.re * w.re + a.im * w.im, a.im * w.re + -(a.re * w.im)}; }

  // Complex stage of `points` values: radix-4 stages (twiddles W^(r p stride) for groups p > 0),
  // then the radix-8 end for odd powers of two from 8 to 512 points, else a radix-2 stage.
  static std::vector<Cx> Passes(std::vector<Cx> x, const double* twiddles, bool inverse, bool conjugate) {
    const size_t points = x.size();
    if (conjugate) {
      for (Cx& v : x) v = Conj(v);
    }
    // The mask has its odd bits set, so for a power of two it detects an odd exponent: 8 = 2^3
    // matches and 16 = 2^4 does not.
    const bool odd_log2 = (points & 0xAAAAAAAAu) != 0;
    const bool radix8_end = odd_log2 && points >= 8 && points <= 512;
    std::vector<Cx> y(points);
    size_t length = points;
    size_t stride = 1;
    // Each stage divides the length by 4 and multiplies the stride by 4, so their product stays at
    // `points`. 32 points take one radix-4 stage and then the radix-8 end at stride 4; 2048 points
    // take five radix-4 stages and finish with length 2 at stride 1024.
    for (; length >= 4; length /= 4, stride *= 4) {
      if (length == 8 && radix8_end) {
        Radix8Stage(x, y, stride, inverse);
        // The result is in y because this exit comes before the swap. After the other stages the
        // swap has put the newest values in x.
        return y;
      }
      Radix4Stage(x, y, length, stride, twiddles, inverse);
      std::swap(x, y);
    }
    // The last radix-2 step has one butterfly per q and needs no twiddles. For a single point
    // neither this nor the loop runs, and the input is returned, conjugated if requested.
    if (length == 2) {
      for (size_t q = 0; q < stride; ++q) {
        y[q] = Add(x[q], x[q + stride]);
        y[q + stride] = Sub(x[q], x[q + stride]);
      }
      std::swap(x, y);
    }
    return x;
  }

  static std::vector<Cx> ForwardReal(const std::vector<double>& in, const double* twiddles, const double* split) {
    const size_t half = in.size() / 2;
    if (half == 0) return {{in[0], 0.0}};
    std::vector<Cx> z(half);
    // Even samples become real parts and odd samples imaginary parts, so a complex transform of
    // half the size does the work for n reals.
    for (size_t j = 0; j < half; ++j) z[j] = {in[2 * j], in[2 * j + 1]};
    z = Passes(z, twiddles, false, false);
    std::vector<Cx> out(half + 1);
    // Input 1, 2, 3, 4 packs to 1+2i and 3+4i, whose two-point transform is 4+6i and -2-2i. Bin 0
    // is 4 + 6 = 10, bin 2 is 4 - 6 = -2, and the middle bin is the conjugate -2+2i. The edge
    // imaginary parts are literal +0.0.
    out[0] = {z[0].re + z[0].im, 0.0};
    out[half] = {z[0].re - z[0].im, 0.0};
    if (half >= 2) out[half / 2] = {z[half / 2].re, -z[half / 2].im};
    // Bins k and half - k come from the same two inputs, so they are handled as pairs that move
    // inwards; for half = 8 these are (1, 7), (2, 6) and (3, 5). The middle bin has no partner and
    // was set above.
    for (size_t k = 1, m = half - 1; k < m; ++k, --m) {
      const Cx a = z[k];
      const Cx b = Conj(z[m]);
      const Cx even = Scale(Add(a, b), 0.5);
      // Only the sum is scaled by 0.5 explicitly; the split factor has to carry the half and the
      // rotation for the difference. Scaling in another place could alter the last bits.
      const Cx odd = Mul(Sub(a, b), {split[2 * k], split[2 * k + 1]});
      out[k] = Add(even, odd);
      out[m] = Conj(Sub(even, odd));
    }
    return out;
  }

  static std::vector<double> InverseReal(const std::vector<Cx>& in, size_t n, const double* twiddles,
                                         const double* split) {
    const size_t half = n / 2;
    if (half == 0) return {in[0].re};
    std::vector<Cx> z(half);
    // Only the real parts of the two edge bins are read, which is why their imaginary parts cannot
    // affect the output. For the spectrum 10, -2+2i, -2 this gives 8+12i, and the middle value is
    // -4-4i; the final stage then yields 4, 8, 12, 16, four times the original samples.
    z[0] = {in[0].re + in[half].re, in[0].re - in[half].re};
    if (half >= 2) z[half / 2] = {2.0 * in[half / 2].re, -2.0 * in[half / 2].im};
    for (size_t k = 1, m = half - 1; k < m; ++k, --m) {
      const Cx a = in[k];
      const Cx b = Conj(in[m]);
      // The sum is not halved here, unlike in the forward direction. This accounts for a factor of
      // 2, and the complex stage supplies the remaining n/2.
      const Cx sum = Add(a, b);
      const Cx odd = Mul(Sub(a, b), {split[2 * k], split[2 * k + 1]});
      z[k] = Add(sum, odd);
      z[m] = Conj(Sub(sum, odd));
    }
    z = Passes(z, twiddles, true, false);
    std::vector<double> out(n);
    for (size_t j = 0; j < half; ++j) {
      out[2 * j] = z[j].re;
      out[2 * j + 1] = z[j].im;
    }
    return out;
  }

 private:
  static void Radix4Stage(const std::vector<Cx>& x, std::vector<Cx>& y, size_t length, size_t stride,
                          const double* twiddles, bool inverse) {
    const size_t quarter = length / 4;
    // Inputs are read a quarter length apart and written side by side, so the order sorts itself
    // out over the stages and no bit reversal is needed. With length 16, stride 1 and p = 1,
    // entries 1, 5, 9, 13 become outputs 4 to 7.
    for (size_t p = 0; p < quarter; ++p) {
      for (size_t q = 0; q < stride; ++q) {
        const Cx a = x[q + stride * p];
        const Cx b = x[q + stride * (p + quarter)];
        const Cx c = x[q + stride * (p + 2 * quarter)];
        const Cx d = x[q + stride * (p + 3 * quarter)];
        const Cx apc = Add(a, c);
        const Cx amc = Sub(a, c);
        const Cx bpd = Add(b, d);
        const Cx jbmd = TimesI(Sub(b, d));
        // The inverse differs from the forward butterfly only in the sign of the rotated term,
        // which exchanges outputs 1 and 3.
        Cx out[4] = {Add(apc, bpd), inverse ? Add(amc, jbmd) : Sub(amc, jbmd), Sub(apc, bpd),
                     inverse ? Sub(amc, jbmd) : Add(amc, jbmd)};
        // Group 0 has a twiddle of 1 and skips the product. This is needed for equal bits:
        // multiplying by (1, 0) adds a zero term that can turn -0.0 into +0.0.
        for (size_t r = 1; r < 4 && p > 0; ++r) {
          // Twiddles are stored as interleaved real and imaginary parts, hence the factor 2. The
          // stride adapts the one full-size table to shorter stages; at stride 4 with p = 1 and r
          // = 3 it selects root number 12.
          const Cx w = {twiddles[2 * r * p * stride], twiddles[2 * r * p * stride + 1]};
          out[r] = inverse ? MulConj(out[r], w) : Mul(out[r], w);
        }
        for (size_t r = 0; r < 4; ++r) y[q + stride * (4 * p + r)] = out[r];
      }
    }
  }

  static void Radix8Stage(const std::vector<Cx>& x, std::vector<Cx>& y, size_t stride, bool inverse) {
    // The real and imaginary parts of an eighth root of unity have this common magnitude, so it is
    // applied once after an addition instead of through a full complex product.
    const double half_sqrt2 = 0.70710678118654752440;
    for (size_t q = 0; q < stride; ++q) {
      Cx v[8];
      for (size_t m = 0; m < 8; ++m) v[m] = x[q + stride * m];
      Cx even[4], odd[4];
      for (size_t m = 0; m < 4; ++m) {
        // Splits eight points into two groups of four: sums lead to the even-numbered outputs and
        // differences to the odd-numbered ones.
        even[m] = Add(v[m], v[m + 4]);
        odd[m] = Sub(v[m], v[m + 4]);
      }
      const Cx zero = {0.0, 0.0};
      const Cx i1 = TimesI(odd[1]);
      const Cx i2 = TimesI(odd[2]);
      const Cx i3 = TimesI(odd[3]);
      odd[1] = Scale(inverse ? Add(odd[1], i1) : Sub(odd[1], i1), half_sqrt2);
      // Subtracting from zero is not the same as negating: 0.0 - 0.0 is +0.0, while negating 0.0
      // gives -0.0. The form of each expression here therefore decides the sign of zero results.
      odd[2] = inverse ? i2 : Sub(zero, i2);
      odd[3] = Scale(inverse ? Sub(i3, odd[3]) : Sub(Sub(zero, odd[3]), i3), half_sqrt2);
      const Cx* halves[2] = {even, odd};
      // Each half goes through a four-point butterfly whose outputs are two strides apart, so the
      // sums fill positions 0, 2, 4, 6 and the differences 1, 3, 5, 7.
      for (size_t h = 0; h < 2; ++h) {
        const Cx* u = halves[h];
        const Cx apc = Add(u[0], u[2]);
        const Cx amc = Sub(u[0], u[2]);
        const Cx bpd = Add(u[1], u[3]);
        const Cx jbmd = TimesI(Sub(u[1], u[3]));
        y[q + stride * h] = Add(apc, bpd);
        y[q + stride * (2 + h)] = inverse ? Add(amc, jbmd) : Sub(amc, jbmd);
        y[q + stride * (4 + h)] = Sub(apc, bpd);
        y[q + stride * (6 + h)] = inverse ? Sub(amc, jbmd) : Add(amc, jbmd);
      }
    }
  }
};

// Inputs that also exercise the signs of zero, whose outputs depend on the order of every
// operation wherever a result is exactly zero: random values mixed with zeros of both signs
// and small exact values; zeros of both signs with a few ones; zeros of both signs only.
enum class ExactInput { kMixed, kSparse, kZeros };

std::vector<double> ExactTestValues(size_t count, uint64_t seed, ExactInput kind) {
  TestSignal signal(seed);
  const double exact[] = {0.0, -0.0, 1.0, -1.0, 0.5, 2.0};
  std::vector<double> v(count);
  for (double& x : v) {
    const double u = signal.Next();
    // Maps [-1, 1) to 0 .. 127. In the mixed kind a quarter of the values lie below -0.5 and take
    // an exact value: u = -0.75 gives pick 16, and 16 % 6 selects 0.5. In the sparse kind only
    // picks 0 and 1 are nonzero, about one value in 64.
    const size_t pick = static_cast<size_t>((u + 1.0) * 64.0);
    const double zero = pick % 2 == 0 ? 0.0 : -0.0;
    if (kind == ExactInput::kMixed) {
      x = u < -0.5 ? exact[pick % 6] : u;
    } else if (kind == ExactInput::kSparse) {
      x = pick == 0 ? 1.0 : pick == 1 ? -1.0 : zero;
    } else {
      x = zero;
    }
  }
  return v;
}

TEST(FftExactArithmetic, EveryPathGivesTheReferenceBitsForEveryKind) {
  std::vector<fft_kernel::KernelPath> paths = {fft_kernel::KernelPath::kSse2};
  if (fft_kernel::KernelPathAvailable(fft_kernel::KernelPath::kAvx2)) paths.push_back(fft_kernel::KernelPath::kAvx2);
  // To 2^17, where the first pass also reads its compact table.
  for (int32_t n : PowersOfTwo(1, 1 << 17)) {
   for (ExactInput kind : {ExactInput::kMixed, ExactInput::kSparse, ExactInput::kZeros}) {
    // 2n + 2 doubles fill the n + 1 complex entries exactly, and the real input reuses the first n
    // of them.
    const std::vector<double> values = ExactTestValues(2 * static_cast<size_t>(n) + 2, static_cast<uint64_t>(n), kind);
    std::vector<double> reals(values.begin(), values.begin() + n);
    std::vector<ComplexValue> complexes(static_cast<size_t>(n) + 1);
    std::memcpy(complexes.data(), values.data(), values.size() * sizeof(double));
    std::vector<ComplexValue> unused(static_cast<size_t>(n) + 1);
    std::vector<double> unused_real(static_cast<size_t>(n));
    ScopedFftPlan complex_plan(CreateComplexFftPlan(n, complexes.data(), unused.data()));
    ScopedFftPlan forward_plan(CreateRealToComplexFftPlan(n, reals.data(), unused.data()));
    ScopedFftPlan inverse_plan(CreateComplexToRealFftPlan(n, complexes.data(), unused_real.data()));
    const int32_t half = n / 2;
    // Forward and inverse split factors are built separately for each direction, so each reference
    // must take the table of its own plan.
    const double* forward_split = forward_plan.get().twiddle_table + fft_kernel::SplitTableOffset(half);
    const double* inverse_split = inverse_plan.get().twiddle_table + fft_kernel::SplitTableOffset(half);
    // The flags ask for the forward direction with conjugated input, the combination that the
    // complex kernel implements.
    const std::vector<ComplexValue> complex_expected =
        ReferenceFft::Passes(std::vector<ComplexValue>(complexes.begin(), complexes.begin() + n),
                             complex_plan.get().twiddle_table, false, true);
    const std::vector<ComplexValue> forward_expected =
        ReferenceFft::ForwardReal(reals, forward_plan.get().twiddle_table, forward_split);
    const std::vector<double> inverse_expected =
        ReferenceFft::InverseReal(complexes, static_cast<size_t>(n), inverse_plan.get().twiddle_table, inverse_split);
    for (fft_kernel::KernelPath path : paths) {
      std::vector<double> out(2 * static_cast<size_t>(n) + 2, 0.0);
      RunKernel(path, complex_plan.get(), out);
      EXPECT_EQ(0, std::memcmp(out.data(), complex_expected.data(), complex_expected.size() * sizeof(ComplexValue)))
          << "complex, n = " << n << ", input " << static_cast<int>(kind) << ", path " << static_cast<int>(path);
      // At one point only the complex kernel is run. From two points on, `out` is reused between
      // kinds, and each comparison covers just the entries its own kernel produces.
      if (n < 2) continue;
      RunKernel(path, forward_plan.get(), out);
      EXPECT_EQ(0, std::memcmp(out.data(), forward_expected.data(), forward_expected.size() * sizeof(ComplexValue)))
          << "forward real, n = " << n << ", input " << static_cast<int>(kind) << ", path " << static_cast<int>(path);
      RunKernel(path, inverse_plan.get(), out);
      EXPECT_EQ(0, std::memcmp(out.data(), inverse_expected.data(), inverse_expected.size() * sizeof(double)))
          << "inverse real, n = " << n << ", input " << static_cast<int>(kind) << ", path " << static_cast<int>(path);
    }
   }
  }
}

TEST(FftKernelPaths, FastestPathIsAvailable) {
  EXPECT_TRUE(fft_kernel::KernelPathAvailable(fft_kernel::KernelPath::kSse2));
  EXPECT_TRUE(fft_kernel::KernelPathAvailable(fft_kernel::FastestKernelPath()));
}

// --- Zero tails ----------------------------------------------------------------------------

// Inputs whose values from some point on are +0.0: the transform told so must give the bits of
// the whole transform, zero signs included, on every path.
class ZeroTailInput {
 public:
  // fill 0: random values mixed with signed zeros and subnormals; 1: signed zeros only;
  // 2: +-1 and signed zeros, whose sums cancel to zeros of either sign.
  static std::vector<double> Make(size_t doubles, size_t nonzero_doubles, int fill, uint64_t seed) {
    TestSignal signal(seed);
    std::vector<double> v(doubles, 0.0);
    // `nonzero_doubles` is an upper limit, not an exact count: values before it may be zeros of
    // either sign, while everything after it stays +0.0.
    for (size_t i = 0; i < nonzero_doubles; ++i) v[i] = Pick(signal, fill);
    return v;
  }

 private:
  static double Pick(TestSignal& signal, int fill) {
    // Three draws are made for each value whatever the fill, so a given seed keeps the same
    // position in the sequence for all fills.
    const double u = signal.Next();
    const double sign = signal.Next() < 0 ? -1.0 : 1.0;
    const int pick = static_cast<int>((signal.Next() + 1.0) * 4.0);  // 0 .. 7
    if (fill == 1) return sign * 0.0;
    if (fill == 2) return pick < 4 ? sign : sign * 0.0;
    if (pick == 0) return sign * 0.0;
    if (pick == 1) return sign * 0x1p-1074 * static_cast<double>(1 + pick);
    // Scaling by 2^-1040 puts the value below 2^-1022, into the subnormal range. A path that
    // flushed such values to zero would give different bits.
    if (pick == 2) return u * 0x1p-1040;
    return u;
  }
};

// Nonzero lengths to test for n input values.
std::vector<int32_t> ZeroTailLengths(int32_t n) {
  // The lengths cluster around n/4 because the first radix-4 stage reads the input in quarters, so
  // crossing that border changes which of its operands are known zeros. They count real or complex
  // values according to the kind. Small n repeats some lengths: 16 gives 2 and 3 twice.
  return {0, 1, 2, 3, n / 8, n / 4 - 1, n / 4, n / 4 + 1, n / 2, n};
}

TEST(FftZeroTail, EveryPathGivesTheBitsOfTheWholeTransform) {
  using fft_kernel::KernelPath;
  std::vector<KernelPath> paths = {KernelPath::kSse2};
  if (fft_kernel::KernelPathAvailable(KernelPath::kAvx2)) paths.push_back(KernelPath::kAvx2);
  for (int32_t n : PowersOfTwo(16, 1 << 14)) {
    for (bool complex : {false, true}) {
      const size_t doubles = complex ? 2 * static_cast<size_t>(n) : static_cast<size_t>(n);
      std::vector<double> input(doubles);
      std::vector<ComplexValue> unused(static_cast<size_t>(n) + 1);
      ScopedFftPlan plan(complex ? CreateComplexFftPlan(n, reinterpret_cast<ComplexValue*>(input.data()), unused.data())
                                 : CreateRealToComplexFftPlan(n, input.data(), unused.data()));
      const double* twiddles = plan.get().twiddle_table;
      const double* split = twiddles + fft_kernel::SplitTableOffset(complex ? n : n / 2);
      // Reads `input` through the reference at each call, because the loops below assign it a new
      // vector whose storage may be elsewhere. From the plan it takes only the tables and the
      // scratch space.
      const auto run = [&](KernelPath path, int32_t nonzero) {
        std::vector<double> out(2 * static_cast<size_t>(n) + 2, 0.0);
        if (complex) {
          fft_kernel::ForwardComplex(path, input.data(), out.data(), plan.get().scratch, n, twiddles, nonzero);
        } else {
          fft_kernel::ForwardReal(path, input.data(), out.data(), plan.get().scratch, n, twiddles, split, nonzero);
        }
        return out;
      };
      for (int32_t nonzero : ZeroTailLengths(n)) {
        for (int fill = 0; fill < 3; ++fill) {
          const size_t nonzero_doubles = complex ? 2 * static_cast<size_t>(nonzero) : static_cast<size_t>(nonzero);
          input = ZeroTailInput::Make(doubles, nonzero_doubles, fill, static_cast<uint64_t>(n * 131 + nonzero * 7 + fill));
          for (KernelPath path : paths) {
            // The same path runs with and without the hint, so a difference can come only from
            // leaving out work on the zero tail. Both outputs start as zeros and are compared in
            // full.
            const std::vector<double> whole = run(path, fft_kernel::kAllNonzero);
            const std::vector<double> pruned = run(path, nonzero);
            EXPECT_EQ(0, std::memcmp(whole.data(), pruned.data(), whole.size() * sizeof(double)))
                << "n = " << n << ", complex " << complex << ", nonzero " << nonzero << ", fill " << fill
                << ", avx2 " << (path == KernelPath::kAvx2);
          }
        }
      }
    }
  }
}

TEST(FftZeroTail, WorkspaceAndInPlacePlansMatchTheWholeTransform) {
  const int32_t n = 4096;
  const int32_t nonzero = 557;
  ScopedRealFftWorkspace workspace(n);
  const std::vector<double> input = ZeroTailInput::Make(static_cast<size_t>(n), nonzero, 0, 5);
  std::copy(input.begin(), input.end(), workspace->waveform);
  workspace.Execute();
  // Copied before the second execution, which writes its spectrum into the same workspace buffer.
  const std::vector<ComplexValue> whole(workspace->spectrum, workspace->spectrum + n / 2 + 1);
  workspace.ExecuteWithZeroTail(nonzero);
  EXPECT_EQ(0, std::memcmp(whole.data(), workspace->spectrum, whole.size() * sizeof(ComplexValue)));
  // In place (the real input read as the output buffer) on a size whose first pass writes the output.
  for (int32_t size : {2048, 4096}) {
    // The two extra doubles make room for the size/2 + 1 output bins. Each in-place run destroys
    // its input, so the two variants need separate copies. The 557 samples reach past a quarter of
    // 2048 but stay within a quarter of 4096.
    std::vector<double> buffer(static_cast<size_t>(size) + 2, 0.0);
    std::copy_n(input.begin(), nonzero, buffer.begin());
    std::vector<double> copy = buffer;
    ScopedFftPlan in_place(CreateRealToComplexFftPlan(size, buffer.data(), reinterpret_cast<ComplexValue*>(buffer.data())));
    ScopedFftPlan in_place_copy(CreateRealToComplexFftPlan(size, copy.data(), reinterpret_cast<ComplexValue*>(copy.data())));
    in_place.Execute();
    ExecuteFftPlanWithZeroTail(in_place_copy.get(), nonzero);
    EXPECT_EQ(0, std::memcmp(buffer.data(), copy.data(), buffer.size() * sizeof(double))) << "n = " << size;
  }
}

}  // namespace
}  // namespace quenra3

namespace quenra3 {
namespace {

TEST(FftTables, PlanTablesFromOneOctantEqualDirectEvaluation) {
  // Plan creation derives every twiddle from one octant of cos and sin values; each entry must
  // be the very double the direct per-entry evaluation gives.
  for (int32_t points = 1; points <= (1 << 16); points *= 2) {
    for (bool real : {false, true}) {
      for (bool inverse : {false, true}) {
        // The direction affects only the split factors, which belong to the real kind, so an
        // inverse complex table would repeat the forward check.
        if (!real && inverse) continue;
        // No cosine or sine equals -7, so an entry that was left unwritten cannot pass the
        // comparison.
        std::vector<double> table(fft_kernel::TwiddleTableSize(points, real), -7.0);
        fft_kernel::FillTables(table.data(), points, real, inverse);
        std::vector<double> direct(2 * static_cast<size_t>(points));
        fft_kernel::FillTwiddles(direct.data(), points);
        ASSERT_EQ(std::memcmp(table.data(), direct.data(), direct.size() * sizeof(double)), 0) << points;
        if (!real) continue;
        std::vector<double> split(table.size() - fft_kernel::SplitTableOffset(points));
        // `points` is the size of the complex stage, and the split factors belong to a real
        // transform of twice that size.
        fft_kernel::FillSplitTwiddles(split.data(), 2 * points, inverse);
        // Compares the factors for k below points/2, which covers the pairs the real transforms
        // combine: for 8 points these are k = 0 .. 3, or 8 doubles. A single point still has one
        // factor, hence the fallback of 2, and the minimum keeps the length within the table.
        ASSERT_EQ(std::memcmp(table.data() + fft_kernel::SplitTableOffset(points), split.data(),
                              std::min(split.size(), static_cast<size_t>(points / 2 > 0 ? 2 * (points / 2) : 2)) *
                                  sizeof(double)),
                  0)
            << points << (inverse ? " inverse" : " forward");
      }
    }
  }
}

}  // namespace
}  // namespace quenra3
