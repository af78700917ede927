// A host whose every answer comes from the fuzzer's bytes, and the request sequence it makes.
#pragma once

#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "host_item.h"
#include "quenra3/quenra3.h"

namespace quenra3_fuzz {

// Fills item's answers (frame count, edits including NaN and infinite levels, pitch pairs,
// formant shifts, aperiodicity edits, gains, pans, time maps that jump, stand still or run past
// the end, note range, flags, estimator, frame pitch, cache folder and base name).
void ConfigureHost(FuzzInput& in, quenra_host::HostItem& item, int32_t recording_frames, int32_t sample_rate);

// Makes a sequence of Synthesize and SynthesizeW calls on handle and checks what they return
// (aborts on a fault so the fuzzer reports it).
void DriveHandle(FuzzInput& in, EngineHandle* handle, quenra_host::HostItem& item, bool require_finite);

}  // namespace quenra3_fuzz
