// The engine's FFT against FFTW3 (double, FFTW_MEASURE, one thread, out of place) for the
// forward real, inverse real and complex kinds. After the runs a table lists the engine's
// time as a ratio of FFTW's for every kind and size measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "dsp/fft.h"

#ifdef QUENRA3_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

using quenra3::ComplexValue;

constexpr int32_t kSizes[] = {256, 512, 1024, 2048, 4096, 8192, 1 << 14,
                              1 << 15, 1 << 16, 1 << 17, 1 << 18, 1 << 19, 1 << 20};
constexpr const char* kKinds[] = {"ForwardReal", "InverseReal", "Complex"};

void FillReals(double* data, size_t count) {
  uint64_t state = 12345;
  for (size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    data[i] = static_cast<double>(state >> 11) * 0x1.0p-52 - 1.0;
  }
}

void SetThroughput(benchmark::State& state, int32_t n) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["n"] = n;
}

void EngineForwardReal(benchmark::State& state, int32_t n) {
  std::vector<double> in(static_cast<size_t>(n));
  std::vector<ComplexValue> out(static_cast<size_t>(n));
  FillReals(in.data(), in.size());
  quenra3::ScopedFftPlan plan(quenra3::CreateRealToComplexFftPlan(n, in.data(), out.data()));
  for (auto _ : state) {
    plan.Execute();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetThroughput(state, n);
}

// The forward real transform of a signal that is zero after its first nonzero samples (the
// analysis's windowed segments in their zero-padded frames), told where the zeros start.
void EngineForwardRealZeroTail(benchmark::State& state, int32_t n, int32_t nonzero) {
  std::vector<double> in(static_cast<size_t>(n), 0.0);
  std::vector<ComplexValue> out(static_cast<size_t>(n));
  FillReals(in.data(), static_cast<size_t>(nonzero));
  quenra3::ScopedFftPlan plan(quenra3::CreateRealToComplexFftPlan(n, in.data(), out.data()));
  for (auto _ : state) {
    quenra3::ExecuteFftPlanWithZeroTail(plan.get(), nonzero);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetThroughput(state, n);
}

void EngineInverseReal(benchmark::State& state, int32_t n) {
  std::vector<ComplexValue> in(static_cast<size_t>(n));
  std::vector<double> out(static_cast<size_t>(n));
  FillReals(reinterpret_cast<double*>(in.data()), 2 * in.size());
  quenra3::ScopedFftPlan plan(quenra3::CreateComplexToRealFftPlan(n, in.data(), out.data()));
  for (auto _ : state) {
    plan.Execute();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetThroughput(state, n);
}

void EngineComplex(benchmark::State& state, int32_t n) {
  std::vector<ComplexValue> in(static_cast<size_t>(n));
  std::vector<ComplexValue> out(static_cast<size_t>(n));
  FillReals(reinterpret_cast<double*>(in.data()), 2 * in.size());
  quenra3::ScopedFftPlan plan(quenra3::CreateComplexFftPlan(n, in.data(), out.data()));
  for (auto _ : state) {
    plan.Execute();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetThroughput(state, n);
}

#ifdef QUENRA3_HAVE_FFTW
// FFTW buffers and plan for one kind; the plan is measured before any input is written.
struct FftwCase {
  FftwCase(const std::string& kind, int32_t n) {
    real = fftw_alloc_real(static_cast<size_t>(n));
    complex = fftw_alloc_complex(static_cast<size_t>(n));
    complex_out = fftw_alloc_complex(static_cast<size_t>(n));
    if (kind == "ForwardReal") {
      plan = fftw_plan_dft_r2c_1d(n, real, complex, FFTW_MEASURE);
    } else if (kind == "InverseReal") {
      plan = fftw_plan_dft_c2r_1d(n, complex, real, FFTW_MEASURE);
    } else {
      plan = fftw_plan_dft_1d(n, complex, complex_out, FFTW_FORWARD, FFTW_MEASURE);
    }
    FillReals(real, static_cast<size_t>(n));
    FillReals(reinterpret_cast<double*>(complex), 2 * static_cast<size_t>(n));
  }
  ~FftwCase() {
    fftw_destroy_plan(plan);
    fftw_free(real);
    fftw_free(complex);
    fftw_free(complex_out);
  }
  double* real;
  fftw_complex* complex;
  fftw_complex* complex_out;
  fftw_plan plan;
};

void Fftw(benchmark::State& state, const std::string& kind, int32_t n) {
  FftwCase fftw(kind, n);
  for (auto _ : state) {
    fftw_execute(fftw.plan);
    benchmark::ClobberMemory();
  }
  SetThroughput(state, n);
}
#endif

// Console output plus a record of every run's time, for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With --benchmark_repetitions the fastest repetition stands for the run: it is the
      // least disturbed by other work on the machine.
      if (run.run_type == Run::RT_Iteration && !times_.contains(run.run_name.str())) {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\n%-12s %9s %14s %14s %8s\n", "kind", "n", "engine (us)", "fftw (us)", "ratio");
    for (const char* kind : kKinds) {
      for (int32_t n : kSizes) {
        const std::string suffix = std::string(kind) + "/" + std::to_string(n);
        const auto engine = times_.find("Engine/" + suffix);
        const auto fftw = times_.find("Fftw/" + suffix);
        if (engine == times_.end()) continue;
        if (fftw == times_.end()) {
          std::printf("%-12s %9d %14.3f %14s %8s\n", kind, n, engine->second / 1e3, "-", "-");
        } else {
          std::printf("%-12s %9d %14.3f %14.3f %8.2f\n", kind, n, engine->second / 1e3, fftw->second / 1e3,
                      engine->second / fftw->second);
        }
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

double Fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

void Register(const std::string& name, void (*function)(benchmark::State&, int32_t), int32_t n) {
  benchmark::RegisterBenchmark(name.c_str(), function, n)->ComputeStatistics("min", Fastest);
}

void RegisterAll() {
  // A band window of the aperiodicity analysis at 44.1 kHz: 557 samples in 4096.
  benchmark::RegisterBenchmark("Engine/ForwardRealZeroTail/4096/557", EngineForwardRealZeroTail, 4096, 557)
      ->ComputeStatistics("min", Fastest);
  for (const char* kind : kKinds) {
    const std::string name(kind);
    for (int32_t n : kSizes) {
      const std::string suffix = name + "/" + std::to_string(n);
      if (name == "ForwardReal") Register("Engine/" + suffix, EngineForwardReal, n);
      if (name == "InverseReal") Register("Engine/" + suffix, EngineInverseReal, n);
      if (name == "Complex") Register("Engine/" + suffix, EngineComplex, n);
#ifdef QUENRA3_HAVE_FFTW
      benchmark::RegisterBenchmark(("Fftw/" + suffix).c_str(), Fftw, name, n)->ComputeStatistics("min", Fastest);
#endif
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
