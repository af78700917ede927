// The analysis run of OpenWaveFile: reads the recording, segments it, estimates F0, envelope
// and aperiodicity per segment and writes the four cache files.
//
// The segment loop itself works on samples in memory and hands each segment's stored frames
// to a sink, so that the in-memory analysis of the library layer runs the same code; the run
// of OpenWaveFile is its user with the host's answers and a sink that writes the cache files.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "engine/engine_handle.h"
#include "engine/segmentation.h"

namespace quenra3 {

// The host's pitch: the frequency in Hz of frames 0 .. frame_count - 1 of the recording's
// 5 ms grid (0 = unvoiced). Frames at or beyond frame_count (the host item's frame count) are
// unvoiced and never asked for.
struct HostPitch {
  int64_t frame_count = 0;
  std::function<double(int32_t frame)> frequency;
};

// Receives each segment's stored frames in the order the run produces them: envelope rows,
// aperiodicity rows, F0 values. rows[first .. first + count - 1] (row_length values each) or
// values[0 .. count - 1] are valid during the call only. first_segment is true for the run's
// first segment. Returning false ends the run as failed.
class AnalysisSink {
 public:
  virtual ~AnalysisSink() = default;
  virtual bool StoreEnvelope(const double* const* rows, int32_t first, int32_t count, int32_t row_length,
                             bool first_segment) = 0;
  virtual bool StoreAperiodicity(const double* const* rows, int32_t first, int32_t count, int32_t row_length,
                                 bool first_segment) = 0;
  virtual bool StoreF0(const double* values, int32_t count, bool first_segment) = 0;
};

// Returns false when the recording cannot be analysed (OpenWaveFile then returns null).
bool RunAnalysis(EngineHandle& handle, const char* path, const HostCallbacks* host, int32_t item, bool host_pitch);

// Sets the sample rate and FFT size of handle's analysis area for total samples at sample_rate
// and returns the frames of their 5 ms grid, or -1 when such a recording cannot be analysed
// into a set that an opening accepts.
int32_t PrepareAnalysisArea(EngineHandle& handle, int32_t total, int32_t sample_rate);

// Analyses samples segment by segment in handle's analysis area (prepared, with the F0 range
// in its contour) and passes each segment's stored frames to sink. F0 comes from host_pitch
// when it is given, else from the estimator that the analysis progress context's selector
// names. False when a segment cannot be analysed or the sink refuses its frames.
bool AnalyseSegments(EngineHandle& handle, std::span<const double> samples, std::span<const Segment> segments,
                     const HostPitch* host_pitch, AnalysisSink& sink);

// The frequency of a host pitch in cents (6900 = 440 Hz); 0 (unvoiced) for a pitch of 0, and
// for one so far above the scale that its frequency is not a finite number (an infinite F0
// would make the spectral windows of its frame not-a-number). Integer host answers are
// converted to double first, so answers near the int32 limits cannot overflow.
double HostPitchFrequency(double cents);

}  // namespace quenra3
