/*
 * Turns each frame of a signal into a smoothed linear power spectrum, passing a single workspace
 * from frame to frame. Within a frame the forward transform's waveform buffer holds in turn the
 * windowed segment, its power and its log power, so the steps can't be reordered. The liftered
 * result ends up in the workspace's row, from which the frame loop copies it out. Frames also
 * depend on their order, because each one continues the shared noise sequence where the previous
 * one stopped.
 */
#include "analysis/spectral/spectral_envelope.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "analysis/analysis_progress.h"
#include "analysis/spectral/spectral_lanes.h"
#include "dsp/elementary_functions.h"
#include "dsp/gaussian_noise.h"

namespace quenra3 {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kUnvoicedAnalysisF0 = 500.0;          // Hz; unvoiced and too-low F0 frames
constexpr double kPowerFloorScale = 2.220446049250313e-16;  // 2^-52, times |noise|, per bin
// Sets only the smoothing width here. The segment's real length comes from the 1.5-period
// half-width in ExtractNormalizedHannSegment, and the 3.0 in EnvelopeF0Limit repeats it, so all
// three must change together.
constexpr double kSegmentPeriods = 3.0;                 // length of the analysis segment, periods

// Progress bands of this stage, in percent of a segment.
constexpr int32_t kLowPassProgressStart = 25;
constexpr int32_t kLowPassProgressSpan = 15;
constexpr int32_t kProgressStart = 70;
constexpr int32_t kProgressSpan = 5;

void BuildLifters(int32_t fs, int32_t fft_size, double f, double q, CepstralLifters& lifters) {
  // Exact comparison is enough: a run of frames replaced by kUnvoicedAnalysisF0 passes the
  // identical value and reuses the tables.
  if (lifters.f0 == f && lifters.coefficient == q && lifters.sample_rate == fs && lifters.fft_size == fft_size) return;
  const int32_t half = fft_size / 2;
  lifters.sinc.resize(static_cast<size_t>(half) + 1);
  lifters.cosine.resize(static_cast<size_t>(half) + 1);
  lifters.arguments.resize(static_cast<size_t>(half) + 1);
  // The limit of sin(x) / x at zero, set apart because the division below would be 0 / 0.
  lifters.sinc[0] = 1.0;
  lifters.cosine[0] = (1.0 - 2.0 * q) + 2.0 * q;
  // The sines and cosines in one batch each, over the arguments stored in place; the sinc
  // divides the sine by its own argument, kept aside.
  const std::span<double> sines(lifters.sinc.data() + 1, static_cast<size_t>(half));
  const std::span<double> cosines(lifters.cosine.data() + 1, static_cast<size_t>(half));
  // At fs = 48000 and f = 500 one period is j = 96: the sinc argument is pi there, so the sinc
  // falls to about zero. At j = 48 the cosine is -1, and q = -0.15 gives a gain of 1.3 + 0.3 =
  // 1.6.
  for (int32_t j = 1; j <= half; ++j) {
    const double quefrency = static_cast<double>(j) / fs;
    lifters.arguments[j] = kPi * f * quefrency;
    lifters.cosine[j] = 2.0 * kPi * quefrency * f;
  }
  Sin(std::span<const double>(lifters.arguments.data() + 1, static_cast<size_t>(half)), sines);
  Cos(cosines, cosines);
  Quotients(sines.data(), lifters.arguments.data() + 1, sines);
  for (int32_t j = 1; j <= half; ++j) lifters.cosine[j] = (1.0 - 2.0 * q) + 2.0 * q * lifters.cosine[j];
  lifters.f0 = f;
  lifters.coefficient = q;
  lifters.sample_rate = fs;
  lifters.fft_size = fft_size;
}

// The integer division keeps the last frame below the band's end: frame 99 of 100 gives 70 + 495 /
// 100 = 74.
int32_t EnvelopeProgress(int32_t frame, int32_t frame_count) {
  return LowPassProgressBands() ? kLowPassProgressStart + (kLowPassProgressSpan * frame) / frame_count
                                : kProgressStart + (kProgressSpan * frame) / frame_count;
}

}  // namespace

// The segment has 2 * round(1.5 * fs / f0) + 1 samples, at most 3 * fs / f0 + 2, hence the margin
// of 3. For 48000 Hz and 2048 points the limit is about 70.4 Hz, where the segment is about 2045
// samples long.
double EnvelopeF0Limit(int32_t sample_rate, int32_t fft_size) { return sample_rate * 3.0 / (fft_size - 3.0); }

void EstimateSpectralEnvelope(const double* samples, int32_t sample_count, int32_t sample_rate,
                              const double* time_axis, const double* f0, int32_t frame_count,
                              const EnvelopeOptions& options, double* const* spectrogram) {
  // Makes the result independent of noise drawn before this call.
  ResetGaussianNoise();
  const int32_t fft_size = options.fft_size;
  const double f0_limit = EnvelopeF0Limit(sample_rate, fft_size);
  const std::span<const double> signal(samples, static_cast<size_t>(sample_count));
  EnvelopeWorkspace workspace(fft_size);
  for (int32_t i = 0; i < frame_count; ++i) {
    // Also replaces an F0 that is not a number.
    const double f = f0[i] > f0_limit ? f0[i] : kUnvoicedAnalysisF0;
    EstimateEnvelopeFrame(signal, sample_rate, fft_size, workspace, f, time_axis[i], options.lifter_coefficient);
    std::copy_n(workspace.row.data(), fft_size / 2 + 1, spectrogram[i]);
    ReportAnalysisProgress(EnvelopeProgress(i, frame_count));
  }
}

void EstimateEnvelopeFrame(std::span<const double> samples, int32_t fs, int32_t fft_size,
                           EnvelopeWorkspace& workspace, double f, double t, double lifter_coefficient) {
  RealFftWorkspace& forward = *workspace.forward;
  const std::span<double> waveform(forward.waveform, static_cast<size_t>(fft_size));
  const int32_t half = fft_size / 2;
  // The noise floor's values are drawn with the segment's, right after them.
  const int32_t length = ExtractNormalizedHannSegment(samples, fs, f, t, waveform, workspace.scratch, half + 1);
  // The extraction writes only the first length entries; the rest still hold the previous frame's
  // log power.
  std::fill(waveform.begin() + length, waveform.end(), 0.0);
  workspace.forward.ExecuteWithZeroTail(length);
  Powers(forward.spectrum, waveform.first(static_cast<size_t>(half) + 1));
  const std::span<double> power = waveform.first(static_cast<size_t>(half) + 1);
  FoldBelowF0(power, fs, fft_size, f, workspace.scratch);
  // Input and output may be the same span because the whole input is summed into an integral
  // before any bin is written.
  SmoothSpectrum(power, fs, fft_size, power, (f + f) / kSegmentPeriods, workspace.scratch);
  const double* noise = workspace.scratch.noise.data() + length;
  // A bin left at zero would have a logarithm of minus infinity, which the next transform would
  // spread over every quefrency.
  for (int32_t k = 0; k <= half; ++k) power[k] += std::fabs(noise[k]) * kPowerFloorScale;
  ApplyCepstralLifter(fs, fft_size, workspace, f, lifter_coefficient);
}

void ApplyCepstralLifter(int32_t fs, int32_t fft_size, EnvelopeWorkspace& workspace, double f,
                         double lifter_coefficient) {
  RealFftWorkspace& forward = *workspace.forward;
  InverseRealFftWorkspace& inverse = *workspace.inverse;
  const int32_t half = fft_size / 2;
  BuildLifters(fs, fft_size, f, lifter_coefficient, workspace.lifters);
  double* log_power = forward.waveform;
  const std::span<double> logs(log_power, static_cast<size_t>(half) + 1);
  Log(logs, logs);
  // Mirroring makes the sequence even, so its transform is real and the lifter loop can drop the
  // imaginary parts.
  for (int32_t k = 1; k < half; ++k) log_power[fft_size - k] = log_power[k];
  workspace.forward.Execute();
  const std::vector<double>& sinc = workspace.lifters.sinc;
  const std::vector<double>& cosine = workspace.lifters.cosine;
  const double inverse_size = 1.0 / fft_size;  // exact: fft_size is a power of two
  for (int32_t j = 0; j <= half; ++j) {
    inverse.spectrum[j] = ComplexValue{forward.spectrum[j].re * sinc[j] * cosine[j] * inverse_size, 0.0};
  }
  workspace.inverse.Execute();
  Exp(std::span<const double>(inverse.waveform, static_cast<size_t>(half) + 1),
      std::span<double>(workspace.row.data(), static_cast<size_t>(half) + 1));
}

}  // namespace quenra3
