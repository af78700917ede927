// Runs `quenra plot` on synthesised recordings and reads the pictures back: the absolute dBFS
// scale, the time range, the edited F0 over the source F0, and the checks of its options.
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>

#include "analysis_picture.h"
#include "file_util.h"
#include "host/cli/cli_test_support.h"

namespace {

using quenra_test::RunQuenra;
using quenra_test::RunResult;
using quenra_test::TempDir;

constexpr int kRate = 16000;
constexpr int kWidth = 480, kHeight = 320;

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  std::array<int, 3> At(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
    return {p[0], p[1], p[2]};
  }
  int Brightness(int x, int y) const {
    const auto p = At(x, y);
    return p[0] + p[1] + p[2];
  }
};

Picture ReadPng(const std::string& path) {
  Picture pic;
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return pic;
  image.format = PNG_FORMAT_RGB;
  pic.rgb.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pic.rgb.data(), 0, nullptr) == 0) return pic;
  pic.width = static_cast<int>(image.width);
  pic.height = static_cast<int>(image.height);
  return pic;
}

// Rows of the pixels of one colour in a column of the envelope panel, averaged (-1: none).
double MeanRowOf(const Picture& pic, const quenra_cli::PictureLayout& l, int x, const uint8_t (&colour)[3]) {
  double sum = 0.0;
  int n = 0;
  for (int y = l.envelope_top; y < l.envelope_top + l.envelope_height; ++y) {
    if (pic.At(x, y) == std::array<int, 3>{colour[0], colour[1], colour[2]}) {
      sum += y;
      ++n;
    }
  }
  return n > 0 ? sum / n : -1.0;
}

class PlotCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    voice_ = dir_ / "voice.wav";
    ASSERT_TRUE(quenra_test::WriteAudio(voice_, quenra_test::SynthVoice(160.0, 1.0, kRate), kRate));
  }
  // Plots with the test's cache folder and the picture size; the picture read back.
  Picture Plot(const std::string& input, std::vector<std::string> extra, RunResult* result = nullptr) {
    const std::string out = dir_ / "plot.png";
    std::vector<std::string> args{"plot", input, "-o", out, "--cache", dir_ / "cache", "--width",
                                  std::to_string(kWidth), "--height", std::to_string(kHeight)};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = RunQuenra(args, dir_.path());
    if (result != nullptr) *result = r;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return ReadPng(out);
  }
  TempDir dir_;
  std::string voice_;
  const quenra_cli::PictureLayout layout_ = quenra_cli::LayoutFor(kWidth, kHeight);
};

// A silent recording and a loud noise no longer look alike: each is coloured by its level.
TEST_F(PlotCommand, SilenceAndLoudNoiseGetDifferentColours) {
  QUENRA_REQUIRE_ENGINE();
  const std::string silence = dir_ / "silence.wav", noise = dir_ / "noise.wav";
  ASSERT_TRUE(quenra_test::WriteAudio(silence, std::vector<double>(kRate, 0.0), kRate));
  std::vector<double> n(kRate);
  uint32_t state = 12345;
  for (double& v : n) {
    state = state * 1664525u + 1013904223u;
    v = 0.9 * (static_cast<double>(state) / 4294967296.0 * 2.0 - 1.0);
  }
  ASSERT_TRUE(quenra_test::WriteAudio(noise, n, kRate));
  const Picture quiet = Plot(silence, {});
  const Picture loud = Plot(noise, {});
  ASSERT_EQ(quiet.width, kWidth);
  ASSERT_EQ(loud.width, kWidth);
  const int x = layout_.plot_left + layout_.plot_width / 2;
  for (int y : {layout_.envelope_top + 5, layout_.envelope_top + layout_.envelope_height / 2}) {
    EXPECT_EQ(quiet.At(x, y), (std::array<int, 3>{0, 0, 4})) << y;  // below -100 dBFS: the darkest colour
    EXPECT_GT(loud.Brightness(x, y), 400) << y;                      // about -6 dBFS: near the top
  }
}

// --from and --to map the time axis: a voice from 0.5 to 0.7 s in silence, drawn from 0.4 to
// 0.8 s, starts a quarter and ends three quarters across the plot area.
TEST_F(PlotCommand, TheTimeRangeMapsOntoThePlotArea) {
  QUENRA_REQUIRE_ENGINE();
  std::vector<double> samples(static_cast<size_t>(1.2 * kRate), 0.0);
  const auto burst = quenra_test::SynthVoice(160.0, 0.2, kRate);
  std::copy(burst.begin(), burst.end(), samples.begin() + kRate / 2);
  const std::string input = dir_ / "burst.wav";
  ASSERT_TRUE(quenra_test::WriteAudio(input, samples, kRate));
  RunResult r;
  const Picture pic = Plot(input, {"--from", "0.4", "--to", "0.8"}, &r);
  ASSERT_EQ(pic.width, kWidth);
  const int w = layout_.plot_width, margin = w * 8 / 100;  // 32 ms
  const int y = layout_.envelope_top + layout_.envelope_height - 1 - layout_.envelope_height / 10;  // about 800 Hz
  auto bright = [&](int column) { return pic.Brightness(layout_.plot_left + column, y) > 300; };
  for (int c : {margin / 2, w / 4 - margin}) EXPECT_FALSE(bright(c)) << c;
  for (int c : {w / 4 + margin, w / 2, 3 * w / 4 - margin}) EXPECT_TRUE(bright(c)) << c;
  for (int c : {3 * w / 4 + margin, w - margin / 2}) EXPECT_FALSE(bright(c)) << c;
}

// The edits of render apply: --pitch 1200 draws the edited F0 an octave above the source F0,
// which on the stated two-octave axis is half its height.
TEST_F(PlotCommand, TheEditedF0IsDrawnAtTheShiftedHeightOverTheSource) {
  QUENRA_REQUIRE_ENGINE();
  const Picture plain = Plot(voice_, {"--f0-axis", "100:400"});
  const Picture edited = Plot(voice_, {"--f0-axis", "100:400", "--pitch", "1200"});
  ASSERT_EQ(edited.width, kWidth);
  const double half = (layout_.envelope_height - 1) / 2.0;
  const double bottom = layout_.envelope_top + layout_.envelope_height - 1;
  int checked = 0;
  for (int x = layout_.plot_left + layout_.plot_width / 4; x < layout_.plot_left + 3 * layout_.plot_width / 4; x += 7) {
    const double source = MeanRowOf(edited, layout_, x, quenra_cli::kSourceF0Colour);
    const double shifted = MeanRowOf(edited, layout_, x, quenra_cli::kF0Colour);
    ASSERT_GT(source, 0.0) << x;
    ASSERT_GT(shifted, 0.0) << x;
    EXPECT_NEAR(source - shifted, half, 2.0) << x;
    // 160 Hz: log2(1.6) of the two octaves above 100 Hz.
    EXPECT_NEAR(source, bottom - (layout_.envelope_height - 1) * std::log2(1.6) / 2.0, 3.0) << x;
    // Without edits: one curve where the source lies, and no second one.
    EXPECT_NEAR(MeanRowOf(plain, layout_, x, quenra_cli::kF0Colour), source, 1.0) << x;
    EXPECT_EQ(MeanRowOf(plain, layout_, x, quenra_cli::kSourceF0Colour), -1.0) << x;
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

// Each bad value is one line naming its option, exit status 1, and no picture.
TEST_F(PlotCommand, BadOptionsAreOneLineErrorsNamingTheOption) {
  ::mkdir((dir_ / "folder.png").c_str(), 0700);
  const std::string out = dir_ / "p.png";
  struct Case {
    std::vector<std::string> args;
    const char* fragment;
  };
  const std::vector<Case> cases = {
      {{"--width", "10"}, "--width: expected a picture size of 240 to 8192 pixels, got '10'"},
      {{"--width", "abc"}, "--width"},
      {{"--width", "640.5"}, "--width"},
      {{"--width", "1e9"}, "--width"},
      {{"--height", "nan"}, "--height"},
      {{"--height", "9000"}, "--height"},
      {{"--from", "-1"}, "--from: expected a time in seconds from 0"},
      {{"--from", "inf"}, "--from"},
      {{"--to", "nan"}, "--to"},
      {{"--to", "0"}, "--to"},
      {{"--from", "0.6", "--to", "0.2"}, "--from: expected a time before --to"},
      {{"--f0-axis", "800:50"}, "--f0-axis: expected LOW:HIGH in Hz"},
      {{"--f0-axis", "100"}, "--f0-axis"},
      {{"--f0-axis", "0:100"}, "--f0-axis"},
      {{"--db-range", "0:-100"}, "--db-range"},
      {{"--db-range", "-1000:0"}, "--db-range"},
      {{"-o", dir_ / "p.jpg"}, "PNG pictures only"},
      {{"-o", dir_ / "picture"}, "PNG pictures only"},
      {{"-o", dir_ / "folder.png"}, "is a directory"},
      {{"-o", dir_ / "missing/p.png"}, "cannot be written"},
  };
  for (const Case& c : cases) {
    // A case's own -o comes instead of the default one.
    std::vector<std::string> args{"plot", voice_, "--cache", dir_ / "cache"};
    if (c.args[0] != "-o") args.insert(args.end(), {"-o", out});
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult r = RunQuenra(args, dir_.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("quenra: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(quenra_cli::FileExists(out));
  EXPECT_FALSE(quenra_cli::FileExists(dir_ / "p.jpg"));
  // Nothing was analysed for any of them: each was refused before the engine ran.
  EXPECT_TRUE(quenra_test::FilesEndingWith(dir_ / "cache", ".qnra").empty());
}

TEST_F(PlotCommand, ATimeRangeBeyondTheRecordingIsRefused) {
  QUENRA_REQUIRE_ENGINE();
  for (const auto& args : {std::vector<std::string>{"--to", "1.5"}, std::vector<std::string>{"--from", "1"},
                           std::vector<std::string>{"--to", "2.5", "--stretch", "2"}}) {
    std::vector<std::string> all{"plot", voice_, "-o", dir_ / "p.png", "--cache", dir_ / "cache"};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult r = RunQuenra(all, dir_.path());
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_NE(r.err.find(args[0] + ": the "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(args.size() > 2 ? "only 2 s long" : "only 1 s long"), std::string::npos) << r.err;
  }
  // The end itself is inside.
  const RunResult r = RunQuenra({"plot", voice_, "-o", dir_ / "p.png", "--cache", dir_ / "cache", "--to", "1"}, dir_.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(PlotCommand, HelpListsItsOptionsAndExamples) {
  const RunResult r = RunQuenra({"plot", "--help"}, dir_.path());
  EXPECT_EQ(r.exit_code, 0);
  for (const char* text : {"--from", "--to", "--f0-axis", "--db-range", "--pitch", "--stretch", "dBFS",
                           "quenra plot long.wav -o minute2.png --from 60 --to 120"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(r.out.find("quenra render voice.wav"), std::string::npos);  // its own examples, not the top level's
}

}  // namespace
