#include "analysis/spectral/band_aperiodicity.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "dsp/elementary_functions.h"
#include "dsp/numeric_helpers.h"

namespace quenra3 {

namespace {

constexpr double kSegmentPeriods = 4.0;            // length of every segment of this stage, periods
constexpr double kQuarterPeriod = 0.25;            // offset of the paired segments, periods
constexpr double kBandSpacingHz = 3000.0;          // band centres at (i + 1) * 3000 Hz
constexpr double kPeakBinsPerWindow = 8.0;         // K = round(8 * N_a / wl) strongest bins (+1)
constexpr double kCorrectionCentreHz = 100.0;      // F0 at which the band correction is 0 dB
constexpr double kCorrectionHzPerDb = 50.0;        // the correction grows 1 dB per 50 Hz of F0
constexpr int32_t kMaximumBandCount = 5;           // bands up to 15000 Hz

size_t HalfLength(int32_t fft_size) { return static_cast<size_t>(fft_size / 2) + 1; }

// Zeroes waveform[length .. fft_size - 1] of a waveform whose entries below length have just
// been written, clearing only what an earlier call may have left there.
void ClearBeyond(RealFftWorkspace& workspace, int32_t fft_size, int32_t length, BandAperiodicityScratch& scratch) {
  const int32_t end = scratch.written_waveform == workspace.waveform ? std::min(scratch.written_length, fft_size)
                                                                    : fft_size;
  if (end > length) std::fill(workspace.waveform + length, workspace.waveform + end, 0.0);
  scratch.written_waveform = workspace.waveform;
  scratch.written_length = length;
}

// Cuts a four-period segment of the given window into the workspace waveform, zero beyond it.
int32_t CutFourPeriodSegment(std::span<const double> samples, int32_t fs, int32_t fft_size,
                             RealFftWorkspace& workspace, WindowKind kind, double f, double t,
                             SpectralScratch& window_scratch, BandAperiodicityScratch& scratch) {
  const std::span<double> waveform(workspace.waveform, static_cast<size_t>(fft_size));
  const int32_t length = ExtractWindowedSegment(samples, fs, kind, waveform, f, t, kSegmentPeriods, window_scratch);
  ClearBeyond(workspace, fft_size, length, scratch);
  return length;
}

void StorePower(const RealFftWorkspace& workspace, int32_t fft_size, std::span<double> power) {
  for (int32_t k = 0; k <= fft_size / 2; ++k) {
    const ComplexValue& bin = workspace.spectrum[k];
    power[k] = bin.re * bin.re + bin.im * bin.im;
  }
}

// The numerator's two transforms of the unit-energy segment in the waveform's first length
// entries (zeros after them): X of the segment, Y of the segment weighted by n + 1, and the
// real part of conj(X) Y per bin.
void NumeratorTransforms(int32_t length, int32_t fft_size, RealFftWorkspace& workspace, std::span<double> result,
                         BandAperiodicityScratch& scratch) {
  double* waveform = workspace.waveform;
  ExecuteFftPlan(workspace.plan);
  std::copy_n(workspace.spectrum, fft_size / 2 + 1, scratch.spectrum.data());
  // Time weighting n + 1; the entries past the segment are zero and stay zero.
  for (int32_t n = 0; n < length; ++n) waveform[n] *= n + 1;
  ExecuteFftPlan(workspace.plan);
  for (int32_t k = 0; k <= fft_size / 2; ++k) {
    const ComplexValue& x = scratch.spectrum[static_cast<size_t>(k)];
    const ComplexValue& y = workspace.spectrum[k];
    result[k] = x.re * y.re + x.im * y.im;
  }
}

// GroupDelayNumerator's transforms for a segment already cut (segment[0 .. length - 1]) with
// the square root of its energy.
void NumeratorOfSegment(const double* segment, int32_t length, double norm, int32_t fft_size,
                        RealFftWorkspace& workspace, std::span<double> result, BandAperiodicityScratch& scratch) {
  double* waveform = workspace.waveform;
  for (int32_t n = 0; n < length; ++n) waveform[n] = segment[n] / norm;
  ClearBeyond(workspace, fft_size, length, scratch);
  NumeratorTransforms(length, fft_size, workspace, result, scratch);
}

// Moves the K + 1 largest values to the end of power in ascending order (K = peak_count);
// returns the position where they start.
size_t SelectLargest(std::span<double> power, int32_t peak_count) {
  // Only the two sums need the order: a selection moves the K + 1 largest values to the end,
  // which are then sorted so that the sum of all continues from s_low in ascending order.
  const auto low_end = power.end() - (peak_count + 1);
  std::nth_element(power.begin(), low_end, power.end());
  std::sort(low_end, power.end());
  return static_cast<size_t>(low_end - power.begin());
}

// BandNoiseRatio's sums for G bands of the same length at once, powers[g] each prepared by
// SelectLargest with the same split: every band keeps its own order of summation, and the G
// independent sums advance together instead of one after another.
template <int32_t G>
void SumBandsTogether(const double* const* powers, size_t low_end, size_t length, double* out) {
  double sums[G] = {};
  for (size_t e = 0; e < low_end; ++e) {
    for (int32_t g = 0; g < G; ++g) sums[g] += powers[g][e];
  }
  double low_sums[G];
  for (int32_t g = 0; g < G; ++g) low_sums[g] = sums[g];
  for (size_t e = low_end; e < length; ++e) {
    for (int32_t g = 0; g < G; ++g) sums[g] += powers[g][e];
  }
  for (int32_t g = 0; g < G; ++g) out[g] = 10.0 * Log10(low_sums[g] / sums[g]);
}

constexpr int32_t kBandsSummedTogether = 8;

void SumBands(const double* const* powers, int32_t count, size_t low_end, size_t length, double* out) {
  switch (count) {
    case 1: return SumBandsTogether<1>(powers, low_end, length, out);
    case 2: return SumBandsTogether<2>(powers, low_end, length, out);
    case 3: return SumBandsTogether<3>(powers, low_end, length, out);
    case 4: return SumBandsTogether<4>(powers, low_end, length, out);
    case 5: return SumBandsTogether<5>(powers, low_end, length, out);
    case 6: return SumBandsTogether<6>(powers, low_end, length, out);
    case 7: return SumBandsTogether<7>(powers, low_end, length, out);
    default: return SumBandsTogether<kBandsSummedTogether>(powers, low_end, length, out);
  }
}

}  // namespace

double BandNoiseRatio(std::span<double> power, int32_t peak_count) {
  const size_t low_end = SelectLargest(power, peak_count);
  double sum = 0.0;
  for (size_t e = 0; e < low_end; ++e) sum += power[e];
  const double low_sum = sum;
  for (size_t e = low_end; e < power.size(); ++e) sum += power[e];
  return 10.0 * Log10(low_sum / sum);
}

BandAperiodicityScratch::BandAperiodicityScratch(int32_t fft_size)
    : numerator(HalfLength(fft_size)),
      second_numerator(HalfLength(fft_size)),
      power(HalfLength(fft_size)),
      residual(HalfLength(fft_size)),
      trend(HalfLength(fft_size)),
      band_power(HalfLength(fft_size) * kMaximumBandCount),
      spectrum(HalfLength(fft_size)),
      segments(3 * static_cast<size_t>(std::max(fft_size, 0))),
      frame(fft_size),
      hann_window(fft_size) {}

void EstimateBandAperiodicity(std::span<const double> samples, int32_t fs, int32_t fft_size, int32_t band_count,
                              std::span<const double> nuttall, RealFftWorkspace& workspace, std::span<double> out,
                              double f, double t, BandAperiodicityScratch& scratch) {
  const size_t half_length = HalfLength(fft_size);
  const std::span<double> numerator(scratch.numerator.data(), half_length);
  const std::span<double> second(scratch.second_numerator.data(), half_length);
  const std::span<double> power(scratch.power.data(), half_length);
  const std::span<double> residual(scratch.residual.data(), half_length);
  // The three segments in the order of their draws (PairedGroupDelayNumerator, then the Hann
  // segment), extracted together.
  const size_t size = static_cast<size_t>(fft_size);
  if (scratch.segments.size() < 3 * size) scratch.segments.resize(3 * size);
  const double offset = kQuarterPeriod / f;
  SegmentRequest segments[3] = {
      {BlackmanWindow, t - offset, &scratch.frame, scratch.segments.data()},
      {BlackmanWindow, t + offset, &scratch.frame, scratch.segments.data() + size},
      {HannWindow, t, &scratch.hann_window, scratch.segments.data() + 2 * size},
  };
  ExtractWindowedSegments(samples, fs, f, kSegmentPeriods, segments, scratch.frame.noise);
  // The energies of both Blackman segments, each in its own order, side by side.
  const int32_t length = segments[0].length;
  double energy_before = 0.0;
  double energy_after = 0.0;
  for (int32_t n = 0; n < length; ++n) {
    energy_before += segments[0].out[n] * segments[0].out[n];
    energy_after += segments[1].out[n] * segments[1].out[n];
  }
  NumeratorOfSegment(segments[0].out, length, std::sqrt(energy_before), fft_size, workspace, numerator, scratch);
  NumeratorOfSegment(segments[1].out, length, std::sqrt(energy_after), fft_size, workspace, second, scratch);
  for (int32_t k = 0; k <= fft_size / 2; ++k) numerator[k] = numerator[k] + second[k];
  FoldBelowF0(numerator, fs, fft_size, f, scratch.frame);

  std::copy_n(segments[2].out, length, workspace.waveform);
  ClearBeyond(workspace, fft_size, length, scratch);
  ExecuteFftPlan(workspace.plan);
  StorePower(workspace, fft_size, power);
  FoldBelowF0(power, fs, fft_size, f, scratch.frame);
  SmoothSpectrum(power, fs, fft_size, power, f, scratch.frame);
  GroupDelayResidual(numerator, power, fs, fft_size, residual, f, scratch);
  BandNoiseRatios(residual, fs, fft_size, band_count, nuttall, workspace, out, scratch);
  const double correction = (f - kCorrectionCentreHz) / kCorrectionHzPerDb;
  for (int32_t i = 0; i < band_count; ++i) out[i] = std::min(0.0, out[i] + correction);
}

void PairedGroupDelayNumerator(std::span<const double> samples, int32_t fs, int32_t fft_size,
                               RealFftWorkspace& workspace, std::span<double> numerator, double f, double t,
                               BandAperiodicityScratch& scratch) {
  const double offset = kQuarterPeriod / f;
  const std::span<double> second(scratch.second_numerator.data(), HalfLength(fft_size));
  GroupDelayNumerator(samples, fs, fft_size, workspace, numerator, f, t - offset, scratch);
  GroupDelayNumerator(samples, fs, fft_size, workspace, second, f, t + offset, scratch);
  for (int32_t k = 0; k <= fft_size / 2; ++k) numerator[k] = numerator[k] + second[k];
  FoldBelowF0(numerator, fs, fft_size, f, scratch.frame);
}

void GroupDelayNumerator(std::span<const double> samples, int32_t fs, int32_t fft_size, RealFftWorkspace& workspace,
                         std::span<double> result, double f, double t, BandAperiodicityScratch& scratch) {
  const int32_t length =
      CutFourPeriodSegment(samples, fs, fft_size, workspace, BlackmanWindow, f, t, scratch.frame, scratch);
  double* waveform = workspace.waveform;
  double energy = 0.0;
  for (int32_t n = 0; n < length; ++n) energy += waveform[n] * waveform[n];
  const double norm = std::sqrt(energy);
  for (int32_t n = 0; n < length; ++n) waveform[n] /= norm;
  NumeratorTransforms(length, fft_size, workspace, result, scratch);
}

void GroupDelayResidual(std::span<const double> numerator, std::span<const double> power, int32_t fs,
                        int32_t fft_size, std::span<double> residual, double f, BandAperiodicityScratch& scratch) {
  const std::span<double> trend(scratch.trend.data(), HalfLength(fft_size));
  for (int32_t k = 0; k <= fft_size / 2; ++k) residual[k] = numerator[k] / power[k];
  SmoothSpectrum(residual, fs, fft_size, residual, f / 2.0, scratch.frame);
  SmoothSpectrum(residual, fs, fft_size, trend, f, scratch.frame);
  for (int32_t k = 0; k <= fft_size / 2; ++k) residual[k] = residual[k] - trend[k];
}

void BandNoiseRatios(std::span<const double> residual, int32_t fs, int32_t fft_size, int32_t band_count,
                     std::span<const double> nuttall, RealFftWorkspace& workspace, std::span<double> out,
                     BandAperiodicityScratch& scratch) {
  const int32_t window_length = static_cast<int32_t>(nuttall.size());
  const int32_t peak_count = RoundHalfAway(fft_size * kPeakBinsPerWindow / window_length);
  const int32_t half_window = window_length / 2;
  const size_t half_length = HalfLength(fft_size);
  if (scratch.band_power.size() < half_length * static_cast<size_t>(std::max(band_count, 0))) {
    scratch.band_power.resize(half_length * static_cast<size_t>(band_count));
  }
  if (band_count > 0) ClearBeyond(workspace, fft_size, window_length, scratch);
  size_t low_end = 0;
  for (int32_t i = 0; i < band_count; ++i) {
    const int32_t centre = static_cast<int32_t>((i + 1) * kBandSpacingHz * fft_size / fs);
    const int32_t first = centre - half_window;
    for (int32_t j = 0; j < window_length; ++j) workspace.waveform[j] = residual[first + j] * nuttall[j];
    ExecuteFftPlan(workspace.plan);
    const std::span<double> band_power(scratch.band_power.data() + half_length * static_cast<size_t>(i), half_length);
    StorePower(workspace, fft_size, band_power);
    low_end = SelectLargest(band_power, peak_count);
  }
  for (int32_t i = 0; i < band_count; i += kBandsSummedTogether) {
    const int32_t count = std::min(kBandsSummedTogether, band_count - i);
    const double* powers[kBandsSummedTogether];
    for (int32_t g = 0; g < count; ++g) {
      powers[g] = scratch.band_power.data() + half_length * static_cast<size_t>(i + g);
    }
    SumBands(powers, count, low_end, half_length, out.data() + i);
  }
}

}  // namespace quenra3
