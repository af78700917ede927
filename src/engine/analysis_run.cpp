// The analysis run: reads the recording, cuts it into segments at quiet frames and, segment by
// segment, estimates F0, envelope and aperiodicity and appends the segment's own frames to the
// cache files; the "_st" state file is written last.
//
// A run either leaves a complete cache set or none that a later opening would trust: the
// recording's "_st" file is removed before anything is written, and when any write fails the
// partial files of this recording are removed again. Files of other recordings carry other
// fingerprints and are never touched. Memory: the recording's samples plus one segment's rows,
// which are freed as soon as they are written.
#include "engine/analysis_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "analysis/analysis_progress.h"
#include "analysis/f0/band_pass_estimator.h"
#include "analysis/f0/f0_refinement.h"
#include "analysis/f0/low_pass_estimator.h"
#include "analysis/spectral/aperiodicity.h"
#include "analysis/spectral/spectral_envelope.h"
#include "dsp/elementary_functions.h"
#include "engine/cache_files.h"
#include "engine/engine_open.h"
#include "engine/host_calls.h"
#include "engine/segmentation.h"
#include "engine/wave_reader.h"

namespace quenra3 {

namespace {

constexpr double kFramesPerSecond = 200.0;

// The low-pass estimator's fixed settings; the host's note range does not apply to it.
constexpr int32_t kLowPassDecimation = 1;
constexpr double kLowPassFloorHz = 40.0;
constexpr double kLowPassCeilingHz = 800.0;
constexpr double kLowPassChannelsPerOctave = 2.0;
constexpr double kLowPassThreshold = 0.2;

constexpr double kEnvelopeLifterCoefficient = -0.15;
constexpr double kEnvelopeF0FloorHz = 71.0;  // the F0 floor the FFT size is chosen for
constexpr double kAperiodicityGateThreshold = 0.3;

constexpr int32_t kHostPitchA4 = 6900;  // cents of 440 Hz

struct Recording {
  int32_t sample_rate = 0;
  std::vector<double> samples;
};

// Twice the largest power of two not above 3 * fs / 71 + 1: 2048 at 44100 Hz.
int32_t AnalysisFftSize(int32_t sample_rate) {
  const double octaves = Log(3.0 * sample_rate / kEnvelopeF0FloorHz + 1.0) / Log(2.0);
  return static_cast<int32_t>(Exp2(static_cast<int32_t>(octaves) + 1));
}

// Sample count of the recording from the sizing call (0 when it yields no samples); sets the
// sample rate.
int32_t SizeRecording(const char* path, Recording& recording) {
  int32_t total = 0;
  ReadWaveFile(path, &recording.sample_rate, &total, kWaveSizingRequest);
  return total;
}

// Reads exactly total samples. False when the file changed since the sizing call.
bool ReadRecording(const char* path, int32_t total, Recording& recording) {
  int32_t read_rate = 0;
  int32_t read_count = 0;
  recording.samples = ReadWaveFile(path, &read_rate, &read_count, total);
  return read_count == total && read_rate == recording.sample_rate &&
         recording.samples.size() == static_cast<size_t>(total);
}

// Frames of total samples on the 200-per-second grid; -1 when they do not fit 32 bits.
int32_t RecordingFrames(int32_t total, int32_t sample_rate) {
  const double frames = total * kFramesPerSecond / sample_rate;
  if (!(frames < static_cast<double>(std::numeric_limits<int32_t>::max()))) return -1;
  return static_cast<int32_t>(frames);
}

int32_t StoredFrames(const std::vector<Segment>& segments) {
  int32_t frames = 0;
  for (const Segment& segment : segments) frames += segment.length;
  return frames;
}

// Releases the analysis area when a segment's work ends, also on an early return.
class SegmentArea {
 public:
  explicit SegmentArea(EngineHandle& handle) : handle_(handle) {}
  ~SegmentArea() { ReleaseSegmentAnalysis(handle_); }
  SegmentArea(const SegmentArea&) = delete;
  SegmentArea& operator=(const SegmentArea&) = delete;

 private:
  EngineHandle& handle_;
};

// One segment's samples, in the recording's sample indices.
struct SampleRange {
  int32_t s0 = 0;
  int32_t n = 0;
};

SampleRange SegmentSamples(const Segment& segment, int32_t sample_rate, std::span<const double> samples) {
  const double fs = sample_rate;
  const auto total = static_cast<int32_t>(samples.size());
  const auto s0 = static_cast<int32_t>(segment.padded_start * fs / kFramesPerSecond);
  const auto s1 = static_cast<int32_t>(segment.padded_end * fs / kFramesPerSecond);
  const int32_t first = std::clamp(s0, 0, total);
  return SampleRange{first, std::clamp(s1, first, total) - first};
}

void SetProgressBand(const SampleRange& range, int32_t total) {
  AnalysisProgress& progress = CurrentAnalysisProgress();
  progress.band_start = static_cast<int32_t>(range.s0 * 100.0 / total);
  progress.band_end = static_cast<int32_t>((static_cast<double>(range.s0) + range.n) * 100.0 / total);
}

// Sizes the contour's arrays for n samples and fills the time axis.
void PrepareContourFrames(F0Contour& contour, int32_t n) {
  contour.frame_count = ContourFrameCount(n, contour.sample_rate, contour.frame_period_ms);
  contour.f0.assign(static_cast<size_t>(contour.frame_count), 0.0);
  contour.time_axis.resize(static_cast<size_t>(contour.frame_count));
  for (int32_t j = 0; j < contour.frame_count; ++j)
    contour.time_axis[static_cast<size_t>(j)] = j * contour.frame_period_ms / 1000.0;
}

}  // namespace

// The frequency of a host pitch; 0 (unvoiced) for an answer of 0, and for one so far above the
// scale that its frequency is not a finite number (an infinite F0 would make the spectral
// windows of its frame not-a-number). The difference is formed in double: in int32 it would
// overflow for answers near the int32 limits.
double HostPitchFrequency(double cents) {
  if (cents == 0) return 0.0;
  const double frequency = 440.0 * Exp2((static_cast<double>(cents) - kHostPitchA4) / 1200.0);
  return std::isfinite(frequency) ? frequency : 0.0;
}

namespace {

// The segment's frame count formula reaches one frame past the host item at its end; the host
// is never asked for a frame it does not have, and such frames are unvoiced.
void HostPitchTrack(F0Contour& contour, int32_t n, const Segment& segment, const HostPitch& host_pitch) {
  PrepareContourFrames(contour, n);
  for (int32_t j = 0; j < contour.frame_count; ++j) {
    const int64_t frame = static_cast<int64_t>(segment.padded_start) + j;
    if (frame >= host_pitch.frame_count) break;
    contour.f0[static_cast<size_t>(j)] = host_pitch.frequency(static_cast<int32_t>(frame));
  }
}

void LowPassTrack(F0Contour& contour, const double* x, int32_t n) {
  PrepareContourFrames(contour, n);
  EstimateF0LowPassBank(x, n, contour.sample_rate, kLowPassDecimation, contour.time_axis.data(), contour.f0.data(),
                        contour.frame_period_ms, kLowPassFloorHz, kLowPassCeilingHz, kLowPassChannelsPerOctave,
                        kLowPassThreshold);
  RefineContour(x, n, contour.sample_rate, contour.time_axis.data(), contour.f0.data(), contour.frame_count);
}

// The F0 track of the segment from the first source that applies: host pitch, the low-pass
// estimator with refinement (selector 2), or the band-pass estimator.
void EstimateSegmentF0(EngineHandle& handle, const double* x, int32_t n, const Segment& segment,
                       const HostPitch* host_pitch) {
  if (host_pitch != nullptr) {
    HostPitchTrack(handle.contour, n, segment, *host_pitch);
  } else if (CurrentAnalysisProgress().selector == QUENRA3_ESTIMATOR_LOW_PASS) {
    LowPassTrack(handle.contour, x, n);
  } else {
    EstimateF0BandPassBank(x, n, handle.contour);
  }
}

// True when the track holds every frame the segment stores.
bool TrackCoversSegment(const F0Contour& contour, const Segment& segment) {
  const auto frames = static_cast<size_t>(std::max(contour.frame_count, 0));
  return contour.f0.size() >= frames && contour.time_axis.size() >= frames &&
         segment.offset + segment.length <= contour.frame_count;
}

bool EstimateAndWriteEnvelope(EngineHandle& handle, const double* x, int32_t n, const Segment& segment,
                              AnalysisSink& sink, bool first_segment) {
  const F0Contour& contour = handle.contour;
  const int32_t row_length = handle.analysis_fft_size / 2 + 1;
  handle.spectrogram_rows.Resize(contour.frame_count, row_length);
  const EnvelopeOptions options{kEnvelopeLifterCoefficient, kEnvelopeF0FloorHz, handle.analysis_fft_size};
  EstimateSpectralEnvelope(x, n, contour.sample_rate, contour.time_axis.data(), contour.f0.data(),
                           contour.frame_count, options, handle.spectrogram_rows.row_pointers());
  const bool written = sink.StoreEnvelope(handle.spectrogram_rows.row_pointers(), segment.offset, segment.length,
                                          row_length, first_segment);
  handle.spectrogram_rows.Release();
  return written;
}

bool EstimateAndWriteAperiodicity(EngineHandle& handle, const double* x, int32_t n, const Segment& segment,
                                  AnalysisSink& sink, bool first_segment) {
  const F0Contour& contour = handle.contour;
  const int32_t row_length = handle.analysis_fft_size / 2 + 1;
  handle.aperiodicity_rows.Resize(contour.frame_count, row_length);
  const AperiodicityOptions options{kAperiodicityGateThreshold};
  EstimateAperiodicity(x, n, contour.sample_rate, contour.time_axis.data(), contour.f0.data(), contour.frame_count,
                       handle.analysis_fft_size, options, handle.aperiodicity_rows.row_pointers());
  const bool written = sink.StoreAperiodicity(handle.aperiodicity_rows.row_pointers(), segment.offset,
                                              segment.length, row_length, first_segment);
  handle.aperiodicity_rows.Release();
  return written;
}

// Analyses one segment and passes its stored frames to the sink.
bool AnalyseSegment(EngineHandle& handle, std::span<const double> samples, const Segment& segment,
                    const HostPitch* host_pitch, AnalysisSink& sink, bool first_segment) {
  SegmentArea area(handle);
  const SampleRange range = SegmentSamples(segment, handle.contour.sample_rate, samples);
  if (range.n < 1) return false;
  SetProgressBand(range, static_cast<int32_t>(samples.size()));
  const double* x = samples.data() + range.s0;

  EstimateSegmentF0(handle, x, range.n, segment, host_pitch);
  if (!TrackCoversSegment(handle.contour, segment)) return false;
  if (!EstimateAndWriteEnvelope(handle, x, range.n, segment, sink, first_segment)) return false;
  if (!EstimateAndWriteAperiodicity(handle, x, range.n, segment, sink, first_segment)) return false;
  return sink.StoreF0(handle.contour.f0.data() + segment.offset, segment.length, first_segment);
}

// The sink of the analysis run: appends each segment's frames to "_sp", "_ap" and "_f0".
class CacheFileSink final : public AnalysisSink {
 public:
  explicit CacheFileSink(const EngineHandle& handle) : handle_(handle) {}
  bool StoreEnvelope(const double* const* rows, int32_t first, int32_t count, int32_t row_length,
                     bool first_segment) override {
    return WriteCacheRows(handle_.sp_path, Mode(first_segment), rows, first, count, row_length);
  }
  bool StoreAperiodicity(const double* const* rows, int32_t first, int32_t count, int32_t row_length,
                         bool first_segment) override {
    return WriteCacheRows(handle_.ap_path, Mode(first_segment), rows, first, count, row_length);
  }
  bool StoreF0(const double* values, int32_t count, bool first_segment) override {
    return WriteCacheValues(handle_.f0_path, Mode(first_segment), values, count);
  }

 private:
  static CacheWriteMode Mode(bool first_segment) {
    return first_segment ? CacheWriteMode::Truncate : CacheWriteMode::Append;
  }
  const EngineHandle& handle_;
};

}  // namespace

int32_t PrepareAnalysisArea(EngineHandle& handle, int32_t total, int32_t sample_rate) {
  handle.contour.sample_rate = sample_rate;
  const int32_t frames200 = RecordingFrames(total, sample_rate);
  if (frames200 < 0) return -1;
  handle.analysis_fft_size = AnalysisFftSize(sample_rate);
  // A size or rate outside the stored range would write a set that no opening accepts.
  if (handle.analysis_fft_size < kMinStoredFftSize || handle.analysis_fft_size > kMaxStoredFftSize) return -1;
  if (sample_rate > kMaxStoredSampleRate) return -1;
  return frames200;
}

bool AnalyseSegments(EngineHandle& handle, std::span<const double> samples, std::span<const Segment> segments,
                     const HostPitch* host_pitch, AnalysisSink& sink) {
  for (size_t k = 0; k < segments.size(); ++k) {
    if (!AnalyseSegment(handle, samples, segments[k], host_pitch, sink, k == 0)) return false;
  }
  return true;
}

bool RunAnalysis(EngineHandle& handle, const char* path, const HostCallbacks* host, int32_t item, bool host_pitch) {
  Recording recording;
  const int32_t total = SizeRecording(path, recording);
  if (total < 1) return false;
  const int32_t frames200 = PrepareAnalysisArea(handle, total, recording.sample_rate);
  if (frames200 < 0) return false;

  const std::vector<Segment> segments = SplitIntoSegments(host, item, frames200);
  // Nothing to store (a recording shorter than one frame, or a host item without frames): no
  // cache files are written and the opening fails.
  if (StoredFrames(segments) < 1) return false;
  if (!ReadRecording(path, total, recording)) return false;

  CacheSetWrite cache_set(handle);
  CacheFileSink sink(handle);
  const HostPitch frame_pitch{host_pitch ? HostFrameCount(host, item) : 0, [host, item](int32_t frame) {
                                return HostPitchFrequency(QueryFramePitch(host, item, frame));
                              }};
  if (!AnalyseSegments(handle, recording.samples, segments, host_pitch ? &frame_pitch : nullptr, sink)) return false;
  recording = Recording{};
  const StoredState state{handle.contour.frame_period_ms, handle.contour.sample_rate, StoredFrames(segments),
                          handle.analysis_fft_size};
  if (!WriteStateRecord(handle.st_path, state)) return false;
  cache_set.Commit();
  return true;
}

}  // namespace quenra3
