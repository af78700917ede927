/*
 * Checks that in-memory tracks are usable and throws std::invalid_argument at the first fault.
 * CheckTracks goes from the scalar fields to the array sizes and then to the values, since each
 * stage relies on the one before. Values get a quick pass over the whole array, and a second,
 * slower scan runs only to word the error.
 */
#include "library/tracks.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/cache_files.h"

namespace quenra3::library {

namespace {

void CheckSize(std::span<const double> values, size_t expected, const char* name) {
  if (values.size() != expected) {
    throw std::invalid_argument(std::string(name) + " holds " + std::to_string(values.size()) + " values; " +
                                std::to_string(expected) + " expected");
  }
}

// True when every value lies in [low, high] (not NaN); one pass without early exit, which
// the compiler can vectorise.
bool AllWithin(std::span<const double> values, double low, double high) {
  bool within = true;
  // NaN fails both comparisons, so it clears the flag; the non-short-circuit & keeps the loop free
  // of branches.
  for (const double v : values) within &= (v >= low) & (v <= high);
  return within;
}

// Values must be finite and within [low, high]; row_length > 1 names the frame and bin.
void CheckValues(std::span<const double> values, double low, double high, size_t row_length, const char* name) {
  if (AllWithin(values, low, high)) return;
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (v >= low && v <= high) continue;
    // With row_length 513, index 1030 is reported as frame 2, bin 4.
    std::string where = row_length > 1 ? "frame " + std::to_string(i / row_length) + ", bin " +
                                             std::to_string(i % row_length)
                                       : "frame " + std::to_string(i);
    throw std::invalid_argument(std::string(name) + " at " + where + " is " +
                                (std::isnan(v) ? std::string("NaN") : std::to_string(v)) +
                                (std::isfinite(v) ? ", outside its range" : ""));
  }
}

}  // namespace

void CheckTracks(const TrackView& tracks) {
  // Checked first because the expected sizes below are computed from these fields: 200 frames at
  // FFT size 1024 need 200 * 513 = 102600 values.
  const StoredState state{tracks.frame_period_ms, tracks.sample_rate, tracks.frame_count, tracks.fft_size};
  if (!StoredStateValid(state)) {
    throw std::invalid_argument("no analysis has frame period " + std::to_string(tracks.frame_period_ms) +
                                " ms, sample rate " + std::to_string(tracks.sample_rate) + " Hz, FFT size " +
                                std::to_string(tracks.fft_size) + " and " + std::to_string(tracks.frame_count) +
                                " frames");
  }
  const auto frames = static_cast<size_t>(tracks.frame_count);
  const auto row_length = static_cast<size_t>(tracks.row_length());
  CheckSize(tracks.f0, frames, "f0");
  CheckSize(tracks.envelope, frames * row_length, "envelope");
  CheckSize(tracks.aperiodicity, frames * row_length, "aperiodicity");
  // Infinity exceeds the largest finite double, so this upper limit rejects it without a separate
  // test.
  const double huge = std::numeric_limits<double>::max();
  CheckValues(tracks.f0, 0.0, huge, 1, "f0");
  CheckValues(tracks.envelope, 0.0, huge, row_length, "envelope");
  CheckValues(tracks.aperiodicity, 0.0, 1.0, row_length, "aperiodicity");
}

}  // namespace quenra3::library
