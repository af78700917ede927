// The session's use of the pitch tracker: its analysis is named by the tracker's revision and
// range, not by the track, so a session whose cache set exists opens without tracking.
#include "engine_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "cli_test_support.h"

namespace {

using quenra_cli::AnalysisOptions;
using quenra_cli::EngineSession;

AnalysisOptions Options(const std::string& cache) {
  AnalysisOptions o;
  o.engine_path = QUENRA3_TEST_LIBRARY_PATH;
  o.cache_dir = cache;
  o.quiet = true;
  return o;
}

// WAV the engine reads directly, and FLAC that the session converts (the converted copy must
// come out the same, or its fingerprint, and with it the cache, would change).
struct Input {
  const char* name;
  int format;
};
class TrackerSession : public ::testing::TestWithParam<Input> {};

TEST_P(TrackerSession, TracksOnlyWhenTheEngineIsToAnalyse) {
  QUENRA_REQUIRE_ENGINE();
  quenra_test::TempDir dir;
  const std::string input = dir / GetParam().name;
  ASSERT_TRUE(quenra_test::WriteAudio(input, quenra_test::SynthVoice(150.0, 0.4, 16000), 16000, GetParam().format));
  const AnalysisOptions options = Options(dir / "cache");

  std::string base, engine_input;
  std::vector<std::string> files;
  {
    EngineSession cold(input, options);
    EXPECT_TRUE(cold.analysed());
    EXPECT_TRUE(cold.tracked());
    base = cold.cache_base_name();
    engine_input = cold.engine_input_path();
    files = cold.CacheFiles();
  }
  EXPECT_EQ(base.rfind("voice-tracker-", 0), 0u) << base;
  {
    EngineSession warm(input, options);
    EXPECT_FALSE(warm.analysed());
    EXPECT_FALSE(warm.tracked()) << "a warm session ran the pitch tracker";
    EXPECT_TRUE(warm.item().frame_pitch_queries.empty());
    EXPECT_EQ(warm.cache_base_name(), base);
    EXPECT_EQ(warm.engine_input_path(), engine_input);
    EXPECT_EQ(warm.CacheFiles(), files);
  }
  // One file missing: the engine analyses again, and the tracker runs for it.
  ASSERT_EQ(std::remove(files[2].c_str()), 0);
  {
    EngineSession again(input, options);
    EXPECT_TRUE(again.analysed());
    EXPECT_TRUE(again.tracked());
  }
  // Another range is another analysis.
  AnalysisOptions other = options;
  other.f0_low_hz = 100.0;
  other.f0_high_hz = 400.0;
  EngineSession ranged(input, other);
  EXPECT_NE(ranged.cache_base_name(), base);
  EXPECT_TRUE(ranged.tracked());
}

INSTANTIATE_TEST_SUITE_P(Inputs, TrackerSession,
                         ::testing::Values(Input{"voice.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                                           Input{"voice.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}),
                         [](const auto& info) { return std::string(info.param.name).substr(6); });

}  // namespace

// ReadTrack reads the F0 from the cache files instead of asking SynthesizeW frame by frame; it
// must give what SynthesizeW gives, also for stored values a damaged or hand-made track holds.
namespace {

void PutDoubles(const std::string& path, const std::vector<std::pair<size_t, double>>& values) {
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  for (const auto& [frame, value] : values) {
    ASSERT_EQ(std::fseek(file, static_cast<long>(8 * frame), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(&value, sizeof(value), 1, file), 1u);
  }
  std::fclose(file);
}

void ExpectSameTrack(EngineSession& session) {
  const quenra_cli::FrameTrack read = session.ReadTrack();
  const quenra_cli::FrameTrack engine = session.ReadTrackThroughEngine();
  EXPECT_EQ(read.fft_size, engine.fft_size);
  ASSERT_EQ(read.f0.size(), engine.f0.size());
  for (size_t i = 0; i < read.f0.size(); ++i) {
    EXPECT_EQ(std::signbit(read.f0[i]), std::signbit(engine.f0[i])) << "frame " << i;
    EXPECT_EQ(read.f0[i], engine.f0[i]) << "frame " << i;
  }
}

class SessionTrack : public ::testing::TestWithParam<int> {};

TEST_P(SessionTrack, StoredTrackIsWhatSynthesizeWGives) {
  QUENRA_REQUIRE_ENGINE();
  quenra_test::TempDir dir;
  const std::string input = dir / "voice.wav";
  const int rate = GetParam();
  ASSERT_TRUE(quenra_test::WriteAudio(input, quenra_test::SynthVoice(150.0, 0.5, rate), rate,
                                      SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  AnalysisOptions options = Options(dir / "cache");
  options.f0_source = quenra_cli::F0Source::kBandPass;
  std::vector<std::string> files;
  {
    EngineSession session(input, options);
    files = session.CacheFiles();
    ExpectSameTrack(session);
    const quenra_cli::FrameTrack track = session.ReadTrack();
    EXPECT_GT(std::count_if(track.f0.begin(), track.f0.end(), [](double f) { return f > 0.0; }), 10);
    // The values come from the file: changed after the opening, the engine's copy stays.
    PutDoubles(files[0], {{3, 123.25}});
    EXPECT_EQ(session.ReadTrack().f0[3], 123.25);
    EXPECT_NE(session.ReadTrackThroughEngine().f0[3], 123.25);
  }
  // Values an analysis does not write: unvoiced, as SynthesizeW's answers make them.
  const double inf = std::numeric_limits<double>::infinity();
  PutDoubles(files[0], {{0, std::nan("")}, {1, inf}, {2, -inf}, {4, -120.0}, {5, -0.0}, {6, 1e308}, {7, 5e-324}});
  {
    EngineSession session(input, options);
    ASSERT_FALSE(session.analysed());
    ExpectSameTrack(session);
  }
  // A stored frame count short of the item's: the engine repeats its last frame, and the track
  // comes from the engine.
  std::FILE* state = std::fopen(files[3].c_str(), "r+b");
  ASSERT_NE(state, nullptr);
  int32_t frames = 0;
  ASSERT_EQ(std::fseek(state, 12, SEEK_SET), 0);
  ASSERT_EQ(std::fread(&frames, 4, 1, state), 1u);
  frames -= 5;
  ASSERT_EQ(std::fseek(state, 12, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(&frames, 4, 1, state), 1u);
  std::fclose(state);
  {
    EngineSession session(input, options);
    ASSERT_FALSE(session.analysed());
    ExpectSameTrack(session);
    const quenra_cli::FrameTrack track = session.ReadTrack();
    EXPECT_EQ(track.f0.back(), track.f0[static_cast<size_t>(frames) - 1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, SessionTrack, ::testing::Values(8000, 44100, 48000));

}  // namespace
