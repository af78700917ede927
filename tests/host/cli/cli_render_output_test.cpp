// The output stage of a render (resampling, mixing, gain, dither, clip counting) and the F0
// files quenra reads back.
#include "render_output.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cli_error.h"
#include "edit_plan.h"
#include "engine_session.h"

namespace quenra_cli {
namespace {

// A two-channel sine of n frames at rate, handed out in blocks of up to `block` frames.
StereoProducer Sine(double hz, int32_t rate, int64_t n, int64_t block) {
  auto next = std::make_shared<int64_t>(0);
  return [=](double* buffer, int64_t frames) -> int64_t {
    const int64_t count = std::min({frames, block, n - *next});
    for (int64_t i = 0; i < count; ++i) {
      const double v = 0.5 * std::sin(2.0 * M_PI * hz * static_cast<double>(*next + i) / rate);
      buffer[2 * i] = v;
      buffer[2 * i + 1] = -v;
    }
    *next += std::max<int64_t>(count, 0);
    return std::max<int64_t>(count, 0);
  };
}

TEST(Resampler, GivesTheExactLengthAndKeepsTheSignal) {
  if (!CanResample()) GTEST_SKIP() << "built without libsoxr";
  struct Case {
    int32_t from, to;
    int64_t frames;
  };
  for (const Case& c : {Case{16000, 22050, 16000}, Case{44100, 48000, 9999}, Case{48000, 8000, 4801}}) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    Resampler resampler(c.from, c.to, 2, c.frames);
    const StereoProducer source = Sine(440.0, c.from, c.frames, 1000);
    std::vector<double> out;
    std::vector<double> block(2 * 777);
    for (int64_t n; (n = resampler.Next(source, block.data(), 777)) > 0;) {
      out.insert(out.end(), block.begin(), block.begin() + 2 * n);
    }
    const int64_t want = std::llround(static_cast<double>(c.frames) * c.to / c.from);
    ASSERT_EQ(static_cast<int64_t>(out.size()) / 2, want);
    // Away from the ends the resampled sine matches the sine at the new rate.
    double error = 0.0;
    for (int64_t i = want / 4; i < 3 * want / 4; ++i) {
      const double v = 0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / c.to);
      error = std::max({error, std::fabs(out[2 * i] - v), std::fabs(out[2 * i + 1] + v)});
    }
    EXPECT_LT(error, 1e-3);
  }
}

TEST(OutputShaper, MixesGainsDithersAndCounts) {
  std::vector<double> frames = {0.5, 0.25, -1.0, 1.0, 0.8, 0.8};
  OutputShaper mono(OutputShape{1, 2.0, 0});
  mono.Mix(frames.data(), 3);
  mono.GainAndDither(frames.data(), 3);
  EXPECT_DOUBLE_EQ(frames[0], 0.75);
  EXPECT_DOUBLE_EQ(frames[1], 0.0);
  EXPECT_DOUBLE_EQ(frames[2], 1.6);
  ClipCount clips;
  clips.Add(frames.data(), 3);
  EXPECT_EQ(clips.clipped, 1);
  EXPECT_DOUBLE_EQ(clips.peak, 1.6);
  // Dither: at most one 16-bit step either way, the same sequence every time, mean near 0.
  auto dithered = [] {
    std::vector<double> x(20000, 0.0);
    OutputShaper shaper(OutputShape{2, 1.0, 16});
    shaper.GainAndDither(x.data(), x.size());
    return x;
  };
  const auto a = dithered();
  EXPECT_EQ(a, dithered());
  double sum = 0.0, largest = 0.0;
  for (double v : a) {
    sum += v;
    largest = std::max(largest, std::fabs(v));
  }
  EXPECT_LE(largest, 1.0 / 32768.0);
  EXPECT_GT(largest, 0.5 / 32768.0);
  EXPECT_NEAR(sum / a.size(), 0.0, 0.02 / 32768.0);
  EXPECT_NEAR(GainForPeak(0.5, -1.0) * 0.5, std::pow(10.0, -0.05), 1e-12);
  EXPECT_DOUBLE_EQ(GainForPeak(0.0, -1.0), 1.0);
  // The render of digital silence (about -146 dBFS) is left silent, not raised to -1 dBFS.
  EXPECT_DOUBLE_EQ(GainForPeak(5e-8, -1.0), 1.0);
  EXPECT_NEAR(GainForPeak(1e-5, -1.0) * 1e-5, std::pow(10.0, -0.05), 1e-12);
}

TEST(ParseF0Csv, TakesTheNearestRowOfEveryFrame) {
  // Rows about every 10 ms, off the frame grid; frames more than a frame after the last row
  // are unvoiced.
  const auto cents = ParseF0Csv("time,f0_hz,voiced\n0,440,1\n0.011,880,1\n0.021,0,0\n0.031,220,1\n", "t.csv", 12);
  ASSERT_EQ(cents.size(), 12u);
  const int32_t want[12] = {6900, 6900, 8100, 8100, 0, 0, 5700, 5700, 0, 0, 0, 0};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(cents[i], want[i]) << "frame " << i;
  EXPECT_THROW(ParseF0Csv("0,440,1\n", "t.csv", 0).at(0), std::out_of_range);
  EXPECT_THROW(ParseF0Csv("0,inf,1\n", "t.csv", 4), CliError);
}

}  // namespace
}  // namespace quenra_cli
