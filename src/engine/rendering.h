// Synthesize: renders a run of output samples of a host item from the stored analysis.
//
// Each pushed frame is the analysis frame that the host's time map assigns to the next output
// position to fill, with its pitch (from the nearest frame that has a valid pitch pair),
// formant and aperiodicity edits applied. Finished 64-sample blocks are copied to both
// channels; afterwards a per-sample gain and pan envelope, interpolated between frames, is
// applied. The undelivered tail of the last block is carried to the next call when that call
// continues exactly where this one ended, so any sequence of contiguous requests, of any sizes,
// plays the same samples as one long request.
#pragma once

#include <cstdint>

#include "engine/engine_handle.h"

namespace quenra3 {

// Frames searched on each side for a valid pitch pair when a frame's own pair is not valid.
constexpr int32_t kPitchSearchReach = 9;
// Largest magnitude of a frame's channel gain (+120 dB); a gain that is not finite is 0.
constexpr double kLargestFrameGain = 1e6;

struct FrameGains {
  double left = 0.0;
  double right = 0.0;
  bool silent = true;
};

void Synthesize(EngineHandle& handle, const HostCallbacks* host, int32_t item, int32_t position, int32_t count,
                double* out);

// Left and right gains of one frame from its level, gain, pan and aux_ratio_2 edits, each 0 when
// the host's values give no finite number and held to +-kLargestFrameGain otherwise.
FrameGains ComputeFrameGains(const HostCallbacks* host, int32_t item, int64_t frame);

// Multiplies the count two-channel frames of out by the gain envelope of the frames they play.
void ApplyOutputGains(int32_t sample_rate, const HostCallbacks* host, int32_t item, double* out, int32_t position,
                      int32_t count);

// The record whose pitch pair frame uses: its own when valid, else the first valid one of
// frame - 1, frame + 1, ..., frame - 9, frame + 9 within 0 .. host_frames - 1, else its own.
FrameEdit ChoosePitchRecord(const HostCallbacks* host, int32_t item, int32_t frame, int32_t host_frames,
                            const FrameEdit& own);

}  // namespace quenra3
