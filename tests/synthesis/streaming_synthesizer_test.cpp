// Pulse placement, the ring of frames and block rendering of the streaming synthesizer.
#include "synthesis/streaming_synthesizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/gaussian_noise.h"

namespace quenra3 {
namespace {

// Follows frames through the streaming synthesizer: each push locates the pulses of one frame's
// span and stores them in a ring entry, and each rendered block consumes pulses and releases
// entries it no longer needs. Pushing and rendering alternate, because a block is ready only once
// a pulse is located far enough ahead and a full ring drops pushes. The synthesizer keeps pointers
// to the pushed rows, so these must outlive rendering, and changing them affects frames already
// pushed. The last tests cover shared pulse work, unusable arguments and phase wrapping.
constexpr int32_t kRate = 44100;
constexpr int32_t kFftSize = 2048;
constexpr int32_t kBlock = 64;

// Owns one spectrum row and one aperiodicity row of fft_size / 2 + 1 bins, 1025 for a size of
// 2048. Tests push the same pair again and again, so the frames in the ring share it.
struct Rows {
  explicit Rows(int32_t fft_size, double power = 1.0, double aperiodicity = 0.1)
      : spectrum(static_cast<size_t>(fft_size / 2 + 1), power),
        aperiodicity(static_cast<size_t>(fft_size / 2 + 1), aperiodicity) {}
  std::vector<double> spectrum;
  std::vector<double> aperiodicity;
};

class SynthesizerTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateSynthesizer(synth_, kRate, 5.0, kBlock, kFftSize); }
  void Push(double f0) { PushFrame(synth_, f0, rows_.spectrum.data(), rows_.aperiodicity.data()); }

  // Every located pulse of the live entries, in sequence order.
  std::vector<int32_t> LocatedPulses() const {
    std::vector<int32_t> pulses;
    // Cursors are sequence numbers that keep growing; RingEntry maps them to slots. Released
    // entries are skipped, so the list is complete from the reset on only while nothing has been
    // rendered.
    for (int32_t s = synth_.release_cursor; s < synth_.head; ++s) {
      const int32_t e = RingEntry(synth_, s);
      for (int32_t i = 0; i < synth_.pulse_counts[static_cast<size_t>(e)]; ++i) {
        pulses.push_back(synth_.pulse_samples[static_cast<size_t>(e * synth_.max_span + i)]);
      }
    }
    return pulses;
  }

  RealtimeSynthesizer synth_;
  Rows rows_{kFftSize};
};

TEST_F(SynthesizerTest, SpansAlternateBetween221And220SamplesAt44100) {
  // Frame n starts at the first whole sample at or after (n - 1) * 220.5: 220.5 gives 221, 441
  // stays 441, 661.5 gives 662. Frame 0 has no span.
  const int32_t expected[] = {0, 221, 441, 662, 882, 1103};
  for (int32_t n = 1; n <= 6; ++n) EXPECT_EQ(SpanStart(synth_, n), expected[n - 1]) << "frame " << n;
}

TEST_F(SynthesizerTest, SpansFollowTheRoundedFrameTimesAt48000) {
  // 5 ms is not exact in binary, so a frame time just above a whole sample starts one later.
  RealtimeSynthesizer synth;
  CreateSynthesizer(synth, 48000, 5.0, kBlock, kFftSize);
  for (int32_t n = 1; n <= 50; ++n) {
    // The product with 0.005 is rounded before the product with 48000, and the order must match
    // the synthesizer's. The shorter form 240 * (n - 1) would miss the starts that rounding pushes
    // one sample later.
    const int32_t expected = static_cast<int32_t>(std::ceil((static_cast<double>(n - 1) * 0.005) * 48000.0));
    EXPECT_EQ(SpanStart(synth, n), expected);
    EXPECT_LE(std::abs(SpanStart(synth, n) - 240 * (n - 1)), 1);
  }
}

struct PulseCase {
  double f0;
  std::vector<int32_t> first_pulses;
};

class PulsePlacementTest : public SynthesizerTest, public ::testing::WithParamInterface<PulseCase> {};

TEST_P(PulsePlacementTest, FirstPulsesAfterReset) {
  const PulseCase& c = GetParam();
  // Twelve frames cover samples 0 to 2425, enough for the longest list of expected pulses. Nothing
  // is rendered, so no entry has been released.
  for (int32_t frame = 0; frame < 12; ++frame) Push(c.f0);
  const std::vector<int32_t> pulses = LocatedPulses();
  ASSERT_GE(pulses.size(), c.first_pulses.size());
  for (size_t i = 0; i < c.first_pulses.size(); ++i) EXPECT_EQ(pulses[i], c.first_pulses[i]) << "pulse " << i;
  EXPECT_EQ(synth_.last_pulse, pulses.back());
}

// Pulse k lies at ceil(k * period) - 2. At 130 Hz the period is 339.23 samples: 340 - 2 = 338,
// then 679 - 2 = 677. F0 0 gives noise pulses 88.2 samples apart, as at 500 Hz: the fifth is at
// 441 - 2 = 439.
INSTANTIATE_TEST_SUITE_P(ConstantF0, PulsePlacementTest,
                         ::testing::Values(PulseCase{130.0, {338, 677, 1016, 1355, 1695}},
                                           PulseCase{0.0, {87, 175, 263, 351, 439, 528, 616}},
                                           PulseCase{137.0, {320, 642, 964, 1286, 1608}}));

TEST_F(SynthesizerTest, FirstFrameGetsNoPulsesAndNothingIsReadyAtFirst) {
  Push(130.0);
  EXPECT_EQ(synth_.pulse_counts[0], 0);
  EXPECT_EQ(RenderBlock(synth_), 0);
  Push(130.0);  // span 0 .. 220: no cycle completes yet
  EXPECT_EQ(synth_.pulse_counts[1], 0);
  EXPECT_EQ(RenderBlock(synth_), 0);
  Push(130.0);  // first pulse at 338, beyond the first block
  EXPECT_EQ(synth_.last_pulse, 338);
  // The first block ends at sample 64 and a pulse is now known at 338, so it can be rendered
  // although no pulse lies inside it.
  EXPECT_EQ(RenderBlock(synth_), 1);
}

TEST_F(SynthesizerTest, VoicingFlipsAtTheMiddleOfASpan) {
  Push(200.0);
  Push(200.0);
  Push(0.0);  // frame 2: span 221 .. 440, times 5 ms .. 10 ms, midpoint at 7.5 ms = sample 330.75
  const int32_t e = RingEntry(synth_, 2);
  const int32_t n = synth_.span_lengths[static_cast<size_t>(e)];
  ASSERT_EQ(n, 220);
  for (int32_t i = 0; i < n; ++i) {
    // Voicing is decided per sample by the nearer frame: samples 221 to 330 take frame 1 and are
    // voiced, 331 to 440 take frame 2 and are not.
    const double expected = (221 + i) < 330.75 ? 1.0 : 0.0;
    EXPECT_EQ(synth_.voicing[static_cast<size_t>(e * synth_.max_span + i)], expected) << "sample " << 221 + i;
  }
}

TEST_F(SynthesizerTest, PulseAtMidpointSampleIsUnvoiced) {
  // At 48000 Hz the midpoint of frame 1's span (2.5 ms) falls exactly on sample 120.
  RealtimeSynthesizer synth;
  CreateSynthesizer(synth, 48000, 5.0, kBlock, kFftSize);
  PushFrame(synth, 0.0, rows_.spectrum.data(), rows_.aperiodicity.data());
  PushFrame(synth, 100.0, rows_.spectrum.data(), rows_.aperiodicity.data());
  EXPECT_EQ(synth.voicing[static_cast<size_t>(synth.max_span + 119)], 0.0);
  // Exactly halfway, the interpolated voicing is 0.5 and counts as unvoiced, here in the direction
  // from unvoiced to voiced.
  EXPECT_EQ(synth.voicing[static_cast<size_t>(synth.max_span + 120)], 0.0);
  EXPECT_EQ(synth.voicing[static_cast<size_t>(synth.max_span + 121)], 1.0);
}

TEST_F(SynthesizerTest, The101stPushIsDroppedUntilABlockReleasesEntries) {
  for (int32_t i = 0; i < kSynthesizerRingCapacity; ++i) Push(200.0);
  EXPECT_EQ(synth_.head, 100);
  EXPECT_TRUE(SynthesizerRingFull(synth_));
  // A dropped push must leave the counters alone. If it advanced the frame number or the phase,
  // later frames would be placed at the wrong time.
  const int32_t counter = synth_.frame_counter;
  const int32_t last_pulse = synth_.last_pulse;
  Push(200.0);
  EXPECT_EQ(synth_.head, 100);
  EXPECT_EQ(synth_.frame_counter, counter);
  EXPECT_EQ(synth_.last_pulse, last_pulse);
  // Rendering past the first two frames releases them.
  int32_t blocks = 0;
  while (synth_.release_cursor == 0 && RenderBlock(synth_) == 1) ++blocks;
  EXPECT_GT(blocks, 0);
  ASSERT_GT(synth_.release_cursor, 0);
  Push(200.0);
  EXPECT_EQ(synth_.head, 101);
  // The new frame is number 100, following 0 to 99, so the dropped push used up no number.
  EXPECT_EQ(synth_.frame_numbers[static_cast<size_t>(RingEntry(synth_, 100))], 100);
}

TEST_F(SynthesizerTest, ConsecutiveBlocksRenderWhileReady) {
  for (int32_t i = 0; i < 10; ++i) Push(200.0);
  int32_t blocks = 0;
  while (RenderBlock(synth_) == 1) ++blocks;
  EXPECT_EQ(synth_.rendered_samples, blocks * kBlock);
  // Rendering stops when the next block would no longer end before the last pulse. Ten frames at
  // 200 Hz put that pulse at 1983: after 1920 samples the next end is 1984, and 1920 - 64 = 1856
  // is still below it.
  EXPECT_GE(synth_.rendered_samples + kBlock, synth_.last_pulse);
  EXPECT_LT(synth_.rendered_samples - kBlock, synth_.last_pulse);
  EXPECT_FALSE(SynthesizerReady(synth_));
}

TEST_F(SynthesizerTest, ReleasedEntriesPrecedeTheFrameOfTheBlockEnd) {
  for (int32_t i = 0; i < 20; ++i) Push(200.0);
  while (RenderBlock(synth_) == 1) {
  }
  // The frame at or before the end of the rendered samples must stay, since the next block may
  // still interpolate from it. For example, 4160 samples are 94.3 ms, which gives frame 18.
  const int32_t frame = static_cast<int32_t>(synth_.rendered_samples / static_cast<double>(kRate) / 0.005);
  EXPECT_EQ(synth_.frame_numbers[static_cast<size_t>(RingEntry(synth_, synth_.release_cursor))], frame);
  // The cursors keep the order release, pulse, head: an entry is released after its pulses are
  // used, and a pulse is used after its frame is pushed.
  EXPECT_LE(synth_.release_cursor, synth_.pulse_cursor);
  EXPECT_LE(synth_.pulse_cursor, synth_.head);
}

TEST_F(SynthesizerTest, ResetReturnsToTheEmptyState) {
  for (int32_t i = 0; i < 10; ++i) Push(200.0);
  while (RenderBlock(synth_) == 1) {
  }
  ResetSynthesizer(synth_);
  // The counter starts at -1 so that the next push becomes frame 0.
  EXPECT_EQ(synth_.frame_counter, -1);
  EXPECT_EQ(synth_.head, 0);
  EXPECT_EQ(synth_.rendered_samples, 0);
  EXPECT_EQ(synth_.previous_phase, 0.0);
  EXPECT_TRUE(std::all_of(synth_.buffer.begin(), synth_.buffer.end(), [](double v) { return v == 0.0; }));
  EXPECT_EQ(RenderBlock(synth_), 0);
  for (int32_t i = 0; i < 4; ++i) Push(130.0);
  // The same first pulse as in a new synthesizer; phase left over from the 200 Hz frames would
  // move it.
  EXPECT_EQ(LocatedPulses().front(), 338);
}

TEST_F(SynthesizerTest, DcWindowIsSymmetricAndSumsToOne) {
  const std::vector<double>& w = synth_.dc_window;
  ASSERT_EQ(w.size(), static_cast<size_t>(kFftSize / 2));
  double sum = 0.0;
  for (size_t i = 0; i < w.size(); ++i) {
    // Exact equality holds only if both halves carry identical values, not merely values computed
    // from mirrored angles.
    EXPECT_EQ(w[i], w[w.size() - 1 - i]);
    EXPECT_GT(w[i], 0.0);
    sum += w[i];
  }
  // The unit sum is what lets the harmonic response lose exactly its own total when its DC is
  // removed.
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

// Renders blocks for the F0 sequence, refilling the one pair of rows before each push (with
// the same contents every time when steady).
std::vector<double> RenderSequence(RealtimeSynthesizer& synth, const std::vector<double>& f0, Rows& rows, bool steady) {
  std::vector<double> out;
  for (size_t i = 0; i < f0.size(); ++i) {
    // When not steady, the cosine shifts by 0.3 per frame. The rows are rewritten in place, so
    // pulses of earlier frames rendered from now on see the new contents too.
    const double variation = steady ? 0.0 : 0.3 * static_cast<double>(i);
    for (size_t k = 0; k < rows.spectrum.size(); ++k) {
      rows.spectrum[k] = 1.0 + 0.5 * std::cos(0.01 * static_cast<double>(k) + variation);
      rows.aperiodicity[k] = 0.05 + 0.9 * static_cast<double>(k) / static_cast<double>(rows.spectrum.size());
    }
    // Rendering after each push keeps entries being released; the 120 frames of the sharing test
    // would otherwise overflow the ring of 100.
    PushFrame(synth, f0[i], rows.spectrum.data(), rows.aperiodicity.data());
    while (RenderBlock(synth) == 1) out.insert(out.end(), FinishedBlock(synth), FinishedBlock(synth) + kBlock);
  }
  return out;
}

class SynthesizerSharing : public ::testing::TestWithParam<bool> {};

TEST_P(SynthesizerSharing, SharedPulseWorkAgreesWithTheDirectPath) {
  const bool steady = GetParam();
  std::vector<double> f0;
  // Three rounds of 28 voiced frames with rising F0 and 12 unvoiced ones, so that both paths meet
  // changes of voicing in both directions.
  for (int32_t i = 0; i < 120; ++i) f0.push_back(i % 40 < 28 ? 150.0 + i : 0.0);
  const NoiseGeneratorState saved = GaussianNoiseState();
  RealtimeSynthesizer shared;
  CreateSynthesizer(shared, kRate, 5.0, kBlock, 1024);
  Rows shared_rows(1024);
  const std::vector<double> a = RenderSequence(shared, f0, shared_rows, steady);
  // The second run must draw the same noise as the first, or the two outputs could not be
  // compared.
  GaussianNoiseState() = saved;
  RealtimeSynthesizer direct;
  CreateSynthesizer(direct, kRate, 5.0, kBlock, 1024);
  direct.share_pulse_work = false;
  Rows direct_rows(1024);
  const std::vector<double> b = RenderSequence(direct, f0, direct_rows, steady);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), 100u * kBlock);
  double peak = 0.0;
  for (double v : b) peak = std::max(peak, std::fabs(v));
  // A silent output would make the tolerance below zero and the comparison empty.
  ASSERT_GT(peak, 0.0);
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-12 * peak) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(RowsSteadyOrChanging, SynthesizerSharing, ::testing::Bool());

TEST(SynthesizerSharedRows, SharedResponsesFollowRowsChangedInPlace) {
  Rows rows(1024, 1.0, 0.01);
  RealtimeSynthesizer synth;
  CreateSynthesizer(synth, kRate, 5.0, kBlock, 1024);
  for (int32_t i = 0; i < 8; ++i) PushFrame(synth, 100.0, rows.spectrum.data(), rows.aperiodicity.data());
  // Render up to the first pulse (439), leaving the pulse at 880 for later blocks.
  while (!synth.shape_cache.filled) ASSERT_EQ(RenderBlock(synth), 1);
  // A copy, because the cache is overwritten when a later pulse has another shape.
  const std::vector<double> before = synth.shape_cache.periodic;
  // Changes the contents while the pointers in the ring stay the same, so a cache that compared
  // pointers alone would return the old response.
  std::fill(rows.spectrum.begin(), rows.spectrum.end(), 4.0);
  const int32_t rendered = synth.rendered_samples;
  while (RenderBlock(synth) == 1) {
  }
  // One more period of 441 samples guarantees that a pulse after the change has been rendered.
  ASSERT_GT(synth.rendered_samples, rendered + 441);
  // Power 4 doubles the amplitude of the periodic response.
  EXPECT_NEAR(synth.shape_cache.periodic[512], 2.0 * before[512], 1e-9 * std::fabs(before[512]));
}

TEST(SynthesizerLimits, PulseSpacingBeyondFftSizeStaysInsideTheBuffers) {
  // 20 Hz at 44100 Hz spaces pulses 2205 samples apart, far more than 256.
  Rows rows(256, 1.0, 0.5);
  RealtimeSynthesizer synth;
  CreateSynthesizer(synth, kRate, 5.0, kBlock, 256);
  std::vector<double> out;
  for (int32_t i = 0; i < 200; ++i) {
    PushFrame(synth, 20.0, rows.spectrum.data(), rows.aperiodicity.data());
    while (RenderBlock(synth) == 1) out.insert(out.end(), FinishedBlock(synth), FinishedBlock(synth) + kBlock);
  }
  // More than 10000 samples span at least four pulse periods, so the output covers the long gaps
  // between responses as well as the responses.
  ASSERT_GT(out.size(), 10000u);
  double energy = 0.0;
  for (double v : out) {
    ASSERT_TRUE(std::isfinite(v));
    energy += v * v;
  }
  EXPECT_GT(energy, 0.0);
}

TEST(SynthesizerLimits, UnusableArgumentsGiveASynthesizerThatNeverRenders) {
  struct Case {
    int32_t rate;
    double period_ms;
    int32_t block;
    int32_t fft;
  };
  // One argument is unusable in each case: zero rate, period, block or transform size, then 1000,
  // which is not a power of two, and 2, which is too short.
  const Case cases[] = {{0, 5.0, 64, 1024}, {44100, 0.0, 64, 1024}, {44100, 5.0, 0, 1024},
                        {44100, 5.0, 64, 0},  {44100, 5.0, 64, 1000}, {44100, 5.0, 64, 2}};
  Rows rows(1024);
  for (const Case& c : cases) {
    RealtimeSynthesizer synth;
    CreateSynthesizer(synth, c.rate, c.period_ms, c.block, c.fft);
    EXPECT_FALSE(SynthesizerUsable(synth));
    for (int32_t i = 0; i < 10; ++i) PushFrame(synth, 200.0, rows.spectrum.data(), rows.aperiodicity.data());
    EXPECT_EQ(synth.head, 0);
    EXPECT_EQ(RenderBlock(synth), 0);
    // Reset and release must also return normally on a synthesizer whose creation was refused.
    ResetSynthesizer(synth);
    ReleaseSynthesizer(synth);
  }
}

TEST(SynthesizerLimits, ReleaseIsSafeOnANeverCreatedAndOnAReleasedRecord) {
  RealtimeSynthesizer never_created;
  ReleaseSynthesizer(never_created);
  EXPECT_FALSE(SynthesizerUsable(never_created));
  RealtimeSynthesizer synth;
  CreateSynthesizer(synth, kRate, 5.0, kBlock, 512);
  ReleaseSynthesizer(synth);
  // The first release has to leave the record in its empty state, so that the second finds nothing
  // to free and RenderBlock returns 0.
  ReleaseSynthesizer(synth);
  EXPECT_EQ(RenderBlock(synth), 0);
}

// WrapPhase and WrapPhases must give std::fmod's bits wherever it takes its own steps: around multiples of
// 2 pi (where the quotient's rounding picks the wrong multiple), at the edges of the quick
// range, and spread over it; and the special values fmod decides.
TEST(WrapPhase, GivesTheBitsOfFmod) {
  constexpr double kTwoPi = 6.283185307179586;
  std::vector<double> phases = {0.0, -0.0, 1e-300, 5e-324, 3.0, std::nextafter(kTwoPi, 0.0), kTwoPi,
                                std::nextafter(kTwoPi, 10.0), 2 * kTwoPi, 0x1p26, std::nextafter(0x1p26, 0.0),
                                -1.0, -1e9, 1e300, std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), std::nan("")};
  // Adds x and the three nearest doubles on each side, where a quotient rounded to the wrong
  // multiple would show up as a result near 2 pi instead of near 0, or the reverse.
  const auto add_neighbours = [&phases](double x) {
    double below = x, above = x;
    for (int step = 0; step < 3; ++step) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, 1e300);
      phases.push_back(below);
      phases.push_back(above);
    }
    phases.push_back(x);
  };
  for (int64_t k = 1; k <= 20000; ++k) add_neighbours(static_cast<double>(k) * kTwoPi);
  // A fixed nonzero seed makes the list repeatable; this xor-and-shift generator would stay at
  // zero if it started there.
  uint64_t state = 88172645463325252ull;
  const auto next = [&state] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 100000; ++i) {
    const double k = static_cast<double>(next() % 10680707);  // multiples of 2 pi below 2^26
    add_neighbours(k * kTwoPi);
    // Keeps 53 random bits, as many as a double holds, so the scaling to [0, 1) is exact. Half of
    // these values lie above 2^25, so the next line draws the exponent evenly to reach small
    // phases too.
    phases.push_back(std::ldexp(static_cast<double>(next() >> 11), -53) * 0x1p26);  // uniform in [0, 2^26)
    phases.push_back(std::exp2(static_cast<double>(next() % 2800) / 100.0 - 2.0));  // 0.25 to 2^26
  }
  // Keeps the count odd if the list above is changed, so that the batch leaves one value after the
  // pairs.
  if (phases.size() % 2 == 0) phases.push_back(1.0);
  // WrapPhases over the whole list (an odd count, special values paired with ordinary ones)
  // and over it shifted by one, so that every value meets another partner.
  std::vector<double> batch(phases.size()), shifted(phases.size() - 1);
  WrapPhases(phases.data(), static_cast<int32_t>(phases.size()), batch.data());
  WrapPhases(phases.data() + 1, static_cast<int32_t>(shifted.size()), shifted.data());
  ASSERT_EQ(phases.size() % 2, 1u);
  for (size_t i = 0; i < phases.size(); ++i) {
    const double x = phases[i];
    const double expected = std::fmod(x, kTwoPi);
    // The first value is missing from the shifted run, so its batch result stands in there.
    for (const double got : {WrapPhase(x), batch[i], i > 0 ? shifted[i - 1] : batch[i]}) {
      if (std::isnan(expected)) {
        ASSERT_TRUE(std::isnan(got)) << x;
        continue;
      }
      // Equality alone treats -0.0 and 0.0 as the same. std::fmod keeps the sign of its argument,
      // so -0.0 stays -0.0 and -1.0 stays -1.0 rather than moving up into [0, 2 pi).
      ASSERT_EQ(std::signbit(got), std::signbit(expected)) << std::hexfloat << x;
      ASSERT_EQ(got, expected) << std::hexfloat << x;
    }
  }
}

}  // namespace
}  // namespace quenra3
