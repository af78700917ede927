// The host's own WAV reader and writer and PNG encoder (the Windows program's file formats),
// checked against libsndfile and libpng on the same data.
#include <png.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "audio_file.h"
#include "cli_error.h"
#include "file_util.h"
#include "host/cli/cli_test_support.h"
#include "png_writer.h"
#include "wav_io.h"

namespace quenra_cli {
namespace {

using quenra_test::TempDir;

// The tests hand one format number to both the host's code and libsndfile and compare the numbers
// that come back, which has a meaning only while these constants agree.
static_assert(kWavMajor == SF_FORMAT_WAV && kWavPcm8 == SF_FORMAT_PCM_U8 && kWavPcm16 == SF_FORMAT_PCM_16 &&
              kWavPcm24 == SF_FORMAT_PCM_24 && kWavPcm32 == SF_FORMAT_PCM_32 && kWavFloat == SF_FORMAT_FLOAT &&
              kWavDouble == SF_FORMAT_DOUBLE && kWavSubtypeMask == SF_FORMAT_SUBMASK &&
              kWavMajorMask == SF_FORMAT_TYPEMASK);

// Interleaved stereo test signal: full scale both ways, beyond it, and small values.
std::vector<double> StereoSignal() {
  // Five stereo frames, followed by 300 from the loop: 305 frames, 610 values. The value 1e-6 is
  // far below a 16-bit step, and -3e-5 is just under one.
  std::vector<double> s = {0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, -0.25, 1e-6, -3e-5};
  for (int i = 0; i < 300; ++i) {
    s.push_back(0.9 * std::sin(0.05 * i));
    s.push_back(0.3 * std::cos(0.11 * i) - 0.2);
  }
  return s;
}

void WriteBuiltin(const std::string& path, const std::vector<double>& interleaved, int32_t rate, int format) {
  // The temporary is made in the target's own folder and takes the target's name only after
  // WriteWavStereo has drawn the whole signal from the callback.
  TempFile temp(DirectoryOf(path), ".t-");
  size_t next = 0;
  WriteWavStereo(temp.fd(), rate, format, [&](double* buffer, int64_t max_frames) -> int64_t {
    // Short, uneven blocks, so that the writer sees several.
    const size_t n = std::min<size_t>({static_cast<size_t>(max_frames), 37, (interleaved.size() - next) / 2});
    std::copy(interleaved.begin() + static_cast<long>(next), interleaved.begin() + static_cast<long>(next + 2 * n), buffer);
    // The position counts single samples, two per frame.
    next += 2 * n;
    return static_cast<int64_t>(n);
  }, path);
  temp.CommitTo(path);
}

TEST(BuiltinWavWriter, WritesWhatLibsndfileReadsBackForEveryFormat) {
  TempDir dir;
  const auto signal = StereoSignal();
  struct Case {
    int subtype;
    double step;  // one quantisation step
  };
  // For integer formats a step is 1 / 2^(bits - 1), such as 1/32768 for 16 bits. For double it is
  // 0, which leaves just the relative part of the tolerance below.
  const Case cases[] = {{kWavPcm8, 1.0 / 128}, {kWavPcm16, 1.0 / 32768}, {kWavPcm24, 1.0 / 8388608},
                        {kWavPcm32, 1.0 / 2147483648.0}, {kWavFloat, 1e-7}, {kWavDouble, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtype);
    const std::string path = dir / "b.wav";
    WriteBuiltin(path, signal, 22050, kWavMajor | c.subtype);
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Room for one frame more than was written, so that a surplus frame in the file would be read
    // and make n too large.
    std::vector<double> back(signal.size() + 2, 99.0);
    const sf_count_t n = sf_readf_double(f, back.data(), static_cast<sf_count_t>(back.size() / 2));
    sf_close(f);
    EXPECT_EQ(info.format, kWavMajor | c.subtype);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 22050);
    ASSERT_EQ(n, static_cast<sf_count_t>(signal.size() / 2));
    const bool integer = c.subtype != kWavFloat && c.subtype != kWavDouble;
    for (size_t i = 0; i < signal.size(); ++i) {
      // Integer formats clip at full scale (the largest positive value is one step below it).
      const double expected = integer ? std::clamp(signal[i], -1.0, 1.0 - c.step) : signal[i];
      ASSERT_NEAR(back[i], expected, c.step + std::fabs(expected) * 1e-7) << "sample " << i;
    }
  }
}

// The payload of the "data" chunk of a RIFF/WAVE file.
std::string DataChunk(const std::string& file) {
  // Skips "RIFF", the size and "WAVE", 4 bytes each, to the first chunk header.
  size_t at = 12;
  while (at + 8 <= file.size()) {
    uint32_t size = 0;
    // Builds the little-endian size from its highest byte down. The cast to uint8_t matters where
    // char is signed: a byte of 0x80 or more would otherwise be extended with ones and spoil the
    // upper bits.
    for (int b = 3; b >= 0; --b) size = size << 8 | static_cast<uint8_t>(file[at + 4 + static_cast<size_t>(b)]);
    if (file.compare(at, 4, "data") == 0) return file.substr(at + 8, size);
    // Chunks start at even offsets: a chunk of size 3 takes 8 + 3 + 1 = 12 bytes.
    at += 8 + size + (size & 1u);
  }
  return "no data chunk";
}

TEST(BuiltinWavWriter, WritesTheSameSamplesAsLibsndfile) {
  // The Windows program's output then matches the native program's.
  TempDir dir;
  const auto signal = StereoSignal();
  for (int subtype : {kWavPcm8, kWavPcm16, kWavPcm24, kWavPcm32, kWavFloat, kWavDouble}) {
    SCOPED_TRACE(subtype);
    WriteBuiltin(dir / "ours.wav", signal, 16000, kWavMajor | subtype);
    WriteStereo(dir / "theirs.wav", signal, 16000, kWavMajor | subtype);
    // Just the payloads are compared, since two valid headers may differ in their additional
    // chunks.
    const std::string ours = DataChunk(quenra_test::ReadFile(dir / "ours.wav"));
    const size_t bytes = subtype == kWavPcm8    ? 1
                         : subtype == kWavPcm16 ? 2
                         : subtype == kWavPcm24 ? 3
                         : subtype == kWavDouble ? 8
                                                 : 4;
    // Needed beside the comparison below: if neither file had a data chunk, both sides would be
    // the same fallback text and compare equal.
    EXPECT_EQ(ours.size(), signal.size() * bytes);
    EXPECT_TRUE(ours == DataChunk(quenra_test::ReadFile(dir / "theirs.wav")));
  }
}

TEST(BuiltinWavWriter, TakesTheSameBitsValuesAsTheLibsndfileBuild) {
  // The list includes the spellings "32f" and "64f", which both builds must map to the same
  // format.
  for (const char* bits : {"", "8", "16", "24", "32", "float", "32f", "double", "64f"}) {
    EXPECT_EQ(WavOutputFormat(bits), OutputFormatFor("a.wav", bits)) << bits;
    EXPECT_TRUE(IsWavWriterFormat(WavOutputFormat(bits))) << bits;
  }
  // A plain "64" is refused although "64f" is accepted, and a leading space is not trimmed.
  for (const char* bits : {"12", "64", "f", " 16"}) EXPECT_THROW(WavOutputFormat(bits), CliError) << bits;
}

TEST(BuiltinWavWriter, RefusesFormatsOtherThanWav) {
  TempDir dir;
  TempFile temp(dir.path(), ".t-");
  const auto none = [](double*, int64_t) -> int64_t { return 0; };
  // Both halves of the format are checked: here the container is not WAV, and in the next call it
  // is WAV with an encoding the writer does not have.
  EXPECT_THROW(WriteWavStereo(temp.fd(), 8000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, none, "x"), CliError);
  EXPECT_THROW(WriteWavStereo(temp.fd(), 8000, kWavMajor | SF_FORMAT_ULAW, none, "x"), CliError);
  EXPECT_FALSE(IsWavWriterFormat(SF_FORMAT_AIFF | SF_FORMAT_PCM_16));
  EXPECT_TRUE(IsWavWriterFormat(kWavMajor | kWavPcm24));
}

TEST(BuiltinWavWriter, AnEmptyRecordingIsAValidFileOfNoFrames) {
  TempDir dir;
  const std::string path = dir / "e.wav";
  WriteBuiltin(path, {}, 8000, kWavMajor | kWavPcm16);
  // The 44 bytes are the headers alone: 12 for RIFF and WAVE, 24 for the format chunk and 8 for
  // the data chunk's header.
  EXPECT_EQ(quenra_test::ReadFile(path).size(), 44u);
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(info.frames, 0);
  EXPECT_EQ(info.channels, 2);
}

// Writes interleaved samples with libsndfile in any channel count and format.
void WriteWithLibsndfile(const std::string& path, const std::vector<double>& interleaved, int channels, int format) {
  SF_INFO info{};
  info.samplerate = 11025;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // Counts frames, so the number of samples should be a multiple of the channels. A failed
  // assertion here leaves only this helper; the calling test goes on.
  ASSERT_EQ(sf_writef_double(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size()) / channels),
            static_cast<sf_count_t>(interleaved.size()) / channels);
  sf_close(f);
}

TEST(BuiltinWavReader, ReadsLikeLibsndfile) {
  TempDir dir;
  std::vector<double> samples;
  // 999 divides by both channel counts, giving 999 or 333 frames. The phase i % 3 makes the three
  // channels differ, so a reader that took one channel instead of the mean would be noticed.
  for (int i = 0; i < 999; ++i) samples.push_back(0.8 * std::sin(0.07 * i + (i % 3)));
  // The second container has the extensible header; the reader is expected to report it as plain
  // WAV with the same subtype.
  const int majors[] = {SF_FORMAT_WAV, SF_FORMAT_WAVEX};
  const int subtypes[] = {SF_FORMAT_PCM_U8, SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32, SF_FORMAT_FLOAT,
                          SF_FORMAT_DOUBLE};
  for (int major : majors) {
    for (int subtype : subtypes) {
      for (int channels : {1, 3}) {
        SCOPED_TRACE(testing::Message() << major << " " << subtype << " " << channels);
        const std::string path = dir / "r.wav";
        WriteWithLibsndfile(path, samples, channels, major | subtype);
        const AudioData ours = ReadWavFile(path);
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        std::vector<float> theirs(static_cast<size_t>(info.frames * info.channels));
        sf_readf_float(f, theirs.data(), info.frames);
        sf_close(f);
        EXPECT_EQ(ours.sample_rate, 11025);
        EXPECT_EQ(ours.channels, channels);
        EXPECT_EQ(ours.format, kWavMajor | subtype);
        ASSERT_EQ(ours.frames, info.frames);
        ASSERT_EQ(ours.mono.size(), static_cast<size_t>(info.frames));
        for (size_t i = 0; i < ours.mono.size(); ++i) {
          double sum = 0.0;
          // The sum stays in double and is rounded to float only after the division, because the
          // exact cases allow no difference at all.
          for (int c = 0; c < channels; ++c) sum += theirs[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
          // Samples of up to 24 bits and floats are exact in float on both sides; 32-bit
          // integers and doubles lose different last bits.
          const bool exact = subtype != SF_FORMAT_PCM_32 && subtype != SF_FORMAT_DOUBLE;
          ASSERT_NEAR(ours.mono[i], static_cast<float>(sum / channels), exact ? 0.0 : 2e-7) << "frame " << i;
        }
      }
    }
  }
}

// Gives the low bytes of v, least significant first: Le(8000, 2) is 40 1F. The count must not
// exceed 4, as a shift by 32 or more is undefined for this type.
std::string Le(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// A 16-bit mono file by hand: chunks in the given order, the data chunk's size as given.
std::string HandMade(uint16_t tag, uint16_t bits, bool data_first, uint32_t stated_data_size,
                     const std::string& data) {
  const uint16_t block = static_cast<uint16_t>(bits / 8);
  const std::string fmt = "fmt " + Le(16, 4) + Le(tag, 2) + Le(1, 2) + Le(8000, 4) + Le(8000u * block, 4) +
                          Le(block, 2) + Le(bits, 2);
  // The stated size goes into the header as it is, while the data follows in full, so a test can
  // make the two disagree. The RIFF size is still the true one.
  const std::string chunk = "data" + Le(stated_data_size, 4) + data;
  const std::string body = "WAVE" + (data_first ? chunk + fmt : fmt + chunk);
  return "RIFF" + Le(static_cast<uint32_t>(body.size()), 4) + body;
}

TEST(BuiltinWavReader, ReadsUpToTheEndWhenTheDataSizeIsTooLarge) {
  TempDir dir;
  const std::string path = dir / "s.wav";
  // Two samples, 0x4000 (0.5) and 0xC000 (-0.5), with the size a streaming writer leaves.
  std::ofstream(path, std::ios::binary) << HandMade(1, 16, false, 0xFFFFFFFFu, std::string("\x00\x40\x00\xC0", 4));
  const AudioData a = ReadWavFile(path);
  // The 4 bytes present, at 2 bytes a frame, decide the count, not the size in the header.
  ASSERT_EQ(a.frames, 2);
  EXPECT_EQ(a.mono[0], 0.5f);
  EXPECT_EQ(a.mono[1], -0.5f);
}

TEST(BuiltinWavReader, RefusesWhatItCannotRead) {
  TempDir dir;
  const std::string pcm(8, '\0');
  // The 8 bytes of data are the same throughout, so the header decides. The cut at 12 + 24 keeps
  // the RIFF header and the format chunk and ends just before "data"; the last entry is shorter
  // than any complete header.
  const std::pair<std::string, std::string> cases[] = {
      {"adpcm.wav", HandMade(2, 16, false, 8, pcm)},
      {"bits12.wav", HandMade(1, 12, false, 8, pcm)},
      {"float16.wav", HandMade(3, 16, false, 8, pcm)},
      {"order.wav", HandMade(1, 16, true, 8, pcm)},
      {"nodata.wav", HandMade(1, 16, false, 8, pcm).substr(0, 12 + 24)},
      {"aiff.wav", "FORM" + Le(4, 4) + "AIFF"},
      {"short.wav", "RIFF"},
  };
  for (const auto& [name, bytes] : cases) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    EXPECT_THROW(ReadWavFile(dir / name), CliError) << name;
  }
  EXPECT_THROW(ReadWavFile(dir / "missing.wav"), CliError);
  EXPECT_THROW(ReadWavFile(dir.path()), CliError);
}

std::vector<uint8_t> DecodePng(const std::string& bytes, uint32_t& width, uint32_t& height) {
  png_image image;
  // libpng's simplified reader expects a zeroed structure with its version set before the first
  // call.
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  // A failure gives an empty vector and leaves width and height as they were.
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return {};
  // Set between the two calls, since PNG_IMAGE_SIZE depends on it: three bytes a pixel, without
  // alpha. The stride of 0 below means rows packed without gaps.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, px.data(), 0, nullptr) == 0) return {};
  width = image.width;
  height = image.height;
  return px;
}

TEST(StoredPng, LibpngDecodesThePixels) {
  // 7 x 5 fits one stored block; 211 x 113 needs two (71 712 bytes with the filter bytes).
  for (const auto& [w, h] : {std::pair{7, 5}, std::pair{211, 113}}) {
    SCOPED_TRACE(w);
    std::vector<uint8_t> rgb(static_cast<size_t>(w * h * 3));
    // Neighbouring bytes differ (0, 221, 187, ...), so swapped channels or shifted rows would not
    // go unnoticed.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i * 7919u) >> 3);
    const std::string png = EncodeStoredPng(w, h, rgb);
    uint32_t width = 0, height = 0;
    EXPECT_EQ(DecodePng(png, width, height), rgb);
    EXPECT_EQ(width, static_cast<uint32_t>(w));
    EXPECT_EQ(height, static_cast<uint32_t>(h));
  }
}

TEST(StoredPng, AChangedByteFailsTheChecksums) {
  std::vector<uint8_t> rgb(4 * 3 * 3, 200);
  std::string png = EncodeStoredPng(4, 3, rgb);
  uint32_t width = 0, height = 0;
  // The untouched file must decode first, so that a mismatch below can come only from the changed
  // byte.
  ASSERT_EQ(DecodePng(png, width, height), rgb);
  // Flips a single bit. The raw data is 3 rows of 1 filter byte and 12 colour bytes, 39 in all.
  png[png.size() / 2] ^= 0x10;  // inside the image data
  EXPECT_NE(DecodePng(png, width, height), rgb);
}

}  // namespace
}  // namespace quenra_cli
