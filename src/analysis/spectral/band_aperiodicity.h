// Band aperiodicity of one analysed frame, in decibels per 3000 Hz band.
//
// Stages (EstimateBandAperiodicity):
//   1. PairedGroupDelayNumerator: the group delay numerator Re(conj(X) * FFT(n x)) of two
//      Blackman segments a quarter period before and after the frame time, summed and folded;
//   2. the smoothed power spectrum P of a four-period Hann segment;
//   3. GroupDelayResidual: A / P smoothed over f / 2, minus its own trend smoothed over f;
//   4. BandNoiseRatios: per band, the share of a Nuttall-windowed residual's transform energy
//      outside its K + 1 strongest bins, in dB;
//   5. a correction of (f - 100) / 50 dB, clipped at 0 dB.
// All spectra are half spectra of N_a / 2 + 1 values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/spectral/spectral_frame_operations.h"
#include "dsp/fft.h"

namespace quenra3 {

// Arrays of one estimation, created once and reused for every frame.
struct BandAperiodicityScratch {
  BandAperiodicityScratch() = default;
  explicit BandAperiodicityScratch(int32_t fft_size);

  std::vector<double> numerator;        // A
  std::vector<double> second_numerator; // the numerator at t + d
  std::vector<double> power;            // P
  std::vector<double> residual;         // G
  std::vector<double> trend;            // G smoothed over f
  std::vector<double> band_power;       // transform power of each band, one half spectrum after another
  std::vector<double> peaks;            // each band's K + 1 largest values in ascending order
  std::vector<int32_t> candidates;      // the bins that may hold one band's K + 1 largest values
  std::vector<int64_t> keys;            // their values' bits
  std::vector<int64_t> sorted_keys;     // those ascending
  std::vector<ComplexValue> spectrum;   // X of a group delay numerator
  std::vector<double> segments;         // the frame's three segments, N_a values each
  SpectralScratch frame;        // Blackman segments, folding and smoothing
  SpectralScratch hann_window;  // the Hann segment, so that both windows stay cached
  // The workspace waveform these functions last wrote and the end of what they wrote there:
  // its entries from written_length on are still zero, so a shorter segment clears only up to
  // it. Holds while nothing else writes that waveform between the calls; any other waveform
  // is cleared in full.
  const double* written_waveform = nullptr;
  int32_t written_length = 0;
};

// Writes out[0 .. nb - 1] (dB, at most 0) for the frame at t (s) with F0 f >= 47 Hz.
void EstimateBandAperiodicity(std::span<const double> samples, int32_t fs, int32_t fft_size, int32_t band_count,
                              std::span<const double> nuttall, RealFftWorkspace& workspace, std::span<double> out,
                              double f, double t, BandAperiodicityScratch& scratch);

// Writes A[0 .. N_a / 2]: the numerators at t - f/4 and t + f/4 (in this order), summed and
// folded below f.
void PairedGroupDelayNumerator(std::span<const double> samples, int32_t fs, int32_t fft_size,
                               RealFftWorkspace& workspace, std::span<double> numerator, double f, double t,
                               BandAperiodicityScratch& scratch);

// Writes result[0 .. N_a / 2] = Re(conj(X[k]) * Y[k]), X the transform of a unit-energy
// four-period Blackman segment at t, Y that of the same segment weighted by n + 1.
void GroupDelayNumerator(std::span<const double> samples, int32_t fs, int32_t fft_size, RealFftWorkspace& workspace,
                         std::span<double> result, double f, double t, BandAperiodicityScratch& scratch);

// Writes G[0 .. N_a / 2]: A / P smoothed over f / 2, minus that smoothed again over f.
void GroupDelayResidual(std::span<const double> numerator, std::span<const double> power, int32_t fs,
                        int32_t fft_size, std::span<double> residual, double f, BandAperiodicityScratch& scratch);

// Writes out[0 .. nb - 1]: 10 log10 of the share of each band's transform energy that lies
// outside its K + 1 largest bins.
void BandNoiseRatios(std::span<const double> residual, int32_t fs, int32_t fft_size, int32_t band_count,
                     std::span<const double> nuttall, RealFftWorkspace& workspace, std::span<double> out,
                     BandAperiodicityScratch& scratch);

// 10 log10(s_low / s_all) of one band's transform power (non-negative values): s_low sums all
// but the K + 1 largest values (K = peak_count; of equal values the higher bins count as the
// larger), s_all all of them. s_low sums in bin order, s_all continues it with the K + 1
// largest in ascending order. Sets the K + 1 largest entries of power to 0.
double BandNoiseRatio(std::span<double> power, int32_t peak_count, BandAperiodicityScratch& scratch);

}  // namespace quenra3
