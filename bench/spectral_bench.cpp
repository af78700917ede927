// Real-time factor of the spectral estimators on 30 s of a voiced signal at 44100 Hz: a
// 150 Hz pulse train through a vowel filter with an F0 track of 150 Hz every 5 ms.
// The counter "rtf" is processing time / audio duration (goals: envelope <= 0.01,
// aperiodicity <= 0.03 on one core). The *VaryingF0 cases analyse the same signal with an F0
// track that changes every frame (150 Hz +- 30 Hz, 5 Hz vibrato), so that no two consecutive
// frames share a segment length, a window or a smoothing width.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/spectral/aperiodicity.h"
#include "analysis/spectral/band_aperiodicity.h"
#include "analysis/spectral/spectral_envelope.h"
#include "analysis/spectral/spectral_test_signals.h"
#include "dsp/fft.h"
#include "dsp/gaussian_noise.h"
#include "dsp/numeric_helpers.h"
#include "dsp/row_array.h"

namespace {

using namespace quenra3;

constexpr int32_t kSampleRate = 44100;
constexpr double kDurationSeconds = 30.0;
constexpr double kF0Hz = 150.0;
constexpr int32_t kFftSize = 2048;  // the pipeline's envelope size at 44100 Hz
constexpr double kPi = 3.141592653589793;

struct VoicedSignal {
  VoicedSignal() {
    samples = testing::AllPoleFilter(testing::VowelFormants(), kSampleRate)
                  .Apply(testing::PulseTrain(kSampleRate, kF0Hz, kDurationSeconds));
    const double peak = *std::max_element(samples.begin(), samples.end());
    for (double& v : samples) v = 0.5 * v / peak;
    times = testing::FrameTimes(kDurationSeconds);
    f0.assign(times.size(), kF0Hz);
    varying_f0.resize(times.size());
    for (size_t i = 0; i < times.size(); ++i) varying_f0[i] = kF0Hz + 30.0 * std::sin(2.0 * kPi * 5.0 * times[i]);
  }
  std::vector<double> samples;
  std::vector<double> times;
  std::vector<double> f0;
  std::vector<double> varying_f0;
};

const VoicedSignal& Signal() {
  static const VoicedSignal signal;
  return signal;
}

void SetRealTimeFactor(benchmark::State& state) {
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kDurationSeconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void RunEnvelope(benchmark::State& state, const std::vector<double>& f0) {
  const VoicedSignal& s = Signal();
  const int32_t frames = static_cast<int32_t>(s.times.size());
  RowArray rows(frames, kFftSize / 2 + 1);
  EnvelopeOptions options;
  options.fft_size = kFftSize;
  for (auto _ : state) {
    EstimateSpectralEnvelope(s.samples.data(), static_cast<int32_t>(s.samples.size()), kSampleRate, s.times.data(),
                             f0.data(), frames, options, rows.row_pointers());
    benchmark::DoNotOptimize(rows.row(0)[0]);
  }
  SetRealTimeFactor(state);
}

void RunAperiodicity(benchmark::State& state, const std::vector<double>& f0) {
  const VoicedSignal& s = Signal();
  const int32_t frames = static_cast<int32_t>(s.times.size());
  RowArray rows(frames, kFftSize / 2 + 1);
  const AperiodicityOptions options;
  for (auto _ : state) {
    EstimateAperiodicity(s.samples.data(), static_cast<int32_t>(s.samples.size()), kSampleRate, s.times.data(),
                         f0.data(), frames, kFftSize, options, rows.row_pointers());
    benchmark::DoNotOptimize(rows.row(0)[0]);
  }
  SetRealTimeFactor(state);
}

void BM_SpectralEnvelope(benchmark::State& state) { RunEnvelope(state, Signal().f0); }
BENCHMARK(BM_SpectralEnvelope)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Aperiodicity(benchmark::State& state) { RunAperiodicity(state, Signal().f0); }
BENCHMARK(BM_Aperiodicity)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpectralEnvelopeVaryingF0(benchmark::State& state) { RunEnvelope(state, Signal().varying_f0); }
BENCHMARK(BM_SpectralEnvelopeVaryingF0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AperiodicityVaryingF0(benchmark::State& state) { RunAperiodicity(state, Signal().varying_f0); }
BENCHMARK(BM_AperiodicityVaryingF0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The transform powers of every band of the first frames of the varying F0 track, as
// BandNoiseRatios forms them from the group delay residual, with noise 60 dB below the signal
// added (as in a recording; the pulses alone leave the highest bands without power).
struct BandPowers {
  BandPowers() {
    const VoicedSignal& voiced = Signal();
    std::vector<double> samples = testing::WhiteNoise(static_cast<int32_t>(voiced.samples.size()), 5);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = voiced.samples[i] + 1e-3 * samples[i];
    const int32_t n = AperiodicityFftSize(kSampleRate);
    const int32_t bands = AperiodicityBandCount(kSampleRate);
    std::vector<double> nuttall(static_cast<size_t>(BandWindowLength(kSampleRate, n)));
    NuttallWindow(static_cast<int32_t>(nuttall.size()), nuttall.data());
    const int32_t window_length = static_cast<int32_t>(nuttall.size());
    peak_count = RoundHalfAway(n * 8.0 / window_length);
    ScopedRealFftWorkspace workspace(n);
    BandAperiodicityScratch scratch(n);
    const size_t half_length = static_cast<size_t>(n / 2) + 1;
    std::vector<double> numerator(half_length), power(half_length), residual(half_length);
    ResetGaussianNoise();
    for (size_t j = 20; j < 220; ++j) {
      const double f = voiced.varying_f0[j];
      const double t = voiced.times[j];
      PairedGroupDelayNumerator(samples, kSampleRate, n, *workspace, numerator, f, t, scratch);
      std::fill_n(workspace->waveform, n, 0.0);
      ExtractWindowedSegment(samples, kSampleRate, HannWindow, std::span<double>(workspace->waveform, n), f, t, 4.0,
                             scratch.hann_window);
      workspace.Execute();
      for (size_t k = 0; k < half_length; ++k) {
        power[k] = workspace->spectrum[k].re * workspace->spectrum[k].re +
                   workspace->spectrum[k].im * workspace->spectrum[k].im;
      }
      FoldBelowF0(power, kSampleRate, n, f, scratch.frame);
      SmoothSpectrum(power, kSampleRate, n, power, f, scratch.frame);
      GroupDelayResidual(numerator, power, kSampleRate, n, residual, f, scratch);
      for (int32_t i = 0; i < bands; ++i) {
        std::fill_n(workspace->waveform, n, 0.0);
        const int32_t first = static_cast<int32_t>((i + 1) * 3000.0 * n / kSampleRate) - window_length / 2;
        for (int32_t m = 0; m < window_length; ++m) workspace->waveform[m] = residual[first + m] * nuttall[m];
        workspace.Execute();
        std::vector<double>& band = bands_power.emplace_back(half_length);
        for (size_t k = 0; k < half_length; ++k) {
          band[k] = workspace->spectrum[k].re * workspace->spectrum[k].re +
                    workspace->spectrum[k].im * workspace->spectrum[k].im;
        }
      }
    }
  }
  std::vector<std::vector<double>> bands_power;
  int32_t peak_count = 0;
};


// One band's noise ratio (the selection of its K + 1 largest bins and the two sums), per band.
void BM_BandNoiseRatio(benchmark::State& state) {
  static const BandPowers powers;
  std::vector<double> band(powers.bands_power.front().size());
  BandAperiodicityScratch scratch(AperiodicityFftSize(kSampleRate));
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<double>& source = powers.bands_power[next];
    next = next + 1 == powers.bands_power.size() ? 0 : next + 1;
    std::copy(source.begin(), source.end(), band.begin());
    benchmark::DoNotOptimize(BandNoiseRatio(band, powers.peak_count, scratch));
  }
}
BENCHMARK(BM_BandNoiseRatio)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
