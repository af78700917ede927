/*
 * Turns per-frame source levels into an ascending boundary list, then each pair of neighbouring
 * boundaries into a segment with margins. SplitIntoSegments fetches the levels from the host
 * first, while SegmentsOfLevels starts from levels already at hand. Margins are added only after
 * all cuts are made, so they never influence where a cut falls.
 */
#include "engine/segmentation.h"

#include <algorithm>

#include "engine/host_calls.h"

namespace quenra3 {

namespace {

std::vector<double> FetchLevels(const HostCallbacks* host, int32_t item, int32_t frames) {
  std::vector<double> levels(static_cast<size_t>(frames));
  FrameEdit edit;
  for (int32_t i = 0; i < frames; ++i) {
    HostFrameEdit(host, item, i, edit);
    levels[static_cast<size_t>(i)] = edit.source_level;
  }
  return levels;
}

// Inserts cuts until every stretch is shorter than kSegmentFrameLimit; the left part of a cut
// is examined before the right part.
std::vector<int32_t> CutBoundaries(std::span<const double> levels, int32_t frames) {
  std::vector<int32_t> boundaries = {0, frames};
  size_t k = 0;
  // After an insertion k stays put, so the new left part is tested next. The loop ends because a
  // cut lies at least 1000 frames inside its stretch, making both parts shorter.
  while (k + 1 < boundaries.size()) {
    const int32_t start = boundaries[k];
    const int32_t end = boundaries[k + 1];
    if (end - start < kSegmentFrameLimit) {
      ++k;
      continue;
    }
    boundaries.insert(boundaries.begin() + static_cast<std::ptrdiff_t>(k + 1), FindCut(levels, start, end));
  }
  return boundaries;
}

}  // namespace

int32_t FindCut(std::span<const double> levels, int32_t start, int32_t end) {
  const int32_t length = end - start;
  int32_t best = -1;
  double best_level = kNoCutLevel;
  for (int32_t j = start + kCutSearchMargin; j < end - kCutSearchMargin; ++j) {
    // The weight is 1 at the start and 0.5 in the middle, favouring central cuts: a level of 0.4
    // at r = 0.5 weighs 0.2 and beats 0.35 at r = 0.25, which weighs about 0.219.
    const double r = static_cast<double>(j - start) / length;
    const double weighted = (1.0 - 2.0 * r * (1.0 - r)) * levels[static_cast<size_t>(j)];
    if (weighted < best_level) {
      best = j;
      best_level = weighted;
    }
  }
  // No frame qualified: cutting at the middle still keeps both parts at 3000 frames or more.
  return best >= 0 ? best : start + length / 2;
}

std::vector<Segment> SegmentsFromBoundaries(std::span<const int32_t> boundaries) {
  std::vector<Segment> segments;
  if (boundaries.size() < 2) return segments;
  const int32_t frames = boundaries.back();
  for (size_t k = 0; k + 1 < boundaries.size(); ++k) {
    Segment segment;
    // Boundaries 0, 4000, 9000 give 0 .. 4020 with offset 0, then 3980 .. 9000 with offset 20 and
    // length 5000.
    segment.padded_start = std::clamp(boundaries[k] - kSegmentMarginFrames, 0, frames);
    segment.padded_end = std::clamp(boundaries[k + 1] + kSegmentMarginFrames, 0, frames);
    segment.offset = boundaries[k] - segment.padded_start;
    segment.length = boundaries[k + 1] - boundaries[k];
    segments.push_back(segment);
  }
  return segments;
}

std::vector<Segment> SplitIntoSegments(const HostCallbacks* host, int32_t item, int32_t recording_frames) {
  // A negative count must become 0 here, since FetchLevels casts it to an unsigned size.
  const int32_t frames = std::max(0, std::min(HostFrameCount(host, item), recording_frames));
  return SegmentsOfLevels(FetchLevels(host, item, frames));
}

std::vector<Segment> SegmentsOfLevels(std::span<const double> levels) {
  const std::vector<int32_t> boundaries = CutBoundaries(levels, static_cast<int32_t>(levels.size()));
  return SegmentsFromBoundaries(boundaries);
}

}  // namespace quenra3
