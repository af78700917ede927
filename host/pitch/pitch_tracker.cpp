// The host's pitch tracker: normalised cross-correlation candidates and a global search.
//
// Processing stages of TrackPitch:
// 1. Working signal (MakeSignals): remove the recording's mean, low-pass it with a
//    Hann-windowed sinc (cutoff kLowPassShare of the working rate) and keep every d-th sample,
//    d chosen so that the working rate fs / d is near kTargetWorkingRate and at least
//    kMinWorkingRatePerCeiling times the F0 ceiling. Both signals are zero-padded, so every
//    window of every frame lies inside them.
// 2. Frame features (MeasureFrame): per frame, the working signal's energy in the analysis
//    window against the recording's reference level (kReferenceQuantile of all frames), and
//    its share of the full-band energy; then the normalised cross-correlation (NCCF) of the
//    working signal for every lag from fs_w / ceiling to fs_w / floor, the window pair centred
//    on the frame for each lag. Local maxima at least kCandidateFloor strong become candidates
//    (the kMaxCandidates strongest), their lag and strength refined by a parabola.
// 3. Search (SearchTrack): a Viterbi search over every frame's candidates plus an unvoiced
//    state. A voiced state costs 1 - strength, weighted towards short lags (kLagWeight), plus
//    penalties for a quiet frame (kQuiet*) and for a frame whose energy lies mostly above the
//    working band (kBandShare*); the unvoiced state costs the frame's best strength plus
//    kUnvoicedBias. Moving between voiced states costs kOctaveCost per octave of F0 change;
//    switching between voiced and unvoiced costs kVoicingSwitchCost.
// 4. Refinement (RefineAtFullRate): for every voiced frame of the best path, the NCCF of the
//    full-rate signal at the integer lags around d times the working lag, the window pair
//    centred on the frame; a parabola through the largest gives the period and the strength.
//
// Calling sequence:
//   TrackPitch(samples, fs, settings, frame_count)
//     -> CheckArguments -> PlanAnalysis -> MakeSignals
//     -> for every frame: MeasureFrame (FrameLevels, FrameCorrelation, PickCandidates)
//     -> ReferenceEnergy -> SearchTrack -> RefineAtFullRate for every voiced frame
//
// Cost: O(frames * (lags * window)) at the working rate, about 4 kHz whatever the input
// rate, plus O(samples * filter taps / d) for the decimation and O(voiced frames * window *
// refinement lags) at the full rate.
#include "pitch_tracker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace quenra_pitch {
namespace {

// Working signal.
constexpr double kTargetWorkingRate = 4000.0;      // Hz
constexpr double kMinWorkingRatePerCeiling = 3.5;  // working rate / F0 ceiling, at least
constexpr double kLowPassShare = 0.4;              // cutoff / working rate
constexpr double kLowPassHalfLength = 10.0;        // filter half length, in working-rate samples
constexpr int32_t kMinFullRateLag = 2;             // samples: the ceiling is limited to fs / this

// Analysis window.
constexpr double kWindowFloorPeriods = 1.5;  // window length in periods of the F0 floor
constexpr double kMinWindowSeconds = 0.010;  // s

// Candidates.
constexpr int32_t kMaxCandidates = 6;
constexpr double kCandidateFloor = 0.3;  // NCCF strength a local maximum needs

// Levels.
constexpr double kReferenceQuantile = 0.95;  // of the frame energies: the recording's level
constexpr double kQuietStartDb = -35.0;      // dB re the reference: quieter frames cost voicing
constexpr double kQuietRangeDb = 15.0;       // dB over which the quiet penalty reaches its full value
constexpr double kQuietPenalty = 1.5;        // added to every voiced state at full quietness
constexpr double kBandShareStart = 0.3;      // working-band share of energy below which voicing costs
constexpr double kBandSharePenalty = 0.6;    // added at a share of 0

// Search costs.
constexpr double kLagWeight = 0.2;           // strength lost at the longest lag, relative
constexpr double kUnvoicedBias = -0.05;      // unvoiced cost = best strength + this
constexpr double kOctaveCost = 1.0;          // per octave of F0 change between frames
constexpr double kVoicingSwitchCost = 0.4;   // voiced <-> unvoiced

// Full-rate refinement.
constexpr int32_t kMinRefineLags = 2;  // lags searched on either side of the working estimate

struct Plan {
  double fs = 0;                 // Hz
  int32_t d = 1;                 // decimation factor
  double fs_w = 0;               // working rate, Hz
  double floor_hz = 0, ceiling_hz = 0;
  int32_t min_lag = 0, max_lag = 0;  // working-rate lags searched
  int32_t window = 0;            // working-rate samples
  int32_t full_window = 0;       // full-rate samples
  int32_t refine_lags = 0;       // full-rate lags on either side
  int64_t pad = 0;               // working-rate zeros before the signal
  int64_t full_pad = 0;          // full-rate zeros before the signal
  double frame_seconds = 0;
  bool searchable = true;        // false when the range is empty after clamping
};

struct Candidate {
  double lag = 0;       // working-rate samples, fractional
  double strength = 0;  // NCCF peak
};

struct Frame {
  std::array<Candidate, kMaxCandidates> candidates{};
  int32_t count = 0;
  double best = 0;        // strongest NCCF of any lag
  double energy = 0;      // working-signal energy in the window
  double band_share = 0;  // working energy / full-band energy
};

struct Signals {
  std::vector<double> working;  // padded
  std::vector<double> full;     // padded, mean removed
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
  p.floor_hz = s.f0_floor_hz;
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
  p.refine_lags = std::max(kMinRefineLags, (p.d + 1) / 2 + 1);
  p.pad = p.window + p.max_lag + 4;
  p.full_pad = p.full_window + (p.max_lag + 2) * p.d + p.refine_lags + 4;
  p.frame_seconds = s.frame_period_ms / 1000.0;
  return p;
}

std::vector<double> LowPassTaps(const Plan& p) {
  const int32_t half = static_cast<int32_t>(std::ceil(kLowPassHalfLength * p.d));
  const double cutoff = kLowPassShare / p.d;  // cycles per full-rate sample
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

Signals MakeSignals(std::span<const double> samples, const Plan& p) {
  double mean = 0.0;
  for (double v : samples) mean += v;
  if (!samples.empty()) mean /= static_cast<double>(samples.size());
  Signals s;
  const int64_t n = static_cast<int64_t>(samples.size());
  s.full.assign(static_cast<size_t>(n + 2 * p.full_pad), 0.0);
  for (int64_t k = 0; k < n; ++k) {
    const double v = samples[static_cast<size_t>(k)] - mean;
    s.full[static_cast<size_t>(k + p.full_pad)] = std::isfinite(v) ? v : 0.0;
  }
  const std::vector<double> h = LowPassTaps(p);
  const int64_t half = static_cast<int64_t>(h.size() / 2);
  const int64_t working_length = (n + p.d - 1) / p.d;
  s.working.assign(static_cast<size_t>(working_length + 2 * p.pad), 0.0);
  const int64_t full_size = static_cast<int64_t>(s.full.size());
  for (int64_t m = 0; m < working_length; ++m) {
    const int64_t centre = m * p.d + p.full_pad;
    const int64_t lo = std::max<int64_t>(0, centre - half), hi = std::min(full_size - 1, centre + half);
    double acc = 0.0;
    for (int64_t k = lo; k <= hi; ++k) acc += h[static_cast<size_t>(k - centre + half)] * s.full[static_cast<size_t>(k)];
    s.working[static_cast<size_t>(m + p.pad)] = acc;
  }
  return s;
}

// NCCF of x at lag k over `window` samples, the pair of windows centred on `centre` (a
// sample index of x, fractional).
double Nccf(const std::vector<double>& x, double centre, int32_t window, int32_t lag) {
  const int64_t start = static_cast<int64_t>(std::floor(centre - 0.5 * (window + lag) + 0.5));
  const double* a = x.data() + start;
  const double* b = a + lag;
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (int32_t j = 0; j < window; ++j) {
    ab += a[j] * b[j];
    aa += a[j] * a[j];
    bb += b[j] * b[j];
  }
  const double denominator = std::sqrt(aa * bb);
  return denominator > 0.0 ? ab / denominator : 0.0;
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

void PickCandidates(const std::vector<double>& r, const Plan& p, Frame& frame) {
  // r[k - min_lag + 1] holds lag k for k in [min_lag - 1, max_lag + 1].
  frame.best = 0.0;
  for (int32_t k = p.min_lag; k <= p.max_lag; ++k) {
    const size_t i = static_cast<size_t>(k - p.min_lag + 1);
    const double v = r[i];
    frame.best = std::max(frame.best, v);
    if (v < kCandidateFloor || v < r[i - 1] || v < r[i + 1]) continue;
    if (v == r[i - 1] && k > p.min_lag) continue;  // a flat top counts once
    const auto [offset, peak] = ParabolicPeak(r[i - 1], v, r[i + 1]);
    Candidate c{k + offset, std::min(1.0, peak)};
    if (frame.count < kMaxCandidates) {
      frame.candidates[static_cast<size_t>(frame.count++)] = c;
      continue;
    }
    auto weakest = std::min_element(frame.candidates.begin(), frame.candidates.end(),
                                    [](const Candidate& x, const Candidate& y) { return x.strength < y.strength; });
    if (weakest->strength < c.strength) *weakest = c;
  }
}

Frame MeasureFrame(const Signals& s, const Plan& p, int64_t frame_index, std::vector<double>& r) {
  Frame frame;
  const double t = static_cast<double>(frame_index) * p.frame_seconds;
  const double centre_w = t * p.fs_w + static_cast<double>(p.pad);
  const double centre_f = std::round(t * p.fs) + static_cast<double>(p.full_pad);
  frame.energy = WindowEnergy(s.working, centre_w, p.window);
  const double full_energy = WindowEnergy(s.full, centre_f, p.full_window) / p.d;
  frame.band_share = full_energy > 0.0 ? std::min(1.0, frame.energy / full_energy) : 0.0;
  if (!p.searchable || frame.energy <= 0.0) return frame;
  for (int32_t k = p.min_lag - 1; k <= p.max_lag + 1; ++k)
    r[static_cast<size_t>(k - p.min_lag + 1)] = k > 0 ? Nccf(s.working, centre_w, p.window, k) : 0.0;
  PickCandidates(r, p, frame);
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
  return kQuietPenalty * quiet + kBandSharePenalty * band;
}

double VoicedCost(const Candidate& c, const Plan& p) {
  return 1.0 - c.strength * (1.0 - kLagWeight * c.lag / p.max_lag);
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

// The full-rate period (samples) and strength near d times the working lag.
Candidate RefineAtFullRate(const Signals& s, const Plan& p, int64_t frame_index, double working_lag) {
  const double centre = std::round(static_cast<double>(frame_index) * p.frame_seconds * p.fs) +
                        static_cast<double>(p.full_pad);
  const int32_t guess = static_cast<int32_t>(std::lround(working_lag * p.d));
  const int32_t lo = std::max(kMinFullRateLag, guess - p.refine_lags);
  const int32_t hi = guess + p.refine_lags;
  // The window pair is centred for the guessed lag and stays in place across the lags
  // searched, so the correlations are comparable.
  const int64_t start = static_cast<int64_t>(std::floor(centre - 0.5 * (p.full_window + guess) + 0.5));
  std::vector<double> r(static_cast<size_t>(hi - lo + 1));
  const double* a = s.full.data() + start;
  double aa = 0.0;
  for (int32_t j = 0; j < p.full_window; ++j) aa += a[j] * a[j];
  for (int32_t k = lo; k <= hi; ++k) {
    const double* b = a + k;
    double ab = 0.0, bb = 0.0;
    for (int32_t j = 0; j < p.full_window; ++j) {
      ab += a[j] * b[j];
      bb += b[j] * b[j];
    }
    const double denominator = std::sqrt(aa * bb);
    r[static_cast<size_t>(k - lo)] = denominator > 0.0 ? ab / denominator : 0.0;
  }
  size_t at = 0;
  for (size_t i = 1; i < r.size(); ++i)
    if (r[i] > r[at]) at = i;
  if (at == 0 || at + 1 == r.size()) return {working_lag * p.d, std::clamp(r[at], 0.0, 1.0)};
  const auto [offset, peak] = ParabolicPeak(r[at - 1], r[at], r[at + 1]);
  return {static_cast<double>(lo) + static_cast<double>(at) + offset, std::clamp(peak, 0.0, 1.0)};
}

}  // namespace

PitchTrack TrackPitch(std::span<const double> samples, int32_t sample_rate, const TrackerSettings& settings,
                      int64_t frame_count) {
  CheckArguments(sample_rate, settings);
  if (frame_count < 0)
    frame_count = static_cast<int64_t>(static_cast<double>(samples.size()) * 1000.0 / sample_rate /
                                       settings.frame_period_ms);
  const Plan plan = PlanAnalysis(sample_rate, settings);
  const Signals signals = MakeSignals(samples, plan);
  PitchTrack track;
  track.f0_hz.assign(static_cast<size_t>(frame_count), 0.0);
  track.voicing.assign(static_cast<size_t>(frame_count), 0.0);
  // Frames whose windows reach beyond the padding are left unvoiced.
  const double signal_seconds = static_cast<double>(samples.size()) / sample_rate;
  const int64_t measured = std::min<int64_t>(
      frame_count, static_cast<int64_t>(std::floor(signal_seconds / plan.frame_seconds)) + 1);
  std::vector<Frame> frames(static_cast<size_t>(std::max<int64_t>(measured, 0)));
  std::vector<double> r(static_cast<size_t>(plan.max_lag - plan.min_lag + 3));
  for (int64_t i = 0; i < measured; ++i) frames[static_cast<size_t>(i)] = MeasureFrame(signals, plan, i, r);
  const std::vector<int32_t> path = SearchTrack(frames, plan, ReferenceEnergy(frames));
  for (int64_t i = 0; i < measured; ++i) {
    const Frame& f = frames[static_cast<size_t>(i)];
    const int32_t state = path[static_cast<size_t>(i)];
    if (state == 0) {
      track.voicing[static_cast<size_t>(i)] = std::clamp(f.best, 0.0, 1.0);
      continue;
    }
    const Candidate refined = RefineAtFullRate(signals, plan, i, f.candidates[static_cast<size_t>(state - 1)].lag);
    track.f0_hz[static_cast<size_t>(i)] = plan.fs / refined.lag;
    track.voicing[static_cast<size_t>(i)] = refined.strength;
  }
  return track;
}

int32_t PitchCentsForHz(double f0_hz) {
  if (!(f0_hz > 0.0) || !std::isfinite(f0_hz)) return 0;
  const double cents = 6900.0 + 1200.0 * std::log2(f0_hz / 440.0);
  const auto whole = static_cast<int32_t>(std::lround(std::clamp(cents, -1.0e9, 1.0e9)));
  return whole != 0 ? whole : 1;  // 0 would read as unvoiced
}

}  // namespace quenra_pitch
