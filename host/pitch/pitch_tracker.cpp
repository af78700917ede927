// The host's pitch tracker: normalised cross-correlation candidates, a subharmonic sieve and
// a global search with an unvoiced state.
//
// Processing stages of TrackPitch:
// 1. Signals (MakeSignals): the recording, read in place without its mean (Recording); the
//    working signal, low-passed (cutoff kLowPassShare of its rate) and decimated to about
//    kTargetWorkingRate (at least kMinWorkingRatePerCeiling times the F0 ceiling); the fine
//    signal, decimated the same way to at least kFineRate. Both are zero-padded, so every
//    window lies inside them.
// 2. Frame features (MeasureFrame), per frame:
//    - levels: the working signal's energy in the analysis window (kWindowFloorPeriods of the
//      floor, at least kMinWindowSeconds) and in a centre window of kCentreWindowSeconds, and
//      the working band's share of the full-band energy;
//    - candidates: the NCCF of the working signal for every lag from fs_w / ceiling to
//      fs_w / floor, each lag's window pair centred on the frame (FrameCorrelation); local
//      maxima of at least kCandidateFloor, refined by sinc interpolation (RefinePeak); then a
//      partner at 1/2 and 1/3 of every candidate's lag where none was found
//      (AddPartnerCandidates), so the search can stay on a voice whose own peak dips;
//    - the subharmonic sieve (SubharmonicRatio), for every candidate within kSieveCostMargin
//      of the frame's cheapest that has a partner candidate at 1/k of its lag (k = 2 ..
//      kMaxSubharmonicOrder): the mean compressed magnitude of the fine signal's spectrum at
//      its F0's multiples that are not multiples of the partner's F0, over the mean at those
//      that are. A candidate k times below the voice has little there; the NCCF alone cannot
//      tell it, when aperiodic energy near 1.5 F0 (a formant there, breath noise, jitter)
//      favours a multiple of the period.
// 3. Search (SearchTrack): a Viterbi search over every frame's candidates and an unvoiced
//    state. A voiced state costs 1 - NCCF, weighted towards short lags (kLagWeight), plus a
//    penalty for a low sieve ratio (kSubharmonic*), and, common to the frame's voiced states
//    (VoicingPenalty), penalties for a quiet window (kQuiet*, against kReferenceQuantile of
//    the recording's frame energies), a silent centre (kEdge*: voicing starts and ends where
//    the voice does, not half a window before) and energy mostly above the working band
//    (kBandShare*: fricatives). The unvoiced state costs the frame's best NCCF plus
//    kUnvoicedBias. A step between voiced states costs kOctaveCost per octave; a switch
//    between voiced and unvoiced costs kVoicingSwitchCost.
// 4. Refinement (RefineOnFineSignal): for every voiced frame of the best path, the NCCF of
//    the fine signal around the working estimate, its window pair fixed across the lags, and
//    the peak of its sinc interpolation: the period and the voicing strength.
// 5. Smoothing (SmoothVoicedRuns): a quadratic least-squares fit of log F0 over
//    kSmoothHalfWidth frames on either side, inside runs of voiced frames without steps of
//    kSmoothBreakOctaves or more.
//
// Calling sequence:
//   TrackPitch(samples, fs, settings, frame_count)
//     -> CheckArguments -> PlanAnalysis -> MakeSignals (Decimate twice)
//     -> for every frame: MeasureFrame (WindowEnergy, FrameCorrelation, PickCandidates,
//        AddPartnerCandidates, SubharmonicRatio)
//     -> ReferenceEnergy -> SearchTrack (VoicingPenalty, VoicedCost)
//     -> RefineOnFineSignal for every voiced frame -> SmoothVoicedRuns
//
// Cost, per frame: lags x window multiply-adds at the working rate (about 4 kHz whatever the
// input rate), a few Goertzel passes over the sieve window per candidate with a partner, and
// a few lags at the fine rate; plus the two decimation filters over the samples. The result
// depends only on the samples and the settings (no state, no threads).
#include "pitch_tracker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace quenra_pitch {
namespace {

// Working signal (stage 1).
constexpr double kTargetWorkingRate = 4000.0;      // Hz
constexpr double kMinWorkingRatePerCeiling = 3.5;  // working rate / F0 ceiling, at least
constexpr double kFineRate = 8000.0;              // Hz, at least: the fine signal's rate
constexpr double kLowPassShare = 0.4;              // decimation filter cutoff / decimated rate
constexpr double kLowPassHalfLength = 10.0;        // decimation filter half length, decimated samples
constexpr int32_t kMinFullRateLag = 2;             // samples: the ceiling is limited to fs / this
constexpr double kMinFloorHz = 20.0;               // Hz: lower floors are searched from here

// Frame features (stage 2).
constexpr double kWindowFloorPeriods = 1.5;   // analysis window, in periods of the F0 floor
constexpr double kMinWindowSeconds = 0.010;   // s, shortest analysis window
constexpr double kCentreWindowSeconds = 0.004;  // s, the window of the centre level
constexpr int32_t kMaxPicked = 8;       // NCCF peaks kept per frame
constexpr int32_t kMaxCandidates = 12;  // with the partners added to them
constexpr double kCandidateFloor = 0.3;        // NCCF a local maximum needs to be a candidate
constexpr int32_t kInterpolationHalfTaps = 6;  // lags on either side in the sinc interpolation
constexpr int32_t kPeakSearchSteps = 3;        // parabola rounds on the interpolated NCCF
constexpr double kPartnerTolerance = 0.06;     // relative lag distance of a partner at 1/k of a lag
constexpr double kSievePeriods = 8.0;          // sieve window, in periods of the candidate
constexpr double kMinSieveSeconds = 0.04;      // s, shortest sieve window
constexpr double kMaxSieveSeconds = 0.06;      // s, longest sieve window
constexpr int32_t kMaxSieveHarmonics = 16;     // multiples of a candidate's F0 in the sieve
constexpr int32_t kMaxSubharmonicOrder = 8;    // the sieve tests candidates 2 to this many times below
constexpr double kSieveCostMargin = 0.4;       // sieved: candidates within this of the frame's cheapest
constexpr double kSieveBandShare = 0.35;       // highest sieve frequency / fine rate
constexpr double kSieveCompression = 0.5;      // exponent on the sieve's magnitudes

// Search costs (stage 3). A voiced state costs 1 - NCCF and more; the unvoiced one costs the
// frame's best NCCF plus kUnvoicedBias.
constexpr double kLagWeight = 0.2;               // share of the NCCF lost at the longest lag
constexpr double kSubharmonicRatioStart = 0.6;   // sieve ratio below which a candidate costs more
constexpr double kSubharmonicPenalty = 0.8;      // added at a sieve ratio of 0
constexpr double kReferenceQuantile = 0.95;      // of the frame energies: the recording's level
constexpr double kQuietStartDb = -35.0;          // dB re the reference: quieter windows cost voicing
constexpr double kQuietRangeDb = 15.0;           // dB over which that penalty reaches its full value
constexpr double kQuietPenalty = 1.5;            // added to every voiced state of a quiet frame
constexpr double kEdgeStartDb = -40.0;           // dB re the reference: quieter centres cost voicing
constexpr double kEdgeRangeDb = 10.0;            // dB over which that penalty reaches its full value
constexpr double kEdgePenalty = 1.5;             // added to every voiced state at a silent centre
constexpr double kBandShareStart = 0.3;          // working-band energy share below which voicing costs
constexpr double kBandSharePenalty = 0.6;        // added at a share of 0
constexpr double kUnvoicedBias = -0.05;          // NCCF units: negative favours voicing
constexpr double kOctaveCost = 1.0;              // per octave of F0 change from frame to frame
constexpr double kVoicingSwitchCost = 0.4;       // voiced <-> unvoiced

// Refinement and smoothing (stages 4 and 5).
constexpr double kRefineReach = 1.0;          // working-rate lags searched on either side
constexpr int32_t kSmoothHalfWidth = 4;       // frames on either side in the contour smoothing
constexpr double kSmoothBreakOctaves = 0.1;   // a larger step between frames ends a smooth run

struct Plan {
  double fs = 0;                 // Hz
  int32_t d = 1;                 // decimation factor
  double fs_w = 0;               // working rate, Hz
  double floor_hz = 0, ceiling_hz = 0;
  int32_t min_lag = 0, max_lag = 0;  // working-rate lags searched
  int32_t window = 0;            // working-rate samples
  int32_t full_window = 0;       // full-rate samples
  int32_t centre_window = 0;     // working-rate samples
  int64_t pad = 0;               // working-rate zeros before the signal
  int32_t fine_d = 1;            // decimation factor of the fine signal
  double fs_f = 0;               // fine rate, Hz
  int32_t max_sieve_window = 0;  // fine-rate samples
  int64_t fine_pad = 0;          // fine-rate zeros before the signal
  double frame_seconds = 0;
  bool searchable = true;        // false when the range is empty after clamping
};

struct Candidate {
  double lag = 0;        // working-rate samples, fractional
  double strength = 0;   // NCCF peak
  double odd_ratio = 1;  // the sieve's ratio (1: not sieved)
};

struct Frame {
  std::array<Candidate, kMaxCandidates> candidates{};
  int32_t count = 0;
  double best = 0;        // strongest NCCF of any lag
  double energy = 0;      // working-signal energy in the window
  double band_share = 0;  // working energy / full-band energy
  double centre_energy = 0;  // working-signal energy in the centre window, scaled to the window's length
};

// An NCCF sampled at integer lags, for lags first .. first + size - 1.
struct LagCorrelation {
  int32_t first = 0;
  std::vector<double> r;
  double at(int32_t lag) const { return r[static_cast<size_t>(lag - first)]; }
};

struct Signals {
  std::vector<double> working;  // padded
  std::vector<double> fine;     // padded, at the fine rate
};

void CheckArguments(int32_t sample_rate, const TrackerSettings& s) {
  if (sample_rate < 1000) throw std::invalid_argument("pitch tracker: sample rate below 1000 Hz");
  if (!std::isfinite(s.f0_floor_hz) || !std::isfinite(s.f0_ceiling_hz) || s.f0_floor_hz <= 0.0 ||
      s.f0_ceiling_hz <= s.f0_floor_hz)
    throw std::invalid_argument("pitch tracker: the F0 range must be finite, positive and increasing");
  if (!std::isfinite(s.frame_period_ms) || s.frame_period_ms <= 0.0)
    throw std::invalid_argument("pitch tracker: the frame period must be positive");
}

Plan PlanAnalysis(int32_t sample_rate, const TrackerSettings& s) {
  Plan p;
  p.fs = sample_rate;
  p.floor_hz = std::max(s.f0_floor_hz, kMinFloorHz);
  p.ceiling_hz = std::min(s.f0_ceiling_hz, p.fs / kMinFullRateLag);
  p.searchable = p.floor_hz < p.ceiling_hz;
  const double wanted_rate = std::max(kTargetWorkingRate, kMinWorkingRatePerCeiling * p.ceiling_hz);
  p.d = std::max(1, static_cast<int32_t>(std::floor(p.fs / wanted_rate)));
  p.fs_w = p.fs / p.d;
  p.min_lag = std::max(1, static_cast<int32_t>(std::floor(p.fs_w / p.ceiling_hz)));
  p.max_lag = std::max(p.min_lag + 1, static_cast<int32_t>(std::ceil(p.fs_w / p.floor_hz)));
  const double window_seconds = std::max(kMinWindowSeconds, kWindowFloorPeriods / p.floor_hz);
  p.window = std::max(4, static_cast<int32_t>(std::lround(window_seconds * p.fs_w)));
  p.full_window = p.window * p.d;
  p.centre_window = std::max(2, static_cast<int32_t>(std::lround(kCentreWindowSeconds * p.fs_w)));
  p.pad = p.window + p.max_lag + kInterpolationHalfTaps + 4;
  p.fine_d = std::max(1, static_cast<int32_t>(std::floor(p.fs / kFineRate)));
  p.fs_f = p.fs / p.fine_d;
  p.max_sieve_window = static_cast<int32_t>(std::ceil(kMaxSieveSeconds * p.fs_f));
  const double fine_per_working = p.fs_f / p.fs_w;
  const int64_t refine_span = static_cast<int64_t>(std::ceil((p.window + p.max_lag + kRefineReach + 2) * fine_per_working)) +
                              kInterpolationHalfTaps + 4;
  p.fine_pad = std::max<int64_t>(p.max_sieve_window / 2 + 4, refine_span);
  p.frame_seconds = s.frame_period_ms / 1000.0;
  return p;
}

// A Hann-windowed sinc low-pass for decimation by `factor`: cutoff kLowPassShare of the
// decimated rate, half length kLowPassHalfLength decimated samples, unit gain at 0 Hz.
std::vector<double> LowPassTaps(int32_t factor) {
  const int32_t half = static_cast<int32_t>(std::ceil(kLowPassHalfLength * factor));
  const double cutoff = kLowPassShare / factor;  // cycles per full-rate sample
  std::vector<double> h(static_cast<size_t>(2 * half + 1));
  double sum = 0.0;
  for (int32_t t = -half; t <= half; ++t) {
    const double x = 2.0 * std::numbers::pi * cutoff * t;
    const double sinc = t == 0 ? 1.0 : std::sin(x) / x;
    const double hann = 0.5 + 0.5 * std::cos(std::numbers::pi * t / (half + 1));
    h[static_cast<size_t>(t + half)] = sinc * hann;
    sum += sinc * hann;
  }
  for (double& v : h) v /= sum;
  return h;
}

// The recording as the tracker reads it: without its mean, samples that are not finite as 0,
// and 0 outside.
struct Recording {
  std::span<const double> x;
  double mean = 0;

  bool all_finite = true;

  explicit Recording(std::span<const double> samples) : x(samples) {
    for (double v : x) {
      mean += Finite(v);
      all_finite = all_finite && std::isfinite(v);
    }
    if (!x.empty()) mean /= static_cast<double>(x.size());
  }
  static double Finite(double v) { return std::isfinite(v) ? v : 0.0; }
  int64_t size() const { return static_cast<int64_t>(x.size()); }
  double at(int64_t k) const { return k >= 0 && k < size() ? Finite(x[static_cast<size_t>(k)]) - mean : 0.0; }
};

// The recording low-passed and decimated by `factor`, with `pad` zeros before and after.
std::vector<double> Decimate(const Recording& r, int32_t factor, int64_t pad) {
  const std::vector<double> h = LowPassTaps(factor);
  const int64_t half = static_cast<int64_t>(h.size() / 2);
  const int64_t length = (r.size() + factor - 1) / factor;
  std::vector<double> out(static_cast<size_t>(length + 2 * pad), 0.0);
  for (int64_t m = 0; m < length; ++m) {
    const int64_t centre = m * factor;
    const int64_t lo = std::max<int64_t>(0, centre - half), hi = std::min(r.size() - 1, centre + half);
    double acc = 0.0;
    if (r.all_finite) {  // the same sum, the mean taken out once
      const double* taps = h.data() + (lo - centre + half);
      const double* x = r.x.data() + lo;
      double gain = 0.0;
      for (int64_t j = 0; j <= hi - lo; ++j) {
        acc += taps[j] * x[j];
        gain += taps[j];
      }
      acc -= gain * r.mean;
    } else {
      for (int64_t k = lo; k <= hi; ++k) acc += h[static_cast<size_t>(k - centre + half)] * r.at(k);
    }
    out[static_cast<size_t>(m + pad)] = acc;
  }
  return out;
}

// The recording's energy in `window` samples centred on sample `centre`.
double RecordingEnergy(const Recording& r, int64_t centre, int32_t window) {
  const int64_t start = centre - window / 2;
  double e = 0.0;
  for (int64_t k = std::max<int64_t>(0, start); k < std::min(r.size(), start + window); ++k) e += r.at(k) * r.at(k);
  return e;
}

Signals MakeSignals(const Recording& r, const Plan& p) {
  Signals s;
  s.working = Decimate(r, p.d, p.pad);
  s.fine = Decimate(r, p.fine_d, p.fine_pad);
  return s;
}

// The NCCF of x for every lag of c (negative lags as their absolute value, lag 0 as 1) over
// `window` samples, each lag's pair of windows centred on `centre` (a sample index of x,
// fractional). The window energies come from cumulative sums over the frame's span.
void FrameCorrelation(const std::vector<double>& x, double centre, int32_t window, LagCorrelation& c,
                      std::vector<double>& prefix) {
  const int32_t last = c.first + static_cast<int32_t>(c.r.size()) - 1;
  const int32_t longest = std::max(std::abs(c.first), std::abs(last));
  const int64_t span_start = static_cast<int64_t>(std::floor(centre - 0.5 * (window + longest) + 0.5)) - 1;
  const int64_t span = window + 2 * longest + 4;
  prefix.assign(static_cast<size_t>(span + 1), 0.0);
  for (int64_t j = 0; j < span; ++j) {
    const double v = x[static_cast<size_t>(span_start + j)];
    prefix[static_cast<size_t>(j + 1)] = prefix[static_cast<size_t>(j)] + v * v;
  }
  const auto energy = [&](int64_t from) {
    const size_t at = static_cast<size_t>(from - span_start);
    return std::max(0.0, prefix[at + static_cast<size_t>(window)] - prefix[at]);
  };
  for (size_t i = 0; i < c.r.size(); ++i) {
    const int32_t lag = std::abs(c.first + static_cast<int32_t>(i));
    if (lag == 0) {
      c.r[i] = 1.0;
      continue;
    }
    const int64_t start = static_cast<int64_t>(std::floor(centre - 0.5 * (window + lag) + 0.5));
    const double* a = x.data() + start;
    const double* b = a + lag;
    double ab = 0.0;
    for (int32_t j = 0; j < window; ++j) ab += a[j] * b[j];
    const double denominator = std::sqrt(energy(start) * energy(start + lag));
    c.r[i] = denominator > 0.0 ? std::clamp(ab / denominator, -1.0, 1.0) : 0.0;
  }
}

double WindowEnergy(const std::vector<double>& x, double centre, int32_t window) {
  const int64_t start = static_cast<int64_t>(std::floor(centre - 0.5 * window + 0.5));
  double e = 0.0;
  for (int32_t j = 0; j < window; ++j) e += x[static_cast<size_t>(start + j)] * x[static_cast<size_t>(start + j)];
  return e;
}

// Parabola through (-1, a), (0, b), (1, c): the offset of its vertex and its value.
std::pair<double, double> ParabolicPeak(double a, double b, double c) {
  const double curvature = a - 2.0 * b + c;
  if (curvature >= 0.0) return {0.0, b};
  const double offset = std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5);
  return {offset, b - 0.25 * (a - c) * offset};
}

// The NCCF between integer lags, by windowed-sinc interpolation of its samples (the working
// signal is band-limited well below its Nyquist frequency, and so is its correlation in lag).
double InterpolatedNccf(const LagCorrelation& c, double lag) {
  // sin(pi (lag - m)) alternates in sign from one m to the next, and the taper's angle steps
  // by pi / kInterpolationHalfTaps: one sine and one cosine pair per call.
  static const double kStepCos = std::cos(std::numbers::pi / kInterpolationHalfTaps);
  static const double kStepSin = std::sin(std::numbers::pi / kInterpolationHalfTaps);
  const int32_t base = static_cast<int32_t>(std::floor(lag));
  const double frac = lag - base;
  if (frac < 1e-12) return c.at(base);
  const int32_t first = base - kInterpolationHalfTaps + 1;
  double sine = std::sin(std::numbers::pi * frac) * ((base - first) % 2 ? -1.0 : 1.0);
  const double angle = std::numbers::pi * (lag - first) / kInterpolationHalfTaps;
  double taper_cos = std::cos(angle), taper_sin = std::sin(angle);
  double sum = 0.0;
  for (int32_t m = first; m <= base + kInterpolationHalfTaps; ++m) {
    const double u = lag - m;
    sum += c.at(m) * sine / (std::numbers::pi * u) * (0.5 + 0.5 * taper_cos);
    sine = -sine;
    const double next_cos = taper_cos * kStepCos + taper_sin * kStepSin;  // angle - step
    taper_sin = taper_sin * kStepCos - taper_cos * kStepSin;
    taper_cos = next_cos;
  }
  return sum;
}

// The peak near integer lag k (a local maximum of the samples): a parabola through the
// samples, then kPeakSearchSteps rounds of parabolas through interpolated values at shrinking
// spacing.
Candidate RefinePeak(const LagCorrelation& c, int32_t k) {
  auto [offset, value] = ParabolicPeak(c.at(k - 1), c.at(k), c.at(k + 1));
  double lag = k + offset;
  double step = 0.25;
  for (int32_t round = 0; round < kPeakSearchSteps; ++round, step *= 0.25) {
    const double a = InterpolatedNccf(c, lag - step), b = InterpolatedNccf(c, lag), d = InterpolatedNccf(c, lag + step);
    const auto [o, v] = ParabolicPeak(a, b, d);
    lag = std::clamp(lag + o * step, k - 1.0, k + 1.0);
    value = v;
  }
  return {lag, std::min(1.0, value)};
}

// A voiced state's own cost: 1 - NCCF, the NCCF weighted towards short lags, plus the sieve's
// penalty.
double VoicedCost(const Candidate& c, const Plan& p) {
  return 1.0 - c.strength * (1.0 - kLagWeight * c.lag / p.max_lag) +
         kSubharmonicPenalty * std::clamp((kSubharmonicRatioStart - c.odd_ratio) / kSubharmonicRatioStart, 0.0, 1.0);
}

void PickCandidates(const LagCorrelation& c, const Plan& p, Frame& frame) {
  frame.best = 0.0;
  for (int32_t k = p.min_lag; k <= p.max_lag; ++k) {
    const double v = c.at(k);
    if (v < kCandidateFloor || v < c.at(k - 1) || v < c.at(k + 1)) continue;
    if (v == c.at(k - 1) && k > p.min_lag) continue;  // a flat top counts once
    const Candidate candidate = RefinePeak(c, k);
    frame.best = std::max(frame.best, candidate.strength);
    if (frame.count < kMaxPicked) {
      frame.candidates[static_cast<size_t>(frame.count++)] = candidate;
      continue;
    }
    // A full list keeps the peaks of the lowest voiced cost: the strongest, weighted towards
    // short lags as the search weighs them.
    const auto cost = [&p](const Candidate& x) { return VoicedCost(x, p); };
    auto worst = std::max_element(frame.candidates.begin(), frame.candidates.begin() + frame.count,
                                  [&](const Candidate& x, const Candidate& y) { return cost(x) < cost(y); });
    if (cost(candidate) < cost(*worst)) *worst = candidate;
  }
}

// True when the frame has a candidate within kPartnerTolerance of `lag`.
bool HasCandidateNear(const Frame& frame, double lag) {
  for (int32_t j = 0; j < frame.count; ++j)
    if (std::fabs(frame.candidates[static_cast<size_t>(j)].lag - lag) <= kPartnerTolerance * lag) return true;
  return false;
}

// Gives every candidate its partners at 1/2 and 1/3 of its lag, where the NCCF has no
// candidate of its own, so that the search can stay on a voice whose own peak dips for a
// frame (with an aperiodic excitation, a formant near 1.5 F0 pulls the NCCF down at the
// period and up at twice the period).
void AddPartnerCandidates(const LagCorrelation& c, const Plan& p, Frame& frame) {
  const int32_t picked = frame.count;
  for (int32_t i = 0; i < picked && frame.count < kMaxCandidates; ++i) {
    for (int32_t k = 2; k <= 3 && frame.count < kMaxCandidates; ++k) {
      const double target = frame.candidates[static_cast<size_t>(i)].lag / k;
      if (target < p.min_lag || HasCandidateNear(frame, target)) continue;
      int32_t best = static_cast<int32_t>(std::lround(target));
      for (int32_t m = best - 1; m <= best + 1; ++m)
        if (m >= p.min_lag && m <= p.max_lag && c.at(m) > c.at(best)) best = m;
      const bool peak = c.at(best) >= c.at(best - 1) && c.at(best) >= c.at(best + 1);
      Candidate partner = peak ? RefinePeak(c, best) : Candidate{target, InterpolatedNccf(c, target)};
      partner.strength = std::max(0.0, partner.strength);
      frame.candidates[static_cast<size_t>(frame.count++)] = partner;
    }
  }
}


// Magnitudes of the DFT of the windowed segment at h * f for h = 1 .. count (f in cycles per
// sample), by Goertzel recurrences run side by side.
void HarmonicMagnitudes(const std::vector<double>& segment, double f, int32_t count,
                        std::array<double, kMaxSieveHarmonics>& out) {
  std::array<double, kMaxSieveHarmonics> coefficient{}, s1{}, s2{};
  for (int32_t h = 0; h < count; ++h) coefficient[static_cast<size_t>(h)] = 2.0 * std::cos(2.0 * std::numbers::pi * f * (h + 1));
  for (double v : segment) {
    for (int32_t h = 0; h < kMaxSieveHarmonics; ++h) {
      const double s0 = v + coefficient[static_cast<size_t>(h)] * s1[static_cast<size_t>(h)] - s2[static_cast<size_t>(h)];
      s2[static_cast<size_t>(h)] = s1[static_cast<size_t>(h)];
      s1[static_cast<size_t>(h)] = s0;
    }
  }
  for (int32_t h = 0; h < count; ++h) {
    const size_t i = static_cast<size_t>(h);
    out[i] = std::sqrt(std::max(0.0, s1[i] * s1[i] + s2[i] * s2[i] - coefficient[i] * s1[i] * s2[i]));
  }
}

// The Hann-windowed segment of `length` samples of x centred on `centre`.
void WindowedSegment(const std::vector<double>& x, double centre, int32_t length, std::vector<double>& segment) {
  const int64_t start = static_cast<int64_t>(std::floor(centre - 0.5 * length + 0.5));
  segment.resize(static_cast<size_t>(length));
  const double step = 2.0 * std::numbers::pi / (length + 1);
  const double step_cos = std::cos(step), step_sin = std::sin(step);
  double hann_cos = step_cos, hann_sin = step_sin;  // angle (j + 1) step
  for (int32_t j = 0; j < length; ++j) {
    segment[static_cast<size_t>(j)] = x[static_cast<size_t>(start + j)] * (0.5 - 0.5 * hann_cos);
    const double next = hann_cos * step_cos - hann_sin * step_sin;
    hann_sin = hann_sin * step_cos + hann_cos * step_sin;
    hann_cos = next;
  }
}

// For a candidate of F0 f_hz that may lie k times below the voice: the mean compressed
// spectral magnitude at the multiples of f_hz that are not multiples of k f_hz, over the mean
// at those that are, in a Hann window of a few periods of the fine signal. Low when the
// candidate is a subharmonic (the multiples that are not the voice's fall between its
// harmonics). Returns the smallest ratio over the k whose bit (1 << k) is set in `orders`.
double SubharmonicRatio(const std::vector<double>& x, double centre, double f_hz, uint32_t orders, const Plan& p,
                        std::vector<double>& segment) {
  const int32_t length = static_cast<int32_t>(
      std::lround(std::min(std::max(kSievePeriods / f_hz, kMinSieveSeconds) * p.fs_f, 1.0 * p.max_sieve_window)));
  WindowedSegment(x, centre, length, segment);
  const int32_t count = std::min(kMaxSieveHarmonics, static_cast<int32_t>(std::floor(kSieveBandShare * p.fs_f / f_hz)));
  std::array<double, kMaxSieveHarmonics> magnitude{};
  HarmonicMagnitudes(segment, f_hz / p.fs_f, count, magnitude);
  double ratio = 1.0;
  for (int32_t k = 2; k <= kMaxSubharmonicOrder; ++k) {
    if (!(orders & (1u << k))) continue;
    double off = 0.0, on = 0.0;
    int32_t n_off = 0, n_on = 0;
    for (int32_t h = 1; h <= count; ++h) {
      const double m = std::pow(magnitude[static_cast<size_t>(h - 1)], kSieveCompression);
      if (h % k) { off += m; ++n_off; } else { on += m; ++n_on; }
    }
    if (n_off > 0 && n_on > 0 && on > 0.0) ratio = std::min(ratio, (off / n_off) / (on / n_on));
  }
  return ratio;
}

// True when the frame has a candidate at about 1/k of the lag of candidate i.
bool HasPartner(const Frame& frame, int32_t i, int32_t k) {
  const double half = frame.candidates[static_cast<size_t>(i)].lag / k;
  for (int32_t j = 0; j < frame.count; ++j)
    if (std::fabs(frame.candidates[static_cast<size_t>(j)].lag - half) <= kPartnerTolerance * half) return true;
  return false;
}

Frame MeasureFrame(const Recording& recording, const Signals& s, const Plan& p, int64_t frame_index, LagCorrelation& c,
                   std::vector<double>& segment, std::vector<double>& prefix) {
  Frame frame;
  const double t = static_cast<double>(frame_index) * p.frame_seconds;
  const double centre_w = t * p.fs_w + static_cast<double>(p.pad);
  const auto centre_f = static_cast<int64_t>(std::llround(t * p.fs));
  frame.energy = WindowEnergy(s.working, centre_w, p.window);
  frame.centre_energy = WindowEnergy(s.working, centre_w, p.centre_window) * p.window / p.centre_window;
  const double full_energy = RecordingEnergy(recording, centre_f, p.full_window) / p.d;
  frame.band_share = full_energy > 0.0 ? std::min(1.0, frame.energy / full_energy) : 0.0;
  if (!p.searchable || frame.energy <= 0.0) return frame;
  FrameCorrelation(s.working, centre_w, p.window, c, prefix);
  PickCandidates(c, p, frame);
  AddPartnerCandidates(c, p, frame);
  const double centre_fine = t * p.fs_f + static_cast<double>(p.fine_pad);
  // Only candidates that could win the frame are sieved.
  double cheapest = std::numeric_limits<double>::infinity();
  for (int32_t i = 0; i < frame.count; ++i)
    cheapest = std::min(cheapest, VoicedCost(frame.candidates[static_cast<size_t>(i)], p));
  for (int32_t i = 0; i < frame.count; ++i) {
    Candidate& candidate = frame.candidates[static_cast<size_t>(i)];
    uint32_t orders = 0;
    for (int32_t k = 2; k <= kMaxSubharmonicOrder; ++k)
      if (HasPartner(frame, i, k)) orders |= 1u << k;
    if (orders != 0 && VoicedCost(candidate, p) <= cheapest + kSieveCostMargin)
      candidate.odd_ratio = SubharmonicRatio(s.fine, centre_fine, p.fs_w / candidate.lag, orders, p, segment);
  }
  return frame;
}

double ReferenceEnergy(const std::vector<Frame>& frames) {
  std::vector<double> e;
  e.reserve(frames.size());
  for (const Frame& f : frames)
    if (f.energy > 0.0) e.push_back(f.energy);
  if (e.empty()) return 0.0;
  const size_t at = std::min(e.size() - 1, static_cast<size_t>(kReferenceQuantile * static_cast<double>(e.size())));
  std::nth_element(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(at), e.end());
  return e[at];
}

// What voicing costs a frame beyond its candidates' own costs: quietness and high-band energy.
double VoicingPenalty(const Frame& f, double reference) {
  if (reference <= 0.0 || f.energy <= 0.0) return kQuietPenalty;
  const double level_db = 10.0 * std::log10(f.energy / reference);
  const double quiet = std::clamp((kQuietStartDb - level_db) / kQuietRangeDb, 0.0, 1.0);
  const double band = std::clamp((kBandShareStart - f.band_share) / kBandShareStart, 0.0, 1.0);
  const double centre_db = f.centre_energy > 0.0 ? 10.0 * std::log10(f.centre_energy / reference) : -400.0;
  const double edge = std::clamp((kEdgeStartDb - centre_db) / kEdgeRangeDb, 0.0, 1.0);
  return kQuietPenalty * quiet + kBandSharePenalty * band + kEdgePenalty * edge;
}


// Viterbi over states 0 (unvoiced) and 1 .. count (the candidates); returns the chosen state
// of every frame.
std::vector<int32_t> SearchTrack(const std::vector<Frame>& frames, const Plan& p, double reference) {
  constexpr int32_t kStates = kMaxCandidates + 1;
  const size_t n = frames.size();
  std::vector<int32_t> path(n, 0);
  if (n == 0) return path;
  std::vector<std::array<int8_t, kStates>> back(n);
  std::array<double, kStates> cost{}, next{};
  const auto local = [&](const Frame& f, int32_t state, double penalty) {
    if (state == 0) return f.best + kUnvoicedBias;
    return VoicedCost(f.candidates[static_cast<size_t>(state - 1)], p) + penalty;
  };
  {
    const double penalty = VoicingPenalty(frames[0], reference);
    for (int32_t s = 0; s <= frames[0].count; ++s) cost[static_cast<size_t>(s)] = local(frames[0], s, penalty);
  }
  for (size_t i = 1; i < n; ++i) {
    const Frame& prev = frames[i - 1];
    const Frame& cur = frames[i];
    const double penalty = VoicingPenalty(cur, reference);
    for (int32_t s = 0; s <= cur.count; ++s) {
      double best = std::numeric_limits<double>::infinity();
      int32_t from = 0;
      for (int32_t q = 0; q <= prev.count; ++q) {
        double transition = 0.0;
        if ((q == 0) != (s == 0)) {
          transition = kVoicingSwitchCost;
        } else if (s != 0) {
          const double a = prev.candidates[static_cast<size_t>(q - 1)].lag;
          const double b = cur.candidates[static_cast<size_t>(s - 1)].lag;
          transition = kOctaveCost * std::fabs(std::log2(a / b));
        }
        const double total = cost[static_cast<size_t>(q)] + transition;
        if (total < best) {
          best = total;
          from = q;
        }
      }
      next[static_cast<size_t>(s)] = best + local(cur, s, penalty);
      back[i][static_cast<size_t>(s)] = static_cast<int8_t>(from);
    }
    cost = next;
  }
  int32_t state = 0;
  for (int32_t s = 1; s <= frames[n - 1].count; ++s)
    if (cost[static_cast<size_t>(s)] < cost[static_cast<size_t>(state)]) state = s;
  for (size_t i = n; i-- > 0;) {
    path[i] = state;
    state = back[i][static_cast<size_t>(state)];
  }
  return path;
}

// The period (fine-rate samples) and strength near the working lag, from the NCCF of the fine
// signal: its window pair stays in place across the lags searched, so that the correlation
// is a smooth function of the lag, and the peak comes from its sinc interpolation.
Candidate RefineOnFineSignal(const Signals& s, const Plan& p, int64_t frame_index, double working_lag,
                             LagCorrelation& c) {
  const double centre = static_cast<double>(frame_index) * p.frame_seconds * p.fs_f + static_cast<double>(p.fine_pad);
  const double ratio = p.fs_f / p.fs_w;
  const double guess = working_lag * ratio;
  const int32_t reach = static_cast<int32_t>(std::ceil(kRefineReach * ratio)) + 1;
  const int32_t lo = std::max(kMinFullRateLag, static_cast<int32_t>(std::floor(guess)) - reach);
  const int32_t hi = static_cast<int32_t>(std::ceil(guess)) + reach;
  const int32_t window = static_cast<int32_t>(std::lround(p.window * ratio));
  const int64_t start = static_cast<int64_t>(std::floor(centre - 0.5 * (window + guess) + 0.5));
  c.first = lo - kInterpolationHalfTaps;
  c.r.resize(static_cast<size_t>(hi - lo + 2 * kInterpolationHalfTaps + 1));
  const double* a = s.fine.data() + start;
  double aa = 0.0;
  for (int32_t j = 0; j < window; ++j) aa += a[j] * a[j];
  for (size_t i = 0; i < c.r.size(); ++i) {
    const int32_t lag = c.first + static_cast<int32_t>(i);
    const double* b = a + lag;
    double ab = 0.0, bb = 0.0;
    for (int32_t j = 0; j < window; ++j) {
      ab += a[j] * b[j];
      bb += b[j] * b[j];
    }
    const double denominator = std::sqrt(aa * bb);
    c.r[i] = denominator > 0.0 ? ab / denominator : 0.0;
  }
  int32_t at = static_cast<int32_t>(std::lround(guess));
  at = std::clamp(at, lo, hi);
  for (int32_t k = lo; k <= hi; ++k)
    if (c.at(k) > c.at(at)) at = k;
  if (at == lo || at == hi) return {guess, std::clamp(c.at(at), 0.0, 1.0)};
  const Candidate peak = RefinePeak(c, at);
  return {peak.lag, std::clamp(peak.strength, 0.0, 1.0)};
}

// A quadratic least-squares fit of log F0 over `half` frames on either side (fewer near the
// ends of a voiced run, the window kept symmetric), evaluated at the centre frame.
void SmoothVoicedRuns(std::vector<double>& f0, int32_t half) {
  const std::vector<double> raw = f0;
  const int64_t n = static_cast<int64_t>(f0.size());
  for (int64_t i = 0; i < n; ++i) {
    if (raw[static_cast<size_t>(i)] <= 0.0) continue;
    const auto joined = [&](int64_t a) {  // frames a and a + 1 belong to one smooth run
      const double x = raw[static_cast<size_t>(a)], y = raw[static_cast<size_t>(a + 1)];
      return x > 0.0 && y > 0.0 && std::fabs(std::log2(y / x)) < kSmoothBreakOctaves;
    };
    int32_t h = 0;
    while (h < half && i - h - 1 >= 0 && i + h + 1 < n && joined(i - h - 1) && joined(i + h)) ++h;
    if (h < 2) continue;
    // Savitzky-Golay quadratic smoothing weights for 2h+1 points.
    const double m = h;
    const double norm = (2 * m - 1) * (2 * m + 1) * (2 * m + 3) / 3.0;
    double acc = 0.0;
    for (int32_t k = -h; k <= h; ++k) {
      const double w = (3.0 * m * (m + 1) - 1 - 5.0 * k * k) / norm;
      acc += w * std::log(raw[static_cast<size_t>(i + k)]);
    }
    f0[static_cast<size_t>(i)] = std::exp(acc);
  }
}

// The track of every frame whose centre lies inside the recording, frame 0 to
// floor(duration / frame period): what a frame gets never depends on how many are asked for.
PitchTrack TrackRecording(std::span<const double> samples, const Plan& plan) {
  const Recording recording(samples);
  const Signals signals = MakeSignals(recording, plan);
  const double seconds = static_cast<double>(samples.size()) / plan.fs;
  const auto count = static_cast<size_t>(std::floor(seconds / plan.frame_seconds)) + 1;
  std::vector<Frame> frames(count);
  std::vector<double> segment, prefix;
  LagCorrelation correlation;
  correlation.first = plan.min_lag - kInterpolationHalfTaps;
  correlation.r.resize(static_cast<size_t>(plan.max_lag - plan.min_lag + 2 * kInterpolationHalfTaps + 1));
  for (size_t i = 0; i < count; ++i)
    frames[i] = MeasureFrame(recording, signals, plan, static_cast<int64_t>(i), correlation, segment, prefix);
  const double reference = ReferenceEnergy(frames);
  const std::vector<int32_t> path = SearchTrack(frames, plan, reference);
  PitchTrack track;
  track.f0_hz.assign(count, 0.0);
  track.voicing.assign(count, 0.0);
  for (size_t i = 0; i < count; ++i) {
    const Frame& f = frames[i];
    if (path[i] == 0) {  // what periodicity there is, less what speaks against voicing
      track.voicing[i] = std::clamp(f.best - VoicingPenalty(f, reference), 0.0, 1.0);
      continue;
    }
    const Candidate& chosen = f.candidates[static_cast<size_t>(path[i] - 1)];
    const Candidate refined = RefineOnFineSignal(signals, plan, static_cast<int64_t>(i), chosen.lag, correlation);
    track.f0_hz[i] = plan.fs_f / refined.lag;
    track.voicing[i] = refined.strength;
  }
  SmoothVoicedRuns(track.f0_hz, kSmoothHalfWidth);
  return track;
}

}  // namespace

PitchTrack TrackPitch(std::span<const double> samples, int32_t sample_rate, const TrackerSettings& settings,
                      int64_t frame_count) {
  CheckArguments(sample_rate, settings);
  if (frame_count < 0)
    frame_count = static_cast<int64_t>(static_cast<double>(samples.size()) * 1000.0 / sample_rate /
                                       settings.frame_period_ms);
  PitchTrack track = TrackRecording(samples, PlanAnalysis(sample_rate, settings));
  // Frames past the recording's end are unvoiced.
  track.f0_hz.resize(static_cast<size_t>(frame_count), 0.0);
  track.voicing.resize(static_cast<size_t>(frame_count), 0.0);
  return track;
}

int32_t PitchCentsForHz(double f0_hz) {
  if (!(f0_hz > 0.0) || !std::isfinite(f0_hz)) return 0;
  const double cents = 6900.0 + 1200.0 * std::log2(f0_hz / 440.0);
  const auto whole = static_cast<int32_t>(std::lround(std::clamp(cents, -1.0e9, 1.0e9)));
  return whole != 0 ? whole : 1;  // 0 would read as unvoiced
}

}  // namespace quenra_pitch
