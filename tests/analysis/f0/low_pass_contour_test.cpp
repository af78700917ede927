#include "analysis/f0/low_pass_contour.h"

#include <gtest/gtest.h>

#include <vector>

#include "dsp/row_array.h"

namespace quenra3 {
namespace {

// Pipeline parameters: 5 ms frames, 40 Hz floor: window W = 10, Lw = 11, h = 5.
constexpr double kPeriod = 5.0;
constexpr double kFloor = 40.0;
constexpr double kThreshold = 0.2;
constexpr double kSentinel = -7.0;

// Channel proposals and the best track of F frames, and an output with a sentinel on each side.
struct ContourFixture {
  ContourFixture(int32_t frames, int32_t channels) : F(frames), R(channels, frames), best(frames, 0.0) {}
  void SetAllChannels(int32_t from, int32_t to, double v) {
    for (int32_t ch = 0; ch < R.rows(); ++ch)
      for (int32_t j = from; j <= to; ++j) R.row(ch)[j] = v;
  }
  std::vector<double> Fix() {
    std::vector<double> padded(static_cast<size_t>(F) + 2, kSentinel);
    FixLowPassContour(R.row_pointers(), best.data(), F, padded.data() + 1, kPeriod, kFloor, kThreshold, R.rows());
    EXPECT_EQ(padded.front(), kSentinel) << "written before frame 0";
    EXPECT_EQ(padded.back(), kSentinel) << "written past frame F - 1";
    return std::vector<double>(padded.begin() + 1, padded.end() - 1);
  }
  int32_t F;
  RowArray R;
  std::vector<double> best;
};

// Frames with a nonzero value, as [first, last] pairs.
std::vector<std::pair<int32_t, int32_t>> VoicedStretches(const std::vector<double>& f0) {
  std::vector<std::pair<int32_t, int32_t>> stretches;
  for (int32_t j = 0; j < static_cast<int32_t>(f0.size()); ++j) {
    if (f0[j] == 0.0) continue;
    if (stretches.empty() || stretches.back().second != j - 1) stretches.push_back({j, j});
    stretches.back().second = j;
  }
  return stretches;
}

using Stretches = std::vector<std::pair<int32_t, int32_t>>;

TEST(LowPassContourTest, WindowOfThePipeline) { EXPECT_EQ(LowPassContourWindow(kPeriod, kFloor), 10); }

TEST(LowPassContourTest, FirstAndLastElevenFramesAreNeverAccepted) {
  // No proposals to grow into: the output is the window-checked stretch alone. Frames 0 .. 10
  // and 49 .. 59 are cleared, frame 11 is then a jump from 0, and the window check takes 5
  // more from each side.
  ContourFixture c(60, 2);
  std::fill(c.best.begin(), c.best.end(), 100.0);
  EXPECT_EQ(VoicedStretches(c.Fix()), (Stretches{{17, 43}}));
}

TEST(LowPassContourTest, StretchOfElevenAcceptedValuesLeavesOneFrame) {
  struct Case {
    int32_t first, last;  // nonzero frames of best
    Stretches expected;
  } cases[] = {
      // The first frame of a stretch is a jump from 0 and is removed, so 20 .. 30 (11 frames)
      // survive the jump removal and the window check keeps frame 25 only.
      {19, 30, {{25, 25}}},
      {20, 30, {}},  // 10 accepted values: nothing survives
      {19, 31, {{25, 26}}},
  };
  for (const Case& k : cases) {
    ContourFixture c(60, 3);
    for (int32_t j = k.first; j <= k.last; ++j) c.best[j] = 150.0;
    EXPECT_EQ(VoicedStretches(c.Fix()), k.expected) << k.first << ".." << k.last;
  }
}

TEST(LowPassContourTest, JumpIsMeasuredAgainstTheNewValue) {
  struct Case {
    double after;
    bool accepted;
  } cases[] = {{124.0, true}, {126.0, false}, {84.0, true}, {83.0, false}, {100.0, true}};
  for (const Case& k : cases) {
    ContourFixture c(60, 2);
    for (int32_t j = 0; j < 60; ++j) c.best[j] = j < 30 ? 100.0 : k.after;
    const std::vector<double> out = c.Fix();
    if (k.accepted) {
      EXPECT_EQ(VoicedStretches(out), (Stretches{{17, 43}})) << k.after;
      EXPECT_EQ(out[30], k.after);
      EXPECT_EQ(out[29], 100.0);
    } else {
      // Frame 30 drops out of the jump removal, and the window check clears 25 .. 35.
      EXPECT_EQ(VoicedStretches(out), (Stretches{{17, 24}, {36, 43}})) << k.after;
    }
  }
}

// best = 100 Hz in frames 0 .. 39 of 80: the accepted stretch is 17 .. 34, forward growth
// starts at frame 34 with the prediction 100 Hz.
ContourFixture ForwardGrowthFixture() {
  ContourFixture c(80, 3);
  for (int32_t j = 0; j < 40; ++j) c.best[j] = 100.0;
  return c;
}

TEST(LowPassContourTest, ForwardGrowthTakesTheClosestProposal) {
  ContourFixture c = ForwardGrowthFixture();
  for (int32_t j = 35; j < 80; ++j) {
    c.R.row(0)[j] = 50.0;
    c.R.row(1)[j] = 101.0;
    c.R.row(2)[j] = 160.0;
  }
  const std::vector<double> out = c.Fix();
  for (int32_t j = 35; j < 80; ++j) EXPECT_EQ(out[j], 101.0) << j;  // up to frame F - 1
}

TEST(LowPassContourTest, ForwardGrowthTiesKeepTheLowerChannel) {
  ContourFixture c = ForwardGrowthFixture();
  c.R.row(0)[35] = 110.0;
  c.R.row(1)[35] = 90.0;
  c.R.row(2)[35] = 110.0;
  const std::vector<double> out = c.Fix();
  EXPECT_EQ(out[35], 110.0);
}

TEST(LowPassContourTest, ForwardGrowthStopsAtAZeroProposal) {
  ContourFixture c = ForwardGrowthFixture();
  c.SetAllChannels(35, 79, 100.0);
  c.SetAllChannels(50, 50, 0.0);
  const std::vector<double> out = c.Fix();
  // Later proposals are not reached; backward growth from 17 finds no proposal at 16.
  EXPECT_EQ(VoicedStretches(out), (Stretches{{17, 49}}));
}

TEST(LowPassContourTest, GrowthStopsBeyondTheThreshold) {
  struct Case {
    double proposal;
    bool grows;
  } cases[] = {{119.0, true}, {125.0, false}, {81.0, true}, {79.0, false}};
  for (const Case& k : cases) {
    ContourFixture c = ForwardGrowthFixture();
    c.SetAllChannels(35, 35, k.proposal);
    const std::vector<double> out = c.Fix();
    EXPECT_EQ(out[35], k.grows ? k.proposal : 0.0) << k.proposal;
    EXPECT_EQ(out[36], 0.0) << k.proposal;  // the next frame proposes 0
  }
}

TEST(LowPassContourTest, BackwardGrowthStopsAtFrameOne) {
  ContourFixture c(60, 2);
  for (int32_t j = 20; j < 60; ++j) c.best[j] = 100.0;  // accepted stretch 26 .. 43
  c.SetAllChannels(0, 59, 100.0);
  const std::vector<double> out = c.Fix();
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(VoicedStretches(out), (Stretches{{1, 59}}));
}

TEST(LowPassContourTest, BackwardGrowthSeesTheForwardResult) {
  // As in the estimator, one channel proposes the best track (100 Hz, then 130 Hz from frame
  // 30); another proposes 100 Hz over 25 .. 35. The rejected jump at 30 leaves the stretches
  // 17 .. 24 and 36 .. 43. Forward growth from 24 runs towards the next end: 25 .. 35 take
  // 100 Hz, and frame 36 (130 Hz, 30 % off the prediction) is cleared. Growth from 43 follows
  // the best track to frame 59. Backward growth from the start 36 then begins at the cleared
  // frame, whose prediction is negative, and clears frame 35; from 17 it runs down to frame 1.
  ContourFixture c(60, 2);
  for (int32_t j = 0; j < 60; ++j) c.best[j] = j < 30 ? 100.0 : 130.0;
  for (int32_t j = 0; j < 60; ++j) c.R.row(1)[j] = c.best[j];
  for (int32_t j = 25; j <= 35; ++j) c.R.row(0)[j] = 100.0;
  const std::vector<double> out = c.Fix();
  EXPECT_EQ(VoicedStretches(out), (Stretches{{1, 34}, {37, 59}}));
  for (int32_t j = 25; j <= 34; ++j) EXPECT_EQ(out[j], 100.0) << j;
  EXPECT_EQ(out[37], 130.0);
}

TEST(LowPassContourTest, NoAcceptedStretchGivesAllZeros) {
  ContourFixture c(40, 2);
  for (int32_t j = 0; j < 40; ++j) c.best[j] = (j % 2) ? 100.0 : 200.0;  // jumps everywhere
  c.SetAllChannels(0, 39, 150.0);
  for (double v : c.Fix()) EXPECT_EQ(v, 0.0);
}

TEST(LowPassContourTest, ShortContoursAreLeftUntouched) {
  for (int32_t F : {1, 5, 11}) {
    ContourFixture c(F, 2);
    std::fill(c.best.begin(), c.best.end(), 100.0);
    c.SetAllChannels(0, F - 1, 100.0);
    std::vector<double> out(F, kSentinel);
    FixLowPassContour(c.R.row_pointers(), c.best.data(), F, out.data(), kPeriod, kFloor, kThreshold, 2);
    for (double v : out) EXPECT_EQ(v, kSentinel) << F;
  }
}

}  // namespace
}  // namespace quenra3
