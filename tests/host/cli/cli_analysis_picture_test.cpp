// The analysis picture: layout, the bitmap font, drawing, and the PNG file.
#include "analysis_picture.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cctype>
#include <cstring>

#include "bitmap_font.h"
#include "cli_error.h"
#include "host/cli/cli_test_support.h"

namespace quenra_cli {
namespace {

using Pixel = std::array<int, 3>;

Pixel At(const RgbImage& img, int x, int y) {
  const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * static_cast<size_t>(img.width) + static_cast<size_t>(x)) * 3];
  return {p[0], p[1], p[2]};
}

bool IsInk(const Pixel& p) { return p[0] < 100 && p[1] < 100 && p[2] < 100; }

int InkIn(const RgbImage& img, int x0, int y0, int x1, int y1) {
  int ink = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, img.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, img.width); ++x) ink += IsInk(At(img, x, y));
  }
  return ink;
}

// Picture data of the layout's size: every envelope value db, aperiodicity a, F0 f0.
PictureData Uniform(const PictureLayout& l, float db, float a, double f0) {
  PictureData d;
  d.titles = {"voice.wav   16000 Hz   2 s"};
  d.end_seconds = 2.0;
  d.f0.assign(static_cast<size_t>(l.plot_width), f0);
  d.envelope_db.assign(static_cast<size_t>(l.plot_width), std::vector<float>(static_cast<size_t>(l.envelope_height), db));
  d.aperiodicity.assign(static_cast<size_t>(l.plot_width),
                        std::vector<float>(static_cast<size_t>(l.aperiodicity_height), a));
  return d;
}

// The mean row of the pixels of a colour in one column of the envelope panel (-1 when none).
double MeanRowOf(const RgbImage& img, const PictureLayout& l, int x, const uint8_t (&colour)[3]) {
  double sum = 0.0;
  int n = 0;
  for (int y = l.envelope_top; y < l.envelope_top + l.envelope_height; ++y) {
    if (At(img, x, y) == Pixel{colour[0], colour[1], colour[2]}) {
      sum += y;
      ++n;
    }
  }
  return n > 0 ? sum / n : -1.0;
}

TEST(LayoutFor, PanelsAxesAndBarsFitInsideThePictureWithoutOverlap) {
  struct Size {
    int w, h;
  };
  for (const Size s : {Size{240, 180}, Size{640, 420}, Size{1200, 800}, Size{3000, 2000}, Size{8192, 8192}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const PictureLayout l = LayoutFor(s.w, s.h);
    EXPECT_GT(l.plot_left, 0);
    EXPECT_GT(l.plot_width, s.w * 45 / 100);
    EXPECT_LT(l.plot_left + l.plot_width, l.f0_axis_left);
    EXPECT_LT(l.f0_axis_left + 4 * kGlyphAdvance * l.scale, l.bar_left);  // F0 labels before the bar
    // The bar's labels (four characters) end inside the picture.
    EXPECT_LE(l.bar_left + l.bar_width + 5 * l.scale + 4 * kGlyphAdvance * l.scale, s.w);
    EXPECT_GT(l.envelope_top, l.title_top + kGlyphHeight * l.scale);
    EXPECT_GT(l.envelope_height, l.aperiodicity_height);
    EXPECT_GT(l.aperiodicity_top, l.envelope_top + l.envelope_height);
    EXPECT_LT(l.aperiodicity_top + l.aperiodicity_height, s.h);
  }
  EXPECT_EQ(LayoutFor(800, 500).scale, 1);
  EXPECT_EQ(LayoutFor(1200, 800).scale, 2);
  for (const Size s : {Size{239, 400}, Size{400, 179}, Size{0, 0}, Size{8193, 500}, Size{500, 8193}}) {
    EXPECT_THROW(LayoutFor(s.w, s.h), CliError) << s.w << "x" << s.h;
  }
}

TEST(BitmapFont, GlyphsAreDistinctAndTextIsMeasured) {
  const std::string chars =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.,:;-+()[]/%=_'\"<>!?#*&@";
  for (size_t i = 0; i < chars.size(); ++i) {
    const uint8_t* a = GlyphRows(chars[i]);
    int lit = 0;
    for (int r = 0; r < kGlyphHeight; ++r) {
      EXPECT_EQ(a[r] & ~0x1F, 0) << chars[i];  // five columns only
      lit += __builtin_popcount(a[r]);
    }
    EXPECT_GT(lit, 0) << chars[i];
    for (size_t j = i + 1; j < chars.size(); ++j) {
      EXPECT_NE(std::memcmp(a, GlyphRows(chars[j]), kGlyphHeight), 0) << chars[i] << " and " << chars[j];
    }
  }
  for (int r = 0; r < kGlyphHeight; ++r) EXPECT_EQ(GlyphRows('~')[r], 0);
  EXPECT_EQ(TextWidth("", 2), 0);
  EXPECT_EQ(TextWidth("ab", 1), 11);
  EXPECT_EQ(TextWidth("ab", 2), 22);
  int lit = 0, max_x = -1, max_y = -1;
  DrawText("1", 10, 20, 2, [&](int x, int y) {
    ++lit;
    max_x = std::max(max_x, x);
    max_y = std::max(max_y, y);
  });
  EXPECT_EQ(lit, 10 * 4);  // the 1 has 10 lit cells, each 2x2 pixels
  EXPECT_EQ(max_y, 20 + 2 * kGlyphHeight - 1);
  EXPECT_LE(max_x, 10 + 2 * kGlyphWidth - 1);
  // Upwards, the same pixels turned: kGlyphHeight wide from x, reading up from y.
  int up = 0;
  DrawTextUpwards("1", 10, 20, 2, [&](int x, int y) {
    ++up;
    EXPECT_TRUE(x >= 10 && x < 10 + 2 * kGlyphHeight && y <= 20 && y > 20 - 2 * kGlyphWidth) << x << "," << y;
  });
  EXPECT_EQ(up, lit);
  // UTF-8: "é" takes one cell and shows as '?'.
  EXPECT_EQ(CharacterCount("a\xc3\xa9z"), 3);
  EXPECT_EQ(TextWidth("\xc3\xa9", 1), kGlyphWidth);
  std::vector<std::pair<int, int>> accent, question;
  DrawText("\xc3\xa9", 0, 0, 1, [&](int x, int y) { accent.emplace_back(x, y); });
  DrawText("?", 0, 0, 1, [&](int x, int y) { question.emplace_back(x, y); });
  EXPECT_EQ(accent, question);
}

TEST(FitText, TakesTheFirstChoiceThatFitsElseShortensTheLast) {
  const std::vector<std::string> choices{"long title here", "medium title", "a very long name"};
  EXPECT_EQ(FitText(choices, TextWidth("long title here", 1), 1), "long title here");
  EXPECT_EQ(FitText(choices, TextWidth("long title here", 1) - 1, 1), "medium title");
  EXPECT_EQ(FitText(choices, TextWidth("medium title", 2), 2), "medium title");
  EXPECT_EQ(FitText(choices, TextWidth("a very..", 1), 1), "a very..");
  EXPECT_EQ(FitText(choices, 3, 1), "");
  // A cut never splits a UTF-8 sequence: "ab" + e-acute + "cd" cut to three characters.
  EXPECT_EQ(FitText({"ab\xc3\xa9" "cdefgh"}, TextWidth("ab\xc3\xa9..", 1), 1), "ab\xc3\xa9..");
  EXPECT_EQ(FitText({"ab\xc3\xa9" "cdefgh"}, TextWidth("ab\xc3\xa9..", 1) - 1, 1), "ab..");
}

TEST(DrawAnalysisPicture, PutsTheEnvelopeContourAndAperiodicityInTheirPanels) {
  const PictureLayout l = LayoutFor(480, 320);
  PictureData c = Uniform(l, -200.0f, 1.0f, 0.0);
  for (int x = 0; x < l.plot_width; ++x) {
    c.f0[static_cast<size_t>(x)] = x < l.plot_width / 2 ? 200.0 : 0.0;
    for (int r = 0; r < 10; ++r) c.envelope_db[static_cast<size_t>(x)][static_cast<size_t>(r)] = 0.0f;
  }
  const RgbImage img = DrawAnalysisPicture(l, c);
  ASSERT_EQ(img.pixels.size(), 480u * 320u * 3u);
  const int right_column = l.plot_left + l.plot_width - 5;
  // Loud rows at the bottom of the envelope are bright, the quiet rest is black.
  EXPECT_EQ(At(img, right_column, l.envelope_top + l.envelope_height - 2), (Pixel{252, 255, 164}));
  EXPECT_EQ(At(img, right_column, l.envelope_top + 5), (Pixel{0, 0, 4}));
  // Full aperiodicity is bright.
  EXPECT_EQ(At(img, right_column, l.aperiodicity_top + l.aperiodicity_height / 2), (Pixel{252, 255, 164}));
  // The contour is drawn where the first half is voiced, and nowhere in the second half.
  int contour_left = 0, contour_right = 0;
  for (int y = l.envelope_top; y < l.envelope_top + l.envelope_height; ++y) {
    for (int x = l.plot_left; x < l.plot_left + l.plot_width; ++x) {
      if (At(img, x, y) == Pixel{kF0Colour[0], kF0Colour[1], kF0Colour[2]}) {
        (x < l.plot_left + l.plot_width / 2 ? contour_left : contour_right)++;
      }
    }
  }
  EXPECT_GT(contour_left, l.plot_width / 2);
  EXPECT_EQ(contour_right, 0);
  // The margins carry the axis labels.
  EXPECT_GT(InkIn(img, 0, l.envelope_top, l.plot_left - 2, l.envelope_top + l.envelope_height), 20);
  EXPECT_GT(InkIn(img, l.f0_axis_left + 2, l.envelope_top, l.bar_left - 2, l.envelope_top + l.envelope_height), 20);
}

// The envelope is coloured on the stated dBFS scale, not relative to the loudest value of the
// picture: a silent recording and a loud one differ, and the scale's middle is the map's middle.
TEST(DrawAnalysisPicture, ColoursTheEnvelopeOnTheStatedDbfsScale) {
  const PictureLayout l = LayoutFor(480, 320);
  const int x = l.plot_left + l.plot_width / 3, y = l.envelope_top + l.envelope_height / 2;
  const Pixel silent = At(DrawAnalysisPicture(l, Uniform(l, -160.0f, 1.0f, 0.0)), x, y);
  const Pixel loud = At(DrawAnalysisPicture(l, Uniform(l, -6.0f, 1.0f, 0.0)), x, y);
  EXPECT_EQ(silent, (Pixel{0, 0, 4}));
  EXPECT_NE(silent, loud);
  EXPECT_GT(loud[0] + loud[1] + loud[2], 500);
  EXPECT_EQ(At(DrawAnalysisPicture(l, Uniform(l, -50.0f, 1.0f, 0.0)), x, y), (Pixel{188, 55, 84}));
  PictureData narrow = Uniform(l, -50.0f, 1.0f, 0.0);
  narrow.scales.db_low = -60.0;
  narrow.scales.db_high = -50.0;
  EXPECT_EQ(At(DrawAnalysisPicture(l, narrow), x, y), (Pixel{252, 255, 164}));
}

TEST(DrawAnalysisPicture, DrawsALabelledColourBarBesideEachPanel) {
  const PictureLayout l = LayoutFor(640, 420);
  const RgbImage img = DrawAnalysisPicture(l, Uniform(l, -200.0f, 0.0f, 0.0));
  const int mid = l.bar_left + l.bar_width / 2;
  for (const int top : {l.envelope_top, l.aperiodicity_top}) {
    const int h = top == l.envelope_top ? l.envelope_height : l.aperiodicity_height;
    SCOPED_TRACE(top);
    EXPECT_EQ(At(img, mid, top), (Pixel{252, 255, 164}));        // brightest at the top
    EXPECT_EQ(At(img, mid, top + h - 1), (Pixel{0, 0, 4}));      // darkest at the bottom
    const Pixel middle = At(img, mid, top + h / 2);  // the map's middle, within a row
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(middle[static_cast<size_t>(c)], (Pixel{188, 55, 84})[static_cast<size_t>(c)], 8);
    // Tick labels beside the bar, at its top and bottom ends (0 and -100, 1 and 0).
    const int labels = l.bar_left + l.bar_width + 4 * l.scale;
    EXPECT_GT(InkIn(img, labels, top - 4 * l.scale, l.width, top + 4 * l.scale), 3);
    EXPECT_GT(InkIn(img, labels, top + h - 4 * l.scale, l.width, top + h + 4 * l.scale), 3);
  }
  // The unit above the envelope's bar.
  EXPECT_GT(InkIn(img, l.bar_left, l.title_top, l.width, l.envelope_top - 2), 10);
}

TEST(DrawAnalysisPicture, DrawsF0OnTheStatedLogarithmicAxisAndTheSourceBeneathAnEdit) {
  const PictureLayout l = LayoutFor(640, 420);
  PictureData d = Uniform(l, -200.0f, 0.0f, 200.0);  // the geometric middle of 50 .. 800 Hz
  const int x = l.plot_left + l.plot_width / 2;
  const double bottom = l.envelope_top + l.envelope_height - 1;
  const RgbImage plain = DrawAnalysisPicture(l, d);
  EXPECT_NEAR(MeanRowOf(plain, l, x, kF0Colour), bottom - (l.envelope_height - 1) / 2.0, 1.0);
  EXPECT_EQ(MeanRowOf(plain, l, x, kSourceF0Colour), -1.0);
  // An edit: source at 100 Hz (a quarter up the four octaves), edited at 200 Hz; an F0 beyond
  // the axis stays at its edge.
  d.source_f0.assign(static_cast<size_t>(l.plot_width), 100.0);
  const RgbImage edited = DrawAnalysisPicture(l, d);
  EXPECT_NEAR(MeanRowOf(edited, l, x, kSourceF0Colour), bottom - (l.envelope_height - 1) / 4.0, 1.0);
  EXPECT_NEAR(MeanRowOf(edited, l, x, kF0Colour), bottom - (l.envelope_height - 1) / 2.0, 1.0);
  d.f0.assign(static_cast<size_t>(l.plot_width), 5000.0);
  d.source_f0.assign(static_cast<size_t>(l.plot_width), 200.0);
  d.scales.f0_low_hz = 100.0;
  d.scales.f0_high_hz = 400.0;
  const RgbImage high = DrawAnalysisPicture(l, d);
  EXPECT_NEAR(MeanRowOf(high, l, x, kF0Colour), l.envelope_top, 2.0);
  EXPECT_NEAR(MeanRowOf(high, l, x, kSourceF0Colour), bottom - (l.envelope_height - 1) / 2.0, 1.0);
}

TEST(DrawAnalysisPicture, PlacesTimeTicksOfTheShownRange) {
  const PictureLayout l = LayoutFor(640, 420);
  PictureData d = Uniform(l, -200.0f, 0.0f, 0.0);
  d.start_seconds = 10.0;
  d.end_seconds = 14.0;
  const RgbImage img = DrawAnalysisPicture(l, d);
  const int axis = l.aperiodicity_top + l.aperiodicity_height + 2;
  // 10 s at the left edge and 12 s in the middle carry a tick; a column between ticks none.
  EXPECT_TRUE(IsInk(At(img, l.plot_left, axis)));
  EXPECT_TRUE(IsInk(At(img, l.plot_left + l.plot_width / 2, axis)));
  EXPECT_FALSE(IsInk(At(img, l.plot_left + l.plot_width / 2 + 3, axis)));
  EXPECT_FALSE(IsInk(At(img, l.plot_left + l.plot_width / 2 - 3, axis)));
  // Its label sits beneath.
  EXPECT_GT(InkIn(img, l.plot_left + l.plot_width / 2 - 8, axis + 3, l.plot_left + l.plot_width / 2 + 8, axis + 14), 5);
}

TEST(DrawAnalysisPicture, TheTitleFitsTheSmallestPicture) {
  const PictureLayout l = LayoutFor(kMinPictureWidth, kMinPictureHeight);
  PictureData d = Uniform(l, -200.0f, 0.0f, 0.0);
  d.titles = {"a_rather_long_recording_name_from_the_field.wav   44100 Hz   12.5 to 13 s of 600 s",
              "a_rather_long_recording_name_from_the_field.wav"};
  const RgbImage img = DrawAnalysisPicture(l, d);
  const int title_bottom = l.title_top + kGlyphHeight * l.scale;
  EXPECT_GT(InkIn(img, 0, l.title_top, l.width, title_bottom), 50);
  // Nothing runs into the right edge: the last columns of the title line stay blank.
  EXPECT_EQ(InkIn(img, l.width - 3 * l.scale, l.title_top, l.width, title_bottom), 0);
}

TEST(WritePng, WritesAReadablePictureOfTheImageSize) {
  quenra_test::TempDir dir;
  RgbImage img;
  img.width = 7;
  img.height = 5;
  img.pixels.assign(7 * 5 * 3, 0);
  img.Set(3, 2, 10, 20, 30);
  img.Set(-1, 0, 1, 1, 1);  // outside: ignored
  img.Set(7, 0, 1, 1, 1);
  const std::string path = dir / "p.png";
  WritePng(path, img);
  png_image read;
  std::memset(&read, 0, sizeof(read));
  read.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&read, path.c_str()), 0);
  EXPECT_EQ(read.width, 7u);
  EXPECT_EQ(read.height, 5u);
  read.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(read));
  ASSERT_NE(png_image_finish_read(&read, nullptr, px.data(), 0, nullptr), 0);
  EXPECT_EQ(px, img.pixels);
  EXPECT_THROW(WritePng(dir / "missing/p.png", img), CliError);
}

}  // namespace
}  // namespace quenra_cli
