// Accuracy of the band-pass estimator on voice-like signals with a known F0, and checks of the
// generator and scorer it is measured with.
//
// Each case is analysed with the host's default range, notes 36 to 84 (65.4 to 1046.5 Hz),
// on the 5 ms contour grid the pipeline uses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "analysis/f0/band_pass_estimator.h"
#include "support/voice_signal.h"

namespace quenra3 {
namespace {

using testing::GenerateVoiceSignal;
using testing::PitchScores;
using testing::ScorePitch;
using testing::StandardVoiceCases;
using testing::VoiceCase;

// Note 69 is 440 Hz and 12 notes make an octave, so note 36 gives 65.4 Hz.
double NoteToHz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

std::vector<double> EstimateContour(const testing::VoiceSignal& signal) {
  F0Contour contour;
  contour.frame_period_ms = 5.0;
  contour.f0_floor = NoteToHz(36);
  contour.f0_ceiling = NoteToHz(84);
  contour.sample_rate = signal.sample_rate;
  EstimateF0BandPassBank(signal.samples.data(), static_cast<int32_t>(signal.samples.size()), contour);
  return contour.f0;
}

TEST(BandPassAccuracy, StandardCasesMeetTheErrorLimits) {
  std::vector<double> all_reference, all_estimate, clean_reference, clean_estimate, noisy_reference, noisy_estimate;
  for (const VoiceCase& c : StandardVoiceCases()) {
    const testing::VoiceSignal signal = GenerateVoiceSignal(c);
    const std::vector<double> estimate = EstimateContour(signal);
    // ScorePitch ignores surplus frames, so a contour of the wrong length has to be caught here,
    // before frames are compared by index.
    ASSERT_EQ(estimate.size(), signal.f0.size()) << c.name;
    const PitchScores s = ScorePitch(signal.f0, estimate);
    PrintPitchScores(c.name.c_str(), s);
    // An infinite SNR marks a case without added noise. Such cases must keep gross errors below 1
    // % and voicing errors below 5 %; noisy ones may reach 3 % gross errors, and their voicing
    // errors are printed but not limited.
    const bool clean = std::isinf(c.snr_db);
    if (clean) {
      EXPECT_LT(s.gross_pitch_error, 0.01) << c.name;
      EXPECT_LT(s.voicing_decision_error, 0.05) << c.name;
    } else {
      EXPECT_LT(s.gross_pitch_error, 0.03) << c.name;
    }
    all_reference.insert(all_reference.end(), signal.f0.begin(), signal.f0.end());
    all_estimate.insert(all_estimate.end(), estimate.begin(), estimate.end());
    // Frames are pooled rather than scores averaged, so longer cases weigh more in the overall
    // figures, which are only printed.
    auto& ref = clean ? clean_reference : noisy_reference;
    auto& est = clean ? clean_estimate : noisy_estimate;
    ref.insert(ref.end(), signal.f0.begin(), signal.f0.end());
    est.insert(est.end(), estimate.begin(), estimate.end());
  }
  PrintPitchScores("clean overall", ScorePitch(clean_reference, clean_estimate));
  PrintPitchScores("20 dB SNR overall", ScorePitch(noisy_reference, noisy_estimate));
  PrintPitchScores("overall", ScorePitch(all_reference, all_estimate));
}

TEST(BandPassAccuracy, BreathyAndCreakyVoicesStayWithinTheCleanLimits) {
  struct Variant {
    const char* name;
    double low_hz, high_hz, breathiness, creak;
  };
  const Variant variants[] = {{"breathy_creaky_80_180", 80.0, 180.0, 0.3, 0.3},
                              {"breathy_creaky_250_600", 250.0, 600.0, 0.3, 0.3}};
  for (const Variant& v : variants) {
    VoiceCase c;
    c.name = v.name;
    c.sample_rate = 22050;
    c.low_hz = v.low_hz;
    c.high_hz = v.high_hz;
    c.breathiness = v.breathiness;
    c.creak = v.creak;
    c.seconds = 3.0;
    // A fixed seed keeps the signal, and with it the scores, the same from run to run.
    c.seed = 7;
    const testing::VoiceSignal signal = GenerateVoiceSignal(c);
    const PitchScores s = ScorePitch(signal.f0, EstimateContour(signal));
    PrintPitchScores(v.name, s);
    EXPECT_LT(s.gross_pitch_error, 0.01) << v.name;
    EXPECT_LT(s.voicing_decision_error, 0.05) << v.name;
  }
}

TEST(VoiceSignalGenerator, IsDeterministicAndFramesMatchTheDuration) {
  VoiceCase c;
  c.sample_rate = 16000;
  c.seconds = 1.0;
  c.snr_db = 20.0;
  c.breathiness = 0.3;
  c.creak = 0.3;
  const testing::VoiceSignal a = GenerateVoiceSignal(c);
  const testing::VoiceSignal b = GenerateVoiceSignal(c);
  // Exact equality is intended: the generator may not carry random state over from one call to the
  // next.
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_EQ(a.f0, b.f0);
  ASSERT_EQ(a.samples.size(), 16000u);
  EXPECT_EQ(a.f0.size(), 201u);
  int voiced = 0;
  for (double f : a.f0) {
    // Unvoiced frames hold 0 and would fail the range check, so they are left out of it and of the
    // count.
    if (f == 0.0) continue;
    ++voiced;
    EXPECT_GE(f, c.low_hz);
    EXPECT_LE(f, c.high_hz);
  }
  EXPECT_GT(voiced, 50);
  EXPECT_EQ(a.f0.front(), 0.0);  // starts and ends in silence
  EXPECT_EQ(a.f0.back(), 0.0);
}

TEST(VoiceSignalGenerator, NoiseChangesTheSamplesButNotTheReference) {
  VoiceCase clean;
  clean.seconds = 1.0;
  // Copying the case keeps everything but the SNR equal, so the difference between the two signals
  // is the noise alone.
  VoiceCase noisy = clean;
  noisy.snr_db = 20.0;
  const testing::VoiceSignal a = GenerateVoiceSignal(clean), b = GenerateVoiceSignal(noisy);
  EXPECT_EQ(a.f0, b.f0);
  double signal_energy = 0.0, noise_energy = 0.0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    signal_energy += a.samples[i] * a.samples[i];
    noise_energy += (b.samples[i] - a.samples[i]) * (b.samples[i] - a.samples[i]);
  }
  // 20 dB over the active stretches; the whole signal, silence included, lies below that.
  const double snr = 10.0 * std::log10(signal_energy / noise_energy);
  // Noise that also fills the pauses lowers the overall ratio: with half the signal silent it
  // would be about 17 dB. The upper limit leaves half a decibel for the random spread of the noise
  // energy.
  EXPECT_GT(snr, 12.0);
  EXPECT_LT(snr, 20.5);
}

TEST(PitchScoring, CountsGrossErrorsVoicingErrorsAndCents) {
  const std::vector<double> reference = {0, 100, 100, 100, 100, 0};
  // frame 1 exact, frame 2 one octave up (gross), frame 3 +1200 * log2(1.1) cents, frame 4
  // unvoiced (voicing error), frame 5 voiced (voicing error); the extra frame is not compared.
  const std::vector<double> estimate = {0, 100, 200, 110, 0, 150, 100};
  const PitchScores s = ScorePitch(reference, estimate);
  EXPECT_EQ(s.frames, 6);
  // Gross errors are counted only over frames voiced on both sides, here frames 1 to 3, while
  // voicing errors are counted over all six compared frames.
  EXPECT_DOUBLE_EQ(s.gross_pitch_error, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(s.voicing_decision_error, 2.0 / 6.0);
  const double c110 = 1200.0 * std::log2(1.1);
  // The cent errors are 0, 1200 and about 165, so the median is 165 and the mean about 455. The
  // octave error stays in both figures instead of being dropped as gross.
  EXPECT_NEAR(s.median_abs_cents, c110, 1e-9);
  EXPECT_NEAR(s.mean_abs_cents, (0.0 + 1200.0 + c110) / 3.0, 1e-9);
}

TEST(PitchScoring, TwentyPercentIsNotGross) {
  const PitchScores s = ScorePitch({100, 100, 100}, {100, 120, 79.9});
  EXPECT_DOUBLE_EQ(s.gross_pitch_error, 1.0 / 3.0);  // only the 79.9 frame is more than 20 % off
}

}  // namespace
}  // namespace quenra3
