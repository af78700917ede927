// The library layer against the plug-in path: the same recording analysed through the loaded
// engine library (OpenWaveFile writing its cache files) and in memory (AnalyseSamples, written
// with SaveTracks) gives the same bytes in all four files, and those are the bytes the engine
// wrote before the library layer existed (digests recorded with that build, and recorded again
// when the engine came to compute its own elementary functions and when the band aperiodicity
// came to sum its low part in bin order); rendering the in-memory
// tracks gives the samples Synthesize gives for the same records; bad input is refused with a
// message.
//
// QUENRA3_TEST_ENGINE=PATH runs the export path with another build of the engine library; a
// digest mismatch prints the digests found, for comparing builds or recording new ones.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/gaussian_noise.h"
#include "e2e/engine_library_path.h"
#include "engine/engine_open.h"
#include "engine/rendering.h"
#include "engine/wave_reader.h"
#include "engine_loader.h"
#include "host_item.h"
#include "library/in_memory_analysis.h"
#include "library/track_files.h"
#include "library/track_rendering.h"
#include "support/test_wave.h"

namespace quenra3::testing {
namespace {

using library::AnalysisSettings;
using library::F0Source;
using library::TrackSet;

// FNV-1a digests of the four files, in the order f0, sp, ap, st.
using SetDigests = std::array<uint64_t, 4>;

struct AnalysisCase {
  std::string name;
  int32_t sample_rate;
  double seconds;
  F0Source source;
  int32_t lowest_note;
  int32_t note_span;
  SetDigests before;  // what the engine library wrote before the library layer
};

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (const uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::string EngineUnderTest() {
  const char* other = std::getenv("QUENRA3_TEST_ENGINE");
  return other != nullptr && other[0] != '\0' ? std::string(other) : EngineLibraryPath();
}

// A voiced recording whose level swells and fades every few seconds, so that a recording of
// 30 s and more is cut at a quiet frame inside it.
std::vector<double> SwellingVoice(int32_t sample_rate, double seconds) {
  std::vector<double> x = VoicedSignal(sample_rate, seconds, 140.0);
  for (size_t i = 0; i < x.size(); ++i) x[i] *= 0.55 + 0.45 * std::sin(static_cast<double>(i) / sample_rate * 1.3);
  return x;
}

// Host pitch in whole cents: a glide around 150 Hz with an unvoiced stretch.
int32_t GlideCents(int32_t frame) { return frame % 90 < 15 ? 0 : 4900 + 3 * (frame % 90); }

std::vector<double> GlideTrack(int32_t frames) {
  std::vector<double> cents(static_cast<size_t>(frames) + 64);
  for (size_t i = 0; i < cents.size(); ++i) cents[i] = GlideCents(static_cast<int32_t>(i));
  return cents;
}

std::vector<double> ReadSamples(const std::string& path) {
  int32_t rate = 0;
  int32_t count = 0;
  return ReadWaveFile(path.c_str(), &rate, &count, kWaveReadAll);
}

// The host item the plug-in path is opened with: one record per frame with the frame's level.
void SetUpItem(quenra_host::HostItem& item, const AnalysisCase& c, const std::vector<double>& levels,
               const std::string& folder) {
  item.SetNeutralFrames(static_cast<int32_t>(levels.size()));
  for (size_t i = 0; i < levels.size(); ++i) item.edits[i].source_level = item.edits[i].target_level = levels[i];
  item.estimator = c.source == F0Source::LowPass ? QUENRA3_ESTIMATOR_LOW_PASS : 0;
  item.lowest_note = c.lowest_note;
  item.note_span = c.note_span;
  if (c.source == F0Source::HostPitch) {
    item.flags = QUENRA3_FLAG_HOST_PITCH;
    item.frame_pitch = GlideCents;
  }
  item.cache_folder = folder;
  item.cache_base_name = "take";
}

void PrintTo(const AnalysisCase& c, std::ostream* os) { *os << c.name; }

class LibraryLayer : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P(LibraryLayer, InMemoryAnalysisWritesTheBytesOfTheExportPath) {
  const AnalysisCase& c = GetParam();
  TempFolder temp;
  const std::string wave = temp.File("take.wav").string();
  WriteMonoWave(wave, c.sample_rate, SwellingVoice(c.sample_rate, c.seconds));
  const std::vector<double> samples = ReadSamples(wave);
  const int32_t frames = library::GridFrames(static_cast<int64_t>(samples.size()), c.sample_rate);
  const std::vector<double> levels = library::FrameLevels(samples, c.sample_rate, frames);

  std::filesystem::create_directory(temp.File("plugin"));
  quenra_host::EngineLibrary engine(EngineUnderTest());
  ASSERT_TRUE(engine.ok()) << engine.error();
  quenra_host::HostItem item;
  SetUpItem(item, c, levels, (temp.File("plugin") / "").string());
  EngineHandle* handle = engine.OpenWaveFile(wave.c_str(), quenra_host::HostItem::Callbacks(), item.id());
  ASSERT_NE(handle, nullptr);
  engine.CloseWaveFile(handle);

  AnalysisSettings settings;
  settings.f0_source = c.source;
  settings.lowest_note = c.lowest_note;
  settings.note_span = c.note_span;
  const std::vector<double> cents = GlideTrack(frames);
  if (c.source == F0Source::HostPitch) settings.host_pitch = cents;
  const TrackSet tracks = library::AnalyseSamples(samples, c.sample_rate, settings);
  ASSERT_EQ(tracks.frame_count, frames);
  std::filesystem::create_directory(temp.File("library"));
  const uint32_t fingerprint = library::SourceFingerprint(wave);
  library::SaveTracks(tracks.view(), (temp.File("library") / "").string(), "take", fingerprint);

  char hex[9];
  std::snprintf(hex, sizeof(hex), "%08x", fingerprint);
  SetDigests found{};
  const char* kinds[] = {"f0", "sp", "ap", "st"};
  for (size_t k = 0; k < 4; ++k) {
    const std::string name = std::string("take_") + hex + "_" + kinds[k] + ".qnra";
    const std::vector<uint8_t> plugin = ReadBytes(temp.File("plugin") / name);
    EXPECT_FALSE(plugin.empty()) << name;
    EXPECT_TRUE(plugin == ReadBytes(temp.File("library") / name)) << name << " differs";
    found[k] = Fnv1a(plugin);
  }
#if !defined(_WIN32)
  // The recorded digests are those of the native build (the test signal uses the math library).
  char text[128];
  std::snprintf(text, sizeof(text), "{0x%016llxull, 0x%016llxull, 0x%016llxull, 0x%016llxull}",
                static_cast<unsigned long long>(found[0]), static_cast<unsigned long long>(found[1]),
                static_cast<unsigned long long>(found[2]), static_cast<unsigned long long>(found[3]));
  EXPECT_TRUE(found == c.before) << "the cache files differ from those of the engine before the library layer: " << text;
#endif
  // And back: the set loads as the same tracks.
  const TrackSet loaded = library::LoadTracks((temp.File("plugin") / "").string(), "take", fingerprint);
  EXPECT_EQ(loaded.f0, tracks.f0);
  EXPECT_EQ(loaded.envelope, tracks.envelope);
  EXPECT_EQ(loaded.aperiodicity, tracks.aperiodicity);
  EXPECT_EQ(loaded.fft_size, tracks.fft_size);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LibraryLayer,
    ::testing::Values(AnalysisCase{"BandPass16k", 16000, 0.6, F0Source::BandPass, 36, 48,
                                   {0xd2e7a8d49999c0cdull, 0xcc47c48a66e493e8ull, 0x139b82b243112b28ull, 0x61e697b58a6e415bull}},
                      AnalysisCase{"BandPassNarrowRange", 22050, 0.4, F0Source::BandPass, 45, 20,
                                   {0xec19d7d02ebee94full, 0x197038f756884eedull, 0x6cd96bc66089f150ull, 0x0eeb579bf9fa4439ull}},
                      AnalysisCase{"LowPass", 16000, 0.6, F0Source::LowPass, 36, 48,
                                   {0x64e4a3eb87c2397cull, 0x96b0af210bb61016ull, 0xd0f35fbbc147b370ull, 0x61e697b58a6e415bull}},
                      AnalysisCase{"HostPitch", 44100, 0.5, F0Source::HostPitch, 36, 48,
                                   {0xa617c4e38cce8d81ull, 0xfbf0b4166d4b7e9eull, 0xa28f7928fb05f508ull, 0x6a47c48fefc6fdadull}},
                      AnalysisCase{"CutIntoSegments", 2000, 30.5, F0Source::BandPass, 36, 48,
                                   {0x6ce5d4819f457023ull, 0x539bc79a092abc20ull, 0xf69abda1bf7495cdull, 0xe3daee5cf8478535ull}}),
    [](const ::testing::TestParamInfo<AnalysisCase>& info) { return info.param.name; });

// Records with every edit the rendering reads, varying over the frames.
std::vector<FrameEdit> VaryingEdits(int32_t frames) {
  std::vector<FrameEdit> edits(static_cast<size_t>(frames), library::NeutralFrameEdit());
  for (int32_t i = 0; i < frames; ++i) {
    FrameEdit& e = edits[static_cast<size_t>(i)];
    e.target_pitch = 6000 + (i * 7) % 500 - 200;
    e.formant_shift = i % 40 < 20 ? 150 : -100;
    e.aperiodicity_edit = (i % 25) * 400 - 2000;
    e.gain = 0.5 + 0.01 * (i % 50);
    e.pan = std::sin(i * 0.05) * 0.8;
    e.pitch_valid = i % 11 == 3 ? 0 : 1;
  }
  return edits;
}

TEST(LibraryRendering, RenderTracksGivesTheSamplesOfSynthesize) {
  TempFolder temp;
  const std::string wave = temp.File("take.wav").string();
  constexpr int32_t kRate = 16000;
  WriteMonoWave(wave, kRate, SwellingVoice(kRate, 0.7));
  const std::vector<double> samples = ReadSamples(wave);
  const int32_t frames = library::GridFrames(static_cast<int64_t>(samples.size()), kRate);
  const AnalysisCase plain{"", kRate, 0.7, F0Source::BandPass, 36, 48, {}};

  for (const double stretch : {1.0, 1.37}) {
    for (const int32_t flags : {0, QUENRA3_FLAG_HARMONIC_CUT}) {
      quenra_host::HostItem item;
      SetUpItem(item, plain, library::FrameLevels(samples, kRate, frames), temp.WithSeparator());
      item.edits = VaryingEdits(frames);
      item.flags = flags;
      if (stretch != 1.0) {
        item.output_to_source = [stretch](double o) { return o / stretch; };
        item.source_to_output = [stretch](double s) { return s * stretch; };
      }
      EngineHandle* handle = quenra3::OpenWaveFile(wave.c_str(), quenra_host::HostItem::Callbacks(), item.id());
      ASSERT_NE(handle, nullptr);
      const auto length = static_cast<int32_t>(std::llround(samples.size() * stretch));
      std::vector<double> plugin(2 * static_cast<size_t>(length));
      ResetGaussianNoise();
      // Uneven contiguous requests, as a host editor's playback asks.
      for (int32_t position = 0, step = 1000; position < length; position += step, step = 1777 - step / 2) {
        const int32_t count = std::min(step, length - position);
        quenra3::Synthesize(*handle, quenra_host::HostItem::Callbacks(), item.id(), position, count,
                   plugin.data() + 2 * static_cast<size_t>(position));
      }
      quenra3::CloseWaveFile(handle);

      const TrackSet tracks = library::LoadTracks(temp.WithSeparator(), "take", library::SourceFingerprint(wave));
      library::RenderEdits edits;
      edits.frames = item.edits;
      edits.flags = flags;
      edits.time_map = library::TimeMap::Stretch(stretch);
      std::vector<double> rendered(plugin.size(), -7.0);
      library::RenderTracks(tracks.view(), edits, length, rendered);
      double energy = 0.0;
      for (double v : rendered) energy += v * v;
      EXPECT_GT(energy, 1.0) << "silent rendering";
      EXPECT_TRUE(rendered == plugin) << "stretch " << stretch << ", flags " << flags;
    }
  }
}

TEST(LibraryRendering, RenderingIsRepeatableWhateverRanBefore) {
  const TrackSet tracks = library::AnalyseSamples(SineSignal(8000, 0.3, 200.0), 8000, AnalysisSettings{});
  const std::vector<FrameEdit> edits = VaryingEdits(tracks.frame_count);
  library::RenderEdits request;
  request.frames = edits;
  std::vector<double> first(2 * 2400);
  std::vector<double> second(first.size());
  library::RenderTracks(tracks.view(), request, 2400, first);
  for (int i = 0; i < 1000; ++i) GaussianNoise();
  library::RenderTracks(tracks.view(), request, 2400, second);
  EXPECT_TRUE(first == second);
}

TEST(LibraryErrors, BadInputIsRefusedWithAMessage) {
  const std::vector<double> tone = SineSignal(8000, 0.2, 200.0);
  std::vector<double> with_nan = tone;
  with_nan[77] = std::nan("");
  AnalysisSettings host_pitch;
  host_pitch.f0_source = F0Source::HostPitch;
  const std::vector<double> bad_hz = {100.0, -5.0};
  AnalysisSettings negative_hz = host_pitch;
  negative_hz.host_pitch = bad_hz;
  negative_hz.host_pitch_in_cents = false;
  struct Case {
    std::span<const double> samples;
    int32_t rate;
    AnalysisSettings settings;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, 8000, {}, "no samples"},
      {with_nan, 8000, {}, "sample 77 is NaN"},
      {tone, 0, {}, "not positive"},
      {tone, 165, {}, "does not analyse audio at 165 Hz"},
      {std::span<const double>(tone).first(30), 8000, {}, "shorter than one 5 ms frame"},
      {tone, 8000, host_pitch, "no F0 values"},
      {tone, 8000, negative_hz, "frame 1"},
  };
  for (const Case& c : cases) {
    try {
      library::AnalyseSamples(c.samples, c.rate, c.settings);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The lowest rate the engine analyses is accepted.
  EXPECT_NO_THROW(library::AnalyseSamples(SineSignal(166, 1.0, 20.0), 166, AnalysisSettings{}));

  TrackSet tracks = library::AnalyseSamples(tone, 8000, AnalysisSettings{});
  std::vector<double> out(2 * 100);
  tracks.aperiodicity[3] = 1.5;
  EXPECT_THROW(library::RenderTracks(tracks.view(), {}, 100, out), std::invalid_argument);
  tracks.aperiodicity[3] = 0.5;
  tracks.f0.pop_back();
  EXPECT_THROW(library::RenderTracks(tracks.view(), {}, 100, out), std::invalid_argument);
  EXPECT_THROW(library::TimeMap::Anchors({0.0, 10.0}, {0.0, 0.0}), std::invalid_argument);
}

TEST(LibraryTimeMap, AnchorsInterpolateAndContinueWithTheEndSlopes) {
  const library::TimeMap map = library::TimeMap::Anchors({0.0, 100.0, 300.0}, {0.0, 200.0, 300.0});
  EXPECT_DOUBLE_EQ(map.SourceToOutput(50.0), 100.0);
  EXPECT_DOUBLE_EQ(map.SourceToOutput(200.0), 250.0);
  EXPECT_DOUBLE_EQ(map.SourceToOutput(400.0), 350.0);
  EXPECT_DOUBLE_EQ(map.SourceToOutput(-10.0), -20.0);
  EXPECT_DOUBLE_EQ(map.OutputToSource(250.0), 200.0);
  EXPECT_DOUBLE_EQ(map.OutputToSource(100.0), 50.0);
}

}  // namespace
}  // namespace quenra3::testing
