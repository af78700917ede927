// Opening a recording whose four cache files hold the fuzzer's bytes. The source file is not a
// wave file, so a set that is not trusted makes OpenWaveFile fail instead of analysing; a set
// that is trusted is rendered from.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cache_files.h"
#include "fuzz_host.h"
#include "fuzz_input.h"
#include "host_item.h"
#include "quenra3/quenra3.h"

namespace {

using quenra3_fuzz::FuzzInput;

std::vector<uint8_t> StateRecord(FuzzInput& in) {
  constexpr int32_t kSizes[] = {512, 1024, 2048, 4096, 0, -2048, 3000, 1 << 30};
  const double period = in.Int(0, 9) == 0 ? in.Double() : 5.0;
  const int32_t rate = in.Int(0, 7) == 0 ? in.Take<int32_t>() : 16000;
  const int32_t frames = in.Int(0, 7) == 0 ? in.Take<int32_t>() : in.Int(0, 1200);
  const int32_t fft = kSizes[in.Int(0, 15) % 8 < 4 ? in.Int(0, 3) : in.Int(0, 7)];
  std::vector<uint8_t> b(20);
  std::memcpy(b.data(), &period, 8);
  std::memcpy(b.data() + 8, &rate, 4);
  std::memcpy(b.data() + 12, &frames, 4);
  std::memcpy(b.data() + 16, &fft, 4);
  if (in.Int(0, 9) == 0) b.resize(static_cast<size_t>(in.Int(0, 24)), 0);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const std::string folder = quenra3_fuzz::FuzzFolder();
  const std::string source = folder + "not-a-wave.bin";
  const char text[] = "this recording is not a wave file";
  if (!quenra3_fuzz::WriteFile(source, text, sizeof(text))) return 0;
  const uint32_t fingerprint = quenra3::ComputeSourceFingerprint(source.c_str());

  quenra_host::HostItem item;
  quenra3_fuzz::ConfigureHost(in, item, 1000, 16000);
  item.raw_cache_base_name.clear();
  item.cache_base_name = "c";
  char stem[64];
  std::snprintf(stem, sizeof(stem), "c_%08x_", fingerprint);
  const std::string base = folder + stem;

  const std::vector<uint8_t> st = StateRecord(in);
  quenra3_fuzz::WriteFile(base + "st.qnra", st.data(), st.size());
  const char* names[] = {"f0.qnra", "sp.qnra", "ap.qnra"};
  for (const char* name : names) {
    const size_t length = in.Take<uint16_t>() % 4096;
    std::vector<uint8_t> bytes = in.Bytes(length);
    // Rows of plausible doubles are more interesting than raw bytes: repeat the bytes read.
    const size_t wanted = in.Take<uint32_t>() % (1 << 22);
    std::vector<uint8_t> body(wanted);
    for (size_t i = 0; i < wanted; ++i) body[i] = bytes.empty() ? 0 : bytes[i % bytes.size()];
    quenra3_fuzz::WriteFile(base + name, body.data(), body.size());
  }

  EngineHandle* handle = OpenWaveFile(source.c_str(), quenra_host::HostItem::Callbacks(), item.id());
  if (handle != nullptr) {
    quenra3_fuzz::DriveHandle(in, handle, item, false);
    CloseWaveFile(handle);
  }
  for (const char* name : {"st.qnra", "f0.qnra", "sp.qnra", "ap.qnra"}) std::remove((base + name).c_str());
  return 0;
}
