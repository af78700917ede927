// Times the plug-in path as a host editor drives it, for comparison with the Python package
// (compare_timing.py): OpenWaveFile of a WAV file without cache files (analysis and cache
// writing), then Synthesize of the whole output in 8192-sample requests with the given edits.
//
//   native_timing WAV CACHE_DIR ESTIMATOR(0|2) PITCH_CENTS REPEATS
// prints one line per repeat: "open_seconds synthesize_seconds".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_loader.h"
#include "host_item.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: native_timing ENGINE WAV CACHE_DIR ESTIMATOR PITCH_CENTS REPEATS\n");
    return 2;
  }
  quenra_host::EngineLibrary engine(argv[1]);
  if (!engine.ok()) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    return 1;
  }
  const std::string wav = argv[2];
  const std::string cache = std::string(argv[3]) + "/";
  const int estimator = std::atoi(argv[4]);
  const int cents = std::atoi(argv[5]);
  const int repeats = std::atoi(argv[6]);

  int32_t rate = 0;
  int64_t samples = 0;
  {
    // The sample count from the WAV header's data size (mono 16-bit PCM, as the harness writes).
    FILE* f = std::fopen(wav.c_str(), "rb");
    if (f == nullptr) return 1;
    std::vector<unsigned char> header(44);
    if (std::fread(header.data(), 1, 44, f) != 44) return 1;
    std::fclose(f);
    rate = header[24] | header[25] << 8 | header[26] << 16 | header[27] << 24;
    const int64_t bytes = header[40] | header[41] << 8 | header[42] << 16 | static_cast<int64_t>(header[43]) << 24;
    samples = bytes / 2;
  }
  for (int r = 0; r < repeats; ++r) {
    std::filesystem::remove_all(cache);
    std::filesystem::create_directories(cache);
    quenra_host::HostItem item;
    item.SetNeutralFrames(quenra_host::FramesForSamples(samples, rate));
    item.estimator = estimator;
    item.cache_folder = cache;
    item.cache_base_name = "take";
    auto start = std::chrono::steady_clock::now();
    EngineHandle* handle = engine.OpenWaveFile(wav.c_str(), quenra_host::HostItem::Callbacks(), item.id());
    const double open = Seconds(start);
    if (handle == nullptr) return 1;
    for (FrameEdit& e : item.edits) e.target_pitch = 6000 + cents;
    std::vector<double> out(2 * static_cast<size_t>(samples));
    start = std::chrono::steady_clock::now();
    for (int64_t position = 0; position < samples; position += 8192) {
      const auto count = static_cast<int32_t>(std::min<int64_t>(8192, samples - position));
      engine.Synthesize(handle, quenra_host::HostItem::Callbacks(), item.id(), static_cast<int32_t>(position), count,
                        out.data() + 2 * position);
    }
    const double synthesize = Seconds(start);
    engine.CloseWaveFile(handle);
    std::printf("%.6f %.6f\n", open, synthesize);
  }
  return 0;
}
