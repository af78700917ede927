// Reads uncompressed RIFF/WAVE files into one array of mono doubles in -1 .. 1.
//
// Accepted: integer PCM of 8 (unsigned), 16, 24 and 32 bits and IEEE float of 32 and 64 bits,
// one or two channels; two channels are mixed to mono by averaging. Everything else is
// rejected. Wave files are outside input: every read, allocation and index is bounded by the
// bytes the file actually holds, so a header that claims more data than present yields the
// frames that are there.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quenra3 {

constexpr int32_t kWaveSizingRequest = -1;
constexpr int32_t kWaveReadAll = 0;

constexpr uint16_t kWaveFormatPcm = 1;
constexpr uint16_t kWaveFormatFloat = 3;

// Request kWaveSizingRequest: walks the file and, for an accepted format, sets sample_rate and
// frame_count to the file's values; returns an empty array.
// Request kWaveReadAll: reads every frame; request n > 0: reads the first n frames (fewer when
// the file holds fewer). Returns the samples and sets frame_count to the number read.
// Both outputs (each may be null) are set to 0 at entry and stay 0 on every rejection.
std::vector<double> ReadWaveFile(const char* path, int32_t* sample_rate, int32_t* frame_count, int32_t request);

// Converts frame_count frames of raw little-endian bytes into one double per frame. The caller
// guarantees a supported format, raw.size() >= frame_count * frame size and
// out.size() >= frame_count; the function checks both and converts only what fits.
void ConvertSamples(std::span<double> out, std::span<const uint8_t> raw, uint16_t format_tag, uint16_t bits,
                    uint16_t channels, int32_t frame_count);

// True for the format tags, bit depths and channel counts listed above.
bool IsSupportedWaveFormat(uint16_t format_tag, uint16_t bits, uint16_t channels);

}  // namespace quenra3
