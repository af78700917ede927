#include "analysis/spectral/spectral_frame_operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "dsp/elementary_functions.h"
#include "dsp/gaussian_noise.h"
#include "spectral_test_signals.h"

namespace quenra3 {
namespace {

using testing::WhiteNoise;

// Index of the largest value.
int32_t ArgMax(const std::vector<double>& v, int32_t length) {
  return static_cast<int32_t>(std::max_element(v.begin(), v.begin() + length) - v.begin());
}

struct CentreCase {
  int32_t fs;
  double t;
  int32_t centre;
};

class SegmentCentreTest : public ::testing::TestWithParam<CentreCase> {};

// An impulse at the expected centre sample lands on the middle of the segment (offset 0).
TEST_P(SegmentCentreTest, ImpulseAtCentreSampleLandsOnTheMiddle) {
  const CentreCase c = GetParam();
  std::vector<double> signal(static_cast<size_t>(c.fs / 10), 0.0);
  signal[static_cast<size_t>(c.centre)] = 1.0;
  std::vector<double> out(4096, 0.0);
  SpectralScratch scratch(4096);
  ResetGaussianNoise();
  const int32_t hann_length = ExtractNormalizedHannSegment(signal, c.fs, 200.0, c.t, out, scratch);
  EXPECT_EQ(ArgMax(out, hann_length), hann_length / 2);
  const int32_t blackman_length = ExtractWindowedSegment(signal, c.fs, BlackmanWindow, out, 200.0, c.t, 3.0, scratch);
  EXPECT_EQ(ArgMax(out, blackman_length), blackman_length / 2);
}

INSTANTIATE_TEST_SUITE_P(Centres, SegmentCentreTest,
                         ::testing::Values(CentreCase{44100, 0.005, 221},   // 220.501 rounds up
                                           CentreCase{48000, 0.005, 240},   // 240.001
                                           CentreCase{22050, 0.010, 221},   // 220.501
                                           CentreCase{16000, 0.0123, 197}));  // 196.801

struct LengthCase {
  int32_t fs;
  double f0;
  double periods;  // 0 selects the normalised Hann segment (three periods)
  int32_t length;
};

class SegmentLengthTest : public ::testing::TestWithParam<LengthCase> {};

// 2H + 1 samples are written and exactly 2H + 1 noise values drawn.
TEST_P(SegmentLengthTest, WritesAndDrawsTwoHPlusOneValues) {
  const LengthCase c = GetParam();
  const std::vector<double> signal = WhiteNoise(c.fs, 7);
  std::vector<double> out(8192, -7.0);
  SpectralScratch scratch(8192);
  ResetGaussianNoise();
  const int32_t length = c.periods == 0.0 ? ExtractNormalizedHannSegment(signal, c.fs, c.f0, 0.5, out, scratch)
                                          : ExtractWindowedSegment(signal, c.fs, HannWindow, out, c.f0, 0.5,
                                                                   c.periods, scratch);
  EXPECT_EQ(length, c.length);
  EXPECT_NE(out[static_cast<size_t>(length - 1)], -7.0);
  EXPECT_EQ(out[static_cast<size_t>(length)], -7.0);
  const double after_segment = GaussianNoise();
  ResetGaussianNoise();
  for (int32_t k = 0; k < c.length; ++k) GaussianNoise();
  EXPECT_EQ(GaussianNoise(), after_segment);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SegmentLengthTest,
                         ::testing::Values(LengthCase{44100, 100.0, 0.0, 1325},  // H = 662 (661.5 away from 0)
                                           LengthCase{44100, 500.0, 0.0, 265},   // H = 132 (132.3)
                                           LengthCase{44100, 47.0, 4.0, 3755},   // H = 1877 (1876.6)
                                           LengthCase{48000, 40.0, 3.0, 3601},   // H = 1800
                                           LengthCase{16000, 250.0, 4.0, 257}));  // H = 128

// The Blackman segment follows its formula: noise, window, mean correction, in this order.
TEST(SegmentExtraction, BlackmanSegmentFollowsItsFormula) {
  const int32_t fs = 8000;
  const double f0 = 400.0;
  const double t = 0.01;
  const double periods = 3.0;
  const std::vector<double> signal = WhiteNoise(400, 13);
  std::vector<double> out(64, 0.0);
  SpectralScratch scratch(64);
  ResetGaussianNoise();
  const int32_t length = ExtractWindowedSegment(signal, fs, BlackmanWindow, out, f0, t, periods, scratch);
  const int32_t h = 30;  // round(8000 * 3 / 400 * 0.5); the centre is sample 80
  ASSERT_EQ(length, 2 * h + 1);
  ResetGaussianNoise();
  std::vector<double> expected(static_cast<size_t>(length)), window(static_cast<size_t>(length));
  double sum = 0.0, window_sum = 0.0;
  for (int32_t k = 0; k < length; ++k) {
    const int32_t n = k - h;
    const double theta = 2.0 * n / periods / fs * testing::kTestPi * f0;
    window[k] = 0.42 + 0.5 * Cos(theta) + 0.08 * Cos(2.0 * theta);
    const double g = GaussianNoise();
    expected[k] = signal[static_cast<size_t>(80 + n)] * window[k] + 1e-12 * g;
    sum += expected[k];
  }
  for (double w : window) window_sum += w;
  for (int32_t k = 0; k < length; ++k) {
    expected[k] -= sum / window_sum * window[k];
    EXPECT_EQ(out[static_cast<size_t>(k)], expected[k]) << "k " << k;
  }
}

// With a constant signal the mean correction leaves only the 1e-12 noise floor.
TEST(SegmentExtraction, ConstantInputLeavesOnlyTheNoiseFloor) {
  const std::vector<double> signal(44100, 0.7);
  std::vector<double> out(4096, 0.0);
  SpectralScratch scratch(4096);
  ResetGaussianNoise();
  for (int32_t kind : {0, 1, 2}) {
    const int32_t length =
        kind == 0 ? ExtractNormalizedHannSegment(signal, 44100, 150.0, 0.3, out, scratch)
                  : ExtractWindowedSegment(signal, 44100, static_cast<WindowKind>(kind), out, 150.0, 0.3, 4.0, scratch);
    double largest = 0.0;
    for (int32_t k = 0; k < length; ++k) largest = std::max(largest, std::fabs(out[static_cast<size_t>(k)]));
    EXPECT_GT(largest, 1e-14) << "window " << kind;
    EXPECT_LT(largest, 1e-11) << "window " << kind;
  }
}

// Every segment sums to zero after the mean correction.
TEST(SegmentExtraction, SegmentsSumToZero) {
  const std::vector<double> signal = WhiteNoise(44100, 3);
  std::vector<double> out(4096, 0.0);
  SpectralScratch scratch(4096);
  ResetGaussianNoise();
  for (WindowKind kind : {HannWindow, BlackmanWindow}) {
    const int32_t length = ExtractWindowedSegment(signal, 44100, kind, out, 120.0, 0.4, 4.0, scratch);
    double sum = 0.0;
    double magnitude = 0.0;
    for (int32_t k = 0; k < length; ++k) {
      sum += out[static_cast<size_t>(k)];
      magnitude += std::fabs(out[static_cast<size_t>(k)]);
    }
    EXPECT_LT(std::fabs(sum), 1e-13 * magnitude) << "window kind " << kind;
  }
}

// The normalised Hann window has unit energy; the unnormalised windows peak at 1 in the middle.
TEST(SegmentExtraction, WindowScales) {
  std::vector<double> alternating(44100);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 == 0 ? 1.0 : -1.0;
  std::vector<double> out(4096, 0.0);
  SpectralScratch scratch(4096);
  ResetGaussianNoise();
  const int32_t length = ExtractNormalizedHannSegment(alternating, 44100, 150.0, 0.3, out, scratch);
  double energy = 0.0;
  for (int32_t k = 0; k < length; ++k) energy += out[static_cast<size_t>(k)] * out[static_cast<size_t>(k)];
  EXPECT_NEAR(energy, 1.0, 1e-6);
  for (WindowKind kind : {HannWindow, BlackmanWindow}) {
    const int32_t n = ExtractWindowedSegment(alternating, 44100, kind, out, 150.0, 0.3, 4.0, scratch);
    EXPECT_NEAR(std::fabs(out[static_cast<size_t>(n / 2)]), 1.0, 1e-6) << "window kind " << kind;
    EXPECT_NEAR(out[0], 0.0, 1e-6) << "window kind " << kind;
  }
}

// Outside the signal the first or last sample is repeated: extracting at the edge equals
// extracting from a signal explicitly padded with copies of that sample.
TEST(SegmentExtraction, EdgesRepeatTheFirstAndLastSample) {
  const int32_t fs = 16000;
  const int32_t pad = 400;
  const std::vector<double> signal = WhiteNoise(fs / 4, 11);
  std::vector<double> padded(static_cast<size_t>(pad), signal.front());
  padded.insert(padded.end(), signal.begin(), signal.end());
  padded.insert(padded.end(), static_cast<size_t>(pad), signal.back());
  const double end_time = (signal.size() - 1) / static_cast<double>(fs);
  std::vector<double> direct(4096), reference(4096);
  SpectralScratch scratch(4096);
  for (double t : {0.0, end_time}) {
    ResetGaussianNoise();
    const int32_t length = ExtractWindowedSegment(signal, fs, BlackmanWindow, direct, 100.0, t, 3.0, scratch);
    ResetGaussianNoise();
    ExtractWindowedSegment(padded, fs, BlackmanWindow, reference, 100.0, t + pad / static_cast<double>(fs), 3.0,
                           scratch);
    for (int32_t k = 0; k < length; ++k) ASSERT_EQ(direct[static_cast<size_t>(k)], reference[static_cast<size_t>(k)]);
  }
}

// The bulk draw gives the values of successive single draws and leaves the same state, both
// for runs drawn one value after another and for runs split into jumped-to blocks.
TEST(DrawGaussianNoise, MatchesSuccessiveSingleDraws) {
  for (int32_t count : {0, 1, 7, 127, 128, 131, 511, 512, 1025, 1177, 4099, 262147}) {
    ResetGaussianNoise();
    for (int32_t i = 0; i < 3; ++i) GaussianNoise();
    std::vector<double> expected(static_cast<size_t>(count));
    for (double& v : expected) v = GaussianNoise();
    const NoiseGeneratorState after = GaussianNoiseState();
    ResetGaussianNoise();
    for (int32_t i = 0; i < 3; ++i) GaussianNoise();
    std::vector<double> drawn(static_cast<size_t>(count) + 1, -99.0);
    DrawGaussianNoise(drawn.data(), count);
    for (int32_t i = 0; i < count; ++i) ASSERT_EQ(drawn[static_cast<size_t>(i)], expected[static_cast<size_t>(i)]);
    EXPECT_EQ(drawn.back(), -99.0);
    EXPECT_EQ(GaussianNoiseState().x, after.x);
    EXPECT_EQ(GaussianNoiseState().y, after.y);
    EXPECT_EQ(GaussianNoiseState().z, after.z);
    EXPECT_EQ(GaussianNoiseState().w, after.w);
  }
}

// A segment reaching past both ends of the signal equals one cut from the signal padded with
// its first and last samples, and a segment inside it takes the samples unchanged.
TEST(SegmentExtraction, ClampedEdgesMatchAPaddedSignal) {
  const int32_t fs = 8000;
  const std::vector<double> signal = WhiteNoise(300, 11);
  const int32_t pad = 400;
  std::vector<double> padded(signal.size() + 2 * pad);
  for (size_t i = 0; i < padded.size(); ++i) {
    const int64_t source = static_cast<int64_t>(i) - pad;
    padded[i] = signal[static_cast<size_t>(std::clamp<int64_t>(source, 0, static_cast<int64_t>(signal.size()) - 1))];
  }
  std::vector<double> direct(1024), reference(1024);
  SpectralScratch scratch(1024);
  SpectralScratch reference_scratch(1024);
  for (double t : {0.0, 0.01, 0.02, 0.0374, -0.01, 0.05}) {
    ResetGaussianNoise();
    const int32_t length = ExtractWindowedSegment(signal, fs, HannWindow, direct, 50.0, t, 4.0, scratch);
    ResetGaussianNoise();
    ExtractWindowedSegment(padded, fs, HannWindow, reference, 50.0, t + pad / static_cast<double>(fs), 4.0,
                           reference_scratch);
    for (int32_t k = 0; k < length; ++k) ASSERT_EQ(direct[static_cast<size_t>(k)], reference[static_cast<size_t>(k)]);
  }
}

// The smoothing equals the cumulative integral read bin by bin at both edges, also when one
// scratch serves widths, rates and sizes that alternate (its kept edge positions).
TEST(SmoothSpectrum, MatchesTheIntegralReadBinByBin) {
  const std::vector<double> noise = WhiteNoise(2049, 12);
  SpectralScratch shared(64);
  for (int32_t fft_size : {64, 1024, 4096, 1024, 64}) {
    const int32_t half = fft_size / 2;
    std::vector<double> input(noise.begin(), noise.begin() + half + 1);
    for (double& v : input) v = v * v;
    for (int32_t fs : {8000, 44100}) {
      for (double width : {1.0, 50.0, 150.0, 50.0, 150.0, 333.3, 150.0, 3.0 * fs}) {
        SpectralScratch scratch(fft_size);
        std::vector<double> smoothed(static_cast<size_t>(half) + 1);
        SmoothSpectrum(input, fs, fft_size, smoothed, width, scratch);
        std::vector<double> smoothed_shared(static_cast<size_t>(half) + 1);
        SmoothSpectrum(input, fs, fft_size, smoothed_shared, width, shared);
        ASSERT_EQ(smoothed, smoothed_shared) << fft_size << " " << fs << " " << width;
        double w = width;
        if (!(fft_size * w / fs < half)) w = (half - 1) * static_cast<double>(fs) / fft_size;
        const int32_t margin = static_cast<int32_t>(fft_size * w / fs) + 1;
        std::vector<double> integral(static_cast<size_t>(half + 2 * margin + 1));
        for (int32_t i = 0; i < margin; ++i) integral[i] = input[margin - i];
        for (int32_t k = 0; k < half; ++k) integral[margin + k] = input[k];
        for (int32_t j = 0; j <= margin; ++j) integral[half + margin + j] = input[half - j];
        const double inverse_size = 1.0 / fft_size;
        integral[0] = fs * integral[0] * inverse_size;
        for (size_t i = 1; i < integral.size(); ++i) integral[i] = integral[i - 1] + fs * integral[i] * inverse_size;
        const double origin = -(margin - 0.5) * fs / fft_size;
        const double step = static_cast<double>(fs) / fft_size;
        for (int32_t k = 0; k <= half; ++k) {
          const double lower_edge = k * inverse_size * fs - w * 0.5;
          const double upper_edge = lower_edge + w;
          const double expected = (InterpolateUniformAt(integral, origin, step, upper_edge) -
                                   InterpolateUniformAt(integral, origin, step, lower_edge)) / w;
          ASSERT_EQ(smoothed[static_cast<size_t>(k)], expected) << fft_size << " " << fs << " " << width << " " << k;
        }
      }
    }
  }
}

// Segments extracted together equal segments extracted one after another, also when two
// requests of different windows share one scratch.
TEST(SegmentExtraction, SegmentsExtractedTogetherMatchOneAfterAnother) {
  const int32_t fs = 16000;
  const std::vector<double> signal = WhiteNoise(4000, 14);
  for (bool shared : {false, true}) {
    SpectralScratch first(2048), second(2048);
    std::vector<double> together(3 * 2048), alone(3 * 2048);
    SegmentRequest requests[3] = {
        {BlackmanWindow, 0.01, &first, together.data()},
        {BlackmanWindow, 0.1, &first, together.data() + 2048},
        {HannWindow, 0.2, shared ? &first : &second, together.data() + 4096},
    };
    ResetGaussianNoise();
    ExtractWindowedSegments(signal, fs, 120.0, 4.0, requests, first.noise);
    const double after = GaussianNoise();
    SpectralScratch reference(2048);
    ResetGaussianNoise();
    int32_t length = 0;
    for (int32_t i = 0; i < 3; ++i) {
      length = ExtractWindowedSegment(signal, fs, requests[i].kind, std::span<double>(alone.data() + 2048 * i, 2048),
                                      120.0, requests[i].t, 4.0, reference);
      EXPECT_EQ(requests[i].length, length);
    }
    EXPECT_EQ(GaussianNoise(), after);
    for (int32_t i = 0; i < 3; ++i) {
      for (int32_t k = 0; k < length; ++k) ASSERT_EQ(together[2048 * i + k], alone[2048 * i + k]) << i << " " << k;
    }
  }
}

// The windows built from shared phase cosines equal their formulas at every offset, whichever
// window of an f0 comes first.
TEST(SegmentExtraction, WindowsFromSharedCosinesFollowTheirFormulas) {
  const std::vector<double> signal = WhiteNoise(20000, 15);
  std::vector<double> out(3 * 8192);
  for (int32_t fs : {8000, 22050, 44100, 48000}) {
    for (double periods : {3.0, 4.0}) {
      for (double f0 : {47.0, 71.3, 100.0, 150.0, 173.91, 333.0, 1000.0 / 3.0, 800.0}) {
        SpectralScratch blackman(64), hann(64), single(64);
        SegmentRequest requests[2] = {{HannWindow, 0.1, &hann, out.data()},
                                      {BlackmanWindow, 0.1, &blackman, out.data() + 8192}};
        ExtractWindowedSegments(signal, fs, f0, periods, requests, hann.noise);
        const int32_t h = requests[0].length / 2;
        for (int32_t k = 0; k <= 2 * h; ++k) {
          const double theta = 2.0 * (k - h) / periods / fs * testing::kTestPi * f0;
          ASSERT_EQ(hann.window[static_cast<size_t>(k)], 0.5 * Cos(theta) + 0.5) << fs << " " << f0 << " " << k;
          ASSERT_EQ(blackman.window[static_cast<size_t>(k)],
                    0.42 + 0.5 * Cos(theta) + 0.08 * Cos(2.0 * theta))
              << fs << " " << f0 << " " << k;
        }
        ExtractWindowedSegment(signal, fs, BlackmanWindow, out, f0, 0.2, periods, single);
        ExtractWindowedSegment(signal, fs, HannWindow, out, f0, 0.2, periods, single);
        for (int32_t k = 0; k <= 2 * h; ++k) {
          ASSERT_EQ(single.window[static_cast<size_t>(k)], hann.window[static_cast<size_t>(k)]) << fs << " " << f0;
        }
      }
    }
  }
}

// A smoothing width of W hertz over a constant spectrum returns the constant.
TEST(SmoothSpectrum, ConstantSpectrumStaysConstant) {
  const int32_t n = 2048;
  for (double width : {3.0, 100.0, 333.3333333333333, 2000.0, 15000.0}) {
    std::vector<double> spectrum(n / 2 + 1, 2.5);
    SpectralScratch scratch(n);
    SmoothSpectrum(spectrum, 44100, n, spectrum, width, scratch);
    for (double v : spectrum) ASSERT_NEAR(v, 2.5, 2.5e-12) << "width " << width;
  }
}

// A centred moving average returns a linear spectrum unchanged away from the edges: a
// window shifted by any fraction of a bin would show up as an offset.
TEST(SmoothSpectrum, LinearSpectrumIsUnchangedInside) {
  const int32_t n = 1024;
  const int32_t fs = 16000;
  std::vector<double> spectrum(n / 2 + 1);
  for (size_t k = 0; k < spectrum.size(); ++k) spectrum[k] = 3.0 + 0.5 * k;
  std::vector<double> smoothed(spectrum.size());
  SpectralScratch scratch(n);
  for (double width : {40.0, 166.6, 500.0}) {
    SmoothSpectrum(spectrum, fs, n, smoothed, width, scratch);
    const int32_t margin = static_cast<int32_t>(width * n / fs) + 2;
    for (int32_t k = margin; k <= n / 2 - margin; ++k)
      ASSERT_NEAR(smoothed[static_cast<size_t>(k)], spectrum[static_cast<size_t>(k)], 1e-9) << "bin " << k;
  }
}

// A width below one bin never leaves the bin: the input comes back.
TEST(SmoothSpectrum, WidthBelowOneBinReturnsTheInput) {
  const int32_t n = 2048;
  std::vector<double> spectrum(n / 2 + 1);
  const std::vector<double> noise = WhiteNoise(n / 2 + 1, 5);
  for (size_t k = 0; k < spectrum.size(); ++k) spectrum[k] = 1.5 + noise[k];
  std::vector<double> smoothed(spectrum.size());
  SpectralScratch scratch(n);
  SmoothSpectrum(spectrum, 44100, n, smoothed, 10.0, scratch);  // df = 21.5 Hz
  for (size_t k = 0; k < spectrum.size(); ++k) ASSERT_NEAR(smoothed[k], spectrum[k], 1e-10);
}

// In place and out of place give the same bits.
TEST(SmoothSpectrum, InPlaceMatchesOutOfPlace) {
  const int32_t n = 4096;
  const std::vector<double> noise = WhiteNoise(n / 2 + 1, 9);
  std::vector<double> spectrum(noise.size());
  for (size_t k = 0; k < spectrum.size(); ++k) spectrum[k] = noise[k] * noise[k];
  std::vector<double> out_of_place(spectrum.size());
  SpectralScratch scratch(n);
  SmoothSpectrum(spectrum, 44100, n, out_of_place, 150.0, scratch);
  SmoothSpectrum(spectrum, 44100, n, spectrum, 150.0, scratch);
  EXPECT_EQ(spectrum, out_of_place);
}

// A width wider than the half spectrum is limited so that the mirrored margins stay inside;
// the half spectrum is passed in an array of exactly N / 2 + 1 values.
TEST(SmoothSpectrum, WidthBeyondTheHalfSpectrumStaysInside) {
  const int32_t n = 1024;
  for (double width : {7999.0, 8000.0, 20000.0, 1e9}) {
    std::vector<double> spectrum(n / 2 + 1, 4.0);
    std::vector<double> smoothed(n / 2 + 1, 0.0);
    SpectralScratch scratch;
    SmoothSpectrum(spectrum, 16000, n, smoothed, width, scratch);
    for (double v : smoothed) ASSERT_NEAR(v, 4.0, 1e-9) << "width " << width;
  }
}

// Bin i at or below F0 gains the power at frequency f0 - i * df, linearly interpolated.
TEST(FoldBelowF0, AddsMirroredPowerBelowF0) {
  const int32_t n = 2048;
  const int32_t fs = 44100;
  const double f0 = 100.0;  // position 4.644, L = 4
  std::vector<double> spectrum(n / 2 + 1);
  for (size_t k = 0; k < spectrum.size(); ++k) spectrum[k] = 2.0 * k + 1.0;
  const std::vector<double> original = spectrum;
  SpectralScratch scratch(n);
  FoldBelowF0(spectrum, fs, n, f0, scratch);
  const double position = f0 * n / fs;
  for (int32_t i = 0; i <= 4; ++i)
    EXPECT_NEAR(spectrum[static_cast<size_t>(i)], original[static_cast<size_t>(i)] + 2.0 * (position - i) + 1.0, 1e-9);
  for (size_t k = 5; k < spectrum.size(); ++k) ASSERT_EQ(spectrum[k], original[k]);
}

// With f0 below one bin (L = 0) only bin 0 changes, by P interpolated at f0 / df.
TEST(FoldBelowF0, BelowOneBinChangesOnlyBinZero) {
  const int32_t n = 1024;
  const int32_t fs = 16000;  // df = 15.625 Hz
  std::vector<double> spectrum(n / 2 + 1);
  for (size_t k = 0; k < spectrum.size(); ++k) spectrum[k] = 10.0 + k * k;
  const std::vector<double> original = spectrum;
  SpectralScratch scratch(n);
  FoldBelowF0(spectrum, fs, n, 5.0, scratch);
  EXPECT_NEAR(spectrum[0], 10.0 + (10.0 + (11.0 - 10.0) * 0.32), 1e-12);
  for (size_t k = 1; k < spectrum.size(); ++k) ASSERT_EQ(spectrum[k], original[k]);
}

// An F0 at or beyond the Nyquist frequency folds at most the half spectrum and reads nothing
// past it (the array holds exactly N / 2 + 1 values).
TEST(FoldBelowF0, F0BeyondNyquistStaysInsideTheHalfSpectrum) {
  const int32_t n = 1024;
  const int32_t fs = 16000;
  for (double f0 : {7990.0, 8000.0, 20000.0}) {
    std::vector<double> spectrum(n / 2 + 1, 1.0);
    SpectralScratch scratch;
    FoldBelowF0(spectrum, fs, n, f0, scratch);
    const size_t last = std::min<size_t>(n / 2, static_cast<size_t>(n * f0 / fs));
    for (size_t k = 0; k < spectrum.size(); ++k) ASSERT_EQ(spectrum[k], k <= last ? 2.0 : 1.0) << "f0 " << f0;
  }
}

struct UniformCase {
  std::vector<double> y;
  double x0;
  double dx;
  double query;
  double expected;
};

class InterpolateUniformTest : public ::testing::TestWithParam<UniformCase> {};

TEST_P(InterpolateUniformTest, EvaluatesTheTruncatedGridSegment) {
  const UniformCase& c = GetParam();
  std::vector<double> out(1, -1.0);
  const std::vector<double> queries{c.query};
  InterpolateUniform(c.y, queries, out, c.x0, c.dx);
  EXPECT_DOUBLE_EQ(out[0], c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterpolateUniformTest,
    ::testing::Values(UniformCase{{4.0}, 2.0, 0.5, 2.0, 4.0},                 // ny = 1 at x0
                      UniformCase{{1.0, 3.0, 7.0}, 10.0, 2.0, 13.0, 5.0},     // inside the second segment
                      UniformCase{{1.0, 3.0, 7.0}, 10.0, 2.0, 14.0, 7.0},     // on the last grid point
                      UniformCase{{1.0, 3.0, 7.0}, 10.0, 2.0, 9.0, 0.0},      // v = -0.5 extrapolates
                      UniformCase{{1.0, 3.0, 7.0}, 10.0, -2.0, 7.0, 5.0}));  // descending grid

}  // namespace
}  // namespace quenra3
