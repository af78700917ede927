// Synthesize on handles built in memory: continuity between requests, resets, the pitch pair
// search, and the gain and pan envelope.
#include "engine/rendering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/gaussian_noise.h"
#include "engine/frame_modifiers.h"
#include "render_fixture.h"

namespace quenra3 {
namespace {

using testing::HandleSpec;
using testing::MakeHandle;
using testing::TestHost;

// A render depends on host_, the noise generator state and the handle. RenderRequests sets up the
// last two afresh on each call, so the edits a test makes to host_ between two renders are the one
// difference between them.
class RenderingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callbacks find the host through this pointer, so it has to be set before the first
    // Synthesize; TearDown clears it before host_ goes away.
    testing::CurrentHost() = &host_;
    host_.frame_count = 400;
    saved_noise_ = GaussianNoiseState();
  }
  void TearDown() override { testing::CurrentHost() = nullptr; }

  // Renders the requests in order into one interleaved buffer, from a fresh handle and the
  // same noise generator state every time.
  std::vector<double> RenderRequests(const std::vector<std::pair<int32_t, int32_t>>& requests,
                                     const HandleSpec& spec = HandleSpec{}) {
    GaussianNoiseState() = saved_noise_;
    auto handle = MakeHandle(spec);
    std::vector<double> out;
    for (const auto& [position, count] : requests) {
      // Two doubles per sample, left then right. The -7.0 marks samples that Synthesize leaves
      // unwritten, which a zero would let pass as silence.
      std::vector<double> buffer(2 * static_cast<size_t>(count), -7.0);
      Synthesize(*handle, testing::TestCallbacks(), 0, position, count, buffer.data());
      out.insert(out.end(), buffer.begin(), buffer.end());
      last_carry_ = handle->carry_count;
    }
    return out;
  }
  // Contiguous requests of the given sizes from position 0.
  std::vector<double> RenderSplit(const std::vector<int32_t>& sizes) {
    std::vector<std::pair<int32_t, int32_t>> requests;
    int32_t position = 0;
    for (int32_t size : sizes) {
      // Sizes 3, 5 and 17 become requests at positions 0, 3 and 8. Each start equals the previous
      // end, so the handle continues instead of resetting.
      requests.emplace_back(position, size);
      position += size;
    }
    return RenderRequests(requests);
  }

  TestHost host_;
  NoiseGeneratorState saved_noise_{};
  int32_t last_carry_ = 0;
};

double Energy(const std::vector<double>& v, size_t from = 0) {
  double e = 0.0;
  for (size_t i = from; i < v.size(); ++i) e += v[i] * v[i];
  return e;
}

TEST_F(RenderingTest, ContiguousRequestsCarryTheTailOfTheLastBlock) {
  // The first 1000 samples take 16 blocks of 64 and leave 24. The second call plays those 24,
  // needs 976 more, makes another 16 blocks (1024 samples) and leaves 48.
  const std::vector<double> split = RenderSplit({1000, 1000});
  EXPECT_EQ(last_carry_, 48);  // 2000 = 31 blocks + 16: 64 - 16 carried after the second call
  RenderRequests({{0, 1000}});
  EXPECT_EQ(last_carry_, 24);  // 64 - (1000 mod 64)
  const std::vector<double> whole = RenderSplit({2000});
  EXPECT_EQ(split, whole);
  EXPECT_GT(Energy(whole), 0.0);
}

TEST_F(RenderingTest, AnySequenceOfContiguousRequestSizesPlaysTheSameSamples) {
  const std::vector<double> whole = RenderSplit({4096});
  // Each list sums to 4096. The one starting with 63 stops one sample short of a block: the next
  // single sample empties the carry and the one after it needs a new block.
  const std::vector<std::vector<int32_t>> splits = {
      {1, 7, 64, 1000, 3024}, {1024, 1024, 1024, 1024}, {63, 1, 1, 1, 4030}, {3, 5, 17, 100, 2000, 1971}};
  for (const auto& sizes : splits) EXPECT_EQ(RenderSplit(sizes), whole);
  std::vector<int32_t> ones(300, 1);
  ones.push_back(4096 - 300);
  EXPECT_EQ(RenderSplit(ones), whole);
}

TEST_F(RenderingTest, SynthesizeWBetweenContiguousRequestsChangesNothing) {
  const std::vector<double> whole = RenderSplit({2000});
  // The reference is rendered before these edits. Frame 300 lies at sample 66150, far past the
  // 2000 samples compared here, so the edits affect what SynthesizeW works on but not the expected
  // output.
  host_.Edit(300).formant_shift = 1200;  // SynthesizeW edits the work rows of a distant frame
  host_.Edit(300).aperiodicity_edit = 8000;
  // Split points at which blocks with pulses are still ready when the first request ends.
  for (int32_t split = 50; split < 2000; split += 61) {
    GaussianNoiseState() = saved_noise_;
    auto handle = MakeHandle(HandleSpec{});
    std::vector<double> out(4000);
    Synthesize(*handle, testing::TestCallbacks(), 0, 0, split, out.data());
    FrameParameters parameters{};
    SynthesizeW(*handle, testing::TestCallbacks(), 0, 300 * 441 / 2, &parameters);
    ASSERT_EQ(parameters.spectrum, handle->spectrum_row.data());
    Synthesize(*handle, testing::TestCallbacks(), 0, split, 2000 - split, out.data() + 2 * split);
    ASSERT_EQ(out, whole) << "split at " << split;
  }
}

TEST_F(RenderingTest, AJumpResetsTheSynthesizerAndDropsTheCarry) {
  std::vector<double> jumped = RenderRequests({{0, 2000}, {5000, 1024}});
  jumped.erase(jumped.begin(), jumped.begin() + 4000);
  // A fresh synthesizer at 5000, drawing the noise where the jumped run drew it.
  GaussianNoiseState() = saved_noise_;
  auto first = MakeHandle(HandleSpec{});
  std::vector<double> scratch(4000);
  // Played for its effect on the noise generator: it draws as much noise as the jumped run drew
  // before position 5000.
  Synthesize(*first, testing::TestCallbacks(), 0, 0, 2000, scratch.data());
  const NoiseGeneratorState after_first = GaussianNoiseState();
  auto fresh = MakeHandle(HandleSpec{});
  GaussianNoiseState() = after_first;
  std::vector<double> direct(2048);
  Synthesize(*fresh, testing::TestCallbacks(), 0, 5000, 1024, direct.data());
  EXPECT_EQ(jumped, direct);
  EXPECT_EQ(first->next_position, 2000);
}

TEST_F(RenderingTest, NeutralGainsGiveTwoEqualChannels) {
  const std::vector<double> out = RenderSplit({3000});
  for (size_t s = 0; s < 3000; ++s) ASSERT_EQ(out[2 * s], out[2 * s + 1]);
  EXPECT_GT(Energy(out), 0.0);
}

// A pan value and the factor each channel should get relative to the centred render. Pan lowers
// the opposite channel by its magnitude: 0.5 gives left 1 - 0.5 = 0.5 and leaves right at 1.0.
struct PanCase {
  double pan;
  double left;
  double right;
};

class PanTest : public RenderingTest, public ::testing::WithParamInterface<PanCase> {};

TEST_P(PanTest, PanScalesOneChannel) {
  const std::vector<double> centre = RenderSplit({2000});
  host_.default_edit.pan = GetParam().pan;
  const std::vector<double> panned = RenderSplit({2000});
  for (size_t s = 0; s < 2000; ++s) {
    ASSERT_NEAR(panned[2 * s], GetParam().left * centre[2 * s], 1e-15) << s;
    ASSERT_NEAR(panned[2 * s + 1], GetParam().right * centre[2 * s + 1], 1e-15) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(Pans, PanTest,
                         ::testing::Values(PanCase{-1.0, 1.0, 0.0}, PanCase{1.0, 0.0, 1.0}, PanCase{0.5, 0.5, 1.0},
                                           PanCase{-0.25, 1.0, 0.75}));

TEST_F(RenderingTest, Aux2AttenuationScalesBothChannels) {
  const std::vector<double> plain = RenderSplit({1500});
  host_.flags = QUENRA3_FLAG_AUX2_ATTENUATION;
  // 2500 leaves 1 - 2500 / 10000 = 0.75 of the level. The negated value has to give the plain
  // render exactly, so it does not raise the level.
  host_.default_edit.aux_ratio_2 = 2500;
  const std::vector<double> attenuated = RenderSplit({1500});
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_NEAR(attenuated[i], 0.75 * plain[i], 1e-15) << i;
  host_.default_edit.aux_ratio_2 = -2500;
  EXPECT_EQ(RenderSplit({1500}), plain);
}

TEST_F(RenderingTest, GainEnvelopeInterpolatesBetweenFramesAndHoldsNextToSilence) {
  host_.frame_count = 20;
  // Frame f has gain f + 1 and the buffer holds ones, so each output sample is the gain itself.
  // Sample 330 lies in frame 1's interval from 220 to 441: t = 110 / 221, and the gain is about
  // 2.498.
  for (int32_t f = 0; f < 20; ++f) host_.Edit(f).gain = 1.0 + f;
  host_.Edit(3).source_level = 0.0;  // silent
  host_.Edit(4).source_level = 0.0;  // silent
  std::vector<double> out(2 * 2000, 1.0);
  ApplyOutputGains(44100, testing::TestCallbacks(), 0, out.data(), 0, 2000);
  for (int32_t s = 0; s < 2000; ++s) {
    int32_t o = 0;  // the frame whose interval [trunc(o * 220.5), trunc((o + 1) * 220.5)) holds s
    while (static_cast<int32_t>((o + 1) * 220.5) <= s) ++o;
    const int32_t u = static_cast<int32_t>(o * 220.5), w = static_cast<int32_t>((o + 1) * 220.5);
    const double t = static_cast<double>(s - u) / (w - u);
    // Next to a silent frame the gain stays level instead of fading: samples 441 to 660 stay at 3
    // and samples 882 to 1101 at 6, with zero between the two stretches.
    double g0 = 1.0 + o, g1 = 2.0 + o;
    if (o == 2) g1 = g0;                // frame 3 silent: frame 2 held
    if (o == 3) g0 = g1 = 0.0;          // both silent
    if (o == 4) g0 = g1;                // frame 4 silent: frame 5 held
    ASSERT_NEAR(out[2 * static_cast<size_t>(s)], g0 + t * (g1 - g0), 1e-12) << s;
    ASSERT_EQ(out[2 * static_cast<size_t>(s)], out[2 * static_cast<size_t>(s) + 1]);
  }
}

TEST_F(RenderingTest, PitchPairComesFromTheNearestValidNeighbourEarlierFirst) {
  host_.frame_count = 40;
  auto pitched = [&](int32_t frame, int32_t target) {
    host_.Edit(frame).pitch_valid = 1;
    host_.Edit(frame).target_pitch = target;
  };
  for (int32_t f = 0; f < 40; ++f) host_.Edit(f).pitch_valid = 0;
  FrameEdit own = host_.Edit(20);
  own.formant_shift = 300;

  pitched(23, 7000);
  FrameEdit chosen = ChoosePitchRecord(testing::TestCallbacks(), 0, 20, 40, own);
  EXPECT_EQ(chosen.target_pitch, 7000);
  // Frames 17 and 23 are both three away from 20. The earlier one is asked first and ends the
  // search, so 23 does not appear in the log.
  pitched(17, 6500);
  host_.edit_frames.clear();
  chosen = ChoosePitchRecord(testing::TestCallbacks(), 0, 20, 40, own);
  EXPECT_EQ(chosen.target_pitch, 6500);
  EXPECT_EQ(host_.edit_frames, (std::vector<int32_t>{19, 21, 18, 22, 17}));

  // An own valid pair is used without looking further.
  own.pitch_valid = 1;
  own.target_pitch = 1234;
  host_.edit_frames.clear();
  EXPECT_EQ(ChoosePitchRecord(testing::TestCallbacks(), 0, 20, 40, own).target_pitch, 1234);
  EXPECT_TRUE(host_.edit_frames.empty());

  // Nothing within nine frames: the own pair stays; frames outside 0 .. host_frames - 1 are skipped.
  own.pitch_valid = 0;
  host_.edit_frames.clear();
  // Frame 2 of 5 has neighbours 1 and 3, then 0 and 4. From distance three on, both sides fall
  // outside (-1 and 5) and cause no callback.
  EXPECT_EQ(ChoosePitchRecord(testing::TestCallbacks(), 0, 2, 5, own).target_pitch, 1234);
  EXPECT_EQ(host_.edit_frames, (std::vector<int32_t>{1, 3, 0, 4}));
}

TEST_F(RenderingTest, FramesWithoutAValidPairPlayTheNeighbourPitch) {
  const std::vector<double> reference = RenderSplit({4000});
  for (int32_t f = 0; f < 400; ++f) host_.Edit(f).pitch_valid = f % 4 == 0;
  // The frames marked invalid carry 7200, an octave above the 6000 of the valid ones, so a frame
  // that played its own pitch would change the result. A valid frame is at most three frames away,
  // within the reach of the search.
  for (int32_t f = 0; f < 400; ++f) host_.Edit(f).target_pitch = f % 4 == 0 ? 6000 : 7200;
  // Every frame takes the pitch of a frame that has none edited, so nothing changes.
  EXPECT_EQ(RenderSplit({4000}), reference);
}

TEST_F(RenderingTest, HarmonicCutFlagSelectsTheModeOfTheAperiodicityEdit) {
  // Removing the periodic share leaves power a * P and aperiodicity 1 in every bin.
  HandleSpec cut;
  // The closure owns a default HandleSpec, so the product is formed from the unmodified spectrum
  // and aperiodicity even though cut's own functions are replaced.
  cut.spectrum = [base = HandleSpec{}](int32_t f, int32_t k) { return base.spectrum(f, k) * base.aperiodicity(f, k); };
  cut.aperiodicity = [](int32_t, int32_t) { return 1.0; };
  // This reference has to be rendered before the host edit below, which would otherwise act on it
  // as well.
  const std::vector<double> expected = RenderRequests({{0, 3000}}, cut);
  host_.default_edit.aperiodicity_edit = 10000;
  const std::vector<double> noise_scaled = RenderRequests({{0, 3000}});
  host_.flags = QUENRA3_FLAG_HARMONIC_CUT;
  EXPECT_EQ(RenderRequests({{0, 3000}}), expected);
  EXPECT_NE(noise_scaled, expected);
}

TEST_F(RenderingTest, EmptyTracksAndHostsGiveSilence) {
  struct Case {
    int32_t stored_frames;
    int32_t host_frames;
    int32_t fft_size;
  };
  // One missing part is enough for silence: no stored frames, no host frames, neither, or an FFT
  // size of zero. The buffers start at 5.0, so the zeros must have been written by Synthesize.
  for (const Case c : {Case{0, 400, 1024}, Case{400, 0, 1024}, Case{0, 0, 1024}, Case{10, 10, 0}}) {
    host_.frame_count = c.host_frames;
    auto handle = MakeHandle(HandleSpec{.fft_size = c.fft_size, .frame_count = c.stored_frames});
    std::vector<double> out(2000, 5.0);
    Synthesize(*handle, testing::TestCallbacks(), 0, 0, 1000, out.data());
    for (double v : out) ASSERT_EQ(v, 0.0);
  }
  EngineHandle never_opened;
  std::vector<double> out(200, 5.0);
  Synthesize(never_opened, testing::TestCallbacks(), 0, 0, 100, out.data());
  for (double v : out) ASSERT_EQ(v, 0.0);
}

TEST_F(RenderingTest, NegativePositionOrNonPositiveCountWritesNothing) {
  auto handle = MakeHandle(HandleSpec{});
  std::vector<double> out(200, 5.0);
  for (const auto& [position, count] : std::vector<std::pair<int32_t, int32_t>>{{-1, 100}, {0, 0}, {0, -5}}) {
    Synthesize(*handle, testing::TestCallbacks(), 0, position, count, out.data());
    for (double v : out) ASSERT_EQ(v, 5.0);
  }
}

TEST_F(RenderingTest, AHeldSourcePositionPushesTheSameFrameAndTheLastFrameServesBeyondTheEnd) {
  host_.output_to_source = [](double) { return 1e9; };  // far beyond the 400 stored frames
  HandleSpec spec;
  spec.f0 = [](int32_t f) { return f == 399 ? 150.0 : 0.0; };
  const std::vector<double> out = RenderRequests({{0, 3000}}, spec);
  EXPECT_GT(Energy(out), 0.0);
  for (double v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(RenderingTest, LowF0WithLargeDownwardEditStaysFiniteAndInsideTheBuffers) {
  // At 44100 Hz one period of 12.5 Hz is 3528 samples, so the 20000 samples rendered cover more
  // than five periods.
  host_.default_edit.target_pitch = 6000 - 4800;  // four octaves down: 200 Hz becomes 12.5 Hz
  const std::vector<double> out = RenderSplit({20000});
  EXPECT_GT(Energy(out), 0.0);
  for (double v : out) ASSERT_TRUE(std::isfinite(v));
}

// Frames pushed to the synthesizer: a push maps its output position and then asks for the
// frame's edit at once, while the gain envelope asks for the frame count, the time map back or
// the flags in between.
struct PushLog {
  bool after_output_map = false;
  std::vector<int32_t> frames;
};
PushLog g_push_log;

int32_t QUENRA3_CALL LoggedFrameCount(int32_t item) {
  g_push_log.after_output_map = false;
  return testing::TestFrameCount(item);
}
int32_t QUENRA3_CALL LoggedFrameEdits(int32_t item, int32_t frame, int32_t count, FrameEdit* edit) {
  // Clearing the flag after one edit request keeps further requests of the same push, such as
  // those of a pitch pair search, from being logged as pushes.
  if (g_push_log.after_output_map) g_push_log.frames.push_back(frame);
  g_push_log.after_output_map = false;
  return testing::TestFrameEdits(item, frame, count, edit);
}
double QUENRA3_CALL LoggedOutputToSource(int32_t item, double position) {
  g_push_log.after_output_map = true;
  return testing::TestOutputToSource(item, position);
}
double QUENRA3_CALL LoggedSourceToOutput(int32_t item, double position) {
  g_push_log.after_output_map = false;
  return testing::TestSourceToOutput(item, position);
}
int32_t QUENRA3_CALL LoggedQueryProperty(int32_t item, uint32_t id, void* payload) {
  g_push_log.after_output_map = false;
  return testing::TestQueryProperty(item, id, payload);
}

TEST_F(RenderingTest, EveryStoredFrameIsPushedOnceInOrder) {
  // Frame N of the stream lies exactly on the boundary of stored frame N; a rounding error
  // short of it would repeat frame N - 1 and skip frame N (first at N = 803).
  HostCallbacks table = *testing::TestCallbacks();
  table.GetFrameCount = &LoggedFrameCount;
  table.GetFrameEdits = &LoggedFrameEdits;
  table.MapOutputToSource = &LoggedOutputToSource;
  table.MapSourceToOutput = &LoggedSourceToOutput;
  table.QueryProperty = &LoggedQueryProperty;
  for (const int32_t fs : {8000, 44100}) {
    SCOPED_TRACE(fs);
    const int32_t frames = 1000;
    host_.frame_count = frames;
    auto handle = MakeHandle(HandleSpec{.sample_rate = fs,
                                        .fft_size = 256,
                                        .frame_count = frames,
                                        .f0 = [](int32_t f) { return 100.0 + 0.1 * f; }});
    g_push_log = PushLog{};
    const int32_t samples = frames * fs / 200;
    std::vector<double> out(2 * 4096);
    for (int32_t position = 0; position < samples; position += 4096)
      Synthesize(*handle, &table, 0, position, 4096, out.data());
    // The last request runs past the final frame, to sample 40960 of 40000 at 8000 Hz, so extra
    // pushes are allowed and the first 1000 are compared.
    ASSERT_GE(g_push_log.frames.size(), static_cast<size_t>(frames)) << g_push_log.frames.size();
    for (int32_t k = 0; k < frames; ++k) ASSERT_EQ(g_push_log.frames[static_cast<size_t>(k)], k) << "push " << k;
  }
}

}  // namespace
}  // namespace quenra3
