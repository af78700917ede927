// Wave files and recordings made by tests: RIFF/WAVE bytes of every reader format, mono or
// stereo, with raw control over the chunk list for hostile files; synthetic voice-like
// signals; and a temporary folder that removes itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quenra3::testing {

struct WaveFormat {
  uint16_t format_tag = 1;  // 1 integer PCM, 3 IEEE float
  uint16_t channels = 1;
  int32_t sample_rate = 44100;
  uint16_t bits = 16;
};

// One chunk of a RIFF list. declared_size replaces the size written in the header (to make a
// chunk lie about its length); a pad byte follows odd-sized content unless pad is false.
struct WaveChunk {
  std::string id;  // four characters
  std::vector<uint8_t> content;
  std::optional<uint32_t> declared_size;
  bool pad = true;
};

// Little-endian appenders.
void PutLe16(std::vector<uint8_t>& bytes, uint16_t value);
void PutLe24(std::vector<uint8_t>& bytes, uint32_t value);
void PutLe32(std::vector<uint8_t>& bytes, uint32_t value);
void PutFloat32(std::vector<uint8_t>& bytes, float value);
void PutFloat64(std::vector<uint8_t>& bytes, double value);

// The 16 fields of a "fmt " chunk (block alignment and byte rate from the format).
std::vector<uint8_t> FmtContent(const WaveFormat& format);
WaveChunk FmtChunk(const WaveFormat& format);
WaveChunk DataChunk(std::vector<uint8_t> content);

// Samples in -1 .. 1 (interleaved when stereo) encoded in the format: integers rounded and
// clamped to their range, 8-bit offset by 128.
std::vector<uint8_t> EncodeSamples(const WaveFormat& format, std::span<const double> interleaved);

// "RIFF" size "WAVE" followed by the chunks; riff_id and wave_id may be replaced for tests.
std::vector<uint8_t> BuildRiff(std::span<const WaveChunk> chunks, const std::string& riff_id = "RIFF",
                               const std::string& wave_id = "WAVE");

// A canonical file: "fmt " then "data" holding the encoded samples.
std::vector<uint8_t> MakeWave(const WaveFormat& format, std::span<const double> interleaved);

void WriteBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);
std::vector<uint8_t> ReadBytes(const std::filesystem::path& path);
// Writes a canonical mono 16-bit file of the samples.
void WriteMonoWave(const std::filesystem::path& path, int32_t sample_rate, std::span<const double> samples);

// A voice-like test recording: a pulse train of f0_hz (0 = white noise only) through two
// resonances (700 Hz and 1200 Hz, clamped below Nyquist), plus a little deterministic noise,
// peak near 0.5.
std::vector<double> VoicedSignal(int32_t sample_rate, double seconds, double f0_hz);
// A sine of amplitude 0.5.
std::vector<double> SineSignal(int32_t sample_rate, double seconds, double frequency_hz);

// A fresh folder under the system temporary folder, removed with its content at destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder with a trailing separator, as a host gives it to the engine.
  std::string WithSeparator() const;
  std::filesystem::path File(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quenra3::testing
