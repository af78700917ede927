// The cache files of a few generated recordings, one per F0 estimator and sample rate family,
// and a render with edits, against checked-in SHA-256 fingerprints. The engine computes its
// own elementary functions, so the bytes are the same on every machine: natively, with the
// AVX2 paths off (QUENRA3_NO_AVX2), under another C library's choice of code, and in the
// 32-bit Windows DLL. A change of any fingerprint is a change of stored or rendered values:
// update the table only when that change is intended, and say so.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/engine_library_path.h"
#include "e2e/kept_output_folder.h"
#include "engine_loader.h"
#include "host_item.h"
#include "support/sha256.h"
#include "support/test_wave.h"

namespace quenra3::testing {
namespace {

namespace fs = std::filesystem;
using quenra_host::EngineLibrary;
using quenra_host::HostItem;

// A voiced recording: a pulse train whose rate glides along a triangle between f0 and
// 1.15 f0, through two resonances, with a little noise from a linear congruential generator.
// Only additions, multiplications and divisions, so the samples are the same everywhere.
std::vector<double> VoiceSignal(int32_t rate, double f0, int32_t samples) {
  std::vector<double> out(static_cast<size_t>(samples));
  uint32_t state = 2891336453u;
  double phase = 0.0;
  double y1 = 0.0, y2 = 0.0, z1 = 0.0, z2 = 0.0;
  // Resonances near 700 Hz and 1800 Hz: a1 = 2 r (1 - w^2 / 2), w = 2 pi f / rate.
  const double w1 = 2.0 * 3.141592653589793 * 700.0 / rate, w2 = 2.0 * 3.141592653589793 * 1800.0 / rate;
  const double r1 = 0.97, r2 = 0.95;
  const double a1 = 2.0 * r1 * (1.0 - w1 * w1 / 2.0), b1 = 2.0 * r2 * (1.0 - w2 * w2 / 2.0);
  for (int32_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / samples;
    const double glide = t < 0.5 ? 2.0 * t : 2.0 - 2.0 * t;
    phase += f0 * (1.0 + 0.15 * glide) / rate;
    double excitation = 0.0;
    if (phase >= 1.0) {
      phase -= 1.0;
      excitation = 1.0;
    }
    state = state * 1664525u + 1013904223u;
    excitation += (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.01;
    const double y = excitation + a1 * y1 - r1 * r1 * y2;
    y2 = y1;
    y1 = y;
    const double z = y + b1 * z1 - r2 * r2 * z2;
    z2 = z1;
    z1 = z;
    out[static_cast<size_t>(i)] = z * 0.01;
  }
  return out;
}

struct FingerprintCase {
  const char* name;
  int32_t rate;
  double seconds;
  double f0;
  int32_t estimator;
  int32_t flags;
  // SHA-256 of the _f0, _sp, _ap and _st files.
  const char* f0_file;
  const char* sp_file;
  const char* ap_file;
  const char* st_file;
};

const FingerprintCase kCases[] = {
    {"band_pass_44100", 44100, 1.2, 140.0, 0, 0,
     "c521eb88f2bf6cab0a3c486d5e7824ebed19b498ee1a88ad7b4166df56587df6",
     "5b7c081f27fad64843fa614f8bd54af8e288cf57a7bf3b6f1be0e21c4328e5e2",
     "ec334e4cf1f5edfe1302638263914975489c29c10d45532e08f2682c8c844569",
     "c44f8064e81883983ba7e6268a04d54d7403c18cf2a93d8e9042192089ba9ee4"},
    {"band_pass_16000", 16000, 1.0, 210.0, 0, 0,
     "4f905028297b5e4dffc60b1791e1806b581ed6fc96c09af688eeff18cd55c86c",
     "7b84c158f4ce565b33624a4fe076a30d1ce5285b6ae8bb2f1559e4d188ab1712",
     "35684203425777ac884a67ccd73229554f4e4dbb47cc74eedfc26b64ffad6d61",
     "745707a20f6599ac180386b0fea7a4855961e1841aa1ac36d777d1eadb22cb71"},
    {"low_pass_48000", 48000, 1.0, 120.0, QUENRA3_ESTIMATOR_LOW_PASS, 0,
     "6e7f2d11b1c7c2b4d4c3dccfb9013800fb55609b93396ade6865b753db93ae7b",
     "c2861c07bee56b5e8ef3f61c1da0acb8f8ded7a7d44ad2851f1decc724b14b80",
     "33c97d06db5d5d58dd83f23f908e4bd56e461df1e2a33e7b1d11fc77468c9fb0",
     "eaba0748399ef6c7ba1198b8220005dd0d29beef218ebedfd0957719b06c2dee"},
    {"low_pass_22050", 22050, 1.5, 180.0, QUENRA3_ESTIMATOR_LOW_PASS, 0,
     "818cdcc46e16c8e5732ef9035d8ffbdb97dd013937e8b7ba0360bb40c4a695e5",
     "e19ed1aff42cdd24870d122fab3016232fa1c8eeeb0589c5d7c3de5dfa1227ba",
     "5badc02754fc67334747a330c97983df473de3b39044dfac69c8611709f7521f",
     "155fb9e7c56db09d5794e5425fddca80593eda7feaa207560f2854438fe5225a"},
    {"host_pitch_44100", 44100, 1.0, 150.0, 0, QUENRA3_FLAG_HOST_PITCH,
     "57f1b2b3805d585a32ebbdecb50d24eab4d1b3d5e68f7a2d63c2e692259e4a29",
     "74e33e178003dd2ff8ab1bdc0c1c9dc81c35af726adfc0d78499a0d55e432fa1",
     "db0fcadf76b7d54b1ad325856448cb0e150850f1156f9938854d048cb54aed6a",
     "f07925c825052d23578d4364be974e15098cb79f349c05c5406797505c7a07df"},
    {"host_pitch_32000", 32000, 1.2, 230.0, 0, QUENRA3_FLAG_HOST_PITCH,
     "1645ed97dcffe8507306cddb8e4d0cf131d640f059dd67fd6bb8869bf525fa6a",
     "56974982cfe0afefe2ddbc9f8e033156cd835f07a2dad89cc9bfa95feb321f85",
     "fe7dc170c9b806c2abfdc00ad86d3a2a11b999d391f9667ba9edbf84c5c58a33",
     "ff104d6c24258706cb63e51004e7717575feae21b9c7e384d3d6ff8fa8b92bb4"},
};

// The render of the first case: 0.5 s from 0.3 s with the pitch raised 300 cents and the
// formants shifted, both channels as written by Synthesize.
const char* const kRenderFingerprint = "5dd745ba4161b540e8ba22bc4655c5e91bdd00e8536c7be68c4de15c58dbb404";

// Host pitch in cents: a slow rise over the recording, held over its last 20 frames.
int32_t HostPitch(int32_t frame, int32_t frames, double f0) {
  const int32_t base = f0 < 200.0 ? 5000 : 5700;
  const int32_t held = frame < frames - 20 ? frame : frames - 20;
  return base + 2 * held;
}

std::string FileWithSuffix(const fs::path& folder, const std::string& name, const std::string& suffix) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind(name + "_", 0) == 0 && file.size() > suffix.size() &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
      return entry.path().string();
  }
  return "";
}

std::vector<uint8_t> RenderEdited(EngineLibrary& library, EngineHandle* handle, HostItem& item, int32_t rate) {
  for (FrameEdit& e : item.edits) {
    e.target_pitch = e.source_pitch + 300;
    e.formant_shift = -150;
  }
  constexpr int32_t kRequest = 1024;
  std::vector<double> buffer(2 * kRequest);
  std::vector<uint8_t> bytes;
  const int32_t start = rate * 3 / 10;
  for (int32_t position = start; position < start + rate / 2; position += kRequest) {
    EXPECT_EQ(library.Synthesize(handle, HostItem::Callbacks(), item.id(), position, kRequest, buffer.data()), 0);
    const auto* raw = reinterpret_cast<const uint8_t*>(buffer.data());
    bytes.insert(bytes.end(), raw, raw + buffer.size() * sizeof(double));
  }
  return bytes;
}

TEST(CacheFingerprintTest, CacheFilesAndRenderMatchTheCheckedInFingerprints) {
  EngineLibrary library(EngineLibraryPath());
  ASSERT_TRUE(library.ok()) << library.error();
  // With QUENRA3_FINGERPRINT_OUT set, the recordings, their caches and the render are kept in
  // that folder (scripts/windows-analysis-compare compares two builds' folders).
  TempFolder temp;
  const fs::path folder = KeptOutputFolder("QUENRA3_FINGERPRINT_OUT", temp.path());
  for (const FingerprintCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const int32_t samples = static_cast<int32_t>(c.seconds * c.rate);
    WaveFormat format;
    format.sample_rate = c.rate;
    format.format_tag = 3;  // float samples: no rounding on the way in
    format.bits = 32;
    const std::string wav = (folder / (std::string(c.name) + ".wav")).string();
    WriteBytes(wav, MakeWave(format, VoiceSignal(c.rate, c.f0, samples)));

    HostItem item;
    const int32_t frames = quenra_host::FramesForSamples(samples, c.rate);
    item.SetNeutralFrames(frames);
    item.estimator = c.estimator;
    item.flags = c.flags;
    const double f0 = c.f0;
    item.frame_pitch = [frames, f0](int32_t frame) { return HostPitch(frame, frames, f0); };
    item.cache_folder = folder.string() + "/";
    item.cache_base_name = c.name;
    EngineHandle* handle = library.OpenWaveFile(wav.c_str(), HostItem::Callbacks(), item.id());
    ASSERT_NE(handle, nullptr);
    if (&c == &kCases[0]) {
      const std::vector<uint8_t> render = RenderEdited(library, handle, item, c.rate);
      WriteBytes(folder / (std::string(c.name) + "_render.bin"), render);
      EXPECT_EQ(Sha256Hex(render), kRenderFingerprint) << "render";
    }
    library.CloseWaveFile(handle);

    const std::pair<const char*, const char*> files[] = {
        {"_f0.qnra", c.f0_file}, {"_sp.qnra", c.sp_file}, {"_ap.qnra", c.ap_file}, {"_st.qnra", c.st_file}};
    std::string actual;
    bool same = true;
    for (const auto& [suffix, expected] : files) {
      const std::string path = FileWithSuffix(folder, c.name, suffix);
      ASSERT_FALSE(path.empty()) << "no " << suffix << " file";
      const std::string hash = Sha256Hex(ReadBytes(path));
      same = same && hash == expected;
      actual += ", \"" + hash + "\"";
    }
    EXPECT_TRUE(same) << "the cache files' fingerprints are now" << actual;
  }
}

// The hash itself, on the standard test vectors, so that a fingerprint mismatch means the
// bytes changed.
TEST(CacheFingerprintTest, Sha256OfKnownMessages) {
  EXPECT_EQ(Sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(Sha256Hex(std::vector<uint8_t>(abc.begin(), abc.end())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(Sha256Hex(std::vector<uint8_t>(two_blocks.begin(), two_blocks.end())),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace quenra3::testing
