// Analyses fixed short recordings whose bytes are the same on every platform (no math library
// call makes them), so that the cache files of two builds, for example the native one and the
// 32-bit Windows DLL under wine, can be compared file by file. With QUENRA3_ANALYSIS_OUT set
// the recordings and their cache files are written to that folder and kept; otherwise to a
// temporary folder. scripts/windows-analysis-compare runs both builds and compares.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_library_path.h"
#include "engine_loader.h"
#include "host_item.h"
#include "kept_output_folder.h"
#include "support/test_wave.h"

namespace quenra3::testing {
namespace {

namespace fs = std::filesystem;
using quenra_host::EngineLibrary;
using quenra_host::HostItem;

constexpr int32_t kSampleRate = 16000;
constexpr int32_t kSamples = 24000;  // 1.5 s: 300 frames

// A pulse train of period 100 samples (160 Hz) through one resonance (about 700 Hz, with the
// coefficients written out), with a voiceless middle third of noise from a linear
// congruential generator. Only additions, multiplications and divisions: bit-identical
// everywhere.
std::vector<double> PlatformSignal(int32_t period) {
  constexpr double kA1 = 1.8753;   // 2 r cos(2 pi 700 / 16000), r = 0.975
  constexpr double kA2 = -0.950625;
  std::vector<double> signal(kSamples);
  uint32_t state = 2463534242u;
  double y1 = 0.0, y2 = 0.0;
  for (int32_t i = 0; i < kSamples; ++i) {
    state = state * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
    const bool voiceless = i >= kSamples / 3 && i < 2 * kSamples / 3;
    const double excitation = voiceless ? noise * 20.0 : (i % period == 0 ? 1.0 : 0.0) + noise;
    const double y = excitation + kA1 * y1 + kA2 * y2;
    y2 = y1;
    y1 = y;
    signal[static_cast<size_t>(i)] = y * 0.02;
  }
  return signal;
}

struct PlatformCase {
  const char* name;
  int32_t estimator;
  int32_t flags;
  int32_t period;
};

TEST(AnalysisPlatformTest, AnalysesTheFixedRecordingsWithEveryF0Source) {
  EngineLibrary library(EngineLibraryPath());
  ASSERT_TRUE(library.ok()) << library.error();
  TempFolder temp;
  const fs::path folder = KeptOutputFolder("QUENRA3_ANALYSIS_OUT", temp.path());
  const PlatformCase cases[] = {{"platform_band_pass", 0, 0, 100},
                                {"platform_low_pass", QUENRA3_ESTIMATOR_LOW_PASS, 0, 90},
                                {"platform_host_pitch", 0, QUENRA3_FLAG_HOST_PITCH, 100}};
  for (const PlatformCase& c : cases) {
    SCOPED_TRACE(c.name);
    WaveFormat format;
    format.sample_rate = kSampleRate;
    format.format_tag = 3;  // float samples: no rounding on the way in
    format.bits = 32;
    const std::string wav = (folder / (std::string(c.name) + ".wav")).string();
    WriteBytes(wav, MakeWave(format, PlatformSignal(c.period)));

    HostItem item;
    item.SetNeutralFrames(kSamples * 200 / kSampleRate);
    item.estimator = c.estimator;
    item.flags = c.flags;
    item.frame_pitch = [](int32_t frame) { return frame % 4 == 0 ? 0 : 6000 + frame; };
    item.cache_folder = folder.string() + "/";
    item.cache_base_name = c.name;
    EngineHandle* handle = library.OpenWaveFile(wav.c_str(), HostItem::Callbacks(), item.id());
    ASSERT_NE(handle, nullptr);
    library.CloseWaveFile(handle);

    int found = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(std::string(c.name) + "_", 0) != 0 || name.size() < 8 ||
          name.compare(name.size() - 8, 8, "_st.qnra") != 0)
        continue;
      const std::vector<uint8_t> st = ReadBytes(entry.path());
      ASSERT_EQ(st.size(), 20u);
      int32_t frame_count = 0, fft_size = 0;
      std::memcpy(&frame_count, st.data() + 12, 4);
      std::memcpy(&fft_size, st.data() + 16, 4);
      EXPECT_EQ(frame_count, 300);
      EXPECT_EQ(fft_size, 1024);
      ++found;
    }
    EXPECT_EQ(found, 1);
  }
}

}  // namespace
}  // namespace quenra3::testing
