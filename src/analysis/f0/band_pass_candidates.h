// F0 candidates of the band-pass estimator on its 1 ms grid, their refinement and scoring.
//
// 1. CollectCandidates: every run of at least kMinRunChannels neighbouring channels that all
//    read an F0 in a frame becomes one candidate, the mean of the run's readings.
// 2. AddNeighbourCandidates: each frame also receives the own candidates of the three frames
//    before it (blocks 1..3) and after it (blocks 4..6).
// 3. RefineCandidate: each candidate is re-measured from the instantaneous frequencies of its
//    first harmonics in a Blackman-windowed segment of three periods centred on the frame and
//    scored by the reciprocal of their mean relative deviation; candidates outside the F0
//    range or scoring below kMinCandidateScore are cleared.
// 4. PruneIsolatedCandidates: a candidate with no candidate within kMaxNeighbourDeviation in
//    the previous or next frame is cleared.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/f0/instantaneous_spectra.h"
#include "dsp/row_array.h"

namespace quenra3 {

constexpr int32_t kMinRunChannels = 10;        // channels that must agree to make a candidate
constexpr int32_t kNeighbourFrames = 3;        // frames on either side whose candidates are shared
constexpr int32_t kSlotBlocks = 1 + 2 * kNeighbourFrames;  // own block plus six neighbour blocks
constexpr double kMinCandidateScore = 2.5;     // mean relative harmonic deviation of at most 0.4
constexpr int32_t kMaxScoredHarmonics = 6;
constexpr double kRefinementPeriods = 1.5;     // half window length, in periods of the candidate
constexpr double kPositionRoundingBias = 0.001;  // samples, added before rounding the window start
constexpr double kScoreRegulariser = 1e-12;      // keeps the refinement's divisions finite
constexpr double kMaxNeighbourDeviation = 0.05;  // relative distance to the nearest neighbour candidate
constexpr int32_t kBlockChannels = 10;           // channels per slot of a candidate block

// 7 B slots per frame, B = RoundHalfAway(nc / 10.0) for nc channels.
int32_t CandidateSlotCapacity(int32_t channel_count);

// Per 1 ms frame, slot_capacity (F0, score) slots; only slots below slots_used are read once
// neighbours have been added. F0 0 marks an empty slot.
struct CandidateTable {
  int32_t frames = 0;
  int32_t slot_capacity = 0;
  int32_t slots_used = 0;
  RowArray candidate_f0;     // Hz
  RowArray candidate_score;  // 0 for an empty slot
};

// Zeroed table of frames rows with slot_capacity slots each.
void InitCandidateTable(int32_t frames, int32_t slot_capacity, CandidateTable& table);

// channel_f0: nc rows of F readings (0 = none). Writes the own candidates of every frame into
// slots 0, 1, ... in channel order and empties the remaining slots up to slot_capacity.
// Returns K, the largest own candidate count of any frame (0 if none).
int32_t CollectCandidates(const RowArray& channel_f0, int32_t nc, int32_t F, int32_t slot_capacity,
                          CandidateTable& table);

// CollectCandidates fed one channel at a time, so that no table of all channels' readings is
// needed: per frame the open run of reading channels and its sum so far, added in channel
// order as the whole-table form adds them.
class CandidateCollector {
 public:
  // table must have F rows of at least slot_capacity slots.
  CandidateCollector(int32_t nc, int32_t F, int32_t slot_capacity, CandidateTable& table);
  // The F readings of channel q; channels come in order q = 0, 1, ..., nc - 1.
  void AddChannel(int32_t q, const double* readings);
  // Empties the slots after each frame's own candidates; returns K.
  int32_t Finish();

 private:
  struct OpenRun {
    int32_t start = 0;  // first channel of the run; -1 when no run is open
    double sum = 0.0;   // readings of channels start .. the last one added
  };
  int32_t nc_, frames_, slot_capacity_;
  CandidateTable& table_;
  std::vector<OpenRun> runs_;      // per frame
  std::vector<int32_t> counts_;    // own candidates per frame so far
};

// Copies own slot j of frame i -+ d into slot d * K + j (before) and (3 + d) * K + j (after),
// d = 1..3; blocks whose neighbour frame does not exist stay empty. Sets slots_used = 7 K.
void AddNeighbourCandidates(int32_t F, int32_t K, CandidateTable& table);

// What RefineCandidate keeps for all the slots of one estimation: the spectra workspace with
// its FFT plans and last measurements, and the transform sizes met.
class CandidateRefinementWorkspace {
 public:
  InstantaneousSpectraWorkspace* spectra() { return spectra_.get(); }
  // The transform size of a segment of L samples, 2^(trunc(ln L / ln 2) + 2), remembered per L.
  int32_t TransformSize(int32_t L);

 private:
  InstantaneousSpectraWorkspaceOwner spectra_;
  std::vector<int32_t> transform_sizes_;  // by L; 0 where not yet computed
};

// A refined candidate is kept when it lies in [floor, ceil] and scores at least 2.5.
bool CandidateAccepted(double refined_f0, double score, double floor, double ceil);

// w: the mean-free decimated signal (w.size() = m >= 1 samples at fs_d Hz); t: frame time in
// seconds. Replaces (f0, score) by the refined F0 and its score, or by (0, 0) when the slot is
// empty, has no harmonic below fs_d / 2, leaves [floor, ceil] or scores below 2.5.
void RefineCandidate(std::span<const double> w, double& f0, double& score, double fs_d, double t, double floor,
                     double ceil, CandidateRefinementWorkspace& workspace);

// Clears, in frames 1 .. F-2, every candidate farther than 5 % (relative to itself) from all
// candidates of the previous frame and from all of the next frame, judged on the values before
// any clearing. Reads and writes the first S slots.
void PruneIsolatedCandidates(int32_t F, int32_t S, CandidateTable& table);

}  // namespace quenra3
