// Initialize, OpenWaveFile and CloseWaveFile behind the exports.
#pragma once

#include <cstdint>

#include "engine/cache_files.h"
#include "engine/engine_handle.h"

namespace quenra3 {

void Initialize(const EngineSettings* settings);
// The process-wide settings copy (nothing reads it).
const EngineSettings& StoredEngineSettings();

// Returns a new handle or null; never throws (allocation failure gives null).
EngineHandle* OpenWaveFile(const char* path, const HostCallbacks* host, int32_t item);
void CloseWaveFile(EngineHandle* handle);

// Frequency in Hz of a note number (69 = 440 Hz): the F0 range of a host's note range. The
// note is a double so that the sum of two host values cannot overflow.
double NoteFrequency(double note);

// Takes state as the handle's stored state, allocates its empty pages, an F0 track of
// frame_count zeros and the work rows, and prepares the synthesizer and the continuity state
// of Synthesize. The pages are filled on demand (LoadFramePage).
void PrepareRendering(EngineHandle& handle, const StoredState& state);

// Frees the analysis area's contour arrays and row arrays; safe when they are empty.
void ReleaseSegmentAnalysis(EngineHandle& handle);

}  // namespace quenra3
