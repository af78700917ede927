#include "analysis/f0/instantaneous_spectra.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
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
  int32_t written = 0;      // input samples that may be non-zero (the buffers start zeroed)
  uint64_t measurement = 0;  // number of the measurement whose spectra the outputs hold
};

// Transforms of one size used in turn, so that the spectra of the last few measurements of
// that size stay in place. Large sizes get fewer of them: their buffers would otherwise crowd
// the processor's caches for measurements that are seldom repeated.
class TransformsRing {
 public:
  explicit TransformsRing(int32_t n) : size_(n), depth_(RingDepth(n)) {}
  // The transforms the next measurement of this size writes.
  SpectraTransforms& Next() {
    if (slots_.size() < depth_) slots_.push_back(std::make_unique<SpectraTransforms>(size_));
    SpectraTransforms& next = *slots_[next_];
    next_ = (next_ + 1) % depth_;
    return next;
  }

 private:
  // About this many bytes of buffers per size (a transform of n points keeps about 40 n bytes).
  static constexpr size_t kBytesPerSize = size_t{1} << 19;
  static constexpr size_t kMostSlots = 8;
  static size_t RingDepth(int32_t n) {
    const size_t bytes = 2 * 40 * static_cast<size_t>(std::max(n, 1));
    return std::clamp<size_t>(kBytesPerSize / bytes, 1, kMostSlots);
  }
  int32_t size_;
  size_t depth_;
  size_t next_ = 0;
  std::vector<std::unique_ptr<SpectraTransforms>> slots_;
};

// The 1-based positions of a segment's L samples: an array of them, or L consecutive ones.
struct Positions {
  const int32_t* values;  // null: first, first + 1, ...
  int32_t first;
  int32_t At(int32_t k) const { return values != nullptr ? values[k] : first + k; }
};

}  // namespace

// One measurement and the transforms holding its spectra, kept so that a repeated measurement
// with the same signal, positions, centre, duration and size is answered without recomputing
// (the band-pass refinement measures the same segment for every candidate whose period rounds
// alike). The entry is answered from only while its transforms still hold its spectra.
struct CachedSpectra {
  const double* signal = nullptr;  // null: holds no reusable measurement
  int32_t length = 0;
  double fs = 0.0;
  double t = 0.0;
  double dur = 0.0;
  int32_t fft_size = 0;
  int32_t count = 0;                // positions
  bool consecutive = false;         // positions first, first + 1, ... rather than the array
  int32_t first = 0;
  std::vector<int32_t> positions;
  SpectraTransforms* transforms = nullptr;
  uint64_t measurement = 0;

  bool Matches(const double* x, int32_t n, double rate, const Positions& p, int32_t L, double centre, double duration,
               int32_t size) const {
    return transforms != nullptr && signal == x && transforms->measurement == measurement && length == n &&
           fs == rate && t == centre && dur == duration && fft_size == size && count == L &&
           consecutive == (p.values == nullptr) &&
           (consecutive ? first == p.first : std::equal(positions.begin(), positions.end(), p.values));
  }
  void KeepPositions(const Positions& p, int32_t L) {
    count = L;
    consecutive = p.values == nullptr;
    first = p.first;
    if (consecutive) {
      positions.clear();
    } else {
      positions.assign(p.values, p.values + L);
    }
  }
};

constexpr int32_t kCachedMeasurements = 8;

class InstantaneousSpectraWorkspace {
 public:
  // The cached measurement equal to this one, or null.
  const CachedSpectra* Find(const double* x, int32_t n, double fs, const Positions& p, int32_t L, double t,
                            double dur, int32_t size) const {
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
  // The transforms a new measurement of n points writes, numbered as the next measurement.
  SpectraTransforms& NextTransforms(int32_t n) {
    auto ring = rings_.find(n);
    if (ring == rings_.end()) ring = rings_.emplace(n, TransformsRing(n)).first;
    SpectraTransforms& transforms = ring->second.Next();
    transforms.measurement = ++measurements_;
    return transforms;
  }
  std::vector<double>& window() { return window_; }
  std::vector<double>& derivative() { return derivative_; }

 private:
  std::vector<double> window_;
  std::vector<double> derivative_;
  std::map<int32_t, TransformsRing> rings_;
  uint64_t measurements_ = 0;
  std::array<CachedSpectra, kCachedMeasurements> cache_;
  int32_t next_ = 0;
};

namespace {

// times[k] = (p_k - 1) / fs: the times of the 1-based positions.
void FillPositionTimes(double fs, const Positions& positions, int32_t L, double* times) {
  if (positions.values == nullptr) {
    for (int32_t k = 0; k < L; ++k) times[k] = (positions.first + k - 1) / fs;
    return;
  }
  for (int32_t k = 0; k < L; ++k) times[k] = (positions.values[k] - 1) / fs;
}

// Blackman window of duration dur centred at t, sampled at the times (p - 1) / fs of the
// 1-based positions p, given in b[0 .. L-1]. b has room for 2 L values: the arguments of both
// cosine terms are laid out one after the other and evaluated in one batch.
void FillBlackmanWindow(int32_t L, double t, double dur, double* b) {
  if (L <= 0) return;
  double* second = b + L;
  for (int32_t k = 0; k < L; ++k) {
    const double u = b[k] - t;
    b[k] = u * 2.0 * kPi / dur;
    // u * 4.0 * kPi / dur: every step is the one above scaled by two, which is exact.
    second[k] = 2.0 * b[k];
  }
  const size_t count = 2 * static_cast<size_t>(L);
  Cos(std::span<const double>(b, count), std::span<double>(b, count));
  for (int32_t k = 0; k < L; ++k) b[k] = (kBlackmanFirst * b[k] + kBlackmanConstant) + kBlackmanSecond * second[k];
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
bool IsContiguousInside(const Positions& positions, int32_t count, int32_t length) {
  const int32_t first = positions.At(0);
  if (count <= 0 || first < 1 || first > length - count + 1) return false;
  if (positions.values == nullptr) return true;
  int32_t steps = 0;
  for (int32_t k = 1; k < count; ++k) steps += positions.values[k] - positions.values[k - 1] == 1 ? 1 : 0;
  return steps == count - 1;
}

// The transforms' inputs: sample(k) * b[k] and sample(k) * e[k] for k < L, zeros up to the
// transform size.
void FillWeightedSegments(const double* x, int32_t length, const Positions& positions, int32_t L, const double* b,
                          const double* e, SpectraTransforms& transforms) {
  double* windowed = transforms.windowed->waveform;
  double* derivative = transforms.derivative->waveform;
  const int32_t size = transforms.windowed->size;
  const int32_t used = std::min(L, size);
  if (IsContiguousInside(positions, used, length)) {
    const double* segment = x + (positions.At(0) - 1);
    for (int32_t k = 0; k < used; ++k) {
      windowed[k] = segment[k] * b[k];
      derivative[k] = segment[k] * e[k];
    }
  } else if (length > 0) {
    for (int32_t k = 0; k < used; ++k) {
      const double sample = x[std::clamp(positions.At(k) - 1, 0, length - 1)];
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

// b (room for 2 L values) holds the times of the positions on entry; e holds L values.
SegmentSpectra MeasureWithTransforms(const double* x, int32_t length, const Positions& positions, int32_t L, double t,
                                     double dur, SpectraTransforms& transforms, double* b, double* e) {
  FillBlackmanWindow(L, t, dur, b);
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


SegmentSpectra Measure(const double* x, int32_t length, double fs, const Positions& positions, int32_t L, double t,
                       double dur, int32_t fft_size, InstantaneousSpectraWorkspace& workspace) {
  const int32_t window_length = std::max(L, 0);
  const bool cacheable = fft_size >= 2;
  if (cacheable) {
    if (const CachedSpectra* hit = workspace.Find(x, length, fs, positions, window_length, t, dur, fft_size))
      return {hit->transforms->windowed->spectrum, hit->transforms->derivative->spectrum};
  }
  std::vector<double>& b = workspace.window();
  std::vector<double>& e = workspace.derivative();
  if (e.size() < static_cast<size_t>(window_length)) {
    b.resize(2 * static_cast<size_t>(window_length));
    e.resize(static_cast<size_t>(window_length));
  }
  SpectraTransforms& transforms = workspace.NextTransforms(fft_size);
  FillPositionTimes(fs, positions, window_length, b.data());
  const SegmentSpectra spectra =
      MeasureWithTransforms(x, length, positions, window_length, t, dur, transforms, b.data(), e.data());
  CachedSpectra& entry = workspace.Oldest();
  entry.transforms = &transforms;
  entry.measurement = transforms.measurement;
  entry.signal = cacheable ? x : nullptr;
  entry.length = length;
  entry.fs = fs;
  entry.t = t;
  entry.dur = dur;
  entry.fft_size = fft_size;
  entry.KeepPositions(positions, window_length);
  return spectra;
}

}  // namespace

SegmentSpectra MeasureSegmentSpectra(const double* x, int32_t length, double fs, const int32_t* positions, int32_t L,
                                     double t, double dur, int32_t fft_size, InstantaneousSpectraWorkspace& workspace) {
  return Measure(x, length, fs, Positions{positions, 0}, L, t, dur, fft_size, workspace);
}

SegmentSpectra MeasureSegmentSpectra(const double* x, int32_t length, double fs, int32_t first, int32_t L, double t,
                                     double dur, int32_t fft_size, InstantaneousSpectraWorkspace& workspace) {
  return Measure(x, length, fs, Positions{nullptr, first}, L, t, dur, fft_size, workspace);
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
  std::vector<double> b(2 * static_cast<size_t>(window_length));
  std::vector<double> e(static_cast<size_t>(window_length));
  SpectraTransforms transforms(fft_size);
  const Positions list{positions, 0};
  FillPositionTimes(fs, list, window_length, b.data());
  const SegmentSpectra spectra =
      MeasureWithTransforms(x, length, list, window_length, t, dur, transforms, b.data(), e.data());
  WritePowerAndCross(spectra, fft_size, power, cross);
}

InstantaneousSpectraWorkspaceOwner::InstantaneousSpectraWorkspaceOwner() : workspace_(new InstantaneousSpectraWorkspace) {}
InstantaneousSpectraWorkspaceOwner::~InstantaneousSpectraWorkspaceOwner() { delete workspace_; }

}  // namespace quenra3
