// Audio files on the host side, through libsndfile (or, in builds without it, the host's own
// WAV code in wav_io.h): reading any input it knows as mono samples, recognising the plain WAV
// files the engine reads itself, writing the deterministic WAV the engine gets for every other
// input, and writing rendered two-channel output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quenra_cli {

struct AudioData {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int64_t frames = 0;
  int64_t declared_frames = 0;  // what the header promises; more than frames when truncated
  int format = 0;            // libsndfile format word (the same numbers without libsndfile)
  std::vector<float> mono;   // channels averaged
};

// Reads a whole file; throws CliError when the file is missing or not audio libsndfile reads
// (not WAV, without libsndfile).
AudioData ReadAudio(const std::string& path);

// True when the file is a RIFF/WAVE file the engine reads as it is: format tag 1 (PCM of 8,
// 16, 24 or 32 bits) or 3 (float of 32 or 64 bits), one or two channels. Other files are
// converted first.
bool IsEngineReadableWav(const std::string& path);

// Writes mono samples as a plain 32-bit float RIFF/WAVE file ("fmt " and "data" chunks only),
// byte for byte the same for the same samples, to an open file descriptor.
void WritePlainWav(int fd, const std::vector<float>& mono, int32_t sample_rate, const std::string& name);

// The libsndfile format for an output file name and a --bits value ("" = the format's
// default: 16-bit PCM where it applies). Throws CliError for unknown extensions and bit depths
// the format does not hold; without libsndfile, for every extension but .wav and .wave.
int OutputFormatFor(const std::string& path, const std::string& bits);

// Writes interleaved two-channel doubles to path with the given libsndfile format. The file is
// written under a private temporary name in the same folder and renamed into place when
// complete, so a failed run leaves no half-written output.
void WriteStereo(const std::string& path, const std::vector<double>& interleaved, int32_t sample_rate, int format);

// The same, streaming, with one or two channels: produce(buffer, frames) fills the next frames
// (interleaved) and returns how many it wrote; 0 ends the file.
using StereoProducer = std::function<int64_t(double* buffer, int64_t max_frames)>;
void WriteStereoStream(const std::string& path, int32_t sample_rate, int format, const StereoProducer& produce,
                       int channels = 2);

// The same into an open, empty, seekable file descriptor (left open); name is what messages call
// it.
void WriteAudioToFd(int fd, const std::string& name, int32_t sample_rate, int format, const StereoProducer& produce,
                    int channels);

// The output format for a file name when --bits is not given: the input's sample format
// (input_format, a libsndfile format word) where the output format holds it, else the nearest
// it holds (24-bit for float into FLAC), else 16-bit.
int OutputFormatFollowing(const std::string& path, int input_format);

// True for the formats whose samples are integers (PCM, FLAC): they clip beyond full scale.
bool IsIntegerFormat(int format);
// The bits of an integer format (8, 16, 24, 32), 0 for the others.
int IntegerFormatBits(int format);
// "16-bit", "24-bit", "float", "double", "Vorbis", "Opus", ...
std::string SampleFormatName(int format);

}  // namespace quenra_cli
