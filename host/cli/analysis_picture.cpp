#include "analysis_picture.h"

#if QUENRA_HAVE_PNG
#include <png.h>
#endif
#include <unistd.h>

#include <csetjmp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bitmap_font.h"
#include "cli_error.h"
#include "file_util.h"
#include "png_writer.h"

namespace quenra_cli {

namespace {

constexpr float kDynamicRangeDb = 80.0f;

struct Rgb {
  uint8_t r, g, b;
};

// A dark-to-bright map: black, purple, red, orange, pale yellow.
Rgb HeatColour(double v) {
  static constexpr double kStops[5][3] = {
      {0, 0, 4}, {87, 16, 110}, {188, 55, 84}, {249, 142, 9}, {252, 255, 164}};
  v = std::clamp(v, 0.0, 1.0) * 4.0;
  const int i = std::min(3, static_cast<int>(v));
  const double t = v - i;
  auto mix = [&](int c) { return static_cast<uint8_t>(std::lround(kStops[i][c] + t * (kStops[i + 1][c] - kStops[i][c]))); };
  return {mix(0), mix(1), mix(2)};
}

std::string FormatTick(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", std::fabs(v) < 1e-9 ? 0.0 : v);
  return text;
}

// The smallest "nice" step (1, 2, 5 times a power of ten) giving at most max_ticks ticks.
double NiceStep(double span, int max_ticks) {
  max_ticks = std::max(max_ticks, 1);
  const double raw = span / max_ticks;
  const double power = std::pow(10.0, std::floor(std::log10(std::max(raw, 1e-9))));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10.0 * power;
}

void Line(RgbImage& img, int x0, int y0, int x1, int y1, Rgb c, int thickness) {
  const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
  for (int s = 0; s <= steps; ++s) {
    const double t = steps == 0 ? 0.0 : static_cast<double>(s) / steps;
    const int x = static_cast<int>(std::lround(x0 + t * (x1 - x0)));
    const int y = static_cast<int>(std::lround(y0 + t * (y1 - y0)));
    for (int dy = -(thickness / 2); dy <= (thickness - 1) / 2; ++dy) {
      for (int dx = -(thickness / 2); dx <= (thickness - 1) / 2; ++dx) img.Set(x + dx, y + dy, c.r, c.g, c.b);
    }
  }
}

void Text(RgbImage& img, const std::string& text, int x, int y, int scale, Rgb c) {
  DrawText(text, x, y, scale, [&](int px, int py) { img.Set(px, py, c.r, c.g, c.b); });
}

}  // namespace

void RgbImage::Set(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  uint8_t* p = &pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

PictureLayout LayoutFor(int width, int height) {
  if (width < 240 || height < 180 || width > 16384 || height > 16384) {
    throw CliError("picture size " + std::to_string(width) + "x" + std::to_string(height) +
                   " is outside 240x180 .. 16384x16384");
  }
  PictureLayout l;
  l.width = width;
  l.height = height;
  l.scale = (width >= 900 && height >= 600) ? 2 : 1;
  const int cell = kGlyphAdvance * l.scale;    // one character width
  const int line = (kGlyphHeight + 3) * l.scale; // one text line
  l.plot_left = 5 * cell + 6 * l.scale;
  const int right = 6 * cell + 6 * l.scale;
  l.plot_width = width - l.plot_left - right;
  const int top_title = 2 * line + 4 * l.scale;
  const int gap = line + 8 * l.scale;
  const int bottom = 2 * line + 8 * l.scale;
  const int panels = height - top_title - gap - bottom;
  l.envelope_top = top_title;
  l.envelope_height = panels * 7 / 10;
  l.aperiodicity_top = l.envelope_top + l.envelope_height + gap;
  l.aperiodicity_height = panels - l.envelope_height;
  return l;
}

RgbImage DrawAnalysisPicture(const PictureLayout& l, const AnalysisColumns& data) {
  RgbImage img;
  img.width = l.width;
  img.height = l.height;
  img.pixels.assign(static_cast<size_t>(l.width) * static_cast<size_t>(l.height) * 3, 255);
  const Rgb ink{20, 20, 20};

  // Envelope in dB relative to the loudest value of the picture.
  float top_db = -1e30f;
  for (const auto& column : data.envelope_db) {
    for (float v : column) top_db = std::max(top_db, v);
  }
  for (int x = 0; x < l.plot_width && x < static_cast<int>(data.envelope_db.size()); ++x) {
    const auto& column = data.envelope_db[static_cast<size_t>(x)];
    for (int r = 0; r < l.envelope_height && r < static_cast<int>(column.size()); ++r) {
      const double v = (column[static_cast<size_t>(r)] - (top_db - kDynamicRangeDb)) / kDynamicRangeDb;
      const Rgb c = HeatColour(v);
      img.Set(l.plot_left + x, l.envelope_top + l.envelope_height - 1 - r, c.r, c.g, c.b);
    }
  }
  for (int x = 0; x < l.plot_width && x < static_cast<int>(data.aperiodicity.size()); ++x) {
    const auto& column = data.aperiodicity[static_cast<size_t>(x)];
    for (int r = 0; r < l.aperiodicity_height && r < static_cast<int>(column.size()); ++r) {
      const Rgb c = HeatColour(column[static_cast<size_t>(r)]);
      img.Set(l.plot_left + x, l.aperiodicity_top + l.aperiodicity_height - 1 - r, c.r, c.g, c.b);
    }
  }

  // Frames around both panels.
  for (int top : {l.envelope_top, l.aperiodicity_top}) {
    const int h = top == l.envelope_top ? l.envelope_height : l.aperiodicity_height;
    Line(img, l.plot_left - 1, top - 1, l.plot_left + l.plot_width, top - 1, ink, 1);
    Line(img, l.plot_left - 1, top + h, l.plot_left + l.plot_width, top + h, ink, 1);
    Line(img, l.plot_left - 1, top - 1, l.plot_left - 1, top + h, ink, 1);
    Line(img, l.plot_left + l.plot_width, top - 1, l.plot_left + l.plot_width, top + h, ink, 1);
  }

  const int s = l.scale;
  const int text_h = kGlyphHeight * s;
  // Frequency axis of both panels, in kHz.
  const double top_khz = data.top_hz / 1000.0;
  for (int panel = 0; panel < 2; ++panel) {
    const int top = panel == 0 ? l.envelope_top : l.aperiodicity_top;
    const int h = panel == 0 ? l.envelope_height : l.aperiodicity_height;
    const double step = NiceStep(top_khz, std::max(1, h / (text_h * 3)));
    for (double f = 0.0; f <= top_khz + 1e-9; f += step) {
      const int y = top + h - 1 - static_cast<int>(std::lround(f / top_khz * (h - 1)));
      Line(img, l.plot_left - 4 * s, y, l.plot_left - 2, y, ink, 1);
      const std::string label = FormatTick(f);
      Text(img, label, l.plot_left - 5 * s - TextWidth(label, s), y - text_h / 2, s, ink);
    }
  }
  const int line = (kGlyphHeight + 3) * s;
  Text(img, "kHz", l.plot_left - 5 * s - TextWidth("kHz", s), l.envelope_top - line - text_h - 3 * s, s, ink);
  Text(img, "spectral envelope (dB, 80 dB range) and F0", l.plot_left, l.envelope_top - text_h - 3 * s, s, ink);
  Text(img, "aperiodicity (0 to 1)", l.plot_left, l.aperiodicity_top - text_h - 3 * s, s, ink);

  // Time axis beneath the aperiodicity, with ticks on both panels.
  const int axis_y = l.aperiodicity_top + l.aperiodicity_height;
  if (data.duration_seconds > 0.0) {
    const double step = NiceStep(data.duration_seconds, std::max(1, l.plot_width / (kGlyphAdvance * s * 8)));
    for (double t = 0.0; t <= data.duration_seconds + 1e-9; t += step) {
      const int x = l.plot_left + static_cast<int>(std::lround(t / data.duration_seconds * (l.plot_width - 1)));
      Line(img, x, axis_y + 1, x, axis_y + 4 * s, ink, 1);
      Line(img, x, l.envelope_top + l.envelope_height + 1, x, l.envelope_top + l.envelope_height + 3 * s, ink, 1);
      const std::string label = FormatTick(t);
      Text(img, label, x - TextWidth(label, s) / 2, axis_y + 6 * s, s, ink);
    }
  }
  const std::string time_title = "time (s)";
  Text(img, time_title, l.plot_left + (l.plot_width - TextWidth(time_title, s)) / 2,
       axis_y + 6 * s + text_h + 4 * s, s, ink);

  // F0 contour over the envelope, on its own scale at the right.
  double f0_max = 0.0;
  for (double f : data.f0) f0_max = std::max(f0_max, f);
  const double f0_top = std::max(100.0, std::ceil(f0_max * 1.15 / 100.0) * 100.0);
  const double f0_step = NiceStep(f0_top, std::max(1, l.envelope_height / (text_h * 3)));
  const int right_x = l.plot_left + l.plot_width;
  for (double f = 0.0; f <= f0_top + 1e-9; f += f0_step) {
    const int y = l.envelope_top + l.envelope_height - 1 - static_cast<int>(std::lround(f / f0_top * (l.envelope_height - 1)));
    Line(img, right_x + 1, y, right_x + 4 * s, y, ink, 1);
    Text(img, FormatTick(f), right_x + 6 * s, y - text_h / 2, s, ink);
  }
  Text(img, "F0 Hz", right_x + 6 * s, l.envelope_top - line - text_h - 3 * s, s, ink);
  auto f0_y = [&](double f) {
    return l.envelope_top + l.envelope_height - 1 - static_cast<int>(std::lround(f / f0_top * (l.envelope_height - 1)));
  };
  const Rgb outline{0, 0, 0};
  const Rgb contour{80, 255, 255};
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t x = 0; x < data.f0.size() && static_cast<int>(x) < l.plot_width; ++x) {
      if (!(data.f0[x] > 0.0)) continue;
      const int px = l.plot_left + static_cast<int>(x);
      const int py = f0_y(std::min(data.f0[x], f0_top));
      const bool joined = x > 0 && data.f0[x - 1] > 0.0;
      const int qx = joined ? px - 1 : px;
      const int qy = joined ? f0_y(std::min(data.f0[x - 1], f0_top)) : py;
      if (pass == 0) Line(img, qx, qy, px, py, outline, 2 * s + 2);
      else Line(img, qx, qy, px, py, contour, 2 * s);
    }
  }
  return img;
}

#if !QUENRA_HAVE_PNG
void WritePng(const std::string& path, const RgbImage& image) {
  TempFile temp(DirectoryOf(path), ".quenra-png-");
  const std::string bytes = EncodeStoredPng(image.width, image.height, image.pixels);
  WriteAll(temp.fd(), bytes.data(), bytes.size(), path);
  temp.CommitTo(path);
}
#else
void WritePng(const std::string& path, const RgbImage& image) {
  TempFile temp(DirectoryOf(path), ".quenra-png-");
  FILE* f = fdopen(dup(temp.fd()), "wb");
  if (f == nullptr) throw CliError("cannot write " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    throw CliError("cannot write " + path + ": out of memory");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    throw CliError("cannot write " + path);
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    png_write_row(png, &image.pixels[static_cast<size_t>(y) * static_cast<size_t>(image.width) * 3]);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(f) != 0) throw CliError("cannot write " + path);
  temp.CommitTo(path);
}

#endif

}  // namespace quenra_cli
