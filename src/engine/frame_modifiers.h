// Frame modifiers acting on the handle's work rows, and SynthesizeW.
#pragma once

#include <cstdint>

#include "engine/engine_handle.h"

namespace quenra3 {

enum AperiodicityMode : int32_t { NoiseScale = 0, HarmonicCut = 1 };

void ShiftFormants(EngineHandle& handle, int32_t shift_cents);
void ModifyAperiodicity(EngineHandle& handle, int32_t edit, AperiodicityMode mode);
void ApplyLevelGain(EngineHandle& handle, const FrameEdit& edit, const HostCallbacks* host, int32_t item);

void SynthesizeW(EngineHandle& handle, const HostCallbacks* host, int32_t item, int32_t position,
                 FrameParameters* parameters);

}  // namespace quenra3
