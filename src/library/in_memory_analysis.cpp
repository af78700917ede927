/*
 * Runs the engine's analysis on samples in memory and gathers the results in a TrackSet.
 * AnalyseSamples checks its input, prepares an EngineHandle, cuts the recording into segments by
 * frame level and passes them to AnalyseSegments, which delivers its results through a sink.
 * Preparation precedes segmentation because the frame count it returns sizes the levels, the host
 * pitch answers and the reserved track memory. The progress context is shared by the whole process
 * and is reset before each run.
 */
#include "library/in_memory_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "analysis/analysis_progress.h"
#include "engine/analysis_run.h"
#include "engine/cache_files.h"
#include "engine/engine_open.h"
#include "engine/segmentation.h"

namespace quenra3::library {

namespace {

// One frame lasts 1000 / 200 = 5 ms.
constexpr double kFramesPerSecond = 200.0;

// Collects each segment's stored frames into a TrackSet.
class TrackSetSink final : public AnalysisSink {
 public:
  // Holds a reference only, so the TrackSet must outlive the sink.
  explicit TrackSetSink(TrackSet& tracks) : tracks_(tracks) {}
  // Rows are appended in the order they arrive, without a frame position, so the tracks are in
  // time order only when the segments are delivered in time order. The two row callbacks and
  // StoreF0 return true in every case; running out of memory surfaces as an exception.
  bool StoreEnvelope(const double* const* rows, int32_t first, int32_t count, int32_t row_length, bool) override {
    AppendRows(tracks_.envelope, rows, first, count, row_length);
    return true;
  }
  bool StoreAperiodicity(const double* const* rows, int32_t first, int32_t count, int32_t row_length,
                         bool) override {
    AppendRows(tracks_.aperiodicity, rows, first, count, row_length);
    return true;
  }
  bool StoreF0(const double* values, int32_t count, bool) override {
    tracks_.f0.insert(tracks_.f0.end(), values, values + count);
    return true;
  }

 private:
  static void AppendRows(std::vector<double>& out, const double* const* rows, int32_t first, int32_t count,
                         int32_t row_length) {
    // first indexes the rows array passed in, not the recording. The rows are laid end to end, so
    // row r of the result starts at r * row_length.
    for (int32_t r = first; r < first + count; ++r) out.insert(out.end(), rows[r], rows[r] + row_length);
  }
  TrackSet& tracks_;
};

void CheckSamples(std::span<const double> samples, int32_t sample_rate) {
  if (samples.empty()) throw std::invalid_argument("no samples to analyse");
  if (sample_rate < 1) throw std::invalid_argument("sample rate " + std::to_string(sample_rate) + " Hz is not positive");
  // A single NaN or infinity would spread through every sum it enters, so the first one is
  // reported by its zero-based index.
  const auto bad = std::find_if(samples.begin(), samples.end(), [](double v) { return !std::isfinite(v); });
  if (bad != samples.end()) {
    throw std::invalid_argument("sample " + std::to_string(bad - samples.begin()) + " is " +
                                (std::isnan(*bad) ? "NaN" : "infinite") + "; samples must be finite");
  }
}

void CheckHostPitch(const AnalysisSettings& settings) {
  if (settings.host_pitch.empty()) throw std::invalid_argument("host pitch was chosen but no F0 values were given");
  for (size_t i = 0; i < settings.host_pitch.size(); ++i) {
    const double v = settings.host_pitch[i];
    // Negative cents are valid low pitches, while a negative frequency is not. 0 Hz passes and
    // means unvoiced.
    if (!std::isfinite(v) || (!settings.host_pitch_in_cents && v < 0)) {
      throw std::invalid_argument("host F0 at frame " + std::to_string(i) + " is " + std::to_string(v) +
                                  (settings.host_pitch_in_cents ? "; cents must be finite"
                                                                : "; Hz must be finite and 0 or more"));
    }
  }
}

// The host answers of the settings' F0 values for a recording of frames frames (the frame
// count of the host item the plug-in would be given): each value converted as FramePitch
// answers are, frames past the values' end unvoiced.
HostPitch HostPitchSource(const AnalysisSettings& settings, int32_t frames) {
  const std::span<const double> pitch = settings.host_pitch;
  const bool cents = settings.host_pitch_in_cents;
  // The lambda copies the span, not the values, so the array behind settings.host_pitch must stay
  // alive until the analysis has finished.
  return HostPitch{frames, [pitch, cents](int32_t frame) {
                     if (frame < 0 || static_cast<size_t>(frame) >= pitch.size()) return 0.0;
                     const double v = pitch[static_cast<size_t>(frame)];
                     return cents ? HostPitchFrequency(v) : v;
                   }};
}

std::vector<Segment> SegmentsFor(std::span<const double> samples, int32_t sample_rate, int32_t frames,
                                 std::span<const double> levels) {
  // Without given levels they are measured from the samples, for the same number of frames.
  if (levels.empty()) return SegmentsOfLevels(FrameLevels(samples, sample_rate, frames));
  if (levels.size() < static_cast<size_t>(frames)) {
    throw std::invalid_argument("levels cover " + std::to_string(levels.size()) + " frames; the recording has " +
                                std::to_string(frames));
  }
  // Surplus levels are ignored: 1200 levels for 1000 frames use the first 1000. Too few are an
  // error, since the missing frames would have no level to cut by.
  return SegmentsOfLevels(levels.first(static_cast<size_t>(frames)));
}

// Sets the process-wide progress context as OpenWaveFile does, for a caller without a host.
void SetAnalysisContext(F0Source source) {
  // A reference to the shared object, so the assignment below clears what an earlier run left in
  // it.
  AnalysisProgress& progress = CurrentAnalysisProgress();
  progress = AnalysisProgress{};
  // HostPitch keeps selector 0 like BandPass; what sets it apart is the pointer AnalyseSamples
  // passes to AnalyseSegments.
  progress.selector = source == F0Source::LowPass ? QUENRA3_ESTIMATOR_LOW_PASS : 0;
}

}  // namespace

int32_t GridFrames(int64_t sample_count, int32_t sample_rate) {
  if (sample_rate <= 0) return 0;
  // The product is formed in double, so it does not overflow as an integer. 1000 samples at 44100
  // Hz give 4.53, hence 4 frames.
  return static_cast<int32_t>(static_cast<double>(sample_count) * kFramesPerSecond / sample_rate);
}

std::vector<double> FrameLevels(std::span<const double> samples, int32_t sample_rate, int32_t frame_count) {
  // Frames that are skipped below keep the floor. A negative frame_count gives an empty result.
  std::vector<double> levels(static_cast<size_t>(std::max(frame_count, 0)), kLevelFloor);
  const auto total = static_cast<int64_t>(samples.size());
  for (int32_t i = 0; i < frame_count; ++i) {
    // A frame's end is computed like the next frame's start, so no sample is skipped or counted
    // twice. At 44100 Hz a frame spans 220.5 samples: frame 0 covers 0 to 220 and frame 1 covers
    // 221 to 440.
    const auto a = static_cast<int64_t>(std::ceil(i * static_cast<double>(sample_rate) / kFramesPerSecond));
    const int64_t b = std::min<int64_t>(
        total, static_cast<int64_t>(std::ceil((i + 1) * static_cast<double>(sample_rate) / kFramesPerSecond)));
    // Happens past the end of the samples, and at rates under 200 Hz, where some frames contain no
    // sample.
    if (b <= a) continue;
    double sum = 0.0;
    for (int64_t s = a; s < b; ++s) sum += samples[static_cast<size_t>(s)] * samples[static_cast<size_t>(s)];
    // Divides by the samples really present, so a partial last frame is not made quieter by the
    // missing ones. Samples beyond 1 are capped at level 1.
    const double rms = std::min(1.0, std::sqrt(sum / static_cast<double>(b - a)));
    levels[static_cast<size_t>(i)] = std::max(kLevelFloor, rms);
  }
  return levels;
}

TrackSet AnalyseSamples(std::span<const double> samples, int32_t sample_rate, const AnalysisSettings& settings) {
  CheckSamples(samples, sample_rate);
  // Must precede the narrowing to int32_t below.
  if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::invalid_argument("more than 2^31 - 1 samples; the engine analyses at most that many");
  }

  EngineHandle area;
  area.contour.frame_period_ms = kStoredFramePeriodMs;
  area.contour.f0_floor = NoteFrequency(static_cast<double>(settings.lowest_note));
  // The span counts up from the lowest note: 36 with a span of 48 ends at note 84.
  area.contour.f0_ceiling =
      NoteFrequency(static_cast<double>(settings.lowest_note) + static_cast<double>(settings.note_span));
  const auto total = static_cast<int32_t>(samples.size());
  const int32_t frames = PrepareAnalysisArea(area, total, sample_rate);
  // A negative result means the sample rate is refused, 0 that the recording is too short. Both
  // must be ruled out before frames is converted to size_t for the reservations.
  if (frames < 0) {
    throw std::invalid_argument("the engine does not analyse audio at " + std::to_string(sample_rate) +
                                " Hz (it takes 166 to " + std::to_string(kMaxStoredSampleRate) + " Hz)");
  }
  if (frames < 1) throw std::invalid_argument("the recording is shorter than one 5 ms frame");
  // Host pitch values are checked only when they are the chosen source; otherwise they are
  // ignored.
  if (settings.f0_source == F0Source::HostPitch) CheckHostPitch(settings);
  const std::vector<Segment> segments = SegmentsFor(samples, sample_rate, frames, settings.levels);

  SetAnalysisContext(settings.f0_source);
  const HostPitch host_pitch = HostPitchSource(settings, frames);
  TrackSet tracks;
  // A real signal's spectrum has fft_size / 2 + 1 distinct bins, so a size of 2048 gives rows of
  // 1025 values.
  const auto row_length = static_cast<size_t>(area.analysis_fft_size / 2 + 1);
  tracks.f0.reserve(static_cast<size_t>(frames));
  tracks.envelope.reserve(static_cast<size_t>(frames) * row_length);
  tracks.aperiodicity.reserve(static_cast<size_t>(frames) * row_length);
  TrackSetSink sink(tracks);
  // A null pitch source leaves F0 to the estimator chosen in the progress context.
  const bool analysed = AnalyseSegments(area, samples, segments,
                                        settings.f0_source == F0Source::HostPitch ? &host_pitch : nullptr, sink);
  // Comes before the test of the result, so a failed analysis is released as well.
  ReleaseSegmentAnalysis(area);
  if (!analysed) throw std::runtime_error("the analysis of the recording failed");
  tracks.sample_rate = sample_rate;
  tracks.frame_period_ms = area.contour.frame_period_ms;
  tracks.fft_size = area.analysis_fft_size;
  // Counts the F0 values actually stored rather than repeating the planned frame count.
  tracks.frame_count = static_cast<int32_t>(tracks.f0.size());
  return tracks;
}

}  // namespace quenra3::library
