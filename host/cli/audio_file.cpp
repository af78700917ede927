/*
 * Turns an input recording into one mono track of floats and writes rendered audio out as mono or
 * interleaved blocks. Reading averages the channels, then compares the frames obtained with what
 * the WAV header claims, so a caller can notice a truncated file. For writing, a format code is
 * first chosen from the output path and the wanted bits; the stream writer then pulls blocks from
 * a producer callback into a temporary file and commits it at the end. The low 16 bits of a format
 * code name the sample subtype, which lets an output follow its input's format. With libsndfile
 * many containers are available; without it, only WAV.
 */
#include "audio_file.h"

#include "byte_order.h"

#include <fcntl.h>
#if QUENRA_HAVE_SNDFILE
#include <sndfile.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "cli_error.h"
#include "file_util.h"
#include "wav_io.h"

namespace quenra_cli {

namespace {

// The sample frames a RIFF/WAVE file's "data" chunk claims (its size over the block size); 0
// for other files. libsndfile quietly shortens a chunk that runs past the end of the file, so
// the claim is read here to tell a truncated file from a short one.
int64_t DeclaredWavFrames(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), 12)) return 0;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return 0;
  uint32_t block = 0;
  // At most 64 chunks are examined, which bounds the walk through a file made of many tiny chunks.
  for (int chunks = 0; chunks < 64; ++chunks) {
    unsigned char chunk[8];
    // A walk that skips beyond the end of the file ends here, since no further chunk header can be
    // read, and counts as no claim.
    if (!in.read(reinterpret_cast<char*>(chunk), 8)) return 0;
    const uint32_t size = Le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      unsigned char fmt[16];
      if (!in.read(reinterpret_cast<char*>(fmt), 16)) return 0;
      // Offset 12 of the fmt body is the block size: the bytes of one frame across all channels, 4
      // for 16-bit stereo.
      block = Le16(fmt + 12);
      // RIFF pads chunks to an even length, and the pad byte is not counted in the size. With 16
      // bytes already read, a size of 18 skips 2 more, and a size of 17 skips 1 plus the pad.
      in.seekg(static_cast<std::streamoff>(size - 16 + (size & 1u)), std::ios::cur);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // A data chunk met before any usable fmt has block 0 and gives 0, which also avoids dividing
      // by zero. The all-ones size is taken as no claim at all. Otherwise 400 bytes with a block
      // of 4 claim 100 frames.
      return block > 0 && size != 0xFFFFFFFFu ? static_cast<int64_t>(size / block) : 0;
    } else {
      in.seekg(static_cast<std::streamoff>(size + (size & 1u)), std::ios::cur);
    }
    if (!in) return 0;
  }
  return 0;
}

}  // namespace

#if QUENRA_HAVE_SNDFILE
AudioData ReadAudio(const std::string& path) {
  // Checked before libsndfile opens the file, so that a missing file reports the system's reason
  // and a directory is named as such.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw CliError("cannot read input " + path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw CliError("cannot read input " + path + ": is a directory");
  SF_INFO info;
  // libsndfile expects the format field to be zero when it opens a file for reading; it fills in
  // the rest itself.
  std::memset(&info, 0, sizeof(info));
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    throw CliError("cannot read input " + path + ": " + sf_strerror(nullptr));
  }
  AudioData audio;
  audio.sample_rate = info.samplerate;
  audio.channels = info.channels;
  audio.format = info.format;
  std::vector<float> block(static_cast<size_t>(4096) * static_cast<size_t>(std::max(info.channels, 1)));
  // The frame count from the header serves only as a reservation. The real length is the number of
  // samples decoded below.
  audio.mono.reserve(static_cast<size_t>(std::max<sf_count_t>(info.frames, 0)));
  for (;;) {
    const sf_count_t n = sf_readf_float(file, block.data(), 4096);
    if (n <= 0) break;
    if (info.channels == 1) {
      // The mean of one channel, 0.0 + x (-0 becomes +0) divided by 1, without the division.
      for (sf_count_t f = 0; f < n; ++f) audio.mono.push_back(static_cast<float>(0.0 + block[static_cast<size_t>(f)]));
      continue;
    }
    // Each frame is averaged in double before rounding to float: a stereo frame of 0.5 and -0.25
    // becomes 0.125.
    for (sf_count_t f = 0; f < n; ++f) {
      double sum = 0.0;
      for (int c = 0; c < info.channels; ++c) sum += block[static_cast<size_t>(f * info.channels + c)];
      audio.mono.push_back(static_cast<float>(sum / info.channels));
    }
  }
  sf_close(file);
  audio.frames = static_cast<int64_t>(audio.mono.size());
  // Never below the frames read, so a declared count above frames means missing audio: a header
  // claiming 100 frames with 60 present gives frames 60 and declared_frames 100. Files without a
  // RIFF claim get equal counts.
  audio.declared_frames = std::max<int64_t>(audio.frames, DeclaredWavFrames(path));
  if (audio.sample_rate <= 0) throw CliError("cannot read input " + path + ": no sample rate");
  return audio;
}
#else
AudioData ReadAudio(const std::string& path) {
  AudioData audio = ReadWavFile(path);
  audio.declared_frames = std::max<int64_t>(audio.frames, DeclaredWavFrames(path));
  return audio;
}
#endif

// Walks the chunks until the data chunk and decides there from the last fmt seen, so a fmt chunk
// that follows the data does not count. The sample data itself is not looked at. A file that ends
// before a data chunk is refused.
bool IsEngineReadableWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), 12)) return false;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return false;
  bool have_fmt = false;
  uint16_t tag = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  for (;;) {
    unsigned char chunk[8];
    if (!in.read(reinterpret_cast<char*>(chunk), 8)) return false;
    const uint32_t size = Le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return false;
      unsigned char fmt[16];
      if (!in.read(reinterpret_cast<char*>(fmt), 16)) return false;
      tag = Le16(fmt);
      channels = Le16(fmt + 2);
      rate = Le32(fmt + 4);
      bits = Le16(fmt + 14);
      have_fmt = true;
      in.seekg(static_cast<std::streamoff>(size - 16 + (size & 1u)), std::ios::cur);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt || rate == 0 || channels < 1 || channels > 2) return false;
      // Tag 1 is integer PCM and tag 3 IEEE float. Other tags are refused, including the
      // extensible one (0xFFFE), even when the samples inside are plain PCM.
      if (tag == 1) return bits == 8 || bits == 16 || bits == 24 || bits == 32;
      if (tag == 3) return bits == 32 || bits == 64;
      return false;
    } else {
      in.seekg(static_cast<std::streamoff>(size + (size & 1u)), std::ios::cur);
    }
    if (!in) return false;
  }
}

// Writes a fixed 44-byte header and then the samples as mono 32-bit float, starting at the
// descriptor's current position.
void WritePlainWav(int fd, const std::vector<float>& mono, int32_t sample_rate, const std::string& name) {
  const uint32_t data_bytes = static_cast<uint32_t>(mono.size() * 4);
  std::string header;
  header.reserve(44);
  header += "RIFF";
  // The RIFF size leaves out its own 8 leading bytes, so 44 - 8 = 36 is added to the data: 1000
  // samples give 4000 data bytes and a RIFF size of 4036.
  Put32(header, 36 + data_bytes);
  header += "WAVEfmt ";
  Put32(header, 16);
  Put16(header, 3);  // IEEE float
  Put16(header, 1);
  Put32(header, static_cast<uint32_t>(sample_rate));
  Put32(header, static_cast<uint32_t>(sample_rate) * 4);
  Put16(header, 4);
  Put16(header, 32);
  header += "data";
  Put32(header, data_bytes);
  std::string body;
  body.resize(mono.size() * 4);
  for (size_t i = 0; i < mono.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &mono[i], 4);
    // Shifting out the low byte first gives little-endian samples on every host: 1.0f, bits
    // 0x3F800000, is stored as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) body[i * 4 + static_cast<size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  WriteAll(fd, header.data(), header.size(), name);
  WriteAll(fd, body.data(), body.size(), name);
}

#if QUENRA_HAVE_SNDFILE
namespace {

// One accepted file name extension, lower case and without its dot, with the libsndfile container
// it selects. A fixed_subtype of 0 leaves the sample format to the bits argument.
struct ExtensionFormat {
  const char* extension;
  int major;
  int fixed_subtype;  // nonzero: the only subtype (compressed formats)
};

constexpr ExtensionFormat kExtensions[] = {
    {"wav", SF_FORMAT_WAV, 0},   {"wave", SF_FORMAT_WAV, 0},  {"w64", SF_FORMAT_W64, 0},
    {"rf64", SF_FORMAT_RF64, 0}, {"aif", SF_FORMAT_AIFF, 0},  {"aiff", SF_FORMAT_AIFF, 0},
    {"aifc", SF_FORMAT_AIFF, 0}, {"au", SF_FORMAT_AU, 0},     {"snd", SF_FORMAT_AU, 0},
    {"caf", SF_FORMAT_CAF, 0},   {"flac", SF_FORMAT_FLAC, 0}, {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},                 {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},
};

}  // namespace

// Combines the container chosen by the extension with the subtype chosen by bits; empty bits mean
// 16-bit, or the codec itself for Ogg files. "Take.WAV" with empty bits gives WAV with 16-bit PCM.
// Throws CliError for a combination libsndfile does not offer.
int OutputFormatFor(const std::string& path, const std::string& bits) {
  const auto dot = path.rfind('.');
  const auto slash = path.find_last_of(kPathSeparators);
  // A dot before the last separator belongs to a folder: "out.d/take" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    throw CliError("output " + path + ": no file name extension to choose the format by (e.g. .wav, .flac)");
  }
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const ExtensionFormat* found = nullptr;
  for (const auto& e : kExtensions) {
    if (ext == e.extension) found = &e;
  }
  if (found == nullptr) throw CliError("output " + path + ": unknown audio format '." + ext + "'");
  int subtype = found->fixed_subtype;
  if (subtype != 0) {
    if (!bits.empty()) throw CliError("--bits does not apply to ." + ext + " output");
  } else if (bits.empty() || bits == "16") {
    subtype = SF_FORMAT_PCM_16;
  } else if (bits == "8") {
    // The WAV family stores 8-bit samples unsigned; the other containers here take them signed.
    subtype = (found->major == SF_FORMAT_WAV || found->major == SF_FORMAT_W64 || found->major == SF_FORMAT_RF64)
                  ? SF_FORMAT_PCM_U8
                  : SF_FORMAT_PCM_S8;
  } else if (bits == "24") {
    subtype = SF_FORMAT_PCM_24;
  } else if (bits == "32") {
    subtype = SF_FORMAT_PCM_32;
  } else if (bits == "float" || bits == "32f") {
    subtype = SF_FORMAT_FLOAT;
  } else if (bits == "double" || bits == "64f") {
    subtype = SF_FORMAT_DOUBLE;
  } else {
    throw CliError("--bits: expected 8, 16, 24, 32, float or double, got '" + bits + "'");
  }
  SF_INFO probe;
  std::memset(&probe, 0, sizeof(probe));
  // The check needs some rate and channel count, so common ones stand in. A rate or channel count
  // the format cannot take shows up only when the output is opened.
  probe.samplerate = 44100;
  probe.channels = 2;
  probe.format = found->major | subtype;
  if (!sf_format_check(&probe)) {
    throw CliError("--bits " + (bits.empty() ? std::string("16") : bits) + " is not available for ." + ext + " output");
  }
  return probe.format;
}

// Pulls up to 8192 frames at a time from produce until it returns 0 or less. The buffer holds
// channels values per frame, so produce must not return more frames than it was asked for.
void WriteAudioToFd(int fd, const std::string& name, int32_t sample_rate, int format, const StereoProducer& produce,
                    int channels) {
  SF_INFO info;
  std::memset(&info, 0, sizeof(info));
  info.samplerate = sample_rate;
  info.channels = channels;
  info.format = format;
  // SF_FALSE leaves the descriptor open after sf_close, so it stays the caller's;
  // WriteStereoStream still commits its temporary file afterwards.
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (file == nullptr) throw CliError("cannot write " + name + ": " + sf_strerror(nullptr));
  // Values beyond full scale are held at the limit when converted to integers; without this they
  // could wrap round to the opposite sign.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // A float file's PEAK chunk carries the time of writing: without it the same render gives
  // the same bytes every time.
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  constexpr int64_t kFrames = 8192;
  std::vector<double> buffer(static_cast<size_t>(kFrames) * static_cast<size_t>(channels));
  bool ok = true;
  try {
    for (;;) {
      const int64_t n = produce(buffer.data(), kFrames);
      if (n <= 0) break;
      if (sf_writef_double(file, buffer.data(), static_cast<sf_count_t>(n)) != n) {
        ok = false;
        break;
      }
    }
  } catch (...) {
    // The producer may throw; the libsndfile handle is released before the exception goes on to
    // the caller.
    sf_close(file);
    throw;
  }
  // Closing completes the header and any buffered data, so a failure here counts as a failed write
  // too.
  const int close_error = sf_close(file);
  if (!ok || close_error != 0) throw CliError("cannot write " + name + ": " + sf_strerror(nullptr));
}

#else

// Applies the same extension rule as the libsndfile build, but accepts only WAV names and leaves
// the bits word to WavOutputFormat.
int OutputFormatFor(const std::string& path, const std::string& bits) {
  const auto dot = path.rfind('.');
  const auto slash = path.find_last_of(kPathSeparators);
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    throw CliError("output " + path + ": no file name extension to choose the format by (e.g. .wav)");
  }
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext != "wav" && ext != "wave") throw CliError("output " + path + ": this build writes WAV only, not '." + ext + "'");
  return WavOutputFormat(bits);
}

void WriteAudioToFd(int fd, const std::string& name, int32_t sample_rate, int format, const StereoProducer& produce,
                    int channels) {
  WriteWavStereo(fd, sample_rate, format, produce, name, channels);
}

#endif

void WriteStereoStream(const std::string& path, int32_t sample_rate, int format, const StereoProducer& produce,
                       int channels) {
  // The temporary file sits in the output's own folder so that it can be renamed into place. If
  // writing throws, the commit is not reached.
  TempFile temp(DirectoryOf(path), ".quenra-out-");
  WriteAudioToFd(temp.fd(), path, sample_rate, format, produce, channels);
  temp.CommitTo(path);
}

namespace {

// The --bits word of a sample format subtype; "" for the compressed ones.
std::string BitsOfSubtype(int subtype) {
  // Both 8-bit codes give "8", because OutputFormatFor picks signed or unsigned again for the
  // output's container.
  switch (subtype) {
    case 0x0001:  // signed 8-bit
    case 0x0005:  // unsigned 8-bit
      return "8";
    case 0x0002:
      return "16";
    case 0x0003:
      return "24";
    case 0x0004:
      return "32";
    case 0x0006:
      return "float";
    case 0x0007:
      return "double";
    default:
      return "";
  }
}

}  // namespace

// Tries the input's own sample format first, then 24-bit for the wide ones, then the default of
// the output type. A double input written to .flac ends up as 24-bit, since FLAC holds no floats;
// a 16-bit input written to .ogg falls through to Vorbis.
int OutputFormatFollowing(const std::string& path, int input_format) {
  const std::string wanted = BitsOfSubtype(input_format & 0xFFFF);
  std::vector<std::string> candidates;
  if (!wanted.empty()) candidates.push_back(wanted);
  if (wanted == "float" || wanted == "double" || wanted == "32") candidates.push_back("24");
  candidates.push_back("");
  // The last candidate is left out of the loop and tried outside the try block, so an error in the
  // path itself, such as an unknown extension, reaches the caller.
  for (size_t i = 0; i + 1 < candidates.size(); ++i) {
    try {
      return OutputFormatFor(path, candidates[i]);
    } catch (const CliError&) {
      // not held by this output format: try the next
    }
  }
  return OutputFormatFor(path, "");
}

bool IsIntegerFormat(int format) { return IntegerFormatBits(format) > 0; }

// Gives 0 for float, double and compressed formats, which is what IsIntegerFormat relies on. The
// mask drops the container: 0x010002 leaves 2, hence 16.
int IntegerFormatBits(int format) {
  const std::string bits = BitsOfSubtype(format & 0xFFFF);
  if (bits == "8" || bits == "16" || bits == "24" || bits == "32") return std::stoi(bits);
  return 0;
}

std::string SampleFormatName(int format) {
  const std::string bits = BitsOfSubtype(format & 0xFFFF);
  if (bits == "float" || bits == "double") return bits;
  if (!bits.empty()) return bits + "-bit";
  switch (format & 0xFFFF) {
    case 0x0060:
      return "Vorbis";
    case 0x0064:
      return "Opus";
    default:
      return "compressed";
  }
}

void WriteStereo(const std::string& path, const std::vector<double>& interleaved, int32_t sample_rate, int format) {
  size_t next = 0;
  // The position in interleaved is kept between calls and advances by two values per frame. With
  // requests of 8192, 20000 frames go out as 8192, 8192 and 3616, and the next call returns 0 to
  // end the stream.
  WriteStereoStream(path, sample_rate, format, [&](double* buffer, int64_t max_frames) -> int64_t {
    const size_t n = std::min(static_cast<size_t>(max_frames), (interleaved.size() - next) / 2);
    std::copy(interleaved.begin() + static_cast<long>(next), interleaved.begin() + static_cast<long>(next + 2 * n), buffer);
    next += 2 * n;
    return static_cast<int64_t>(n);
  });
}

}  // namespace quenra_cli
