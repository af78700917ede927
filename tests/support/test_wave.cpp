/*
 * Turns double samples into WAVE bytes, synthesizes signals for tests to record, and provides
 * scratch folders for the files. Samples go through EncodeSamples into a data chunk, BuildRiff
 * joins it with the fmt chunk behind the RIFF header, and WriteBytes stores the result. Chunks are
 * plain values until BuildRiff runs, so a caller can alter one in between.
 */
#include "test_wave.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <system_error>

#include <unistd.h>

namespace quenra3::testing {

void PutLe16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// Drops the top byte. A negative sample cast to uint32_t keeps its two's complement form in the
// lower three: -2 arrives as 0xFFFFFFFE and is stored as FE FF FF.
void PutLe24(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int b = 0; b < 3; ++b) bytes.push_back(static_cast<uint8_t>((value >> (8 * b)) & 0xFF));
}

void PutLe32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>((value >> (8 * b)) & 0xFF));
}

void PutFloat32(std::vector<uint8_t>& bytes, float value) { PutLe32(bytes, std::bit_cast<uint32_t>(value)); }

void PutFloat64(std::vector<uint8_t>& bytes, double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  PutLe32(bytes, static_cast<uint32_t>(bits & 0xFFFFFFFFu));
  PutLe32(bytes, static_cast<uint32_t>(bits >> 32));
}

std::vector<uint8_t> FmtContent(const WaveFormat& format) {
  std::vector<uint8_t> bytes;
  // Bytes of one sample across the channels: stereo at 24 bits gives 2 * 3 = 6, hence a byte rate
  // of 264600 at 44100 Hz.
  const uint16_t block_align = static_cast<uint16_t>(format.channels * (format.bits / 8));
  PutLe16(bytes, format.format_tag);
  PutLe16(bytes, format.channels);
  PutLe32(bytes, static_cast<uint32_t>(format.sample_rate));
  PutLe32(bytes, static_cast<uint32_t>(format.sample_rate) * block_align);
  PutLe16(bytes, block_align);
  PutLe16(bytes, format.bits);
  return bytes;
}

WaveChunk FmtChunk(const WaveFormat& format) { return WaveChunk{"fmt ", FmtContent(format), std::nullopt, true}; }

WaveChunk DataChunk(std::vector<uint8_t> content) { return WaveChunk{"data", std::move(content), std::nullopt, true}; }

namespace {

// Rounds first and clamps after, since positive full scale has no integer code: 1.0 * 32768
// becomes 32767, while -1.0 reaches -32768 exactly. The scaled value must fit in 64 bits before
// the clamp can act.
int64_t RoundClamped(double value, double scale, int64_t low, int64_t high) {
  const auto rounded = static_cast<int64_t>(std::llround(value * scale));
  return std::clamp(rounded, low, high);
}

void PutSample(std::vector<uint8_t>& bytes, const WaveFormat& format, double value) {
  // Float samples are stored without a clamp, so values beyond 1 survive. A width other than 32 is
  // written as eight bytes.
  if (format.format_tag == 3) {
    if (format.bits == 32) PutFloat32(bytes, static_cast<float>(value));
    else PutFloat64(bytes, value);
    return;
  }
  switch (format.bits) {
    // Eight-bit WAVE samples are unsigned: 0.0 becomes 128, -1.0 becomes 0, and 1.0, clamped to
    // 127, becomes 255.
    case 8: bytes.push_back(static_cast<uint8_t>(RoundClamped(value, 128.0, -128, 127) + 128)); break;
    case 16: PutLe16(bytes, static_cast<uint16_t>(RoundClamped(value, 32768.0, -32768, 32767))); break;
    case 24: PutLe24(bytes, static_cast<uint32_t>(RoundClamped(value, 8388608.0, -8388608, 8388607))); break;
    default:
      PutLe32(bytes, static_cast<uint32_t>(RoundClamped(value, 2147483648.0, INT32_MIN, INT32_MAX)));
      break;
  }
}

}  // namespace

std::vector<uint8_t> EncodeSamples(const WaveFormat& format, std::span<const double> interleaved) {
  std::vector<uint8_t> bytes;
  bytes.reserve(interleaved.size() * (format.bits / 8));
  for (double value : interleaved) PutSample(bytes, format, value);
  return bytes;
}

// The RIFF size counts wave_id and the chunks but not the eight bytes before them. A canonical
// mono 16-bit file of 100 samples has a body of 4 + (8 + 16) + (8 + 200) = 236 bytes.
std::vector<uint8_t> BuildRiff(std::span<const WaveChunk> chunks, const std::string& riff_id,
                               const std::string& wave_id) {
  std::vector<uint8_t> body(wave_id.begin(), wave_id.end());
  for (const WaveChunk& chunk : chunks) {
    body.insert(body.end(), chunk.id.begin(), chunk.id.end());
    // A declared size changes this header field alone; the content is still written in full.
    PutLe32(body, chunk.declared_size.value_or(static_cast<uint32_t>(chunk.content.size())));
    body.insert(body.end(), chunk.content.begin(), chunk.content.end());
    // The pad byte is missing from the chunk's own size but counted in the RIFF size: three bytes
    // of content declare 3 and occupy 4.
    if (chunk.pad && chunk.content.size() % 2 == 1) body.push_back(0);
  }
  std::vector<uint8_t> bytes(riff_id.begin(), riff_id.end());
  PutLe32(bytes, static_cast<uint32_t>(body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

std::vector<uint8_t> MakeWave(const WaveFormat& format, std::span<const double> interleaved) {
  const WaveChunk chunks[] = {FmtChunk(format), DataChunk(EncodeSamples(format, interleaved))};
  return BuildRiff(chunks);
}

void WriteBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, just like an empty file, so a test comparing
// two files must also check that there are bytes.
std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteMonoWave(const std::filesystem::path& path, int32_t sample_rate, std::span<const double> samples) {
  WaveFormat format;
  format.sample_rate = sample_rate;
  WriteBytes(path, MakeWave(format, samples));
}

namespace {

// Two-pole resonator coefficients for a centre frequency and bandwidth.
struct Resonator {
  double a1 = 0.0, a2 = 0.0, y1 = 0.0, y2 = 0.0;
  Resonator(double frequency, double bandwidth, double fs) {
    // The pole radius is below 1 for a positive bandwidth, so the ringing dies away, faster for a
    // wider band. The gain is left uncorrected because VoicedSignal scales by the peak at the end.
    const double r = std::exp(-std::numbers::pi * bandwidth / fs);
    a1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * frequency / fs);
    a2 = -r * r;
  }
  double Step(double x) {
    const double y = x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

}  // namespace

std::vector<double> VoicedSignal(int32_t sample_rate, double seconds, double f0_hz) {
  const auto n = static_cast<size_t>(seconds * sample_rate);
  const double fs = sample_rate;
  // Keeps the resonances below half the sample rate. At 2000 Hz the limit is 900 Hz, so the second
  // resonance moves down to 900 while the first stays at 700.
  const double nyquist_guard = 0.45 * fs;
  Resonator first(std::min(700.0, nyquist_guard), 90.0, fs);
  Resonator second(std::min(1200.0, nyquist_guard), 120.0, fs);
  // The fixed seed makes repeated calls with the same arguments return the same samples; tests
  // that compare recorded digests depend on that.
  std::mt19937 generator(12345);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  std::vector<double> signal(n);
  double phase = 0.0;
  double peak = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double excitation = 0.002 * noise(generator);
    if (f0_hz > 0.0) {
      // Phase counts periods. Subtracting 1 instead of resetting to 0 keeps the fraction, so
      // pulses at 16000 Hz and 140 Hz average 114.29 samples apart. The first pulse comes after
      // about one period, not at sample 0.
      phase += f0_hz / fs;
      if (phase >= 1.0) {
        phase -= 1.0;
        excitation += 1.0;
      }
    } else {
      excitation += 0.3 * noise(generator);
    }
    signal[i] = second.Step(first.Step(excitation));
    peak = std::max(peak, std::abs(signal[i]));
  }
  // An empty or silent signal has no peak to divide by and is returned as it is.
  if (peak > 0.0)
    for (double& v : signal) v *= 0.5 / peak;
  return signal;
}

std::vector<double> SineSignal(int32_t sample_rate, double seconds, double frequency_hz) {
  const auto n = static_cast<size_t>(seconds * sample_rate);
  std::vector<double> signal(n);
  for (size_t i = 0; i < n; ++i)
    signal[i] = 0.5 * std::sin(2.0 * std::numbers::pi * frequency_hz * static_cast<double>(i) / sample_rate);
  return signal;
}

TempFolder::TempFolder() {
  static std::atomic<int> counter{0};
  // The process id separates test programs running at once, and the counter separates folders
  // within one process.
  const std::string name =
      "quenra3_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
  path_ = std::filesystem::temp_directory_path() / name;
  std::error_code error;
  // Clears what an earlier process with the same id may have left. Errors are ignored here, but a
  // failure to create the folder throws.
  std::filesystem::remove_all(path_, error);
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code error;
  // Gives the owner access again in case a test took it away from the folder; otherwise the
  // removal could fail. The error_code overloads report failure without throwing a
  // filesystem_error out of the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
  std::filesystem::remove_all(path_, error);
}

std::string TempFolder::WithSeparator() const {
  std::string text = path_.string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

}  // namespace quenra3::testing
