// The analysis of one recording held in memory: F0, spectral envelope and band aperiodicity
// per 5 ms frame, the same values the four cache files hold.
//
// Rows are stored one after the other: row i (frame i) of envelope and aperiodicity is
// values i * row_length .. i * row_length + row_length - 1, row_length = fft_size / 2 + 1.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quenra3::library {

// Tracks read in place (the rendering and the cache writers take this view).
struct TrackView {
  int32_t sample_rate = 0;
  double frame_period_ms = 5.0;
  int32_t fft_size = 0;
  int32_t frame_count = 0;
  std::span<const double> f0;            // frame_count values, Hz, 0 = unvoiced
  std::span<const double> envelope;      // frame_count rows, power per bin
  std::span<const double> aperiodicity;  // frame_count rows, 0 .. 1 per bin

  int32_t row_length() const { return fft_size / 2 + 1; }
};

// Tracks that own their values (what the analysis returns).
struct TrackSet {
  int32_t sample_rate = 0;
  double frame_period_ms = 5.0;
  int32_t fft_size = 0;
  int32_t frame_count = 0;
  std::vector<double> f0;
  std::vector<double> envelope;
  std::vector<double> aperiodicity;

  int32_t row_length() const { return fft_size / 2 + 1; }
  TrackView view() const {
    return TrackView{sample_rate, frame_period_ms, fft_size, frame_count, f0, envelope, aperiodicity};
  }
};

// Throws std::invalid_argument naming the first fault: a state no analysis writes (frame
// period, sample rate, FFT size, frame count), arrays whose sizes do not match it, or values
// that are not finite, an F0 below 0, an envelope below 0, an aperiodicity outside 0 .. 1.
void CheckTracks(const TrackView& tracks);

}  // namespace quenra3::library
