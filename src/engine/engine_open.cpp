// Placeholder until opening lands.
#include "engine/engine_open.h"

namespace quenra3 {

namespace {
EngineSettings g_settings{};
}

void Initialize(const EngineSettings* settings) {
  if (settings == nullptr || settings->size == 0) return;
  if (settings->size < 0) { g_settings = EngineSettings{}; return; }
  g_settings.size = settings->size;
  if (settings->size >= 8) g_settings.value = settings->value;
}
const EngineSettings& StoredEngineSettings() { return g_settings; }
EngineHandle* OpenWaveFile(const char*, const HostCallbacks*, int32_t) { return nullptr; }
void CloseWaveFile(EngineHandle* handle) { delete handle; }
void ReleaseSegmentAnalysis(EngineHandle& handle) {
  handle.contour.f0.clear();
  handle.contour.time_axis.clear();
  handle.spectrogram_rows.Release();
  handle.aperiodicity_rows.Release();
}

}  // namespace quenra3
