#include "analysis/spectral/spectral_envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "dsp/gaussian_noise.h"
#include "dsp/row_array.h"
#include "spectral_test_signals.h"

namespace quenra3 {
namespace {

using testing::AllPoleFilter;
using testing::EnvelopeFftSizeFor;
using testing::FrameTimes;
using testing::Median;
using testing::ProgressRecorder;
using testing::PulseTrain;
using testing::VowelFormants;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> Vowel(int32_t fs, double f0, double seconds) {
  return AllPoleFilter(VowelFormants(), fs).Apply(PulseTrain(fs, f0, seconds));
}

RowArray Envelope(const std::vector<double>& signal, int32_t fs, const std::vector<double>& times,
                  const std::vector<double>& f0) {
  EnvelopeOptions options;
  options.fft_size = EnvelopeFftSizeFor(fs);
  RowArray rows(static_cast<int32_t>(times.size()), options.fft_size / 2 + 1);
  EstimateSpectralEnvelope(signal.data(), static_cast<int32_t>(signal.size()), fs, times.data(), f0.data(),
                           static_cast<int32_t>(times.size()), options, rows.row_pointers());
  return rows;
}

std::vector<double> RowVector(const RowArray& rows, int32_t r) {
  return std::vector<double>(rows.row(r), rows.row(r) + rows.columns());
}

// Voiced, unvoiced, substituted and out-of-signal frames all give positive, finite power.
TEST(SpectralEnvelope, RowsArePositiveAndFinite) {
  const int32_t fs = 44100;
  const std::vector<double> signal = Vowel(fs, 140.0, 0.3);
  const std::vector<double> times{-0.05, 0.0, 0.1, 0.15, 0.2, 0.25, 0.3, 0.5, 0.1, 0.1};
  const std::vector<double> f0{140.0, 0.0, 140.0, kNaN, 30.0, 1000.0, 140.0, 140.0, 20000.0, -10.0};
  const RowArray rows = Envelope(signal, fs, times, f0);
  for (int32_t r = 0; r < rows.rows(); ++r)
    for (int32_t k = 0; k < rows.columns(); ++k) {
      ASSERT_TRUE(std::isfinite(rows.row(r)[k])) << "frame " << r << " bin " << k;
      ASSERT_GT(rows.row(r)[k], 0.0) << "frame " << r << " bin " << k;
    }
}

// The rows are power: scaling the signal by a scales them by a^2. The vowel gets a white floor
// 40 dB down so that no bin sits at the transforms' rounding floor. The cumulative integral of
// the smoothing rounds relative to its running total, so bins far below the row's peak keep
// fewer digits (the valleys between harmonics most), and the cepstral lifter spreads their
// error over the neighbouring bins: measured about 2e-7 for bins within 60 dB of the peak;
// the bounds are 1e-6 there and 1e-4 for the rest.
TEST(SpectralEnvelope, ScalingTheSignalScalesRowsBySquares) {
  const int32_t fs = 44100;
  std::vector<double> signal = Vowel(fs, 180.0, 0.25);
  const double peak = *std::max_element(signal.begin(), signal.end());
  const std::vector<double> floor = testing::WhiteNoise(static_cast<int32_t>(signal.size()), 21);
  for (size_t i = 0; i < signal.size(); ++i) signal[i] = 0.5 * signal[i] / peak + 0.005 * floor[i];
  const std::vector<double> times = FrameTimes(0.25);
  const std::vector<double> f0(times.size(), 180.0);
  const RowArray reference = Envelope(signal, fs, times, f0);
  for (double a : {3.0, 0.25, 1000.0}) {
    std::vector<double> scaled = signal;
    for (double& v : scaled) v *= a;
    const RowArray rows = Envelope(scaled, fs, times, f0);
    double worst_strong = 0.0;
    double worst_weak = 0.0;
    for (int32_t r = 0; r < rows.rows(); ++r) {
      const double* row = reference.row(r);
      const double row_peak = *std::max_element(row, row + rows.columns());
      for (int32_t k = 0; k < rows.columns(); ++k) {
        const double error = std::fabs(rows.row(r)[k] / (a * a * row[k]) - 1.0);
        double& worst = row[k] >= 1e-6 * row_peak ? worst_strong : worst_weak;
        worst = std::max(worst, error);
      }
    }
    std::printf("scaling by %g: worst relative error %.2e within 60 dB of the peak, %.2e below\n", a, worst_strong,
                worst_weak);
    EXPECT_LT(worst_strong, 1e-6) << "a " << a;
    EXPECT_LT(worst_weak, 1e-4) << "a " << a;
  }
}

// The noise generator restarts at every call: the same segment gives the same bits, whatever
// was drawn before.
TEST(SpectralEnvelope, RepeatedAnalysisIsBitIdentical) {
  const int32_t fs = 16000;
  const std::vector<double> signal = Vowel(fs, 210.0, 0.2);
  const std::vector<double> times = FrameTimes(0.2);
  std::vector<double> f0(times.size(), 210.0);
  for (size_t i = 0; i < f0.size(); i += 3) f0[i] = 0.0;
  const RowArray first = Envelope(signal, fs, times, f0);
  for (int i = 0; i < 1000; ++i) GaussianNoise();
  const RowArray second = Envelope(signal, fs, times, f0);
  for (int32_t r = 0; r < first.rows(); ++r) ASSERT_EQ(RowVector(first, r), RowVector(second, r)) << "frame " << r;
}

// Unvoiced frames, F0 at or below the limit and F0 that is not a number are analysed at
// exactly 500 Hz; an F0 just above the limit is analysed as it is.
TEST(SpectralEnvelope, FramesWithoutUsableF0AreAnalysedAt500Hz) {
  const int32_t fs = 44100;
  const int32_t n = EnvelopeFftSizeFor(fs);
  const double limit = EnvelopeF0Limit(fs, n);
  EXPECT_NEAR(limit, 64.69, 0.005);
  EXPECT_NEAR(EnvelopeF0Limit(48000, 2048), 70.42, 0.005);
  const std::vector<double> signal = Vowel(fs, 120.0, 0.2);
  const std::vector<double> time{0.1};
  const RowArray at500 = Envelope(signal, fs, time, {500.0});
  for (double f0 : {0.0, kNaN, limit, 30.0, -120.0}) {
    const RowArray rows = Envelope(signal, fs, time, {f0});
    EXPECT_EQ(RowVector(rows, 0), RowVector(at500, 0)) << "f0 " << f0;
  }
  const RowArray above = Envelope(signal, fs, time, {std::nextafter(limit, 1e9)});
  EXPECT_NE(RowVector(above, 0), RowVector(at500, 0));
}

// A flat power spectrum has all its cepstrum at quefrency 0, where both lifters are 1: the
// lifter returns the same flat spectrum, with and without the cosine lifter.
TEST(SpectralEnvelope, CepstralLifterKeepsAFlatSpectrum) {
  const int32_t n = 1024;
  EnvelopeWorkspace workspace(n);
  for (double q : {0.0, -0.15}) {
    for (double f : {100.0, 333.0}) {
      std::fill_n(workspace.forward->waveform, n, -1.0);
      std::fill_n(workspace.forward->waveform, n / 2 + 1, 0.04);
      ApplyCepstralLifter(16000, n, workspace, f, q);
      for (int32_t k = 0; k <= n / 2; ++k) ASSERT_NEAR(workspace.row[k], 0.04, 1e-14) << "q " << q << " bin " << k;
    }
  }
}

// With no frames nothing is written, but the generator is still reset.
TEST(SpectralEnvelope, NoFramesStillResetsTheGenerator) {
  const std::vector<double> signal(1000, 0.5);
  GaussianNoise();
  EnvelopeOptions options;
  options.fft_size = 2048;
  EstimateSpectralEnvelope(signal.data(), 1000, 44100, nullptr, nullptr, 0, options, nullptr);
  EXPECT_EQ(GaussianNoise(), -1.3276404961943626);
}

// Progress after every frame: 70 + 5 i / n, or 25 + 15 i / n with the low-pass estimator.
TEST(SpectralEnvelope, ReportsProgressAfterEveryFrame) {
  const int32_t fs = 16000;
  const std::vector<double> signal = Vowel(fs, 150.0, 0.1);
  const std::vector<double> times = FrameTimes(0.035);  // 7 frames
  const std::vector<double> f0(times.size(), 150.0);
  const int32_t count = static_cast<int32_t>(times.size());
  ASSERT_EQ(count, 7);
  for (int32_t selector : {1, 2}) {
    ProgressRecorder recorder(selector);
    Envelope(signal, fs, times, f0);
    std::vector<int32_t> expected;
    for (int32_t i = 0; i < count; ++i) expected.push_back(selector == 2 ? 25 + 15 * i / count : 70 + 5 * i / count);
    EXPECT_EQ(ProgressRecorder::Reports(), expected) << "selector " << selector;
  }
}

struct VowelCase {
  int32_t fs;
  double f0;
};

class VowelEnvelopeTest : public ::testing::TestWithParam<VowelCase> {};

// The envelope of a pulse train through a known all-pole filter follows the filter's power
// response. Level normalisation: the overall gain of a frame is matched by the median of the
// dB differences over the bins from 100 Hz to 5 kHz; the error of the frame is the median of
// the absolute remaining differences over those bins.
TEST_P(VowelEnvelopeTest, FollowsTheFilterPowerResponse) {
  const VowelCase c = GetParam();
  const AllPoleFilter filter(VowelFormants(), c.fs);
  const std::vector<double> signal = filter.Apply(PulseTrain(c.fs, c.f0, 0.5));
  std::vector<double> times;
  for (double t = 0.1; t < 0.4; t += 0.005) times.push_back(t);
  const RowArray rows = Envelope(signal, c.fs, times, std::vector<double>(times.size(), c.f0));
  const int32_t n = EnvelopeFftSizeFor(c.fs);
  double worst = 0.0;
  for (int32_t r = 0; r < rows.rows(); ++r) {
    std::vector<double> differences;
    for (int32_t k = 0; k <= n / 2; ++k) {
      const double hz = static_cast<double>(k) * c.fs / n;
      if (hz < 100.0 || hz > 5000.0) continue;
      differences.push_back(10.0 * std::log10(rows.row(r)[k]) - 10.0 * std::log10(filter.PowerResponse(hz)));
    }
    const double gain = Median(differences);
    for (double& d : differences) d = std::fabs(d - gain);
    worst = std::max(worst, Median(differences));
  }
  std::printf("envelope vs filter at %d Hz, F0 %.0f Hz: worst frame median error %.2f dB\n", c.fs, c.f0, worst);
  EXPECT_LT(worst, 3.0);
}

INSTANTIATE_TEST_SUITE_P(PulseTrains, VowelEnvelopeTest,
                         ::testing::Values(VowelCase{44100, 120.0}, VowelCase{44100, 250.0}, VowelCase{16000, 120.0},
                                           VowelCase{16000, 250.0}));

}  // namespace
}  // namespace quenra3
