// Streaming pulse-and-noise synthesizer.
//
// Frames (F0, envelope row, aperiodicity row) are pushed one per frame period; pulses are
// placed where the integrated, sample-interpolated F0 completes a cycle; each pulse's response
// (fft_size samples, see pulse_response.h) is overlap-added into the buffer; a block of
// block_size samples is handed out once the pulses that follow it are known.
//
// Calling sequence: CreateSynthesizer; per request optionally ResetSynthesizer, then
// PushFrame followed by RenderBlock until it returns 0; finally ReleaseSynthesizer.
// Rows passed to PushFrame are referenced, not copied: they must stay valid until the entry is
// released.
#pragma once

#include <cstdint>

#include "dsp/fft.h"
#include "synthesis/minimum_phase.h"

namespace quenra3 {

constexpr int32_t kSynthesizerRingCapacity = 100;

struct RealtimeSynthesizer {
  int32_t sample_rate = 0;
  double frame_period = 0.0;  // seconds
  int32_t block_size = 0;
  int32_t ring_capacity = kSynthesizerRingCapacity;
  int32_t fft_size = 0;
  double* buffer = nullptr;  // fft_size + 2 * block_size; first block_size samples = the finished block
  int32_t pulse_cursor = 0;
  int32_t pulse_index = 0;
  double* dc_window = nullptr;  // fft_size / 2
  int32_t* frame_numbers = nullptr;
  const double** spectrum_rows = nullptr;
  const double** aperiodicity_rows = nullptr;
  int32_t release_cursor = 0;
  int32_t head = 0;
  int32_t rendered_samples = 0;
  int32_t has_previous = 0;
  double previous_phase = 0.0;
  double previous_f0 = 0.0;
  int32_t last_pulse = 0;
  int32_t frame_counter = -1;
  double** voicing = nullptr;
  int32_t** pulse_samples = nullptr;
  int32_t* pulse_counts = nullptr;
  double* pulse_response = nullptr;  // fft_size
  MinimumPhaseWorkspace min_phase;
  InverseRealFftWorkspace inverse_transform;
  RealFftWorkspace forward_transform;
};

void CreateSynthesizer(RealtimeSynthesizer& synth, int32_t sample_rate, double frame_period_ms, int32_t block_size,
                       int32_t fft_size);
void ResetSynthesizer(RealtimeSynthesizer& synth);
void PushFrame(RealtimeSynthesizer& synth, double f0, const double* spectrum_row, const double* aperiodicity_row);
// Returns 1 and leaves the block in the first block_size samples of buffer, or 0.
int32_t RenderBlock(RealtimeSynthesizer& synth);
// Safe on a record that was never created (all null).
void ReleaseSynthesizer(RealtimeSynthesizer& synth);

inline bool SynthesizerReady(const RealtimeSynthesizer& synth) {
  return synth.rendered_samples + synth.block_size < synth.last_pulse;
}
inline bool SynthesizerRingFull(const RealtimeSynthesizer& synth) {
  return synth.head - synth.release_cursor == synth.ring_capacity;
}

}  // namespace quenra3
