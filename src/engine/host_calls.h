// Calls into the host's callback table.
//
// Every property payload is zeroed before the query (for FramePitch the pitch field, then the
// frame is written), so an unanswered property reads as 0. A null table or a null slot is
// treated as a host that answers nothing: counts and properties read 0, edit records keep the
// zeroed buffer, the time map is the identity, strings are empty, progress is dropped.
#pragma once

#include <cstdint>

#include "quenra3/quenra3.h"

namespace quenra3 {

constexpr int32_t kHostStringCapacity = 260;

int32_t HostFrameCount(const HostCallbacks* host, int32_t item);
// Zeroes edit, then asks the host for frame's record (count 1).
void HostFrameEdit(const HostCallbacks* host, int32_t item, int32_t frame, FrameEdit& edit);
double HostOutputToSource(const HostCallbacks* host, int32_t item, double output_position);
double HostSourceToOutput(const HostCallbacks* host, int32_t item, double source_position);
QnNoteRange QueryNoteRange(const HostCallbacks* host, int32_t item);
int32_t QueryFlags(const HostCallbacks* host, int32_t item);
int32_t QueryF0Estimator(const HostCallbacks* host, int32_t item);
// Host pitch of one frame in cents (0 = unvoiced).
int32_t QueryFramePitch(const HostCallbacks* host, int32_t item, int32_t frame);
// Fills buffer (kHostStringCapacity bytes) from slot 7 or 8. The buffer is zeroed first and its
// last byte forced to NUL afterwards, so the result is always a terminated string of at most
// kHostStringCapacity - 1 bytes even when the host leaves it unterminated.
void HostCacheFolder(const HostCallbacks* host, int32_t item, char* buffer);
void HostCacheBaseName(const HostCallbacks* host, int32_t item, char* buffer);

}  // namespace quenra3
