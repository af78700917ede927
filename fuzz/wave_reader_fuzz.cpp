// ReadWaveFile on arbitrary bytes: the sizing call and a reading call must agree and read only
// what the file holds.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/wave_reader.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = quenra3_fuzz::FuzzFolder() + "input.wav";
  if (!quenra3_fuzz::WriteFile(path, data, size)) return 0;
  int32_t rate = -1, frames = -1;
  const auto none = quenra3::ReadWaveFile(path.c_str(), &rate, &frames, quenra3::kWaveSizingRequest);
  if (!none.empty()) std::abort();
  if (frames < 0 || rate < 0 || (frames > 0 && rate == 0)) std::abort();
  // A frame needs at least one byte: more frames than bytes would mean a header was believed.
  if (static_cast<size_t>(frames) > size) std::abort();
  int32_t rate2 = -1, frames2 = -1;
  const auto samples = quenra3::ReadWaveFile(path.c_str(), &rate2, &frames2, frames > 0 ? frames : 1);
  if (frames > 0 && (rate2 != rate || frames2 != frames || samples.size() != static_cast<size_t>(frames)))
    std::abort();
  return 0;
}
