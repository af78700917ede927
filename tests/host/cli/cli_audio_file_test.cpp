// Audio and file helpers of the host: which files the engine reads as they are, the
// deterministic conversion WAV, output formats, checksums and safe writing.
#include "audio_file.h"

#include <gtest/gtest.h>

#include "cli_error.h"
#include "file_util.h"
#include "host/cli/cli_test_support.h"

namespace quenra_cli {
namespace {

using quenra_test::TempDir;

// Writes a RIFF/WAVE file by hand with the given format tag, channels and bits, and an
// optional chunk before "fmt ".
std::string HandMadeWav(const std::string& path, uint16_t tag, uint16_t channels, uint16_t bits, bool extra_chunk) {
  // Appends the value least significant byte first, as RIFF wants it, whatever the byte order of
  // the host: 8000 (0x1F40) becomes 40 1F 00 00.
  auto put32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto put16 = [](std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
  };
  // The body is built before the "RIFF" header because the size in that header counts everything
  // after itself, starting with "WAVE". Without the extra chunk that is 4 + 24 + 24 = 52 bytes, in
  // a file of 60.
  std::string body = "WAVE";
  if (extra_chunk) {
    body += "LIST";
    // The stated size leaves out the pad byte, so a reader must step over 4 bytes, not 3, to land
    // on "fmt ".
    put32(body, 3);
    body += "abc";
    body.push_back('\0');  // pad byte of the odd-sized chunk
  }
  body += "fmt ";
  put32(body, 16);
  put16(body, tag);
  put16(body, channels);
  put32(body, 8000);
  put32(body, 8000u * channels * bits / 8);
  put16(body, static_cast<uint16_t>(channels * bits / 8));
  put16(body, bits);
  body += "data";
  // The payload is 16 zero bytes for every format, which is exactly one frame in the widest case
  // used here, two channels of 64 bits.
  put32(body, 16);
  body.append(16, '\0');
  std::string file = "RIFF";
  put32(file, static_cast<uint32_t>(body.size()));
  file += body;
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file before the caller opens it.
  std::ofstream(path, std::ios::binary) << file;
  return path;
}

TEST(IsEngineReadableWav, AcceptsExactlyThePlainFormats) {
  TempDir dir;
  struct Case {
    uint16_t tag, channels, bits;
    bool extra;
    bool readable;
  };
  // Tag 1 is integer PCM and tag 3 IEEE float. The refused rows each differ from a readable one in
  // a single respect where possible: a third channel, 12 bits, a 16-bit float, or another tag.
  const Case cases[] = {
      {1, 1, 16, false, true},  {1, 2, 16, false, true},  {1, 1, 8, false, true},   {1, 1, 24, false, true},
      {1, 2, 32, false, true},  {3, 1, 32, false, true},  {3, 2, 64, false, true},  {1, 1, 16, true, true},
      {1, 3, 16, false, false}, {1, 1, 12, false, false}, {3, 1, 16, false, false}, {0xFFFE, 1, 16, false, false},
      {6, 1, 8, false, false},
  };
  // Numbers the files f0.wav to f12.wav, so no case can read what an earlier one left.
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = HandMadeWav(dir / ("f" + std::to_string(n++) + ".wav"), c.tag, c.channels, c.bits, c.extra);
    EXPECT_EQ(IsEngineReadableWav(path), c.readable)
        << "tag " << c.tag << " channels " << c.channels << " bits " << c.bits;
  }
  // The FLAC file must really exist; otherwise the check below would pass for the same reason as
  // the missing file, which gives false and no exception.
  ASSERT_TRUE(quenra_test::WriteAudio(dir / "x.flac", {0.1, 0.2}, 8000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
  EXPECT_FALSE(IsEngineReadableWav(dir / "x.flac"));
  EXPECT_FALSE(IsEngineReadableWav(dir / "missing.wav"));
}

TEST(WritePlainWav, IsByteStableAndReadsBackExactly) {
  TempDir dir;
  // Each value is exact in a float, so the result can be compared with plain equality, and both
  // ends of full scale must survive unclipped.
  const std::vector<float> samples{0.0f, 0.5f, -0.25f, 1.0f, -1.0f, 0.125f};
  std::string bytes[2];
  for (int i = 0; i < 2; ++i) {
    // Each round gets a temporary of its own and is written through its descriptor before CommitTo
    // puts it under the target name. Anything in the bytes that depended on the temporary's name
    // would show up as a difference.
    TempFile temp(dir.path(), "conv-");
    WritePlainWav(temp.fd(), samples, 22050, "conv");
    const std::string target = dir / ("c" + std::to_string(i) + ".wav");
    temp.CommitTo(target);
    bytes[i] = quenra_test::ReadFile(target);
  }
  EXPECT_EQ(bytes[0], bytes[1]);
  // A header of 44 bytes and 4 bytes per sample, 68 in all, leaves no room for an additional
  // chunk.
  EXPECT_EQ(bytes[0].size(), 44u + 4u * samples.size());
  EXPECT_TRUE(IsEngineReadableWav(dir / "c0.wav"));
  const AudioData back = ReadAudio(dir / "c0.wav");
  EXPECT_EQ(back.sample_rate, 22050);
  EXPECT_EQ(back.channels, 1);
  EXPECT_EQ(back.mono, samples);
}

TEST(ReadAudio, MixesChannelsAndReportsBadFiles) {
  TempDir dir;
  const std::string stereo = dir / "s.wav";
  {
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(stereo.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    // Two interleaved frames; the mono value is the mean of the channels: (0.5 - 0.25) / 2 = 0.125
    // and (1.0 + 0.0) / 2 = 0.5.
    const float frames[] = {0.5f, -0.25f, 1.0f, 0.0f};
    sf_writef_float(f, frames, 2);
    // Closing completes the header, so it has to come before ReadAudio opens the file.
    sf_close(f);
  }
  const AudioData a = ReadAudio(stereo);
  EXPECT_EQ(a.frames, 2);
  EXPECT_FLOAT_EQ(a.mono[0], 0.125f);
  EXPECT_FLOAT_EQ(a.mono[1], 0.5f);
  std::ofstream(dir / "t.wav") << "text";
  for (const std::string& bad : {dir / "t.wav", dir / "none.wav", dir.path()}) {
    // Caught by hand because the message matters too: it has to name the path. A read that returns
    // normally reaches ADD_FAILURE.
    try {
      ReadAudio(bad);
      ADD_FAILURE() << bad;
    } catch (const CliError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot read input " + bad), std::string::npos) << e.what();
    }
  }
}

TEST(OutputFormatFor, FollowsTheExtensionAndBits) {
  struct Case {
    const char* path;
    const char* bits;
    int format;
  };
  // Empty bits mean 16-bit PCM, or Vorbis for .ogg. Eight bits are unsigned in WAV but signed in
  // AIFF, and the case of the extension does not matter.
  const Case cases[] = {
      {"a.wav", "", SF_FORMAT_WAV | SF_FORMAT_PCM_16},      {"a.WAV", "24", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
      {"a.wav", "8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},     {"a.wav", "float", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {"a.wav", "double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE}, {"d/b.aiff", "32", SF_FORMAT_AIFF | SF_FORMAT_PCM_32},
      {"a.aif", "8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8},    {"a.flac", "", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"a.flac", "24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},  {"a.ogg", "", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"a.caf", "float", SF_FORMAT_CAF | SF_FORMAT_FLOAT},  {"x.y/a.w64", "", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
  };
  for (const Case& c : cases) EXPECT_EQ(OutputFormatFor(c.path, c.bits), c.format) << c.path << " " << c.bits;
  // A dot in a folder name is no extension. The last three have a known extension with bits that
  // it does not accept; .ogg is refused with "16" though it works with none.
  for (const Case& bad : {Case{"a.mp4", "", 0}, Case{"noext", "", 0}, Case{"dir.d/noext", "", 0},
                          Case{"a.wav", "12", 0}, Case{"a.flac", "32", 0}, Case{"a.ogg", "16", 0}}) {
    EXPECT_THROW(OutputFormatFor(bad.path, bad.bits), CliError) << bad.path << " " << bad.bits;
  }
}

TEST(WriteStereo, WritesThroughATemporaryAndLeavesNoneBehind) {
  TempDir dir;
  const std::string out = dir / "o.wav";
  WriteStereo(out, {0.5, -0.5, 0.25, 2.0}, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const auto audio = quenra_test::ReadAudioFile(out);
  ASSERT_EQ(audio.channels, 2);
  ASSERT_EQ(audio.frames(), 2);
  EXPECT_NEAR(audio.samples[0], 0.5, 1e-4);
  EXPECT_NEAR(audio.samples[1], -0.5, 1e-4);
  EXPECT_NEAR(audio.samples[3], 32767.0 / 32768.0, 1e-4);  // clipped, not wrapped
  // The empty suffix matches every name, so a temporary left behind would raise the count to four.
  EXPECT_EQ(quenra_test::FilesEndingWith(dir.path(), "").size(), 3u);  // ".", "..", o.wav
  EXPECT_THROW(WriteStereo(dir / "no/such/folder/o.wav", {0.0, 0.0}, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16),
               CliError);
}

TEST(Checksums, MatchKnownValues) {
  TempDir dir;
  std::ofstream(dir / "digits", std::ios::binary) << "123456789";
  std::ofstream(dir / "empty", std::ios::binary);
  EXPECT_EQ(Crc32OfFile(dir / "digits"), 0xCBF43926u);
  EXPECT_EQ(Crc32OfFile(dir / "empty"), 0u);
  // A missing file gives the same 0 as an empty one, so a caller cannot tell them apart by this
  // value; ContentHashOfFile throws instead.
  EXPECT_EQ(Crc32OfFile(dir / "missing"), 0u);
  // A file over several read blocks, of a length that is no multiple of eight, against the CRC
  // taken bit by bit.
  std::string bytes(300007, '\0');
  // A fixed start makes the bytes the same in every run. The unsigned arithmetic wraps at 32 bits,
  // and the top byte is taken because the low bits of such a generator repeat after short periods.
  uint32_t state = 12345u;
  for (char& c : bytes) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  std::ofstream(dir / "long", std::ios::binary) << bytes;
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    // One step per bit, lowest first: the bit shifted out decides whether the polynomial is
    // applied. The register starts as all ones and is inverted at the end.
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  EXPECT_EQ(Crc32OfFile(dir / "long"), crc ^ 0xFFFFFFFFu);
  // FNV-1a 64 of "" and of "a".
  EXPECT_EQ(ContentHashOfFile(dir / "empty"), "cbf29ce484222325");
  std::ofstream(dir / "a", std::ios::binary) << "a";
  EXPECT_EQ(ContentHashOfFile(dir / "a"), "af63dc4c8601ec8c");
  EXPECT_THROW(ContentHashOfFile(dir / "missing"), CliError);
}

TEST(Paths, StemsFoldersAndIdentity) {
  struct Case {
    const char* path;
    const char* folder;
    const char* stem;
  };
  // Only the last extension is cut, a leading dot belongs to the stem, a bare name lies in ".",
  // and the root stays "/".
  for (const Case& c : {Case{"/a/voice.wav", "/a", "voice"}, Case{"voice.take2.flac", ".", "voice.take2"},
                        Case{"/voice", "/", "voice"}, Case{"d/.hidden", "d", ".hidden"}}) {
    EXPECT_EQ(DirectoryOf(c.path), c.folder) << c.path;
    EXPECT_EQ(StemOf(c.path), c.stem) << c.path;
  }
  TempDir dir;
  std::ofstream(dir / "f") << "x";
  // A hard link gives one file two names, so SameFile has to go by the file's identity and not by
  // its path. The file h below has equal content and must still count as different.
  ASSERT_EQ(::link((dir / "f").c_str(), (dir / "g").c_str()), 0);
  EXPECT_TRUE(SameFile(dir / "f", dir / "g"));
  EXPECT_TRUE(SameFile(dir / "f", dir.path() + "/./f"));
  std::ofstream(dir / "h") << "x";
  EXPECT_FALSE(SameFile(dir / "f", dir / "h"));
  EXPECT_FALSE(SameFile(dir / "f", dir / "missing"));
  EXPECT_TRUE(MakeDirectories(dir / "p/q/r"));
  EXPECT_TRUE(IsWritableDirectory(dir / "p/q/r"));
  // A regular file stands where a folder would be needed, so nothing can be made beneath it.
  EXPECT_FALSE(MakeDirectories(dir / "f/sub"));
  EXPECT_FALSE(IsWritableDirectory(dir / "f"));
}

}  // namespace
}  // namespace quenra_cli
