// The selectable F0 estimator: a low-pass filter bank on the contour's frame grid.
//
// Stages:
//   1. Geometry: channel cut-offs bf[i] = floor * 2^((i + 1) / cpo), nc = 1 + floor(cpo *
//      log2(ceil / floor)); ratio r, working length m = n / r + 1, FFT size N.
//   2. Signal spectrum: the (decimated) mean-free signal, transformed once and multiplied by
//      the spectrum of HighPassKernel (a unit impulse minus a normalised Hann low-pass of
//      about 40 ms, centred at index 0).
//   3. Channels: FilterLowPassChannel (a Nuttall window two cut-off periods long as
//      low-pass), MeasureEventIntervals, EstimateChannelF0Spread: per frame the mean of the
//      four event frequencies and their spread relative to that mean.
//   4. ChooseBestChannel: per frame the channel with the strictly lowest relative spread.
//   5. FixLowPassContour (low_pass_contour.h) turns the winners into the contour.
//
// Calling sequence (the analysis run): EstimateF0LowPassBank(x, n, fs, 1, time, f0, 5.0, 40.0,
// 800.0, 2.0, 0.2), then RefineContour(x, n, fs, time, f0, F) (f0_refinement.h).
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/f0/event_intervals.h"
#include "dsp/fft.h"

namespace quenra3 {

// Proposal and spread written for a frame whose channel proposes nothing.
constexpr double kNoProposalSpread = 100000.0;
// Guard of the relative spread d / (l + kSpreadGuard), Hz.
constexpr double kSpreadGuard = 1e-12;

// Geometry of one call of the estimator.
struct LowPassBankGeometry {
  int32_t channel_count = 0;         // nc
  std::vector<double> cutoffs;       // bf[0 .. nc-1], Hz
  int32_t ratio = 1;                 // r, 1 .. 12
  double decimated_rate = 0.0;       // fs_d = fs / r, Hz
  int32_t working_length = 0;        // m = n / r + 1
  int32_t high_pass_half_width = 0;  // u = RoundHalfAway(fs_d / 50)
  int32_t longest_half_window = 0;   // k = trunc(fs_d / bf[0] * 0.5 + 1)
  int32_t fft_size = 0;              // N
};
LowPassBankGeometry ComputeLowPassBankGeometry(int32_t n, int32_t fs, int32_t ratio, double floor, double ceil,
                                               double channels_per_octave);

// time_out and f0_out hold F = 1 - trunc((n * -1000.0) / fs / period) doubles each. Every
// entry of both is written; frames the contour fixing leaves alone are unvoiced (0).
void EstimateF0LowPassBank(const double* x, int32_t n, int32_t fs, int32_t ratio, double* time_out, double* f0_out,
                           double period, double floor, double ceil, double channels_per_octave, double threshold);

// Writes the N-point high-pass kernel of length L (odd) into h, centred at index 0.
void HighPassKernel(int32_t L, int32_t N, double* h);

// Forward and inverse transforms of size N shared by every channel of one call.
struct LowPassChannelWorkspace {
  explicit LowPassChannelWorkspace(int32_t N) : forward(N), inverse(N), written(N) {}
  ScopedRealFftWorkspace forward;
  ScopedInverseRealFftWorkspace inverse;
  int32_t written;  // samples of forward's input that may be non-zero
};

// Filters the signal whose spectrum is S (bins 0 .. N/2) with a Nuttall window of 4 * half
// samples and writes the delay-compensated channel signal to out[0 .. m-1] (out has room for
// N doubles). The second form reuses the workspace's plans.
void FilterLowPassChannel(const ComplexValue* S, int32_t N, int32_t m, int32_t half, double* out);
void FilterLowPassChannel(const ComplexValue* S, int32_t N, int32_t m, int32_t half, double* out,
                          LowPassChannelWorkspace& workspace);

// Per frame (times in s, F frames): f0 = the mean l of the four event frequencies when it
// lies in [bf / 2, bf] and [floor, ceil], else 0; spread = their standard deviation (over 3),
// or kNoProposalSpread where f0 is 0. A track with fewer than 3 intervals proposes nothing.
void EstimateChannelF0Spread(const EventIntervals& events, const double* times, int32_t F, double bf, double floor,
                             double ceil, double* f0, double* spread);

// best[j] = the F0 of the channel with the strictly lowest score in frame j (ties keep the
// lower channel); f0 and score are nc rows of F values.
void ChooseBestChannel(const double* const* f0, const double* const* score, int32_t nc, int32_t F, double* best);

}  // namespace quenra3
