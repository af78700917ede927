// Frame modifiers acting on the handle's work rows, and SynthesizeW.
//
// Each modifier changes only entries 0 .. fft_size / 2 of spectrum_row and aperiodicity_row
// and does nothing when its edit asks for no change.
#pragma once

#include <cstdint>

#include "engine/engine_handle.h"

namespace quenra3 {

enum AperiodicityMode : int32_t { NoiseScale = 0, HarmonicCut = 1 };

// Moves the envelope along the frequency axis by 2^(shift / 1200), interpolating in the log
// domain; with a downward shift the top bins hold the last value that had a source. Shifts
// beyond +-kLargestFormantShiftCents act as that limit (the factor stays finite and nonzero).
constexpr int32_t kLargestFormantShiftCents = 120000;
void ShiftFormants(EngineHandle& handle, int32_t shift_cents);

// NoiseScale: the aperiodic share of every bin's power is scaled by 10^(edit / 10000).
// HarmonicCut: the periodic share is scaled by (10000 - edit) / 10000 for edits of 1 or more.
// Edits beyond their meaningful range act as its limit: NoiseScale edits beyond
// +-kLargestNoiseScaleEdit (a factor of 10^+-10, which keeps every share finite and nonzero),
// HarmonicCut edits above 10000 (a share scaled by a negative factor would make the power
// negative).
constexpr int32_t kLargestNoiseScaleEdit = 100000;
void ModifyAperiodicity(EngineHandle& handle, int32_t edit, AperiodicityMode mode);

// Multiplies the power by the frame's level gain (target / source level * gain, attenuated by
// aux_ratio_2 under the Aux2Attenuation flag); a gain of 0 or less, not-a-number or infinite
// becomes 1e-10.
void ApplyLevelGain(EngineHandle& handle, const FrameEdit& edit, const HostCallbacks* host, int32_t item);

// Attenuation factor of aux_ratio_2 under the flags: (10000 - aux_ratio_2) / 10000 when
// FlagAux2Attenuation is set and aux_ratio_2 > 0, else 1.
double Aux2Attenuation(int32_t flags, int32_t aux_ratio_2);

// The analysis frame that plays at a source position: trunc(source / sample_rate * 1000 /
// frame_period_ms), the source taken 1e-4 samples later so that a frame boundary missed by a
// rounding error still gives the frame that starts there; limited to 0 .. frame_limit - 1
// (frame_limit >= 1).
int32_t FrameAtSource(const EngineHandle& handle, double source_position, int32_t frame_limit);

// Number of frames whose parameters can be read: min(frame_count, host_frames, F0 track
// length), or 0 when the handle's state, work rows or pages do not fit its fft_size.
int32_t ReadableFrames(const EngineHandle& handle, int32_t host_frames);

// Copies entries 0 .. fft_size / 2 of frame's page rows into the work rows (paging it in).
void CopyFrameRows(EngineHandle& handle, int32_t frame);
// The same into the given rows (RowLength values each); false, copying nothing, when the page
// could not be placed.
bool CopyFrameRowsTo(EngineHandle& handle, int32_t frame, double* spectrum, double* aperiodicity);

// 2^((target - source) / 1200) * f0; an unvoiced frame stays 0, and a result that is not
// finite (an extreme edit or a damaged track) counts as unvoiced.
double EditedF0(double f0, int32_t source_pitch, int32_t target_pitch);

void SynthesizeW(EngineHandle& handle, const HostCallbacks* host, int32_t item, int32_t position,
                 FrameParameters* parameters);

}  // namespace quenra3
