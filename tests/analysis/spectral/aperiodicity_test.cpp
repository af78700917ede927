#include "analysis/spectral/aperiodicity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "analysis/spectral/band_aperiodicity.h"
#include "analysis/spectral/spectral_envelope.h"
#include "dsp/elementary_functions.h"
#include "dsp/gaussian_noise.h"
#include "dsp/numeric_helpers.h"
#include "dsp/row_array.h"
#include "spectral_test_signals.h"

namespace quenra3 {
namespace {

using testing::AllPoleFilter;
using testing::EnvelopeFftSizeFor;
using testing::FrameTimes;
using testing::ProgressRecorder;
using testing::PulseTrain;
using testing::VowelFormants;
using testing::WhiteNoise;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

RowArray Aperiodicity(const std::vector<double>& signal, int32_t fs, const std::vector<double>& times,
                      const std::vector<double>& f0, double threshold = 0.3) {
  const int32_t n = EnvelopeFftSizeFor(fs);
  RowArray rows(static_cast<int32_t>(times.size()), n / 2 + 1);
  AperiodicityOptions options;
  options.gate_threshold = threshold;
  EstimateAperiodicity(signal.data(), static_cast<int32_t>(signal.size()), fs, times.data(), f0.data(),
                       static_cast<int32_t>(times.size()), n, options, rows.row_pointers());
  return rows;
}

bool IsDefaultRow(const RowArray& rows, int32_t r) {
  for (int32_t k = 0; k < rows.columns(); ++k)
    if (rows.row(r)[k] != kDefaultAperiodicity) return false;
  return true;
}

std::vector<double> RowVector(const RowArray& rows, int32_t r) {
  return std::vector<double>(rows.row(r), rows.row(r) + rows.columns());
}

struct SizeCase {
  int32_t fs;
  int32_t analysis_size;
  int32_t band_count;
  int32_t gate_size;
};

class AperiodicitySizesTest : public ::testing::TestWithParam<SizeCase> {};

// FFT sizes and band counts, and the limits that keep every segment inside its buffer: the
// four-period segment at 47 Hz, the three-period gate segment at 40 Hz, and the envelope's
// three-period segment just above its F0 limit.
TEST_P(AperiodicitySizesTest, SizesAndSegmentLimits) {
  const SizeCase c = GetParam();
  EXPECT_EQ(AperiodicityFftSize(c.fs), c.analysis_size);
  EXPECT_EQ(AperiodicityBandCount(c.fs), c.band_count);
  EXPECT_EQ(LowBandGateFftSize(c.fs), c.gate_size);
  EXPECT_LE(2 * RoundHalfAway(c.fs * 4.0 / 47.0 * 0.5) + 1, c.analysis_size);
  EXPECT_LE(2 * RoundHalfAway(c.fs * 3.0 / 40.0 * 0.5) + 1, c.gate_size);
  const int32_t n = EnvelopeFftSizeFor(c.fs);
  const double lowest = std::nextafter(EnvelopeF0Limit(c.fs, n), 1e9);
  EXPECT_LE(2 * RoundHalfAway(c.fs * 1.5 / lowest) + 1, n);
  const LowBandGateBins bins = ComputeLowBandGateBins(c.fs, c.gate_size);
  EXPECT_LE(bins.high, c.gate_size / 2);
  EXPECT_LE(bins.mid, bins.high);
  // The last band's window ends inside the half spectrum.
  const int32_t wl = BandWindowLength(c.fs, c.analysis_size);
  if (c.band_count > 0) {
    const int32_t centre = static_cast<int32_t>(c.band_count * 3000.0 * c.analysis_size / c.fs);
    EXPECT_LE(centre + wl / 2, c.analysis_size / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(SampleRates, AperiodicitySizesTest,
                         ::testing::Values(SizeCase{8000, 1024, 0, 1024}, SizeCase{11025, 1024, 0, 1024},
                                           SizeCase{16000, 2048, 1, 2048}, SizeCase{22050, 2048, 2, 2048},
                                           SizeCase{24000, 2048, 3, 2048}, SizeCase{32000, 4096, 4, 4096},
                                           SizeCase{44100, 4096, 5, 4096}, SizeCase{48000, 4096, 5, 4096},
                                           SizeCase{96000, 8192, 5, 8192}));

TEST(AperiodicitySizes, BandWindowAndGateBins) {
  EXPECT_EQ(BandWindowLength(44100, 4096), 557);
  EXPECT_EQ(BandWindowLength(48000, 4096), 513);
  const LowBandGateBins at44100 = ComputeLowBandGateBins(44100, 4096);
  EXPECT_EQ(at44100.low, 10);
  EXPECT_EQ(at44100.mid, 372);
  EXPECT_EQ(at44100.high, 734);
  const LowBandGateBins at48000 = ComputeLowBandGateBins(48000, 4096);
  EXPECT_EQ(at48000.low, 9);
  EXPECT_EQ(at48000.mid, 342);
  EXPECT_EQ(at48000.high, 675);
  // Below 15800 Hz the upper sum stops at the Nyquist bin.
  EXPECT_EQ(ComputeLowBandGateBins(11025, 1024).high, 512);
  EXPECT_EQ(ComputeLowBandGateBins(11025, 1024).mid, 372);
  EXPECT_EQ(ComputeLowBandGateBins(8000, 1024).mid, 512);
  EXPECT_EQ(ComputeLowBandGateBins(8000, 1024).high, 512);
}

// Unvoiced frames and frames whose F0 is not a number keep the default in every bin.
TEST(Aperiodicity, UnvoicedAndNaNFramesKeepTheDefault) {
  const int32_t fs = 44100;
  const std::vector<double> signal = WhiteNoise(fs / 2, 1);
  const std::vector<double> times{0.1, 0.2, 0.3};
  const RowArray rows = Aperiodicity(signal, fs, times, {0.0, kNaN, 0.0});
  for (int32_t r = 0; r < rows.rows(); ++r) EXPECT_TRUE(IsDefaultRow(rows, r)) << "frame " << r;
}

// Analysed rows start at 0.001 (-60 dB), stay in (0, 1] and are finite, also for an F0 below
// both floors, a host pitch far above any voice, and frames beyond the signal.
TEST(Aperiodicity, AnalysedRowsStartAt60DbDownAndStayAtMostOne) {
  for (int32_t fs : {44100, 16000}) {
    const std::vector<double> signal = WhiteNoise(fs / 2, 2);
    const std::vector<double> times{0.1, 0.2, 0.25, 0.3, -0.05, 0.7};
    const std::vector<double> f0{150.0, 30.0, 20000.0, 7990.0, 150.0, 150.0};
    const RowArray rows = Aperiodicity(signal, fs, times, f0, -1.0);
    for (int32_t r = 0; r < rows.rows(); ++r) {
      EXPECT_NEAR(rows.row(r)[0], 0.001, 1e-15) << fs << " Hz frame " << r;
      for (int32_t k = 0; k < rows.columns(); ++k) {
        ASSERT_TRUE(std::isfinite(rows.row(r)[k])) << fs << " Hz frame " << r << " bin " << k;
        ASSERT_GT(rows.row(r)[k], 0.0) << fs << " Hz frame " << r << " bin " << k;
        ASSERT_LE(rows.row(r)[k], 1.0) << fs << " Hz frame " << r << " bin " << k;
      }
    }
  }
}

// A frame is skipped when the threshold equals its ratio, analysed when the threshold is the
// next double below.
TEST(Aperiodicity, GateSkipsAtExactlyTheThreshold) {
  const int32_t fs = 44100;
  const std::vector<double> signal = WhiteNoise(fs / 2, 3);
  const std::vector<double> times{0.25};
  const std::vector<double> f0{150.0};
  std::vector<double> ratio(1);
  ResetGaussianNoise();  // the gate segments are the first draws of an estimation
  ComputeLowBandRatios(signal, fs, f0, times, ratio);
  ASSERT_GT(ratio[0], 0.3);
  ASSERT_LT(ratio[0], 1.0);
  EXPECT_TRUE(IsDefaultRow(Aperiodicity(signal, fs, times, f0, ratio[0]), 0));
  EXPECT_FALSE(IsDefaultRow(Aperiodicity(signal, fs, times, f0, std::nextafter(ratio[0], 0.0)), 0));
}

// An F0 below both floors is gated at 40 Hz and analysed at 47 Hz.
TEST(Aperiodicity, LowF0UsesTheGateAndBandFloors) {
  const int32_t fs = 44100;
  const std::vector<double> signal = WhiteNoise(fs / 2, 12);
  const std::vector<double> times{0.25};
  std::vector<double> at30(1), at40(1);
  ResetGaussianNoise();
  ComputeLowBandRatios(signal, fs, std::vector<double>{30.0}, times, at30);
  ResetGaussianNoise();
  ComputeLowBandRatios(signal, fs, std::vector<double>{40.0}, times, at40);
  EXPECT_EQ(at30[0], at40[0]);
  // The band analysis sees the same F0; only the gate's noise draws differ, by 1e-12.
  const RowArray rows30 = Aperiodicity(signal, fs, times, {30.0}, -1.0);
  const RowArray rows47 = Aperiodicity(signal, fs, times, {47.0}, -1.0);
  for (int32_t k = 0; k < rows30.columns(); ++k) ASSERT_NEAR(rows30.row(0)[k], rows47.row(0)[k], 1e-6) << "bin " << k;
}

// The gate ratio measures the low-band share: white noise sits near (4000 - 100) / (7900 - 100),
// a 1 kHz tone near 1 and a 6 kHz tone near 0.
TEST(Aperiodicity, LowBandRatioMeasuresTheLowBandShare) {
  const int32_t fs = 44100;
  std::vector<double> low(fs / 2), high(fs / 2);
  for (size_t i = 0; i < low.size(); ++i) {
    low[i] = std::sin(2.0 * testing::kTestPi * 1000.0 * i / fs);
    high[i] = std::sin(2.0 * testing::kTestPi * 6000.0 * i / fs);
  }
  const std::vector<double> times{0.2, 0.25, 0.3};
  const std::vector<double> f0{150.0, 150.0, 150.0};
  std::vector<double> ratios(3);
  ComputeLowBandRatios(WhiteNoise(fs / 2, 4), fs, f0, times, ratios);
  for (double r : ratios) EXPECT_NEAR(r, 0.5, 0.15);
  ComputeLowBandRatios(low, fs, f0, times, ratios);
  for (double r : ratios) EXPECT_GT(r, 0.999);
  ComputeLowBandRatios(high, fs, f0, times, ratios);
  for (double r : ratios) EXPECT_LT(r, 0.001);
}

// Below 12000 Hz there are no bands: an analysed frame is the straight dB line from -60 dB at
// 0 Hz to -1e-12 dB at fs / 2. At these rates the gate's sums stop at the Nyquist bin.
TEST(Aperiodicity, NoBandsBelow12kHzGiveTheStraightDbLine) {
  for (int32_t fs : {8000, 11025}) {
    const std::vector<double> signal = WhiteNoise(fs / 2, 5);
    const std::vector<double> times{0.1, 0.2, 0.3};
    const RowArray rows = Aperiodicity(signal, fs, times, {150.0, 150.0, 150.0});
    const int32_t n = EnvelopeFftSizeFor(fs);
    for (int32_t r = 0; r < rows.rows(); ++r) {
      ASSERT_FALSE(IsDefaultRow(rows, r)) << fs << " Hz frame " << r;
      for (int32_t k = 0; k <= n / 2; ++k) {
        const double share = static_cast<double>(k) * fs / n / (fs * 0.5);
        const double db = -60.0 + share * (60.0 - 1e-12);
        ASSERT_NEAR(rows.row(r)[k], std::pow(10.0, db / 20.0), 1e-12) << fs << " Hz bin " << k;
      }
      EXPECT_LT(rows.row(r)[n / 2], 1.0);
    }
  }
}

// Progress before every frame, skipped ones included: 75 + 25 j / n, or 40 + 60 j / n with the
// low-pass estimator.
TEST(Aperiodicity, ReportsProgressForEveryFrame) {
  const int32_t fs = 16000;
  const std::vector<double> signal = WhiteNoise(fs / 2, 6);
  const std::vector<double> times = FrameTimes(0.045);  // 9 frames
  const int32_t count = static_cast<int32_t>(times.size());
  ASSERT_EQ(count, 9);
  for (int32_t selector : {0, 2}) {
    for (double f0 : {0.0, 150.0}) {
      ProgressRecorder recorder(selector);
      Aperiodicity(signal, fs, times, std::vector<double>(times.size(), f0));
      std::vector<int32_t> expected;
      for (int32_t j = 0; j < count; ++j) expected.push_back(selector == 2 ? 40 + 60 * j / count : 75 + 25 * j / count);
      EXPECT_EQ(ProgressRecorder::Reports(), expected) << "selector " << selector << " f0 " << f0;
    }
  }
}

// With no frames nothing is written or drawn, but the generator is still reset.
TEST(Aperiodicity, NoFramesStillResetsTheGenerator) {
  const std::vector<double> signal(1000, 0.5);
  GaussianNoise();
  EstimateAperiodicity(signal.data(), 1000, 44100, nullptr, nullptr, 0, 2048, AperiodicityOptions{}, nullptr);
  EXPECT_EQ(GaussianNoise(), -1.3276404961943626);
}

// The generator restarts at every call: the same segment gives the same bits.
TEST(Aperiodicity, RepeatedAnalysisIsBitIdentical) {
  const int32_t fs = 22050;
  const std::vector<double> signal = WhiteNoise(fs / 2, 7);
  const std::vector<double> times = FrameTimes(0.5);
  std::vector<double> f0(times.size(), 130.0);
  for (size_t i = 0; i < f0.size(); i += 4) f0[i] = 0.0;
  const RowArray first = Aperiodicity(signal, fs, times, f0);
  for (int i = 0; i < 777; ++i) GaussianNoise();
  const RowArray second = Aperiodicity(signal, fs, times, f0);
  for (int32_t r = 0; r < first.rows(); ++r) ASSERT_EQ(RowVector(first, r), RowVector(second, r)) << "frame " << r;
}

// The band analysis draws three segments of 2H + 1 values (H = round(2 fs / f)), also when
// there are no bands, and writes nothing then.
TEST(BandAperiodicity, DrawsThreeSegmentsAndWritesOnlyItsBands) {
  for (int32_t fs : {11025, 44100}) {
    const int32_t n = AperiodicityFftSize(fs);
    const int32_t bands = AperiodicityBandCount(fs);
    std::vector<double> nuttall(static_cast<size_t>(BandWindowLength(fs, n)));
    NuttallWindow(static_cast<int32_t>(nuttall.size()), nuttall.data());
    ScopedRealFftWorkspace workspace(n);
    BandAperiodicityScratch scratch(n);
    const std::vector<double> signal = WhiteNoise(fs / 2, 8);
    std::vector<double> out(static_cast<size_t>(bands) + 1, 5.0);
    const double f = 120.0;
    ResetGaussianNoise();
    EstimateBandAperiodicity(signal, fs, n, bands, nuttall, *workspace, std::span<double>(out.data(), bands), f, 0.2,
                             scratch);
    const double after = GaussianNoise();
    ResetGaussianNoise();
    for (int32_t i = 0; i < 3 * (2 * RoundHalfAway(2.0 * fs / f) + 1); ++i) GaussianNoise();
    EXPECT_EQ(GaussianNoise(), after) << fs << " Hz";
    for (int32_t i = 0; i < bands; ++i) EXPECT_LE(out[static_cast<size_t>(i)], 0.0) << fs << " Hz band " << i;
    EXPECT_EQ(out.back(), 5.0) << fs << " Hz";
  }
}

// A frame after a longer one clears only the part of the waveform the longer segments wrote;
// its bands equal those of the same frame on a waveform cleared in full.
TEST(BandAperiodicity, ShorterSegmentAfterALongerOneMatchesAFullyClearedWaveform) {
  const int32_t fs = 44100;
  const int32_t n = AperiodicityFftSize(fs);
  const int32_t bands = AperiodicityBandCount(fs);
  std::vector<double> nuttall(static_cast<size_t>(BandWindowLength(fs, n)));
  NuttallWindow(static_cast<int32_t>(nuttall.size()), nuttall.data());
  const std::vector<double> signal = WhiteNoise(fs / 2, 9);
  std::vector<double> reused(static_cast<size_t>(bands)), fresh(static_cast<size_t>(bands));
  ScopedRealFftWorkspace workspace(n);
  BandAperiodicityScratch scratch(n);
  ResetGaussianNoise();
  EstimateBandAperiodicity(signal, fs, n, bands, nuttall, *workspace, reused, 47.0, 0.2, scratch);
  const NoiseGeneratorState state = GaussianNoiseState();
  EstimateBandAperiodicity(signal, fs, n, bands, nuttall, *workspace, reused, 310.0, 0.25, scratch);

  ScopedRealFftWorkspace other(n);
  std::fill_n(other->waveform, n, 1.0);  // left over from elsewhere: must be cleared
  BandAperiodicityScratch other_scratch(n);
  GaussianNoiseState() = state;
  EstimateBandAperiodicity(signal, fs, n, bands, nuttall, *other, fresh, 310.0, 0.25, other_scratch);
  for (int32_t i = 0; i < bands; ++i) EXPECT_EQ(reused[static_cast<size_t>(i)], fresh[static_cast<size_t>(i)]) << i;
}

// The gate over a track from a long to a short segment equals each ratio on its own.
TEST(Aperiodicity, GateRatiosAfterLongerSegmentsMatchSingleRatios) {
  const int32_t fs = 44100;
  const std::vector<double> signal = WhiteNoise(fs / 2, 10);
  const std::vector<double> f0{40.0, 300.0, 0.0, 120.0, 500.0};
  const std::vector<double> times{0.1, 0.15, 0.2, 0.25, 0.3};
  std::vector<double> ratios(f0.size());
  ResetGaussianNoise();
  ComputeLowBandRatios(signal, fs, f0, times, ratios);
  const int32_t gate_size = LowBandGateFftSize(fs);
  const LowBandGateBins bins = ComputeLowBandGateBins(fs, gate_size);
  ResetGaussianNoise();
  for (size_t j = 0; j < f0.size(); ++j) {
    if (f0[j] == 0.0) continue;
    ScopedRealFftWorkspace workspace(gate_size);
    std::fill_n(workspace->waveform, gate_size, 1.0);
    SpectralScratch scratch(gate_size);
    EXPECT_EQ(LowBandRatio(signal, fs, gate_size, bins, *workspace, f0[j], times[j], scratch), ratios[j]) << j;
  }
}

// The bands summed side by side give what each band gives on its own.
TEST(BandAperiodicity, BandsSummedTogetherMatchEachBandAlone) {
  for (int32_t fs : {16000, 32000, 44100, 48000}) {
    const int32_t n = AperiodicityFftSize(fs);
    const int32_t bands = AperiodicityBandCount(fs);
    std::vector<double> nuttall(static_cast<size_t>(BandWindowLength(fs, n)));
    NuttallWindow(static_cast<int32_t>(nuttall.size()), nuttall.data());
    const std::vector<double> residual = WhiteNoise(n / 2 + 1, 13);
    ScopedRealFftWorkspace workspace(n);
    BandAperiodicityScratch scratch(n);
    std::vector<double> together(static_cast<size_t>(bands));
    BandNoiseRatios(residual, fs, n, bands, nuttall, *workspace, together, scratch);
    const int32_t window_length = static_cast<int32_t>(nuttall.size());
    const int32_t peak_count = RoundHalfAway(n * 8.0 / window_length);
    for (int32_t i = 0; i < bands; ++i) {
      ScopedRealFftWorkspace alone(n);
      const int32_t first = static_cast<int32_t>((i + 1) * 3000.0 * n / fs) - window_length / 2;
      for (int32_t j = 0; j < window_length; ++j) alone->waveform[j] = residual[first + j] * nuttall[j];
      alone.Execute();
      std::vector<double> power(static_cast<size_t>(n / 2 + 1));
      for (int32_t k = 0; k <= n / 2; ++k) {
        power[k] = alone->spectrum[k].re * alone->spectrum[k].re + alone->spectrum[k].im * alone->spectrum[k].im;
      }
      EXPECT_EQ(together[static_cast<size_t>(i)], BandNoiseRatio(power, peak_count, scratch)) << fs << " Hz band " << i;
    }
  }
}

// The frame's estimate equals its stages run one after another.
TEST(BandAperiodicity, FrameEqualsItsStagesInTurn) {
  for (int32_t fs : {22050, 44100}) {
    const int32_t n = AperiodicityFftSize(fs);
    const int32_t bands = AperiodicityBandCount(fs);
    std::vector<double> nuttall(static_cast<size_t>(BandWindowLength(fs, n)));
    NuttallWindow(static_cast<int32_t>(nuttall.size()), nuttall.data());
    const std::vector<double> signal =
        AllPoleFilter(VowelFormants(), fs).Apply(PulseTrain(fs, 130.0, 0.5));
    for (double f : {47.0, 130.0, 260.5}) {
      ScopedRealFftWorkspace workspace(n);
      BandAperiodicityScratch scratch(n);
      std::vector<double> frame(static_cast<size_t>(bands));
      ResetGaussianNoise();
      EstimateBandAperiodicity(signal, fs, n, bands, nuttall, *workspace, frame, f, 0.21, scratch);
      const double after = GaussianNoise();

      ScopedRealFftWorkspace stage_workspace(n);
      BandAperiodicityScratch stages(n);
      const size_t half_length = static_cast<size_t>(n / 2) + 1;
      std::vector<double> numerator(half_length), power(half_length), residual(half_length);
      std::vector<double> staged(static_cast<size_t>(bands));
      ResetGaussianNoise();
      PairedGroupDelayNumerator(signal, fs, n, *stage_workspace, numerator, f, 0.21, stages);
      std::fill_n(stage_workspace->waveform, n, 0.0);
      ExtractWindowedSegment(signal, fs, HannWindow, std::span<double>(stage_workspace->waveform, n), f, 0.21, 4.0,
                             stages.hann_window);
      EXPECT_EQ(GaussianNoise(), after);
      stage_workspace.Execute();
      for (size_t k = 0; k < half_length; ++k) {
        const ComplexValue& bin = stage_workspace->spectrum[k];
        power[k] = bin.re * bin.re + bin.im * bin.im;
      }
      FoldBelowF0(power, fs, n, f, stages.frame);
      SmoothSpectrum(power, fs, n, power, f, stages.frame);
      GroupDelayResidual(numerator, power, fs, n, residual, f, stages);
      BandNoiseRatios(residual, fs, n, bands, nuttall, *stage_workspace, staged, stages);
      for (int32_t i = 0; i < bands; ++i) {
        const double expected = std::min(0.0, staged[static_cast<size_t>(i)] + (f - 100.0) / 50.0);
        EXPECT_EQ(frame[static_cast<size_t>(i)], expected) << fs << " Hz, " << f << " Hz, band " << i;
      }
    }
  }
}

// BandNoiseRatio by a full sort: the K + 1 largest values (of equal values the higher bins
// count as the larger) leave the low sum, which adds the rest in bin order; the sum of all
// continues with the K + 1 largest in ascending order.
double SortedBandNoiseRatio(const std::vector<double>& power, int32_t peak_count) {
  std::vector<size_t> order(power.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return power[a] > power[b] || (power[a] == power[b] && a > b);
  });
  const size_t taken = std::min(order.size(), static_cast<size_t>(peak_count) + 1);
  std::vector<bool> excluded(power.size());
  for (size_t i = 0; i < taken; ++i) excluded[order[i]] = true;
  double sum = 0.0;
  for (size_t k = 0; k < power.size(); ++k) {
    if (!excluded[k]) sum += power[k];
  }
  const double low = sum;
  for (size_t i = taken; i-- > 0;) sum += power[order[i]];
  return 10.0 * Log10(low / sum);
}

struct SelectionCase {
  const char* name;
  std::vector<double> power;
  int32_t peak_count;
};

std::vector<SelectionCase> SelectionCases() {
  std::vector<SelectionCase> cases = {
      {"ties at the threshold", {1.0, 5.0, 3.0, 5.0, 5.0, 2.0, 5.0, 0.5}, 2},
      // Which copy leaves decides the rounding: 2^53 + 1 + 1 is 2^53, 1 + 1 + 2^53 is not.
      {"the tie taken decides the low sum", {0x1p53, 1.0, 1.0, 0x1p53}, 0},
      {"ties below the threshold", {4.0, 1.0, 1.0, 9.0, 1.0, 7.0, 1.0}, 1},
      {"all equal", {2.0, 2.0, 2.0, 2.0, 2.0}, 1},
      {"the whole band", {3.0, 1.0, 4.0, 1.0}, 3},
      {"more than the band", {3.0, 1.0, 4.0, 1.0}, 10},
      {"no peak but the largest", {0.25, 8.0, 0.5, 1.0}, 0},
      {"zeros", {0.0, 0.0, 3.0, 0.0, 1.0, 0.0}, 1},
      {"only zeros", {0.0, 0.0, 0.0}, 1},
      {"tiny and huge", {1e-300, 1e300, 5e-324, 1.0, 1e-300}, 1},
  };
  // Long bands: noise over many decades as band powers are; few distinct values (many ties);
  // peaks only on every 16th bin, where the threshold's first estimate finds too few; and
  // nearly all bins taken.
  const std::vector<double> noise = WhiteNoise(2049, 9);
  SelectionCase decades{"decades", std::vector<double>(2049), 59};
  SelectionCase levels{"four levels", std::vector<double>(2049), 59};
  SelectionCase sampled{"peaks on the sampled bins", std::vector<double>(2049, 1e-3), 59};
  for (size_t k = 0; k < 2049; ++k) {
    decades.power[k] = std::exp(8.0 * noise[k]);
    levels.power[k] = std::floor(2.0 * noise[k] + 2.0);
    if (k % 16 == 0) sampled.power[k] = 1.0 + static_cast<double>(k);
  }
  SelectionCase most{"nearly all bins", decades.power, 1999};
  // The largest values tied far beyond K + 1 (as where the residual was not a number).
  SelectionCase level{"one level", std::vector<double>(2049, 0.5), 59};
  SelectionCase top_tied{"largest values tied", decades.power, 59};
  for (size_t k = 0; k < 2049; k += 3) top_tied.power[k] = 1e9;
  for (const SelectionCase& c : {decades, levels, sampled, most, level, top_tied}) cases.push_back(c);
  return cases;
}

// The selection gives the values of a full sort, bit for bit, ties and zeros included.
TEST(BandAperiodicity, SelectionMatchesAFullSort) {
  BandAperiodicityScratch scratch;
  for (const SelectionCase& c : SelectionCases()) {
    std::vector<double> power = c.power;
    const double expected = SortedBandNoiseRatio(c.power, c.peak_count);
    const double actual = BandNoiseRatio(power, c.peak_count, scratch);
    EXPECT_EQ(std::bit_cast<uint64_t>(actual), std::bit_cast<uint64_t>(expected))
        << c.name << ": " << actual << " instead of " << expected;
  }
}

// Known answers: white noise is aperiodic, a clean pulse train through a vowel filter is
// periodic. Per band, the median over frames of white noise lies above -3 dB (single frames
// scatter by a few dB around it); the lowest band of the pulse train stays below -10 dB in
// every frame.
struct BandQualityCase {
  int32_t fs;
  double f0;
  bool noise;
};

class BandQualityTest : public ::testing::TestWithParam<BandQualityCase> {};

TEST_P(BandQualityTest, SeparatesNoiseFromPulses) {
  const BandQualityCase c = GetParam();
  const std::vector<double> signal =
      c.noise ? WhiteNoise(c.fs, 10) : AllPoleFilter(VowelFormants(), c.fs).Apply(PulseTrain(c.fs, c.f0, 1.0));
  const int32_t n = AperiodicityFftSize(c.fs);
  const int32_t bands = AperiodicityBandCount(c.fs);
  std::vector<double> nuttall(static_cast<size_t>(BandWindowLength(c.fs, n)));
  NuttallWindow(static_cast<int32_t>(nuttall.size()), nuttall.data());
  ScopedRealFftWorkspace workspace(n);
  BandAperiodicityScratch scratch(n);
  std::vector<double> out(static_cast<size_t>(bands));
  std::vector<std::vector<double>> values(static_cast<size_t>(bands));
  ResetGaussianNoise();
  for (double t = 0.1; t < 0.9; t += 0.005) {
    EstimateBandAperiodicity(signal, c.fs, n, bands, nuttall, *workspace, out, c.f0, t, scratch);
    for (int32_t i = 0; i < bands; ++i) values[static_cast<size_t>(i)].push_back(out[static_cast<size_t>(i)]);
  }
  for (int32_t i = 0; i < bands; ++i) {
    const std::vector<double>& v = values[static_cast<size_t>(i)];
    std::printf("%s at %d Hz, F0 %.0f Hz, band %d: median %.2f dB, range %.2f .. %.2f dB\n",
                c.noise ? "noise" : "pulses", c.fs, c.f0, i, testing::Median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  }
  if (c.noise) {
    for (int32_t i = 0; i < bands; ++i) EXPECT_GT(testing::Median(values[static_cast<size_t>(i)]), -3.0) << "band " << i;
  } else {
    EXPECT_LT(*std::max_element(values[0].begin(), values[0].end()), -10.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, BandQualityTest,
                         ::testing::Values(BandQualityCase{44100, 150.0, true}, BandQualityCase{16000, 150.0, true},
                                           BandQualityCase{44100, 120.0, false},
                                           BandQualityCase{44100, 250.0, false},
                                           BandQualityCase{16000, 120.0, false},
                                           BandQualityCase{16000, 250.0, false}));

// Through the whole estimator: white noise passes the gate and the median of its rows at the
// band centres lies above -3 dB; a pulse train's row at 3 kHz lies below -10 dB in every frame.
TEST(Aperiodicity, RowsOfNoiseAndPulses) {
  const int32_t fs = 44100;
  const int32_t n = EnvelopeFftSizeFor(fs);
  const std::vector<double> times = FrameTimes(1.0);
  const std::vector<double> f0(times.size(), 150.0);
  const RowArray noise = Aperiodicity(WhiteNoise(fs, 11), fs, times, f0);
  const RowArray pulses =
      Aperiodicity(AllPoleFilter(VowelFormants(), fs).Apply(PulseTrain(fs, 150.0, 1.0)), fs, times, f0);
  const int32_t first_band_bin = RoundHalfAway(3000.0 * n / fs);
  for (int32_t band = 1; band <= 5; ++band) {
    const int32_t bin = RoundHalfAway(band * 3000.0 * n / fs);
    std::vector<double> db;
    for (int32_t r = 4; r < noise.rows() - 4; ++r) {
      ASSERT_FALSE(IsDefaultRow(noise, r)) << "frame " << r;
      db.push_back(20.0 * std::log10(noise.row(r)[bin]));
    }
    EXPECT_GT(testing::Median(db), -3.0) << "band " << band;
  }
  for (int32_t r = 4; r < pulses.rows() - 4; ++r) {
    ASSERT_FALSE(IsDefaultRow(pulses, r)) << "frame " << r;
    EXPECT_LT(20.0 * std::log10(pulses.row(r)[first_band_bin]), -10.0) << "frame " << r;
  }
}

}  // namespace
}  // namespace quenra3
