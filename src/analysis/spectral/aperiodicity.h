// Band aperiodicity estimation with the low-band gate.
//
// Every row starts at kDefaultAperiodicity. A frame is analysed when it has an F0 and its
// low-band ratio (the share of its 100 .. 7900 Hz power below about 4000 Hz) exceeds the gate
// threshold; its band values (dB, one per 3000 Hz band, EstimateBandAperiodicity) are joined
// with -60 dB at 0 Hz and -1e-12 dB at fs / 2, interpolated linearly over the output bins and
// converted to amplitude ratios.
//
// Noise order: all gate segments first (ComputeLowBandRatios), then frame by frame the three
// segments of the band analysis.
#pragma once

#include <cstdint>
#include <span>

#include "analysis/spectral/spectral_frame_operations.h"
#include "dsp/fft.h"

namespace quenra3 {

struct AperiodicityOptions {
  double gate_threshold = 0.3;  // low-band ratio at or below which a frame keeps the default row
};

inline constexpr double kDefaultAperiodicity = 0.999999999999;

// Fills aperiodicity[0 .. frame_count-1], each row fft_size / 2 + 1 amplitude ratios in (0, 1].
// Resets the process-wide noise generator first and reports progress before every frame.
// A frame whose F0 is not a number keeps the default row.
void EstimateAperiodicity(const double* samples, int32_t sample_count, int32_t sample_rate, const double* time_axis,
                          const double* f0, int32_t frame_count, int32_t fft_size, const AperiodicityOptions& options,
                          double* const* aperiodicity);

// FFT size of the band analysis: 4096 at 32000 .. 48000 Hz, 2048 at 16000 .. 24000 Hz.
int32_t AperiodicityFftSize(int32_t sample_rate);
// FFT size of the low-band gate: 4096 at 44100 and 48000 Hz.
int32_t LowBandGateFftSize(int32_t sample_rate);
// Number of 3000 Hz bands: trunc(min(15000, fs / 2 - 3000) / 3000), 0 below 12000 Hz.
int32_t AperiodicityBandCount(int32_t sample_rate);
// Length of the band window: 1 + 2 * trunc(3000 * N_a / fs), 557 at 44100 Hz.
int32_t BandWindowLength(int32_t sample_rate, int32_t analysis_fft_size);

// Bin limits of the gate's sums; mid and high are bounded at the Nyquist bin.
struct LowBandGateBins {
  int32_t low;   // sums start above this bin (100 Hz)
  int32_t mid;   // upper end of the low band (4000 Hz)
  int32_t high;  // upper end of the whole band (7900 Hz)
};
LowBandGateBins ComputeLowBandGateBins(int32_t sample_rate, int32_t gate_fft_size);

// ratios[j] = 0 for an F0 of 0 (or not a number), otherwise LowBandRatio at max(f0[j], 40).
void ComputeLowBandRatios(std::span<const double> samples, int32_t fs, std::span<const double> f0,
                          std::span<const double> time_axis, std::span<double> ratios);

// Power from bin low + 1 to bin mid divided by the power from bin low + 1 to bin high of a
// three-period Blackman segment of F0 f (Hz) at t (s).
double LowBandRatio(std::span<const double> samples, int32_t fs, int32_t gate_fft_size, const LowBandGateBins& bins,
                    RealFftWorkspace& workspace, double f, double t, SpectralScratch& scratch);

}  // namespace quenra3
