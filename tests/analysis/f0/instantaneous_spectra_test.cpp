/*
 * Measures power and cross spectra of windowed segments and checks them against known sine
 * frequencies, an explicitly padded signal and silence. A helper turns a first position and a
 * length into the position list, and another converts one bin's power and cross values into Hz.
 * Most of the remaining checks send the same segments through one shared workspace and through
 * per-call buffers and demand identical bits, since a reused result must never differ from a fresh
 * one.
 */
#include "analysis/f0/instantaneous_spectra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quenra3 {
namespace {

constexpr double kPi = 3.141592653589793;

struct Spectra {
  std::vector<double> power, cross;
};

// Positions count from 1, so position p reads x[p - 1]. Both outputs have one element more than
// the N / 2 + 1 bins and start at -1, which exposes a bin left unwritten or a write past the end.
// A null workspace selects per-call buffers.
Spectra Measure(const std::vector<double>& x, double fs, int32_t first, int32_t L, double t, int32_t N,
                InstantaneousSpectraWorkspace* workspace) {
  std::vector<int32_t> positions(L);
  for (int32_t k = 0; k < L; ++k) positions[k] = first + k;
  Spectra s{std::vector<double>(N / 2 + 2, -1.0), std::vector<double>(N / 2 + 2, -1.0)};
  MeasureInstantaneousSpectra(x.data(), static_cast<int32_t>(x.size()), fs, positions.data(), L, t, L / fs, N,
                              s.power.data(), s.cross.data(), workspace);
  return s;
}

double InstantaneousFrequency(const Spectra& s, int32_t k, double fs, int32_t N) {
  // A silent bin has no defined frequency; returning 0 avoids dividing 0 by 0.
  if (s.power[k] == 0.0) return 0.0;
  return s.cross[k] / s.power[k] * fs * 0.5 / kPi + k * fs / N;
}

std::vector<double> Sine(double f, double fs, int32_t n) {
  std::vector<double> x(n);
  for (int32_t i = 0; i < n; ++i) x[i] = std::sin(2.0 * kPi * f * i / fs + 0.4);
  return x;
}

TEST(InstantaneousSpectraTest, SineReadsItsFrequencyNearItsBin) {
  const double fs = 8000.0;
  const int32_t N = 1024, L = 243;
  for (double f : {97.3, 210.0, 455.5}) {
    const std::vector<double> x = Sine(f, fs, 4000);
    const int32_t first = 1500;
    // The centre is converted to a 0-based sample: (1500 - 1 + 121) / 8000 = 0.2025 s.
    const double t = (first - 1 + (L - 1) / 2) / fs;
    const Spectra s = Measure(x, fs, first, L, t, N, nullptr);
    // For 210 Hz, 26.88 rounds to bin 27. Bins 26 to 28 must all read 210 Hz within 0.5 Hz,
    // although their centres lie 7.8125 Hz apart.
    const int32_t bin = static_cast<int32_t>(f * N / fs + 0.5);
    for (int32_t k = bin - 1; k <= bin + 1; ++k) EXPECT_NEAR(InstantaneousFrequency(s, k, fs, N), f, 0.5) << f;
    EXPECT_EQ(s.power[N / 2 + 1], -1.0) << "written past bin N / 2";
  }
}

TEST(InstantaneousSpectraTest, WorkspaceAndConsecutiveFormGiveTheSameBitsAsPerCallBuffers) {
  // Inside the signal, past either end (clamped positions), and repeated (answered from the
  // workspace's last measurements).
  const double fs = 44100.0;
  const std::vector<double> x = Sine(180.0, fs, 20000);
  InstantaneousSpectraWorkspaceOwner owner;
  // Positions 19000 .. 20324 run past the 20000 samples and -300 .. 300 begin before position 1.
  // The last case lies one sample away from a segment already measured.
  struct Case {
    int32_t first, L, N;
  } cases[] = {{3000, 1325, 4096}, {500, 243, 512}, {7000, 1325, 4096}, {19000, 1325, 4096},
               {-300, 601, 2048}, {500, 243, 512}, {501, 243, 512}};
  for (const Case& c : cases) {
    const double t = (c.first - 1 + (c.L - 1) / 2) / fs;
    const Spectra plain = Measure(x, fs, c.first, c.L, t, c.N, nullptr);
    const Spectra reused = Measure(x, fs, c.first, c.L, t, c.N, owner.get());
    EXPECT_EQ(plain.power, reused.power) << c.first;
    EXPECT_EQ(plain.cross, reused.cross) << c.first;
    const SegmentSpectra consecutive = MeasureSegmentSpectra(x.data(), static_cast<int32_t>(x.size()), fs, c.first,
                                                             c.L, t, c.L / fs, c.N, *owner.get());
    for (int32_t k = 0; k <= c.N / 2; ++k) {
      EXPECT_EQ(consecutive.Power(k), plain.power[k]) << c.first << " bin " << k;
      EXPECT_EQ(consecutive.Cross(k), plain.cross[k]) << c.first << " bin " << k;
    }
  }
}

TEST(InstantaneousSpectraTest, RepeatedMeasurementsThroughAWorkspaceMatchFreshOnes) {
  // Repeats are answered from the workspace's recent results; every answer must equal a fresh
  // measurement bit for bit, and a changed position, centre or size must not be mistaken for one.
  const double fs = 8000.0;
  const std::vector<double> x = Sine(210.0, fs, 9000);
  InstantaneousSpectraWorkspaceOwner owner;
  // The second case repeats the first. The next four each change one field of it: the first
  // position, the centre, the FFT size and the length. The change to 0.271 s moves the centre by 8
  // samples over the same positions. The last case returns to the first after those near matches.
  struct Case {
    int32_t first, L, N;
    double t;
  } cases[] = {{2000, 243, 512, 0.27}, {2000, 243, 512, 0.27}, {2001, 243, 512, 0.27}, {2000, 243, 512, 0.271},
               {2000, 243, 1024, 0.27}, {2000, 241, 512, 0.27}, {2000, 243, 512, 0.27}};
  for (const Case& c : cases) {
    const Spectra plain = Measure(x, fs, c.first, c.L, c.t, c.N, nullptr);
    const Spectra reused = Measure(x, fs, c.first, c.L, c.t, c.N, owner.get());
    EXPECT_EQ(plain.power, reused.power) << c.first << " " << c.L << " " << c.N << " " << c.t;
    EXPECT_EQ(plain.cross, reused.cross) << c.first << " " << c.L << " " << c.N << " " << c.t;
    EXPECT_EQ(reused.power[c.N / 2 + 1], -1.0);  // nothing written past the half spectrum
  }
}

TEST(InstantaneousSpectraTest, PositionsOutsideTheSignalRepeatTheEndSamples) {
  const double fs = 8000.0;
  const std::vector<double> x = {0.3, -0.2, 0.9, 0.1, -0.7, 0.4, 0.8, -0.1};
  // The same segment read from an explicitly extended copy: 5 leading and 5 trailing repeats.
  std::vector<double> extended(5, x.front());
  extended.insert(extended.end(), x.begin(), x.end());
  extended.insert(extended.end(), 5, x.back());
  // Positions -4 .. 13 give 5 before the signal, its 8 samples and 5 after it.
  const int32_t L = 18, N = 64;
  const double t = 0.0004;
  const Spectra clamped = Measure(x, fs, -4, L, t, N, nullptr);
  // Position p in x is position p + 5 in extended; the window is centred on the same sample.
  const Spectra explicit_copy = Measure(extended, fs, 1, L, t + 5.0 / fs, N, nullptr);
  for (int32_t k = 0; k <= N / 2; ++k) {
    // The comparison allows a tolerance because the shifted centre time need not round to the same
    // bits.
    EXPECT_NEAR(clamped.power[k], explicit_copy.power[k], 1e-9) << k;
    EXPECT_NEAR(clamped.cross[k], explicit_copy.cross[k], 1e-9) << k;
  }
}

TEST(InstantaneousSpectraTest, SilenceHasZeroPowerAndCross) {
  const std::vector<double> x(1000, 0.0);
  const Spectra s = Measure(x, 8000.0, 100, 101, 0.02, 256, nullptr);
  for (int32_t k = 0; k <= 128; ++k) {
    // The buffers start at -1, so an exact 0 also proves that the bin was written.
    EXPECT_EQ(s.power[k], 0.0);
    EXPECT_EQ(s.cross[k], 0.0);
    EXPECT_EQ(InstantaneousFrequency(s, k, 8000.0, 256), 0.0);
  }
}

}  // namespace
}  // namespace quenra3
