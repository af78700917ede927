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
#include "analysis/spectral/spectral_envelope.h"
#include "analysis/spectral/spectral_test_signals.h"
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

}  // namespace

BENCHMARK_MAIN();
