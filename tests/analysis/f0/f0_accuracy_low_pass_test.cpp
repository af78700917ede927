// Accuracy of the low-pass estimator on voice-like signals with a known F0, run as the
// analysis run does: ratio 1, 5 ms frames, 40 .. 800 Hz, 2 channels per octave, threshold 0.2,
// then the refinement of every frame from its unrefined value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "analysis/f0/f0_contour.h"
#include "analysis/f0/f0_refinement.h"
#include "analysis/f0/low_pass_estimator.h"
#include "support/voice_signal.h"

namespace quenra3 {
namespace {

using testing::GenerateVoiceSignal;
using testing::PitchScores;
using testing::ScorePitch;
using testing::StandardVoiceCases;
using testing::VoiceCase;

std::vector<double> EstimateContour(const testing::VoiceSignal& signal) {
  const int32_t n = static_cast<int32_t>(signal.samples.size());
  const int32_t F = ContourFrameCount(n, signal.sample_rate, 5.0);
  std::vector<double> time(F), f0(F);
  EstimateF0LowPassBank(signal.samples.data(), n, signal.sample_rate, 1, time.data(), f0.data(), 5.0, 40.0, 800.0,
                        2.0, 0.2);
  RefineContour(signal.samples.data(), n, signal.sample_rate, time.data(), f0.data(), F);
  return f0;
}

void Append(std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); }

TEST(LowPassAccuracy, StandardCases) {
  std::vector<double> clean_reference, clean_estimate, noisy_reference, noisy_estimate;
  for (const VoiceCase& c : StandardVoiceCases()) {
    const testing::VoiceSignal signal = GenerateVoiceSignal(c);
    const std::vector<double> estimate = EstimateContour(signal);
    ASSERT_EQ(estimate.size(), signal.f0.size()) << c.name;
    const PitchScores s = ScorePitch(signal.f0, estimate);
    PrintPitchScores(c.name.c_str(), s);
    const bool clean = std::isinf(c.snr_db);
    if (clean) {
      EXPECT_LT(s.gross_pitch_error, 0.02) << c.name;
      EXPECT_LT(s.median_abs_cents, 5.0) << c.name;
      EXPECT_LT(s.voicing_decision_error, 0.08) << c.name;
    } else {
      // In white noise the lowest channels follow the noise and may win whole stretches; the
      // tracked stretches stay accurate.
      EXPECT_LT(s.median_abs_cents, 15.0) << c.name;
    }
    Append(clean ? clean_reference : noisy_reference, signal.f0);
    Append(clean ? clean_estimate : noisy_estimate, estimate);
  }
  const PitchScores clean = ScorePitch(clean_reference, clean_estimate);
  PrintPitchScores("clean overall", clean);
  PrintPitchScores("20 dB SNR overall", ScorePitch(noisy_reference, noisy_estimate));
  EXPECT_LT(clean.gross_pitch_error, 0.02);
  EXPECT_LT(clean.voicing_decision_error, 0.08);
}

}  // namespace
}  // namespace quenra3
