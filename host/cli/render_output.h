// What happens to the engine's two-channel output on its way to the file: resampling to
// another rate, mixing to one channel, a peak-setting gain, dither for integer formats, and the
// count of samples beyond full scale. Pure signal work, testable without an engine.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio_file.h"

namespace quenra_cli {

// Output sample rates from 1 kHz to 768 kHz.
constexpr double kLowestRate = 1000.0;
constexpr double kHighestRate = 768000.0;
// The peak --normalize sets, in dBFS.
constexpr double kNormalizePeakDb = -1.0;
// Below this peak an output is silent (the render of digital silence peaks near -146 dBFS):
// --normalize leaves it, rather than raise the engine's floor to a full-scale noise.
constexpr double kSilentPeakDb = -120.0;

// True when this build can resample (it has libsoxr).
bool CanResample();

// Streaming resampler of interleaved frames from one rate to another, exactly
// round(frames * to / from) frames in all. Throws CliError when this build cannot resample.
class Resampler {
 public:
  Resampler(int32_t from_rate, int32_t to_rate, int channels, int64_t input_frames);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  // Reads input through source and fills up to max_frames output frames; 0 at the end.
  int64_t Next(const StereoProducer& source, double* out, int64_t max_frames);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct OutputShape {
  int channels = 2;        // 1: the mean of the engine's two channels
  double gain = 1.0;       // applied to every sample
  int dither_bits = 0;     // nonzero: triangular dither of one step of this many bits
};

// Counts what a render clipped: samples (of any channel) beyond full scale, and the peak.
struct ClipCount {
  int64_t clipped = 0;
  double peak = 0.0;       // largest magnitude before clipping
  void Add(const double* samples, size_t n);
};

// Turns frames of two channels into the output shape, in place. The dither noise comes from a
// fixed seed, so the same render gives the same bytes.
class OutputShaper {
 public:
  explicit OutputShaper(const OutputShape& shape) : shape_(shape) {}
  int channels() const { return shape_.channels; }
  void set_gain(double gain) { shape_.gain = gain; }
  // frames * 2 values in, frames * channels() out.
  void Mix(double* buffer, int64_t frames) const;
  // The gain, then the dither, on n samples of the output.
  void GainAndDither(double* samples, size_t n);

 private:
  double NextTriangular();
  OutputShape shape_;
  uint64_t noise_state_ = 0x9E3779B97F4A7C15ull;
};

// The gain that sets a peak to peak_db dBFS (1 for a silent output, one that peaks below
// kSilentPeakDb).
double GainForPeak(double peak, double peak_db);

}  // namespace quenra_cli
