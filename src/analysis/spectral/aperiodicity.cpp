#include "analysis/spectral/aperiodicity.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "analysis/analysis_progress.h"
#include "analysis/spectral/band_aperiodicity.h"
#include "analysis/spectral/spectral_lanes.h"
#include "dsp/elementary_functions.h"
#include "dsp/gaussian_noise.h"
#include "dsp/numeric_helpers.h"

namespace quenra3 {

namespace {

constexpr double kLn2 = 0.6931471805599453;  // divides a natural logarithm into a base-2 one
constexpr double kBandF0FloorHz = 47.0;     // lowest F0 of the band analysis
constexpr double kGateF0FloorHz = 40.0;     // lowest F0 of the low-band gate
constexpr double kBandAnalysisPeriods = 4.0;  // periods of the band analysis segments (sizes N_a)
constexpr double kGatePeriods = 3.0;          // periods of the gate's Blackman segment
constexpr double kBandSpacingHz = 3000.0;     // band centres and coarse curve points, Hz
constexpr double kHighestBandHz = 15000.0;  // no band is centred above this
constexpr double kGateLowHz = 100.0;   // the gate's sums start above this, Hz
constexpr double kGateMidHz = 4000.0;  // upper end of the gate's low band, Hz
constexpr double kGateHighHz = 7900.0; // upper end of the gate's whole band, Hz
constexpr double kLowestBinDb = -60.0;        // coarse curve at 0 Hz
constexpr double kNyquistBinDb = -1e-12;      // coarse curve at fs / 2

// Progress bands of this stage, in percent of a segment.
constexpr int32_t kLowPassProgressStart = 40;
constexpr int32_t kLowPassProgressSpan = 60;
constexpr int32_t kProgressStart = 75;
constexpr int32_t kProgressSpan = 25;

// 2^(m + 1) with m = trunc(log2(x + 1)): the power of two formed in double, then truncated.
int32_t NextPowerOfTwoAbove(double x) {
  const int32_t m = static_cast<int32_t>(Log(x + 1.0) / kLn2);
  return static_cast<int32_t>(Exp2(m + 1));
}

int32_t AperiodicityProgress(int32_t frame, int32_t frame_count) {
  return LowPassProgressBands() ? kLowPassProgressStart + (kLowPassProgressSpan * frame) / frame_count
                                : kProgressStart + (kProgressSpan * frame) / frame_count;
}

// Coarse curve points: 0, 3000, ..., nb * 3000 Hz and fs / 2.
std::vector<double> CoarseFrequencies(int32_t fs, int32_t band_count) {
  std::vector<double> frequencies(static_cast<size_t>(band_count) + 2);
  for (int32_t j = 0; j <= band_count; ++j) frequencies[static_cast<size_t>(j)] = j * kBandSpacingHz;
  frequencies[static_cast<size_t>(band_count) + 1] = fs * 0.5;
  return frequencies;
}

std::vector<double> OutputFrequencies(int32_t fs, int32_t fft_size) {
  std::vector<double> frequencies(static_cast<size_t>(fft_size / 2) + 1);
  for (int32_t k = 0; k <= fft_size / 2; ++k) frequencies[static_cast<size_t>(k)] = static_cast<double>(k) * fs / fft_size;
  return frequencies;
}

// The coarse curve's linear interpolation onto the output bins, split as InterpolateLinear
// computes it: per bin the segment k of the coarse frequencies that holds it and the position
// t = (f - x[k - 1]) / (x[k] - x[k - 1]) within it depend only on the frequencies, so they are
// formed once; every frame then takes (y[k] - y[k - 1]) t + y[k - 1].
struct CoarseInterpolation {
  std::vector<int32_t> segment;
  std::vector<double> position;
};

CoarseInterpolation PrepareCoarseInterpolation(const std::vector<double>& x, const std::vector<double>& xi) {
  const int32_t x_length = static_cast<int32_t>(x.size());
  CoarseInterpolation c{std::vector<int32_t>(xi.size(), 1), std::vector<double>(xi.size())};
  // By one forward scan that never moves backwards; leading bins keep segment 1.
  size_t i = 0;
  while (i < xi.size() && xi[i] < x[0]) ++i;
  int32_t j = 1;
  for (; i < xi.size(); ++i) {
    while (j < x_length && x[static_cast<size_t>(j)] <= xi[i]) ++j;
    c.segment[i] = std::min(j, x_length - 1);
  }
  for (i = 0; i < xi.size(); ++i) {
    const size_t k = static_cast<size_t>(c.segment[i]);
    c.position[i] = (xi[i] - x[k - 1]) / (x[k] - x[k - 1]);
  }
  return c;
}

void InterpolateCoarse(const CoarseInterpolation& c, const std::vector<double>& y, double* row) {
  for (size_t i = 0; i < c.segment.size(); ++i) {
    const size_t k = static_cast<size_t>(c.segment[i]);
    row[i] = (y[k] - y[k - 1]) * c.position[i] + y[k - 1];
  }
}

bool SkipsFrame(double f0, double ratio, double threshold) {
  return f0 == 0.0 || std::isnan(f0) || threshold >= ratio;
}

// LowBandRatio on a waveform whose entries from written_length on are zero; the segment's
// tail is cleared only up to there and written_length becomes the segment length.
double GateRatio(std::span<const double> samples, int32_t fs, int32_t gate_fft_size, const LowBandGateBins& bins,
                 RealFftWorkspace& workspace, double f, double t, SpectralScratch& scratch, int32_t& written_length) {
  const std::span<double> waveform(workspace.waveform, static_cast<size_t>(gate_fft_size));
  const int32_t length = ExtractWindowedSegment(samples, fs, BlackmanWindow, waveform, f, t, kGatePeriods, scratch);
  const int32_t end = std::min(written_length, gate_fft_size);
  if (end > length) std::fill(waveform.begin() + length, waveform.begin() + end, 0.0);
  written_length = length;
  ExecuteFftPlanWithZeroTail(workspace.plan, length);
  double sum = 0.0;
  double low_sum = 0.0;
  for (int32_t k = bins.low + 1; k <= bins.high; ++k) {
    const ComplexValue& bin = workspace.spectrum[k];
    sum += bin.re * bin.re + bin.im * bin.im;
    if (k == bins.mid) low_sum = sum;
  }
  return low_sum / sum;
}

}  // namespace

int32_t AperiodicityFftSize(int32_t sample_rate) {
  return NextPowerOfTwoAbove(kBandAnalysisPeriods * sample_rate / kBandF0FloorHz);
}

int32_t LowBandGateFftSize(int32_t sample_rate) { return NextPowerOfTwoAbove(kGatePeriods * sample_rate / kGateF0FloorHz); }

int32_t AperiodicityBandCount(int32_t sample_rate) {
  const double top = std::min(kHighestBandHz, sample_rate / 2.0 - kBandSpacingHz);
  return std::max(0, static_cast<int32_t>(top / kBandSpacingHz));
}

int32_t BandWindowLength(int32_t sample_rate, int32_t analysis_fft_size) {
  return 1 - 2 * static_cast<int32_t>(analysis_fft_size * -kBandSpacingHz / sample_rate);
}

LowBandGateBins ComputeLowBandGateBins(int32_t sample_rate, int32_t gate_fft_size) {
  // Below 15800 Hz the 7900 Hz limit lies above the Nyquist bin: the sums stop there.
  const int32_t nyquist_bin = gate_fft_size / 2;
  const auto bin = [&](double hz) {
    return std::min(nyquist_bin, static_cast<int32_t>(std::ceil(gate_fft_size * hz / sample_rate)));
  };
  return LowBandGateBins{bin(kGateLowHz), bin(kGateMidHz), bin(kGateHighHz)};
}

void EstimateAperiodicity(const double* samples, int32_t sample_count, int32_t sample_rate, const double* time_axis,
                          const double* f0, int32_t frame_count, int32_t fft_size, const AperiodicityOptions& options,
                          double* const* aperiodicity) {
  ResetGaussianNoise();
  const int32_t row_length = fft_size / 2 + 1;

  const int32_t analysis_size = AperiodicityFftSize(sample_rate);
  ScopedRealFftWorkspace workspace(analysis_size);
  BandAperiodicityScratch scratch(analysis_size);
  const int32_t band_count = AperiodicityBandCount(sample_rate);
  std::vector<double> nuttall(static_cast<size_t>(BandWindowLength(sample_rate, analysis_size)));
  NuttallWindow(static_cast<int32_t>(nuttall.size()), nuttall.data());

  const std::vector<double> coarse_frequencies = CoarseFrequencies(sample_rate, band_count);
  std::vector<double> coarse_values(coarse_frequencies.size());
  coarse_values.front() = kLowestBinDb;
  coarse_values.back() = kNyquistBinDb;
  const CoarseInterpolation interpolation =
      PrepareCoarseInterpolation(coarse_frequencies, OutputFrequencies(sample_rate, fft_size));

  const std::span<const double> signal(samples, static_cast<size_t>(sample_count));
  const size_t frames = static_cast<size_t>(std::max(frame_count, 0));
  const std::span<const double> f0_track(f0, frames);
  std::vector<double> ratios(frames);
  ComputeLowBandRatios(signal, sample_rate, f0_track, std::span<const double>(time_axis, frames), ratios);

  const std::span<double> band_values(coarse_values.data() + 1, static_cast<size_t>(band_count));
  for (int32_t j = 0; j < frame_count; ++j) {
    ReportAnalysisProgress(AperiodicityProgress(j, frame_count));
    if (SkipsFrame(f0[j], ratios[static_cast<size_t>(j)], options.gate_threshold)) {
      std::fill_n(aperiodicity[j], row_length, kDefaultAperiodicity);
      continue;
    }
    const double f = std::max(kBandF0FloorHz, f0[j]);
    EstimateBandAperiodicity(signal, sample_rate, analysis_size, band_count, nuttall, *workspace, band_values, f,
                             time_axis[j], scratch);
    double* row = aperiodicity[j];
    InterpolateCoarse(interpolation, coarse_values, row);
    const std::span<double> levels(row, static_cast<size_t>(row_length));
    Divided(row, 20.0, levels);
    Exp10(levels, levels);
  }
}

void ComputeLowBandRatios(std::span<const double> samples, int32_t fs, std::span<const double> f0,
                          std::span<const double> time_axis, std::span<double> ratios) {
  const int32_t gate_size = LowBandGateFftSize(fs);
  ScopedRealFftWorkspace workspace(gate_size);
  SpectralScratch scratch(gate_size);
  const LowBandGateBins bins = ComputeLowBandGateBins(fs, gate_size);
  int32_t written_length = gate_size;
  for (size_t j = 0; j < f0.size(); ++j) {
    // An F0 that is not a number is treated as unvoiced: no segment length comes from it.
    if (f0[j] == 0.0 || std::isnan(f0[j])) {
      ratios[j] = 0.0;
      continue;
    }
    const double f = std::max(f0[j], kGateF0FloorHz);
    ratios[j] = GateRatio(samples, fs, gate_size, bins, *workspace, f, time_axis[j], scratch, written_length);
  }
}

double LowBandRatio(std::span<const double> samples, int32_t fs, int32_t gate_fft_size, const LowBandGateBins& bins,
                    RealFftWorkspace& workspace, double f, double t, SpectralScratch& scratch) {
  int32_t written_length = gate_fft_size;  // the waveform's contents are not known: clear all
  return GateRatio(samples, fs, gate_fft_size, bins, workspace, f, t, scratch, written_length);
}

}  // namespace quenra3
