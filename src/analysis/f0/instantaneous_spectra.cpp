#include "analysis/f0/instantaneous_spectra.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cmath>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "dsp/elementary_functions.h"
#include "dsp/fft.h"

namespace quenra3 {
namespace {

constexpr double kPi = 3.141592653589793;
// Blackman window terms.
constexpr double kBlackmanConstant = 0.42;
constexpr double kBlackmanFirst = 0.5;
constexpr double kBlackmanSecond = 0.08;

// The two forward transforms of one size: the windowed segment and the segment under the
// window's negated derivative.
struct SpectraTransforms {
  explicit SpectraTransforms(int32_t n) : windowed(n), derivative(n) {}
  ScopedRealFftWorkspace windowed;
  ScopedRealFftWorkspace derivative;
};

}  // namespace

// The spectra of one measurement, kept so that a repeated measurement with the same signal,
// positions, centre, duration and size is answered without recomputing (the band-pass
// refinement measures the same segment for every candidate whose period rounds alike).
struct CachedSpectra {
  const double* signal = nullptr;
  int32_t length = 0;
  double fs = 0.0;
  double t = 0.0;
  double dur = 0.0;
  int32_t fft_size = 0;
  std::vector<int32_t> positions;
  std::vector<double> power;
  std::vector<double> cross;

  bool Matches(const double* x, int32_t n, double rate, const int32_t* p, int32_t L, double centre, double duration,
               int32_t size) const {
    return signal == x && length == n && fs == rate && t == centre && dur == duration && fft_size == size &&
           positions.size() == static_cast<size_t>(L) && std::equal(positions.begin(), positions.end(), p);
  }
};

constexpr int32_t kCachedMeasurements = 8;

class InstantaneousSpectraWorkspace {
 public:
  // The cached measurement equal to this one, or null.
  const CachedSpectra* Find(const double* x, int32_t n, double fs, const int32_t* p, int32_t L, double t, double dur,
                            int32_t size) const {
    for (const CachedSpectra& c : cache_)
      if (c.Matches(x, n, fs, p, L, t, dur, size)) return &c;
    return nullptr;
  }
  // Keeps a measurement, replacing the oldest one kept.
  void Keep(const double* x, int32_t n, double fs, const int32_t* p, int32_t L, double t, double dur, int32_t size,
            const double* power, const double* cross) {
    CachedSpectra& c = cache_[static_cast<size_t>(next_)];
    next_ = (next_ + 1) % kCachedMeasurements;
    c.signal = x;
    c.length = n;
    c.fs = fs;
    c.t = t;
    c.dur = dur;
    c.fft_size = size;
    c.positions.assign(p, p + L);
    c.power.assign(power, power + size / 2 + 1);
    c.cross.assign(cross, cross + size / 2 + 1);
  }

  SpectraTransforms& TransformsOfSize(int32_t n) {
    std::unique_ptr<SpectraTransforms>& slot = transforms_[n];
    if (!slot) slot = std::make_unique<SpectraTransforms>(n);
    return *slot;
  }
  std::vector<double>& window() { return window_; }
  std::vector<double>& derivative() { return derivative_; }

 private:
  std::map<int32_t, std::unique_ptr<SpectraTransforms>> transforms_;
  std::vector<double> window_;
  std::vector<double> derivative_;
  std::array<CachedSpectra, kCachedMeasurements> cache_;
  int32_t next_ = 0;
};

namespace {

// Blackman window of duration dur centred at t, sampled at the 1-based positions. The cosines
// are evaluated in one batch each; scratch holds L values.
void FillBlackmanWindow(double fs, const int32_t* positions, int32_t L, double t, double dur, double* b,
                        double* scratch) {
  if (L <= 0) return;
  for (int32_t k = 0; k < L; ++k) {
    const double u = (positions[k] - 1) / fs - t;
    b[k] = u * 2.0 * kPi / dur;
    scratch[k] = u * 4.0 * kPi / dur;
  }
  const size_t count = static_cast<size_t>(L);
  Cos(std::span<const double>(b, count), std::span<double>(b, count));
  Cos(std::span<const double>(scratch, count), std::span<double>(scratch, count));
  for (int32_t k = 0; k < L; ++k) b[k] = (kBlackmanFirst * b[k] + kBlackmanConstant) + kBlackmanSecond * scratch[k];
}

// Negated central difference of the window, one-sided halves at both ends.
void FillNegatedWindowDerivative(const double* b, int32_t L, double* e) {
  if (L < 2) {
    if (L == 1) e[0] = 0.0;
    return;
  }
  e[0] = -b[1] / 2.0;
  for (int32_t k = 1; k < L - 1; ++k) e[k] = -(b[k + 1] - b[k - 1]) / 2.0;
  e[L - 1] = b[L - 2] / 2.0;
}

// waveform[k] = sample(k) * weight[k] for k < L, zeros up to the transform size.
void FillWeightedSegment(const double* x, int32_t length, const int32_t* positions, int32_t L, const double* weight,
                         RealFftWorkspace& fft) {
  const int32_t used = std::min(L, fft.size);
  for (int32_t k = 0; k < used; ++k) {
    const double sample = length > 0 ? x[std::clamp(positions[k] - 1, 0, length - 1)] : 0.0;
    fft.waveform[k] = sample * weight[k];
  }
  std::fill(fft.waveform + used, fft.waveform + fft.size, 0.0);
}

void MeasureWithTransforms(const double* x, int32_t length, double fs, const int32_t* positions, int32_t L, double t,
                           double dur, SpectraTransforms& transforms, double* b, double* e, double* power,
                           double* cross) {
  FillBlackmanWindow(fs, positions, L, t, dur, b, e);
  FillNegatedWindowDerivative(b, L, e);
  FillWeightedSegment(x, length, positions, L, b, *transforms.windowed);
  FillWeightedSegment(x, length, positions, L, e, *transforms.derivative);
  transforms.windowed.Execute();
  transforms.derivative.Execute();
  const ComplexValue* a = transforms.windowed->spectrum;
  const ComplexValue* d = transforms.derivative->spectrum;
  const int32_t bins = transforms.windowed->size / 2;
  for (int32_t k = 0; k <= bins; ++k) {
    power[k] = a[k].re * a[k].re + a[k].im * a[k].im;
    cross[k] = a[k].re * d[k].im - a[k].im * d[k].re;
  }
}

}  // namespace

void MeasureInstantaneousSpectra(const double* x, int32_t length, double fs, const int32_t* positions, int32_t L,
                                 double t, double dur, int32_t fft_size, double* power, double* cross,
                                 InstantaneousSpectraWorkspace* workspace) {
  const int32_t window_length = std::max(L, 0);
  if (workspace == nullptr) {
    std::vector<double> b(static_cast<size_t>(window_length));
    std::vector<double> e(static_cast<size_t>(window_length));
    SpectraTransforms transforms(fft_size);
    MeasureWithTransforms(x, length, fs, positions, window_length, t, dur, transforms, b.data(), e.data(), power,
                          cross);
    return;
  }
  if (fft_size >= 2) {
    if (const CachedSpectra* hit = workspace->Find(x, length, fs, positions, window_length, t, dur, fft_size)) {
      std::copy(hit->power.begin(), hit->power.end(), power);
      std::copy(hit->cross.begin(), hit->cross.end(), cross);
      return;
    }
  }
  std::vector<double>& b = workspace->window();
  std::vector<double>& e = workspace->derivative();
  if (b.size() < static_cast<size_t>(window_length)) {
    b.resize(static_cast<size_t>(window_length));
    e.resize(static_cast<size_t>(window_length));
  }
  MeasureWithTransforms(x, length, fs, positions, window_length, t, dur, workspace->TransformsOfSize(fft_size),
                        b.data(), e.data(), power, cross);
  if (fft_size >= 2) workspace->Keep(x, length, fs, positions, window_length, t, dur, fft_size, power, cross);
}

InstantaneousSpectraWorkspaceOwner::InstantaneousSpectraWorkspaceOwner() : workspace_(new InstantaneousSpectraWorkspace) {}
InstantaneousSpectraWorkspaceOwner::~InstantaneousSpectraWorkspaceOwner() { delete workspace_; }

}  // namespace quenra3
