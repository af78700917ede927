/*
 * Synthesizes voice-like recordings whose true F0 is known, and scores pitch estimates against it.
 * GenerateVoiceSignal draws a schedule of voiced, noisy and silent stretches, renders and levels
 * each sounding one in place, adds optional white noise, and then samples the F0 from the same
 * schedule. NominalF0 serves both the rendering and the reference, which keeps the two in step.
 * Randomness comes from seeded generators drawn in a fixed order, so adding, removing or
 * reordering a draw changes the signals that follow.
 */
#include "voice_signal.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <numbers>

namespace quenra3::testing {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kFrameSeconds = 0.005;        // reference frame period
constexpr double kEdgeSilenceSeconds = 0.12;   // silence at the start and end
// Bounds for the random length of a voiced stretch; the last one may be shorter, as it is cut
// where the closing silence begins.
constexpr double kMinVoicedSeconds = 0.35;
constexpr double kMaxVoicedSeconds = 0.8;
constexpr double kMinGapSeconds = 0.06;
constexpr double kMaxGapSeconds = 0.18;
// Silence around every fricative, as around a stop closure. Longer than the three-period
// window the estimators measure harmonics in, so a voiced stretch ends before the noise.
constexpr double kMinClosureSeconds = 0.05;
constexpr double kMaxClosureSeconds = 0.08;
constexpr double kVoicedRampSeconds = 0.015;   // raised-cosine onset and offset
constexpr double kUnvoicedRampSeconds = 0.01;
constexpr double kRangeMargin = 1.03;          // keeps glide plus vibrato inside the range
constexpr double kMinVibratoHz = 4.5;
constexpr double kMaxVibratoHz = 6.5;
constexpr double kNyquistShare = 0.48;         // harmonics stay below this share of fs
constexpr double kVoicedRms = 0.1;             // loudest voiced stretch
constexpr double kUnvoicedRmsShare = 0.3;      // fricative level relative to the voiced level
constexpr double kMaxJitter = 0.08;            // relative period deviation at creak = 1
constexpr double kMaxShimmer = 0.3;            // relative amplitude deviation at creak = 1
constexpr double kAspirationGain = 1.2;        // aspiration level at breathiness = 1
constexpr double kHighVoiceFormantScale = 1.15;
constexpr double kHighVoiceLowHz = 200.0;      // ranges starting above this get shorter tracts

struct Vowel {
  double formant[3];  // Hz
};
// Formant frequencies in rising order. A voiced stretch picks two entries, possibly the same one,
// and slides from the first to the second.
constexpr std::array<Vowel, 5> kVowels = {{{{730, 1090, 2440}},
                                           {{270, 2290, 3010}},
                                           {{300, 870, 2240}},
                                           {{530, 1840, 2480}},
                                           {{570, 840, 2410}}}};
constexpr double kFormantBandwidth[3] = {80.0, 100.0, 140.0};  // Hz

// SplitMix64: small, fast, identical on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // The additions and multiplications rely on unsigned wrap-around at 64 bits. Changing a constant
  // or shift here changes every generated signal.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, which a double holds exactly, and scales them to 0 up to but not
  // including 1.
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  double Gaussian() {
    // Box-Muller transform. Uniform() can return 0 but not 1, so the subtraction keeps u1 above 0
    // and the logarithm finite. Each value uses two draws; the matching sine value is not kept.
    const double u1 = 1.0 - Uniform();
    const double u2 = Uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
  }

 private:
  uint64_t state_;
};

enum class StretchKind { kSilence, kVoiced, kUnvoiced };

// One section of the schedule, in samples from the signal start. The F0, vibrato, jump and vowel
// fields carry meaning for voiced stretches alone.
struct Stretch {
  StretchKind kind = StretchKind::kSilence;
  int64_t begin = 0;  // first sample
  int64_t end = 0;    // one past the last sample
  double f0_start = 0, f0_end = 0;
  double vibrato_hz = 0, vibrato_depth = 0, vibrato_phase = 0;
  double jump = 1.0;  // F0 factor from the middle of the stretch on
  int vowel_a = 0, vowel_b = 0;
  double level = 1.0;
};

// Second-order resonator with unit gain at 0 Hz; coefficients may change every sample.
struct Resonator {
  // The last two outputs stay in place while the frequency changes from call to call, so a moving
  // formant continues its ringing without a restart.
  double y1 = 0, y2 = 0;
  double Step(double x, double freq, double bandwidth, double fs) {
    const double r = std::exp(-std::numbers::pi * bandwidth / fs);
    const double a1 = 2.0 * r * std::cos(kTwoPi * freq / fs);
    const double a2 = -r * r;
    // The factor on x cancels the feedback for a constant input: once y, y1 and y2 are equal, y
    // equals x. Cascading formants therefore leaves the level at 0 Hz alone.
    const double y = (1.0 - a1 - a2) * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// Goes from 0 to 1 with zero slope at both ends and passes 0.5 in the middle. The argument must
// already lie within 0 to 1.
double SmoothStep(double u) { return u * u * (3.0 - 2.0 * u); }

// k is counted from the signal start, like s.begin. The half-sample offsets give the first and
// last samples the same gain. With a ramp of 240 samples, a distance of 120 gives 0.5; a stretch
// shorter than two ramps never reaches 1.
double RampEnvelope(int64_t k, const Stretch& s, double ramp_samples) {
  const double from_start = static_cast<double>(k - s.begin) + 0.5;
  const double to_end = static_cast<double>(s.end - k) - 0.5;
  const double d = std::min(from_start, to_end);
  if (d >= ramp_samples) return 1.0;
  return 0.5 - 0.5 * std::cos(std::numbers::pi * d / ramp_samples);
}

// Nominal F0 of a voiced stretch at time t seconds from the signal start.
double NominalF0(const Stretch& s, double t, double fs, const VoiceCase& c) {
  const double u = (t * fs - static_cast<double>(s.begin)) / static_cast<double>(s.end - s.begin);
  // Interpolates by ratio, so the glide is even in musical pitch: from 100 to 200 Hz the midpoint
  // is 141.4 Hz, not 150. The clamp on u holds the end values for times just outside the stretch.
  const double glide = s.f0_start * std::pow(s.f0_end / s.f0_start, SmoothStep(std::clamp(u, 0.0, 1.0)));
  const double t0 = static_cast<double>(s.begin) / fs;
  const double jump = u >= 0.5 ? s.jump : 1.0;
  const double f =
      jump * glide * (1.0 + s.vibrato_depth * std::sin(kTwoPi * s.vibrato_hz * (t - t0) + s.vibrato_phase));
  // Glide, vibrato and jump together could still leave the range of the case, so the final value
  // is limited to it.
  return std::clamp(f, c.low_hz, c.high_hz);
}

// Lays out contiguous stretches from sample 0 to n, alternating between voiced sections and gaps.
// A gap is either plain silence or noise with a closure on both sides. The result depends on the
// order of the draws.
std::vector<Stretch> MakeSchedule(const VoiceCase& c, int64_t n, Random& random) {
  const double fs = c.sample_rate;
  const auto samples = [fs](double seconds) { return static_cast<int64_t>(seconds * fs); };
  const int64_t last_end = n - samples(kEdgeSilenceSeconds);
  // Narrows the range by 3 % at each edge: 80 to 180 Hz becomes 82.4 to 174.8. A range too narrow
  // for that collapses to lo, so hi never falls below lo.
  const double lo = c.low_hz * kRangeMargin, hi = std::max(lo, c.high_hz / kRangeMargin);
  std::vector<Stretch> schedule;
  int64_t at = samples(kEdgeSilenceSeconds);
  schedule.push_back({StretchKind::kSilence, 0, at});
  bool voiced_next = true;
  while (at < last_end) {
    Stretch s;
    s.begin = at;
    if (voiced_next) {
      s.kind = StretchKind::kVoiced;
      s.end = std::min(last_end, at + samples(random.Uniform(kMinVoicedSeconds, kMaxVoicedSeconds)));
      // With octave jumps, the stretch starts in the part of the range an octave away from
      // the edge it jumps towards.
      double from = lo, to = hi;
      if (c.octave_jumps) {
        // With limits 82.4 and 174.8, a jump up starts between 82.4 and 87.4 and lands between
        // 164.8 and 174.8; a jump down does the reverse. The max and min keep from at or below to
        // when the range spans less than an octave.
        s.jump = random.Uniform() < 0.5 ? 2.0 : 0.5;
        (s.jump > 1.0 ? to : from) = s.jump > 1.0 ? std::max(lo, hi / 2.0) : std::min(hi, 2.0 * lo);
      }
      // Drawn evenly in log frequency, so equal musical intervals are equally likely.
      s.f0_start = std::exp(random.Uniform(std::log(from), std::log(to)));
      s.f0_end = std::clamp(s.f0_start * std::exp2(random.Uniform(-c.glide_octaves, c.glide_octaves)), from, to);
      s.vibrato_hz = random.Uniform(kMinVibratoHz, kMaxVibratoHz);
      s.vibrato_depth = random.Uniform(0.3, 1.0) * c.vibrato_depth;
      s.vibrato_phase = random.Uniform(0.0, kTwoPi);
      s.vowel_a = static_cast<int>(random.Next() % kVowels.size());
      s.vowel_b = static_cast<int>(random.Next() % kVowels.size());
      s.level = random.Uniform(0.5, 1.0);
    } else {
      s.kind = random.Uniform() < 0.5 ? StretchKind::kUnvoiced : StretchKind::kSilence;
      if (s.kind == StretchKind::kUnvoiced) {
        const int64_t closure = samples(random.Uniform(kMinClosureSeconds, kMaxClosureSeconds));
        schedule.push_back({StretchKind::kSilence, at, std::min(last_end, at + closure)});
        // The noise starts where the closure ends, so both begin and at move; leaving either
        // behind would overlap the two stretches.
        s.begin = at = schedule.back().end;
      }
      s.end = std::min(last_end, at + samples(random.Uniform(kMinGapSeconds, kMaxGapSeconds)));
      s.level = random.Uniform(0.5, 1.0);
    }
    // Reached with an empty stretch when the closure has used up the remaining time. Stopping here
    // keeps empty stretches out of the schedule, and the final silence takes over from at.
    if (s.end <= s.begin) break;
    schedule.push_back(s);
    at = s.end;
    if (s.kind == StretchKind::kUnvoiced) {
      const int64_t closure = samples(random.Uniform(kMinClosureSeconds, kMaxClosureSeconds));
      schedule.push_back({StretchKind::kSilence, at, std::min(last_end, at + closure)});
      at = schedule.back().end;
    }
    voiced_next = !voiced_next;
  }
  schedule.push_back({StretchKind::kSilence, at, n});
  return schedule;
}

// Harmonic glottal-like source through the formant cascade, before level and envelope.
void RenderVoiced(const VoiceCase& c, const Stretch& s, Random& random, double* out) {
  const double fs = c.sample_rate;
  // A case starting at 250 Hz gets formants 15 % higher, so 730 Hz becomes 839.5; one starting at
  // 160 Hz keeps the table values.
  const double scale = c.low_hz > kHighVoiceLowHz ? kHighVoiceFormantScale : 1.0;
  Resonator formants[3];
  double phase = 0.0, jitter = 1.0, shimmer = 1.0;
  const int64_t length = s.end - s.begin;
  for (int64_t k = 0; k < length; ++k) {
    const double t = static_cast<double>(s.begin + k) / fs;
    const double nominal = NominalF0(s, t, fs, c);
    // The jitter affects the sound alone; the reference F0 leaves it out. At full creak a nominal
    // 100 Hz varies between 92 and 108 Hz from period to period.
    const double f = nominal * jitter;
    phase += kTwoPi * f / fs;
    if (phase >= kTwoPi) {
      phase -= kTwoPi;
      // Redrawn once per period and held until the next wrap, so periods differ in length and
      // strength while the waveform within one stays smooth.
      jitter = 1.0 + c.creak * kMaxJitter * random.Uniform(-1.0, 1.0);
      shimmer = 1.0 + c.creak * kMaxShimmer * random.Uniform(-1.0, 1.0);
    }
    // sum of sin(h phase) / h below the band limit, by the Chebyshev recurrence
    const int harmonics = std::max(1, static_cast<int>(kNyquistShare * fs / f));
    // Uses sin((h+1)p) = 2 cos(p) sin(hp) - sin((h-1)p), starting from sin(0) = 0 and sin(p), so a
    // sample needs one sine and one cosine however many harmonics it has. At 16000 Hz and 100 Hz
    // that is 76 harmonics, up to 7600 Hz.
    const double two_cos = 2.0 * std::cos(phase);
    double previous = 0.0, current = std::sin(phase), source = 0.0;
    for (int h = 1; h <= harmonics; ++h) {
      source += current / h;
      const double next = two_cos * current - previous;
      previous = current;
      current = next;
    }
    source *= shimmer;
    // The noise swells once per period, from a factor of 0.2 at half a period to 1.0 at phase 0.
    // Without breathiness no Gaussian is drawn, so turning it on also shifts the later jitter and
    // shimmer draws.
    if (c.breathiness > 0.0)
      source += c.breathiness * kAspirationGain * random.Gaussian() * (0.6 + 0.4 * std::cos(phase));
    const double u = SmoothStep(static_cast<double>(k) / static_cast<double>(length));
    double y = source;
    for (int j = 0; j < 3; ++j) {
      // When the case asks for it, the first formant follows the nominal F0 at a fixed ratio in
      // place of the vowel table. The other two formants still slide between the vowels.
      const double freq = j == 0 && c.first_formant_per_f0 > 0.0
                              ? c.first_formant_per_f0 * nominal
                              : scale * (kVowels[s.vowel_a].formant[j] * (1.0 - u) + kVowels[s.vowel_b].formant[j] * u);
      // Each formant filters the output of the one before. The cap keeps the centre frequency
      // below half the sample rate at low rates.
      y = formants[j].Step(y, std::min(freq, 0.45 * fs), kFormantBandwidth[j], fs);
    }
    out[k] = y;
  }
}

// Fricative-like noise: white noise, differentiated, through a broad high resonance.
void RenderUnvoiced(const VoiceCase& c, const Stretch& s, Random& random, double* out) {
  const double fs = c.sample_rate;
  Resonator resonance;
  double previous = 0.0;
  for (int64_t k = 0; k < s.end - s.begin; ++k) {
    const double x = random.Gaussian();
    // The difference of neighbouring samples removes the lowest frequencies before the resonance.
    // The centre is 4500 Hz at 16000 Hz and falls to 2800 Hz at 8000 Hz.
    out[k] = resonance.Step(x - previous, std::min(4500.0, 0.35 * fs), 1500.0, fs);
    previous = x;
  }
}

// Scales out[0 .. length-1] to the target RMS and applies the onset and offset ramps.
void ShapeStretch(const Stretch& s, double target_rms, double ramp_samples, double* out) {
  const int64_t length = s.end - s.begin;
  double energy = 0.0;
  for (int64_t k = 0; k < length; ++k) energy += out[k] * out[k];
  // Measured before the ramps are applied, so the finished stretch ends slightly below the target
  // RMS. A stretch of zeros gets gain 0 instead of a division by zero.
  const double rms = std::sqrt(energy / static_cast<double>(std::max<int64_t>(length, 1)));
  const double gain = rms > 0.0 ? target_rms / rms : 0.0;
  for (int64_t k = 0; k < length; ++k) out[k] *= gain * RampEnvelope(s.begin + k, s, ramp_samples);
}

void AddWhiteNoise(const VoiceCase& c, const std::vector<Stretch>& schedule, std::vector<double>& x) {
  double energy = 0.0;
  int64_t active = 0;
  for (const Stretch& s : schedule) {
    // Silence is left out of the power, so pauses do not change the meaning of snr_db. The noise
    // itself is then added over the whole signal, pauses included.
    if (s.kind == StretchKind::kSilence) continue;
    for (int64_t k = s.begin; k < s.end; ++k) energy += x[static_cast<size_t>(k)] * x[static_cast<size_t>(k)];
    active += s.end - s.begin;
  }
  if (active == 0) return;
  // The ratio is one of powers: 20 dB divides the active power by 100, which makes sigma a tenth
  // of the active RMS.
  const double sigma = std::sqrt(energy / static_cast<double>(active) / std::pow(10.0, c.snr_db / 10.0));
  // A separate generator leaves the voice draws untouched, so the same case with and without noise
  // contains the same voice.
  Random random(c.seed * 0x2545F4914F6CDD1Dull + 2);
  for (double& v : x) v += sigma * random.Gaussian();
}

std::vector<double> ReferenceF0(const VoiceCase& c, const std::vector<Stretch>& schedule, int64_t n) {
  const double fs = c.sample_rate;
  // Integer arithmetic with 200 frames per second, matching the 5 ms period: 3 s at 44100 Hz is
  // 132300 samples and gives 1 + 600 = 601 frames.
  const auto frames = static_cast<size_t>(1 + (n * 200) / c.sample_rate);
  std::vector<double> f0(frames, 0.0);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) * kFrameSeconds;
    const auto k = static_cast<int64_t>(std::llround(t * fs));
    for (const Stretch& s : schedule) {
      // Membership is tested at the nearest sample, with end excluded, so two adjoining stretches
      // cannot both claim a frame. Frames outside voiced stretches keep 0, which ScorePitch reads
      // as unvoiced.
      if (s.kind != StretchKind::kVoiced || k < s.begin || k >= s.end) continue;
      f0[i] = NominalF0(s, t, fs, c);  // voiced wherever the glottal source runs, ramps included
    }
  }
  return f0;
}

}  // namespace

VoiceSignal GenerateVoiceSignal(const VoiceCase& c) {
  const int64_t n = static_cast<int64_t>(std::llround(c.seconds * c.sample_rate));
  Random schedule_random(c.seed);
  // The schedule and the sound use separate generators, so a change in breathiness or creak leaves
  // the timing and F0 curves as they were. The sound generator runs on from stretch to stretch,
  // which makes the rendering order matter.
  Random source_random(c.seed * 0x9E3779B97F4A7C15ull + 1);
  const std::vector<Stretch> schedule = MakeSchedule(c, n, schedule_random);
  VoiceSignal signal;
  signal.sample_rate = c.sample_rate;
  signal.samples.assign(static_cast<size_t>(std::max<int64_t>(n, 0)), 0.0);
  for (const Stretch& s : schedule) {
    double* out = signal.samples.data() + s.begin;
    if (s.kind == StretchKind::kVoiced) {
      RenderVoiced(c, s, source_random, out);
      ShapeStretch(s, kVoicedRms * s.level, kVoicedRampSeconds * c.sample_rate, out);
    } else if (s.kind == StretchKind::kUnvoiced) {
      RenderUnvoiced(c, s, source_random, out);
      ShapeStretch(s, kVoicedRms * kUnvoicedRmsShare * s.level, kUnvoicedRampSeconds * c.sample_rate, out);
    }
  }
  // An infinite snr_db marks a clean case and skips the noise.
  if (std::isfinite(c.snr_db)) AddWhiteNoise(c, schedule, signal.samples);
  signal.f0 = ReferenceF0(c, schedule, n);
  return signal;
}

// Builds 3 ranges * 3 rates * 2 noise settings = 18 cases.
std::vector<VoiceCase> StandardVoiceCases() {
  struct Range {
    const char* name;
    double low, high;
  };
  constexpr Range kRanges[] = {{"80_180", 80.0, 180.0}, {"160_350", 160.0, 350.0}, {"250_600", 250.0, 600.0}};
  constexpr int32_t kRates[] = {44100, 22050, 16000};
  std::vector<VoiceCase> cases;
  uint32_t seed = 1;
  for (const Range& range : kRanges) {
    for (int32_t rate : kRates) {
      for (bool noisy : {false, true}) {
        VoiceCase c;
        c.name = std::string("f0_") + range.name + "_fs" + std::to_string(rate) + (noisy ? "_snr20" : "_clean");
        c.sample_rate = rate;
        c.low_hz = range.low;
        c.high_hz = range.high;
        c.snr_db = noisy ? 20.0 : INFINITY;
        c.seconds = 3.0;
        c.seed = seed;
        cases.push_back(c);
      }
      // Advances after the clean and noisy pair, so both share a seed and differ by the added
      // noise alone.
      ++seed;
    }
  }
  return cases;
}

// Compares frame by frame up to the shorter list; a value above 0 means voiced. Voicing errors are
// a share of the compared frames, while the pitch scores cover frames voiced in both lists.
PitchScores ScorePitch(const std::vector<double>& reference, const std::vector<double>& estimate) {
  PitchScores scores;
  const size_t frames = std::min(reference.size(), estimate.size());
  scores.frames = static_cast<int32_t>(frames);
  std::vector<double> cents;
  int64_t gross = 0, disagree = 0;
  for (size_t i = 0; i < frames; ++i) {
    const bool ref_voiced = reference[i] > 0.0, est_voiced = estimate[i] > 0.0;
    if (ref_voiced != est_voiced) ++disagree;
    if (!ref_voiced || !est_voiced) continue;
    // Beyond 20 % of the reference counts as gross: 125 Hz against 100 Hz does. Such a frame still
    // enters the cents list, here with 386.3, so gross errors pull the mean more than the median.
    if (std::fabs(estimate[i] - reference[i]) > 0.2 * reference[i]) ++gross;
    cents.push_back(std::fabs(1200.0 * std::log2(estimate[i] / reference[i])));
  }
  if (frames > 0) scores.voicing_decision_error = static_cast<double>(disagree) / static_cast<double>(frames);
  // With no frame voiced in both lists there is nothing to average, and the pitch scores keep
  // their initial values.
  if (cents.empty()) return scores;
  scores.gross_pitch_error = static_cast<double>(gross) / static_cast<double>(cents.size());
  double sum = 0.0;
  for (double v : cents) sum += v;
  scores.mean_abs_cents = sum / static_cast<double>(cents.size());
  std::sort(cents.begin(), cents.end());
  const size_t mid = cents.size() / 2;
  // Needs the sorted list. An even count averages the two middle values.
  scores.median_abs_cents = cents.size() % 2 ? cents[mid] : 0.5 * (cents[mid - 1] + cents[mid]);
  return scores;
}

void PrintPitchScores(const char* name, const PitchScores& s) {
  std::printf("%-28s GPE %6.2f %%  VDE %6.2f %%  median %6.2f c  mean %6.2f c  (%d frames)\n", name,
              100.0 * s.gross_pitch_error, 100.0 * s.voicing_decision_error, s.median_abs_cents, s.mean_abs_cents,
              s.frames);
}

}  // namespace quenra3::testing
