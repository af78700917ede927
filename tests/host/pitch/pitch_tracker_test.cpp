// The host's pitch tracker on signals whose F0 is known exactly: harmonic series with a weak
// or missing fundamental, a first formant at twice the F0, a glide across an octave, voiced
// and unvoiced stretches, silence and a near-silent tail; and its argument checks.
#include "pitch_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "support/test_wave.h"
#include "support/voice_signal.h"

namespace {

using quenra_pitch::PitchCentsForHz;
using quenra_pitch::PitchTrack;
using quenra_pitch::TrackerSettings;
using quenra_pitch::TrackPitch;

constexpr int32_t kRate = 16000;
constexpr double kFrameSeconds = 0.005;

// A band-limited harmonic series of F0 f0(t) (Hz at time t in s): harmonic h of amplitude
// amplitude(h), cosine phase (a pulse train when all amplitudes are equal), up to 0.45 fs.
std::vector<double> Harmonics(double seconds, const std::function<double(double)>& f0,
                              const std::function<double(int)>& amplitude) {
  std::vector<double> x(static_cast<size_t>(seconds * kRate));
  double phase = 0.0;
  for (size_t k = 0; k < x.size(); ++k) {
    const double f = f0(static_cast<double>(k) / kRate);
    phase += 2.0 * std::numbers::pi * f / kRate;
    double v = 0.0;
    for (int h = 1; h * f < 0.45 * kRate; ++h) v += amplitude(h) * std::cos(h * phase);
    x[k] = 0.02 * v;
  }
  return x;
}

TrackerSettings Range(double floor_hz, double ceiling_hz) {
  TrackerSettings s;
  s.f0_floor_hz = floor_hz;
  s.f0_ceiling_hz = ceiling_hz;
  return s;
}

// Every frame from `first` to `last` (inclusive) voiced and within `tolerance` (relative) of
// expected(t).
void ExpectTrackFollows(const PitchTrack& track, size_t first, size_t last, const std::function<double(double)>& expected,
                        double tolerance) {
  ASSERT_LT(last, track.f0_hz.size());
  for (size_t i = first; i <= last; ++i) {
    const double want = expected(static_cast<double>(i) * kFrameSeconds);
    ASSERT_GT(track.f0_hz[i], 0.0) << "frame " << i << " unvoiced";
    EXPECT_NEAR(track.f0_hz[i] / want, 1.0, tolerance) << "frame " << i << ": " << track.f0_hz[i] << " Hz, want " << want;
  }
}

struct HarmonicCase {
  const char* name;
  double f0_hz;
  std::function<double(int)> amplitude;
};

class HarmonicSeriesTest : public ::testing::TestWithParam<HarmonicCase> {};

// The octave traps: a weak or missing fundamental leaves the signal nearly periodic at half
// the period, and the tracker must still report the period.
TEST_P(HarmonicSeriesTest, ReportsTheFundamentalNotAnOctaveAbove) {
  const HarmonicCase& c = GetParam();
  const auto x = Harmonics(0.6, [&](double) { return c.f0_hz; }, c.amplitude);
  const PitchTrack track = TrackPitch(x, kRate, Range(60.0, 800.0));
  ExpectTrackFollows(track, 10, track.f0_hz.size() - 10, [&](double) { return c.f0_hz; }, 0.002);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HarmonicSeriesTest,
    ::testing::Values(HarmonicCase{"FundamentalThirtyDecibelsBelowTheSecond", 150.0,
                                   [](int h) { return h == 1 ? std::pow(10.0, -30.0 / 20.0) : 1.0; }},
                      HarmonicCase{"MissingFundamental", 120.0, [](int h) { return h == 1 ? 0.0 : 1.0; }},
                      HarmonicCase{"OnlyHarmonicsTwoToFive", 210.0,
                                   [](int h) { return h >= 2 && h <= 5 ? 1.0 / h : 0.0; }}),
    [](const ::testing::TestParamInfo<HarmonicCase>& info) { return info.param.name; });

// A sung glide across an octave (an octave a second, in the middle of the signal) is followed
// without a jump; the contour's error stays small at every frame.
TEST(PitchTrackerTest, FollowsAGlideAcrossAnOctave) {
  const auto f0 = [](double t) { return 110.0 * std::exp2(std::clamp(t - 0.2, 0.0, 1.0)); };
  const auto x = Harmonics(1.4, f0, [](int h) { return 1.0 / h; });
  const PitchTrack track = TrackPitch(x, kRate, Range(70.0, 400.0));
  ExpectTrackFollows(track, 10, track.f0_hz.size() - 10, f0, 0.003);
}

// Formant-synthesised female voices whose first formant sits on the second harmonic: no frame
// an octave off, few voicing errors.
TEST(PitchTrackerTest, FirstFormantAtTwiceTheF0KeepsTheOctave) {
  quenra3::testing::VoiceCase c;
  c.sample_rate = 22050;
  c.low_hz = 170.0;
  c.high_hz = 320.0;
  c.first_formant_per_f0 = 2.0;
  c.seconds = 2.0;
  c.seed = 31;
  const auto signal = quenra3::testing::GenerateVoiceSignal(c);
  const PitchTrack track = TrackPitch(signal.samples, signal.sample_rate, Range(136.0, 400.0));
  const auto scores = quenra3::testing::ScorePitch(signal.f0, track.f0_hz);
  quenra3::testing::PrintPitchScores("first formant at 2 F0", scores);
  EXPECT_EQ(scores.gross_pitch_error, 0.0);
  EXPECT_LT(scores.voicing_decision_error, 0.02);
  EXPECT_LT(scores.median_abs_cents, 3.0);
}

// Voiced, unvoiced (noise), voiced: the decisions change within two frames of the edges, and
// the voiced stretches keep their F0.
TEST(PitchTrackerTest, VoicedUnvoicedVoicedEdges) {
  std::vector<double> x = quenra3::testing::VoicedSignal(kRate, 0.4, 140.0);
  const auto noise = quenra3::testing::VoicedSignal(kRate, 0.3, 0.0);
  const auto tail = quenra3::testing::VoicedSignal(kRate, 0.4, 220.0);
  x.insert(x.end(), noise.begin(), noise.end());
  x.insert(x.end(), tail.begin(), tail.end());
  const PitchTrack track = TrackPitch(x, kRate, Range(70.0, 400.0));
  for (size_t i = 0; i < track.f0_hz.size(); ++i) {
    const double t = static_cast<double>(i) * kFrameSeconds;
    const double distance = std::min(std::fabs(t - 0.4), std::fabs(t - 0.7));
    if (distance <= 2 * kFrameSeconds || t < 0.02 || t > 1.08) continue;
    const bool voiced = t < 0.4 || t > 0.7;
    ASSERT_EQ(track.f0_hz[i] > 0.0, voiced) << "frame " << i << " at " << t << " s";
    if (voiced) EXPECT_NEAR(track.f0_hz[i], t < 0.4 ? 140.0 : 220.0, 0.01 * track.f0_hz[i]) << "frame " << i;
  }
}

// Silence is unvoiced with no strength; so is a tail 90 dB below the voice before it, however
// periodic it is.
TEST(PitchTrackerTest, SilenceAndNearSilenceAreUnvoiced) {
  const std::vector<double> silence(kRate / 2, 0.0);
  const PitchTrack quiet = TrackPitch(silence, kRate, Range(65.0, 1047.0));
  ASSERT_EQ(quiet.f0_hz.size(), 100u);
  for (size_t i = 0; i < quiet.f0_hz.size(); ++i) {
    EXPECT_EQ(quiet.f0_hz[i], 0.0) << "frame " << i;
    EXPECT_EQ(quiet.voicing[i], 0.0) << "frame " << i;
  }

  std::vector<double> x = Harmonics(1.0, [](double) { return 150.0; }, [](int h) { return 1.0 / h; });
  for (size_t k = x.size() / 2; k < x.size(); ++k) x[k] *= std::pow(10.0, -90.0 / 20.0);
  const PitchTrack track = TrackPitch(x, kRate, Range(65.0, 1047.0));
  for (size_t i = 10; i < 90; ++i) EXPECT_NEAR(track.f0_hz[i], 150.0, 1.0) << "frame " << i;
  for (size_t i = 110; i < track.f0_hz.size(); ++i) EXPECT_EQ(track.f0_hz[i], 0.0) << "frame " << i;
}

TEST(PitchTrackerTest, FrameCountAndRepeatability) {
  const auto x = quenra3::testing::VoicedSignal(kRate, 0.5, 180.0);
  const PitchTrack by_length = TrackPitch(x, kRate, Range(65.0, 1047.0));
  EXPECT_EQ(by_length.f0_hz.size(), 100u);  // trunc(0.5 s / 5 ms)
  EXPECT_EQ(by_length.voicing.size(), 100u);
  const PitchTrack longer = TrackPitch(x, kRate, Range(65.0, 1047.0), 140);
  ASSERT_EQ(longer.f0_hz.size(), 140u);
  for (size_t i = 0; i < by_length.f0_hz.size(); ++i) {
    EXPECT_EQ(longer.f0_hz[i], by_length.f0_hz[i]) << "frame " << i;  // the same analysis, bit for bit
    EXPECT_GE(longer.voicing[i], 0.0);
    EXPECT_LE(longer.voicing[i], 1.0);
  }
  for (size_t i = 110; i < longer.f0_hz.size(); ++i) EXPECT_EQ(longer.f0_hz[i], 0.0) << "frame " << i;
  EXPECT_TRUE(TrackPitch(x, kRate, Range(65.0, 1047.0), 0).f0_hz.empty());
  EXPECT_TRUE(TrackPitch(std::vector<double>{}, kRate, Range(65.0, 1047.0)).f0_hz.empty());
}

// A sample that is not a number spoils its own frames only.
TEST(PitchTrackerTest, NonFiniteSamplesCountAsZero) {
  auto x = quenra3::testing::VoicedSignal(kRate, 0.5, 180.0);
  x[x.size() / 2] = std::numeric_limits<double>::quiet_NaN();
  x[x.size() / 2 + 7] = std::numeric_limits<double>::infinity();
  const PitchTrack track = TrackPitch(x, kRate, Range(65.0, 1047.0));
  for (size_t i = 10; i < 90; ++i) {
    if (i >= 45 && i <= 55) continue;
    EXPECT_NEAR(track.f0_hz[i], 180.0, 2.0) << "frame " << i;
  }
}

TEST(PitchTrackerTest, RejectsBadArguments) {
  const std::vector<double> x(1000, 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(TrackPitch(x, 999, Range(65.0, 1047.0)), std::invalid_argument);
  EXPECT_THROW(TrackPitch(x, 0, Range(65.0, 1047.0)), std::invalid_argument);
  for (const auto& [floor_hz, ceiling_hz] : std::vector<std::pair<double, double>>{
           {0.0, 400.0}, {-10.0, 400.0}, {400.0, 400.0}, {500.0, 400.0}, {nan, 400.0}, {65.0, nan}, {65.0, inf}})
    EXPECT_THROW(TrackPitch(x, kRate, Range(floor_hz, ceiling_hz)), std::invalid_argument)
        << floor_hz << " .. " << ceiling_hz;
  TrackerSettings no_period = Range(65.0, 1047.0);
  no_period.frame_period_ms = 0.0;
  EXPECT_THROW(TrackPitch(x, kRate, no_period), std::invalid_argument);
  no_period.frame_period_ms = nan;
  EXPECT_THROW(TrackPitch(x, kRate, no_period), std::invalid_argument);
  // A ceiling above what the rate can show is limited, not refused.
  EXPECT_NO_THROW(TrackPitch(x, 1000, Range(65.0, 1047.0)));
}

TEST(PitchTrackerTest, PitchCentsForHz) {
  EXPECT_EQ(PitchCentsForHz(440.0), 6900);
  EXPECT_EQ(PitchCentsForHz(880.0), 8100);
  EXPECT_EQ(PitchCentsForHz(441.0), 6904);  // 3.93 cents above, rounded to nearest
  EXPECT_EQ(PitchCentsForHz(0.0), 0);
  EXPECT_EQ(PitchCentsForHz(-5.0), 0);
  EXPECT_EQ(PitchCentsForHz(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(PitchCentsForHz(std::numeric_limits<double>::infinity()), 0);
  EXPECT_NE(PitchCentsForHz(440.0 * std::exp2(-6900.0 / 1200.0)), 0);  // voiced stays nonzero
}

// The tracker's output names its cache files through kPitchTrackerRevision only: a change to
// the output that keeps the revision would let old caches stand for the new tracker. The
// digest is the FNV-1a hash of the whole-cent track (what the engine is handed) of a fixed
// signal: a glide over an octave, a stretch of noise and silence, in two ranges.
TEST(PitchTrackerRevision, OutputMatchesTheDigestOfItsRevision) {
  std::vector<double> x = Harmonics(0.6, [](double t) { return 110.0 * std::exp2(t / 0.6); },
                                    [](int h) { return 1.0 / h; });
  uint32_t noise = 12345;
  for (int k = 0; k < kRate / 5; ++k) {
    noise = noise * 1664525u + 1013904223u;
    x.push_back(0.01 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
  }
  x.resize(x.size() + kRate / 10, 0.0);
  uint64_t h = 0xcbf29ce484222325ull;
  for (const TrackerSettings& range : {Range(65.0, 1047.0), Range(100.0, 400.0)}) {
    for (double f0 : TrackPitch(x, kRate, range).f0_hz) {
      const auto cents = static_cast<uint32_t>(PitchCentsForHz(f0));
      for (int b = 0; b < 4; ++b) h = (h ^ ((cents >> (8 * b)) & 0xffu)) * 0x100000001b3ull;
    }
  }
  constexpr uint64_t kDigest = 0xd124e4abd15d92b3ull;  // of revision kDigestRevision
  constexpr int32_t kDigestRevision = 1;
  EXPECT_EQ(h, kDigest) << std::hex << "the tracker's output changed (digest 0x" << h
                        << "): if on purpose, bump kPitchTrackerRevision in host/pitch/pitch_tracker.h and set "
                           "kDigest to the new digest";
  EXPECT_EQ(quenra_pitch::kPitchTrackerRevision, kDigestRevision) << "set kDigest to the new revision's digest";
}

}  // namespace
