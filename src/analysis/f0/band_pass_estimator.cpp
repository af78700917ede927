/*
 * Turns a block of samples into one F0 value per frame, with 0 for unvoiced. The signal is
 * decimated and transformed once into a BandPassAnalysis, which the later stages only read. Each
 * channel filters that stored spectrum, times the events of the result and passes its per-frame
 * readings to a callback, so no full channel table is needed on the main path. The readings become
 * candidates in a CandidateTable, which is refined, pruned and reduced to one smoothed contour.
 * Filter buffers and the readings array are reused from channel to channel, so a result must be
 * consumed before the next channel starts.
 */
#include "analysis/f0/band_pass_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <numbers>

#include "analysis/analysis_progress.h"
#include "analysis/f0/band_pass_contour.h"
#include "analysis/f0/decimation.h"
#include "dsp/spectrum_product.h"
#include "dsp/elementary_functions.h"
#include "dsp/numeric_helpers.h"

namespace quenra3 {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr int32_t kFftMarginSamples = 5;   // room beyond the signal and the longest filter
constexpr double kGridPeriodMs = 1.0;      // contours of this period are filled directly
constexpr double kMsPerSecond = 1000.0;

// 2^(trunc(log2 x) + extra), the logarithm taken as ln x / ln 2.
int32_t PowerOfTwoAbove(double x, int32_t extra) {
  // With extra = 1 the result lies above x but at most at 2x: x = 7755 has log2 12.92, truncated
  // to 12, giving 2^13 = 8192.
  return static_cast<int32_t>(Exp2(static_cast<int32_t>(Log(x) / Log(2.0)) + extra));
}

int32_t ChannelCount(double lo, double ceil, double channels_per_octave) {
  // Dividing by -Log(2.0) makes the quotient negative, so this is 1 + trunc(octaves *
  // channels_per_octave). Floor 80 and ceiling 640 give lo = 72 and log2(704 / 72) * 40 = 131.6,
  // hence 132 channels, the last at about 709 Hz.
  return 1 - static_cast<int32_t>(Log(kBankHighShare * ceil / lo) / -Log(2.0) * channels_per_octave);
}

int32_t ChannelFilterHalfLength(double fc, double fs_d) { return RoundHalfAway((fs_d / fc) * kFilterHalfPeriods); }

// Decimates into w (N values, zeros after m), removes the mean of w[0 .. m-1] and takes S.
void DecimateAndTransform(const double* samples, int32_t n, BandPassAnalysis& a) {
  a.waveform.assign(static_cast<size_t>(a.fft_size), 0.0);
  DecimatePadded(samples, n, a.decimated_length, a.ratio, a.waveform.data());
  double sum = 0.0;
  for (int32_t i = 0; i < a.decimated_length; ++i) sum += a.waveform[static_cast<size_t>(i)];
  const double mean = sum / a.decimated_length;
  // Only the m signal samples are shifted, so the padding stays exactly zero. A remaining offset
  // would form a step where signal and padding meet.
  for (int32_t i = 0; i < a.decimated_length; ++i) a.waveform[static_cast<size_t>(i)] -= mean;
  ScopedRealFftWorkspace fft(a.fft_size);
  std::copy(a.waveform.begin(), a.waveform.end(), fft->waveform);
  fft.Execute();
  // Copied out because the FFT workspace ends with this function, while every channel needs the
  // spectrum.
  a.spectrum.assign(fft->spectrum, fft->spectrum + a.fft_size / 2 + 1);
}

}  // namespace

// 44100 Hz gives 5.51, so ratio 6 and a decimated rate of 7350 Hz. Rates below 4000 Hz give 0,
// which PrepareBandPassAnalysis raises to 1.
int32_t BandPassDecimationRatio(int32_t fs) { return RoundHalfAway(fs / kTargetDecimatedRate); }

BandPassRange ClampBandPassRange(double floor, double ceiling, double fs_d) {
  const double nyquist = fs_d / 2.0;
  if (!(floor >= kMinF0Floor)) floor = kMinF0Floor;  // also NaN, 0, negative and denormal floors
  if (!(floor <= nyquist)) floor = std::max(kMinF0Floor, nyquist);
  if (!(ceiling <= nyquist)) ceiling = nyquist;       // also NaN and infinite ceilings
  // Runs last so that the floor wins: at fs_d = 10 the ceiling is first cut to 5, then raised to
  // the floor of 8.
  if (!(ceiling >= floor)) ceiling = floor;
  return {floor, ceiling};
}

BandPassAnalysis PrepareBandPassAnalysis(const double* samples, int32_t n, int32_t fs, int32_t ratio, double floor,
                                         double ceil, double channels_per_octave) {
  BandPassAnalysis a;
  // The limited ratio must be fixed first, since the decimated rate, the F0 limits and the length
  // all derive from it.
  a.ratio = std::max(std::min(ratio, kMaxDecimationRatio), 1);
  a.fs_d = static_cast<double>(fs) / a.ratio;
  const BandPassRange range = ClampBandPassRange(floor, ceil, a.fs_d);
  a.floor = range.floor;
  a.ceiling = range.ceiling;
  const double lo = kBankLowShare * a.floor;
  a.channel_count = ChannelCount(lo, a.ceiling, channels_per_octave);
  a.channel_frequency.resize(static_cast<size_t>(a.channel_count));
  for (int32_t i = 0; i < a.channel_count; ++i)
    a.channel_frequency[static_cast<size_t>(i)] = lo * Exp2((i + 1) / channels_per_octave);

  // Multiplying by a double keeps n * 1000 from overflowing int32_t. 44100 samples at 44100 Hz
  // give 1001 frames, at 0 to 1000 ms inclusive.
  a.frames = 1 - static_cast<int32_t>((n * -kMsPerSecond) / fs);
  a.frame_time.resize(static_cast<size_t>(a.frames));
  for (int32_t i = 0; i < a.frames; ++i) a.frame_time[static_cast<size_t>(i)] = i / kGridFrameRate;

  a.decimated_length = static_cast<int32_t>(std::ceil(static_cast<double>(n) / a.ratio));
  a.too_short = n <= 0 || a.decimated_length < kMinDecimatedSamples;
  if (a.too_short) return a;
  const double cf0 = a.channel_frequency[0];
  // Channel 0 has the lowest frequency and so the longest filter; a size that fits it fits all.
  // The product of spectra is a circular convolution, and this room keeps its end from wrapping
  // onto the start. The half length is truncated here but rounded in ChannelFilterHalfLength, a
  // difference of up to two samples that the margin absorbs.
  const double X = a.decimated_length + 2 * static_cast<int32_t>(2.0 * a.fs_d / cf0) + kFftMarginSamples;
  a.fft_size = PowerOfTwoAbove(X, 1);
  DecimateAndTransform(samples, n, a);
  return a;
}

ChannelFilterWorkspace::ChannelFilterWorkspace(int32_t N) : filter_(N), product_(N) {
  // Makes the initial written_ = 0 true: samples from written_ on are always zero.
  std::fill(filter_->waveform, filter_->waveform + N, 0.0);
}

const double* FilterBandPassChannel(std::span<const ComplexValue> S, int32_t N, double fc, double fs_d,
                                   ChannelFilterWorkspace& workspace) {
  const int32_t half = ChannelFilterHalfLength(fc, fs_d);
  const int32_t L = 2 * half + 1;
  RealFftWorkspace& filter = *workspace.filter();
  double* h = filter.waveform;
  NuttallWindow(L, h);
  // The burst is symmetric about index half, so it delays every frequency by the same half
  // samples.
  for (int32_t j = -half; j <= half; ++j) h[j + half] = h[j + half] * Cos(j * (kTwoPi * fc) / fs_d);
  // Samples past L left over from a longer filter of an earlier channel.
  if (workspace.written() > L) std::fill(h + L, h + workspace.written(), 0.0);
  workspace.written() = L;
  workspace.filter().Execute();

  InverseRealFftWorkspace& product = *workspace.product();
  // A constant positive gain from the transforms does not matter later, because event locations
  // depend on ratios of samples.
  MultiplySpectra(filter.spectrum, S.data(), product.spectrum, N / 2 + 1);
  workspace.product().Execute();
  // Delay compensation: the burst is centred on index half; reading from half + 1 on leaves the
  // channel one decimated sample ahead of w, as the frame times of the bank expect.
  return product.waveform + half + 1;
}

void EstimateChannelF0(const EventIntervals& events, const double* times, int32_t F, double fc, double floor,
                       double ceil, double* out) {
  const IntervalTrack* tracks[4] = {&events.falling_crossings, &events.rising_crossings, &events.peaks, &events.dips};
  for (const IntervalTrack* track : tracks) {
    // The reader interpolates between two neighbouring intervals and would index outside a track
    // with fewer than two, so this check must precede it.
    if (track->count < kMinChannelEvents) {
      std::fill(out, out + F, 0.0);
      return;
    }
  }
  // Its cursors only move forwards, so times must not decrease and each channel needs a fresh
  // reader.
  EventFrequencyReader reader(events);
  for (int32_t i = 0; i < F; ++i) {
    double r[4];
    reader.At(times[i], r);
    const double t = (r[0] + r[1] + r[2] + r[3]) * 0.25;
    // Before the first and after the last interval the reader extrapolates, which can give wild
    // values; this test drops those that leave the band. For fc = 100, means from 90 to 110 Hz
    // pass if they also lie within floor and ceiling.
    const bool outside = t > kChannelReadingHigh * fc || t < kChannelReadingLow * fc || t > ceil || t < floor;
    out[i] = outside ? 0.0 : t;
  }
}

void MeasureChannels(const BandPassAnalysis& a, const std::function<void(int32_t, const double*)>& use) {
  const int32_t nc = a.channel_count, F = a.frames, m = a.decimated_length;
  ChannelFilterWorkspace filter(a.fft_size);
  EventIntervals events;
  std::vector<double> readings(static_cast<size_t>(std::max(F, 0)));
  for (int32_t i = 0; i < nc; ++i) {
    const double fc = a.channel_frequency[static_cast<size_t>(i)];
    const double* channel = FilterBandPassChannel(a.spectrum, a.fft_size, fc, a.fs_d, filter);
    MeasureEventIntervals(channel, m, a.fs_d, events);
    EstimateChannelF0(events, a.frame_time.data(), F, fc, a.floor, a.ceiling, readings.data());
    use(i, readings.data());
    // Integer division keeps this below 30: channel 131 of 132 reports 29.
    ReportAnalysisProgress(kChannelStagePercent * i / nc);
  }
}

RowArray EstimateChannelF0Table(const BandPassAnalysis& a) {
  RowArray table(a.channel_count, a.frames);
  MeasureChannels(a, [&table, F = a.frames](int32_t i, const double* readings) {
    // The readings buffer is overwritten by the next channel, so the row needs its own copy.
    std::copy(readings, readings + F, table.row(i));
  });
  return table;
}

void RefineCandidateTable(const BandPassAnalysis& a, CandidateTable& table) {
  CandidateRefinementWorkspace workspace;
  // Limited to the m signal samples, leaving out the zero padding.
  const std::span<const double> w(a.waveform.data(), static_cast<size_t>(a.decimated_length));
  for (int32_t i = 0; i < a.frames; ++i) {
    double* f0 = table.candidate_f0.row(i);
    double* score = table.candidate_score.row(i);
    const double t = a.frame_time[static_cast<size_t>(i)];
    for (int32_t j = 0; j < table.slots_used; ++j)
      RefineCandidate(w, f0[j], score[j], a.fs_d, t, a.floor, a.ceiling, workspace);
    // The 64-bit product matters beyond about 53.6 million frames, where 40 * i would overflow
    // int32_t.
    ReportAnalysisProgress(kChannelStagePercent +
                           static_cast<int32_t>(int64_t{kFrameStagePercent} * i / a.frames));
  }
}

void EstimateF0BandPassGrid(const double* samples, int32_t n, int32_t fs, int32_t ratio, double floor, double ceil,
                            double channels_per_octave, double* time_out, double* f0_out) {
  const BandPassAnalysis a = PrepareBandPassAnalysis(samples, n, fs, ratio, floor, ceil, channels_per_octave);
  std::copy(a.frame_time.begin(), a.frame_time.end(), time_out);
  // SmoothContour writes voiced frames only, so the unvoiced ones keep this 0, as does the whole
  // contour of a segment that is too short.
  std::fill(f0_out, f0_out + a.frames, 0.0);
  if (a.too_short) return;

  CandidateTable table;
  InitCandidateTable(a.frames, CandidateSlotCapacity(a.channel_count), table);
  CandidateCollector collector(a.channel_count, a.frames, table.slot_capacity, table);
  MeasureChannels(a, [&collector](int32_t i, const double* readings) { collector.AddChannel(i, readings); });
  // Finish must wait until MeasureChannels has delivered the last channel.
  AddNeighbourCandidates(a.frames, collector.Finish(), table);
  RefineCandidateTable(a, table);
  PruneIsolatedCandidates(a.frames, table.slots_used, table);
  const std::vector<double> raw = AssembleBandPassContour(table, a.frames, table.slots_used);
  SmoothContour(raw, std::span<double>(f0_out, static_cast<size_t>(a.frames)));
}

void EstimateF0BandPassBank(const double* samples, int32_t n, F0Contour& contour) {
  const double period = contour.frame_period_ms;
  const int32_t fs = contour.sample_rate;
  n = std::max(n, 0);
  // No rate or period to place frames by: an empty contour rather than a division by zero.
  contour.frame_count = fs > 0 && period > 0.0 ? ContourFrameCount(n, fs, period) : 0;
  contour.f0.assign(static_cast<size_t>(contour.frame_count), 0.0);
  contour.time_axis.assign(static_cast<size_t>(contour.frame_count), 0.0);
  if (contour.frame_count == 0) return;
  const int32_t ratio = BandPassDecimationRatio(fs);
  // The grid writes its own frame count straight into the contour's arrays, so ContourFrameCount
  // must give that same count at this period.
  if (period == kGridPeriodMs) {
    EstimateF0BandPassGrid(samples, n, fs, ratio, contour.f0_floor, contour.f0_ceiling, kChannelsPerOctave,
                           contour.time_axis.data(), contour.f0.data());
    return;
  }
  // Must stay the same expression as the frame count in PrepareBandPassAnalysis, which decides how
  // many values are written into these arrays.
  const int32_t G = 1 - static_cast<int32_t>((n * -kMsPerSecond) / fs);
  std::vector<double> grid_time(static_cast<size_t>(G)), grid_f0(static_cast<size_t>(G));
  EstimateF0BandPassGrid(samples, n, fs, ratio, contour.f0_floor, contour.f0_ceiling, kChannelsPerOctave,
                         grid_time.data(), grid_f0.data());
  for (int32_t j = 0; j < contour.frame_count; ++j) {
    const double time = j * period / kMsPerSecond;
    contour.time_axis[static_cast<size_t>(j)] = time;
    // Takes the nearest frame instead of interpolating, which would blend voiced values with the 0
    // of unvoiced frames. The limit covers rounding past the end: with G = 11, a time of 10.6 ms
    // rounds to 11 and is held at 10.
    const int32_t k = std::min(RoundHalfAway(time * kMsPerSecond), G - 1);
    contour.f0[static_cast<size_t>(j)] = grid_f0[static_cast<size_t>(k)];
  }
}

}  // namespace quenra3
