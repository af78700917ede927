/*
 * Sharpens a rough F0 estimate from the instantaneous frequencies of its harmonics. An estimate is
 * range-checked, turned into a segment length and FFT size, and measured once; both passes then
 * read the same spectra, so the second needs no new transform. Both RefineF0 overloads end in
 * RefineWithBuffers and differ only in who owns the buffers. RefineContour shares one workspace
 * across its frames.
 */
#include "analysis/f0/f0_refinement.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "dsp/elementary_functions.h"
#include "dsp/numeric_helpers.h"

namespace quenra3 {
namespace {

constexpr double kPi = 3.141592653589793;
// The segment spans this many estimated periods.
constexpr double kSegmentPeriods = 1.5;  // periods on each side of the centre
constexpr int32_t kFirstPassHarmonics = 2;
constexpr int32_t kSecondPassHarmonics = 6;
// The first pass may at most double the estimate.
constexpr double kFirstPassLimit = 2.0;
// Largest accepted relative move of the estimate.
constexpr double kMaxRelativeMove = 0.2;
constexpr double kAmplitudeGuard = 1e-12;

// At 48000 Hz this accepts 40 < f <= 4000. The upper limit keeps the sixth harmonic of f at or
// below fs / 2.
bool IsRefinable(int32_t fs, double f) { return !(f <= kRefinementFloorHz || f > fs / kRefinementCeilingDivisor); }

// p[k] = RoundHalfAway((t + o_k) * fs), o_k = (k - half) / fs, each rounded separately.
void FillSegmentPositions(int32_t fs, double t, const RefinementGeometry& g, int32_t* positions) {
  for (int32_t k = 0; k < g.length; ++k) {
    const double offset = static_cast<double>(k - g.half) / fs;
    positions[k] = RoundHalfAway((t + offset) * fs);
  }
}

// sum A_h IF_h / (sum h A_h + 1e-12) over the first `harmonics` harmonics of f, reading the
// power and cross term of a bin through read(bin, power, cross).
template <class ReadBin>
double WeightedHarmonicFrequencyOf(const ReadBin& read, int32_t fft_size, int32_t fs, int32_t harmonics, double f) {
  double weighted = 0.0;
  double amplitude = 0.0;
  for (int32_t h = 1; h <= harmonics; ++h) {
    // The first pass can return up to twice f, so in the second a sixth harmonic may lie above fs
    // / 2 and its bin needs the clamp.
    const int32_t bin = std::min(RoundHalfAway(h * (fft_size * f / fs)), fft_size / 2);
    double p = 0.0, q = 0.0;
    read(bin, p, q);
    const double frequency = p == 0.0 ? 0.0 : q / p * fs * 0.5 / kPi + static_cast<double>(bin) * fs / fft_size;
    const double a = std::sqrt(p);
    weighted += a * frequency;
    // IF_h lies near h times F0, so the factor h makes the quotient F0 itself: amplitudes 3 and 1
    // at 200 and 400 Hz give 1000 / 5 = 200.
    amplitude += h * a;
  }
  return weighted / (amplitude + kAmplitudeGuard);
}

// First pass around f, second pass around its result; 0 when the first pass fails.
double TwoPassHarmonicFrequency(const SegmentSpectra& spectra, int32_t fft_size, int32_t fs, double f) {
  const auto read = [&spectra](int32_t bin, double& p, double& q) {
    p = spectra.Power(bin);
    q = spectra.Cross(bin);
  };
  const double g = WeightedHarmonicFrequencyOf(read, fft_size, fs, kFirstPassHarmonics, f);
  // This 0 does not make the frame unvoiced: RefineWithBuffers sees a move of 100 % and keeps f.
  // Silence ends here too, since the guard turns 0 / 0 into 0.
  if (g <= 0.0 || g > kFirstPassLimit * f) return 0.0;
  return WeightedHarmonicFrequencyOf(read, fft_size, fs, kSecondPassHarmonics, g);
}

double RefineWithBuffers(const double* x, int32_t n, int32_t fs, double f, double t,
                         InstantaneousSpectraWorkspace& spectra, std::vector<int32_t>& positions) {
  // Must precede the geometry, which divides by f; an unvoiced 0 leaves here.
  if (!IsRefinable(fs, f)) return 0.0;
  const RefinementGeometry g = ComputeRefinementGeometry(fs, f);
  positions.resize(static_cast<size_t>(g.length));
  FillSegmentPositions(fs, t, g, positions.data());
  const SegmentSpectra measured =
      MeasureSegmentSpectra(x, n, fs, positions.data(), g.length, t, g.duration, g.fft_size, spectra);
  const double r = TwoPassHarmonicFrequency(measured, g.fft_size, fs, f);
  if (std::fabs(r - f) > kMaxRelativeMove * f) return f;
  return r;
}

}  // namespace

RefinementGeometry ComputeRefinementGeometry(int32_t fs, double f) {
  RefinementGeometry g;
  g.half = static_cast<int32_t>(fs * kSegmentPeriods / f + 1.0);
  g.length = 2 * g.half + 1;
  g.duration = (2 * g.half + 1.0) / fs;
  // The exponent is floor(log2 L) + 2: at 48000 Hz and f = 100, half = 721 and L = 1443, giving 10
  // + 2 and a size of 4096.
  g.fft_size = static_cast<int32_t>(
      Exp2(static_cast<int32_t>(Log(2 * g.half + 1.0) / Log(2.0)) + 2));
  return g;
}

double WeightedHarmonicFrequency(const double* power, const double* cross, int32_t fft_size, int32_t fs,
                                 int32_t harmonics, double f) {
  const auto read = [power, cross](int32_t bin, double& p, double& q) {
    p = power[bin];
    q = cross[bin];
  };
  return WeightedHarmonicFrequencyOf(read, fft_size, fs, harmonics, f);
}

double RefineF0(const double* x, int32_t n, int32_t fs, double f, double t, InstantaneousSpectraWorkspace* workspace) {
  std::vector<int32_t> positions;
  // The workspace recognises a repeated segment by the address of x, not by its samples, so these
  // must not change while it is reused.
  if (workspace != nullptr) return RefineWithBuffers(x, n, fs, f, t, *workspace, positions);
  InstantaneousSpectraWorkspaceOwner owner;
  return RefineWithBuffers(x, n, fs, f, t, *owner.get(), positions);
}

double RefineF0(const double* x, int32_t n, int32_t fs, double f, double t, F0RefinementWorkspace& workspace) {
  return RefineWithBuffers(x, n, fs, f, t, *workspace.spectra(), workspace.positions);
}

void RefineContour(const double* x, int32_t n, int32_t fs, const double* time, double* f0, int32_t frames) {
  // A negative count would become a huge vector size in the cast below.
  if (frames <= 0) return;
  F0RefinementWorkspace workspace;
  std::vector<double> refined(static_cast<size_t>(frames));
  for (int32_t j = 0; j < frames; ++j) refined[static_cast<size_t>(j)] = RefineF0(x, n, fs, f0[j], time[j], workspace);
  std::copy(refined.begin(), refined.end(), f0);
}

}  // namespace quenra3
