/*
 * Builds small WAVE files chunk by chunk in a temporary folder, reads them back with ReadWaveFile
 * and compares samples, rate and frame count. Good files mostly go through ReadAll, which makes a
 * sizing call and then a reading call and requires both to agree. Bad files go through
 * ExpectRejected, which tries three kinds of request and expects no samples and zeroed outputs.
 * Damage is made by giving a chunk a false declared size, leaving out its pad byte or cutting its
 * content short. ConvertSamples is also called directly on raw bytes.
 */
#include "engine/wave_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/test_wave.h"

namespace quenra3 {
namespace {

using testing::BuildRiff;
using testing::DataChunk;
using testing::FmtChunk;
using testing::FmtContent;
using testing::PutFloat32;
using testing::PutFloat64;
using testing::PutLe16;
using testing::PutLe24;
using testing::PutLe32;
using testing::WaveChunk;
using testing::WaveFormat;

WaveFormat Format(uint16_t tag, uint16_t channels, uint16_t bits, int32_t rate = 8000) {
  WaveFormat format;
  format.format_tag = tag;
  format.channels = channels;
  format.bits = bits;
  format.sample_rate = rate;
  return format;
}

class WaveReaderTest : public ::testing::Test {
 protected:
  std::string Write(const std::vector<uint8_t>& bytes) {
    // The running number gives each file of a test its own name, so a later file does not
    // overwrite an earlier one.
    const std::string path = folder_.File("f" + std::to_string(files_++) + ".wav").string();
    testing::WriteBytes(path, bytes);
    return path;
  }
  std::string WriteChunks(const std::vector<WaveChunk>& chunks) { return Write(BuildRiff(chunks)); }

  // Reads the whole file; checks that a sizing call agrees with the reading call.
  std::vector<double> ReadAll(const std::string& path, int32_t* rate_out = nullptr) {
    // -5 is no valid result, so an output left unset stands out. If both calls left the frame
    // count alone the two values would agree, but the comparison with samples.size() would then
    // fail.
    int32_t rate = -5, frames = -5;
    ReadWaveFile(path.c_str(), &rate, &frames, kWaveSizingRequest);
    int32_t read_rate = -5, read_frames = -5;
    std::vector<double> samples = ReadWaveFile(path.c_str(), &read_rate, &read_frames, kWaveReadAll);
    EXPECT_EQ(read_rate, rate);
    EXPECT_EQ(read_frames, frames);
    EXPECT_EQ(static_cast<int32_t>(samples.size()), read_frames);
    if (rate_out != nullptr) *rate_out = read_rate;
    return samples;
  }

  void ExpectRejected(const std::string& path) {
    // Sizing, reading everything and reading a fixed number of frames must reject a file alike,
    // with both outputs set to zero rather than left at -5.
    for (int32_t request : {kWaveSizingRequest, kWaveReadAll, 4}) {
      int32_t rate = -5, frames = -5;
      const std::vector<double> samples = ReadWaveFile(path.c_str(), &rate, &frames, request);
      EXPECT_TRUE(samples.empty()) << "request " << request;
      EXPECT_EQ(rate, 0) << "request " << request;
      EXPECT_EQ(frames, 0) << "request " << request;
    }
  }

  testing::TempFolder folder_;
  int files_ = 0;
};

struct ConversionCase {
  const char* name;
  WaveFormat format;
  std::vector<uint8_t> data;
  std::vector<double> expected;
};

std::vector<ConversionCase> ConversionCases() {
  std::vector<ConversionCase> cases;
  {
    std::vector<uint8_t> d;
    // The cast keeps the two's complement bits of -32768. Samples are divided by 32768, so the
    // negative end reaches -1.0 while 32767 stops just below 1.0.
    PutLe16(d, 32767), PutLe16(d, static_cast<uint16_t>(-32768)), PutLe16(d, 0);
    cases.push_back({"pcm16_mono", Format(1, 1, 16), d, {0.999969482421875, -1.0, 0.0}});
  }
  {
    std::vector<uint8_t> d;
    // Stereo is mixed to mono by averaging the two channels of a frame: 16384 and -16384 cancel to
    // 0.0, and two equal samples keep their value.
    PutLe16(d, 16384), PutLe16(d, static_cast<uint16_t>(-16384));
    PutLe16(d, 32767), PutLe16(d, 32767);
    cases.push_back({"pcm16_stereo", Format(1, 2, 16), d, {0.0, 0.999969482421875}});
  }
  // 8-bit samples are unsigned with silence at 128: 0 gives -1.0 and 255 gives 127 / 128 =
  // 0.9921875.
  cases.push_back({"pcm8_mono", Format(1, 1, 8), {0, 128, 255}, {-1.0, 0.0, 0.9921875}});
  cases.push_back({"pcm8_stereo", Format(1, 2, 8), {0, 0, 255, 255, 128, 192}, {-1.0, 0.9921875, 0.25}});
  // Three bytes per sample, lowest first. FF FF FF is -1, so the sign has to be extended from bit
  // 23; read as unsigned it would come out near 2.0.
  cases.push_back({"pcm24_mono", Format(1, 1, 24), {0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF},
                   {-1.0, 0.5, -1.0 / 8388608.0}});
  cases.push_back({"pcm24_stereo", Format(1, 2, 24), {0x00, 0x00, 0x40, 0x00, 0x00, 0x20}, {0.375}});
  {
    std::vector<uint8_t> d;
    PutLe32(d, 0x80000000u), PutLe32(d, 0x40000000u), PutLe32(d, 0x7FFFFFFFu);
    cases.push_back({"pcm32_mono", Format(1, 1, 32), d, {-1.0, 0.5, 2147483647.0 / 2147483648.0}});
  }
  {
    std::vector<uint8_t> d;
    PutLe32(d, 0x7FFFFFFFu), PutLe32(d, 0x7FFFFFFFu);  // the sum must not overflow 32 bits
    PutLe32(d, 0x80000000u), PutLe32(d, 0x80000000u);
    cases.push_back({"pcm32_stereo", Format(1, 2, 32), d, {2147483647.0 / 2147483648.0, -1.0}});
  }
  {
    std::vector<uint8_t> d;
    PutFloat32(d, 0.5f), PutFloat32(d, -0.25f);
    cases.push_back({"float32_mono", Format(3, 1, 32), d, {0.5, -0.25}});
  }
  {
    std::vector<uint8_t> d;
    PutFloat32(d, 0.5f), PutFloat32(d, -0.25f);
    cases.push_back({"float32_stereo", Format(3, 2, 32), d, {0.125}});
  }
  {
    std::vector<uint8_t> d;
    PutFloat64(d, 0.1), PutFloat64(d, -0.75);
    cases.push_back({"float64_mono", Format(3, 1, 64), d, {0.1, -0.75}});
  }
  {
    std::vector<uint8_t> d;
    // The second frame averages 1.5 and 0.5 to 1.0. Clipping the channels to 1.0 before the mix
    // would give 0.75, so float values above full scale must pass unchanged.
    PutFloat64(d, 0.5), PutFloat64(d, -0.25), PutFloat64(d, 1.5), PutFloat64(d, 0.5);
    cases.push_back({"float64_stereo", Format(3, 2, 64), d, {0.125, 1.0}});
  }
  return cases;
}

TEST_F(WaveReaderTest, ConvertsEveryAcceptedFormatExactly) {
  for (const ConversionCase& c : ConversionCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteChunks({FmtChunk(c.format), DataChunk(c.data)});
    int32_t rate = 0;
    const std::vector<double> samples = ReadAll(path, &rate);
    EXPECT_EQ(rate, 8000);
    ASSERT_EQ(samples.size(), c.expected.size());
    // Exact comparison works because the integer scales are powers of two and the values fit a
    // double without rounding.
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i], c.expected[i]) << "sample " << i;
  }
}

TEST_F(WaveReaderTest, ConvertSamplesWritesOnlyTheFramesThatFit) {
  const std::vector<uint8_t> raw = {0x00, 0x40, 0x00, 0xC0, 0xFF, 0x7F};
  std::vector<double> out(5, 42.0);
  // The frame count is limited by the request, the raw bytes and the output size, whichever is
  // smallest. Here six bytes give three frames and the last two outputs keep 42.0.
  ConvertSamples(out, raw, kWaveFormatPcm, 16, 1, 5);  // three frames of raw data only
  EXPECT_EQ(out[0], 0.5);
  EXPECT_EQ(out[1], -0.5);
  EXPECT_EQ(out[2], 32767.0 / 32768.0);
  EXPECT_EQ(out[3], 42.0);
  EXPECT_EQ(out[4], 42.0);
  std::vector<double> small(1, 42.0);
  ConvertSamples(small, raw, kWaveFormatPcm, 16, 1, 3);  // output room for one
  EXPECT_EQ(small[0], 0.5);
}

TEST_F(WaveReaderTest, RequestCountsLimitTheFramesRead) {
  std::vector<uint8_t> d;
  for (int i = 0; i < 10; ++i) PutLe16(d, static_cast<uint16_t>(i * 1000));
  const std::string path = WriteChunks({FmtChunk(Format(1, 1, 16)), DataChunk(d)});
  int32_t rate = 0, frames = 0;
  std::vector<double> samples = ReadWaveFile(path.c_str(), &rate, &frames, 4);
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(frames, 4);
  EXPECT_EQ(samples[3], 3000.0 / 32768.0);
  samples = ReadWaveFile(path.c_str(), &rate, &frames, 25);  // more than present
  EXPECT_EQ(samples.size(), 10u);
  EXPECT_EQ(frames, 10);
  // Both output pointers may be null, for sizing and for reading.
  EXPECT_TRUE(ReadWaveFile(path.c_str(), nullptr, nullptr, kWaveSizingRequest).empty());
  EXPECT_EQ(ReadWaveFile(path.c_str(), nullptr, nullptr, kWaveReadAll).size(), 10u);
}

TEST_F(WaveReaderTest, SkipsOtherChunksWithTheirPadByte) {
  std::vector<uint8_t> d;
  PutLe16(d, 16384);
  // RIFF chunks start at even offsets, so a chunk of odd size is followed by a pad byte that its
  // size does not count.
  const WaveChunk odd{"LIST", {1, 2, 3, 4, 5}, std::nullopt, true};
  const WaveChunk odd_after{"junk", {9, 9, 9}, std::nullopt, true};
  const std::string path = WriteChunks({odd, FmtChunk(Format(1, 1, 16)), odd_after, DataChunk(d)});
  const std::vector<double> samples = ReadAll(path);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0], 0.5);
}

TEST_F(WaveReaderTest, OddChunkWithoutPadByteMisalignsTheWalk) {
  std::vector<uint8_t> d;
  PutLe16(d, 16384);
  // The walk still skips six bytes and lands one byte into the fmt header. It then reads its size
  // from three zero bytes and the format tag's low byte 1, giving 0x01000000, far more than the
  // file holds.
  const WaveChunk odd{"LIST", {1, 2, 3, 4, 5}, std::nullopt, false};
  ExpectRejected(WriteChunks({odd, FmtChunk(Format(1, 1, 16)), DataChunk(d)}));
}

TEST_F(WaveReaderTest, FmtExtensionIsIgnoredAndALaterFmtReplacesAnEarlierOne) {
  std::vector<uint8_t> extended = FmtContent(Format(1, 1, 16, 22050));
  // An extension length of 2 and two extension bytes, which make the chunk 20 bytes long.
  extended.insert(extended.end(), {2, 0, 7, 7});
  const WaveChunk first{"fmt ", FmtContent(Format(1, 1, 8, 11025)), std::nullopt, true};
  const WaveChunk second{"fmt ", extended, std::nullopt, true};
  std::vector<uint8_t> d;
  PutLe16(d, 16384);
  int32_t rate = 0;
  // The second fmt chunk must win in full: with the 8 bits of the first one, the two data bytes
  // would read as two samples.
  const std::vector<double> samples = ReadAll(WriteChunks({first, second, DataChunk(d)}), &rate);
  EXPECT_EQ(rate, 22050);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0], 0.5);
}

TEST_F(WaveReaderTest, PartialTrailingFrameIsIgnored) {
  // Seven bytes of 16-bit stereo: one frame, three bytes left over.
  std::vector<uint8_t> d;
  PutLe16(d, 16384), PutLe16(d, 16384);
  d.insert(d.end(), {1, 2, 3});
  const std::vector<double> samples = ReadAll(WriteChunks({FmtChunk(Format(1, 2, 16)), DataChunk(d)}));
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0], 0.5);
}

TEST_F(WaveReaderTest, DataChunkClaimingMoreThanTheFileHoldsYieldsTheFramesPresent) {
  std::vector<uint8_t> d;
  for (int i = 0; i < 6; ++i) PutLe16(d, static_cast<uint16_t>(i * 100));
  d.push_back(0x55);  // half a frame at the end of the file
  WaveChunk data = DataChunk(d);
  data.declared_size = 0x7FFFFFF0u;
  // The file must end after 13 data bytes. A pad byte would make them 14, and since the declared
  // size covers it, it would complete a seventh frame.
  data.pad = false;
  int32_t rate = 0, frames = 0;
  const std::string path = WriteChunks({FmtChunk(Format(1, 1, 16)), data});
  ReadWaveFile(path.c_str(), &rate, &frames, kWaveSizingRequest);
  EXPECT_EQ(frames, 6);
  const std::vector<double> samples = ReadAll(path);
  ASSERT_EQ(samples.size(), 6u);
  EXPECT_EQ(samples[5], 500.0 / 32768.0);
}

TEST_F(WaveReaderTest, RejectsUnsupportedFormats) {
  struct Case {
    const char* name;
    WaveFormat format;
  };
  const Case cases[] = {
      {"extensible", Format(0xFFFE, 1, 16)}, {"three channels", Format(1, 3, 16)},
      {"no channels", Format(1, 0, 16)},     {"12-bit", Format(1, 1, 12)},
      {"float 16", Format(3, 1, 16)},        {"float 24", Format(3, 2, 24)},
      {"pcm 64", Format(1, 1, 64)},          {"tag 0", Format(0, 1, 16)},
      {"rate 0", Format(1, 1, 16, 0)},       {"negative rate", Format(1, 1, 16, -8000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 64 data bytes hold whole frames for ordinary layouts, so the rejection has to come from
    // the format fields and not from a lack of data.
    ExpectRejected(WriteChunks({FmtChunk(c.format), DataChunk(std::vector<uint8_t>(64, 1))}));
  }
}

TEST_F(WaveReaderTest, RejectsBrokenContainers) {
  std::vector<uint8_t> d(16, 0);
  const WaveChunk fmt = FmtChunk(Format(1, 1, 16));
  const std::vector<WaveChunk> good = {fmt, DataChunk(d)};
  WaveChunk short_fmt{"fmt ", FmtContent(Format(1, 1, 16)), std::nullopt, true};
  // 14 bytes end just before the bits per sample field, which takes bytes 14 and 15 of the chunk.
  short_fmt.content.resize(14);
  WaveChunk truncated_fmt = fmt;
  truncated_fmt.declared_size = 16;
  truncated_fmt.content.resize(10);
  WaveChunk wrapping{"LIST", {}, 0xFFFFFFF0u, true};  // a 32-bit offset would wrap back
  WaveChunk beyond{"LIST", {}, 0x40000000u, true};

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty file", {}});
  const std::vector<uint8_t> whole = BuildRiff(good);
  // One byte short of the 12 that hold the RIFF tag, the size and the WAVE tag.
  cases.push_back({"eleven bytes", std::vector<uint8_t>(whole.begin(), whole.begin() + 11)});
  cases.push_back({"not RIFF", BuildRiff(good, "RIFX")});
  cases.push_back({"not WAVE", BuildRiff(good, "RIFF", "AVI ")});
  cases.push_back({"no data chunk", BuildRiff(std::vector<WaveChunk>{fmt})});
  cases.push_back({"data before fmt", BuildRiff(std::vector<WaveChunk>{DataChunk(d), fmt})});
  // A data chunk of size zero counts as a broken container, so the rate must come back as 0 too
  // and not just the frame count.
  cases.push_back({"empty data", BuildRiff(std::vector<WaveChunk>{fmt, DataChunk({})})});
  cases.push_back({"fmt shorter than 16", BuildRiff(std::vector<WaveChunk>{short_fmt, DataChunk(d)})});
  cases.push_back({"fmt cut by end of file", BuildRiff(std::vector<WaveChunk>{truncated_fmt})});
  cases.push_back({"chunk size wrapping", BuildRiff(std::vector<WaveChunk>{fmt, wrapping, DataChunk(d)})});
  cases.push_back({"chunk beyond the file", BuildRiff(std::vector<WaveChunk>{fmt, beyond, DataChunk(d)})});
  std::vector<uint8_t> half_header = BuildRiff(std::vector<WaveChunk>{fmt});
  // Five of the eight header bytes: the complete id but a single byte of the size, so the chunk
  // must not be taken as found.
  half_header.insert(half_header.end(), {'d', 'a', 't', 'a', 8});
  cases.push_back({"half chunk header", half_header});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRejected(Write(c.bytes));
  }
  ExpectRejected(folder_.File("missing.wav").string());
  int32_t rate = -1, frames = -1;
  EXPECT_TRUE(ReadWaveFile(nullptr, &rate, &frames, 0).empty());
  EXPECT_EQ(rate, 0);
  EXPECT_EQ(frames, 0);
}

TEST_F(WaveReaderTest, DataShorterThanOneFrameGivesZeroFrames) {
  // One byte of 16-bit data: the format is accepted, but there is no whole frame.
  const std::string path = WriteChunks({FmtChunk(Format(1, 1, 16)), DataChunk({7})});
  int32_t rate = 0, frames = -1;
  ReadWaveFile(path.c_str(), &rate, &frames, kWaveSizingRequest);
  EXPECT_EQ(frames, 0);
  EXPECT_TRUE(ReadWaveFile(path.c_str(), &rate, &frames, kWaveReadAll).empty());
  EXPECT_EQ(frames, 0);
}

TEST_F(WaveReaderTest, EncodedRecordingRoundTripsThroughEveryFormat) {
  const std::vector<double> signal = testing::SineSignal(8000, 0.01, 440.0);
  const WaveFormat formats[] = {Format(1, 1, 8),  Format(1, 1, 16), Format(1, 1, 24),
                                Format(1, 1, 32), Format(3, 1, 32), Format(3, 1, 64)};
  // In the order of formats. The integer tolerances allow about one step, such as 1/128 for 8
  // bits, or slightly over two for 32 bits. 32-bit float rounds by at most about 6e-8 near full
  // scale, and 64-bit float must return the signal exactly.
  const double tolerances[] = {1.0 / 128, 1.0 / 32768, 1.0 / 8388608, 1e-9, 1e-7, 0.0};
  for (size_t f = 0; f < std::size(formats); ++f) {
    SCOPED_TRACE(formats[f].bits);
    const std::vector<double> samples = ReadAll(Write(testing::MakeWave(formats[f], signal)));
    ASSERT_EQ(samples.size(), signal.size());
    for (size_t i = 0; i < signal.size(); ++i) EXPECT_NEAR(samples[i], signal[i], tolerances[f]);
  }
}

}  // namespace
}  // namespace quenra3
