// Spectral envelope estimation: one smoothed power spectrum per frame of a segment.
//
// Stages of one frame (EstimateEnvelopeFrame):
//   1. a unit-energy Hann segment three periods of F0 long around the frame time;
//   2. its power spectrum, with the band below F0 folded back (FoldBelowF0);
//   3. a rectangular smoothing over 2/3 of F0 (SmoothSpectrum) and a noise floor of 2^-52;
//   4. cepstral liftering (ApplyCepstralLifter): a sinc lifter smoothing over one F0 times a
//      cosine lifter raising the quefrencies inside one pitch period.
// The rows are linear power for bins 0 .. fft_size / 2.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/spectral/spectral_frame_operations.h"
#include "dsp/fft.h"

namespace quenra3 {

struct EnvelopeOptions {
  double lifter_coefficient = -0.15;  // coefficient q of the cosine lifter
  double f0_floor = 71.0;             // Hz; the F0 floor the FFT size was chosen for (not read)
  int32_t fft_size = 0;               // power of two; rows hold fft_size / 2 + 1 values
};

// Fills spectrogram[0 .. frame_count-1], each row fft_size / 2 + 1 doubles of linear power.
// Resets the process-wide noise generator first and reports progress after every frame.
void EstimateSpectralEnvelope(const double* samples, int32_t sample_count, int32_t sample_rate,
                              const double* time_axis, const double* f0, int32_t frame_count,
                              const EnvelopeOptions& options, double* const* spectrogram);

// The sinc and cosine lifters of one analysis F0, kept while consecutive frames share it.
struct CepstralLifters {
  double f0 = -1.0;           // Hz; negative until built
  double coefficient = 0.0;   // q
  int32_t sample_rate = 0;
  int32_t fft_size = 0;
  std::vector<double> sinc;    // quefrencies 0 .. N / 2
  std::vector<double> cosine;  // quefrencies 0 .. N / 2
  std::vector<double> arguments;  // the sinc's arguments pi f0 j / fs
};

// The working set of one estimation, created once and reused for every frame.
struct EnvelopeWorkspace {
  explicit EnvelopeWorkspace(int32_t fft_size)
      : forward(fft_size), inverse(fft_size), row(static_cast<size_t>(fft_size)), scratch(fft_size) {}

  ScopedRealFftWorkspace forward;
  ScopedInverseRealFftWorkspace inverse;
  std::vector<double> row;  // N values; entries 0 .. N / 2 hold the frame's envelope
  SpectralScratch scratch;
  CepstralLifters lifters;
};

// The analysis F0 limit of an FFT size: the three-period segment of any F0 above it fits
// into fft_size samples.
double EnvelopeF0Limit(int32_t sample_rate, int32_t fft_size);

// One frame at analysis F0 f (Hz) and time t (s) into workspace.row[0 .. N / 2].
void EstimateEnvelopeFrame(std::span<const double> samples, int32_t fs, int32_t fft_size,
                           EnvelopeWorkspace& workspace, double f, double t, double lifter_coefficient);

// Takes the floored power spectrum in forward waveform bins 0 .. N / 2 and writes its liftered
// version to workspace.row[0 .. N / 2]. Both FFT workspaces are used as scratch.
void ApplyCepstralLifter(int32_t fs, int32_t fft_size, EnvelopeWorkspace& workspace, double f,
                         double lifter_coefficient);

}  // namespace quenra3
