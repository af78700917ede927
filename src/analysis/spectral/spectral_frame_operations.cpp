#include "analysis/spectral/spectral_frame_operations.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "dsp/gaussian_noise.h"
#include "dsp/numeric_helpers.h"

namespace quenra3 {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSegmentNoiseLevel = 1e-12;     // amplitude of the noise floor of a segment
constexpr double kCentreOffsetSamples = 0.001;  // nudges a centre that falls on a half sample
constexpr double kHannPeriods = 1.5;            // half-width of the normalised Hann segment, periods
constexpr int32_t kNormalizedHannShape = 0;     // window key of the unit-energy Hann window

// 1 / n for a power of two n: multiplying by it gives exactly the quotient of dividing by n.
double ExactInverse(int32_t power_of_two) { return 1.0 / power_of_two; }

// Grows a scratch vector to n entries; reallocates only when its capacity is too small.
std::span<double> Ensure(std::vector<double>& buffer, int32_t n) {
  if (buffer.size() < static_cast<size_t>(n)) buffer.resize(static_cast<size_t>(n));
  return std::span<double>(buffer.data(), static_cast<size_t>(n));
}

double ReadClamped(std::span<const double> samples, int32_t index) {
  const int32_t last = static_cast<int32_t>(samples.size()) - 1;
  return samples[static_cast<size_t>(std::min(last, std::max(0, index)))];
}

// Shared by both extractions: reads the clamped samples around t, weights them with
// the window, adds the noise floor and removes the windowed mean. window_sum is the sum of
// the window in index order. The noise is drawn first, one value per sample in index order;
// only the samples that reach past either end of the signal take the clamped read.
void FillWindowedSegment(std::span<const double> samples, int32_t fs, double t, std::span<const double> window,
                         double window_sum, std::span<double> out, std::vector<double>& noise_buffer) {
  const int32_t length = static_cast<int32_t>(window.size());
  const int32_t half_width = length / 2;
  const int32_t centre = RoundHalfAway(fs * t + kCentreOffsetSamples);
  const std::span<double> noise = Ensure(noise_buffer, length);
  DrawGaussianNoise(noise.data(), length);
  // Sample index k - H + centre lies in [0, last] for k in [inner_begin, inner_end).
  const int64_t offset = static_cast<int64_t>(centre) - half_width;
  const int64_t last = static_cast<int64_t>(samples.size()) - 1;
  const int32_t inner_begin = static_cast<int32_t>(std::clamp<int64_t>(-offset, 0, length));
  const int32_t inner_end =
      std::max(inner_begin, static_cast<int32_t>(std::clamp<int64_t>(last - offset + 1, 0, length)));
  for (int32_t k = 0; k < inner_begin; ++k) {
    out[k] = ReadClamped(samples, k - half_width + centre) * window[k] + kSegmentNoiseLevel * noise[k];
  }
  for (int32_t k = inner_begin; k < inner_end; ++k) {
    out[k] = samples[static_cast<size_t>(offset + k)] * window[k] + kSegmentNoiseLevel * noise[k];
  }
  for (int32_t k = inner_end; k < length; ++k) {
    out[k] = ReadClamped(samples, k - half_width + centre) * window[k] + kSegmentNoiseLevel * noise[k];
  }
  double segment_sum = 0.0;
  for (int32_t k = 0; k < length; ++k) segment_sum += out[k];
  const double mean = segment_sum / window_sum;
  for (int32_t k = 0; k < length; ++k) out[k] -= mean * window[k];
}

double WindowSum(std::span<const double> window) {
  double sum = 0.0;
  for (const double value : window) sum += value;
  return sum;
}

// window[k] = shape(k - H) for k = 0 .. 2H. The windows are even functions of the offset and
// their arguments are exact negatives of each other, so each value is computed once for the
// offset n >= 0 and mirrored (bit-identical to computing both).
template <typename Shape>
void FillSymmetric(std::span<double> window, Shape shape) {
  const int32_t half_width = static_cast<int32_t>(window.size()) / 2;
  for (int32_t n = 0; n <= half_width; ++n) {
    const double value = shape(n);
    window[half_width + n] = value;
    window[half_width - n] = value;
  }
}

}  // namespace

SpectralScratch::SpectralScratch(int32_t fft_size) {
  const size_t n = static_cast<size_t>(std::max(fft_size, 2));
  window.reserve(n + 1);
  extended.reserve(2 * n + 2);  // half + 2B + 1 with B <= half
  folded.reserve(n / 2 + 1);
  noise.reserve(n + 1);
}

int32_t ExtractNormalizedHannSegment(std::span<const double> samples, int32_t fs, double f0, double t,
                                     std::span<double> out, SpectralScratch& scratch) {
  const int32_t half_width = RoundHalfAway(fs * kHannPeriods / f0);
  const int32_t length = 2 * half_width + 1;
  const SpectralScratch::WindowKey key{kNormalizedHannShape, fs, f0, kHannPeriods};
  if (!(scratch.window_key == key) || scratch.window.size() < static_cast<size_t>(length)) {
    std::span<double> window = Ensure(scratch.window, length);
    FillSymmetric(window, [&](int32_t n) { return 0.5 * std::cos(n / kHannPeriods / fs * kPi * f0) + 0.5; });
    double energy = 0.0;
    for (int32_t k = 0; k < length; ++k) energy += window[k] * window[k];
    const double norm = std::sqrt(energy);
    for (int32_t k = 0; k < length; ++k) window[k] /= norm;
    scratch.window_sum = WindowSum(window);
    scratch.window_key = key;
  }
  FillWindowedSegment(samples, fs, t, std::span<const double>(scratch.window.data(), static_cast<size_t>(length)),
                      scratch.window_sum, out, scratch.noise);
  return length;
}

int32_t ExtractWindowedSegment(std::span<const double> samples, int32_t fs, WindowKind kind, std::span<double> out,
                               double f0, double t, double periods, SpectralScratch& scratch) {
  const int32_t half_width = RoundHalfAway(static_cast<double>(fs) * periods / f0 * 0.5);
  const int32_t length = 2 * half_width + 1;
  const bool hann = kind == HannWindow;
  const SpectralScratch::WindowKey key{hann ? HannWindow : BlackmanWindow, fs, f0, periods};
  if (!(scratch.window_key == key) || scratch.window.size() < static_cast<size_t>(length)) {
    std::span<double> window = Ensure(scratch.window, length);
    FillSymmetric(window, [&](int32_t n) {
      const double theta = 2.0 * n / periods / fs * kPi * f0;
      return hann ? 0.5 * std::cos(theta) + 0.5 : 0.42 + 0.5 * std::cos(theta) + 0.08 * std::cos(2.0 * theta);
    });
    scratch.window_sum = WindowSum(window);
    scratch.window_key = key;
  }
  FillWindowedSegment(samples, fs, t, std::span<const double>(scratch.window.data(), static_cast<size_t>(length)),
                      scratch.window_sum, out, scratch.noise);
  return length;
}

void FoldBelowF0(std::span<double> spectrum, int32_t fs, int32_t fft_size, double f0, SpectralScratch& scratch) {
  const int32_t half = fft_size / 2;
  const double nyquist = fs * 0.5;
  if (!(f0 <= nyquist)) f0 = nyquist;  // also catches NaN
  const int32_t last = static_cast<int32_t>(fft_size * f0 / fs);
  if (last < 0) return;
  // The grid is y = P[0 .. L + 2], cut at the half spectrum: only bins up to L + 1 are read
  // while the fold position stays below the Nyquist bin, and a position exactly on it reads
  // no neighbour.
  const int32_t grid_length = std::min(last + 3, half + 1);
  const std::span<const double> grid(spectrum.data(), static_cast<size_t>(grid_length));
  const double bin_width = static_cast<double>(fs) / fft_size;
  std::span<double> mirrored = Ensure(scratch.folded, last + 1);
  const double inverse_size = ExactInverse(fft_size);
  for (int32_t i = 0; i <= last; ++i) {
    const double query = static_cast<double>(i) * fs * inverse_size;
    mirrored[i] = InterpolateUniformAt(grid, f0, -bin_width, query);
  }
  for (int32_t i = 0; i <= last; ++i) spectrum[i] += mirrored[i];
}

void SmoothSpectrum(std::span<const double> input, int32_t fs, int32_t fft_size, std::span<double> output,
                    double width_hz, SpectralScratch& scratch) {
  const int32_t half = fft_size / 2;
  // The mirrored margin of B bins must come from inside the half spectrum (B <= half).
  if (!(fft_size * width_hz / fs < half)) width_hz = (half - 1) * static_cast<double>(fs) / fft_size;
  const int32_t margin = static_cast<int32_t>(fft_size * width_hz / fs) + 1;
  const int32_t extended_length = half + 2 * margin + 1;
  std::span<double> integral = Ensure(scratch.extended, extended_length);
  for (int32_t i = 0; i < margin; ++i) integral[i] = input[margin - i];
  for (int32_t k = 0; k < half; ++k) integral[margin + k] = input[k];
  for (int32_t j = 0; j <= margin; ++j) integral[half + margin + j] = input[half - j];
  // Cumulative integral in place: entry i integrates up to the upper edge of bin i - B.
  const double inverse_size = ExactInverse(fft_size);
  integral[0] = fs * integral[0] * inverse_size;
  for (int32_t i = 1; i < extended_length; ++i) integral[i] = integral[i - 1] + fs * integral[i] * inverse_size;

  const std::span<const double> grid(integral.data(), integral.size());
  const double origin = -(margin - 0.5) * fs / fft_size;
  const double step = static_cast<double>(fs) / fft_size;
  // Blocks of bins: the edge positions (two divisions per bin) are formed first in a loop
  // without memory lookups, then the grid is read at them.
  constexpr int32_t kBlock = 64;
  double lower_position[kBlock];
  double upper_position[kBlock];
  double difference[kBlock];
  for (int32_t begin = 0; begin <= half; begin += kBlock) {
    const int32_t count = std::min(kBlock, half + 1 - begin);
    for (int32_t i = 0; i < count; ++i) {
      const double lower_edge = (begin + i) * inverse_size * fs - width_hz * 0.5;
      const double upper_edge = lower_edge + width_hz;
      lower_position[i] = (lower_edge - origin) / step;
      upper_position[i] = (upper_edge - origin) / step;
    }
    for (int32_t i = 0; i < count; ++i) {
      const double lower = InterpolateUniformAtPosition(grid, lower_position[i]);
      const double upper = InterpolateUniformAtPosition(grid, upper_position[i]);
      difference[i] = upper - lower;
    }
    for (int32_t i = 0; i < count; ++i) output[begin + i] = difference[i] / width_hz;
  }
}

void InterpolateUniform(std::span<const double> y, std::span<const double> xq, std::span<double> out, double x0,
                        double dx) {
  for (size_t i = 0; i < xq.size(); ++i) out[i] = InterpolateUniformAt(y, x0, dx, xq[i]);
}

}  // namespace quenra3
