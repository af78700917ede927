// The session's use of the pitch tracker: its analysis is named by the tracker's revision and
// range, not by the track, so a session whose cache set exists opens without tracking.
#include "engine_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
