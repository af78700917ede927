// A whole host session driven by the fuzzer: a short recording made from the input, a host
// whose every answer is fuzzed, OpenWaveFile, a sequence of Synthesize and SynthesizeW calls,
// CloseWaveFile; then, when the first opening succeeded, a second opening that must find the
// cache set the first one wrote, and more calls on it. Rendered samples must be finite and no
// call may write past its buffers. The cache files are removed after every input, so the
// next input analyses afresh.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_host.h"
#include "fuzz_input.h"
#include "host_item.h"
#include "quenra3/quenra3.h"

namespace {

using quenra3_fuzz::FuzzInput;

constexpr int32_t kRates[] = {8000, 11025, 16000, 22050, 44100};

void PutLe(std::vector<uint8_t>& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// A mono 16-bit recording: a tone with a fuzzed frequency and level, with noise, optionally
// gated on and off every gate_ms so that it holds silent stretches. Mostly up to 0.3 s; one
// input in eight up to 1 s, so that the estimators see longer voiced and unvoiced runs.
std::vector<uint8_t> MakeRecording(FuzzInput& in, int32_t& rate, int32_t& samples) {
  rate = kRates[in.Int(0, 4)];
  const bool longer = in.Int(0, 7) == 0;
  samples = in.Int(0, longer ? rate : rate * 3 / 10);
  const double f = 60.0 + in.Int(0, 900);
  const double level = in.Int(0, 32767);
  const double noise = in.Int(0, 2000);
  const int32_t gate_ms = in.Int(0, 3) == 0 ? in.Int(5, 400) : 0;
  std::vector<uint8_t> b;
  const uint32_t data_bytes = static_cast<uint32_t>(samples) * 2;
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  PutLe(b, 36 + data_bytes, 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLe(b, 16, 4);
  PutLe(b, 1, 2);
  PutLe(b, 1, 2);
  PutLe(b, static_cast<uint32_t>(rate), 4);
  PutLe(b, static_cast<uint32_t>(rate) * 2, 4);
  PutLe(b, 2, 2);
  PutLe(b, 16, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  PutLe(b, data_bytes, 4);
  const int64_t gate = static_cast<int64_t>(gate_ms) * rate / 1000;
  uint32_t lcg = 12345;
  for (int32_t i = 0; i < samples; ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    const double n = (static_cast<double>(lcg >> 8) / 16777216.0 - 0.5) * noise;
    const bool on = gate == 0 || (i / gate) % 2 == 0;
    double v = on ? level * std::sin(2.0 * M_PI * f * i / rate) + n : 0.0;
    v = v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
    PutLe(b, static_cast<uint32_t>(static_cast<int32_t>(v)), 2);
  }
  return b;
}

void CheckProgress(const quenra_host::HostItem& item) {
  for (int32_t p : item.progress)
    if (p < 0 || p > 100) {
      std::fprintf(stderr, "progress %d out of range\n", p);
      std::abort();
    }
}

// Removes every cache file in the fuzzing folder.
void RemoveCacheFiles() {
  namespace fs = std::filesystem;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(quenra3_fuzz::FuzzFolder(), error))
    if (entry.path().extension() == ".qnra") fs::remove(entry.path(), error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  int32_t rate = 0, samples = 0;
  const std::vector<uint8_t> wave = MakeRecording(in, rate, samples);
  const std::string path = quenra3_fuzz::FuzzFolder() + "session.wav";
  if (!quenra3_fuzz::WriteFile(path, wave.data(), wave.size())) return 0;

  quenra_host::HostItem item;
  quenra3_fuzz::ConfigureHost(in, item, static_cast<int32_t>(samples * 200.0 / rate), rate);
  EngineHandle* handle = OpenWaveFile(path.c_str(), quenra_host::HostItem::Callbacks(), item.id());
  CheckProgress(item);
  if (handle != nullptr) {
    quenra3_fuzz::DriveHandle(in, handle, item, true);
    CloseWaveFile(handle);
    // The set the first opening wrote is trusted: the second opening analyses nothing.
    const size_t reports = item.progress.size();
    const size_t pitch_queries = item.frame_pitch_queries.size();
    handle = OpenWaveFile(path.c_str(), quenra_host::HostItem::Callbacks(), item.id());
    if (handle == nullptr) Fail("the cache set of a successful opening did not open again");
    if (item.progress.size() != reports || item.frame_pitch_queries.size() != pitch_queries)
      Fail("a second opening analysed again");
    quenra3_fuzz::DriveHandle(in, handle, item, true);
    CloseWaveFile(handle);
  }
  RemoveCacheFiles();
  return 0;
}
