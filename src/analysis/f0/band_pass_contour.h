// Contour assembly and smoothing of the band-pass estimator on its 1 ms grid.
//
// AssembleBandPassContour:
// 1. best-scored candidate of each frame;
// 2. keep a frame's value only where it continues the two frames before it (kContinuityTolerance);
// 3. drop voiced stretches of at most kMaxDroppedRunFrames frames;
// 4. extend each stretch up to kMaxExtensionFrames each way through the candidates
//    (ExtendRun, kExtensionTolerance), drop stretches not longer than kMinRunPeriods periods of
//    their mean F0, merge the rest (MergeRuns, overlaps resolved by summed candidate scores);
// 5. bridge gaps of up to kMaxBridgedGapFrames frames by a straight line.
// SmoothContour: every voiced stretch through a zero-phase second-order low-pass; a smoothed
// value at or below 0 Hz becomes 0 (unvoiced). Positive values below the floor are kept.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "analysis/f0/band_pass_candidates.h"

namespace quenra3 {

constexpr double kContinuityTolerance = 0.008;   // relative deviation from the prediction
constexpr int32_t kMaxDroppedRunFrames = 6;      // frames; shorter or equal stretches are removed
constexpr int32_t kMaxExtensionFrames = 100;     // frames per direction
constexpr double kExtensionTolerance = 0.18;     // relative step between accepted values
constexpr int32_t kMaxExtensionMisses = 4;       // consecutive misses that end an extension
constexpr double kMinRunPeriods = 2.2;           // periods of the mean F0 a run must exceed
constexpr int32_t kMaxBridgedGapFrames = 8;      // frames
constexpr double kBridgeOffsetHz = 1.0;          // bridge starts above / ends below the runs
constexpr int32_t kSmoothingPadFrames = 300;     // frames of held values around each run

// A voiced run: first and last frame, both inclusive.
using VoicedRun = std::pair<int32_t, int32_t>;

// The track of one run during extension and merging: values over frames
// [offset, offset + values.size()), 0 everywhere else.
struct RunTrack {
  int32_t offset = 0;
  std::vector<double> values;
  double At(int32_t frame) const {
    const int64_t k = static_cast<int64_t>(frame) - offset;
    return k >= 0 && k < static_cast<int64_t>(values.size()) ? values[static_cast<size_t>(k)] : 0.0;
  }
  double& operator[](int32_t frame) { return values[static_cast<size_t>(frame - offset)]; }
};

// Maximal stretches of x > 0, the first and last frames counting as unvoiced.
std::vector<VoicedRun> FindVoicedRuns(std::span<const double> x);

// Follows the candidates from frame index in direction +1 or -1 for |limit - index| + 1 frames,
// writing the accepted value (or 0) of every visited frame into the track; stops after
// kMaxExtensionMisses consecutive misses. Returns the last frame with an accepted value.
int32_t ExtendRun(RunTrack& track, int32_t index, int32_t limit, int32_t direction, const CandidateTable& table,
                  int32_t S);

// The largest score among the first S slots of frame i whose F0 equals value exactly; 0 when
// there is none or all are negative.
double CandidateScoreAt(const CandidateTable& table, int32_t i, double value, int32_t S);

// Merges the tracks of the runs (in order of first frame) into out (F values).
void MergeRuns(const std::vector<RunTrack>& tracks, const std::vector<VoicedRun>& runs, int32_t F,
               const CandidateTable& table, int32_t S, std::span<double> out);

// Steps 1 to 5 above on the first S slots of the table: the raw contour of F frames.
std::vector<double> AssembleBandPassContour(const CandidateTable& table, int32_t F, int32_t S);

// Writes the smoothed values of the voiced frames of x into out (both x.size() frames), values
// at or below 0 as 0; the other frames of out are left unchanged.
void SmoothContour(std::span<const double> x, std::span<double> out);

}  // namespace quenra3
