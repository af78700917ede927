/*
 * Turns a RIFF/WAVE file into mono doubles in two stages. The layout stage walks the chunk
 * headers, collects what it finds in a WaveLayout and accepts or rejects it as a whole; the
 * conversion stage reads one block of raw bytes and scales and mixes it frame by frame.
 * ReadWaveFile drives both, and a sizing request ends after the first. No frame is read before the
 * layout is accepted, because the divisions by the frame size and the choice of scale rely on a
 * supported format.
 */
#include "engine/wave_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <limits>

namespace quenra3 {

namespace {

constexpr uint64_t kRiffHeaderBytes = 12;
constexpr uint64_t kChunkHeaderBytes = 8;
// Longer "fmt " chunks are accepted too; the bytes after these 16 are skipped.
constexpr uint32_t kFmtFieldBytes = 16;
// RIFF offsets are 32-bit: a chunk list reaching beyond them is malformed.
constexpr uint64_t kMaxRiffOffset = std::numeric_limits<uint32_t>::max();

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) { return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// A 24-bit sample placed in the upper three bytes of a 32-bit word (low byte zero), so it
// shares the 32-bit scale.
int32_t Signed24InTopBytes(const uint8_t* p) {
  // The top bit of p[2] becomes the sign bit, so no separate sign extension is needed. Bytes FF FF
  // FF give 0xFFFFFF00, which is -256, and -256 / 2^31 is one 24-bit step below zero.
  const uint32_t word = (static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                        (static_cast<uint32_t>(p[2]) << 24);
  return static_cast<int32_t>(word);
}

// One channel's value before mixing, in the units of the format's scale below.
double RawSampleValue(const uint8_t* p, uint16_t format_tag, uint16_t bits) {
  // Callers have checked the format, so a float that is not 32 bits wide is 64 bits wide, and the
  // default case below is 32-bit PCM.
  if (format_tag == kWaveFormatFloat) {
    if (bits == 32) return static_cast<double>(std::bit_cast<float>(Le32(p)));
    return std::bit_cast<double>(Le64(p));
  }
  switch (bits) {
    // Unsigned, with silence at 128; MixFrame removes that offset.
    case 8: return static_cast<double>(p[0]);
    case 16: return static_cast<double>(static_cast<int16_t>(Le16(p)));
    case 24: return static_cast<double>(Signed24InTopBytes(p));
    default: return static_cast<double>(static_cast<int32_t>(Le32(p)));
  }
}

// Mono value of one frame from its one or two channel values.
double MixFrame(double left, double right, uint16_t format_tag, uint16_t bits, bool stereo) {
  // Floats are not clamped, so a file with values beyond 1 yields results beyond 1.
  if (format_tag == kWaveFormatFloat) return stereo ? (left + right) * 0.5 : left;
  switch (bits) {
    // Stereo takes sum, offset and average in one step: 255 and 129 give (384 - 256) / 256 = 0.5.
    // The 16-bit and wider cases likewise double the mono divisor, so 16384 and 0 give 0.25.
    case 8: return stereo ? (left + right - 256.0) / 256.0 : (left - 128.0) / 128.0;
    case 16: return stereo ? (left + right) / 65536.0 : left / 32768.0;
    default: return stereo ? (left + right) / 4294967296.0 : left / 2147483648.0;  // 24 and 32 bits
  }
}

// The zero defaults mean "not found". A "data" chunk that comes with no "fmt " chunk before it
// leaves format_tag at 0, which AcceptLayout rejects.
struct WaveLayout {
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  int32_t sample_rate = 0;
  uint16_t bits = 0;
  uint64_t data_offset = 0;
  uint64_t data_bytes = 0;  // bounded by the bytes the file holds after data_offset
  int32_t frames = 0;

  // Can be 0 until the format has been accepted, so it must not be used as a divisor earlier.
  // 24-bit stereo gives 6.
  uint32_t FrameBytes() const { return static_cast<uint32_t>(bits / 8) * channels; }
};

uint64_t FileSize(std::ifstream& file) {
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  // A failed tellg returns -1, which is reported as an empty file.
  return end > 0 ? static_cast<uint64_t>(end) : 0;
}

bool ReadAt(std::ifstream& file, uint64_t offset, uint8_t* buffer, size_t count) {
  // An earlier short read leaves the stream in a failed state, in which the seek would fail as
  // well.
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  if (!file) return false;
  file.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(count));
  return static_cast<size_t>(file.gcount()) == count;
}

bool ParseFmtChunk(std::ifstream& file, uint64_t offset, uint32_t size, uint64_t file_size, WaveLayout& layout) {
  // offset is the position of the chunk header, not of its content. Both the declared size and the
  // real file length must cover the 16 bytes.
  if (size < kFmtFieldBytes || offset + kChunkHeaderBytes + kFmtFieldBytes > file_size) return false;
  std::array<uint8_t, kFmtFieldBytes> fields{};
  if (!ReadAt(file, offset + kChunkHeaderBytes, fields.data(), fields.size())) return false;
  layout.format_tag = Le16(&fields[0]);
  layout.channels = Le16(&fields[2]);
  // A rate above 2^31 - 1 turns negative here and is rejected by AcceptLayout.
  layout.sample_rate = static_cast<int32_t>(Le32(&fields[4]));
  // Bytes 8 to 13 are not used: the frame size is computed from the bits and channels alone.
  layout.bits = Le16(&fields[14]);
  return true;
}

// Walks the chunk list up to the "data" chunk. False when a chunk header cannot be read
// completely (no "data" chunk), a "fmt " chunk is short, or an offset leaves the RIFF range.
bool WalkChunks(std::ifstream& file, uint64_t file_size, WaveLayout& layout) {
  uint64_t offset = kRiffHeaderBytes;
  for (;;) {
    if (offset + kChunkHeaderBytes > file_size) return false;
    std::array<uint8_t, kChunkHeaderBytes> header{};
    if (!ReadAt(file, offset, header.data(), header.size())) return false;
    const uint32_t size = Le32(&header[4]);
    if (std::memcmp(header.data(), "data", 4) == 0) {
      layout.data_offset = offset + kChunkHeaderBytes;
      // The check at the top of the loop keeps data_offset within the file, so the subtraction
      // cannot wrap. A chunk claiming 1000 bytes with 400 left gives 400.
      layout.data_bytes = std::min<uint64_t>(size, file_size - layout.data_offset);
      return true;
    }
    if (std::memcmp(header.data(), "fmt ", 4) == 0 && !ParseFmtChunk(file, offset, size, file_size, layout))
      return false;
    // Chunks start at even offsets, so an odd size is followed by a pad byte: size 5 advances 8 +
    // 5 + 1 = 14. The sum is 64-bit and the offset grows by at least 8 a turn, so the walk ends.
    offset += kChunkHeaderBytes + size + (size & 1u);
    if (offset > kMaxRiffOffset) return false;
  }
}

bool AcceptLayout(WaveLayout& layout) {
  // Must come first: it ensures that FrameBytes below is not 0.
  if (!IsSupportedWaveFormat(layout.format_tag, layout.bits, layout.channels)) return false;
  if (layout.sample_rate <= 0 || layout.data_bytes == 0 || layout.data_offset == 0) return false;
  // An incomplete last frame is dropped: 10 bytes of 16-bit stereo make 2 frames. Data shorter
  // than one frame is accepted with 0 frames.
  const uint64_t frames = layout.data_bytes / layout.FrameBytes();
  if (frames > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  layout.frames = static_cast<int32_t>(frames);
  return true;
}

bool ReadLayout(std::ifstream& file, WaveLayout& layout) {
  const uint64_t file_size = FileSize(file);
  std::array<uint8_t, kRiffHeaderBytes> riff{};
  if (file_size < kRiffHeaderBytes || !ReadAt(file, 0, riff.data(), riff.size())) return false;
  if (std::memcmp(&riff[0], "RIFF", 4) != 0 || std::memcmp(&riff[8], "WAVE", 4) != 0) return false;
  return WalkChunks(file, file_size, layout) && AcceptLayout(layout);
}

// Reads up to frames frames from the data chunk; returns the samples actually read.
std::vector<double> ReadFrames(std::ifstream& file, const WaveLayout& layout, int32_t frames) {
  const size_t frame_bytes = layout.FrameBytes();
  // frames must not exceed layout.frames, which keeps this allocation within the size of the file.
  std::vector<uint8_t> raw(static_cast<size_t>(frames) * frame_bytes);
  file.clear();
  file.seekg(static_cast<std::streamoff>(layout.data_offset), std::ios::beg);
  if (!file) return {};
  file.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  // Counts whole frames only, so a read that ends early still yields the frames before the break.
  const auto got = static_cast<int32_t>(static_cast<size_t>(file.gcount()) / frame_bytes);
  std::vector<double> samples(static_cast<size_t>(got));
  ConvertSamples(samples, raw, layout.format_tag, layout.bits, layout.channels, got);
  return samples;
}

}  // namespace

bool IsSupportedWaveFormat(uint16_t format_tag, uint16_t bits, uint16_t channels) {
  if (channels != 1 && channels != 2) return false;
  if (format_tag == kWaveFormatPcm) return bits == 8 || bits == 16 || bits == 24 || bits == 32;
  if (format_tag == kWaveFormatFloat) return bits == 32 || bits == 64;
  return false;
}

void ConvertSamples(std::span<double> out, std::span<const uint8_t> raw, uint16_t format_tag, uint16_t bits,
                    uint16_t channels, int32_t frame_count) {
  if (!IsSupportedWaveFormat(format_tag, bits, channels) || frame_count <= 0) return;
  const size_t sample_bytes = bits / 8;
  const size_t frame_bytes = sample_bytes * channels;
  // The smallest of the three limits wins, so neither span is overrun whatever frame_count says.
  const size_t frames = std::min({static_cast<size_t>(frame_count), out.size(), raw.size() / frame_bytes});
  const bool stereo = channels == 2;
  for (size_t i = 0; i < frames; ++i) {
    const uint8_t* frame = raw.data() + i * frame_bytes;
    const double left = RawSampleValue(frame, format_tag, bits);
    const double right = stereo ? RawSampleValue(frame + sample_bytes, format_tag, bits) : 0.0;
    out[i] = MixFrame(left, right, format_tag, bits, stereo);
  }
}

std::vector<double> ReadWaveFile(const char* path, int32_t* sample_rate, int32_t* frame_count, int32_t request) {
  if (sample_rate != nullptr) *sample_rate = 0;
  if (frame_count != nullptr) *frame_count = 0;
  if (path == nullptr || request < kWaveSizingRequest) return {};
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  WaveLayout layout;
  if (!ReadLayout(file, layout)) return {};
  if (request == kWaveSizingRequest) {
    if (sample_rate != nullptr) *sample_rate = layout.sample_rate;
    if (frame_count != nullptr) *frame_count = layout.frames;
    return {};
  }
  // A request beyond the end is cut to the frames present, which also bounds the buffer in
  // ReadFrames.
  const int32_t wanted = request == kWaveReadAll ? layout.frames : std::min(request, layout.frames);
  std::vector<double> samples = ReadFrames(file, layout, wanted);
  // The outputs are still 0 here, so a read that yields nothing looks like a rejection to the
  // caller.
  if (samples.empty()) return {};
  if (sample_rate != nullptr) *sample_rate = layout.sample_rate;
  if (frame_count != nullptr) *frame_count = static_cast<int32_t>(samples.size());
  return samples;
}

}  // namespace quenra3
