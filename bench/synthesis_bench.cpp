// Rendering through the loaded engine library: 30 s at 44100 Hz from a hand-written cache set
// (fft_size 2048, 6000 frames, paged from disk), in 1024-sample Synthesize requests, voiced at a
// steady 200 Hz and unvoiced. Counter rtf: processing time over audio time (goal <= 0.01).
// The synthesizer benchmarks compare pulses that share work between pushes with pulses that
// compute every response directly from the rows.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/cache_files.h"
#include "engine_loader.h"
#include "host_item.h"
#include "synthesis/streaming_synthesizer.h"

namespace {

namespace fs = std::filesystem;
using quenra_host::EngineLibrary;
using quenra_host::HostItem;

// Measures rendering at two levels. The library benchmark writes a complete cache set to a
// temporary folder, opens it through the engine's host interface and requests the recording piece
// by piece. The synthesizer benchmark leaves out files and host, pushing rows straight into a
// RealtimeSynthesizer and draining its finished blocks. Both draw their spectra from the same
// formant curve, and setup of files and envelopes stays outside the timed loops.
constexpr int32_t kSampleRate = 44100;
constexpr int32_t kFftSize = 2048;
constexpr double kSeconds = 30.0;
constexpr int32_t kFrames = static_cast<int32_t>(kSeconds * 200);
constexpr int32_t kRequest = 1024;

// Power at f Hz: a floor of 1e-3 plus one resonance per row of {centre, half width, peak}. The
// first term is 1 at 700 Hz and 0.5 at 790 Hz; the floor keeps the power well above zero between
// and beyond the peaks.
double Envelope(double f) {
  const double formants[3][3] = {{700.0, 90.0, 1.0}, {1200.0, 110.0, 0.5}, {2600.0, 160.0, 0.2}};
  double power = 1e-3;
  for (const auto& formant : formants) power += formant[2] / (1.0 + std::pow((f - formant[0]) / formant[1], 2));
  return power;
}

void AppendDoubles(std::ofstream& file, const std::vector<double>& values) {
  file.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
}

// Writes the cache set of a steady analysis (f0 Hz on every frame) for a dummy source file.
std::string WriteCacheSet(const fs::path& folder, const std::string& name, double f0) {
  const fs::path source = folder / (name + ".bin");
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // fingerprint of the file is computed for the cache names.
  std::ofstream(source, std::ios::binary) << "benchmark source " << name;
  char stem[64];
  std::snprintf(stem, sizeof(stem), "%s_%08x_", name.c_str(), quenra3::ComputeSourceFingerprint(source.string().c_str()));
  std::ofstream state(folder / (std::string(stem) + "st.qnra"), std::ios::binary);
  const double period = 5.0;
  // The state file holds the period as a double followed by these three 32-bit integers, 20 bytes
  // in native byte order. The order and widths are the file format, and the counts must match the
  // rows written below.
  const int32_t fields[3] = {kSampleRate, kFrames, kFftSize};
  state.write(reinterpret_cast<const char*>(&period), sizeof(period));
  state.write(reinterpret_cast<const char*>(fields), sizeof(fields));
  std::ofstream f0_file(folder / (std::string(stem) + "f0.qnra"), std::ios::binary);
  AppendDoubles(f0_file, std::vector<double>(kFrames, f0));
  std::vector<double> spectrum, aperiodicity;
  // One row has 1025 bins, 0 Hz to half the sample rate inclusive. Every frame repeats it, so each
  // of the two row files takes 6000 * 1025 * 8 bytes, about 47 MiB.
  for (int32_t k = 0; k <= kFftSize / 2; ++k) {
    const double frequency = static_cast<double>(k) * kSampleRate / kFftSize;
    spectrum.push_back(Envelope(frequency));
    aperiodicity.push_back(frequency < 4000.0 ? 0.01 : 0.9);
  }
  std::ofstream sp(folder / (std::string(stem) + "sp.qnra"), std::ios::binary);
  std::ofstream ap(folder / (std::string(stem) + "ap.qnra"), std::ios::binary);
  for (int32_t frame = 0; frame < kFrames; ++frame) {
    AppendDoubles(sp, spectrum);
    AppendDoubles(ap, aperiodicity);
  }
  return source.string();
}

// The argument is the F0 in Hz, 0 for unvoiced. The cache file streams are closed when
// WriteCacheSet returns, so the opening sees complete files. The item's folder and base name must
// agree with those given to WriteCacheSet.
void BM_SynthesizeThroughLibrary(benchmark::State& state) {
  const double f0 = static_cast<double>(state.range(0));
  EngineLibrary library(QUENRA3_TEST_LIBRARY_PATH);
  if (!library.ok()) {
    state.SkipWithError(library.error().c_str());
    return;
  }
  const fs::path folder = fs::temp_directory_path() / ("quenra3_synthesis_bench_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  HostItem item;
  item.cache_folder = folder.string() + "/";
  item.cache_base_name = "bench";
  item.SetNeutralFrames(kFrames);
  const std::string source = WriteCacheSet(folder, "bench", f0);
  EngineHandle* handle = library.OpenWaveFile(source.c_str(), HostItem::Callbacks(), item.id());
  if (handle == nullptr) {
    state.SkipWithError("OpenWaveFile failed");
    fs::remove_all(folder);
    return;
  }
  std::vector<double> buffer(2 * kRequest);
  const int32_t total = static_cast<int32_t>(kSeconds * kSampleRate);
  double checksum = 0.0;
  for (auto _ : state) {
    // 1323000 samples take 1292 requests; the last starts at 1321984 and runs 8 samples past the
    // 30 s.
    for (int32_t position = 0; position < total; position += kRequest) {
      library.Synthesize(handle, HostItem::Callbacks(), item.id(), position, kRequest, buffer.data());
      checksum += buffer[0];
    }
    benchmark::DoNotOptimize(checksum);
  }
  state.counters["rtf"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The handle is closed before its folder is deleted, since the rows are paged from those files.
  library.CloseWaveFile(handle);
  fs::remove_all(folder);
}
// Wall time also counts waiting for the disk, which CPU time would leave out of the rate.
BENCHMARK(BM_SynthesizeThroughLibrary)->Arg(200)->Arg(0)->ArgName("f0")->Unit(benchmark::kMillisecond)->UseRealTime();

// Pushes 5 s of frames (one pair of rows refilled per push from 50 different envelopes made
// beforehand) and renders every ready block.
void BM_SynthesizerPulses(benchmark::State& state) {
  const double f0 = static_cast<double>(state.range(0));
  const bool shared = state.range(1) != 0;
  constexpr int32_t kPushes = 1000;
  constexpr int32_t kEnvelopes = 50;
  const size_t length = kFftSize / 2 + 1;
  std::vector<std::vector<double>> envelopes(kEnvelopes, std::vector<double>(length));
  for (int32_t e = 0; e < kEnvelopes; ++e) {
    // The factor is the bin spacing 44100 / 2048 in Hz. Each envelope stretches the frequency
    // argument a little more, so at e = 49 the 700 Hz peak sits near 667 Hz and successive pushes
    // bring different spectra.
    for (size_t k = 0; k < length; ++k) envelopes[static_cast<size_t>(e)][k] = Envelope(k * 21.533203125 * (1.0 + 0.001 * e));
  }
  std::vector<double> spectrum(length), aperiodicity(length);
  for (auto _ : state) {
    // A fresh synthesizer per iteration keeps state from carrying over; its creation is timed too.
    // The sharing switch is set before the first push so that it holds for the whole run.
    quenra3::RealtimeSynthesizer synth;
    quenra3::CreateSynthesizer(synth, kSampleRate, 5.0, 64, kFftSize);
    synth.share_pulse_work = shared;
    double checksum = 0.0;
    for (int32_t i = 0; i < kPushes; ++i) {
      spectrum = envelopes[static_cast<size_t>(i % kEnvelopes)];
      // Bin 186 is the first above 4000 Hz (4005 Hz), the same split as in the cache set.
      for (size_t k = 0; k < length; ++k) aperiodicity[k] = k < 186 ? 0.01 : 0.9;
      quenra3::PushFrame(synth, f0, spectrum.data(), aperiodicity.data());
      while (quenra3::RenderBlock(synth) == 1) checksum += quenra3::FinishedBlock(synth)[0];
    }
    benchmark::DoNotOptimize(checksum);
  }
  state.counters["rtf"] = benchmark::Counter(kPushes * 0.005 * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Runs all four combinations, so shared and direct pulses can be compared at the same F0.
BENCHMARK(BM_SynthesizerPulses)
    ->ArgsProduct({{200, 0}, {1, 0}})
    ->ArgNames({"f0", "shared"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
