// Rendering from tracks held in memory with per-frame edits: the rendering of Synthesize
// (pitch, formant and aperiodicity edits, the streaming synthesizer, the gain and pan
// envelope, the time map) without files or a host callback table. The samples are those
// Synthesize renders for a host that answers these records, flags and time map and asks for
// the output in contiguous requests, with the noise generator restarted at the start.
//
// The engine is single-threaded: one rendering (or analysis) may run in a process at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "library/tracks.h"
#include "quenra3/quenra3.h"

namespace quenra3::library {

// A record that asks for no change: valid pitch pair 6000/6000, no formant or aperiodicity
// edit, unit gain, centre pan, source and target level 1. Frames past the given records use it.
FrameEdit NeutralFrameEdit();

// The host's time map in sample positions. Identity by default; a stretch plays output
// position o from source position o / stretch; anchors map source positions to output
// positions piecewise linearly (both strictly increasing, at least two points), continued
// beyond the first and last anchor with the slope of the nearest piece.
class TimeMap {
 public:
  TimeMap() = default;
  static TimeMap Stretch(double factor);
  static TimeMap Anchors(std::vector<double> source, std::vector<double> output);

  double OutputToSource(double output_position) const;
  double SourceToOutput(double source_position) const;
  bool identity() const { return stretch_ == 1.0 && source_.empty(); }

 private:
  double stretch_ = 1.0;
  std::vector<double> source_;
  std::vector<double> output_;
};

struct RenderEdits {
  std::span<const FrameEdit> frames;  // record of frame i; frames past the end are neutral
  int32_t flags = 0;                  // QUENRA3_FLAG_HARMONIC_CUT, QUENRA3_FLAG_AUX2_ATTENUATION
  TimeMap time_map;
};

// Renders output positions 0 .. output_length - 1 into out (2 * output_length values,
// interleaved left and right). Throws std::invalid_argument for tracks CheckTracks refuses,
// an output_length outside 0 .. 2^31 - 1 or an out of another size.
void RenderTracks(const TrackView& tracks, const RenderEdits& edits, int64_t output_length, std::span<double> out);

}  // namespace quenra3::library
