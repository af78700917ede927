// Long sessions through the loaded engine library: a thousand open, render, close cycles on
// one recording (opened from its cache set) leave the process's memory and open file handles
// where they were.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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

constexpr int32_t kSampleRate = 16000;
constexpr double kSeconds = 6.0;        // 1200 frames: rendering crosses a page boundary
constexpr int32_t kFrames = 1200;
constexpr int kWarmUpCycles = 50;
constexpr int kCycles = 1000;
constexpr int64_t kAllowedGrowthBytes = 8 << 20;  // generous: a leak of one row per cycle exceeds it

// AddressSanitizer keeps freed memory in quarantine, so resident memory grows without a leak;
// there its own leak check at exit takes the place of the bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryTellsLeaks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentMemoryTellsLeaks = false;
#else
constexpr bool kResidentMemoryTellsLeaks = true;
#endif
#else
constexpr bool kResidentMemoryTellsLeaks = true;
#endif

// Resident memory of this process in bytes, or -1 when it cannot be measured.
int64_t ResidentBytes() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return -1;
  return static_cast<int64_t>(counters.WorkingSetSize);
#else
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      int64_t kib = -1;
      status >> kib;
      return kib < 0 ? -1 : kib * 1024;
    }
    std::getline(status, key);
  }
  return -1;
#endif
}

// Open file descriptors of this process, or -1 when they cannot be counted.
int64_t OpenFileHandles() {
#if defined(_WIN32)
  return -1;
#else
  std::error_code error;
  int64_t count = 0;
  for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) ++count;
  return error ? -1 : count;
#endif
}

class ResourceCycles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { library_ = new EngineLibrary(EngineLibraryPath()); }
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(library_->ok()) << library_->error();
    path_ = folder_.File("cycle.wav").string();
    WriteMonoWave(path_, kSampleRate, VoicedSignal(kSampleRate, kSeconds, 160.0));
    item_.SetNeutralFrames(kFrames);
    item_.flags = QUENRA3_FLAG_HOST_PITCH;
    item_.frame_pitch = [](int32_t frame) { return frame % 7 == 0 ? 0 : 6300; };
    item_.cache_folder = folder_.WithSeparator();
    item_.cache_base_name = "cycle";
    // Analyse once: every cycle below opens from the cache set.
    EngineHandle* handle = Open();
    ASSERT_NE(handle, nullptr);
    library_->CloseWaveFile(handle);
    ASSERT_FALSE(item_.progress.empty());
    item_.progress.clear();
  }

  EngineHandle* Open() { return library_->OpenWaveFile(path_.c_str(), HostItem::Callbacks(), item_.id()); }

  // One cycle: open, render a request across the page boundary at frame 1000, one contiguous
  // request, one frame's parameters, close. False when a step did not do its work.
  bool Cycle(int index) {
    EngineHandle* handle = Open();
    if (handle == nullptr) return false;
    const int32_t start = (index % 2 == 0) ? 0 : 5 * kSampleRate - 1024;  // page 0, or across into page 1
    std::vector<double> out(2 * 2048, 0.0);
    library_->Synthesize(handle, HostItem::Callbacks(), item_.id(), start, 2048, out.data());
    library_->Synthesize(handle, HostItem::Callbacks(), item_.id(), start + 2048, 2048, out.data());
    FrameParameters parameters{};
    library_->SynthesizeW(handle, HostItem::Callbacks(), item_.id(), 3000 + index, &parameters);
    bool ok = parameters.fft_size > 0 && parameters.spectrum != nullptr;
    double energy = 0.0;
    for (double v : out) {
      ok = ok && std::isfinite(v);
      energy += v * v;
    }
    library_->CloseWaveFile(handle);
    return ok && energy > 0.0;
  }

  static EngineLibrary* library_;
  TempFolder folder_;
  HostItem item_;
  std::string path_;
};

EngineLibrary* ResourceCycles::library_ = nullptr;

TEST_F(ResourceCycles, ThousandOpenRenderCloseCyclesKeepMemoryAndFileHandlesFlat) {
  for (int i = 0; i < kWarmUpCycles; ++i) ASSERT_TRUE(Cycle(i)) << "warm-up cycle " << i;
  const int64_t memory_before = ResidentBytes();
  const int64_t handles_before = OpenFileHandles();

  for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(Cycle(i)) << "cycle " << i;

  const int64_t memory_after = ResidentBytes();
  const int64_t handles_after = OpenFileHandles();
  EXPECT_TRUE(item_.progress.empty()) << "an opening analysed again instead of using the cache set";
  RecordProperty("resident_bytes_before", std::to_string(memory_before));
  RecordProperty("resident_bytes_after", std::to_string(memory_after));
  RecordProperty("open_handles_before", std::to_string(handles_before));
  RecordProperty("open_handles_after", std::to_string(handles_after));
  if (kResidentMemoryTellsLeaks && memory_before >= 0 && memory_after >= 0) {
    EXPECT_LE(memory_after - memory_before, kAllowedGrowthBytes)
        << "resident memory grew from " << memory_before << " to " << memory_after << " bytes";
  }
  if (handles_before >= 0) EXPECT_EQ(handles_after, handles_before) << "open file handles leaked";
#if !defined(_WIN32)
  EXPECT_GE(memory_before, 0) << "VmRSS not readable";
  EXPECT_GE(handles_before, 0) << "/proc/self/fd not readable";
#endif
}

TEST_F(ResourceCycles, ThousandFailedOpeningsLeakNothing) {
  // Openings that fail at different points: a missing recording without a cache set, a file
  // that is not a wave file, and cache paths that do not fit the path capacity.
  const std::string missing = folder_.File("missing.wav").string();
  const std::string not_wave = folder_.File("text.wav").string();
  std::ofstream(not_wave) << "not a wave file";
  HostItem long_names;
  long_names.cache_folder = folder_.WithSeparator();
  long_names.cache_base_name.assign(255, 'n');
  auto fail_once = [&](int i) {
    const char* path = (i % 3 == 0) ? missing.c_str() : not_wave.c_str();
    const HostItem& host = (i % 3 == 2) ? long_names : item_;
    return library_->OpenWaveFile(i % 3 == 2 ? path_.c_str() : path, HostItem::Callbacks(), host.id()) == nullptr;
  };
  for (int i = 0; i < kWarmUpCycles; ++i) ASSERT_TRUE(fail_once(i));
  const int64_t memory_before = ResidentBytes();
  const int64_t handles_before = OpenFileHandles();
  for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(fail_once(i)) << "opening " << i << " did not fail";
  const int64_t memory_after = ResidentBytes();
  if (kResidentMemoryTellsLeaks && memory_before >= 0 && memory_after >= 0)
    EXPECT_LE(memory_after - memory_before, kAllowedGrowthBytes);
  if (handles_before >= 0) EXPECT_EQ(OpenFileHandles(), handles_before);
  // No failed opening left a cache file: the folder holds the recording's own set only.
  int cache_files = 0;
  for (const auto& entry : fs::directory_iterator(folder_.path())) cache_files += entry.path().extension() == ".qnra";
  EXPECT_EQ(cache_files, 4);
}

}  // namespace
}  // namespace quenra3::testing
