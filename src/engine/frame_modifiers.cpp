// Placeholder until the frame modifiers land.
#include "engine/frame_modifiers.h"

namespace quenra3 {

void ShiftFormants(EngineHandle&, int32_t) {}
void ModifyAperiodicity(EngineHandle&, int32_t, AperiodicityMode) {}
void ApplyLevelGain(EngineHandle&, const FrameEdit&, const HostCallbacks*, int32_t) {}
void SynthesizeW(EngineHandle&, const HostCallbacks*, int32_t, int32_t, FrameParameters*) {}

}  // namespace quenra3
