/*
 * Renders tracks to audio, with per-frame edits and a time map applied. RenderTracks checks its
 * arguments, fills an EngineHandle and calls Synthesize for one stretch of output after another.
 * Synthesize gets the edits through a callback table whose functions read the process-wide slot
 * g_rendering, so only one rendering can run at a time. TimeMap converts positions both ways,
 * either by a constant factor or through anchor pairs.
 */
#include "library/track_rendering.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "dsp/gaussian_noise.h"
#include "engine/engine_open.h"
#include "engine/rendering.h"

namespace quenra3::library {

namespace {

// Samples per Synthesize request: what the command-line host asks for at a time (a multiple of
// the synthesizer's 64-sample blocks). Contiguous requests of any size render the same samples.
constexpr int32_t kRequestFrames = 8192;

// The answers of the rendering in progress. The engine calls its host back only during the
// export it is in, on the calling thread, and runs one call at a time: one slot serves.
struct MemoryHost {
  int32_t frame_count = 0;
  // Borrowed from the caller of RenderTracks and valid only while that call runs.
  const RenderEdits* edits = nullptr;
};
MemoryHost* g_rendering = nullptr;

// Sets the slot for one rendering and clears it afterwards, also on an exception.
class RenderingSlot {
 public:
  explicit RenderingSlot(MemoryHost& host) { g_rendering = &host; }
  ~RenderingSlot() { g_rendering = nullptr; }
  // A copy's destructor would empty the slot while the rendering still needs it.
  RenderingSlot(const RenderingSlot&) = delete;
  RenderingSlot& operator=(const RenderingSlot&) = delete;
};

// The callback table through which Synthesize reads the edits of the rendering in progress.
struct MemoryCallbacks {
  static int32_t QUENRA3_CALL GetFrameCount(int32_t) { return g_rendering != nullptr ? g_rendering->frame_count : 0; }
  static int32_t QUENRA3_CALL GetFrameEdits(int32_t, int32_t frame, int32_t count, FrameEdit* records) {
    if (g_rendering == nullptr || records == nullptr) return 0;
    const std::span<const FrameEdit> frames = g_rendering->edits->frames;
    for (int32_t i = 0; i < count; ++i) {
      // Added in 64 bits, so a frame near the int32_t limit does not overflow.
      const int64_t f = static_cast<int64_t>(frame) + i;
      // Frames outside the list get neutral edits, so an empty list renders unedited. With 10
      // edits, a request for 4 frames from frame 8 gets edits 8 and 9, then two neutral records.
      records[i] = f >= 0 && static_cast<size_t>(f) < frames.size() ? frames[static_cast<size_t>(f)] : NeutralFrameEdit();
    }
    return count;
  }
  static double QUENRA3_CALL MapOutputToSource(int32_t, double position) {
    // Without a rendering in progress, output and source positions coincide.
    return g_rendering != nullptr ? g_rendering->edits->time_map.OutputToSource(position) : position;
  }
  static double QUENRA3_CALL MapSourceToOutput(int32_t, double position) {
    return g_rendering != nullptr ? g_rendering->edits->time_map.SourceToOutput(position) : position;
  }
  static int32_t QUENRA3_CALL QueryProperty(int32_t, uint32_t id, void* payload) {
    // The flags are the one property answered; 0 reports any other as not available.
    if (g_rendering == nullptr || payload == nullptr || id != QUENRA3_PROPERTY_FLAGS) return 0;
    *static_cast<int32_t*>(payload) = g_rendering->edits->flags;
    return 1;
  }
};

// Filled by position, so the order must follow the members of HostCallbacks. Null entries are
// callbacks this host does not offer.
const HostCallbacks kMemoryCallbacks = {&MemoryCallbacks::GetFrameCount,
                                        &MemoryCallbacks::GetFrameEdits,
                                        nullptr,
                                        nullptr,
                                        &MemoryCallbacks::MapOutputToSource,
                                        &MemoryCallbacks::MapSourceToOutput,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        &MemoryCallbacks::QueryProperty};

// Value at x of the piecewise linear function through (xs, ys), continued beyond its ends.
double Interpolate(const std::vector<double>& xs, const std::vector<double>& ys, double x) {
  // Searching only the inner points keeps k between 1 and the last index, so a segment is found
  // for any x and the outer ones extend past the ends. For xs 0, 10, 20 and ys 0, 20, 30, x = 25
  // gives k = 2, t = 1.5 and 35. At least two points are required.
  const auto upper = std::upper_bound(xs.begin() + 1, xs.end() - 1, x);
  const size_t k = static_cast<size_t>(upper - xs.begin());
  const double t = (x - xs[k - 1]) / (xs[k] - xs[k - 1]);
  return ys[k - 1] + t * (ys[k] - ys[k - 1]);
}

bool StrictlyIncreasing(const std::vector<double>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // Equal neighbours fail too, because Interpolate divides by their difference.
    if (!std::isfinite(values[i]) || (i > 0 && !(values[i] > values[i - 1]))) return false;
  }
  return true;
}

}  // namespace

FrameEdit NeutralFrameEdit() {
  FrameEdit edit;
  // Clears every field not set below, and the padding with them.
  std::memset(&edit, 0, sizeof(edit));
  edit.pitch_valid = 1;
  // Source and target agree in pitch and in level, so the record asks for no change.
  edit.source_pitch = 6000;
  edit.target_pitch = 6000;
  edit.gain = 1.0;
  edit.source_level = 1.0;
  edit.target_level = 1.0;
  return edit;
}

TimeMap TimeMap::Stretch(double factor) {
  // Written as a negation so that NaN is caught as well.
  if (!(factor > 0) || !std::isfinite(factor)) {
    throw std::invalid_argument("a time stretch must be a finite factor above 0, not " + std::to_string(factor));
  }
  TimeMap map;
  map.stretch_ = factor;
  return map;
}

TimeMap TimeMap::Anchors(std::vector<double> source, std::vector<double> output) {
  // Two pairs are the least that define a segment for Interpolate.
  if (source.size() != output.size() || source.size() < 2) {
    throw std::invalid_argument("a time map needs at least two (source, output) anchor pairs");
  }
  // Both lists must rise because each serves as the search axis in one of the two directions.
  if (!StrictlyIncreasing(source) || !StrictlyIncreasing(output)) {
    throw std::invalid_argument("time map anchors must be finite and strictly increasing in source and output");
  }
  TimeMap map;
  map.source_ = std::move(source);
  map.output_ = std::move(output);
  return map;
}

double TimeMap::OutputToSource(double output_position) const {
  // A non-empty source_ marks an anchor map, and stretch_ is then ignored. The lists swap roles
  // between the two methods, which makes them inverses of each other.
  if (!source_.empty()) return Interpolate(output_, source_, output_position);
  // A stretch of 2 doubles the length, so output position 100 comes from source position 50.
  return stretch_ == 1.0 ? output_position : output_position / stretch_;
}

double TimeMap::SourceToOutput(double source_position) const {
  if (!source_.empty()) return Interpolate(source_, output_, source_position);
  return stretch_ == 1.0 ? source_position : source_position * stretch_;
}

void RenderTracks(const TrackView& tracks, const RenderEdits& edits, int64_t output_length, std::span<double> out) {
  CheckTracks(tracks);
  // Checked before the conversion to size_t below; it also lets each position fit the int32_t that
  // Synthesize takes.
  if (output_length < 0 || output_length > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("the output length must be 0 to 2^31 - 1 samples, not " +
                                std::to_string(output_length));
  }
  if (out.size() != 2 * static_cast<size_t>(output_length)) {
    throw std::invalid_argument("the output buffer must hold two values per output sample");
  }
  EngineHandle handle;
  PrepareRendering(handle, StoredState{tracks.frame_period_ms, tracks.sample_rate, tracks.frame_count,
                                       tracks.fft_size});
  // F0 is copied into the handle, after PrepareRendering has set it up. The two larger tracks are
  // only pointed to, so the caller's data must stay unchanged until the loop ends.
  std::copy(tracks.f0.begin(), tracks.f0.end(), handle.f0_track.begin());
  handle.memory_spectrum = tracks.envelope.data();
  handle.memory_aperiodicity = tracks.aperiodicity.data();

  MemoryHost host{tracks.frame_count, &edits};
  RenderingSlot slot(host);
  // Restarted once per rendering, not per request: equal inputs give equal noise, and the sequence
  // runs on across request borders.
  ResetGaussianNoise();
  std::fill(out.begin(), out.end(), 0.0);
  for (int64_t position = 0; position < output_length; position += kRequestFrames) {
    // The last request takes the remainder: 20000 samples are rendered as 8192, 8192 and 3616.
    const auto count = static_cast<int32_t>(std::min<int64_t>(kRequestFrames, output_length - position));
    // The buffer holds two values per sample, so the write position advances twice as fast as the
    // sample position.
    Synthesize(handle, &kMemoryCallbacks, 0, static_cast<int32_t>(position), count, out.data() + 2 * position);
  }
  ReleaseSynthesizer(handle.synthesizer);
}

}  // namespace quenra3::library
