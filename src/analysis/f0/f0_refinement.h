// Refinement of one frame's F0 estimate from the instantaneous frequencies of its harmonics.
//
// A Blackman-windowed segment three estimated periods long, centred on the frame, is measured
// with MeasureInstantaneousSpectra. A first pass combines the two lowest harmonics, a second
// pass the first six around the first result; a move of more than 20 % is rejected.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/f0/instantaneous_spectra.h"

namespace quenra3 {

// Estimates outside (kRefinementFloorHz, fs / kRefinementCeilingDivisor] are unvoiced.
constexpr double kRefinementFloorHz = 40.0;
constexpr double kRefinementCeilingDivisor = 12.0;

// Segment geometry of the refinement of f (Hz) at fs (Hz).
struct RefinementGeometry {
  int32_t half = 0;      // samples on each side of the centre
  int32_t length = 0;    // L = 2 * half + 1 samples
  double duration = 0;   // (2 * half + 1) / fs seconds
  int32_t fft_size = 0;  // between two and four times L
};
RefinementGeometry ComputeRefinementGeometry(int32_t fs, double f);

// Amplitude-weighted harmonic frequency of the first `harmonics` harmonics of f read from the
// power and cross spectra (fft_size / 2 + 1 bins): sum A_h IF_h / (sum h A_h + 1e-12), bins
// clamped to fft_size / 2.
double WeightedHarmonicFrequency(const double* power, const double* cross, int32_t fft_size, int32_t fs,
                                 int32_t harmonics, double f);

// Buffers and FFT plans reused by every frame of a contour.
class F0RefinementWorkspace {
 public:
  InstantaneousSpectraWorkspace* spectra() { return spectra_.get(); }
  std::vector<int32_t> positions;

 private:
  InstantaneousSpectraWorkspaceOwner spectra_;
};

// Refined F0 of the estimate f (Hz) at time t (s) of x[0 .. n-1] at fs Hz; 0 when f <= 40 Hz
// or f > fs / 12; f itself when the refinement would move it by more than 20 %.
double RefineF0(const double* x, int32_t n, int32_t fs, double f, double t,
                InstantaneousSpectraWorkspace* workspace = nullptr);
double RefineF0(const double* x, int32_t n, int32_t fs, double f, double t, F0RefinementWorkspace& workspace);

// Refines every frame of a contour (time in s, f0 in Hz, frames values each) from the
// unrefined values; the results replace f0 only after the last frame.
void RefineContour(const double* x, int32_t n, int32_t fs, const double* time, double* f0, int32_t frames);

}  // namespace quenra3
