// Real-time factor of the selectable F0 estimator as the analysis run uses it: the low-pass
// filter bank on 30 s at 44100 Hz, then the refinement of every 5 ms frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/f0/f0_contour.h"
#include "analysis/f0/f0_refinement.h"
#include "analysis/f0/low_pass_estimator.h"

namespace {

// Times the low-pass estimator and the refinement together and then each alone, on one
// deterministic signal. Each benchmark builds the signal and sizes its arrays with
// ContourFrameCount before the timed loop. The estimator fills the time and F0 arrays, and the
// refinement then works on that F0 array in place, so the estimator has to run first.
constexpr double kPi = 3.141592653589793;
constexpr int32_t kSampleRate = 44100;  // Hz
constexpr double kSeconds = 30.0;

// A voice-like test signal: 1.2 s voiced stretches (a gliding harmonic source, 90 .. 250 Hz)
// alternating with 0.3 s of quiet noise, from a fixed linear congruential generator.
std::vector<double> VoiceLikeSignal() {
  std::vector<double> x(static_cast<size_t>(kSeconds * kSampleRate));
  uint32_t state = 12345u;
  double phase = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    // The top 24 bits over 2^24 lie in [0, 1), so the noise lies in [-0.5, 0.5).
    state = state * 1664525u + 1013904223u;
    const double noise = (state >> 8) / 16777216.0 - 0.5;
    const double cycle = std::fmod(t, 1.5);
    // t = 4.3 s gives cycle 1.3, a quiet sample of at most 0.005 in size. The phase stands still
    // meanwhile, so the next voiced stretch resumes where the last one stopped.
    if (cycle >= 1.2) {
      x[i] = 0.01 * noise;
      continue;
    }
    const double f0 = 170.0 + 80.0 * std::sin(2.0 * kPi * t / 7.0) + 3.0 * std::sin(2.0 * kPi * 5.5 * t);
    // Summing increments keeps the phase continuous while f0 glides. The 20th harmonic peaks near
    // 5 kHz, far below half the sample rate, so the sum does not alias.
    phase += 2.0 * kPi * f0 / kSampleRate;
    double v = 0.0;
    for (int32_t h = 1; h <= 20; ++h) v += std::sin(h * phase) / h;
    x[i] = 0.3 * v + 0.003 * noise;
  }
  return x;
}

void BM_LowPassEstimatorWithRefinement(benchmark::State& state) {
  const std::vector<double> x = VoiceLikeSignal();
  const int32_t n = static_cast<int32_t>(x.size());
  const int32_t frames = quenra3::ContourFrameCount(n, kSampleRate, 5.0);
  std::vector<double> time(frames), f0(frames);
  for (auto _ : state) {
    quenra3::EstimateF0LowPassBank(x.data(), n, kSampleRate, 1, time.data(), f0.data(), 5.0, 40.0, 800.0, 2.0, 0.2);
    quenra3::RefineContour(x.data(), n, kSampleRate, time.data(), f0.data(), frames);
    benchmark::DoNotOptimize(f0.data());
    benchmark::ClobberMemory();
  }
  state.counters["audio_seconds"] = kSeconds;
  // The rate is audio seconds per second of run time, and kInvert turns it over: 10 iterations in
  // 15 s give 15 / 300 = 0.05.
  state.counters["real_time_factor"] =
      benchmark::Counter(kSeconds * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LowPassEstimatorWithRefinement)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LowPassEstimatorOnly(benchmark::State& state) {
  const std::vector<double> x = VoiceLikeSignal();
  const int32_t n = static_cast<int32_t>(x.size());
  const int32_t frames = quenra3::ContourFrameCount(n, kSampleRate, 5.0);
  std::vector<double> time(frames), f0(frames);
  for (auto _ : state) {
    quenra3::EstimateF0LowPassBank(x.data(), n, kSampleRate, 1, time.data(), f0.data(), 5.0, 40.0, 800.0, 2.0, 0.2);
    benchmark::DoNotOptimize(f0.data());
  }
  state.counters["real_time_factor"] =
      benchmark::Counter(kSeconds * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LowPassEstimatorOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefineEveryFrame(benchmark::State& state) {
  const std::vector<double> x = VoiceLikeSignal();
  const int32_t n = static_cast<int32_t>(x.size());
  const int32_t frames = quenra3::ContourFrameCount(n, kSampleRate, 5.0);
  std::vector<double> time(frames), unrefined(frames);
  quenra3::EstimateF0LowPassBank(x.data(), n, kSampleRate, 1, time.data(), unrefined.data(), 5.0, 40.0, 800.0, 2.0,
                                 0.2);
  std::vector<double> f0(frames);
  for (auto _ : state) {
    // The refinement overwrites f0, so each iteration starts again from the estimator's values
    // instead of refining refined ones. This copy is part of the measured time.
    f0 = unrefined;
    quenra3::RefineContour(x.data(), n, kSampleRate, time.data(), f0.data(), frames);
    benchmark::DoNotOptimize(f0.data());
  }
  state.counters["real_time_factor"] =
      benchmark::Counter(kSeconds * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RefineEveryFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
