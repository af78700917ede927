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

TEST(LayoutFor, PanelsFitInsideThePictureWithoutOverlap) {
  struct Size {
    int w, h;
  };
  for (const Size s : {Size{240, 180}, Size{640, 420}, Size{1200, 800}, Size{3000, 2000}}) {
    const PictureLayout l = LayoutFor(s.w, s.h);
    EXPECT_GT(l.plot_left, 0);
    EXPECT_GT(l.plot_width, s.w / 2) << s.w;
    EXPECT_LT(l.plot_left + l.plot_width, s.w);
    EXPECT_GT(l.envelope_top, 0);
    EXPECT_GT(l.envelope_height, l.aperiodicity_height);
    EXPECT_GT(l.aperiodicity_top, l.envelope_top + l.envelope_height);
    EXPECT_LT(l.aperiodicity_top + l.aperiodicity_height, s.h);
  }
  EXPECT_EQ(LayoutFor(800, 500).scale, 1);
  EXPECT_EQ(LayoutFor(1200, 800).scale, 2);
  for (const Size s : {Size{239, 400}, Size{400, 179}, Size{0, 0}, Size{20000, 500}}) {
    EXPECT_THROW(LayoutFor(s.w, s.h), CliError) << s.w << "x" << s.h;
  }
}

TEST(BitmapFont, GlyphsAreDistinctAndTextIsMeasured) {
  const std::string chars = "0123456789abcdefghijklmnopqrstuvwxyzABFH.,:-+()/%=";
  for (size_t i = 0; i < chars.size(); ++i) {
    const uint8_t* a = GlyphRows(chars[i]);
    int lit = 0;
    for (int r = 0; r < kGlyphHeight; ++r) {
      EXPECT_EQ(a[r] & ~0x1F, 0) << chars[i];  // five columns only
      lit += __builtin_popcount(a[r]);
    }
    EXPECT_GT(lit, 0) << chars[i];
    for (size_t j = i + 1; j < chars.size(); ++j) {
      if (std::tolower(chars[i]) == std::tolower(chars[j])) continue;
      EXPECT_NE(std::memcmp(a, GlyphRows(chars[j]), kGlyphHeight), 0) << chars[i] << " and " << chars[j];
    }
  }
  EXPECT_EQ(std::memcmp(GlyphRows('K'), GlyphRows('k'), kGlyphHeight), 0);  // capital falls back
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
}

TEST(DrawAnalysisPicture, PutsTheEnvelopeContourAndAperiodicityInTheirPanels) {
  const PictureLayout l = LayoutFor(480, 320);
  AnalysisColumns c;
  c.duration_seconds = 2.0;
  for (int x = 0; x < l.plot_width; ++x) {
    c.f0.push_back(x < l.plot_width / 2 ? 200.0 : 0.0);
    std::vector<float> env(static_cast<size_t>(l.envelope_height));
    for (int r = 0; r < l.envelope_height; ++r) env[static_cast<size_t>(r)] = r < 10 ? 0.0f : -200.0f;
    c.envelope_db.push_back(env);
    c.aperiodicity.push_back(std::vector<float>(static_cast<size_t>(l.aperiodicity_height), 1.0f));
  }
  const RgbImage img = DrawAnalysisPicture(l, c);
  ASSERT_EQ(img.pixels.size(), 480u * 320u * 3u);
  auto at = [&](int x, int y) {
    const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * 480 + static_cast<size_t>(x)) * 3];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const int right_column = l.plot_left + l.plot_width - 5;
  // Loud rows at the bottom of the envelope are bright, the quiet rest is black.
  EXPECT_EQ(at(right_column, l.envelope_top + l.envelope_height - 2), (std::array<int, 3>{252, 255, 164}));
  EXPECT_EQ(at(right_column, l.envelope_top + 5), (std::array<int, 3>{0, 0, 4}));
  // Full aperiodicity is bright.
  EXPECT_EQ(at(right_column, l.aperiodicity_top + l.aperiodicity_height / 2), (std::array<int, 3>{252, 255, 164}));
  // The contour is drawn where the first half is voiced, and nowhere in the second half.
  int contour_left = 0, contour_right = 0;
  for (int y = l.envelope_top; y < l.envelope_top + l.envelope_height; ++y) {
    for (int x = l.plot_left; x < l.plot_left + l.plot_width; ++x) {
      if (at(x, y) == std::array<int, 3>{80, 255, 255}) (x < l.plot_left + l.plot_width / 2 ? contour_left : contour_right)++;
    }
  }
  EXPECT_GT(contour_left, l.plot_width / 2);
  EXPECT_EQ(contour_right, 0);
  // Margins carry dark label ink on white.
  int ink = 0;
  for (int y = 0; y < 320; ++y) {
    for (int x = 0; x < l.plot_left - 2; ++x) ink += at(x, y)[0] < 100;
  }
  EXPECT_GT(ink, 20);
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
