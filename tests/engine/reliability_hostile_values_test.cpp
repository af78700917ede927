// Host answers and stored values far outside what a sensible host or analysis gives: frame gains
// from not-a-number or infinite levels, gains and pans; time maps that spread one request over
// countless frames; aperiodicity edits beyond their range; stored states with absurd sample
// rates. Rendering stays finite and bounded, and such states are not trusted.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/cache_files.h"
#include "engine/engine_open.h"
#include "engine/frame_modifiers.h"
#include "engine/rendering.h"
#include "host_item.h"
#include "render_fixture.h"
#include "support/test_wave.h"

namespace quenra3 {
namespace {

using testing::HandleSpec;
using testing::MakeHandle;
using testing::NeutralEdit;
using testing::TestHost;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class HostileValues : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::CurrentHost() = &host_;
    host_.frame_count = 100;
  }
  void TearDown() override { testing::CurrentHost() = nullptr; }
  TestHost host_;
};

struct GainCase {
  const char* name;
  double gain, pan, source_level, target_level;
  double left, right;
};

TEST_F(HostileValues, FrameGainsThatAreNotFiniteAreSilenceAndHugeOnesAreHeld) {
  const double big = kLargestFrameGain;
  const GainCase cases[] = {
      {"sensible gain and pan", 0.5, 0.5, 1.0, 1.0, 0.25, 0.5},
      {"sensible level ratio", 1.0, -0.25, 0.5, 2.0, 4.0, 3.0},
      {"NaN gain", kNaN, 0.0, 1.0, 1.0, 0.0, 0.0},
      {"infinite gain", kInf, 0.0, 1.0, 1.0, 0.0, 0.0},
      {"NaN target level", 1.0, 0.0, 1.0, kNaN, 0.0, 0.0},
      {"NaN source level", 1.0, 0.0, kNaN, 1.0, 0.0, 0.0},
      {"level ratio that overflows", 1.0, 0.0, 1e-300, 1e300, 0.0, 0.0},
      {"infinite pan silences the reduced channel", 2.0, kInf, 1.0, 1.0, 0.0, 2.0},
      {"negative infinite pan", 2.0, -kInf, 1.0, 1.0, 2.0, 0.0},
      {"NaN pan leaves both channels at the gain", 2.0, kNaN, 1.0, 1.0, 2.0, 2.0},
      {"huge gain is held", 1e12, 0.0, 1.0, 1.0, big, big},
      {"huge negative gain is held", -1e12, 0.0, 1.0, 1.0, -big, -big},
      {"the limit itself passes", big, 0.0, 1.0, 1.0, big, big},
  };
  for (const GainCase& c : cases) {
    SCOPED_TRACE(c.name);
    FrameEdit& edit = host_.Edit(7);
    edit = NeutralEdit();
    edit.gain = c.gain;
    edit.pan = c.pan;
    edit.source_level = c.source_level;
    edit.target_level = c.target_level;
    const FrameGains gains = ComputeFrameGains(testing::TestCallbacks(), 0, 7);
    EXPECT_FALSE(gains.silent);
    EXPECT_EQ(gains.left, c.left);
    EXPECT_EQ(gains.right, c.right);
  }
}

TEST_F(HostileValues, EnvelopeOfARequestSpreadOverCountlessFramesVisitsFewFrames) {
  // A map that plays 10^12 source samples per output sample (and its inverse): the request's
  // 2000 samples span about 9 * 10^12 frames. Every frame has gain 2.
  host_.frame_count = INT32_MAX;
  host_.default_edit.gain = 2.0;
  host_.output_to_source = [](double o) { return o * 1e12; };
  host_.source_to_output = [](double s) { return s * 1e-12; };
  std::vector<double> out(2 * 2000, 1.0);
  ApplyOutputGains(44100, testing::TestCallbacks(), 0, out.data(), 0, 2000);
  // Two frames' records per visited frame, at most one visited frame per sample.
  EXPECT_LE(host_.edit_frames.size(), 2u * 2001u);
  for (double v : out) ASSERT_EQ(v, 2.0);
}

TEST_F(HostileValues, EnvelopeOfACollapsedMapFinishesAndLeavesTheSamples) {
  // Every source position plays at output position 0: no frame's interval meets the request.
  host_.frame_count = INT32_MAX;
  host_.default_edit.gain = 3.0;
  host_.output_to_source = [](double o) { return o * 1e300; };
  host_.source_to_output = [](double) { return 0.0; };
  std::vector<double> out(2 * 512, 1.0);
  ApplyOutputGains(16000, testing::TestCallbacks(), 0, out.data(), 0, 512);
  EXPECT_LE(host_.edit_frames.size(), 2u * 513u);
  for (double v : out) ASSERT_EQ(v, 1.0);
}

TEST_F(HostileValues, FastButSensibleMapsGiveTheSameEnvelopeAsFrameByFrame) {
  // 400 frames per output sample at 16000 Hz, gains rising frame by frame: the frames that
  // miss every sample are skipped, the samples get exactly the gains of their frames.
  host_.frame_count = 1 << 30;
  host_.output_to_source = [](double o) { return o * 32000.0; };
  host_.source_to_output = [](double s) { return s / 32000.0; };
  for (int32_t f = 0; f < 200000; ++f) host_.Edit(f).gain = 1.0 + f * 1e-3;
  std::vector<double> out(2 * 400, 1.0);
  ApplyOutputGains(16000, testing::TestCallbacks(), 0, out.data(), 100, 400);
  // Frames 400 p .. 400 p + 398 begin and end at output position p (empty intervals); frame
  // 400 p + 399 covers [p, p + 1), so sample p takes its gain.
  for (int32_t s = 0; s < 400; ++s) {
    const double expected = 1.0 + (400.0 * (100 + s) + 399.0) * 1e-3;
    ASSERT_NEAR(out[2 * static_cast<size_t>(s)], expected, 1e-9) << "sample " << s;
    ASSERT_EQ(out[2 * static_cast<size_t>(s)], out[2 * static_cast<size_t>(s) + 1]);
  }
}

TEST_F(HostileValues, RenderingWithNonFiniteGainsStaysFinite) {
  auto handle = MakeHandle(HandleSpec{.sample_rate = 16000, .fft_size = 512, .frame_count = 100});
  host_.frame_count = 100;
  const double values[] = {kNaN, kInf, -kInf, 1e308, -1e308};
  for (int32_t f = 0; f < 100; ++f) {
    FrameEdit& edit = host_.Edit(f);
    edit.gain = values[f % 5];
    edit.pan = values[(f + 2) % 5];
    edit.target_level = f % 3 == 0 ? kInf : 1.0;
  }
  std::vector<double> out(2 * 4000, 0.0);
  Synthesize(*handle, testing::TestCallbacks(), 0, 0, 4000, out.data());
  for (double v : out) ASSERT_TRUE(std::isfinite(v));
}

struct EditLimitCase {
  const char* name;
  AperiodicityMode mode;
  int32_t edit;
  int32_t equivalent;  // the edit within range that must give the same rows
};

TEST_F(HostileValues, AperiodicityEditsBeyondTheirRangeActAsTheLimit) {
  const EditLimitCase cases[] = {
      {"largest noise boost", NoiseScale, INT32_MAX, kLargestNoiseScaleEdit},
      {"noise boost just past the limit", NoiseScale, kLargestNoiseScaleEdit + 1, kLargestNoiseScaleEdit},
      {"largest noise cut", NoiseScale, INT32_MIN, -kLargestNoiseScaleEdit},
      {"harmonic cut past removal", HarmonicCut, 20000, 10000},
      {"largest harmonic cut", HarmonicCut, INT32_MAX, 10000},
  };
  for (const EditLimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> rows[2][2];
    for (int pass = 0; pass < 2; ++pass) {
      auto h = MakeHandle(HandleSpec{.fft_size = 64, .frame_count = 1});
      for (int32_t k = 0; k <= 32; ++k) {
        h->spectrum_row[static_cast<size_t>(k)] = 1.0 + k;
        h->aperiodicity_row[static_cast<size_t>(k)] = k == 0 ? 1.0 : 1.0 / (1 + k);  // includes a = 1
      }
      ModifyAperiodicity(*h, pass == 0 ? c.edit : c.equivalent, c.mode);
      rows[pass][0] = h->spectrum_row;
      rows[pass][1] = h->aperiodicity_row;
    }
    EXPECT_EQ(rows[0][0], rows[1][0]);
    EXPECT_EQ(rows[0][1], rows[1][1]);
    for (int32_t k = 0; k <= 32; ++k) {
      EXPECT_TRUE(std::isfinite(rows[0][0][static_cast<size_t>(k)]) && rows[0][0][static_cast<size_t>(k)] >= 0.0);
      EXPECT_TRUE(rows[0][1][static_cast<size_t>(k)] >= 0.0 && rows[0][1][static_cast<size_t>(k)] <= 1.0);
    }
  }
}

TEST(HostPitch, AnswersWhoseFrequencyIsNotFiniteAreUnvoicedAndKeepTheRowsFinite) {
  testing::TempFolder folder;
  const std::string path = folder.File("pitch.wav").string();
  testing::WriteMonoWave(path, 16000, testing::VoicedSignal(16000, 0.5, 150.0));
  quenra_host::HostItem item;
  item.SetNeutralFrames(100);
  item.flags = QUENRA3_FLAG_HOST_PITCH;
  // Far above the scale (an infinite frequency), far below it (0 Hz), and a sensible pitch.
  item.frame_pitch = [](int32_t frame) { return frame % 3 == 0 ? INT32_MAX : frame % 3 == 1 ? INT32_MIN : 6900; };
  item.cache_folder = folder.WithSeparator();
  item.cache_base_name = "pitch";
  EngineHandle* handle = quenra3::OpenWaveFile(path.c_str(), quenra_host::HostItem::Callbacks(), item.id());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(handle->f0_track.size(), 100u);
  for (int32_t f = 0; f < 100; ++f) EXPECT_EQ(handle->f0_track[static_cast<size_t>(f)], f % 3 == 2 ? 440.0 : 0.0);
  std::vector<double> rows(static_cast<size_t>(100 * RowLength(*handle)));
  EXPECT_EQ(ReadCacheValues(handle->sp_path, rows), static_cast<int64_t>(rows.size()));
  for (double v : rows) ASSERT_TRUE(std::isfinite(v) && v > 0.0);
  quenra3::CloseWaveFile(handle);
}

TEST(StoredSampleRate, StatesWithRatesNoAnalysisWritesAreNotValid) {
  const struct {
    int32_t sample_rate;
    bool valid;
  } cases[] = {{1, true},      {8000, true},     {192000, true},   {1000000, true}, {kMaxStoredSampleRate, true},
               {kMaxStoredSampleRate + 1, false}, {2000000000, false}, {INT32_MAX, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(StoredStateValid(StoredState{5.0, c.sample_rate, 100, 1024}), c.valid) << c.sample_rate << " Hz";
  }
}

}  // namespace
}  // namespace quenra3
