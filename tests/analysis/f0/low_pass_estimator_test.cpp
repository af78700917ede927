/*
 * Tests the low-pass filter bank from its building blocks up to the complete estimator. Geometry,
 * kernel and channel filter are checked first, against closed-form values and pure tones.
 * Hand-built interval tracks then exercise the per-channel proposal and its spread, and small
 * tables the choice between channels, where a low score wins. The final tests run the whole bank
 * on harmonic signals, silence and very short input, and require a time and a pitch value in every
 * frame.
 */
#include "analysis/f0/low_pass_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "analysis/f0/f0_contour.h"
#include "dsp/numeric_helpers.h"
#include "dsp/row_array.h"

namespace quenra3 {
namespace {

constexpr double kPi = 3.141592653589793;

// Pipeline parameters.
constexpr double kPeriod = 5.0, kFloor = 40.0, kCeil = 800.0, kChannelsPerOctave = 2.0, kThreshold = 0.2;

// Five harmonics with amplitudes falling as 1 / h and differing phases.
std::vector<double> Harmonics(double f0, int32_t fs, double seconds) {
  std::vector<double> x(static_cast<size_t>(seconds * fs));
  for (size_t i = 0; i < x.size(); ++i)
    for (int32_t h = 1; h <= 5; ++h) x[i] += std::sin(2.0 * kPi * h * f0 * i / fs + 0.7 * h) / h;
  return x;
}

TEST(LowPassBankGeometryTest, PipelineValuesAt44100Hz) {
  for (int32_t n : {1000, 44100, 1323000}) {
    const LowPassBankGeometry g = ComputeLowPassBankGeometry(n, 44100, 1, kFloor, kCeil, kChannelsPerOctave);
    EXPECT_EQ(g.channel_count, 9);
    ASSERT_EQ(g.cutoffs.size(), 9u);
    // The cutoffs step by half an octave from about 56.57 Hz. The eighth is 640 Hz and the ninth
    // about 905.1 Hz, so the last channel reaches past the 800 Hz ceiling.
    for (int32_t i = 0; i < 9; ++i) EXPECT_NEAR(g.cutoffs[i], 40.0 * std::pow(2.0, (i + 1) / 2.0), 1e-9) << i;
    EXPECT_DOUBLE_EQ(g.cutoffs[1], 80.0);
    EXPECT_DOUBLE_EQ(g.cutoffs[7], 640.0);
    EXPECT_EQ(g.ratio, 1);
    EXPECT_EQ(g.working_length, n + 1);
    EXPECT_EQ(g.high_pass_half_width, 882);
    // The lowest cutoff has the longest window: 44100 / 56.57 / 2 is about 389.8, which rounds to
    // 390.
    EXPECT_EQ(g.longest_half_window, 390);
    // The smallest power of two above (882 + 780) * 2 + 1 + m.
    const int32_t X = (882 + 780) * 2 + 1 + n + 1;
    // The lower bound is strict, and half the size must not exceed X, so no smaller power of two
    // would do. For n = 1000, X is 4326 and the size 8192.
    EXPECT_GT(g.fft_size, X) << n;
    EXPECT_LE(g.fft_size / 2, X) << n;
    EXPECT_EQ(g.fft_size & (g.fft_size - 1), 0) << n;
  }
}

TEST(LowPassBankGeometryTest, RatioIsClampedAndDecimatesTheWorkingLength) {
  struct Case {
    // The ratio is clamped to 1 .. 12, so 0 and -3 act as 1 and 30 acts as 12.
    int32_t ratio, expected_ratio;
  } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {4, 4}, {12, 12}, {30, 12}};
  for (const Case& c : cases) {
    const LowPassBankGeometry g = ComputeLowPassBankGeometry(48000, 48000, c.ratio, kFloor, kCeil, kChannelsPerOctave);
    EXPECT_EQ(g.ratio, c.expected_ratio) << c.ratio;
    // The length is divided as an integer before 1 is added: 48000 samples at ratio 12 give 4001.
    EXPECT_EQ(g.working_length, 48000 / c.expected_ratio + 1) << c.ratio;
    EXPECT_DOUBLE_EQ(g.decimated_rate, 48000.0 / c.expected_ratio) << c.ratio;
  }
}

TEST(HighPassKernelTest, ImpulseMinusCentredHannOf1765Taps) {
  const int32_t L = 2 * 882 + 1, N = 65536, ctr = 882;
  // The nonzero fill reveals entries the kernel leaves unwritten; they would break both the count
  // and the sum.
  std::vector<double> h(N, 12.0);
  HighPassKernel(L, N, h.data());
  int32_t nonzero = 0;
  double sum = 0.0;
  for (int32_t i = 0; i < N; ++i) {
    nonzero += h[i] != 0.0;
    sum += h[i];
  }
  // The kernel is wrapped around index 0: 883 taps at 0 .. 882 and 882 taps at the end of the
  // buffer make 1765.
  EXPECT_EQ(nonzero, L);
  // The subtracted Hann window is normalised to a sum of 1, which cancels the unit impulse.
  EXPECT_NEAR(sum, 0.0, 1e-12);  // blocks zero frequency
  EXPECT_EQ(h[ctr + 1], 0.0);
  EXPECT_EQ(h[N - ctr - 1], 0.0);
  EXPECT_NE(h[ctr], 0.0);
  EXPECT_NE(h[N - ctr], 0.0);
  for (int32_t i = 1; i <= ctr; ++i) {
    EXPECT_LT(h[i], 0.0);
    EXPECT_NEAR(h[i], h[N - i], 1e-18) << i;  // symmetric about index 0: no delay
  }
  // The centre tap is 1 minus the largest Hann tap (k = ctr + 1 of L).
  double hann_sum = 0.0;
  // Dividing by L + 1 keeps the end taps above 0 and puts the peak of 1 at k = 883. The sum is
  // 883, so the centre tap is 1 - 1 / 883, about 0.99887.
  for (int32_t k = 1; k <= L; ++k) hann_sum += 0.5 - 0.5 * std::cos(2.0 * kPi * k / (L + 1));
  EXPECT_NEAR(h[0], 1.0 - 1.0 / hann_sum, 1e-15);
}

TEST(FilterLowPassChannelTest, PassesLowFrequenciesWithoutDelayAndBlocksHighOnes) {
  // 8000 / 320 * 0.5 is 12.5, which rounds away from zero to 13.
  const int32_t fs = 8000, m = 4001, N = 8192, half = RoundHalfAway((fs / 320.0) * 0.5);
  std::vector<ComplexValue> spectrum_low(N / 2 + 1), spectrum_high(N / 2 + 1);
  std::vector<double> low(N, 0.0), high(N, 0.0);
  for (int32_t i = 0; i < m; ++i) {
    low[i] = std::sin(2.0 * kPi * 100.0 * i / fs);
    high[i] = std::sin(2.0 * kPi * 1500.0 * i / fs);
  }
  {
    ScopedRealFftWorkspace fft(N);
    std::copy(low.begin(), low.end(), fft->waveform);
    fft.Execute();
    // The first spectrum must be copied out before the second transform, which reuses the same
    // buffers.
    std::copy(fft->spectrum, fft->spectrum + N / 2 + 1, spectrum_low.begin());
    std::copy(high.begin(), high.end(), fft->waveform);
    fft.Execute();
    std::copy(fft->spectrum, fft->spectrum + N / 2 + 1, spectrum_high.begin());
  }
  std::vector<double> out_low(N, 0.0), out_high(N, 0.0);
  FilterLowPassChannel(spectrum_low.data(), N, m, half, out_low.data());
  LowPassChannelWorkspace workspace(N);
  // The high tone goes through the workspace overload, so the test runs both forms of the filter.
  FilterLowPassChannel(spectrum_high.data(), N, m, half, out_high.data(), workspace);
  // Away from the ends the 100 Hz tone comes out in phase: the even-length window's centre
  // lies half a sample before the compensated 2 * half, so out[i] follows the input at i + 0.5.
  auto correlation = [&](double shift) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (int32_t i = 500; i < 3500; ++i) {
      const double reference = std::sin(2.0 * kPi * 100.0 * (i + shift) / fs);
      xy += out_low[i] * reference;
      xx += out_low[i] * out_low[i];
      yy += reference * reference;
    }
    return xy / std::sqrt(xx * yy);
  };
  // At 80 samples per period, a half-sample error is 2.25 degrees and would score only about
  // 0.9992, so this limit resolves the delay to well under a sample.
  EXPECT_GT(correlation(0.5), 0.999999);
  EXPECT_GT(correlation(0.5), correlation(0.0));
  EXPECT_GT(correlation(0.5), correlation(1.0));
  double energy_low = 0.0, energy_high = 0.0;
  for (int32_t i = 500; i < 3500; ++i) {
    energy_low += out_low[i] * out_low[i];
    energy_high += out_high[i] * out_high[i];
  }
  // The ratio of 1e-6 means at least 60 dB less energy for the 1500 Hz tone than for the 100 Hz
  // tone.
  EXPECT_LT(energy_high, 1e-6 * energy_low);
}

// Four tracks with constant frequencies over 0 .. 1 s (count intervals each).
EventIntervals ConstantTracks(const double frequencies[4], int32_t count) {
  EventIntervals e;
  // The order fixes which track each entry of frequencies fills: falling crossings, rising
  // crossings, peaks, dips.
  IntervalTrack* tracks[4] = {&e.falling_crossings, &e.rising_crossings, &e.peaks, &e.dips};
  for (int c = 0; c < 4; ++c) {
    tracks[c]->count = count;
    for (int32_t j = 0; j < count; ++j) {
      // Positions are evenly spaced with both ends included; a count of 5 gives 0, 0.25, 0.5, 0.75
      // and 1 s. The count must be at least 2, or the divisor is 0.
      tracks[c]->position.push_back(j / (count - 1.0));
      tracks[c]->frequency.push_back(frequencies[c]);
    }
  }
  return e;
}

TEST(EstimateChannelF0SpreadTest, AcceptanceLimits) {
  const double sqrt2 = std::sqrt(2.0);
  // A reading must lie in bf / 2 .. bf and also in 40 .. 800 Hz, with all ends included. For bf
  // near 56.57 the lower half would be 28.28, so the 40 Hz floor decides; for bf near 905.1 the
  // 800 Hz ceiling does.
  struct Case {
    double bf, reading;
    bool accepted;
  } cases[] = {
      {160.0, 160.0, true},           {160.0, 80.0, true},          {160.0, 160.001, false},
      {160.0, 79.999, false},         {40.0 * sqrt2, 40.0, true},   {40.0 * sqrt2, 39.999, false},
      {40.0 * sqrt2 * 16.0, 800.0, true}, {40.0 * sqrt2 * 16.0, 800.01, false},
  };
  const std::vector<double> times = {0.1, 0.5, 0.9};
  for (const Case& c : cases) {
    const double readings[4] = {c.reading, c.reading, c.reading, c.reading};
    const EventIntervals e = ConstantTracks(readings, 5);
    std::vector<double> f0(3, -1.0), spread(3, -1.0);
    EstimateChannelF0Spread(e, times.data(), 3, c.bf, kFloor, kCeil, f0.data(), spread.data());
    for (int32_t j = 0; j < 3; ++j) {
      EXPECT_EQ(f0[j], c.accepted ? c.reading : 0.0) << c.bf << " " << c.reading;
      EXPECT_EQ(spread[j], c.accepted ? 0.0 : kNoProposalSpread) << c.bf << " " << c.reading;
    }
  }
}

TEST(EstimateChannelF0SpreadTest, MeanAndSpreadOfTheFourReadings) {
  const double readings[4] = {100.0, 102.0, 98.0, 104.0};
  const EventIntervals e = ConstantTracks(readings, 4);
  const std::vector<double> times = {0.2, 0.4};
  std::vector<double> f0(2), spread(2);
  EstimateChannelF0Spread(e, times.data(), 2, 160.0, kFloor, kCeil, f0.data(), spread.data());
  for (int32_t j = 0; j < 2; ++j) {
    EXPECT_DOUBLE_EQ(f0[j], 101.0);
    // The deviations from 101 are -1, 1, -3 and 3. Their squares sum to 20 and are divided by 3,
    // one less than the number of readings, giving a spread of about 2.58 Hz.
    EXPECT_DOUBLE_EQ(spread[j], std::sqrt((1.0 + 1.0 + 9.0 + 9.0) / 3.0));
  }
}

TEST(EstimateChannelF0SpreadTest, TrackWithFewerThanThreeIntervalsProposesNothing) {
  const double readings[4] = {100.0, 100.0, 100.0, 100.0};
  EventIntervals e = ConstantTracks(readings, 5);
  // Only the count shrinks while the vectors keep five entries, so the count alone decides. One
  // short track is enough to silence the channel, although the other three agree.
  e.dips.count = 2;
  const std::vector<double> times = {0.2, 0.4};
  std::vector<double> f0(2, -1.0), spread(2, -1.0);
  EstimateChannelF0Spread(e, times.data(), 2, 160.0, kFloor, kCeil, f0.data(), spread.data());
  for (int32_t j = 0; j < 2; ++j) {
    EXPECT_EQ(f0[j], 0.0);
    EXPECT_EQ(spread[j], kNoProposalSpread);
  }
}

TEST(ChooseBestChannelTest, LowestScoreWinsAndTiesKeepTheLowerChannel) {
  RowArray f0(3, 4), score(3, 4);
  const double f0_rows[3][4] = {{100, 0, 50, 0}, {200, 210, 60, 0}, {300, 310, 70, 0}};
  // Frame 0 goes to channel 2 with 0.1, frame 1 is a tie at 0.1 that channel 1 keeps, and frame 2
  // goes to channel 1. In frame 3 no channel has a proposal, so the chosen value is 0.
  const double score_rows[3][4] = {{0.5, 1e17, 0.2, 1e17}, {0.5, 0.1, 0.1, 1e17}, {0.1, 0.1, 0.3, 1e17}};
  for (int32_t i = 0; i < 3; ++i)
    for (int32_t j = 0; j < 4; ++j) {
      f0.row(i)[j] = f0_rows[i][j];
      score.row(i)[j] = score_rows[i][j];
    }
  std::vector<double> best(4, -1.0);
  ChooseBestChannel(f0.row_pointers(), score.row_pointers(), 3, 4, best.data());
  EXPECT_EQ(best, (std::vector<double>{300.0, 210.0, 60.0, 0.0}));
}

TEST(EstimateF0LowPassBankTest, SteadyVoiceIsTrackedInTheMiddle) {
  struct Case {
    int32_t fs, ratio;
    double f0;
  } cases[] = {{16000, 1, 150.0}, {16000, 2, 150.0}, {8000, 1, 420.0}, {22050, 1, 95.0}};
  for (const Case& c : cases) {
    const std::vector<double> x = Harmonics(c.f0, c.fs, 0.6);
    const int32_t n = static_cast<int32_t>(x.size());
    const int32_t F = ContourFrameCount(n, c.fs, kPeriod);
    std::vector<double> time(F, -1.0), f0(F, -1.0);
    EstimateF0LowPassBank(x.data(), n, c.fs, c.ratio, time.data(), f0.data(), kPeriod, kFloor, kCeil,
                          kChannelsPerOctave, kThreshold);
    // Frame 0 stays unvoiced even in a steady voice, because backward growth of the contour ends
    // at frame 1.
    EXPECT_EQ(f0[0], 0.0);
    for (int32_t j = 0; j < F; ++j) {
      EXPECT_DOUBLE_EQ(time[j], j * kPeriod / 1000.0);
      // The first and last 12 frames, 60 ms on each side, are left out because the contour fixing
      // accepts no values at the edges and fills them only by growth.
      if (j >= 12 && j < F - 12) EXPECT_NEAR(f0[j], c.f0, 0.02 * c.f0) << c.fs << " frame " << j;
    }
  }
}

TEST(EstimateF0LowPassBankTest, SilenceIsUnvoiced) {
  const std::vector<double> x(8000, 0.0);
  const int32_t F = ContourFrameCount(8000, 16000, kPeriod);
  // Starting at -1 shows that the estimator itself writes the zeros.
  std::vector<double> time(F), f0(F, -1.0);
  EstimateF0LowPassBank(x.data(), 8000, 16000, 1, time.data(), f0.data(), kPeriod, kFloor, kCeil,
                        kChannelsPerOctave, kThreshold);
  for (double v : f0) EXPECT_EQ(v, 0.0);
}

TEST(EstimateF0LowPassBankTest, ShortAndEmptySegmentsAreUnvoiced) {
  // Up to 55 ms the contour fixing writes nothing: every frame must still be written as 0.
  struct Case {
    // 880 samples at 16000 Hz last exactly 55 ms and 2425 at 44100 Hz just under that, so both sit
    // at the edge of what the contour fixing handles.
    int32_t n, fs, ratio;
  } cases[] = {{0, 44100, 1}, {1, 44100, 1}, {5, 16000, 4}, {9, 8000, 2}, {2425, 44100, 1}, {880, 16000, 1}};
  for (const Case& c : cases) {
    const std::vector<double> x = c.n > 0 ? Harmonics(200.0, c.fs, c.n / static_cast<double>(c.fs))
                                          : std::vector<double>{};
    std::vector<double> signal = x;
    // n / fs * fs can round to just below n and lose a sample in the truncation; resizing restores
    // exactly n samples.
    signal.resize(static_cast<size_t>(c.n));
    const int32_t F = ContourFrameCount(c.n, c.fs, kPeriod);
    ASSERT_LE(F, 12);
    // NaN equals nothing, so a frame that is never written cannot pass as 0.
    std::vector<double> time(F, -1.0), f0(F, std::numeric_limits<double>::quiet_NaN());
    EstimateF0LowPassBank(signal.data(), c.n, c.fs, c.ratio, time.data(), f0.data(), kPeriod, kFloor, kCeil,
                          kChannelsPerOctave, kThreshold);
    for (int32_t j = 0; j < F; ++j) {
      EXPECT_EQ(f0[j], 0.0) << "n = " << c.n << " frame " << j;
      EXPECT_DOUBLE_EQ(time[j], j * kPeriod / 1000.0);
    }
  }
}

}  // namespace
}  // namespace quenra3
