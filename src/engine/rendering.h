// Synthesize: renders a run of output samples of a host item.
#pragma once

#include <cstdint>

#include "engine/engine_handle.h"

namespace quenra3 {

void Synthesize(EngineHandle& handle, const HostCallbacks* host, int32_t item, int32_t position, int32_t count,
                double* out);

}  // namespace quenra3
