/*
 * Estimates an F0 contour by filtering one high-passed signal spectrum through a bank of low-pass
 * channels and keeping, per frame, the proposal of the channel whose readings agree best. The
 * geometry is computed first, because it fixes the transform size that the signal, the kernel and
 * the channel windows share. The signal spectrum is built once and then only read, while the
 * workspace's buffers are overwritten from one channel to the next. The channels' proposals are
 * kept until the end, since the contour fixing may pick a value that did not win its frame.
 */
#include "analysis/f0/low_pass_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "analysis/f0/decimation.h"
#include "analysis/f0/f0_contour.h"
#include "analysis/f0/low_pass_contour.h"
#include "dsp/spectrum_product.h"
#include "dsp/elementary_functions.h"
#include "dsp/numeric_helpers.h"
#include "dsp/row_array.h"

namespace quenra3 {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr int32_t kMaxRatio = 12;
// The high-pass kernel's Hann low-pass spans 2 * fs_d / kHighPassDivisor + 1 samples (~40 ms).
constexpr double kHighPassDivisor = 50.0;  // 1 / s
// The channel's Nuttall window spans 4 * half samples, half = fs_d / bf * kChannelHalfFactor.
constexpr double kChannelHalfFactor = 0.5;
// Event tracks with fewer intervals than this propose nothing.
constexpr int32_t kMinTrackIntervals = 3;
// A channel accepts readings down to this fraction of its cut-off.
constexpr double kLowestAcceptedFraction = 0.5;

// The channel filter of FilterLowPassChannel; returns the delay-compensated channel signal,
// which stays in the inverse transform's buffer until the next channel.
const double* FilterIntoWorkspace(const ComplexValue* S, int32_t N, int32_t half, LowPassChannelWorkspace& workspace) {
  double* w = workspace.forward->waveform;
  const int32_t length = std::max(4 * half, 0);
  NuttallWindow(4 * half, w);
  // Samples past the window left over from an earlier, longer one, or from the signal.
  if (workspace.written > length) std::fill(w + length, w + workspace.written, 0.0);
  workspace.written = length;
  workspace.forward.Execute();
  // S is only read and the product goes straight into the inverse transform's input, so the next
  // channel can start from the same signal spectrum.
  MultiplySpectra(workspace.forward->spectrum, S, workspace.inverse->spectrum, N / 2 + 1);
  workspace.inverse.Execute();
  // Compensate the window's delay of 2 * half samples.
  return workspace.inverse->waveform + 2 * half;
}

// Stage 2: spectrum of the mean-free (decimated) signal after the high-pass kernel.
std::vector<ComplexValue> HighPassedSpectrum(const double* x, int32_t n, const LowPassBankGeometry& g,
                                             ScopedRealFftWorkspace& fft) {
  const int32_t N = g.fft_size;
  const int32_t m = g.working_length;
  double* b = fft->waveform;
  // With ratio 1 the working length is n + 1 but only n samples are copied, so this clear supplies
  // the last one. It counts as a zero in the mean.
  std::fill(b, b + N, 0.0);
  if (g.ratio == 1) {
    std::copy(x, x + n, b);
  } else if (n > 0) {
    Decimate(x, n, g.ratio, b);
  }
  double sum = 0.0;
  for (int32_t i = 0; i < m; ++i) sum += b[i];
  // The working length is at least 1 even for an empty signal, so the division is defined.
  const double mean = sum / m;
  for (int32_t i = 0; i < m; ++i) b[i] -= mean;
  std::fill(b + m, b + N, 0.0);
  fft.Execute();
  // The kernel is transformed in the same buffers next, so the signal's spectrum has to be copied
  // out first.
  std::vector<ComplexValue> S(fft->spectrum, fft->spectrum + N / 2 + 1);
  HighPassKernel(2 * g.high_pass_half_width + 1, N, b);
  fft.Execute();
  MultiplySpectra(S.data(), fft->spectrum, S.data(), N / 2 + 1);
  return S;
}

// Stage 3 for channel i: its F0 proposals and relative spreads per frame.
void MeasureChannel(const std::vector<ComplexValue>& S, const LowPassBankGeometry& g, int32_t i,
                    const double* times, int32_t F, double floor, double ceil, LowPassChannelWorkspace& workspace,
                    EventIntervals& events, double* f0, double* score) {
  const double bf = g.cutoffs[static_cast<size_t>(i)];
  // Half a cut-off period in samples: at 8000 Hz and a cut-off of 80 Hz, 100 * 0.5 gives 50, hence
  // a window of 200 samples.
  const int32_t half = RoundHalfAway((g.decimated_rate / bf) * kChannelHalfFactor);
  const double* y = FilterIntoWorkspace(S.data(), g.fft_size, half, workspace);
  MeasureEventIntervals(y, g.working_length, g.decimated_rate, events);
  EstimateChannelF0Spread(events, times, F, bf, floor, ceil, f0, score);
  // A spread of 0.5 Hz at 100 Hz scores 0.005. A rejected frame has f0 = 0 and scores about 1e17,
  // so it loses to any accepted reading.
  for (int32_t j = 0; j < F; ++j) score[j] = score[j] / (f0[j] + kSpreadGuard);
}

}  // namespace

LowPassBankGeometry ComputeLowPassBankGeometry(int32_t n, int32_t fs, int32_t ratio, double floor, double ceil,
                                               double channels_per_octave) {
  LowPassBankGeometry g;
  // The quotient is negative and the cast truncates towards zero, so subtracting it adds the whole
  // channels. Floor 40, ceil 800 and 2 channels per octave give 1 + trunc(8.64) = 9, with cut-offs
  // from about 56.6 to 905 Hz.
  g.channel_count = 1 - static_cast<int32_t>(Log(ceil / floor) / -Log(2.0) * channels_per_octave);
  g.cutoffs.resize(static_cast<size_t>(std::max(g.channel_count, 0)));
  for (int32_t i = 0; i < g.channel_count; ++i)
    g.cutoffs[static_cast<size_t>(i)] = floor * Exp2((i + 1) / channels_per_octave);
  g.ratio = std::max(std::min(ratio, kMaxRatio), 1);
  g.decimated_rate = static_cast<double>(fs) / g.ratio;
  g.working_length = std::max(n, 0) / g.ratio + 1;
  g.high_pass_half_width = RoundHalfAway(g.decimated_rate / kHighPassDivisor);
  // The first cut-off is the lowest and so needs the longest window. Adding 1 before truncation
  // keeps this at or above the rounded half length the channel uses.
  if (!g.cutoffs.empty()) g.longest_half_window = static_cast<int32_t>(g.decimated_rate / g.cutoffs[0] * 0.5 + 1.0);
  // Signal, kernel and longest window together must fit in one transform, otherwise the circular
  // convolution would wrap filter tails onto the signal. The size is the next power of two, so X =
  // 1000 gives 1024.
  const double X = ((g.high_pass_half_width + 2 * g.longest_half_window) * 2 + 1) + g.working_length;
  g.fft_size = static_cast<int32_t>(Exp2(static_cast<int32_t>(Log(X) / Log(2.0)) + 1));
  return g;
}

void HighPassKernel(int32_t L, int32_t N, double* h) {
  for (int32_t k = 1; k <= L; ++k) h[k - 1] = 0.5 - 0.5 * Cos(2.0 * kPi * k / (L + 1));
  std::fill(h + L, h + N, 0.0);
  double sum = 0.0;
  for (int32_t i = 0; i < L; ++i) sum += h[i];
  // The low-pass taps now sum to -1, and the unit impulse added at index 0 brings the total to 0,
  // which removes the constant component.
  for (int32_t i = 0; i < L; ++i) h[i] = -h[i] / sum;
  // Centre at index 0: the first ctr taps wrap to the end, the rest move down by ctr.
  const int32_t ctr = (L - 1) / 2;
  // The wrap must come before the shift, which overwrites these taps. For L = 5, taps 0 and 1 go
  // to N - 2 and N - 1, then taps 2 to 4 move to 0 to 2. The shift also reads ctr entries past L
  // and relies on them being zero, so N must be at least L + 2 * ctr.
  for (int32_t i = 0; i < ctr; ++i) h[N - ctr + i] = h[i];
  for (int32_t i = 0; i < L; ++i) h[i] = h[i + ctr];
  h[0] = h[0] + 1.0;
}

void FilterLowPassChannel(const ComplexValue* S, int32_t N, int32_t m, int32_t half, double* out) {
  LowPassChannelWorkspace workspace(N);
  FilterLowPassChannel(S, N, m, half, out, workspace);
}

void FilterLowPassChannel(const ComplexValue* S, int32_t N, int32_t m, int32_t half, double* out,
                          LowPassChannelWorkspace& workspace) {
  // The shifted pointer leaves N - 2 * half readable samples, so m must not exceed that.
  const double* filtered = FilterIntoWorkspace(S, N, half, workspace);
  // out may be the inverse transform's own buffer: the shift reads ahead of where it writes.
  for (int32_t j = 0; j < m; ++j) out[j] = filtered[j];
}

void EstimateChannelF0Spread(const EventIntervals& events, const double* times, int32_t F, double bf, double floor,
                             double ceil, double* f0, double* spread) {
  const bool enough = events.falling_crossings.count >= kMinTrackIntervals &&
                      events.rising_crossings.count >= kMinTrackIntervals &&
                      events.peaks.count >= kMinTrackIntervals && events.dips.count >= kMinTrackIntervals;
  if (!enough) {
    std::fill(f0, f0 + F, 0.0);
    std::fill(spread, spread + F, kNoProposalSpread);
    return;
  }
  EventFrequencyReader reader(events);
  for (int32_t j = 0; j < F; ++j) {
    double a[4];
    reader.At(times[j], a);
    const double l = (((a[0] + a[1]) + a[2]) + a[3]) * 0.25;
    const double d0 = a[0] - l, d1 = a[1] - l, d2 = a[2] - l, d3 = a[3] - l;
    // Divides by 3, one less than the four readings: 98, 100, 102 and 100 Hz have mean 100 and
    // spread sqrt(8 / 3), about 1.63 Hz.
    spread[j] = std::sqrt((((d0 * d0 + d1 * d1) + d2 * d2) + d3 * d3) / 3.0);
    if (l > bf || l < kLowestAcceptedFraction * bf || l > ceil || l < floor) {
      f0[j] = 0.0;
      spread[j] = kNoProposalSpread;
    } else {
      f0[j] = l;
    }
  }
}

void ChooseBestChannel(const double* const* f0, const double* const* score, int32_t nc, int32_t F, double* best) {
  for (int32_t j = 0; j < F; ++j) {
    // Channel 0 is read unconditionally, so nc must be at least 1. Where no channel proposes
    // anything the scores tie and its 0 stays.
    double best_f0 = f0[0][j];
    double best_score = score[0][j];
    for (int32_t i = 1; i < nc; ++i)
      if (score[i][j] < best_score) {
        best_f0 = f0[i][j];
        best_score = score[i][j];
      }
    best[j] = best_f0;
  }
}

void EstimateF0LowPassBank(const double* x, int32_t n, int32_t fs, int32_t ratio, double* time_out, double* f0_out,
                           double period, double floor, double ceil, double channels_per_octave, double threshold) {
  const int32_t F = ContourFrameCount(n, fs, period);
  // Both outputs are filled before anything can return: without channels, or with too few frames
  // for the contour fixing, these zeros are the result.
  for (int32_t j = 0; j < F; ++j) {
    time_out[j] = j * period / 1000.0;
    f0_out[j] = 0.0;
  }
  const LowPassBankGeometry g = ComputeLowPassBankGeometry(n, fs, ratio, floor, ceil, channels_per_octave);
  if (g.channel_count < 1) return;
  LowPassChannelWorkspace workspace(g.fft_size);
  // This leaves the kernel's samples in the forward buffer. The workspace starts with all N
  // samples marked as written, so the first channel clears what its window does not cover.
  const std::vector<ComplexValue> S = HighPassedSpectrum(x, n, g, workspace.forward);
  RowArray channel_f0(g.channel_count, F);
  RowArray channel_score(g.channel_count, F);
  EventIntervals events;
  for (int32_t i = 0; i < g.channel_count; ++i)
    MeasureChannel(S, g, i, time_out, F, floor, ceil, workspace, events, channel_f0.row(i), channel_score.row(i));
  std::vector<double> best(static_cast<size_t>(F));
  ChooseBestChannel(channel_f0.row_pointers(), channel_score.row_pointers(), g.channel_count, F, best.data());
  FixLowPassContour(channel_f0.row_pointers(), best.data(), F, f0_out, period, floor, threshold, g.channel_count);
}

}  // namespace quenra3
