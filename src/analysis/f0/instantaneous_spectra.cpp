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
  int32_t written = 0;  // input samples that may be non-zero (the buffers start zeroed)
};

}  // namespace

// One measurement and the transforms holding its spectra, kept so that a repeated measurement
// with the same signal, positions, centre, duration and size is answered without recomputing
// (the band-pass refinement measures the same segment for every candidate whose period rounds
// alike). Each entry owns transforms of its own, so its spectra stay in place until the entry
// is reused.
struct CachedSpectra {
  const double* signal = nullptr;  // null: holds no reusable measurement
  int32_t length = 0;
  double fs = 0.0;
  double t = 0.0;
  double dur = 0.0;
  int32_t fft_size = 0;
  std::vector<int32_t> positions;
  SpectraTransforms* transforms = nullptr;
  std::map<int32_t, std::unique_ptr<SpectraTransforms>> transforms_of_size;

  bool Matches(const double* x, int32_t n, double rate, const int32_t* p, int32_t L, double centre, double duration,
               int32_t size) const {
    return signal == x && length == n && fs == rate && t == centre && dur == duration && fft_size == size &&
           positions.size() == static_cast<size_t>(L) && std::equal(positions.begin(), positions.end(), p);
  }

  SpectraTransforms& TransformsOfSize(int32_t n) {
    std::unique_ptr<SpectraTransforms>& slot = transforms_of_size[n];
    if (!slot) slot = std::make_unique<SpectraTransforms>(n);
    return *slot;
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
  // The entry a new measurement replaces: the oldest one kept.
  CachedSpectra& Oldest() {
    CachedSpectra& c = cache_[static_cast<size_t>(next_)];
    next_ = (next_ + 1) % kCachedMeasurements;
    return c;
  }
  std::vector<double>& window() { return window_; }
  std::vector<double>& derivative() { return derivative_; }

 private:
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
    // u * 4.0 * kPi / dur: every step is the one above scaled by two, which is exact.
    scratch[k] = 2.0 * b[k];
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

// True when the first count positions are consecutive and inside the signal, so that no
// position needs clamping.
bool IsContiguousInside(const int32_t* positions, int32_t count, int32_t length) {
  if (count <= 0 || positions[0] < 1 || positions[0] > length - count + 1) return false;
  int32_t steps = 0;
  for (int32_t k = 1; k < count; ++k) steps += positions[k] - positions[k - 1] == 1 ? 1 : 0;
  return steps == count - 1;
}

// The transforms' inputs: sample(k) * b[k] and sample(k) * e[k] for k < L, zeros up to the
// transform size.
void FillWeightedSegments(const double* x, int32_t length, const int32_t* positions, int32_t L, const double* b,
                          const double* e, SpectraTransforms& transforms) {
  double* windowed = transforms.windowed->waveform;
  double* derivative = transforms.derivative->waveform;
  const int32_t size = transforms.windowed->size;
  const int32_t used = std::min(L, size);
  if (IsContiguousInside(positions, used, length)) {
    const double* segment = x + (positions[0] - 1);
    for (int32_t k = 0; k < used; ++k) {
      windowed[k] = segment[k] * b[k];
      derivative[k] = segment[k] * e[k];
    }
  } else if (length > 0) {
    for (int32_t k = 0; k < used; ++k) {
      const double sample = x[std::clamp(positions[k] - 1, 0, length - 1)];
      windowed[k] = sample * b[k];
      derivative[k] = sample * e[k];
    }
  } else {
    // No signal: zero samples, signed like the weights.
    for (int32_t k = 0; k < used; ++k) {
      windowed[k] = 0.0 * b[k];
      derivative[k] = 0.0 * e[k];
    }
  }
  if (transforms.written > used) {
    std::fill(windowed + used, windowed + transforms.written, 0.0);
    std::fill(derivative + used, derivative + transforms.written, 0.0);
  }
  transforms.written = used;
}

SegmentSpectra MeasureWithTransforms(const double* x, int32_t length, double fs, const int32_t* positions, int32_t L,
                                     double t, double dur, SpectraTransforms& transforms, double* b, double* e) {
  FillBlackmanWindow(fs, positions, L, t, dur, b, e);
  FillNegatedWindowDerivative(b, L, e);
  FillWeightedSegments(x, length, positions, L, b, e, transforms);
  transforms.windowed.Execute();
  transforms.derivative.Execute();
  return {transforms.windowed->spectrum, transforms.derivative->spectrum};
}

void WritePowerAndCross(const SegmentSpectra& spectra, int32_t fft_size, double* power, double* cross) {
  for (int32_t k = 0; k <= fft_size / 2; ++k) {
    power[k] = spectra.Power(k);
    cross[k] = spectra.Cross(k);
  }
}

}  // namespace

SegmentSpectra MeasureSegmentSpectra(const double* x, int32_t length, double fs, const int32_t* positions, int32_t L,
                                     double t, double dur, int32_t fft_size, InstantaneousSpectraWorkspace& workspace) {
  const int32_t window_length = std::max(L, 0);
  const bool cacheable = fft_size >= 2;
  if (cacheable) {
    if (const CachedSpectra* hit = workspace.Find(x, length, fs, positions, window_length, t, dur, fft_size))
      return {hit->transforms->windowed->spectrum, hit->transforms->derivative->spectrum};
  }
  std::vector<double>& b = workspace.window();
  std::vector<double>& e = workspace.derivative();
  if (b.size() < static_cast<size_t>(window_length)) {
    b.resize(static_cast<size_t>(window_length));
    e.resize(static_cast<size_t>(window_length));
  }
  CachedSpectra& entry = workspace.Oldest();
  entry.transforms = &entry.TransformsOfSize(fft_size);
  const SegmentSpectra spectra =
      MeasureWithTransforms(x, length, fs, positions, window_length, t, dur, *entry.transforms, b.data(), e.data());
  entry.signal = cacheable ? x : nullptr;
  entry.length = length;
  entry.fs = fs;
  entry.t = t;
  entry.dur = dur;
  entry.fft_size = fft_size;
  entry.positions.assign(positions, positions + window_length);
  return spectra;
}

void MeasureInstantaneousSpectra(const double* x, int32_t length, double fs, const int32_t* positions, int32_t L,
                                 double t, double dur, int32_t fft_size, double* power, double* cross,
                                 InstantaneousSpectraWorkspace* workspace) {
  if (workspace != nullptr) {
    const SegmentSpectra spectra = MeasureSegmentSpectra(x, length, fs, positions, L, t, dur, fft_size, *workspace);
    WritePowerAndCross(spectra, fft_size, power, cross);
    return;
  }
  const int32_t window_length = std::max(L, 0);
  std::vector<double> b(static_cast<size_t>(window_length));
  std::vector<double> e(static_cast<size_t>(window_length));
  SpectraTransforms transforms(fft_size);
  const SegmentSpectra spectra =
      MeasureWithTransforms(x, length, fs, positions, window_length, t, dur, transforms, b.data(), e.data());
  WritePowerAndCross(spectra, fft_size, power, cross);
}

InstantaneousSpectraWorkspaceOwner::InstantaneousSpectraWorkspaceOwner() : workspace_(new InstantaneousSpectraWorkspace) {}
InstantaneousSpectraWorkspaceOwner::~InstantaneousSpectraWorkspaceOwner() { delete workspace_; }

}  // namespace quenra3
