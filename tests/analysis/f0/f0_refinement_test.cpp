/*
 * Checks the refinement of a pitch estimate at each of its levels, from the segment geometry
 * through the weighted harmonic frequency to the single-frame and whole-contour calls. Hand-filled
 * half spectra pin the weighting formula and the bins it reads. Synthetic harmonic signals then
 * show when an estimate moves, when it is kept exactly and when it becomes 0. The last tests use
 * exact equality to tie the workspace overloads and the contour call to plain per-frame calls.
 */
#include "analysis/f0/f0_refinement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quenra3 {
namespace {

constexpr double kPi = 3.141592653589793;

// Six equal-amplitude harmonics of f0 with alternating phases, `seconds` long.
std::vector<double> Harmonics(double f0, int32_t fs, double seconds, int32_t count = 6) {
  // The zero fill matters because the harmonics are summed in place.
  std::vector<double> x(static_cast<size_t>(seconds * fs));
  for (size_t i = 0; i < x.size(); ++i)
    for (int32_t h = 1; h <= count; ++h) x[i] += std::sin(2.0 * kPi * h * f0 * i / fs + 0.3 * h);
  return x;
}

TEST(RefinementGeometryTest, SegmentSpansThreePeriods) {
  struct Case {
    int32_t fs;
    double f;
    int32_t half, length, fft_size;
  } cases[] = {{8000, 100.0, 121, 243, 512}, {44100, 100.0, 662, 1325, 4096}, {16000, 250.0, 97, 195, 512}};
  for (const Case& c : cases) {
    const RefinementGeometry g = ComputeRefinementGeometry(c.fs, c.f);
    EXPECT_EQ(g.half, c.half) << c.fs << " " << c.f;
    EXPECT_EQ(g.length, c.length) << c.fs << " " << c.f;
    EXPECT_EQ(g.fft_size, c.fft_size) << c.fs << " " << c.f;
    EXPECT_DOUBLE_EQ(g.duration, c.length / static_cast<double>(c.fs));
    // Together the two bounds pin the power of two: 243 samples need at least 486 points, so 512
    // is used, and 1325 samples need 2650, so 4096.
    EXPECT_GE(g.fft_size, 2 * g.length);
    EXPECT_LE(g.fft_size, 4 * g.length);
  }
}

TEST(WeightedHarmonicFrequencyTest, FirstPassAtEightKilohertzReadsBinsSixAndThirteen) {
  // Only bins 6 and 13 carry power: any other bin read would contribute nothing and change the
  // result. With Q = 0 the instantaneous frequency is the bin centre.
  const int32_t N = 512, fs = 8000;
  std::vector<double> power(N / 2 + 1, 0.0), cross(N / 2 + 1, 0.0);
  power[6] = 4.0;   // A = 2
  power[13] = 1.0;  // A = 1
  const double bin_hz = static_cast<double>(fs) / N;
  // Amplitude, the square root of power, weights both sums, and the harmonic number multiplies
  // only the lower one. Here (2 * 93.75 + 1 * 203.125) / (2 * 1 + 1 * 2) = 97.65625 Hz. The 1e-12
  // keeps the division defined when no bin has power.
  const double expected = (2.0 * 6 * bin_hz + 1.0 * 13 * bin_hz) / (1.0 * 2.0 + 2.0 * 1.0 + 1e-12);
  EXPECT_DOUBLE_EQ(WeightedHarmonicFrequency(power.data(), cross.data(), N, fs, 2, 100.0), expected);
}

TEST(WeightedHarmonicFrequencyTest, CrossTermShiftsTheBinFrequency) {
  const int32_t N = 512, fs = 8000;
  std::vector<double> power(N / 2 + 1, 0.0), cross(N / 2 + 1, 0.0);
  power[6] = 1.0;
  cross[6] = 0.01;  // + 0.01 * fs * 0.5 / pi Hz
  // The shift is about 12.73 Hz on top of the bin centre at 93.75 Hz, so the result is near 106.48
  // Hz.
  const double expected = (0.01 * fs * 0.5 / kPi + 6.0 * fs / N) / (1.0 + 1e-12);
  EXPECT_DOUBLE_EQ(WeightedHarmonicFrequency(power.data(), cross.data(), N, fs, 1, 100.0), expected);
}

TEST(WeightedHarmonicFrequencyTest, BinsAboveHalfTheSizeAreClamped) {
  // 1000 Hz at fs = 8000, N = 512: harmonic 4 lies on bin 256, harmonics 5 and 6 above it
  // read bin 256 too.
  const int32_t N = 512, fs = 8000;
  std::vector<double> power(N / 2 + 2, 0.0), cross(N / 2 + 2, 0.0);
  power[N / 2] = 1.0;
  power[N / 2 + 1] = 1e6;  // never read
  const double nyquist = fs / 2.0;
  // Harmonics 1 to 3 have zero amplitude and drop out of both sums, which leaves 3 * 4000 / 15 =
  // 800 Hz.
  const double expected = (3.0 * nyquist) / ((4.0 + 5.0 + 6.0) + 1e-12);
  EXPECT_DOUBLE_EQ(WeightedHarmonicFrequency(power.data(), cross.data(), N, fs, 6, 1000.0), expected);
}

// The lower limit of 40 Hz is exclusive and the upper limit of fs / 12 is inclusive: 8000 / 12 is
// about 666.7, and 44100 / 12 is exactly 3675.
TEST(RefineF0Test, LimitsOfTheRefinableRange) {
  struct Case {
    int32_t fs;
    double f;
    bool refined;  // false: unvoiced (0)
  } cases[] = {
      {8000, 0.0, false},     {8000, -5.0, false},  {8000, 40.0, false},  {8000, 40.001, true},
      {8000, 666.0, true},    {8000, 667.0, false}, {8000, 700.0, false}, {44100, 3675.0, true},
      {44100, 3675.01, false},
  };
  for (const Case& c : cases) {
    // Estimates of 0 or less cannot serve as the tone's frequency, so those cases use a 100 Hz
    // tone; the 0 they expect then comes from the estimate and not from an empty signal.
    const std::vector<double> x = Harmonics(c.f > 0.0 ? c.f : 100.0, c.fs, 0.5, 1);
    const double r = RefineF0(x.data(), static_cast<int32_t>(x.size()), c.fs, c.f, 0.25);
    if (c.refined) {
      EXPECT_NEAR(r, c.f, 0.01 * c.f) << c.fs << " " << c.f;
    } else {
      EXPECT_EQ(r, 0.0) << c.fs << " " << c.f;
    }
  }
}

TEST(RefineF0Test, MovesAnEstimateOntoTheHarmonics) {
  // The estimates start about 3 to 6 % off, inside the accepted move, while the tolerance is 0.5
  // %, so returning the estimate unchanged would fail.
  struct Case {
    int32_t fs;
    double truth, estimate;
  } cases[] = {{8000, 123.4, 118.0}, {44100, 200.0, 190.0}, {16000, 87.0, 92.0}, {22050, 310.0, 300.0}};
  for (const Case& c : cases) {
    const std::vector<double> x = Harmonics(c.truth, c.fs, 0.6);
    const double r = RefineF0(x.data(), static_cast<int32_t>(x.size()), c.fs, c.estimate, 0.3);
    EXPECT_NEAR(r, c.truth, 0.005 * c.truth) << c.fs << " " << c.truth;
  }
}

TEST(RefineF0Test, RejectsMovesOfMoreThanTwentyPercent) {
  // A 260 Hz voice refined from 200 Hz would move 30 %: the estimate stands, exactly.
  const std::vector<double> x = Harmonics(260.0, 44100, 0.5);
  EXPECT_EQ(RefineF0(x.data(), static_cast<int32_t>(x.size()), 44100, 200.0, 0.25), 200.0);
  // A first pass above twice the estimate (a lone tone far above it) keeps the estimate too.
  std::vector<double> tone(4000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2.0 * kPi * 450.0 * i / 8000.0);
  EXPECT_EQ(RefineF0(tone.data(), 4000, 8000, 100.0, 0.25), 100.0);
}

TEST(RefineF0Test, SilenceAndTinySignalsKeepTheEstimate) {
  const std::vector<double> silence(2000, 0.0);
  // An estimate inside the refinable range survives a signal without power; only an estimate
  // outside the range turns into 0.
  EXPECT_EQ(RefineF0(silence.data(), 2000, 8000, 150.0, 0.1), 150.0);
  const double one = 0.5;
  EXPECT_EQ(RefineF0(&one, 1, 8000, 150.0, 0.0), 150.0);
  // With a length of 0 the null pointer must not be read.
  EXPECT_EQ(RefineF0(nullptr, 0, 8000, 150.0, 0.0), 150.0);
}

TEST(RefineF0Test, WorkspaceAndPerCallBuffersAgreeBitForBit) {
  const int32_t fs = 44100;
  const std::vector<double> x = Harmonics(140.0, fs, 0.5);
  const int32_t n = static_cast<int32_t>(x.size());
  F0RefinementWorkspace workspace;
  InstantaneousSpectraWorkspaceOwner spectra;
  // Changing estimates change the FFT size between frames.
  const double estimates[] = {140.0, 70.0, 150.0, 0.0, 280.0, 41.0, 135.0};
  for (int32_t j = 0; j < 7; ++j) {
    const double t = 0.05 + 0.05 * j;
    const double plain = RefineF0(x.data(), n, fs, estimates[j], t);
    EXPECT_EQ(RefineF0(x.data(), n, fs, estimates[j], t, workspace), plain) << j;
    EXPECT_EQ(RefineF0(x.data(), n, fs, estimates[j], t, spectra.get()), plain) << j;
  }
}

TEST(RefineContourTest, RefinesEveryFrameFromItsUnrefinedValue) {
  const int32_t fs = 16000;
  const std::vector<double> x = Harmonics(180.0, fs, 0.3);
  const int32_t n = static_cast<int32_t>(x.size());
  std::vector<double> time = {0.0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3};
  const std::vector<double> unrefined = {0.0, 175.0, 185.0, 40.0, 300.0, 178.0, 182.0};
  // RefineContour overwrites its input, so the unrefined values are kept apart for the comparison.
  std::vector<double> f0 = unrefined;
  RefineContour(x.data(), n, fs, time.data(), f0.data(), 7);
  // Equality with separate calls shows that no frame depends on a neighbour's refined value.
  for (int32_t j = 0; j < 7; ++j) EXPECT_EQ(f0[j], RefineF0(x.data(), n, fs, unrefined[j], time[j])) << j;
  EXPECT_EQ(f0[0], 0.0);
  // This frame's estimate is exactly 40 Hz, which the exclusive lower limit rejects.
  EXPECT_EQ(f0[3], 0.0);
  EXPECT_NEAR(f0[2], 180.0, 1.0);
}

}  // namespace
}  // namespace quenra3
