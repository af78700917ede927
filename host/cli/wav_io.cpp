/*
 * Reads a WAV file into mono floats, and writes one or two channels of doubles as WAV. Reading
 * walks the chunks in order, remembers the format from "fmt " and decodes in blocks of 4096 frames
 * once it meets "data"; the samples make sense only with that format, so it must come first.
 * Writing emits a header with a zero size, encodes what the producer supplies until it runs dry,
 * then goes back and overwrites the header with the real sizes. Failures are reported as CliError.
 */
#include "wav_io.h"

#include "byte_order.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "cli_error.h"
#include "file_util.h"

namespace quenra_cli {

namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;

// One sample of the given encoding at p, scaled to -1 .. 1 for integers.
double DecodeSample(const unsigned char* p, uint16_t tag, uint16_t bits) {
  // Float samples are passed on unscaled, so they may lie beyond -1 to 1.
  if (tag == kTagFloat) {
    if (bits == 32) {
      const uint32_t u = Le32(p);
      float f;
      std::memcpy(&f, &u, 4);
      return f;
    }
    const uint64_t u = static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
    double d;
    std::memcpy(&d, &u, 8);
    return d;
  }
  switch (bits) {
    case 8:
      // 8-bit samples are unsigned with silence at 128: byte 0 gives -1, 128 gives 0 and 255 gives
      // about 0.992.
      return (static_cast<int>(p[0]) - 128) / 128.0;
    case 16:
      return static_cast<int16_t>(Le16(p)) / 32768.0;
    case 24: {
      // The three bytes go into the top of a 32-bit word so that the sign bit lands in the right
      // place. Dividing by 256 is then exact, since the low byte is zero: FF FF FF becomes -256,
      // then -1.
      int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                       static_cast<uint32_t>(p[2]) << 24);
      return (v / 256) / 8388608.0;
    }
    default:
      // Only 32-bit samples get here, because the reader rejects other widths before decoding.
      return static_cast<int32_t>(Le32(p)) / 2147483648.0;
  }
}

}  // namespace

bool IsWavWriterFormat(int format) {
  // The top four bits of the word lie outside both masks, so they do not affect the answer.
  if ((format & kWavMajorMask) != kWavMajor) return false;
  switch (format & kWavSubtypeMask) {
    case kWavPcm8:
    case kWavPcm16:
    case kWavPcm24:
    case kWavPcm32:
    case kWavFloat:
    case kWavDouble:
      return true;
    default:
      return false;
  }
}

int WavOutputFormat(const std::string& bits) {
  int subtype = 0;
  if (bits.empty() || bits == "16") subtype = kWavPcm16;
  else if (bits == "8") subtype = kWavPcm8;
  else if (bits == "24") subtype = kWavPcm24;
  else if (bits == "32") subtype = kWavPcm32;
  else if (bits == "float" || bits == "32f") subtype = kWavFloat;
  else if (bits == "double" || bits == "64f") subtype = kWavDouble;
  else throw CliError("--bits: expected 8, 16, 24, 32, float or double, got '" + bits + "'");
  return kWavMajor | subtype;
}

AudioData ReadWavFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw CliError("cannot read input " + path + ": " + std::strerror(errno));
  // Opening a directory as a stream can succeed and fail only at the first read, so it is turned
  // away here with a clear reason. The size from the same stat call later limits the sample data.
  if (S_ISDIR(st.st_mode)) throw CliError("cannot read input " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CliError("cannot read input " + path + ": " + std::strerror(errno));
  const auto fail = [&path](const std::string& why) { return CliError("cannot read input " + path + ": " + why); };
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    throw fail("not a RIFF/WAVE file (this build reads WAV only)");
  }
  bool have_fmt = false;
  uint16_t tag = 0, channels = 0, bits = 0, block = 0;
  uint32_t rate = 0;
  // Each pass handles one chunk; the loop ends by returning the audio or by throwing.
  for (;;) {
    unsigned char chunk[8];
    if (!in.read(reinterpret_cast<char*>(chunk), 8)) throw fail("no \"data\" chunk");
    const uint32_t size = Le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // The fields read below reach up to byte 16. The upper limit keeps a size taken from the
      // file from causing a huge allocation.
      if (size < 16 || size > 4096) throw fail("bad \"fmt \" chunk");
      std::vector<unsigned char> fmt(size);
      if (!in.read(reinterpret_cast<char*>(fmt.data()), size)) throw fail("truncated \"fmt \" chunk");
      tag = Le16(&fmt[0]);
      channels = Le16(&fmt[2]);
      rate = Le32(&fmt[4]);
      block = Le16(&fmt[12]);
      bits = Le16(&fmt[14]);
      if (tag == kTagExtensible) {
        // The sub-format GUID starts with the plain format tag.
        if (size < 40) throw fail("bad extensible \"fmt \" chunk");
        tag = Le16(&fmt[24]);
      }
      // Chunks are padded to an even length and the pad byte is not part of the size, so a chunk
      // of 17 bytes takes up 18. Without the skip, the next chunk header would be read one byte
      // early.
      if (size & 1u) in.seekg(1, std::ios::cur);
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) throw fail("\"data\" before \"fmt \"");
      const bool known = (tag == kTagPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
                         (tag == kTagFloat && (bits == 32 || bits == 64));
      if (!known) {
        throw fail("unsupported WAV encoding (format tag " + std::to_string(tag) + ", " + std::to_string(bits) +
                   " bits)");
      }
      if (channels < 1 || rate == 0 || rate > 10000000u) throw fail("bad channel count or sample rate");
      const size_t bytes_per_sample = bits / 8;
      const size_t frame_bytes = bytes_per_sample * channels;
      // 16-bit stereo must have a block of 4 bytes, for example. Decoding steps by this computed
      // size, so a file with a different frame layout would be misread.
      if (block != frame_bytes) throw fail("block size does not match the channels and bits");
      // A size past the end of the file (streamed writers leave it unset) means "to the end".
      const std::streamoff here = in.tellg();
      // The comparison comes before the subtraction because these are unsigned: a position past
      // the end would otherwise wrap to a huge count.
      const uint64_t available = static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(here)
                                     ? static_cast<uint64_t>(st.st_size) - static_cast<uint64_t>(here)
                                     : 0;
      const uint64_t data_bytes = std::min<uint64_t>(size, available);
      // An incomplete last frame is dropped: 10 bytes of 4-byte frames give 2 frames. With no
      // whole frame the result is empty audio, not an error.
      const uint64_t frames = data_bytes / frame_bytes;
      AudioData audio;
      audio.sample_rate = static_cast<int32_t>(rate);
      audio.channels = channels;
      audio.format = kWavMajor | (tag == kTagFloat ? (bits == 32 ? kWavFloat : kWavDouble)
                                                   : bits == 8 ? kWavPcm8
                                                   : bits == 16 ? kWavPcm16
                                                   : bits == 24 ? kWavPcm24
                                                                : kWavPcm32);
      audio.mono.reserve(static_cast<size_t>(frames));
      std::vector<unsigned char> buffer(frame_bytes * 4096);
      uint64_t left = frames;
      while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, 4096));
        if (!in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(n * frame_bytes))) {
          throw fail("read error in the sample data");
        }
        for (size_t f = 0; f < n; ++f) {
          double sum = 0.0;
          for (size_t c = 0; c < channels; ++c) {
            sum += DecodeSample(&buffer[f * frame_bytes + c * bytes_per_sample], tag, bits);
          }
          // The channels are summed as doubles and narrowed to float only after averaging, so 0.5
          // and -0.25 give 0.125.
          audio.mono.push_back(static_cast<float>(sum / channels));
        }
        left -= n;
      }
      audio.frames = static_cast<int64_t>(audio.mono.size());
      return audio;
    } else {
      // The size is widened before the pad is added, so the largest 32-bit size cannot wrap.
      // Seeking past the end need not fail here; the next header read then reports the missing
      // chunk.
      in.seekg(static_cast<std::streamoff>(size) + (size & 1u), std::ios::cur);
      if (!in) throw fail("no \"data\" chunk");
    }
  }
}

namespace {

// Builds the same 44 bytes in length for every format, which lets the final header replace the
// provisional one without touching the samples.
std::string WavHeader(int32_t sample_rate, int format, int channels, uint32_t data_bytes) {
  const int subtype = format & kWavSubtypeMask;
  const uint16_t bits = subtype == kWavPcm8    ? 8
                        : subtype == kWavPcm16 ? 16
                        : subtype == kWavPcm24 ? 24
                        : subtype == kWavDouble ? 64
                                                : 32;
  const uint16_t tag = subtype == kWavFloat || subtype == kWavDouble ? kTagFloat : kTagPcm;
  const uint16_t block = static_cast<uint16_t>(channels * bits / 8);
  std::string h;
  h += "RIFF";
  // The 36 counts "WAVE" (4), the whole "fmt " chunk (24) and the header of "data" (8). The pad
  // byte counts here but not in the data size: 5 data bytes give 42 here and 5 there.
  Put32(h, 36 + data_bytes + (data_bytes & 1u));
  h += "WAVEfmt ";
  Put32(h, 16);
  Put16(h, tag);
  Put16(h, static_cast<uint16_t>(channels));
  Put32(h, static_cast<uint32_t>(sample_rate));
  // Bytes per second: 24-bit stereo at 48000 Hz has a block of 6 and so a rate of 288000.
  Put32(h, static_cast<uint32_t>(sample_rate) * block);
  Put16(h, block);
  Put16(h, bits);
  h += "data";
  Put32(h, data_bytes);
  return h;
}

// A value in -1 .. 1 as a 32-bit sample, rounded to nearest and clipped. The shorter integer
// formats keep its top bits, as libsndfile does, so that the Windows program writes the same
// samples as the native one.
int32_t Quantise32(double v) {
  if (!(v == v)) return 0;  // NaN
  const double scaled = v * 2147483648.0;
  // Both limits are tested before the cast, because converting a double outside the range of
  // int32_t is undefined. An input of 1.0 scales to 2147483648, one more than fits, and becomes
  // INT32_MAX.
  if (scaled >= 2147483647.0) return INT32_MAX;
  if (scaled <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(std::nearbyint(scaled));
}

void Encode(double v, int subtype, std::string& out) {
  switch (subtype) {
    case kWavPcm8:
      // The shift leaves -128 to 127, and adding 128 moves that to the unsigned range WAV uses:
      // 0.5 becomes 64, then 192.
      out.push_back(static_cast<char>(static_cast<uint8_t>((Quantise32(v) >> 24) + 128)));
      break;
    case kWavPcm16:
      // The value 0.5 is 1073741824 in 32 bits, and its top 16 bits are 16384.
      Put16(out, static_cast<uint16_t>(static_cast<int16_t>(Quantise32(v) >> 16)));
      break;
    case kWavPcm24: {
      const uint32_t u = static_cast<uint32_t>(Quantise32(v) >> 8);
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>((u >> 8) & 0xFF));
      out.push_back(static_cast<char>((u >> 16) & 0xFF));
      break;
    }
    case kWavPcm32:
      Put32(out, static_cast<uint32_t>(Quantise32(v)));
      break;
    case kWavFloat: {
      // The float formats skip Quantise32, so values beyond full scale are stored without
      // clipping.
      const float f = static_cast<float>(v);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      Put32(out, u);
      break;
    }
    default: {
      uint64_t u;
      std::memcpy(&u, &v, 8);
      // The low half goes first, matching the order in which DecodeSample joins the two halves.
      Put32(out, static_cast<uint32_t>(u));
      Put32(out, static_cast<uint32_t>(u >> 32));
      break;
    }
  }
}

}  // namespace

void WriteWavStereo(int fd, int32_t sample_rate, int format, const StereoProducer& produce, const std::string& name,
                    int channels) {
  // Both argument checks come before the first write, so a refused call leaves the descriptor
  // untouched.
  if (!IsWavWriterFormat(format)) throw CliError("cannot write " + name + ": not a WAV sample format");
  if (channels < 1 || channels > 2) throw CliError("cannot write " + name + ": one or two channels only");
  const int subtype = format & kWavSubtypeMask;
  std::string header = WavHeader(sample_rate, format, channels, 0);
  WriteAll(fd, header.data(), header.size(), name);
  constexpr int64_t kFrames = 8192;
  std::vector<double> buffer(static_cast<size_t>(kFrames) * static_cast<size_t>(channels));
  std::string bytes;
  uint64_t data_bytes = 0;
  for (;;) {
    const int64_t n = produce(buffer.data(), kFrames);
    // A block shorter than requested is normal and does not end the stream; only zero or a
    // negative count does.
    if (n <= 0) break;
    bytes.clear();
    for (size_t i = 0; i < static_cast<size_t>(n) * static_cast<size_t>(channels); ++i) Encode(buffer[i], subtype, bytes);
    data_bytes += bytes.size();
    // The 64 bytes of slack leave room for the 36 header bytes and the pad, so the RIFF size still
    // fits in 32 bits. The test runs before the write, on a 64-bit total that does not wrap at 4
    // GiB.
    if (data_bytes > 0xFFFFFFFFull - 64) throw CliError("cannot write " + name + ": more than 4 GiB of WAV data");
    WriteAll(fd, bytes.data(), bytes.size(), name);
  }
  // The empty literal supplies its terminating zero as the byte written. Odd totals arise only
  // with one channel of 8 or 24 bits, and data_bytes stays without the pad.
  if (data_bytes & 1u) WriteAll(fd, "", 1, name);  // pad byte of an odd-sized chunk
  header = WavHeader(sample_rate, format, channels, static_cast<uint32_t>(data_bytes));
  // The descriptor must be able to seek; on a pipe this fails after the samples have already gone
  // out.
  if (lseek(fd, 0, SEEK_SET) != 0) throw CliError("cannot write " + name + ": " + std::strerror(errno));
  WriteAll(fd, header.data(), header.size(), name);
}

}  // namespace quenra_cli
