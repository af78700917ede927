#include "synthesis/streaming_synthesizer.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "dsp/elementary_functions.h"
#include "dsp/numeric_helpers.h"
#include "synthesis/pulse_response.h"

namespace quenra3 {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kUnvoicedPulseRate = 500.0;  // Hz, pacing of pulses in unvoiced stretches
constexpr int32_t kLargestFftSize = 1 << 20;

// kTwoPi = kTwoPiHigh + kTwoPiLow exactly: the high part keeps 27 significant bits, the low
// part (below 2^-24) the remaining 21.
constexpr double kTwoPiHigh = 0x1.921fb54p+2;
constexpr double kTwoPiLow = 0x1.10b46p-28;
static_assert(kTwoPiHigh + kTwoPiLow == kTwoPi && kTwoPi - kTwoPiHigh == kTwoPiLow);
// Phases below this wrap in WrapPhase's exact steps; larger ones take std::fmod.
constexpr double kLargestQuickWrap = 0x1p26;

bool IsUsableFftSize(int32_t n) { return n >= 4 && n <= kLargestFftSize && (n & (n - 1)) == 0; }

size_t At(int32_t index) { return static_cast<size_t>(index); }

// ceil(((double)frame_number * frame_period) * (double)fs), the first sample after that frame time.
int32_t FrameBoundary(const RealtimeSynthesizer& synth, int32_t frame_number) {
  const double product = (static_cast<double>(frame_number) * synth.frame_period) * static_cast<double>(synth.sample_rate);
  return static_cast<int32_t>(std::ceil(product));
}

// Hann window without its zero end points, M = fft_size / 2 values, normalised to sum 1.
void BuildDcWindow(RealtimeSynthesizer& synth) {
  std::vector<double>& window = synth.dc_window;
  const int32_t m = synth.fft_size / 2;
  double sum = 0.0;
  for (int32_t i = 0; i < m / 2; ++i) {
    const double v = 0.5 - Cos(kTwoPi * static_cast<double>(i + 1) / static_cast<double>(m + 1)) * 0.5;
    window[At(i)] = v;
    window[At(m - 1 - i)] = v;
    sum = sum + 2 * v;
  }
  for (int32_t i = 0; i < m / 2; ++i) {
    window[At(i)] = window[At(i)] / sum;
    window[At(m - 1 - i)] = window[At(i)];
  }
}

void AllocateRing(RealtimeSynthesizer& synth) {
  const size_t capacity = At(synth.ring_capacity);
  const size_t span = At(synth.max_span);
  synth.frame_numbers.assign(capacity, 0);
  synth.spectrum_rows.assign(capacity, nullptr);
  synth.aperiodicity_rows.assign(capacity, nullptr);
  synth.span_lengths.assign(capacity, 0);
  synth.pulse_counts.assign(capacity, 0);
  synth.voicing.assign(capacity * span, 0.0);
  synth.pulse_samples.assign(capacity * span, 0);
}

void AllocateWorkArrays(RealtimeSynthesizer& synth) {
  const size_t n = At(synth.fft_size);
  const size_t half_plus_one = n / 2 + 1;
  synth.buffer.assign(n + (2 + At(kSynthesizerWindowSlack)) * At(synth.block_size), 0.0);
  synth.pulse_response.assign(n, 0.0);
  synth.dc_window.assign(n / 2, 0.0);
  synth.span_times.assign(At(synth.max_span) + 1, 0.0);
  synth.span_phase_steps.assign(At(synth.max_span) + 1, 0.0);
  synth.span_phase.assign(At(synth.max_span) + 1, 0.0);
  synth.span_wrapped_phase.assign(At(synth.max_span) + 1, 0.0);
  synth.pulse_envelope.assign(n, 0.0);
  synth.pulse_aperiodicity.assign(n, 0.0);
  synth.periodic_part.assign(n, 0.0);
  synth.stream_spectrum_row.assign(half_plus_one, 0.0);
  synth.stream_aperiodicity_row.assign(half_plus_one, 0.0);
  PulseShapeCache& cache = synth.shape_cache;
  cache.source_spectrum.assign(half_plus_one, 0.0);
  cache.source_aperiodicity.assign(half_plus_one, 0.0);
  cache.envelope.assign(half_plus_one, 0.0);
  cache.aperiodicity.assign(half_plus_one, 0.0);
  cache.periodic.assign(n, 0.0);
  cache.noise_filter[0].assign(half_plus_one, ComplexValue{0.0, 0.0});
  cache.noise_filter[1].assign(half_plus_one, ComplexValue{0.0, 0.0});
}

// Linear interpolation between (x0, y0) and (x1, y1), extended on both sides; the same
// arithmetic as InterpolateLinear on a two-point track, without its temporaries.
double InterpolateTwoPoints(double x0, double x1, double y0, double y1, double xi) {
  const double t = (xi - x0) / (x1 - x0);
  return (y1 - y0) * t + y0;
}

// The entry after the pulse cursor's with at least one pulse (searching at most
// ring_capacity - 1 entries before the head), or -1.
int32_t NextEntryWithPulses(const RealtimeSynthesizer& synth) {
  if (synth.pulse_cursor == synth.head - 1) return -1;
  for (int32_t k = 1; k < synth.ring_capacity; ++k) {
    const int32_t sequence = synth.pulse_cursor + k;
    if (sequence >= synth.head) return -1;
    if (synth.pulse_counts[At(RingEntry(synth, sequence))] != 0) return sequence;
  }
  return -1;
}

int32_t PulseAt(const RealtimeSynthesizer& synth, int32_t sequence, int32_t index) {
  const int32_t e = RingEntry(synth, sequence);
  return synth.pulse_samples[At(e) * At(synth.max_span) + At(index)];
}

void AdvancePulse(RealtimeSynthesizer& synth) {
  const int32_t e = RingEntry(synth, synth.pulse_cursor);
  if (synth.pulse_index < synth.pulse_counts[At(e)] - 1) {
    synth.pulse_index += 1;
    return;
  }
  const int32_t next = NextEntryWithPulses(synth);
  if (next < 0) return;
  synth.pulse_cursor = next;
  synth.pulse_index = 0;
}

void SkipEntriesWithoutPulses(RealtimeSynthesizer& synth) {
  while (synth.pulse_cursor != synth.head && synth.pulse_counts[At(RingEntry(synth, synth.pulse_cursor))] == 0) {
    synth.pulse_cursor += 1;
  }
}

int32_t WindowSize(const RealtimeSynthesizer& synth) { return synth.fft_size + 2 * synth.block_size; }

// Moves the output window on by one block: the finished block leaves it and a block of zeros
// enters at its end. Pulses add to the window's first fft_size / 2 + block_size samples only
// (see OverlapAddPulse), so its last block and everything after it in the buffer are zeros.
void ShiftBuffer(RealtimeSynthesizer& synth) {
  const int32_t block = synth.block_size;
  const int32_t window = WindowSize(synth);
  if (synth.buffer_start + block + window <= static_cast<int32_t>(synth.buffer.size())) {
    synth.buffer_start += block;
    return;
  }
  double* buffer = synth.buffer.data();
  const double* kept = buffer + synth.buffer_start + block;
  std::copy(kept, kept + (window - block), buffer);
  std::fill(synth.buffer.begin() + (window - block), synth.buffer.end(), 0.0);
  synth.buffer_start = 0;
}

// Adds the pulse response at pulse position p: response sample j lands on output sample
// p - fft_size / 2 + 1 + j; what would land before the current block is discarded.
void OverlapAddPulse(RealtimeSynthesizer& synth, int32_t p) {
  const int32_t offset = p - synth.fft_size / 2 - synth.rendered_samples + 1;
  const int32_t buffer_size = WindowSize(synth);
  const int32_t first = std::max(0, -offset);
  const int32_t last = std::min(synth.fft_size, buffer_size - offset);
  double* buffer = synth.buffer.data() + synth.buffer_start;
  const double* response = synth.pulse_response.data();
  for (int32_t j = first; j < last; ++j) buffer[j + offset] += response[j];
}

void RenderPulsesOfBlock(RealtimeSynthesizer& synth) {
  const int32_t e = RingEntry(synth, synth.pulse_cursor);
  if (synth.pulse_cursor == synth.head || synth.pulse_counts[At(e)] == 0) return;
  int32_t p = PulseAt(synth, synth.pulse_cursor, synth.pulse_index);
  const int32_t block_end = synth.rendered_samples + synth.block_size;
  while (p < block_end) {
    const int32_t q = NextPulseSample(synth);
    if (q <= p) return;  // no later pulse is known: cannot happen while ready
    GeneratePulseResponse(synth, q - p, p);
    OverlapAddPulse(synth, p);
    AdvancePulse(synth);
    p = q;
  }
}

}  // namespace

RealtimeSynthesizer::~RealtimeSynthesizer() { ReleaseSynthesizer(*this); }

// For Y = kTwoPi <= x < 2^26, fmod(x, Y) = x - m Y exactly, m = floor(x / Y). Every step below
// is exact, so the result is the same double:
// - n = trunc(fl(x / Y)) is m or m + 1: m is a double <= x / Y, so rounding keeps fl(x / Y)
//   >= m, and x / Y < m + 1 rounds to at most m + 1. So 1 <= n < 2^24.
// - n * kTwoPiHigh (24 + 27 bits) and n * kTwoPiLow (24 + 21 bits) are exact products.
// - x >= 4 is a multiple of 2^-50, and so are both parts of Y. a = x - n kTwoPiHigh =
//   (x - n Y) + n kTwoPiLow lies within (-Y, Y + 1), below 8 in magnitude: a multiple of 2^-50
//   there has at most 53 significant bits, so the subtraction is exact; likewise
//   r = a - n kTwoPiLow = x - n Y, in [-Y, Y).
// - r < 0 means n = m + 1; then r + Y = x - m Y, in [0, Y), is again exact.
// Below Y, fmod(x, Y) = x (also for -0). Negative, huge and non-finite phases take std::fmod.
double WrapPhase(double x) {
  if (!(x >= 0.0 && x < kLargestQuickWrap)) return std::fmod(x, kTwoPi);
  if (x < kTwoPi) return x;
  const double n = static_cast<double>(static_cast<int32_t>(x / kTwoPi));
  const double r = (x - n * kTwoPiHigh) - n * kTwoPiLow;
  return r < 0.0 ? r + kTwoPi : r;
}

void WrapPhases(const double* phase, int32_t count, double* wrapped) {
  const __m128d two_pi = _mm_set1_pd(kTwoPi);
  const __m128d high = _mm_set1_pd(kTwoPiHigh);
  const __m128d low = _mm_set1_pd(kTwoPiLow);
  const __m128d limit = _mm_set1_pd(kLargestQuickWrap);
  int32_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const __m128d x = _mm_loadu_pd(phase + i);
    if (_mm_movemask_pd(_mm_and_pd(_mm_cmpge_pd(x, two_pi), _mm_cmplt_pd(x, limit))) != 3) {
      wrapped[i] = WrapPhase(phase[i]);
      wrapped[i + 1] = WrapPhase(phase[i + 1]);
      continue;
    }
    // Both lanes take WrapPhase's quick steps, with the same operations.
    const __m128d n = _mm_cvtepi32_pd(_mm_cvttpd_epi32(_mm_div_pd(x, two_pi)));
    const __m128d r = _mm_sub_pd(_mm_sub_pd(x, _mm_mul_pd(n, high)), _mm_mul_pd(n, low));
    const __m128d negative = _mm_cmplt_pd(r, _mm_setzero_pd());
    _mm_storeu_pd(wrapped + i, _mm_or_pd(_mm_and_pd(negative, _mm_add_pd(r, two_pi)), _mm_andnot_pd(negative, r)));
  }
  for (; i < count; ++i) wrapped[i] = WrapPhase(phase[i]);
}

int32_t SpanStart(const RealtimeSynthesizer& synth, int32_t frame_number) {
  return std::max(0, FrameBoundary(synth, frame_number - 1));
}

void CreateSynthesizer(RealtimeSynthesizer& synth, int32_t sample_rate, double frame_period_ms, int32_t block_size,
                       int32_t fft_size) {
  ReleaseSynthesizer(synth);
  synth.sample_rate = sample_rate;
  synth.block_size = block_size;
  synth.ring_capacity = kSynthesizerRingCapacity;
  synth.fft_size = fft_size;
  synth.frame_period = frame_period_ms / 1000.0;
  const double span = synth.frame_period * static_cast<double>(sample_rate);
  if (sample_rate < 1 || block_size < 1 || !(synth.frame_period > 0.0) || !(span < 1e7) || !IsUsableFftSize(fft_size)) {
    return;
  }
  synth.max_span = static_cast<int32_t>(std::ceil(span)) + 2;
  AllocateRing(synth);
  AllocateWorkArrays(synth);
  synth.created = true;
  ResetSynthesizer(synth);
  synth.min_phase = CreateMinimumPhaseWorkspace(fft_size);
  synth.inverse_transform = CreateInverseRealFftWorkspace(fft_size);
  synth.forward_transform = CreateRealFftWorkspace(fft_size);
  synth.noise_extent = fft_size;
}

void ResetSynthesizer(RealtimeSynthesizer& synth) {
  if (!synth.created) return;
  DiscardRingEntries(synth, 0, synth.ring_capacity);
  synth.previous_phase = 0.0;
  synth.previous_f0 = 0.0;
  synth.frame_counter = -1;
  synth.last_pulse = 0;
  synth.pulse_cursor = 0;
  synth.release_cursor = 0;
  synth.head = 0;
  synth.has_previous = 0;
  synth.pulse_index = 0;
  synth.rendered_samples = 0;
  std::fill(synth.buffer.begin(), synth.buffer.end(), 0.0);
  synth.buffer_start = 0;
  BuildDcWindow(synth);
  synth.shape_cache.filled = false;
}

void PushFrame(RealtimeSynthesizer& synth, double f0, const double* spectrum_row, const double* aperiodicity_row) {
  if (!synth.created || SynthesizerRingFull(synth)) return;
  const int32_t e = RingEntry(synth, synth.head);
  synth.frame_counter += 1;
  synth.frame_numbers[At(e)] = synth.frame_counter;
  synth.spectrum_rows[At(e)] = spectrum_row;
  synth.aperiodicity_rows[At(e)] = aperiodicity_row;
  if (synth.frame_counter < 1) {
    synth.previous_f0 = f0;
    synth.pulse_counts[At(e)] = 0;
    synth.span_lengths[At(e)] = 0;
  } else {
    const int32_t start = SpanStart(synth, synth.frame_counter);
    const int32_t end = FrameBoundary(synth, synth.frame_counter);
    const int32_t n = std::clamp(end - start, 0, synth.max_span);
    synth.span_lengths[At(e)] = n;
    LocateFramePulses(synth, e, f0, start, n);
    synth.previous_f0 = f0;
  }
  synth.head += 1;
  synth.has_previous = 1;
}

void LocateFramePulses(RealtimeSynthesizer& synth, int32_t entry, double f0, int32_t start, int32_t n) {
  const double fs = static_cast<double>(synth.sample_rate);
  const int32_t frame = synth.frame_counter;
  const double t0 = static_cast<double>(frame - 1) * synth.frame_period;
  const double t1 = static_cast<double>(frame) * synth.frame_period;
  const double voiced0 = synth.previous_f0 != 0.0 ? 1.0 : 0.0;
  const double voiced1 = f0 != 0.0 ? 1.0 : 0.0;
  double* time = synth.span_times.data();
  double* step = synth.span_phase_steps.data();
  double* phase = synth.span_phase.data();
  double* voicing = synth.voicing.data() + At(entry) * At(synth.max_span);
  for (int32_t i = 0; i < n; ++i) {
    time[i] = static_cast<double>(start + i) / fs;
    const double f0_at = InterpolateTwoPoints(t0, t1, synth.previous_f0, f0, time[i]);
    voicing[i] = InterpolateTwoPoints(t0, t1, voiced0, voiced1, time[i]) > 0.5 ? 1.0 : 0.0;
    step[i] = ((voicing[i] == 0.0 ? kUnvoicedPulseRate : f0_at) * kTwoPi) / fs;
  }
  phase[0] = synth.previous_phase;
  for (int32_t i = 1; i <= n; ++i) phase[i] = phase[i - 1] + step[i - 1];
  synth.previous_phase = phase[n];

  int32_t* pulses = synth.pulse_samples.data() + At(entry) * At(synth.max_span);
  int32_t count = 0;
  double* wrapped = synth.span_wrapped_phase.data();
  WrapPhases(phase, n + 1, wrapped);
  for (int32_t j = 0; j < n; ++j) {
    if (std::fabs(wrapped[j + 1] - wrapped[j]) > kPi) pulses[count++] = RoundHalfAway(fs * (time[j] - 1.0 / fs));
  }
  synth.pulse_counts[At(entry)] = count;
  if (count > 0) synth.last_pulse = pulses[count - 1];
}

int32_t RenderBlock(RealtimeSynthesizer& synth) {
  if (!synth.created || !SynthesizerReady(synth)) return 0;
  SkipEntriesWithoutPulses(synth);
  ShiftBuffer(synth);
  RenderPulsesOfBlock(synth);
  synth.rendered_samples += synth.block_size;
  ReleaseConsumedFrames(synth, static_cast<double>(synth.rendered_samples) / static_cast<double>(synth.sample_rate));
  return 1;
}

int32_t NextPulseSample(const RealtimeSynthesizer& synth) {
  const int32_t e = RingEntry(synth, synth.pulse_cursor);
  if (synth.pulse_index < synth.pulse_counts[At(e)] - 1) return PulseAt(synth, synth.pulse_cursor, synth.pulse_index + 1);
  const int32_t next = NextEntryWithPulses(synth);
  return next < 0 ? 0 : PulseAt(synth, next, 0);
}

void ReleaseConsumedFrames(RealtimeSynthesizer& synth, double t) {
  const int32_t frame = static_cast<int32_t>(t / synth.frame_period);
  for (int32_t sequence = synth.release_cursor; sequence < synth.head; ++sequence) {
    if (synth.frame_numbers[At(RingEntry(synth, sequence))] != frame) continue;
    DiscardRingEntries(synth, synth.release_cursor, sequence);
    synth.release_cursor = sequence;
    return;
  }
}

void DiscardRingEntries(RealtimeSynthesizer& synth, int32_t from, int32_t to) {
  for (int32_t sequence = from; sequence < to; ++sequence) {
    const int32_t e = RingEntry(synth, sequence);
    synth.pulse_counts[At(e)] = 0;
    synth.span_lengths[At(e)] = 0;
  }
}

void ReleaseSynthesizer(RealtimeSynthesizer& synth) {
  DestroyMinimumPhaseWorkspace(synth.min_phase);
  DestroyInverseRealFftWorkspace(synth.inverse_transform);
  DestroyRealFftWorkspace(synth.forward_transform);
  synth.created = false;
  synth.head = synth.release_cursor = synth.pulse_cursor = 0;
  synth.rendered_samples = synth.last_pulse = 0;
  synth.buffer_start = 0;
  synth.frame_counter = -1;
  for (std::vector<double>* array : {&synth.buffer, &synth.dc_window, &synth.voicing, &synth.pulse_response,
                                     &synth.span_times, &synth.span_phase_steps, &synth.span_phase,
                                     &synth.span_wrapped_phase, &synth.pulse_envelope, &synth.pulse_aperiodicity,
                                     &synth.periodic_part,                                     &synth.stream_spectrum_row, &synth.stream_aperiodicity_row}) {
    std::vector<double>().swap(*array);
  }
  std::vector<int32_t>().swap(synth.frame_numbers);
  std::vector<int32_t>().swap(synth.span_lengths);
  std::vector<int32_t>().swap(synth.pulse_samples);
  std::vector<int32_t>().swap(synth.pulse_counts);
  std::vector<const double*>().swap(synth.spectrum_rows);
  std::vector<const double*>().swap(synth.aperiodicity_rows);
  synth.shape_cache = PulseShapeCache{};
}

}  // namespace quenra3
