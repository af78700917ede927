// Host-side pitch tracker: F0 per 5 ms frame on the engine's grid, for the engine's host pitch
// (FramePitch). Frame i is centred on sample round(i * frame_period_ms / 1000 * sample_rate)
// from the first sample; F0 is 0 for an unvoiced frame.
//
// The algorithm's stages, their constants and costs are documented in pitch_tracker.cpp's
// stage functions; this header is the contract that the command line, the editor and the
// Python package build on.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quenra_pitch {

// The revision of the tracker's output: it names the tracker's cache files, so that a warm
// cache is reused without tracking. Bump it whenever TrackPitch's output changes (and update
// the digest in tests/host/pitch/pitch_tracker_test.cpp).
inline constexpr int32_t kPitchTrackerRevision = 1;

struct TrackerSettings {
  double f0_floor_hz = 65.0;     // lowest F0 searched
  double f0_ceiling_hz = 1047.0; // highest F0 searched
  double frame_period_ms = 5.0;  // the engine's grid
};

struct PitchTrack {
  std::vector<double> f0_hz;     // per frame; 0 = unvoiced
  std::vector<double> voicing;   // per frame, 0..1: the strength of the periodicity found
};

// Tracks the F0 of mono samples (any scale) at sample_rate. frame_count frames are returned;
// a frame_count below 0 asks for trunc(samples.size() * 1000 / sample_rate / frame_period_ms),
// the frame count the reference host gives its items. Throws std::invalid_argument for a
// sample rate below 1000 Hz, a range that is not finite, positive and increasing, or a
// frame period that is not positive. A floor below 20 Hz is searched from 20 Hz, a ceiling
// above half the sample rate up to half the sample rate; samples that are not finite count
// as 0.
PitchTrack TrackPitch(std::span<const double> samples, int32_t sample_rate,
                      const TrackerSettings& settings, int64_t frame_count = -1);

// The FramePitch answer for an F0 in Hz: whole cents on the absolute scale (6900 = 440 Hz),
// rounded to nearest; 0 for an unvoiced frame (f0 <= 0 or not finite).
int32_t PitchCentsForHz(double f0_hz);

}  // namespace quenra_pitch
