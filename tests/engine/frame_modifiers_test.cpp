// Formant shift, aperiodicity edits, level gain and SynthesizeW on handles built in memory.
#include "engine/frame_modifiers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "render_fixture.h"

namespace quenra3 {
namespace {

using testing::HandleSpec;
using testing::MakeHandle;
using testing::TestHost;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Base for the tests here. The host is reached through a global pointer, which must be set before
// any callback runs and cleared again before the host member is destroyed, so no later test finds
// a dangling pointer.
class FrameModifierTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::CurrentHost() = &host_; }
  void TearDown() override { testing::CurrentHost() = nullptr; }

  // Loads a smooth, strictly positive envelope into the work rows.
  void LoadEnvelope(EngineHandle& h) {
    // Fills bins 0 to fft_size / 2, the half that carries data. Values stay above zero, which the
    // shift tests need because they expect interpolation between logarithms.
    for (int32_t k = 0; k <= h.fft_size / 2; ++k) {
      h.spectrum_row[static_cast<size_t>(k)] = std::exp(-0.004 * k + 0.5 * std::sin(0.02 * k));
      h.aperiodicity_row[static_cast<size_t>(k)] = 0.3;
    }
    // Kept because the edits work in place and overwrite the row.
    original_ = h.spectrum_row;
  }

  TestHost host_;
  std::vector<double> original_;
};

TEST_F(FrameModifierTest, ShiftUpAnOctaveReadsTheOldEnvelopeAtHalfTheFrequency) {
  auto h = MakeHandle(HandleSpec{.fft_size = 1024, .frame_count = 1});
  LoadEnvelope(*h);
  // 1200 cents is a ratio of 2, so bin k takes its value from bin k / 2. Odd bins fall halfway
  // between two old ones, and interpolating logarithms there gives the geometric mean: bin 3
  // becomes sqrt(old[1] * old[2]).
  ShiftFormants(*h, 1200);
  EXPECT_EQ(h->spectrum_row[0], original_[0]);
  for (int32_t k = 1; k <= 512; ++k) {
    const double expected = k % 2 == 0 ? original_[static_cast<size_t>(k / 2)]
                                       : std::sqrt(original_[static_cast<size_t>(k / 2)] * original_[static_cast<size_t>(k / 2 + 1)]);
    EXPECT_NEAR(h->spectrum_row[static_cast<size_t>(k)], expected, 1e-12 * expected) << "bin " << k;
  }
}

TEST_F(FrameModifierTest, ShiftDownAnOctaveReadsTwiceTheFrequencyAndHoldsTheTop) {
  auto h = MakeHandle(HandleSpec{.fft_size = 2048, .frame_count = 1});
  LoadEnvelope(*h);
  ShiftFormants(*h, -1200);
  for (int32_t k = 0; k < 512; ++k) {
    const double expected = original_[static_cast<size_t>(2 * k)];
    EXPECT_NEAR(h->spectrum_row[static_cast<size_t>(k)], expected, 1e-12 * expected) << "bin " << k;
  }
  // Bin 511 reads old bin 1022. From 512 on the source position is the last bin, 1024, or beyond
  // it, and the value of bin 511 is repeated instead.
  for (int32_t k = 512; k <= 1024; ++k) EXPECT_EQ(h->spectrum_row[static_cast<size_t>(k)], h->spectrum_row[511]);
}

TEST_F(FrameModifierTest, ConstantEnvelopeIsUnchangedByAnyShift) {
  auto h = MakeHandle(HandleSpec{.fft_size = 512, .frame_count = 1});
  // Interpolating between equal values must return that value for any ratio, here from 1/4 at
  // -2400 cents to 8 at 3600. The row is refilled each time so that rounding errors do not add up.
  for (const int32_t cents : {-2400, -1200, -300, 1, 700, 1200, 3600}) {
    std::fill(h->spectrum_row.begin(), h->spectrum_row.end(), 0.25);
    ShiftFormants(*h, cents);
    for (int32_t k = 0; k <= 256; ++k) ASSERT_NEAR(h->spectrum_row[static_cast<size_t>(k)], 0.25, 1e-15) << cents;
  }
}

TEST_F(FrameModifierTest, ExtremeShiftsStayFinite) {
  auto h = MakeHandle(HandleSpec{.fft_size = 512, .frame_count = 1});
  // 2000000 cents is a ratio of about 2^1667, beyond the largest double, and the negative
  // counterpart underflows to zero. Neither an infinite nor a zero ratio may lead to a read
  // outside the row or to a value that is not finite.
  for (const int32_t cents : {INT_MAX, INT_MIN, 2000000, -2000000}) {
    LoadEnvelope(*h);
    ShiftFormants(*h, cents);
    for (int32_t k = 0; k <= 256; ++k) ASSERT_TRUE(std::isfinite(h->spectrum_row[static_cast<size_t>(k)])) << cents;
  }
}

TEST_F(FrameModifierTest, ZeroEditsLeaveTheRowsUntouched) {
  auto h = MakeHandle(HandleSpec{.fft_size = 512, .frame_count = 1});
  LoadEnvelope(*h);
  const std::vector<double> aperiodicity = h->aperiodicity_row;
  // A zero edit must return the rows bit for bit, hence the exact comparison; a round trip through
  // logarithms or a division would already change the last digits.
  ShiftFormants(*h, 0);
  ModifyAperiodicity(*h, 0, NoiseScale);
  ModifyAperiodicity(*h, 0, HarmonicCut);
  EXPECT_EQ(h->spectrum_row, original_);
  EXPECT_EQ(h->aperiodicity_row, aperiodicity);
}

// One edit of a uniform frame: a is the noise share before, power_factor the expected change of
// total power, and new_a the noise share afterwards.
struct AperiodicityCase {
  AperiodicityMode mode;
  int32_t edit;
  double a;
  double power_factor;
  double new_a;
};

class AperiodicityEditTest : public FrameModifierTest, public ::testing::WithParamInterface<AperiodicityCase> {};

TEST_P(AperiodicityEditTest, ScalesOneShareOfThePower) {
  const AperiodicityCase& c = GetParam();
  auto h = MakeHandle(HandleSpec{.fft_size = 64, .frame_count = 1});
  std::fill(h->spectrum_row.begin(), h->spectrum_row.end(), 2.0);
  std::fill(h->aperiodicity_row.begin(), h->aperiodicity_row.end(), c.a);
  // Total power is split into noise a and harmonics 1 - a, and one part is scaled. NoiseScale at
  // 10000 multiplies noise by 10: a = 0.5 gives 5 + 0.5 = 5.5 times the power and a new share of 5
  // / 5.5. HarmonicCut at 5000 halves the harmonics: 0.5 + 0.25 = 0.75. A negative HarmonicCut
  // changes nothing.
  ModifyAperiodicity(*h, c.edit, c.mode);
  for (int32_t k = 0; k <= 32; ++k) {
    EXPECT_NEAR(h->spectrum_row[static_cast<size_t>(k)], 2.0 * c.power_factor, 1e-12);
    EXPECT_NEAR(h->aperiodicity_row[static_cast<size_t>(k)], c.new_a, 1e-12);
  }
  // Entries beyond fft_size / 2 are not touched.
  EXPECT_EQ(h->spectrum_row[40], 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    BothModes, AperiodicityEditTest,
    ::testing::Values(AperiodicityCase{NoiseScale, 10000, 0.0, 1.0, 0.0}, AperiodicityCase{NoiseScale, 10000, 1.0, 10.0, 1.0},
                      AperiodicityCase{NoiseScale, -10000, 1.0, 0.1, 1.0},
                      AperiodicityCase{NoiseScale, 10000, 0.5, 5.5, 5.0 / 5.5},
                      AperiodicityCase{HarmonicCut, 10000, 0.2, 0.2, 1.0},
                      AperiodicityCase{HarmonicCut, 5000, 0.0, 0.5, 0.0},
                      AperiodicityCase{HarmonicCut, 5000, 0.5, 0.75, 0.5 / 0.75},
                      AperiodicityCase{HarmonicCut, -5000, 0.3, 1.0, 0.3}));

// The factor is target level / source level * gain, so 1.0 / 0.5 * 2.0 = 4. A source level of zero
// leaves the power alone, since no ratio can be formed. Gains of zero or below end at 1e-10 rather
// than 0, which keeps the power positive.
struct LevelCase {
  double source_level;
  double target_level;
  double gain;
  int32_t flags;
  int32_t aux_ratio_2;
  double factor;
};

class LevelGainTest : public FrameModifierTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelGainTest, MultipliesThePowerByTheGain) {
  const LevelCase& c = GetParam();
  // The attenuation flag belongs to the host and not to the edit. With it, a ratio of 2500 lowers
  // a gain of 2 to 1.5 but leaves a gain of 1 as it is; a negative ratio has no effect, and
  // without the flag the ratio is ignored here.
  host_.flags = c.flags;
  auto h = MakeHandle(HandleSpec{.fft_size = 64, .frame_count = 1});
  std::fill(h->spectrum_row.begin(), h->spectrum_row.end(), 3.0);
  FrameEdit edit = testing::NeutralEdit();
  edit.source_level = c.source_level;
  edit.target_level = c.target_level;
  edit.gain = c.gain;
  edit.aux_ratio_2 = c.aux_ratio_2;
  ApplyLevelGain(*h, edit, testing::TestCallbacks(), 0);
  for (int32_t k = 0; k <= 32; ++k) EXPECT_NEAR(h->spectrum_row[static_cast<size_t>(k)], 3.0 * c.factor, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelGainTest,
                         ::testing::Values(LevelCase{0.5, 1.0, 2.0, 0, 0, 4.0}, LevelCase{1.0, 1.0, 0.0, 0, 0, 1e-10},
                                           LevelCase{1.0, 1.0, -3.0, 0, 0, 1e-10}, LevelCase{0.0, 1.0, 5.0, 0, 0, 1.0},
                                           LevelCase{1.0, 1.0, 1.0, QUENRA3_FLAG_AUX2_ATTENUATION, 2500, 1.0},
                                           LevelCase{1.0, 1.0, 2.0, QUENRA3_FLAG_AUX2_ATTENUATION, 2500, 1.5},
                                           LevelCase{1.0, 1.0, 2.0, QUENRA3_FLAG_AUX2_ATTENUATION, -2500, 2.0},
                                           LevelCase{1.0, 1.0, 2.0, 0, 2500, 2.0},
                                           // Not finite: silence, as in Synthesize.
                                           LevelCase{1.0, 1.0, kNaN, 0, 0, 1e-10},
                                           LevelCase{1.0, 1.0, kInf, 0, 0, 1e-10},
                                           LevelCase{1.0, 1.0, -kInf, 0, 0, 1e-10},
                                           LevelCase{1.0, kNaN, 1.0, 0, 0, 1e-10},
                                           LevelCase{1e-320, 1.0, 2.0, 0, 0, 1e-10}));  // ratio overflows

TEST_F(FrameModifierTest, FrameIndexFollowsTheSourcePositionAndIsClamped) {
  auto h = MakeHandle(HandleSpec{.sample_rate = 44100, .fft_size = 64, .frame_count = 10});
  struct Case {
    double source;
    int32_t frame;
  };
  // At 44100 Hz a 5 ms frame spans 220.5 samples, so 220.4 is still frame 0 and 220.5 starts frame
  // 1. Results are held within 0 to 9, with NaN going to 0. The limits must apply before the
  // conversion to an integer, which is undefined for values out of range.
  const Case cases[] = {{0.0, 0},     {220.4, 0}, {220.5, 1},   {441.0, 2},
                        {-5.0, 0},    {1e12, 9},  {1e300, 9},   {std::numeric_limits<double>::quiet_NaN(), 0},
                        {-1e300, 0},  {std::numeric_limits<double>::infinity(), 9}};
  for (const Case& c : cases) EXPECT_EQ(FrameAtSource(*h, c.source, 10), c.frame) << c.source;
}

TEST_F(FrameModifierTest, FrameBoundariesMissedByARoundingErrorKeepTheirFrame) {
  // N frame periods as the rendering stream forms them, (N * 0.005) * fs, and as whole output
  // positions: both land a rounding error short of frame N for some N.
  for (const int32_t fs : {8000, 22050, 44100, 48000}) {
    auto h = MakeHandle(HandleSpec{.sample_rate = fs, .fft_size = 64, .frame_count = 1});
    for (const int32_t n : {803, 811, 819, 1606, 1613, 12345}) {
      const double stream = (n * 0.005) * fs;
      EXPECT_EQ(FrameAtSource(*h, stream, 100000), n) << fs << " Hz, frame " << n;
      // The allowance for rounding must stay below a hundredth of a sample, otherwise positions
      // that really belong to the previous frame would move up.
      EXPECT_EQ(FrameAtSource(*h, stream - 0.01, 100000), n - 1) << fs << " Hz, frame " << n;
    }
    for (int32_t n = 1; n < 20000; ++n) {
      const double whole = n * (fs / 200.0);
      // At 44100 Hz just the even frames start on a whole sample, at 22050 Hz every fourth one.
      // The frame lengths are exact in binary, so this comparison needs no tolerance.
      if (whole != std::floor(whole)) continue;
      ASSERT_EQ(FrameAtSource(*h, whole, 100000), n) << fs << " Hz, frame " << n;
    }
  }
}

TEST_F(FrameModifierTest, EditedF0FollowsThePitchPairAndKeepsUnvoicedFrames) {
  // The pitches are in cents, and just their difference counts: 7200 - 6000 = 1200 doubles the
  // frequency. In the INT_MIN case the difference does not fit in 32 bits.
  EXPECT_DOUBLE_EQ(EditedF0(200.0, 6000, 7200), 400.0);
  EXPECT_DOUBLE_EQ(EditedF0(200.0, 6000, 4800), 100.0);
  EXPECT_EQ(EditedF0(0.0, 0, 1200000), 0.0);
  EXPECT_EQ(EditedF0(200.0, INT_MIN, INT_MAX), 0.0);  // not finite: unvoiced
}

// A stored recording in which each frame and bin has its own spectrum value, so a result from the
// wrong frame is noticed. Every fifth frame is unvoiced.
class SynthesizeWTest : public FrameModifierTest {
 protected:
  void SetUp() override {
    // The base step registers the host, which the calls made by the tests depend on.
    FrameModifierTest::SetUp();
    host_.frame_count = 50;
    handle_ = MakeHandle(HandleSpec{.sample_rate = 44100, .fft_size = 256, .frame_count = 50,
                                    .f0 = [](int32_t f) { return f % 5 == 0 ? 0.0 : 100.0 + f; },
                                    .spectrum = [](int32_t f, int32_t k) { return 1.0 + f + k / 1000.0; },
                                    .aperiodicity = [](int32_t f, int32_t k) { return 0.1 + f * 0.01 + k * 1e-5; }});
  }
  // The returned pointers lead into the handle's work rows, so a result is valid until the next
  // call on the same handle overwrites them.
  FrameParameters Call(int32_t position) {
    FrameParameters p{};
    SynthesizeW(*handle_, testing::TestCallbacks(), 0, position, &p);
    return p;
  }
  std::unique_ptr<EngineHandle> handle_;
};

TEST_F(SynthesizeWTest, NeutralEditsReturnTheStoredFrame) {
  // The integer arithmetic gives 3087 / 2 + 3 = 1546, and 1546 / 220.5 is about 7.01, a little
  // inside frame 7.
  const FrameParameters p = Call(7 * 441 / 2 + 3);  // frame 7
  EXPECT_EQ(p.f0, 107.0);
  EXPECT_EQ(p.fft_size, 256);
  ASSERT_EQ(p.spectrum, handle_->spectrum_row.data());
  ASSERT_EQ(p.aperiodicity, handle_->aperiodicity_row.data());
  for (int32_t k = 0; k <= 128; ++k) {
    EXPECT_EQ(p.spectrum[k], 8.0 + k / 1000.0);
    EXPECT_EQ(p.aperiodicity[k], 0.1 + 7 * 0.01 + k * 1e-5);
  }
  EXPECT_EQ(p.aux_factor_1, 1.0);
  EXPECT_EQ(p.aux_factor_2, 1.0);
  EXPECT_EQ(p.aux_factor_3, 1.0);
}

TEST_F(SynthesizeWTest, AppliesTheFrameOwnEditsWithoutNeighbourSearch) {
  FrameEdit& edit = host_.Edit(7);
  edit.target_pitch = 7200;
  edit.gain = 2.0;
  edit.aux_ratio_1 = 5000;
  edit.aux_ratio_2 = -2500;
  // The factors are 1 + ratio / 10000, so 5000 gives 1.5. Adding 10000 to this value in 32 bits
  // would overflow, so the sum has to be formed in floating point.
  edit.aux_ratio_3 = INT_MAX;
  host_.flags = QUENRA3_FLAG_HARMONIC_CUT;  // ignored: SynthesizeW always scales the noise
  edit.aperiodicity_edit = 10000;
  const FrameParameters p = Call(7 * 441 / 2 + 3);
  EXPECT_DOUBLE_EQ(p.f0, 214.0);
  // Here a is 0.17, so the power factor is 1.7 + 0.83 = 2.53, doubled by the gain, and the new
  // noise share is 1.7 / 2.53, about 0.67.
  const double a = 0.1 + 7 * 0.01;
  EXPECT_NEAR(p.spectrum[0], 8.0 * (a * 10 + 1 - a) * 2.0, 1e-12);
  EXPECT_NEAR(p.aperiodicity[0], a * 10 / (a * 10 + 1 - a), 1e-12);
  EXPECT_EQ(p.aux_factor_1, 1.5);
  EXPECT_EQ(p.aux_factor_2, 0.75);
  EXPECT_NEAR(p.aux_factor_3, (2147483647.0 + 10000) * 0.0001, 1e-3);

  host_.Edit(7).pitch_valid = 0;
  // Forgets the requests of the first call. The pitch is now marked invalid, yet frame 7 must be
  // the one edit asked for, with no look at the frames beside it.
  host_.edit_frames.clear();
  Call(7 * 441 / 2 + 3);
  EXPECT_EQ(host_.edit_frames, std::vector<int32_t>{7});
}

TEST_F(SynthesizeWTest, GainsThatAreNotFiniteGiveFiniteRows) {
  for (const double gain : {kNaN, kInf}) {
    SCOPED_TRACE(gain);
    host_.Edit(7).gain = gain;
    const FrameParameters p = Call(7 * 441 / 2 + 3);
    // Each call loads the stored frame afresh, so the factor 1e-10 is applied once and does not
    // build up between the two gains. The pitch is not affected by the gain.
    for (int32_t k = 0; k <= 128; ++k) ASSERT_EQ(p.spectrum[k], (8.0 + k / 1000.0) * 1e-10) << k;
    EXPECT_EQ(p.f0, 107.0);
  }
}

TEST_F(SynthesizeWTest, NegativePositionWritesNothing) {
  FrameParameters p{};
  // A marker that would be lost if the call cleared or filled the structure before rejecting the
  // position.
  p.f0 = 123.0;
  SynthesizeW(*handle_, testing::TestCallbacks(), 0, -1, &p);
  EXPECT_EQ(p.f0, 123.0);
  EXPECT_EQ(p.spectrum, nullptr);
}

TEST_F(SynthesizeWTest, NoFramesGiveAnUnvoicedFrameWithValidRows) {
  // The host reports no frames although the handle still has 50. Callers then get an unvoiced
  // frame that is pure noise, aperiodicity 1, in rows of the usual length.
  host_.frame_count = 0;
  FrameParameters p = Call(1000);
  EXPECT_EQ(p.f0, 0.0);
  ASSERT_NE(p.spectrum, nullptr);
  ASSERT_NE(p.aperiodicity, nullptr);
  EXPECT_EQ(p.fft_size, 256);
  for (int32_t k = 0; k <= 128; ++k) EXPECT_EQ(p.aperiodicity[k], 1.0);

  // A handle without stored frames or rows at all.
  host_.frame_count = 50;
  EngineHandle broken;
  SynthesizeW(broken, testing::TestCallbacks(), 0, 0, &p);
  EXPECT_EQ(p.f0, 0.0);
  EXPECT_EQ(p.fft_size, 0);
  ASSERT_NE(p.spectrum, nullptr);
  ASSERT_NE(p.aperiodicity, nullptr);
  EXPECT_EQ(p.spectrum[0], 0.0);
}

}  // namespace
}  // namespace quenra3
