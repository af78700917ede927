// Placeholder until rendering lands: silence.
#include "engine/rendering.h"

namespace quenra3 {

void Synthesize(EngineHandle&, const HostCallbacks*, int32_t, int32_t position, int32_t count, double* out) {
  if (position < 0 || count <= 0 || out == nullptr) return;
  for (int32_t i = 0; i < 2 * count; ++i) out[i] = 0.0;
}

}  // namespace quenra3
