// Frame operations shared by the envelope and aperiodicity estimators:
// - pitch-synchronous windowed segments around an analysis instant (with a tiny noise floor
//   and a mean correction that makes every segment sum to zero),
// - folding of the band below F0 of a half spectrum,
// - rectangular smoothing of a half spectrum over a width in hertz (O(N) by a cumulative
//   integral),
// - linear interpolation of uniformly sampled data.
//
// Half spectra hold N / 2 + 1 values for an FFT size N; bin k lies at k * fs / N Hz.
// The segment operations draw one value of the process-wide Gaussian noise generator per
// written sample, in index order; they never reset it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quenra3 {

// 1 = Hann; any other value gives the Blackman window.
enum WindowKind : int32_t { HannWindow = 1, BlackmanWindow = 2 };

// Temporaries of the frame operations, kept by the caller so that the per-frame loops do not
// allocate. Sized for an FFT size at construction; grows on demand if a larger one is used.
struct SpectralScratch {
  SpectralScratch() = default;
  explicit SpectralScratch(int32_t fft_size);

  std::vector<double> window;    // segment window, 2H + 1 values
  // What the window holds, so that consecutive segments of the same shape reuse it.
  struct WindowKey {
    int32_t shape = -1;  // WindowKind, or 0 for the normalised Hann window; -1 when empty
    int32_t sample_rate = 0;
    double f0 = 0.0;
    double periods = 0.0;
    bool operator==(const WindowKey&) const = default;
  } window_key;
  double window_sum = 0.0;       // sum of the window's 2H + 1 values in index order
  // cos(theta_m), theta_m = 2 m / periods / fs * pi * f0, for m = 0 .. count - 1: the phases
  // of the Hann and Blackman segment windows of one f0 and period count, which share them.
  // The Blackman window's second term at offset n takes theta_2n = 2 theta_n (doubling is
  // exact in every step of the phase), kept apart for n = 0 .. H.
  struct SegmentCosines {
    int32_t sample_rate = 0;
    double f0 = 0.0;
    double periods = 0.0;
    int32_t count = 0;
    std::vector<double> values;
    int32_t doubled_count = 0;
    std::vector<double> doubled;  // cos(theta_2n) for n = 0 .. doubled_count - 1
  } cosines;
  std::vector<double> noise;     // the segment's noise values, drawn before they are used
  std::vector<double> extended;  // mirrored spectrum, then its cumulative integral
  // Grid positions of the lower and upper edges of every bin's smoothing band, kept for the
  // two most recent smoothing widths (they depend only on the key).
  struct SmoothingEdges {
    int32_t sample_rate = 0;
    int32_t fft_size = 0;  // 0 while empty
    double width_hz = 0.0;
    std::vector<double> lower;
    std::vector<double> upper;
  } smoothing_edges[2];
  int32_t next_smoothing_edges = 0;  // the slot a new width replaces
  std::vector<double> folded;    // values mirrored at F0 before they are added
};

// Writes out[0 .. 2H], H = RoundHalfAway(1.5 * fs / f0): three periods of f0 around t,
// Hann-windowed with a unit-energy window. Returns 2H + 1. With further_draws > 0 it draws
// that many values more after the segment's in the same run, left in scratch.noise[2H + 1 ..].
int32_t ExtractNormalizedHannSegment(std::span<const double> samples, int32_t fs, double f0, double t,
                                     std::span<double> out, SpectralScratch& scratch, int32_t further_draws = 0);

// Writes out[0 .. 2H], H = RoundHalfAway(fs * periods / f0 * 0.5): the given number of periods
// of f0 around t under an unnormalised Hann or Blackman window. Returns 2H + 1.
int32_t ExtractWindowedSegment(std::span<const double> samples, int32_t fs, WindowKind kind, std::span<double> out,
                               double f0, double t, double periods, SpectralScratch& scratch);

// One segment of ExtractWindowedSegments.
struct SegmentRequest {
  WindowKind kind;
  double t;                  // s
  SpectralScratch* scratch;  // keeps the window of this kind; requests may share one
  double* out;               // room for 2H + 1 values
  int32_t length = 0;        // set to 2H + 1
};

// The segments ExtractWindowedSegment gives for the requests one after another, all of f0 and
// periods: the same values and the same draws. The noise of all of them is drawn in one run,
// and the sums of the segments and of the windows built for them advance together.
void ExtractWindowedSegments(std::span<const double> samples, int32_t fs, double f0, double periods,
                             std::span<SegmentRequest> requests, std::vector<double>& noise);

// Adds to every bin at or below f0 the power mirrored at f0 (bins 0 .. trunc(N * f0 / fs)).
// spectrum holds at least N / 2 + 1 values. An f0 above fs / 2 folds as if it were fs / 2, so
// the fold never reads beyond the half spectrum.
void FoldBelowF0(std::span<double> spectrum, int32_t fs, int32_t fft_size, double f0, SpectralScratch& scratch);

// Rectangular moving average of width_hz centred on every bin, written to output bins
// 0 .. N / 2. input and output may be the same array. A width too wide for its mirrored
// margin to stay inside the half spectrum is limited to the widest one that does.
void SmoothSpectrum(std::span<const double> input, int32_t fs, int32_t fft_size, std::span<double> output,
                    double width_hz, SpectralScratch& scratch);

// y sampled at x0 + j * dx (j = 0 .. y.size() - 1), evaluated at one position x by the
// truncated grid index and its fraction, without clamping: the caller keeps the index inside.
inline double InterpolateUniformAt(std::span<const double> y, double x0, double dx, double x);

// The same evaluation from the grid position (x - x0) / dx already formed.
inline double InterpolateUniformAtPosition(std::span<const double> y, double position) {
  const int32_t j = static_cast<int32_t>(position);
  const double fraction = position - j;
  const size_t index = static_cast<size_t>(j);
  const double difference = index + 1 < y.size() ? y[index + 1] - y[index] : 0.0;
  return y[index] + difference * fraction;
}

inline double InterpolateUniformAt(std::span<const double> y, double x0, double dx, double x) {
  return InterpolateUniformAtPosition(y, (x - x0) / dx);
}

// out[0 .. n-1] = n successive GaussianNoise() values, in order, leaving the generator where
// n single draws leave it. The generator is linear over the bits of its state, so a long run
// is split into four consecutive blocks whose start states are reached by precomputed jumps
// and drawn side by side in vector lanes; the values are exactly those of the single draws.
void DrawGaussianNoise(double* out, int32_t n);

// out[i] = InterpolateUniformAt(y, x0, dx, xq[i]) for every query.
void InterpolateUniform(std::span<const double> y, std::span<const double> xq, std::span<double> out, double x0,
                        double dx);

}  // namespace quenra3
