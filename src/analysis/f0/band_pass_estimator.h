// The default F0 estimator: a band-pass filter bank on a 1 ms grid.
//
// Processing stages of EstimateF0BandPassGrid:
// 1. Preparation (PrepareBandPassAnalysis): clamp the F0 range to what the bank can handle,
//    decimate the segment to about 8 kHz, remove its mean, and take its spectrum once.
// 2. Channel stage (MeasureChannels): for each of the kChannelsPerOctave-per-octave
//    channels from just above 0.9 floor to just above 1.1 ceiling, filter the signal with a
//    Nuttall-shaped cosine burst in the frequency domain (FilterBandPassChannel), measure its
//    event intervals and read per frame the F0 the channel indicates (EstimateChannelF0).
//    Reports progress 0 .. 30 %.
// 3. Candidates (band_pass_candidates.h): CandidateCollector takes each channel's readings as
//    the channel stage gives them (CollectCandidates is its form for a whole table), then
//    AddNeighbourCandidates; then
//    the frame stage (RefineCandidateTable) refines and scores every used slot of every frame,
//    reporting progress 30 .. 70 %; then PruneIsolatedCandidates.
// 4. Contour (band_pass_contour.h): AssembleBandPassContour, then SmoothContour.
//
// Calling sequence:
//   EstimateF0BandPassBank(samples, n, contour)
//     -> EstimateF0BandPassGrid(samples, n, fs, ratio, floor, ceil, 40, times, f0)
//          PrepareBandPassAnalysis -> MeasureChannels into a CandidateCollector
//          -> AddNeighbourCandidates -> RefineCandidateTable -> PruneIsolatedCandidates
//          -> AssembleBandPassContour -> SmoothContour
//     -> nearest 1 ms frame for every frame of the contour's period.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "analysis/f0/band_pass_candidates.h"
#include "analysis/f0/event_intervals.h"
#include "analysis/f0/f0_contour.h"
#include "dsp/fft.h"
#include "dsp/row_array.h"

namespace quenra3 {

constexpr double kChannelsPerOctave = 40.0;
constexpr double kTargetDecimatedRate = 8000.0;  // Hz
constexpr int32_t kMaxDecimationRatio = 12;
constexpr double kBankLowShare = 0.9;           // of the floor: the bank starts just above
constexpr double kBankHighShare = 1.1;          // of the ceiling: the bank ends just above
constexpr double kChannelReadingLow = 0.9;      // of the channel frequency: lowest reading kept
constexpr double kChannelReadingHigh = 1.1;     // of the channel frequency: highest reading kept
constexpr double kFilterHalfPeriods = 2.0;      // channel filter half length, in periods of fc
constexpr double kGridFrameRate = 1000.0;       // frames per second of the internal grid
constexpr int32_t kMinChannelEvents = 3;        // intervals every event track needs
constexpr int32_t kChannelStagePercent = 30;
constexpr int32_t kFrameStagePercent = 40;
// Lowest F0 floor the bank accepts (Hz): just below note 0 (8.18 Hz), the lowest note of the
// host's scale, so every note range from note 0 up is used as given. Below it the cost has no
// bound: the longest channel filter (4.4 fs_d / floor samples) and the refinement windows of
// low candidates grow as 1 / floor (at 1 Hz an 11 s recording takes eight times as long as
// at 8 Hz).
// Ceilings are limited to half the decimated rate, where no harmonic is left.
constexpr double kMinF0Floor = 8.0;
// Fewest decimated samples the bank can measure: event intervals need two samples.
constexpr int32_t kMinDecimatedSamples = 2;

// RoundHalfAway(fs / 8000.0); EstimateF0BandPassGrid then limits it to 1 .. 12.
int32_t BandPassDecimationRatio(int32_t fs);

// F0 range after clamping: kMinF0Floor <= floor <= ceiling <= fs_d / 2, NaN and infinities
// replaced by the nearest limit (a NaN floor by kMinF0Floor, a NaN ceiling by fs_d / 2).
// Ranges inside these limits are returned unchanged. Below fs_d = 2 kMinF0Floor both become
// kMinF0Floor (no harmonic is then measurable and the contour stays unvoiced).
struct BandPassRange {
  double floor;
  double ceiling;
};
BandPassRange ClampBandPassRange(double floor, double ceiling, double fs_d);

// What the stages share for one estimation.
struct BandPassAnalysis {
  double floor = 0, ceiling = 0;        // Hz, clamped
  int32_t channel_count = 0;            // nc
  std::vector<double> channel_frequency;  // cf[0 .. nc-1], Hz
  int32_t ratio = 1;                    // decimation ratio r
  double fs_d = 0;                      // decimated rate, Hz
  int32_t decimated_length = 0;         // m
  int32_t fft_size = 0;                 // N
  std::vector<double> waveform;         // w: N values, mean-free decimated signal in [0, m)
  std::vector<ComplexValue> spectrum;   // S: bins 0 .. N/2 of w
  int32_t frames = 0;                   // F, 1 ms grid
  std::vector<double> frame_time;       // F values, seconds
  bool too_short = false;               // fewer than kMinDecimatedSamples decimated samples
};

// Stage 1. fs > 0; n >= 0. When the segment has fewer than kMinDecimatedSamples decimated
// samples, too_short is set and only the range, channels and frame grid are filled. Segments
// shorter than the longest channel filter are analysed like any other.
BandPassAnalysis PrepareBandPassAnalysis(const double* samples, int32_t n, int32_t fs, int32_t ratio, double floor,
                                         double ceil, double channels_per_octave);

// FFT plans and buffers of the channel filter, shared by all channels (same size N).
class ChannelFilterWorkspace {
 public:
  explicit ChannelFilterWorkspace(int32_t N);
  ScopedRealFftWorkspace& filter() { return filter_; }
  ScopedInverseRealFftWorkspace& product() { return product_; }
  int32_t& written() { return written_; }

 private:
  ScopedRealFftWorkspace filter_;
  ScopedInverseRealFftWorkspace product_;
  int32_t written_ = 0;  // filter samples that may be non-zero
};

// Filters the signal whose spectrum is S (bins 0 .. N/2) with the channel filter centred at fc
// and returns the delay-compensated channel signal aligned with w: its first m samples are
// those of the m-sample signal, in the workspace until the next channel is filtered.
const double* FilterBandPassChannel(std::span<const ComplexValue> S, int32_t N, double fc, double fs_d,
                                   ChannelFilterWorkspace& workspace);

// Per frame F0 of one channel (0 = no reading) at the F non-decreasing frame times.
void EstimateChannelF0(const EventIntervals& events, const double* times, int32_t F, double fc, double floor,
                       double ceil, double* out);

// Stage 2, channel by channel: calls use(i, readings) with the F readings of channel i (valid
// during the call), for i = 0 .. nc-1 in order. Reports progress.
void MeasureChannels(const BandPassAnalysis& analysis, const std::function<void(int32_t, const double*)>& use);

// Stage 2 as a table: nc rows of F channel readings. Reports progress.
RowArray EstimateChannelF0Table(const BandPassAnalysis& analysis);

// The frame stage: refines every slot below table.slots_used of every frame. Reports progress.
void RefineCandidateTable(const BandPassAnalysis& analysis, CandidateTable& table);

// time_out and f0_out hold F = 1 - trunc((n * -1000.0) / fs) doubles each; fs > 0.
void EstimateF0BandPassGrid(const double* samples, int32_t n, int32_t fs, int32_t ratio, double floor, double ceil,
                            double channels_per_octave, double* time_out, double* f0_out);

// Fills contour.f0, contour.time_axis and contour.frame_count for the n samples of a segment,
// from the contour's frame period, F0 floor and ceiling and sample rate. Reports progress.
void EstimateF0BandPassBank(const double* samples, int32_t n, F0Contour& contour);

}  // namespace quenra3
