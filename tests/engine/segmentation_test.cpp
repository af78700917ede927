/*
 * Splits recordings into segments against a host whose frame levels each test chooses, and checks
 * where the cuts fall. A test stores levels in the fixture's LevelHost with SetLevels, adjusts
 * single frames afterwards, and then calls Split; the callbacks read the same host through g_host
 * and record how often and how far they were asked. The segments go through CheckTiling, which
 * turns them back into cut positions, or through ExpectSegment for exact records. FindCut and
 * SegmentsFromBoundaries are also tested directly, without a host.
 */
#include "engine/segmentation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quenra3 {
namespace {

// A host whose frames carry the given levels (frames beyond the list read 1.0).
struct LevelHost {
  int32_t frame_count = 0;
  std::vector<double> levels;
  int64_t edit_calls = 0;
  int32_t highest_frame_asked = -1;
};
LevelHost* g_host = nullptr;

int32_t QUENRA3_CALL FrameCount(int32_t) { return g_host->frame_count; }
int32_t QUENRA3_CALL FrameEdits(int32_t, int32_t frame, int32_t count, FrameEdit* edits) {
  ++g_host->edit_calls;
  g_host->highest_frame_asked = std::max(g_host->highest_frame_asked, frame);
  std::memset(edits, 0, sizeof(FrameEdit));
  const bool listed = frame >= 0 && static_cast<size_t>(frame) < g_host->levels.size();
  edits->source_level = listed ? g_host->levels[static_cast<size_t>(frame)] : 1.0;
  return count;
}

HostCallbacks LevelCallbacks() {
  HostCallbacks table;
  // Entries other than the two set below stay null, so a split that used another callback would
  // fail here.
  std::memset(&table, 0, sizeof(table));
  table.GetFrameCount = &FrameCount;
  table.GetFrameEdits = &FrameEdits;
  return table;
}

class SegmentationTest : public ::testing::Test {
 protected:
  SegmentationTest() : table_(LevelCallbacks()) { g_host = &host_; }
  ~SegmentationTest() override { g_host = nullptr; }

  std::vector<Segment> Split(int32_t recording_frames) { return SplitIntoSegments(&table_, 7, recording_frames); }
  void SetLevels(int32_t frames, double level) {
    host_.frame_count = frames;
    host_.levels.assign(static_cast<size_t>(frames), level);
  }

  LevelHost host_;
  HostCallbacks table_;
};

// Checks the invariants every segmentation keeps and returns the boundaries.
std::vector<int32_t> CheckTiling(const std::vector<Segment>& segments, int32_t frames) {
  std::vector<int32_t> boundaries;
  int32_t next = 0;
  for (const Segment& s : segments) {
    // Padding moves the start back and offset records by how much, so their sum is the unpadded
    // start: 2980 + 20 = 3000. It has to equal the end of the previous segment, which rules out
    // gaps and overlaps.
    const int32_t first = s.padded_start + s.offset;
    EXPECT_EQ(first, next);
    EXPECT_EQ(s.padded_start, std::max(0, first - kSegmentMarginFrames));
    EXPECT_EQ(s.padded_end, std::min(frames, first + s.length + kSegmentMarginFrames));
    EXPECT_LT(s.length, kSegmentFrameLimit);
    boundaries.push_back(first);
    next = first + s.length;
  }
  EXPECT_EQ(next, frames);
  boundaries.push_back(next);
  return boundaries;
}

void ExpectSegment(const Segment& s, int32_t padded_start, int32_t padded_end, int32_t offset, int32_t length) {
  EXPECT_EQ(s.padded_start, padded_start);
  EXPECT_EQ(s.padded_end, padded_end);
  EXPECT_EQ(s.offset, offset);
  EXPECT_EQ(s.length, length);
}

TEST_F(SegmentationTest, ShortRecordingIsOneSegment) {
  SetLevels(5999, 0.5);
  const std::vector<Segment> segments = Split(5999);
  ASSERT_EQ(segments.size(), 1u);
  ExpectSegment(segments[0], 0, 5999, 0, 5999);
  // One request per frame: a recording below the limit still has its levels read, but none twice.
  EXPECT_EQ(host_.edit_calls, 5999);
}

TEST_F(SegmentationTest, EqualLevelsCutAtTheMiddle) {
  struct Case {
    int32_t frames;
    double level;
    std::vector<int32_t> boundaries;
  };
  // A frame's level is weighted by 1 - 2r(1 - r), with r its relative position in the stretch: 0.5
  // at the middle, rising towards 1 at the ends. Equal levels therefore cut at the middle. 12000
  // gives two halves of 6000, which still reach the limit and are halved again.
  const Case cases[] = {
      {6000, 0.7, {0, 3000, 6000}},
      {6000, 3.9, {0, 3000, 6000}},  // 0.5 * 3.9 is still below 2.0 at the middle
      {12000, 0.3, {0, 3000, 6000, 9000, 12000}},
      {8000, 1.0, {0, 4000, 8000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames, level " + std::to_string(c.level));
    SetLevels(c.frames, c.level);
    const std::vector<Segment> segments = Split(c.frames);
    EXPECT_EQ(CheckTiling(segments, c.frames), c.boundaries);
  }
}

TEST_F(SegmentationTest, SixThousandFramesGiveTheStatedRecords) {
  SetLevels(6000, 1.0);
  const std::vector<Segment> segments = Split(6000);
  ASSERT_EQ(segments.size(), 2u);
  ExpectSegment(segments[0], 0, 3020, 0, 3000);
  ExpectSegment(segments[1], 2980, 6000, 20, 3000);
}

TEST_F(SegmentationTest, QuietestWeightedFrameWins) {
  struct Case {
    const char* name;
    double level_2000;
    double level_4000;
    std::vector<int32_t> boundaries;
  };
  // The first cut goes to the weighted minimum; the right part of 6000 frames left by a cut at
  // 2000 is cut again at its own minimum (0.2 at r = 1/3 weighs 0.11, below the middle's 0.5).
  const Case cases[] = {
      {"0.1 and 0.1: the middle weighs less", 0.1, 0.1, {0, 4000, 8000}},
      {"0.1 and 0.2: the quieter frame wins", 0.1, 0.2, {0, 2000, 4000, 8000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLevels(8000, 1.0);
    // Frame 2000 has r = 0.25 and weight 0.625, so its 0.1 counts as 0.0625. Frame 4000 has weight
    // 0.5: 0.1 counts as 0.05 and wins, while 0.2 counts as 0.1 and loses the first cut.
    host_.levels[2000] = c.level_2000;
    host_.levels[4000] = c.level_4000;
    const std::vector<Segment> segments = Split(8000);
    EXPECT_EQ(CheckTiling(segments, 8000), c.boundaries);
  }
}

TEST_F(SegmentationTest, TiesGoToTheEarliestSearchedFrame) {
  // All zero: every stretch is cut 1000 frames after its start until the rest is short.
  SetLevels(8000, 0.0);
  EXPECT_EQ(CheckTiling(Split(8000), 8000), (std::vector<int32_t>{0, 1000, 2000, 3000, 8000}));
  // Frames within 1000 of the ends are never cut, however quiet.
  SetLevels(8000, 1.0);
  // Frames 999 and 7000 sit just outside the searched range, which runs from 1000 to 6999 here.
  host_.levels[999] = 0.0;
  host_.levels[7000] = 0.0;
  EXPECT_EQ(CheckTiling(Split(8000), 8000), (std::vector<int32_t>{0, 4000, 8000}));
}

TEST_F(SegmentationTest, ShorterHostItemLimitsTheFrames) {
  SetLevels(3000, 1.0);
  const std::vector<Segment> segments = Split(9000);
  ASSERT_EQ(segments.size(), 1u);
  ExpectSegment(segments[0], 0, 3000, 0, 3000);
  EXPECT_EQ(host_.highest_frame_asked, 2999);
  // A longer host item is limited by the recording.
  SetLevels(9000, 1.0);
  host_.edit_calls = 0;
  EXPECT_EQ(CheckTiling(Split(7000), 7000), (std::vector<int32_t>{0, 3500, 7000}));
  EXPECT_EQ(host_.edit_calls, 7000);
}

TEST_F(SegmentationTest, NoFramesGiveOneEmptySegment) {
  const struct {
    int32_t host_frames;
    int32_t recording_frames;
  } cases[] = {{0, 100}, {100, 0}, {-5, 100}, {100, -5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.host_frames) + " / " + std::to_string(c.recording_frames));
    SetLevels(c.host_frames > 0 ? c.host_frames : 0, 1.0);
    // SetLevels needs a size of at least zero and stores it as the frame count, so the negative
    // count has to be put back afterwards.
    host_.frame_count = c.host_frames;
    host_.edit_calls = 0;
    const std::vector<Segment> segments = Split(c.recording_frames);
    ASSERT_EQ(segments.size(), 1u);
    ExpectSegment(segments[0], 0, 0, 0, 0);
    EXPECT_EQ(host_.edit_calls, 0);
  }
}

TEST_F(SegmentationTest, StretchWithoutACandidateIsCutAtItsMiddle) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A candidate must weigh less than 2.0. Even at the middle 4.0 weighs exactly 2.0, larger levels
  // weigh more, and a comparison with NaN is false, so no frame qualifies.
  for (double level : {4.0, 5.0, 100.0, inf, nan}) {
    SCOPED_TRACE(level);
    SetLevels(20000, level);
    const std::vector<Segment> segments = Split(20000);
    // 20000 -> 10000 + 10000 -> four of 5000: every stretch stays under the limit.
    EXPECT_EQ(CheckTiling(segments, 20000), (std::vector<int32_t>{0, 5000, 10000, 15000, 20000}));
  }
}

TEST_F(SegmentationTest, OneCandidateBelowTheBoundBeatsTheMiddleFallback) {
  // 4.5 weighs 2.25 even at the middle; 2.5 at frame 1000 (weight about 0.72) weighs 1.81.
  SetLevels(6000, 4.5);
  host_.levels[1000] = 2.5;
  EXPECT_EQ(CheckTiling(Split(6000), 6000), (std::vector<int32_t>{0, 1000, 6000}));
}

TEST(FindCutTest, MatchesAWeightedSearchByHand) {
  std::vector<double> levels(7000);
  for (size_t i = 0; i < levels.size(); ++i) levels[i] = 0.5 + 0.4 * std::sin(0.01 * static_cast<double>(i));
  int32_t expected = -1;
  // Starts at the bound a candidate must stay below. The strict comparison in the loop keeps the
  // earliest frame when weights tie.
  double best = 2.0;
  for (int32_t j = 1000; j < 6000; ++j) {
    const double r = static_cast<double>(j) / 7000;
    const double w = (1 - 2 * r * (1 - r)) * levels[static_cast<size_t>(j)];
    if (w < best) best = w, expected = j;
  }
  EXPECT_EQ(FindCut(levels, 0, 7000), expected);
  EXPECT_EQ(FindCut(std::vector<double>(7000, 9.0), 0, 7000), 3500);
}

TEST(SegmentsFromBoundariesTest, MarginsClampAtTheEnds) {
  // The last boundary is also the total frame count, so the middle segment's padded end stops at
  // 3015 instead of 3020. Its start at 10 leaves room for 10 frames of margin instead of 20, hence
  // offset 10.
  const std::vector<int32_t> boundaries = {0, 10, 3000, 3015};
  const std::vector<Segment> segments = SegmentsFromBoundaries(boundaries);
  ASSERT_EQ(segments.size(), 3u);
  ExpectSegment(segments[0], 0, 30, 0, 10);
  ExpectSegment(segments[1], 0, 3015, 10, 2990);
  ExpectSegment(segments[2], 2980, 3015, 20, 15);
}

}  // namespace
}  // namespace quenra3
