// Streaming pulse-and-noise synthesizer.
//
// Frames (F0, envelope row, aperiodicity row) are pushed one per frame period; pulses are
// placed where the integrated, sample-interpolated F0 completes a cycle; each pulse's response
// (fft_size samples, see pulse_response.h) is overlap-added into the buffer; a block of
// block_size samples is handed out once the pulses that follow it are known.
//
// Calling sequence: CreateSynthesizer; per request optionally ResetSynthesizer, then
// PushFrame followed by RenderBlock until it returns 0; finally ReleaseSynthesizer (the
// destructor releases as well).
//
// Rows passed to PushFrame are referenced, not copied: they must stay valid until the entry is
// released. When both frames around a pulse refer to the same rows (as under Synthesize,
// which refills one pair of rows before every push), responses computed from rows whose
// contents have not changed are reused by later pulses.
//
// Ring addressing: every pushed frame gets a sequence number (0, 1, 2, ... since the last
// reset) and lives in entry (sequence number mod ring_capacity). Cursors are sequence numbers.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/fft.h"
#include "synthesis/minimum_phase.h"

namespace quenra3 {

constexpr int32_t kSynthesizerRingCapacity = 100;
constexpr int32_t kSynthesizerWindowSlack = 16;  // blocks

// Responses shared by consecutive pulses that read the same, unchanged rows: the envelope E,
// the squared aperiodicity ratio A, the periodic response and the two minimum-phase noise
// filters (unvoiced: from E; voiced: from A * E). Valid while the rows it was built from hold
// the contents copied into source_spectrum and source_aperiodicity.
struct PulseShapeCache {
  bool filled = false;
  const double* spectrum_row = nullptr;
  const double* aperiodicity_row = nullptr;
  std::vector<double> source_spectrum;      // n/2 + 1
  std::vector<double> source_aperiodicity;  // n/2 + 1
  bool has_periodic = false;
  bool has_noise_filter[2] = {false, false};  // [0] unvoiced, [1] voiced
  std::vector<double> envelope;                // E, n/2 + 1
  std::vector<double> aperiodicity;            // A, n/2 + 1
  std::vector<double> periodic;                // n
  std::vector<ComplexValue> noise_filter[2];   // n/2 + 1 each
};

struct RealtimeSynthesizer {
  RealtimeSynthesizer() = default;
  ~RealtimeSynthesizer();
  RealtimeSynthesizer(const RealtimeSynthesizer&) = delete;
  RealtimeSynthesizer& operator=(const RealtimeSynthesizer&) = delete;

  int32_t sample_rate = 0;
  double frame_period = 0.0;  // seconds
  int32_t block_size = 0;
  int32_t ring_capacity = kSynthesizerRingCapacity;
  int32_t fft_size = 0;
  bool created = false;  // CreateSynthesizer succeeded with usable arguments
  // The output window of fft_size + 2 * block_size samples starts at buffer_start; its first
  // block_size samples are the finished block (FinishedBlock). The window moves on one block
  // per RenderBlock through a buffer of kSynthesizerWindowSlack more blocks, beyond the window
  // all zero, and is moved back to the start when it reaches the end.
  std::vector<double> buffer;
  int32_t buffer_start = 0;
  int32_t pulse_cursor = 0;
  int32_t pulse_index = 0;
  std::vector<double> dc_window;  // fft_size / 2, sums to 1
  std::vector<int32_t> frame_numbers;
  std::vector<const double*> spectrum_rows;
  std::vector<const double*> aperiodicity_rows;
  int32_t release_cursor = 0;
  int32_t head = 0;
  int32_t rendered_samples = 0;
  int32_t has_previous = 0;
  double previous_phase = 0.0;  // radians, unwrapped
  double previous_f0 = 0.0;
  int32_t last_pulse = 0;
  int32_t frame_counter = -1;

  // Per-entry pulse data, preallocated: entry e's samples start at e * max_span.
  int32_t max_span = 0;                // longest span a frame can have
  std::vector<int32_t> span_lengths;   // samples of the entry's span; 0 = empty entry
  std::vector<double> voicing;         // one flag (0.0 / 1.0) per sample of the span
  std::vector<int32_t> pulse_samples;  // ascending pulse positions
  std::vector<int32_t> pulse_counts;

  std::vector<double> pulse_response;  // fft_size
  MinimumPhaseWorkspace min_phase;
  InverseRealFftWorkspace inverse_transform;
  RealFftWorkspace forward_transform;
  // Leading samples of forward_transform.waveform that may be nonzero: the rest holds zeros.
  int32_t noise_extent = 0;

  // Scratch of pulse placement (max_span + 1 each) and of one pulse (fft_size each).
  std::vector<double> span_times;
  std::vector<double> span_phase_steps;  // phase increment of each sample: 2 pi F0 / fs
  std::vector<double> span_phase;
  std::vector<double> span_wrapped_phase;
  std::vector<double> pulse_envelope;
  std::vector<double> pulse_aperiodicity;
  std::vector<double> periodic_part;

  // A pair of rows (fft_size / 2 + 1 each) for a caller that pushes every frame through the
  // same two rows and refills them before each push. Being owned here, they cannot be changed
  // by other users of the caller's own work rows while frames are queued.
  std::vector<double> stream_spectrum_row;
  std::vector<double> stream_aperiodicity_row;

  // Sharing of work between pulses (see PulseShapeCache). share_pulse_work = false computes
  // every pulse directly from the rows.
  bool share_pulse_work = true;
  PulseShapeCache shape_cache;
};

// Initialises the record in place. Arguments that cannot drive a synthesizer (sample_rate or
// block_size below 1, a frame period that is not positive, fft_size not a power of two from 4
// to 2^20) leave it unusable: pushes are ignored and RenderBlock returns 0.
void CreateSynthesizer(RealtimeSynthesizer& synth, int32_t sample_rate, double frame_period_ms, int32_t block_size,
                       int32_t fft_size);
void ResetSynthesizer(RealtimeSynthesizer& synth);
void PushFrame(RealtimeSynthesizer& synth, double f0, const double* spectrum_row, const double* aperiodicity_row);
// Returns 1 and leaves the block in FinishedBlock, or 0.
int32_t RenderBlock(RealtimeSynthesizer& synth);
// The block_size samples RenderBlock finished last (zeros before the first).
inline const double* FinishedBlock(const RealtimeSynthesizer& synth) {
  return synth.buffer.data() + synth.buffer_start;
}
// Safe on a record that was never created and on one already released.
void ReleaseSynthesizer(RealtimeSynthesizer& synth);

// Internal steps, exposed for tests.
// std::fmod(phase, 2 pi) (2 pi as the double 6.283185307179586), computed in fewer steps where
// that is exact.
double WrapPhase(double phase);
// wrapped[i] = WrapPhase(phase[i]) for i < count, two phases per SSE2 register where both
// take its quick steps.
void WrapPhases(const double* phase, int32_t count, double* wrapped);
void LocateFramePulses(RealtimeSynthesizer& synth, int32_t entry, double f0, int32_t start, int32_t n);
int32_t NextPulseSample(const RealtimeSynthesizer& synth);
void ReleaseConsumedFrames(RealtimeSynthesizer& synth, double t);
void DiscardRingEntries(RealtimeSynthesizer& synth, int32_t from, int32_t to);
// First sample of the span of frame number (>= 1).
int32_t SpanStart(const RealtimeSynthesizer& synth, int32_t frame_number);

inline bool SynthesizerUsable(const RealtimeSynthesizer& synth) { return synth.created; }
inline bool SynthesizerReady(const RealtimeSynthesizer& synth) {
  return synth.rendered_samples + synth.block_size < synth.last_pulse;
}
inline bool SynthesizerRingFull(const RealtimeSynthesizer& synth) {
  return synth.head - synth.release_cursor == synth.ring_capacity;
}
inline int32_t RingEntry(const RealtimeSynthesizer& synth, int32_t sequence) {
  return sequence % synth.ring_capacity;
}

}  // namespace quenra3
