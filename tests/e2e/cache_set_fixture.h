// Cache sets written byte by byte by tests, independently of the engine's own writers: the
// 20-byte "_st" record, one double per frame in "_f0", rows of fft_size / 2 + 1 doubles in
// "_sp" and "_ap", all little-endian. Row values encode their frame and bin so that a test can
// tell which row landed where.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_wave.h"

namespace quenra3::testing {

struct CacheState {
  double frame_period_ms = 5.0;
  int32_t sample_rate = 16000;
  int32_t frame_count = 10;
  int32_t fft_size = 16;
};

inline int32_t CacheRowLength(const CacheState& state) { return state.fft_size / 2 + 1; }

// Reads a "_st" record back; a record of any other size than 20 bytes reads as all zeros.
inline CacheState ParseCacheState(const std::vector<uint8_t>& bytes) {
  CacheState state{0.0, 0, 0, 0};
  if (bytes.size() != 20) return state;
  std::memcpy(&state.frame_period_ms, bytes.data(), 8);
  std::memcpy(&state.sample_rate, bytes.data() + 8, 4);
  std::memcpy(&state.frame_count, bytes.data() + 12, 4);
  std::memcpy(&state.fft_size, bytes.data() + 16, 4);
  return state;
}

// Reads the doubles of an "_f0", "_sp" or "_ap" file back (a trailing partial value is dropped).
inline std::vector<double> ParseCacheDoubles(const std::vector<uint8_t>& bytes) {
  std::vector<double> values(bytes.size() / 8);
  std::memcpy(values.data(), bytes.data(), values.size() * 8);
  return values;
}

// Stored values of frame f, bin k.
inline double CacheF0(int32_t frame) { return frame % 3 == 0 ? 0.0 : 100.0 + frame; }
inline double CacheSpectrum(int32_t frame, int32_t bin) { return 1.0 + frame + bin / 1024.0; }
inline double CacheAperiodicity(int32_t frame, int32_t bin) { return 0.5 + frame * 1e-6 + bin * 1e-9; }

// CRC-32 (ISO-HDLC) computed bit by bit: the reference the engine's table-driven code must match.
inline uint32_t ReferenceCrc32(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

// folder + base + "_" + eight hex digits + "_", the common stem of the four names.
inline std::string CacheStem(const std::string& folder, const std::string& base, uint32_t fingerprint) {
  char hex[16];
  std::snprintf(hex, sizeof(hex), "_%08x_", static_cast<unsigned>(fingerprint));
  return folder + base + hex;
}

inline std::vector<uint8_t> StateBytes(const CacheState& state) {
  std::vector<uint8_t> bytes;
  PutFloat64(bytes, state.frame_period_ms);
  PutLe32(bytes, static_cast<uint32_t>(state.sample_rate));
  PutLe32(bytes, static_cast<uint32_t>(state.frame_count));
  PutLe32(bytes, static_cast<uint32_t>(state.fft_size));
  return bytes;
}

inline std::vector<uint8_t> F0Bytes(int32_t frames) {
  std::vector<uint8_t> bytes;
  for (int32_t f = 0; f < frames; ++f) PutFloat64(bytes, CacheF0(f));
  return bytes;
}

// Rows of frames 0 .. frames - 1; offset is added to every value (to tell two versions apart).
inline std::vector<uint8_t> RowBytes(int32_t frames, int32_t row_length, bool spectrum, double offset = 0.0) {
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(frames) * static_cast<size_t>(row_length) * 8);
  for (int32_t f = 0; f < frames; ++f) {
    for (int32_t k = 0; k < row_length; ++k)
      PutFloat64(bytes, offset + (spectrum ? CacheSpectrum(f, k) : CacheAperiodicity(f, k)));
  }
  return bytes;
}

// Writes a complete, consistent set of state.frame_count frames under stem.
inline void WriteCacheSet(const std::string& stem, const CacheState& state) {
  const int32_t frames = state.frame_count > 0 ? state.frame_count : 0;
  WriteBytes(stem + "st.qnra", StateBytes(state));
  WriteBytes(stem + "f0.qnra", F0Bytes(frames));
  WriteBytes(stem + "sp.qnra", RowBytes(frames, CacheRowLength(state), true));
  WriteBytes(stem + "ap.qnra", RowBytes(frames, CacheRowLength(state), false));
}

// A source file that is not a wave file: the analysis run cannot read it, so an opening that
// succeeds proves the cache set was loaded without analysis.
inline std::string WriteDummySource(const TempFolder& folder, const std::string& name, const std::string& text) {
  const std::filesystem::path path = folder.File(name);
  WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
  return path.string();
}

}  // namespace quenra3::testing
