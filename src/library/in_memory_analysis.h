// Analysis of samples held in memory: the analysis run of OpenWaveFile (segmentation, the
// chosen F0 source, envelope, aperiodicity) without files or a host callback table. The
// result holds exactly the values that OpenWaveFile writes to the cache files for the same
// samples and the same host answers.
//
// The engine is single-threaded: one analysis (or rendering) may run in a process at a time.
// The analysis restarts the process-wide noise generator, as OpenWaveFile's does.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "library/tracks.h"

namespace quenra3::library {

enum class F0Source : int32_t {
  BandPass,   // the band-pass filter-bank estimator, searching the note range
  LowPass,    // the low-pass filter-bank estimator with refinement (fixed 40 .. 800 Hz)
  HostPitch,  // F0 given per frame (host_pitch), as a host answers FramePitch
};

// The note range a host answers by default: notes 36 .. 84, 65.4 .. 1046.5 Hz.
constexpr int32_t kDefaultLowestNote = 36;
constexpr int32_t kDefaultNoteSpan = 48;

struct AnalysisSettings {
  F0Source f0_source = F0Source::BandPass;
  // The F0 range of the band-pass estimator as a host's note range (69 = 440 Hz).
  int32_t lowest_note = kDefaultLowestNote;
  int32_t note_span = kDefaultNoteSpan;
  // HostPitch: F0 of frames 0, 1, ... of the 5 ms grid, in cents on the absolute scale
  // (6900 = 440 Hz, converted as the engine converts a host's answer) or in Hz; 0 = unvoiced.
  // Frames past its end, and frames past the recording's grid, are unvoiced (as the plug-in
  // treats frames past its host item's end).
  std::span<const double> host_pitch;
  bool host_pitch_in_cents = true;
  // Source level per frame, which places the cuts of recordings of 30 s and more; empty: the
  // frame levels a host gives (FrameLevels). Must cover every frame of the grid.
  std::span<const double> levels;
};

// Frames of the 5 ms grid for sample_count samples: trunc(sample_count * 200 / sample_rate).
int32_t GridFrames(int64_t sample_count, int32_t sample_rate);

// Frame RMS levels on the 5 ms grid, as the command-line host answers source_level: frame i
// covers samples [ceil(i * fs / 200), ceil((i + 1) * fs / 200)), levels lie in
// [kLevelFloor, 1], and a frame without samples has kLevelFloor.
constexpr double kLevelFloor = 1e-9;
std::vector<double> FrameLevels(std::span<const double> samples, int32_t sample_rate, int32_t frame_count);

// Analyses mono samples at sample_rate. Throws std::invalid_argument with a message for
// samples that are empty, shorter than one frame or not finite, a sample rate the engine does
// not analyse, host pitch values that are not finite or (in Hz) negative, and missing host
// pitch; std::runtime_error when the analysis fails.
TrackSet AnalyseSamples(std::span<const double> samples, int32_t sample_rate, const AnalysisSettings& settings);

}  // namespace quenra3::library
