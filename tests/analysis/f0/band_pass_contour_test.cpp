#include "analysis/f0/band_pass_contour.h"

#include <gtest/gtest.h>

#include <vector>

namespace quenra3 {
namespace {

constexpr double kScore = 10.0;

// A table of F frames with S slots, all empty.
CandidateTable EmptyTable(int32_t F, int32_t S) {
  CandidateTable table;
  InitCandidateTable(F, S, table);
  table.slots_used = S;
  return table;
}

// Puts value with kScore into slot 0 of frames [first, last].
void FillStretch(CandidateTable& table, int32_t first, int32_t last, double value) {
  for (int32_t i = first; i <= last; ++i) {
    table.candidate_f0.row(i)[0] = value;
    table.candidate_score.row(i)[0] = kScore;
  }
}

std::vector<VoicedRun> VoicedRunsOf(const std::vector<double>& x) { return FindVoicedRuns(x); }

TEST(FindVoicedRuns, FirstAndLastFramesCountAsUnvoiced) {
  struct Case {
    std::vector<double> x;
    std::vector<VoicedRun> runs;
  };
  const std::vector<Case> cases = {
      {{0, 1, 1, 0, 2, 0}, {{1, 2}, {4, 4}}},
      {{1, 1, 1, 0, 0}, {{1, 2}}},
      {{0, 0, 1, 1, 1}, {{2, 3}}},
      {{1, 1, 1}, {{1, 1}}},
      {{1, 1}, {}},
      {{5}, {}},
      {{}, {}},
      {{0, -1, 0, 3, 0}, {{3, 3}}},  // only values above 0 are voiced
  };
  for (const Case& c : cases) EXPECT_EQ(VoicedRunsOf(c.x), c.runs);
}

TEST(AssembleBandPassContour, NoCandidatesGiveAnUnvoicedContour) {
  const CandidateTable table = EmptyTable(50, 3);
  EXPECT_EQ(AssembleBandPassContour(table, 50, 3), std::vector<double>(50, 0.0));
  EXPECT_EQ(AssembleBandPassContour(table, 50, 0), std::vector<double>(50, 0.0));
}

// Expected contour: value over [first, last], 0 elsewhere.
std::vector<double> Stretch(int32_t F, int32_t first, int32_t last, double value) {
  std::vector<double> x(static_cast<size_t>(F), 0.0);
  for (int32_t i = first; i <= last; ++i) x[static_cast<size_t>(i)] = value;
  return x;
}

TEST(AssembleBandPassContour, ShortStretchesAreDroppedLongerOnesRestoredByTheExtension) {
  // The continuity test clears a stretch's first frame, so n candidate frames leave a run of
  // n - 1 frames; the backward extension restores the first frame of runs that stay.
  struct Case {
    int32_t candidate_frames;
    bool kept;
  };
  for (const Case c : {Case{7, false}, Case{8, true}}) {
    const int32_t F = 40, first = 10, last = first + c.candidate_frames - 1;
    CandidateTable table = EmptyTable(F, 2);
    FillStretch(table, first, last, 1000.0);
    const std::vector<double> expected = c.kept ? Stretch(F, first, last, 1000.0) : std::vector<double>(F, 0.0);
    EXPECT_EQ(AssembleBandPassContour(table, F, 2), expected) << c.candidate_frames;
  }
}

TEST(AssembleBandPassContour, RunsMustExceedTwoPointTwoPeriodsOfTheirMeanF0) {
  struct Case {
    double f0;
    int32_t length;  // last - first of the extended run
    bool kept;
  };
  const std::vector<Case> cases = {
      {100.0, 22, false}, {100.0, 23, true},  // 2200 / 100 = 22 frames
      {440.0, 7, true},                       // 2200 / 440 = 5 frames
  };
  // A long run elsewhere survives in every case: when no run survives at all, the contour
  // keeps the runs as they were before the extension.
  for (const Case& c : cases) {
    const int32_t F = 120, first = 10, last = first + c.length;
    CandidateTable table = EmptyTable(F, 1);
    FillStretch(table, first, last, c.f0);
    FillStretch(table, 60, 100, 150.0);
    std::vector<double> expected = Stretch(F, 60, 100, 150.0);
    if (c.kept)
      for (int32_t i = first; i <= last; ++i) expected[static_cast<size_t>(i)] = c.f0;
    EXPECT_EQ(AssembleBandPassContour(table, F, 1), expected) << c.f0 << " Hz, " << c.length;
  }
}

TEST(AssembleBandPassContour, WithoutASurvivingRunTheCleanedRunsRemain) {
  const int32_t F = 60;
  CandidateTable table = EmptyTable(F, 1);
  FillStretch(table, 10, 30, 100.0);  // extended run 10 .. 30: 20 frames, not above 22
  EXPECT_EQ(AssembleBandPassContour(table, F, 1), Stretch(F, 11, 30, 100.0));
}

TEST(AssembleBandPassContour, GapsOfUpToEightFramesAreBridged) {
  for (const int32_t gap : {1, 8, 9}) {
    const int32_t F = 120, e = 40, s = e + gap + 1;
    CandidateTable table = EmptyTable(F, 1);
    FillStretch(table, 10, e, 500.0);
    FillStretch(table, s, 90, 700.0);  // more than 18 % apart: the extensions do not meet
    const std::vector<double> out = AssembleBandPassContour(table, F, 1);
    EXPECT_EQ(out[static_cast<size_t>(e)], 500.0);
    EXPECT_EQ(out[static_cast<size_t>(s)], 700.0);
    for (int32_t k = 1; k <= gap; ++k) {
      const double bridge = 501.0 + k * (699.0 - 501.0) / (gap + 1);
      EXPECT_EQ(out[static_cast<size_t>(e + k)], gap <= 8 ? bridge : 0.0) << "gap " << gap << " frame " << k;
    }
  }
}

TEST(AssembleBandPassContour, BestSlotIsTheHighestPositiveScoreEarlierWinsTies) {
  const int32_t F = 40;
  CandidateTable table = EmptyTable(F, 3);
  for (int32_t i = 5; i <= 30; ++i) {
    double* f0 = table.candidate_f0.row(i);
    double* score = table.candidate_score.row(i);
    f0[0] = 900.0, score[0] = -5.0;  // never chosen: not positive
    f0[1] = 300.0, score[1] = 4.0;
    f0[2] = 310.0, score[2] = 4.0;   // tie: the earlier slot stays
  }
  const std::vector<double> out = AssembleBandPassContour(table, F, 3);
  EXPECT_EQ(out, Stretch(F, 5, 30, 300.0));
}

// A track over all F frames with value over [first, last].
RunTrack FullTrack(int32_t F, int32_t first, int32_t last, double value) {
  RunTrack track;
  track.values = Stretch(F, first, last, value);
  return track;
}

TEST(ExtendRun, AcceptsCandidatesUpToEighteenPercentAway) {
  struct Case {
    double candidate;
    int32_t expected_last;
  };
  const std::vector<Case> cases = {{118.0, 11}, {82.0, 11}, {118.0001, 10}, {81.9999, 10}};
  for (const Case& c : cases) {
    CandidateTable table = EmptyTable(30, 1);
    table.candidate_f0.row(11)[0] = c.candidate;
    RunTrack track = FullTrack(30, 5, 10, 100.0);
    EXPECT_EQ(ExtendRun(track, 10, 20, +1, table, 1), c.expected_last) << c.candidate;
    EXPECT_EQ(track.At(11), c.expected_last == 11 ? c.candidate : 0.0);
  }
}

TEST(ExtendRun, FollowsTheLastAcceptedValueAndStopsAfterFourMisses) {
  CandidateTable table = EmptyTable(40, 2);
  table.candidate_f0.row(11)[0] = 115.0;
  table.candidate_f0.row(12)[0] = 130.0;  // 13 % from 115, 30 % from the start value
  table.candidate_f0.row(16)[0] = 131.0;  // after three misses: accepted
  table.candidate_f0.row(16)[1] = 129.0;  // later slot of equal deviation wins
  table.candidate_f0.row(21)[0] = 129.0;  // after four misses: never reached
  RunTrack track = FullTrack(40, 5, 10, 100.0);
  EXPECT_EQ(ExtendRun(track, 10, 30, +1, table, 2), 16);
  EXPECT_EQ(track.At(12), 130.0);
  EXPECT_EQ(track.At(16), 129.0);
  EXPECT_EQ(track.At(21), 0.0);
}

TEST(ExtendRun, BackwardVisitsOneFrameBeyondTheLimit) {
  CandidateTable table = EmptyTable(20, 1);
  for (int32_t i = 0; i < 10; ++i) table.candidate_f0.row(i)[0] = 100.0;
  RunTrack track = FullTrack(20, 10, 15, 100.0);
  EXPECT_EQ(ExtendRun(track, 10, 1, -1, table, 1), 0);
  EXPECT_EQ(track.At(0), 100.0);
}

TEST(CandidateScoreAt, LargestScoreOfExactlyEqualValues) {
  CandidateTable table = EmptyTable(2, 4);
  double* f0 = table.candidate_f0.row(1);
  double* score = table.candidate_score.row(1);
  f0[0] = 200.0, score[0] = 3.0;
  f0[1] = 200.0, score[1] = 7.0;
  f0[2] = 200.0000001, score[2] = 9.0;
  f0[3] = 300.0, score[3] = -2.0;
  EXPECT_EQ(CandidateScoreAt(table, 1, 200.0, 4), 7.0);
  EXPECT_EQ(CandidateScoreAt(table, 1, 200.0, 1), 3.0);  // only the first S slots
  EXPECT_EQ(CandidateScoreAt(table, 1, 300.0, 4), 0.0);  // negative scores count as 0
  EXPECT_EQ(CandidateScoreAt(table, 1, 250.0, 4), 0.0);
}

TEST(MergeRuns, OverlapsGoToTheHigherSummedScore) {
  // Run a over [10, 30] at 200 Hz, run b over [25, 40] at 210 Hz; the table scores one of them
  // over the overlap [25, 30].
  const int32_t F = 50;
  const std::vector<VoicedRun> runs = {{25, 40}, {10, 30}};  // merged in order of first frame
  const std::vector<RunTrack> tracks = {FullTrack(F, 25, 40, 210.0), FullTrack(F, 10, 30, 200.0)};
  for (const bool existing_wins : {true, false}) {
    CandidateTable table = EmptyTable(F, 2);
    for (int32_t i = 25; i <= 30; ++i) {
      table.candidate_f0.row(i)[0] = 200.0, table.candidate_score.row(i)[0] = existing_wins ? 5.0 : 1.0;
      table.candidate_f0.row(i)[1] = 210.0, table.candidate_score.row(i)[1] = existing_wins ? 1.0 : 5.0;
    }
    std::vector<double> out(F, -1.0);
    MergeRuns(tracks, runs, F, table, 2, out);
    std::vector<double> expected = Stretch(F, 10, 30, 200.0);
    // The winner's copy starts at the end of the existing stretch (frame 30) or at the start.
    for (int32_t i = existing_wins ? 30 : 25; i <= 40; ++i) expected[static_cast<size_t>(i)] = 210.0;
    EXPECT_EQ(out, expected) << existing_wins;
  }
}

TEST(MergeRuns, ContainedRunsChangeNothingSeparateRunsAreCopied) {
  const int32_t F = 60;
  const std::vector<VoicedRun> runs = {{5, 30}, {10, 20}, {40, 50}};
  const std::vector<RunTrack> tracks = {FullTrack(F, 5, 30, 200.0), FullTrack(F, 10, 20, 400.0),
                                        FullTrack(F, 40, 50, 300.0)};
  const CandidateTable table = EmptyTable(F, 1);
  std::vector<double> out(F, -1.0);
  MergeRuns(tracks, runs, F, table, 1, out);
  std::vector<double> expected = Stretch(F, 5, 30, 200.0);
  for (int32_t i = 40; i <= 50; ++i) expected[static_cast<size_t>(i)] = 300.0;
  EXPECT_EQ(out, expected);
}

TEST(SmoothContour, ConstantRunStaysConstantOtherFramesUntouched) {
  const int32_t F = 400;
  const std::vector<double> x = Stretch(F, 50, 250, 220.0);
  std::vector<double> out(F, -1.0);
  SmoothContour(x, out);
  for (int32_t i = 0; i < F; ++i) {
    if (i >= 50 && i <= 250)
      EXPECT_NEAR(out[static_cast<size_t>(i)], 220.0, 1e-9) << i;
    else
      EXPECT_EQ(out[static_cast<size_t>(i)], -1.0) << i;
  }
}

TEST(SmoothContour, StepIsSmoothedSymmetricallyAndEachRunAlone) {
  const int32_t F = 600;
  std::vector<double> x = Stretch(F, 20, 299, 100.0);
  for (int32_t i = 150; i <= 299; ++i) x[static_cast<size_t>(i)] = 200.0;
  for (int32_t i = 320; i <= 500; ++i) x[static_cast<size_t>(i)] = 400.0;  // a separate run
  std::vector<double> out(F, 0.0);
  SmoothContour(x, out);
  // Zero phase: the smoothed step is point-symmetric about the step between frames 149 and 150.
  for (int32_t k = 0; k < 60; ++k)
    EXPECT_NEAR(out[static_cast<size_t>(149 - k)] + out[static_cast<size_t>(150 + k)], 300.0, 0.05) << k;
  EXPECT_GT(out[150], 150.0);
  EXPECT_LT(out[150], 190.0);  // smoothed, not copied
  for (int32_t i = 320; i <= 500; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)], 400.0, 1e-9) << i;
  EXPECT_EQ(out[310], 0.0);
}

TEST(SmoothContour, UndershootToZeroOrBelowIsUnvoicedPositiveValuesStay) {
  // A voiced stretch that runs into a much higher one: the smoothing undershoots after the step
  // down, below 0 Hz for the steep steps.
  struct Case {
    double high, low;
    bool undershoots_zero;
  };
  const Case cases[] = {{3000.0, 50.0, true}, {3600.0, 100.0, true}, {400.0, 50.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.high);
    const int32_t F = 400;
    std::vector<double> x = Stretch(F, 20, 299, c.high);
    for (int32_t i = 150; i <= 299; ++i) x[static_cast<size_t>(i)] = c.low;
    std::vector<double> out(F, 0.0);
    SmoothContour(x, out);
    int32_t zeroed = 0;
    for (int32_t i = 20; i <= 299; ++i) {
      const double v = out[static_cast<size_t>(i)];
      EXPECT_GE(v, 0.0) << i;
      if (v == 0.0) ++zeroed;
    }
    EXPECT_EQ(zeroed > 0, c.undershoots_zero);
    // Away from the step both levels are kept.
    EXPECT_NEAR(out[30], c.high, 1e-6 * c.high);
    EXPECT_NEAR(out[290], c.low, 1e-6 * c.high);
  }
}

}  // namespace
}  // namespace quenra3
