// The whole OpenWaveFile of a 60 s recording at 44100 Hz without cache files, through the
// loaded engine library: fingerprint, reading, segmentation, F0 (band-pass, low-pass, or host
// pitch), envelope, aperiodicity and cache writing. Counters: rtf, the wall time over the
// recording's duration; peak_MiB, the peak resident memory of one opening measured in a child
// process of its own, and the bound the run keeps: the recording's
// samples plus one segment's rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine_loader.h"
#include "host_item.h"

namespace {

namespace fs = std::filesystem;
using quenra_host::EngineLibrary;
using quenra_host::HostItem;

constexpr int32_t kSampleRate = 44100;
constexpr double kSeconds = 60.0;
constexpr int32_t kFrames = static_cast<int32_t>(kSeconds * 200);
constexpr int32_t kQuietFrames[] = {5900, 11099};
// F0 frames of the longest analysed stretch: frames 0 .. 5920 with its margin.
constexpr double kLongestSegmentFrames = 5921.0;

// A voice-like signal: a pulse train gliding between 110 and 160 Hz through two resonances,
// with a little noise, as 16-bit samples.
std::vector<int16_t> VoiceSamples() {
  const auto n = static_cast<size_t>(kSeconds * kSampleRate);
  std::vector<int16_t> samples(n);
  const double pi = 3.14159265358979323846;
  const double r1 = std::exp(-pi * 90.0 / kSampleRate), r2 = std::exp(-pi * 120.0 / kSampleRate);
  const double a11 = 2 * r1 * std::cos(2 * pi * 700.0 / kSampleRate), a12 = -r1 * r1;
  const double a21 = 2 * r2 * std::cos(2 * pi * 1200.0 / kSampleRate), a22 = -r2 * r2;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0, phase = 0;
  uint32_t state = 1;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    phase += (135.0 + 25.0 * std::sin(2 * pi * 0.3 * t)) / kSampleRate;
    state = state * 1664525u + 1013904223u;
    double e = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.01;
    if (phase >= 1.0) phase -= 1.0, e += 1.0;
    const double u = e + a11 * x1 + a12 * x2;
    x2 = x1, x1 = u;
    const double y = u + a21 * y1 + a22 * y2;
    y2 = y1, y1 = y;
    samples[i] = static_cast<int16_t>(std::lround(std::max(-1.0, std::min(1.0, y * 0.01)) * 32767.0));
  }
  return samples;
}

void PutLe(std::ofstream& out, uint32_t value, int bytes) {
  for (int b = 0; b < bytes; ++b) out.put(static_cast<char>((value >> (8 * b)) & 0xFF));
}

void WriteWave(const fs::path& path, const std::vector<int16_t>& samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4), PutLe(out, 36 + data_bytes, 4), out.write("WAVEfmt ", 8);
  PutLe(out, 16, 4), PutLe(out, 1, 2), PutLe(out, 1, 2), PutLe(out, kSampleRate, 4);
  PutLe(out, kSampleRate * 2, 4), PutLe(out, 2, 2), PutLe(out, 16, 2);
  out.write("data", 4), PutLe(out, data_bytes, 4);
  for (int16_t s : samples) PutLe(out, static_cast<uint16_t>(s), 2);
}

struct Fixture {
  fs::path folder;
  fs::path wave;
  Fixture() {
    folder = fs::temp_directory_path() / ("quenra3_analysis_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    wave = folder / "voice.wav";
    WriteWave(wave, VoiceSamples());
  }
  ~Fixture() {
    std::error_code error;
    fs::remove_all(folder, error);
  }
  // Removes every cache file so that the next opening analyses.
  void ClearCache() const {
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".qnra") fs::remove(entry.path());
  }
};

const Fixture& SharedFixture() {
  static const Fixture fixture;
  return fixture;
}

EngineLibrary& Library() {
  static EngineLibrary library(QUENRA3_TEST_LIBRARY_PATH);
  return library;
}

struct Source {
  int32_t estimator;
  int32_t flags;
};

bool OpenOnce(const Fixture& fixture, const Source& source) {
  HostItem item;
  item.SetNeutralFrames(kFrames);
  // Quiet frames that make the longest segment nearly as long as allowed: cuts at 5900 and
  // 11099 give segments of 5900, 5199 and 901 frames.
  item.edits[kQuietFrames[0]].source_level = 0.01;
  item.edits[kQuietFrames[1]].source_level = 0.0;
  item.estimator = source.estimator;
  item.flags = source.flags;
  item.frame_pitch = [](int32_t frame) { return 4800 + frame % 600; };
  item.cache_folder = fixture.folder.string() + "/";
  item.cache_base_name = "voice";
  fixture.ClearCache();
  EngineHandle* handle = Library().OpenWaveFile(fixture.wave.c_str(), HostItem::Callbacks(), item.id());
  if (handle == nullptr) return false;
  Library().CloseWaveFile(handle);
  return true;
}

// Kilobytes of a /proc/self/status line ("VmHWM:", "VmRSS:").
long StatusKilobytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

// Child mode of this program: one opening of the fixture's recording; prints the peak
// resident memory the opening added, in KiB (VmHWM after it minus VmRSS before it).
constexpr const char* kPeakChildFlag = "--peak-child";

int RunPeakChild(const Fixture& fixture, const Source& source) {
  if (!Library().ok()) return 1;
  const long before = StatusKilobytes("VmRSS:");
  if (!OpenOnce(fixture, source)) return 1;
  std::printf("%ld\n", StatusKilobytes("VmHWM:") - before);
  return 0;
}

// Peak of one opening measured in a fresh process (this program in child mode), so that no
// memory of earlier runs hides the allocations; -1 when it cannot be measured.
long PeakOpeningKilobytes(const Source& source) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = "'" + self + "' " + kPeakChildFlag + " " + std::to_string(source.estimator) + " " +
                              std::to_string(source.flags);
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  long peak = -1;
  if (std::fscanf(child, "%ld", &peak) != 1) peak = -1;
  return ::pclose(child) == 0 ? peak : -1;
}

void OpenWaveFileAnalysis(benchmark::State& state, Source source) {
  if (!Library().ok()) {
    state.SkipWithError(Library().error().c_str());
    return;
  }
  const Fixture& fixture = SharedFixture();
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!OpenOnce(fixture, source)) {
      state.SkipWithError("OpenWaveFile returned null");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["rtf"] = seconds / static_cast<double>(state.iterations()) / kSeconds;
  const long peak = PeakOpeningKilobytes(source);
  state.counters["peak_MiB"] = peak / 1024.0;
  // Samples of the recording plus the longest segment's rows of 1025 values.
  state.counters["bound_MiB"] = (kSeconds * kSampleRate * 8.0 + kLongestSegmentFrames * 1025.0 * 8.0) / (1024.0 * 1024.0);
}

BENCHMARK_CAPTURE(OpenWaveFileAnalysis, band_pass, Source{0, 0})->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK_CAPTURE(OpenWaveFileAnalysis, low_pass, Source{QUENRA3_ESTIMATOR_LOW_PASS, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(OpenWaveFileAnalysis, host_pitch, Source{0, QUENRA3_FLAG_HOST_PITCH})
    ->Unit(benchmark::kSecond)
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kPeakChildFlag) == 0)
    return RunPeakChild(SharedFixture(), Source{std::atoi(argv[2]), std::atoi(argv[3])});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
