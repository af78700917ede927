// The analysis run of OpenWaveFile: reads the recording, segments it, estimates F0, envelope
// and aperiodicity per segment and writes the four cache files.
#pragma once

#include <cstdint>

#include "engine/engine_handle.h"

namespace quenra3 {

// Returns false when the recording cannot be analysed (OpenWaveFile then returns null).
bool RunAnalysis(EngineHandle& handle, const char* path, const HostCallbacks* host, int32_t item, bool host_pitch);

}  // namespace quenra3
