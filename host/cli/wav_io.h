// The host's own RIFF/WAVE reader and writer, for builds without libsndfile (the Windows
// program): PCM of 8, 16, 24 and 32 bits and float of 32 and 64 bits, plain or
// WAVE_FORMAT_EXTENSIBLE, any number of channels on input, one or two on output.
#pragma once

#include <cstdint>
#include <string>

#include "audio_file.h"

namespace quenra_cli {

// Format words of WAV output: the same numbers as libsndfile's, so that a format word means
// the same in builds with and without it.
constexpr int kWavMajor = 0x010000;
constexpr int kWavPcm8 = 0x0005;  // unsigned, as WAV stores 8-bit samples
constexpr int kWavPcm16 = 0x0002;
constexpr int kWavPcm24 = 0x0003;
constexpr int kWavPcm32 = 0x0004;
constexpr int kWavFloat = 0x0006;
constexpr int kWavDouble = 0x0007;
constexpr int kWavSubtypeMask = 0x0000FFFF;
constexpr int kWavMajorMask = 0x0FFF0000;

// True for kWavMajor with one of the subtypes above.
bool IsWavWriterFormat(int format);

// The WAV output format of a --bits value ("" = 16-bit PCM); throws CliError for others.
int WavOutputFormat(const std::string& bits);

// Reads a whole WAV file as mono (channels averaged); integer samples are scaled to -1 .. 1 by
// their full scale (32768 for 16 bits). Throws CliError for anything else, naming the reason.
AudioData ReadWavFile(const std::string& path);

// Writes WAV of one or two channels to an open, empty, seekable file descriptor: produce fills
// the interleaved frames; integer formats clip to their range and round as libsndfile does. The header is written first and
// its sizes filled in at the end. Throws CliError naming `name` when writing fails or the data
// would exceed the 4 GiB a RIFF file can describe.
void WriteWavStereo(int fd, int32_t sample_rate, int format, const StereoProducer& produce, const std::string& name,
                    int channels = 2);

}  // namespace quenra_cli
