/*
 * Wraps the host's callbacks so that callers can pass any table, even a null one, without checking
 * it. The property queries go through Query and the two string getters through HostString; both
 * helpers start from a preset value that stands when the host gives no answer. Nothing is cached
 * here, so repeating a query asks the host again.
 */
#include "engine/host_calls.h"

#include <cstring>

namespace quenra3 {

int32_t HostFrameCount(const HostCallbacks* host, int32_t item) {
  if (host == nullptr || host->GetFrameCount == nullptr) return 0;
  return host->GetFrameCount(item);
}

// The zeroed record has pitch_valid 0 and source_level 0, which the rendering code takes as no
// pitch pair and a silent frame.
void HostFrameEdit(const HostCallbacks* host, int32_t item, int32_t frame, FrameEdit& edit) {
  std::memset(&edit, 0, sizeof(edit));
  if (host == nullptr || host->GetFrameEdits == nullptr) return;
  host->GetFrameEdits(item, frame, 1, &edit);
}

double HostOutputToSource(const HostCallbacks* host, int32_t item, double output_position) {
  if (host == nullptr || host->MapOutputToSource == nullptr) return output_position;
  return host->MapOutputToSource(item, output_position);
}

double HostSourceToOutput(const HostCallbacks* host, int32_t item, double source_position) {
  if (host == nullptr || host->MapSourceToOutput == nullptr) return source_position;
  return host->MapSourceToOutput(item, source_position);
}

namespace {
// The payload is untyped, so its type must match the property id, and the caller must preset it
// because a null slot leaves it untouched.
void Query(const HostCallbacks* host, int32_t item, uint32_t id, void* payload) {
  if (host == nullptr || host->QueryProperty == nullptr) return;
  host->QueryProperty(item, id, payload);
}

void HostString(const HostCallbacks* host, int32_t item, char* buffer, bool folder) {
  std::memset(buffer, 0, kHostStringCapacity);
  if (host != nullptr) {
    auto fn = folder ? host->GetCacheFolder : host->GetCacheBaseName;
    if (fn != nullptr) fn(item, kHostStringCapacity, buffer);
  }
  buffer[kHostStringCapacity - 1] = '\0';
}
}  // namespace

QnNoteRange QueryNoteRange(const HostCallbacks* host, int32_t item) {
  QnNoteRange range{0, 0};
  Query(host, item, QUENRA3_PROPERTY_NOTE_RANGE, &range);
  return range;
}

int32_t QueryFlags(const HostCallbacks* host, int32_t item) {
  int32_t flags = 0;
  Query(host, item, QUENRA3_PROPERTY_FLAGS, &flags);
  return flags;
}

int32_t QueryF0Estimator(const HostCallbacks* host, int32_t item) {
  int32_t selector = 0;
  Query(host, item, QUENRA3_PROPERTY_F0_ESTIMATOR, &selector);
  return selector;
}

int32_t QueryFramePitch(const HostCallbacks* host, int32_t item, int32_t frame) {
  QnFramePitch payload;
  payload.pitch = 0;
  // The frame travels inside the payload: the host reads it there and answers in pitch of the same
  // struct.
  payload.frame = frame;
  Query(host, item, QUENRA3_PROPERTY_FRAME_PITCH, &payload);
  return payload.pitch;
}

void HostCacheFolder(const HostCallbacks* host, int32_t item, char* buffer) { HostString(host, item, buffer, true); }
void HostCacheBaseName(const HostCallbacks* host, int32_t item, char* buffer) { HostString(host, item, buffer, false); }

}  // namespace quenra3
