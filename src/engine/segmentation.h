// Cutting a recording's 5 ms frame range into analysis segments at quiet frames.
//
// Stretches of kSegmentFrameLimit frames or more are cut at the frame of lowest weighted
// level (the host's source_level times 1 - 2r(1 - r), r the frame's relative position), never
// within kCutSearchMargin frames of the stretch's ends, so every analysed stretch stays under
// 30 s. Each segment is widened by kSegmentMarginFrames on both sides for the analysis.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quenra3/quenra3.h"

namespace quenra3 {

constexpr int32_t kSegmentFrameLimit = 6000;    // frames; shorter stretches stay whole
constexpr int32_t kCutSearchMargin = 1000;      // frames kept clear of a stretch's ends
constexpr int32_t kSegmentMarginFrames = 20;    // frames analysed on each side of a segment
constexpr double kNoCutLevel = 2.0;             // weighted levels at or above this admit no cut

struct Segment {
  int32_t padded_start = 0;  // first frame analysed
  int32_t padded_end = 0;    // frame after the last frame analysed
  int32_t offset = 0;        // margin frames before the segment's first frame
  int32_t length = 0;        // frames of the segment itself
};

// The cut inside the stretch [start, end) of levels: the earliest frame of lowest weighted
// level below kNoCutLevel in start + 1000 .. end - 1001; the middle frame when no frame
// qualifies (levels of 2.0 and above, or NaN). Requires end - start >= kSegmentFrameLimit.
int32_t FindCut(std::span<const double> levels, int32_t start, int32_t end);

// Segments of N = min(host frame count, recording_frames) frames (N < 0 counts as 0), from
// the host's source_level of each frame. Always at least one segment; N = 0 gives one
// segment of zeros. The segments tile 0 .. N in order.
std::vector<Segment> SplitIntoSegments(const HostCallbacks* host, int32_t item, int32_t recording_frames);

// Segments of the frames of levels (one source level per frame), as SplitIntoSegments forms
// them from the host's answers.
std::vector<Segment> SegmentsOfLevels(std::span<const double> levels);

// Segments of the boundary list (ascending, first 0, last N), with their margins.
std::vector<Segment> SegmentsFromBoundaries(std::span<const int32_t> boundaries);

}  // namespace quenra3
