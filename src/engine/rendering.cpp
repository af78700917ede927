#include "engine/rendering.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/frame_modifiers.h"
#include "engine/host_calls.h"
#include "synthesis/streaming_synthesizer.h"

namespace quenra3 {

namespace {

constexpr double kFramesPerSecond = 200.0;

size_t At(int64_t index) { return static_cast<size_t>(index); }

// Truncation toward zero that saturates instead of overflowing (NaN gives 0).
int64_t TruncateSaturated(double v) {
  constexpr double kLimit = 9.0e15;
  if (!(v == v)) return 0;
  return static_cast<int64_t>(std::clamp(v, -kLimit, kLimit));
}

// A channel gain from host values: not-a-number and infinite gains (from NaN or infinite
// levels, gains or pans, or a level ratio that overflows) give silence; finite ones are held to
// +-kLargestFrameGain so that the envelope's interpolation and the samples stay finite.
double BoundedGain(double gain) {
  if (!std::isfinite(gain)) return 0.0;
  return std::clamp(gain, -kLargestFrameGain, kLargestFrameGain);
}

// Output position where frame o begins: the host's map of its source position.
int64_t FrameOutputStart(const HostCallbacks* host, int32_t item, double fs, int64_t o) {
  return TruncateSaturated(HostSourceToOutput(host, item, static_cast<double>(o) * fs / kFramesPerSecond));
}

// One request in progress: the host's buffer and how far it is filled.
struct Request {
  const HostCallbacks* host;
  int32_t item;
  int32_t position;
  int32_t count;
  double* out;
  int32_t filled = 0;
  bool done() const { return filled == count; }
};

bool CanSynthesize(const EngineHandle& handle) {
  const RealtimeSynthesizer& synth = handle.synthesizer;
  return SynthesizerUsable(synth) && handle.block_size == synth.block_size && handle.fft_size == synth.fft_size &&
         handle.sample_rate == synth.sample_rate && handle.carry.size() >= 2 * At(handle.block_size);
}

void FillSilence(double* out, int32_t count) { std::fill(out, out + 2 * At(count), 0.0); }

// Delivers carried frames first; what does not fit stays carried, in order.
void DeliverCarry(EngineHandle& handle, Request& request) {
  const int32_t m = std::min(handle.carry_count, request.count);
  std::copy(handle.carry.begin(), handle.carry.begin() + 2 * m, request.out);
  std::copy(handle.carry.begin() + 2 * m, handle.carry.begin() + 2 * handle.carry_count, handle.carry.begin());
  handle.carry_count -= m;
  request.filled = m;
}

// Copies the finished block; the part beyond the request is carried.
void DeliverBlock(EngineHandle& handle, Request& request) {
  const double* block = FinishedBlock(handle.synthesizer);
  const int32_t k = std::min(handle.block_size, request.count - request.filled);
  double* out = request.out + 2 * At(request.filled);
  for (int32_t j = 0; j < k; ++j) out[2 * j] = out[2 * j + 1] = block[j];
  request.filled += k;
  if (!request.done()) return;
  const int32_t rest = handle.block_size - k;
  for (int32_t j = 0; j < rest; ++j) handle.carry[2 * At(j)] = handle.carry[2 * At(j) + 1] = block[k + j];
  handle.carry_count = rest;
}

// Output position of the next frame to push: frame N of the stream is the instant N frame
// periods after the stream's origin, where the synthesizer's pulse placement reaches its F0.
// (Mapping the next position still to fill instead would queue each frame late by the
// synthesizer's look-ahead, so the whole rendering would lag the host's time map.)
double NextFrameOutputPosition(const EngineHandle& handle) {
  const RealtimeSynthesizer& synth = handle.synthesizer;
  const double frame = static_cast<double>(static_cast<int64_t>(synth.frame_counter) + 1);
  return static_cast<double>(handle.stream_origin) + frame * synth.frame_period * synth.sample_rate;
}

// Pushes the frame that plays at the stream's next frame instant.
void PushFrameForPosition(EngineHandle& handle, const Request& request, int32_t host_frames, int32_t frames,
                          bool harmonic_cut) {
  const double output = NextFrameOutputPosition(handle);
  const int32_t i = FrameAtSource(handle, HostOutputToSource(request.host, request.item, output), frames);
  FrameEdit own;
  HostFrameEdit(request.host, request.item, i, own);
  const FrameEdit pitch = ChoosePitchRecord(request.host, request.item, i, host_frames, own);
  const double f0 = EditedF0(handle.f0_track[At(i)], pitch.source_pitch, pitch.target_pitch);
  // Queued frames read the synthesizer's own copy, which SynthesizeW cannot overwrite. A frame
  // without formant and aperiodicity edits goes there straight from its page: the work rows
  // are read by the edits only (and SynthesizeW fills its own). A readable frame's page is
  // always placed; were it not, the work rows would go to the synthesizer, as with edits.
  RealtimeSynthesizer& synth = handle.synthesizer;
  double* spectrum = synth.stream_spectrum_row.data();
  double* aperiodicity = synth.stream_aperiodicity_row.data();
  const bool unedited = own.formant_shift == 0 && own.aperiodicity_edit == 0;
  if (!unedited || !CopyFrameRowsTo(handle, i, spectrum, aperiodicity)) {
    CopyFrameRows(handle, i);
    ShiftFormants(handle, own.formant_shift);
    ModifyAperiodicity(handle, own.aperiodicity_edit, harmonic_cut ? HarmonicCut : NoiseScale);
    const auto length = static_cast<std::ptrdiff_t>(RowLength(handle));
    std::copy(handle.spectrum_row.begin(), handle.spectrum_row.begin() + length, spectrum);
    std::copy(handle.aperiodicity_row.begin(), handle.aperiodicity_row.begin() + length, aperiodicity);
  }
  PushFrame(synth, f0, spectrum, aperiodicity);
}

// Collects every ready block, then pushes a frame, until the request is filled or the
// synthesizer can neither render nor take a frame. Ready blocks are collected before the
// first push so that a request continuing an earlier one renders what one long request would.
void RenderRequest(EngineHandle& handle, Request& request, int32_t host_frames, int32_t frames, bool harmonic_cut) {
  RealtimeSynthesizer& synth = handle.synthesizer;
  while (!request.done()) {
    while (!request.done() && RenderBlock(synth) == 1) DeliverBlock(handle, request);
    if (request.done()) return;
    if (!SynthesizerReady(synth) && SynthesizerRingFull(synth)) return;
    PushFrameForPosition(handle, request, host_frames, frames, harmonic_cut);
  }
}

// Multiplies buffer frames [begin, end) by the gains from (l0, r0) at output position u to
// (l1, r1) at w.
void ApplyGainInterval(double* out, int32_t position, int64_t begin, int64_t end, int64_t u, int64_t w,
                       const FrameGains& g0, const FrameGains& g1) {
  const double left_slope = g1.left - g0.left;
  const double right_slope = g1.right - g0.right;
  for (int64_t s = begin; s < end; ++s) {
    const double t = static_cast<double>(s - (u - position)) / static_cast<double>(w - u);
    out[2 * At(s)] *= g0.left + t * left_slope;
    out[2 * At(s) + 1] *= g0.right + t * right_slope;
  }
}

}  // namespace

FrameEdit ChoosePitchRecord(const HostCallbacks* host, int32_t item, int32_t frame, int32_t host_frames,
                            const FrameEdit& own) {
  if (own.pitch_valid != 0) return own;
  FrameEdit neighbour;
  for (int32_t distance = 1; distance <= kPitchSearchReach; ++distance) {
    for (const int64_t candidate : {static_cast<int64_t>(frame) - distance, static_cast<int64_t>(frame) + distance}) {
      if (candidate < 0 || candidate >= host_frames) continue;
      HostFrameEdit(host, item, static_cast<int32_t>(candidate), neighbour);
      if (neighbour.pitch_valid != 0) return neighbour;
    }
  }
  return own;
}

void Synthesize(EngineHandle& handle, const HostCallbacks* host, int32_t item, int32_t position, int32_t count,
                double* out) {
  const int32_t host_frames = HostFrameCount(host, item);
  const bool harmonic_cut = (QueryFlags(host, item) & QUENRA3_FLAG_HARMONIC_CUT) != 0;
  if (position < 0 || count <= 0 || out == nullptr) return;
  const int32_t frames = ReadableFrames(handle, host_frames);
  if (frames <= 0 || !CanSynthesize(handle)) {
    FillSilence(out, count);
    return;
  }
  Request request{host, item, position, count, out};
  if (position == handle.next_position) {
    DeliverCarry(handle, request);
  } else {
    ResetSynthesizer(handle.synthesizer);
    handle.carry_count = 0;
    handle.stream_origin = position;
  }
  RenderRequest(handle, request, host_frames, frames, harmonic_cut);
  // A partly filled request leaves next_position alone, so the next call starts afresh.
  if (request.done()) handle.next_position = static_cast<int32_t>(static_cast<int64_t>(position) + count);
  ApplyOutputGains(handle.sample_rate, host, item, out, position, count);
}

FrameGains ComputeFrameGains(const HostCallbacks* host, int32_t item, int64_t frame) {
  const int32_t n = HostFrameCount(host, item);
  const int32_t clamped = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(frame, n - 1LL)));
  FrameEdit edit;
  HostFrameEdit(host, item, clamped, edit);
  const double attenuation = Aux2Attenuation(QueryFlags(host, item), edit.aux_ratio_2);
  FrameGains gains;
  if (edit.source_level == 0) return gains;
  const double e = edit.target_level / edit.source_level * edit.gain * attenuation;
  gains.silent = false;
  gains.left = BoundedGain(edit.pan > 0 ? (1 - edit.pan) * e : e);
  gains.right = BoundedGain(edit.pan < 0 ? (1 + edit.pan) * e : e);
  return gains;
}

namespace {

// Multiplies the request's samples in frame o's output interval [start of o, start of o + 1)
// by the envelope from frame o's gains to frame o + 1's; returns the interval's end.
int64_t ApplyFrameEnvelope(const HostCallbacks* host, int32_t item, double fs, double* out, int32_t position,
                           int32_t count, int64_t o) {
  const int64_t u = FrameOutputStart(host, item, fs, o);
  const int64_t w = FrameOutputStart(host, item, fs, o + 1);
  FrameGains g0 = ComputeFrameGains(host, item, o);
  FrameGains g1 = ComputeFrameGains(host, item, o + 1);
  if (g1.silent) g1 = g0;
  else if (g0.silent) g0 = g1;
  const int64_t begin = std::clamp<int64_t>(u - position, 0, count);
  const int64_t end = std::clamp<int64_t>(w - position, 0, count);
  ApplyGainInterval(out, position, begin, end, u, w, g0, g1);
  return w;
}

// The smallest frame o in [lo, hi) whose output interval ends after the output position
// `after` (frame o + 1 starts later), or hi; a binary search, exact for maps that never run
// backwards.
int64_t FirstFrameEndingAfter(const HostCallbacks* host, int32_t item, double fs, int64_t lo, int64_t hi,
                              int64_t after) {
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (FrameOutputStart(host, item, fs, mid + 1) > after) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The envelope over frames first .. last when they outnumber the request's samples, which
// only a map playing the source faster than one frame per sample gives (a hostile one can
// spread a request over 10^16 frames). For a map that never runs backwards, the frames whose
// interval ends at or before the part of the request already covered have empty or earlier
// intervals and change no sample: binary searches step over them, so at most one frame per
// sample of the request is visited, whatever the map answers.
void ApplySparseEnvelope(const HostCallbacks* host, int32_t item, double fs, double* out, int32_t position,
                         int32_t count, int64_t first, int64_t last) {
  const int64_t request_end = static_cast<int64_t>(position) + count;
  int64_t covered = position;  // output positions before this one have their frame
  for (int64_t o = FirstFrameEndingAfter(host, item, fs, first, last + 1, covered); o <= last;
       o = FirstFrameEndingAfter(host, item, fs, o + 1, last + 1, covered)) {
    const int64_t w = ApplyFrameEnvelope(host, item, fs, out, position, count, o);
    // A later frame starts at or after w: past the request's end nothing is left to cover.
    if (w <= covered || w >= request_end) return;
    covered = w;
  }
}

}  // namespace

void ApplyOutputGains(int32_t sample_rate, const HostCallbacks* host, int32_t item, double* out, int32_t position,
                      int32_t count) {
  const double fs = static_cast<double>(sample_rate);
  const int64_t first = TruncateSaturated(HostOutputToSource(host, item, position) * kFramesPerSecond / fs);
  const int64_t last =
      1 - TruncateSaturated(HostOutputToSource(host, item, static_cast<double>(position) + count) * -kFramesPerSecond / fs);
  if (last - first > static_cast<int64_t>(count) + 2) {
    ApplySparseEnvelope(host, item, fs, out, position, count, first, last);
    return;
  }
  for (int64_t o = first; o <= last; ++o) ApplyFrameEnvelope(host, item, fs, out, position, count, o);
}

}  // namespace quenra3
