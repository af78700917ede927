// Placeholder until the streaming synthesizer lands: produces no blocks.
#include "synthesis/streaming_synthesizer.h"

namespace quenra3 {

void CreateSynthesizer(RealtimeSynthesizer& synth, int32_t sample_rate, double frame_period_ms, int32_t block_size,
                       int32_t fft_size) {
  synth.sample_rate = sample_rate;
  synth.frame_period = frame_period_ms / 1000.0;
  synth.block_size = block_size;
  synth.fft_size = fft_size;
}
void ResetSynthesizer(RealtimeSynthesizer&) {}
void PushFrame(RealtimeSynthesizer&, double, const double*, const double*) {}
int32_t RenderBlock(RealtimeSynthesizer&) { return 0; }
void ReleaseSynthesizer(RealtimeSynthesizer&) {}
MinimumPhaseWorkspace CreateMinimumPhaseWorkspace(int32_t n) { MinimumPhaseWorkspace w; w.size = n; return w; }
void MinimumPhaseFromLog(MinimumPhaseWorkspace&) {}
void DestroyMinimumPhaseWorkspace(MinimumPhaseWorkspace&) {}

}  // namespace quenra3
