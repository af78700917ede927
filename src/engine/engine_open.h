// Initialize, OpenWaveFile and CloseWaveFile behind the exports.
#pragma once

#include <cstdint>

#include "engine/engine_handle.h"

namespace quenra3 {

void Initialize(const EngineSettings* settings);
// The process-wide settings copy (nothing reads it).
const EngineSettings& StoredEngineSettings();

// Returns a new handle or null; never throws (allocation failure gives null).
EngineHandle* OpenWaveFile(const char* path, const HostCallbacks* host, int32_t item);
void CloseWaveFile(EngineHandle* handle);

// Frees the analysis area's contour arrays and row arrays; safe when they are empty.
void ReleaseSegmentAnalysis(EngineHandle& handle);

}  // namespace quenra3
