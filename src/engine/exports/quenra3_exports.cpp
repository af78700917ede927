// The five exports. Each checks its arguments, turns every failure into the specified null or
// 0, and lets no exception cross the boundary.
#define QUENRA3_BUILDING_LIBRARY 1
#include "quenra3/quenra3.h"

#include "engine/engine_open.h"
#include "engine/frame_modifiers.h"
#include "engine/rendering.h"

extern "C" {

// The result is 0 whether or not settings were stored: null or a size of 0 keeps the earlier copy,
// a negative size resets it, and at most 8 bytes are taken over.
QUENRA3_EXPORT int32_t QUENRA3_CALL Initialize(const EngineSettings* settings) {
  try {
    quenra3::Initialize(settings);
  } catch (...) {
  }
  return 0;
}

QUENRA3_EXPORT EngineHandle* QUENRA3_CALL OpenWaveFile(const char* path, const HostCallbacks* host, int32_t item) {
  try {
    if (path == nullptr) return nullptr;
    return quenra3::OpenWaveFile(path, host, item);
  } catch (...) {
    return nullptr;
  }
}

// Deletes the handle with its rows, so pointers that SynthesizeW placed in a FrameParameters
// dangle afterwards.
QUENRA3_EXPORT int32_t QUENRA3_CALL CloseWaveFile(EngineHandle* handle) {
  try {
    if (handle != nullptr) quenra3::CloseWaveFile(handle);
  } catch (...) {
  }
  return 0;
}

QUENRA3_EXPORT int32_t QUENRA3_CALL Synthesize(EngineHandle* handle, const HostCallbacks* host, int32_t item,
                                               int32_t position, int32_t count, double* out) {
  try {
    if (handle == nullptr || out == nullptr) return 0;
    quenra3::Synthesize(*handle, host, item, position, count, out);
  } catch (...) {
  }
  return 0;
}

// On success the parameters point into the handle's own work rows, so the caller must use or copy
// them before the next call on the same handle. A null handle leaves the parameters unwritten.
QUENRA3_EXPORT int32_t QUENRA3_CALL SynthesizeW(EngineHandle* handle, const HostCallbacks* host, int32_t item,
                                                int32_t position, FrameParameters* parameters) {
  try {
    if (handle == nullptr || parameters == nullptr) return 0;
    quenra3::SynthesizeW(*handle, host, item, position, parameters);
  } catch (...) {
  }
  return 0;
}

}  // extern "C"
