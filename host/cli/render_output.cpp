/*
 * Converts the rate of interleaved double samples pulled from a callback, and provides separate
 * steps for down-mixing, gain, dither and peak counting. The resampler asks for input in blocks of
 * 8192 frames as output is wanted, and keeps the unread part of a block in its state between
 * calls. Its output length is fixed at construction, so a late or short filter tail cannot change
 * it. A build switch selects either the soxr code or a constructor that throws.
 */
#include "render_output.h"

#include <algorithm>
#include <cmath>
#include <string>

#if QUENRA_HAVE_SOXR
#include <soxr.h>
#endif

#include "cli_error.h"

namespace quenra_cli {

#if QUENRA_HAVE_SOXR
bool CanResample() { return true; }

struct Resampler::State {
  soxr_t soxr = nullptr;
  int channels = 2;
  int64_t wanted = 0;       // output frames in all
  int64_t delivered = 0;
  bool input_done = false;
  std::vector<double> input;
  size_t input_used = 0;    // frames of input already consumed
  size_t input_frames = 0;
};

Resampler::Resampler(int32_t from_rate, int32_t to_rate, int channels, int64_t input_frames)
    : state_(std::make_unique<State>()) {
  state_->channels = channels;
  // For example, 1000 frames from 44100 to 48000 Hz give 1088.4, so 1088 frames are delivered.
  state_->wanted = static_cast<int64_t>(std::llround(static_cast<double>(input_frames) * to_rate / from_rate));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // one thread: the same bytes every time
  soxr_error_t error = nullptr;
  state_->soxr = soxr_create(from_rate, to_rate, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
  if (state_->soxr == nullptr || error != nullptr) {
    throw CliError(std::string("cannot resample: ") + (error != nullptr ? error : "unknown error"));
  }
}

Resampler::~Resampler() {
  if (state_ && state_->soxr != nullptr) soxr_delete(state_->soxr);
}

int64_t Resampler::Next(const StereoProducer& source, double* out, int64_t max_frames) {
  State& s = *state_;
  // Once all wanted frames are delivered this is 0, so the loop is skipped and any surplus in the
  // resampler is dropped.
  const int64_t want = std::min(max_frames, s.wanted - s.delivered);
  int64_t filled = 0;
  while (filled < want) {
    // A new block is read only when the old one is used up, because soxr may consume just part of
    // it. After the end of input the source is not called again.
    if (s.input_used == s.input_frames && !s.input_done) {
      s.input.resize(static_cast<size_t>(8192) * static_cast<size_t>(s.channels));
      const int64_t n = source(s.input.data(), 8192);
      s.input_frames = static_cast<size_t>(std::max<int64_t>(n, 0));
      s.input_used = 0;
      if (n <= 0) s.input_done = true;
    }
    size_t consumed = 0, produced = 0;
    const size_t room = static_cast<size_t>(want - filled);
    double* target = out + static_cast<size_t>(filled) * static_cast<size_t>(s.channels);
    soxr_error_t error;
    if (s.input_done) {
      // A null input tells soxr that no more is coming, so it releases the frames still held in
      // its filter.
      error = soxr_process(s.soxr, nullptr, 0, nullptr, target, room, &produced);
    } else {
      error = soxr_process(s.soxr, s.input.data() + s.input_used * static_cast<size_t>(s.channels),
                           s.input_frames - s.input_used, &consumed, target, room, &produced);
    }
    if (error != nullptr) throw CliError(std::string("cannot resample: ") + error);
    s.input_used += consumed;
    filled += static_cast<int64_t>(produced);
    if (s.input_done && produced == 0) {
      // The resampler has given everything: pad the last frames to the exact length.
      std::fill(target, out + static_cast<size_t>(want) * static_cast<size_t>(s.channels), 0.0);
      filled = want;
    }
  }
  s.delivered += filled;
  return filled;
}
#else
bool CanResample() { return false; }

struct Resampler::State {};

Resampler::Resampler(int32_t, int32_t, int, int64_t) {
  throw CliError("--rate: this build of quenra cannot resample (it was built without libsoxr)");
}
Resampler::~Resampler() = default;
int64_t Resampler::Next(const StereoProducer&, double*, int64_t) { return 0; }
#endif

void ClipCount::Add(const double* samples, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const double a = std::fabs(samples[i]);
    // With this argument order a NaN sample leaves the peak as it was, and it is not counted as
    // clipped either.
    peak = std::max(peak, a);
    if (a > 1.0) ++clipped;
  }
}

double OutputShaper::NextTriangular() {
  // Two uniform values in [-0.5, 0.5) from a xorshift generator; their sum is triangular.
  auto uniform = [this]() {
    noise_state_ ^= noise_state_ << 13;
    noise_state_ ^= noise_state_ >> 7;
    noise_state_ ^= noise_state_ << 17;
    // The shift leaves 53 bits, which a double holds exactly; dividing by 2^53 gives a value from
    // 0 up to but not including 1.
    return static_cast<double>(noise_state_ >> 11) / 9007199254740992.0 - 0.5;
  };
  const double a = uniform();
  return a + uniform();
}

void OutputShaper::Mix(double* buffer, int64_t frames) const {
  if (shape_.channels != 1) return;
  // Working forwards in place is sound because frame f is written at f after 2f and 2f + 1 have
  // been read, and later frames read further on.
  for (int64_t f = 0; f < frames; ++f) buffer[f] = 0.5 * (buffer[2 * f] + buffer[2 * f + 1]);
}

void OutputShaper::GainAndDither(double* samples, size_t n) {
  // For 16 bits this is 2^-15, or 1/32768, one step of the format on a scale of -1 to 1.
  const double step = shape_.dither_bits > 0 ? std::ldexp(1.0, 1 - shape_.dither_bits) : 0.0;
  for (size_t i = 0; i < n; ++i) {
    samples[i] *= shape_.gain;
    if (step > 0.0) samples[i] += step * NextTriangular();
  }
}

double GainForPeak(double peak, double peak_db) {
  // The negated comparison also sends a NaN peak to a gain of 1. The threshold of -120 dB is a
  // magnitude of 0.000001.
  if (!(peak > std::pow(10.0, kSilentPeakDb / 20.0))) return 1.0;
  // A peak of 0.5 with a target of -1 dB gives 0.891 / 0.5, a gain of about 1.78.
  return std::pow(10.0, peak_db / 20.0) / peak;
}

}  // namespace quenra_cli
