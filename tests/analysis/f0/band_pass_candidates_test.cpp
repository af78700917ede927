/*
 * Tests the stages that turn per-channel F0 readings into scored candidates: averaging runs of
 * adjacent channels, copying candidates between nearby frames, refining one candidate against a
 * waveform, and clearing candidates no adjacent frame supports. Collection, copying and pruning
 * share a CandidateTable whose rows are frames and whose columns are slots, with 0 marking an
 * empty slot; InitCandidateTable has to size it before anything is written. Refinement is tested
 * without a table, on synthetic sines and one candidate at a time. Every test builds its own data,
 * so none depends on the order of execution.
 */
#include "analysis/f0/band_pass_candidates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace quenra3 {
namespace {

// One frame of channel readings: value in channels [first, end), 0 elsewhere.
struct ReadingRun {
  int32_t first;
  int32_t end;
  double value;
};

// Rows are channels and columns are frames, the transpose of the candidate table. Adding q makes a
// mean reveal which channels entered it: channels 1 to 10 at 100 average 105.5, while including
// channel 0 would give 105.
RowArray ChannelReadings(int32_t nc, int32_t F, const std::vector<ReadingRun>& runs) {
  RowArray readings(nc, F);
  for (const ReadingRun& run : runs)
    for (int32_t q = run.first; q < run.end; ++q)
      for (int32_t i = 0; i < F; ++i) readings.row(q)[i] = run.value + q;  // distinct per channel
  return readings;
}

// The range is half open and must not be empty, since its length is the divisor. For {3, 13, 100}
// the channels 3 to 12 average 7.5, giving 107.5.
double RunMean(const ReadingRun& run) {
  double sum = 0.0;
  for (int32_t q = run.first; q < run.end; ++q) sum += run.value + q;
  return sum / (run.end - run.first);
}

// The expected runs may be narrower than the input runs, because the outermost channels are
// excluded before the length is judged.
struct CollectCase {
  const char* name;
  int32_t nc;
  std::vector<ReadingRun> runs;
  std::vector<ReadingRun> expected;  // the runs that become candidates, in slot order
};

// With 20 channels, channels 0 and 19 are excluded. A run over 0 to 9 therefore keeps nine
// channels and fails, while one over 9 to 19 keeps 9 to 18, exactly ten, and passes.
TEST(CollectCandidates, RunsOfAtLeastTenInnerChannelsBecomeCandidates) {
  const std::vector<CollectCase> cases = {
      {"run of 10", 20, {{3, 13, 100}}, {{3, 13, 100}}},
      {"run of 9", 20, {{3, 12, 100}}, {}},
      {"two runs in channel order", 30, {{2, 12, 100}, {15, 27, 300}}, {{2, 12, 100}, {15, 27, 300}}},
      {"channel 0 never counts", 20, {{0, 10, 100}}, {}},
      {"channel 0 dropped from a longer run", 20, {{0, 11, 100}}, {{1, 11, 100}}},
      {"last channel never counts", 20, {{10, 20, 100}}, {}},
      {"last channel dropped from a longer run", 20, {{9, 20, 100}}, {{9, 19, 100}}},
      {"no readings", 20, {}, {}},
  };
  for (const CollectCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t F = 3, capacity = CandidateSlotCapacity(c.nc);
    CandidateTable table;
    InitCandidateTable(F, capacity, table);
    // No case yields more than two candidates, so this last slot is never filled by a run; it
    // reads 0 afterwards only if collection also clears the slots it does not use.
    table.candidate_f0.row(1)[capacity - 1] = 123.0;  // stale value that must be emptied
    const int32_t K = CollectCandidates(ChannelReadings(c.nc, F, c.runs), c.nc, F, capacity, table);
    EXPECT_EQ(K, static_cast<int32_t>(c.expected.size()));
    for (int32_t i = 0; i < F; ++i) {
      for (int32_t j = 0; j < capacity; ++j) {
        const double expected = j < K ? RunMean(c.expected[static_cast<size_t>(j)]) : 0.0;
        EXPECT_DOUBLE_EQ(table.candidate_f0.row(i)[j], expected) << "frame " << i << " slot " << j;
      }
    }
  }
}

// Frame 1 has one run, frame 2 has two and the others none. The returned count is 2 for the whole
// table, so frame 1 must show its missing second candidate as 0.
TEST(CollectCandidates, KIsTheLargestCountOfAnyFrame) {
  const int32_t nc = 30, F = 4;
  RowArray readings(nc, F);
  for (int32_t q = 2; q < 12; ++q) readings.row(q)[1] = 100.0;
  for (int32_t q = 2; q < 12; ++q) readings.row(q)[2] = 100.0;
  for (int32_t q = 15; q < 27; ++q) readings.row(q)[2] = 300.0;
  CandidateTable table;
  InitCandidateTable(F, CandidateSlotCapacity(nc), table);
  EXPECT_EQ(CollectCandidates(readings, nc, F, table.slot_capacity, table), 2);
  EXPECT_EQ(table.candidate_f0.row(1)[1], 0.0);
  EXPECT_EQ(table.candidate_f0.row(2)[1], 300.0);
}

TEST(CandidateSlotCapacity, SevenBlocksOfOneSlotPerTenChannels) {
  EXPECT_EQ(CandidateSlotCapacity(12), 7);   // B = round(1.2) = 1
  EXPECT_EQ(CandidateSlotCapacity(15), 14);  // B = round(1.5) = 2, halves away from zero
  // B = round(17.4) = 17, and 7 * 17 = 119.
  EXPECT_EQ(CandidateSlotCapacity(174), 119);
}

TEST(AddNeighbourCandidates, BlocksHoldTheOwnCandidatesOfThreeFramesEachSide) {
  const int32_t F = 8, K = 2;
  CandidateTable table;
  InitCandidateTable(F, 7 * K, table);
  // Each value encodes its frame and slot, so a copy from the wrong place is visible: frame 1
  // holds 200 and 201.
  for (int32_t i = 0; i < F; ++i)
    for (int32_t j = 0; j < K; ++j) table.candidate_f0.row(i)[j] = 100.0 * (i + 1) + j;
  AddNeighbourCandidates(F, K, table);
  EXPECT_EQ(table.slots_used, 7 * K);
  for (int32_t i = 0; i < F; ++i) {
    // Block 0 keeps the frame's own candidates, blocks 1 to 3 hold earlier frames and blocks 4 to
    // 6 later ones. For i = 2, d = 1, j = 1, slot 3 must hold 201 from frame 1 and slot 9 must
    // hold 401 from frame 3. Neighbours outside the table give 0.
    for (int32_t d = 1; d <= 3; ++d) {
      for (int32_t j = 0; j < K; ++j) {
        const double before = i - d >= 0 ? 100.0 * (i - d + 1) + j : 0.0;
        const double after = i + d < F ? 100.0 * (i + d + 1) + j : 0.0;
        EXPECT_EQ(table.candidate_f0.row(i)[d * K + j], before) << i << " " << d << " " << j;
        EXPECT_EQ(table.candidate_f0.row(i)[(3 + d) * K + j], after) << i << " " << d << " " << j;
      }
    }
  }
}

TEST(AddNeighbourCandidates, KZeroUsesNoSlots) {
  CandidateTable table;
  InitCandidateTable(5, 7, table);
  AddNeighbourCandidates(5, 0, table);
  EXPECT_EQ(table.slots_used, 0);
}

constexpr double kRate = 8000.0;

// count samples of sum over h = 1..harmonics of sin(2 pi h f k / fs) / h.
std::vector<double> Harmonics(double f, int harmonics, int32_t count) {
  std::vector<double> x(static_cast<size_t>(count));
  for (int32_t k = 0; k < count; ++k)
    for (int h = 1; h <= harmonics; ++h) x[static_cast<size_t>(k)] += std::sin(2.0 * std::numbers::pi * h * f * k / kRate) / h;
  return x;
}

struct Refined {
  double f0;
  double score;
};

// Wraps the in-place update of RefineCandidate so that a test can compare results. The score
// starts at 99 so that a cleared score of 0 cannot be mistaken for an untouched one, and a fresh
// workspace keeps calls independent.
Refined Refine(const std::vector<double>& w, double f, double t, double floor, double ceil) {
  CandidateRefinementWorkspace workspace;
  Refined r{f, 99.0};
  RefineCandidate(w, r.f0, r.score, kRate, t, floor, ceil, workspace);
  return r;
}

TEST(RefineCandidate, HarmonicSignalRefinesCloseToItsF0WithAHighScore) {
  // 4000 samples at 8000 Hz last 0.5 s, so the time 0.25 used below is the middle of the signal.
  // The eighth harmonic, 1600 Hz, stays below half the rate.
  const std::vector<double> w = Harmonics(200.0, 8, 4000);
  const Refined exact = Refine(w, 200.0, 0.25, 50.0, 1000.0);
  EXPECT_NEAR(exact.f0, 200.0, 0.05);
  EXPECT_GT(exact.score, 1000.0);
  const Refined off = Refine(w, 205.0, 0.25, 50.0, 1000.0);  // candidate 2.5 % off
  EXPECT_NEAR(off.f0, 200.0, 0.5);
  EXPECT_GT(off.score, 20.0);
  EXPECT_LT(off.score, exact.score);
}

TEST(RefineCandidate, PureSineScoresFarBelowAHarmonicSignal) {
  // The bins of the higher harmonics hold only leakage of the sine, so IF_h / h strays from f.
  const Refined sine = Refine(Harmonics(200.0, 1, 4000), 200.0, 0.25, 50.0, 1000.0);
  const Refined harmonic = Refine(Harmonics(200.0, 8, 4000), 200.0, 0.25, 50.0, 1000.0);
  EXPECT_LT(sine.score, 10.0);
  EXPECT_GT(harmonic.score, 100.0 * sine.score);
}

TEST(RefineCandidate, EmptySlotAndNoHarmonicBelowHalfTheRateAreCleared) {
  const std::vector<double> w = Harmonics(200.0, 8, 4000);
  // For 4001 the quotient is 8000 / 8002, just under 1. The limits 10 and 1e6 contain both 4001
  // and 6000, so those two are not simply outside the allowed range.
  for (double f : {0.0, 4001.0, 6000.0}) {  // fs_d / (2 f) < 1 gives H = 0
    const Refined r = Refine(w, f, 0.25, 10.0, 1e6);
    EXPECT_EQ(r.f0, 0.0) << f;
    EXPECT_EQ(r.score, 0.0) << f;
  }
}

TEST(RefineCandidate, RefinedValueExactlyOnFloorOrCeilingSurvives) {
  const std::vector<double> w = Harmonics(200.0, 8, 4000);
  // The refined value is not exactly 200, so it is measured first with wide limits and then reused
  // as the limit itself. This relies on refinement giving bit-identical results for identical
  // input.
  const Refined open = Refine(w, 200.0, 0.25, 0.0, 1e6);
  ASSERT_GT(open.f0, 0.0);
  const Refined on_both = Refine(w, 200.0, 0.25, open.f0, open.f0);
  EXPECT_EQ(on_both.f0, open.f0);
  EXPECT_EQ(on_both.score, open.score);
  // Moving either limit past the value by one representable double is enough to clear it.
  EXPECT_EQ(Refine(w, 200.0, 0.25, std::nextafter(open.f0, 1e6), 1e6).f0, 0.0);
  EXPECT_EQ(Refine(w, 200.0, 0.25, 0.0, std::nextafter(open.f0, 0.0)).f0, 0.0);
}

TEST(RefineCandidate, SilentWindowClearsTheCandidate) {
  const std::vector<double> w(4000, 0.0);
  EXPECT_EQ(Refine(w, 200.0, 0.25, 50.0, 1000.0).f0, 0.0);
}

TEST(CandidateAccepted, LimitsAreInclusive) {
  EXPECT_TRUE(CandidateAccepted(100.0, 2.5, 100.0, 200.0));
  EXPECT_TRUE(CandidateAccepted(200.0, 2.5, 100.0, 200.0));
  // Each rejected call breaks one condition only: the score just under 2.5, then F0 just below the
  // floor, then F0 just above the ceiling.
  EXPECT_FALSE(CandidateAccepted(100.0, std::nextafter(2.5, 0.0), 100.0, 200.0));
  EXPECT_FALSE(CandidateAccepted(std::nextafter(100.0, 0.0), 10.0, 100.0, 200.0));
  EXPECT_FALSE(CandidateAccepted(std::nextafter(200.0, 300.0), 10.0, 100.0, 200.0));
}

// Frames of one slot each; 0 = empty.
CandidateTable OneSlotTable(const std::vector<double>& f0) {
  CandidateTable table;
  InitCandidateTable(static_cast<int32_t>(f0.size()), 1, table);
  for (size_t i = 0; i < f0.size(); ++i) {
    table.candidate_f0.row(static_cast<int32_t>(i))[0] = f0[i];
    // Filled slots get a nonzero score so that the pruning tests can see the score being cleared
    // along with the F0.
    table.candidate_score.row(static_cast<int32_t>(i))[0] = f0[i] > 0 ? 10.0 : 0.0;
  }
  // Set by hand because these tables do not pass through AddNeighbourCandidates, which otherwise
  // sets it.
  table.slots_used = 1;
  return table;
}

// The deviation is relative to the candidate being judged, not to its neighbour: 95 against 100 is
// 5 / 100 and passes, though 5 / 95 would be 5.3 %. One close neighbour on either side is enough.
TEST(PruneIsolatedCandidates, ExactlyFivePercentSurvives) {
  struct Case {
    std::vector<double> f0;
    bool middle_survives;
  };
  const std::vector<Case> cases = {
      {{105.0, 100.0, 0.0}, true},           // previous frame exactly 5 % away
      {{0.0, 100.0, 95.0}, true},            // next frame exactly 5 % away
      {{105.0000001, 100.0, 0.0}, false},
      {{0.0, 100.0, 0.0}, false},
      {{200.0, 100.0, 300.0}, false},
  };
  for (const Case& c : cases) {
    CandidateTable table = OneSlotTable(c.f0);
    PruneIsolatedCandidates(3, 1, table);
    EXPECT_EQ(table.candidate_f0.row(1)[0] != 0.0, c.middle_survives) << c.f0[0] << " " << c.f0[2];
    EXPECT_EQ(table.candidate_score.row(1)[0] != 0.0, c.middle_survives);
    EXPECT_EQ(table.candidate_f0.row(0)[0], c.f0[0]);  // first and last frames are left alone
    EXPECT_EQ(table.candidate_f0.row(2)[0], c.f0[2]);
  }
}

TEST(PruneIsolatedCandidates, JudgesOnTheValuesBeforeClearing) {
  // Frame 1 (100) is 5.2 % from frame 2 and is cleared; frame 2 (105.2) is 4.9 % from frame 1's
  // original value and survives although frame 1 was cleared first.
  CandidateTable table = OneSlotTable({0.0, 100.0, 105.2, 0.0, 0.0});
  // Frame 3 is empty, so frame 2 depends entirely on frame 1's old value of 100. Comparing with
  // values already cleared in the same pass would remove frame 2 as well.
  PruneIsolatedCandidates(5, 1, table);
  EXPECT_EQ(table.candidate_f0.row(1)[0], 0.0);
  EXPECT_EQ(table.candidate_f0.row(2)[0], 105.2);
}

}  // namespace
}  // namespace quenra3
