// Long recordings through the loaded engine library: ten minutes at 48000 Hz analyse and
// render within a 32-bit address space, and a recording whose samples cannot fit that address
// space gives a null handle instead of a crash. Both take a while (the first minutes), so they
// run only when QUENRA3_LONG_TESTS=1 is set; the second needs a 32-bit process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#define PSAPI_VERSION 2  // the K32 functions of kernel32: no extra import library
#include <psapi.h>
#endif

#include "e2e/engine_library_path.h"
#include "engine_loader.h"
#include "host_item.h"
#include "support/test_wave.h"

namespace quenra3::testing {
namespace {

namespace fs = std::filesystem;
using quenra_host::EngineLibrary;
using quenra_host::HostItem;

bool LongTestsEnabled() {
  const char* value = std::getenv("QUENRA3_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

#if !defined(_WIN32)
// The peak resident set of this process from its status file, or -1.
int64_t PeakResidentFromStatus(const char* status_path) {
  std::ifstream status(status_path);
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      int64_t kib = -1;
      status >> kib;
      return kib < 0 ? -1 : kib * 1024;
    }
    std::getline(status, key);
  }
  return -1;
}
#endif

// Peak memory of this process in bytes (the larger of the peak working set and the peak of
// committed private bytes on Windows), or -1 when it cannot be measured.
int64_t PeakMemoryBytes() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return -1;
  return static_cast<int64_t>(std::max(counters.PeakWorkingSetSize, counters.PeakPagefileUsage));
#else
  return PeakResidentFromStatus("/proc/self/status");
#endif
}

// Writes a mono wave file of `samples` samples at `rate` Hz, `bits` 8 or 16, in blocks, so that
// the test process never holds the recording: a voice-like tone (a few harmonics of an F0
// gliding between 110 and 190 Hz) with near-silent gaps and a little noise.
bool WriteLongWave(const fs::path& path, int32_t rate, int64_t samples, int bits) {
  std::ofstream out(path, std::ios::binary);
  const int64_t bytes_per_sample = bits / 8;
  const uint64_t data_bytes = static_cast<uint64_t>(samples * bytes_per_sample);
  std::vector<uint8_t> header = {'R', 'I', 'F', 'F'};
  PutLe32(header, static_cast<uint32_t>(36 + data_bytes));
  header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  WaveFormat format;
  format.sample_rate = rate;
  format.bits = static_cast<uint16_t>(bits);
  const std::vector<uint8_t> fmt = FmtContent(format);
  PutLe32(header, static_cast<uint32_t>(fmt.size()));
  header.insert(header.end(), fmt.begin(), fmt.end());
  header.insert(header.end(), {'d', 'a', 't', 'a'});
  PutLe32(header, static_cast<uint32_t>(data_bytes));
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));

  // The signal repeats every 20 s (the glide's and the gaps' common period): encode one cycle
  // and write it over and over.
  const int64_t cycle = int64_t{20} * rate;
  std::vector<uint8_t> encoded;
  encoded.reserve(static_cast<size_t>(cycle * bytes_per_sample));
  double phase = 0.0;
  uint32_t noise = 1;
  for (int64_t i = 0; i < cycle; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double f0 = 150.0 + 40.0 * std::sin(2.0 * M_PI * 0.05 * t);
    phase += 2.0 * M_PI * f0 / rate;
    noise = noise * 1664525u + 1013904223u;
    const bool voiced = std::fmod(t, 4.0) < 3.5;  // half a second of near silence every 4 s
    double v = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.002;
    if (voiced) v += 0.3 * std::sin(phase) + 0.15 * std::sin(2 * phase) + 0.08 * std::sin(3 * phase);
    if (bits == 8) {
      encoded.push_back(static_cast<uint8_t>(std::lround(128.0 + 127.0 * v)));
    } else {
      const auto s = static_cast<int16_t>(std::lround(32767.0 * v));
      encoded.push_back(static_cast<uint8_t>(s & 0xFF));
      encoded.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
  }
  for (int64_t written = 0; written < samples && out; written += cycle) {
    const int64_t n = std::min(cycle, samples - written);
    out.write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(n * bytes_per_sample));
  }
  return static_cast<bool>(out);
}

class LongRecording : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { library_ = new EngineLibrary(EngineLibraryPath()); }
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
  }
  void SetUp() override {
    if (!LongTestsEnabled()) GTEST_SKIP() << "long test: set QUENRA3_LONG_TESTS=1 to run it";
    ASSERT_TRUE(library_->ok()) << library_->error();
    item_.cache_folder = folder_.WithSeparator();
    item_.cache_base_name = "long";
    // F0 from the host: the analysis is then envelope and aperiodicity only.
    item_.flags = QUENRA3_FLAG_HOST_PITCH;
    item_.frame_pitch = [](int32_t frame) { return frame % 800 >= 700 ? 0 : 5600 + (frame % 400); };
  }

  int CacheFileCount() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder_.path())) count += entry.path().extension() == ".qnra";
    return count;
  }

  static EngineLibrary* library_;
  TempFolder folder_;
  HostItem item_;
};

EngineLibrary* LongRecording::library_ = nullptr;

// The size of the cache file with this suffix in the folder, or -1.
int64_t CacheFileSize(const fs::path& folder, const std::string& suffix) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return static_cast<int64_t>(entry.file_size());
  }
  return -1;
}

// Renders count frames at position; true when every sample is finite and some are not zero.
bool RendersSound(EngineLibrary& library, EngineHandle* handle, const HostItem& item, int32_t position,
                  int32_t count) {
  std::vector<double> out(2 * static_cast<size_t>(count), 0.0);
  library.Synthesize(handle, HostItem::Callbacks(), item.id(), position, count, out.data());
  double energy = 0.0;
  for (double v : out) {
    if (!std::isfinite(v)) return false;
    energy += v * v;
  }
  return energy > 0.0;
}

TEST_F(LongRecording, TenMinutesAt48kHzAnalyseAndRenderWithinTheAddressSpace) {
  constexpr int32_t kRate = 48000;
  constexpr int64_t kSamples = int64_t{10} * 60 * kRate;
  constexpr int32_t kFrames = 120000;
  constexpr int64_t kRowBytes = 1025 * 8;  // FFT size 2048 at 48000 Hz
  const fs::path path = folder_.File("ten_minutes.wav");
  ASSERT_TRUE(WriteLongWave(path, kRate, kSamples, 16));
  item_.frame_count = kFrames;  // every frame answers the neutral default record

  const auto start = std::chrono::steady_clock::now();
  EngineHandle* handle = library_->OpenWaveFile(path.string().c_str(), HostItem::Callbacks(), item_.id());
  const auto analysed = std::chrono::steady_clock::now();
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(item_.progress.empty());
  EXPECT_EQ(CacheFileSize(folder_.path(), "_st.qnra"), 20);
  EXPECT_EQ(CacheFileSize(folder_.path(), "_f0.qnra"), int64_t{kFrames} * 8);
  EXPECT_EQ(CacheFileSize(folder_.path(), "_sp.qnra"), int64_t{kFrames} * kRowBytes);
  EXPECT_EQ(CacheFileSize(folder_.path(), "_ap.qnra"), int64_t{kFrames} * kRowBytes);

  // The start, a page in the middle, the last page, and a request running past the end.
  for (const int32_t position : {0, 5 * 60 * kRate + 777, static_cast<int32_t>(kSamples) - 3 * kRate}) {
    EXPECT_TRUE(RendersSound(*library_, handle, item_, position, 4096)) << "position " << position;
  }
  FrameParameters parameters{};
  library_->SynthesizeW(handle, HostItem::Callbacks(), item_.id(), static_cast<int32_t>(kSamples) - 100, &parameters);
  EXPECT_EQ(parameters.fft_size, 2048);
  library_->CloseWaveFile(handle);

  // A second opening uses the cache set.
  item_.progress.clear();
  handle = library_->OpenWaveFile(path.string().c_str(), HostItem::Callbacks(), item_.id());
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(item_.progress.empty());
  EXPECT_TRUE(RendersSound(*library_, handle, item_, 9 * 60 * kRate, 4096));
  library_->CloseWaveFile(handle);

  const double seconds = std::chrono::duration<double>(analysed - start).count();
  const int64_t peak = PeakMemoryBytes();
  RecordProperty("analysis_seconds", std::to_string(seconds));
  RecordProperty("peak_memory_bytes", std::to_string(peak));
  std::printf("ten minutes at 48000 Hz: analysed in %.1f s, peak memory %.1f MiB\n", seconds,
              static_cast<double>(peak) / (1 << 20));
}

TEST_F(LongRecording, RecordingTooLongForA32BitAddressSpaceGivesNull) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "only a 32-bit address space is too small for this recording";
  // 250 million 8-bit samples at 48000 Hz (87 minutes): a 250 MB file whose samples need 2 GB
  // as doubles, beside the 250 MB read buffer, more than a 32-bit process can hold.
  constexpr int32_t kRate = 48000;
  constexpr int64_t kSamples = 250000000;
  const fs::path path = folder_.File("too_long.wav");
  ASSERT_TRUE(WriteLongWave(path, kRate, kSamples, 8));
  item_.frame_count = static_cast<int32_t>(kSamples * 200 / kRate);

  const auto start = std::chrono::steady_clock::now();
  EngineHandle* handle = library_->OpenWaveFile(path.string().c_str(), HostItem::Callbacks(), item_.id());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(handle, nullptr);
  if (handle != nullptr) library_->CloseWaveFile(handle);
  EXPECT_EQ(CacheFileCount(), 0) << "a failed analysis left cache files";
  RecordProperty("failure_seconds", std::to_string(seconds));
  RecordProperty("peak_memory_bytes", std::to_string(PeakMemoryBytes()));
  std::printf("too long recording: null after %.1f s, peak memory %.1f MiB\n", seconds,
              static_cast<double>(PeakMemoryBytes()) / (1 << 20));

  // The library is still usable afterwards: a short recording opens.
  const fs::path short_path = folder_.File("short.wav");
  ASSERT_TRUE(WriteLongWave(short_path, 16000, 16000, 16));
  item_.frame_count = 200;
  handle = library_->OpenWaveFile(short_path.string().c_str(), HostItem::Callbacks(), item_.id());
  EXPECT_NE(handle, nullptr);
  if (handle != nullptr) library_->CloseWaveFile(handle);
}

}  // namespace
}  // namespace quenra3::testing
