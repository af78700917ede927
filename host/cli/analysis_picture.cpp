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

struct Rgb {
  uint8_t r, g, b;
};

constexpr Rgb kInk{20, 20, 20};
constexpr Rgb kOutline{0, 0, 0};
constexpr Rgb kF0{kF0Colour[0], kF0Colour[1], kF0Colour[2]};
constexpr Rgb kSourceF0{kSourceF0Colour[0], kSourceF0Colour[1], kSourceF0Colour[2]};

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

// Hz in at most four characters: 50, 150, 1.5k, 12k.
std::string FormatHz(double hz) { return hz >= 1000.0 ? FormatTick(hz / 1000.0) + "k" : FormatTick(hz); }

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

// The multiples of step inside [low, high], computed from their index so that no error builds up.
std::vector<double> LinearTicks(double low, double high, double step) {
  std::vector<double> ticks;
  for (double k = std::ceil(low / step - 1e-9); k * step <= high + step * 1e-9; k += 1.0) ticks.push_back(k * step);
  return ticks;
}

// Round values for a logarithmic axis, at least min_gap apart where position(v) gives the
// pixel of v: 1, 2 and 5 times powers of ten first, then 1.5, 3 and 7 times where they fit.
template <typename Position>
std::vector<double> LogTicks(double low, double high, int min_gap, Position position) {
  std::vector<double> ticks;
  const int first_decade = static_cast<int>(std::floor(std::log10(low)));
  const int last_decade = static_cast<int>(std::ceil(std::log10(high)));
  for (const auto& mantissas : {std::vector<double>{1.0, 2.0, 5.0}, std::vector<double>{1.5, 3.0, 7.0}}) {
    for (int d = first_decade; d <= last_decade; ++d) {
      for (double m : mantissas) {
        const double v = m * std::pow(10.0, d);
        if (v < low * (1 - 1e-9) || v > high * (1 + 1e-9)) continue;
        const bool free = std::all_of(ticks.begin(), ticks.end(),
                                      [&](double t) { return std::abs(position(t) - position(v)) >= min_gap; });
        if (free) ticks.push_back(v);
      }
    }
  }
  std::sort(ticks.begin(), ticks.end());
  return ticks;
}

// Drawing on an image at one text scale.
class Canvas {
 public:
  Canvas(RgbImage& img, int scale) : img_(img), s_(scale) {}
  int scale() const { return s_; }
  int text_height() const { return kGlyphHeight * s_; }
  void Dot(int x, int y, Rgb c) { img_.Set(x, y, c.r, c.g, c.b); }
  void Fill(int x0, int y0, int x1, int y1, Rgb c) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) Dot(x, y, c);
    }
  }
  void Line(int x0, int y0, int x1, int y1, Rgb c, int thickness = 1) {
    const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    for (int n = 0; n <= steps; ++n) {
      const double t = steps == 0 ? 0.0 : static_cast<double>(n) / steps;
      const int x = static_cast<int>(std::lround(x0 + t * (x1 - x0)));
      const int y = static_cast<int>(std::lround(y0 + t * (y1 - y0)));
      Fill(x - thickness / 2, y - thickness / 2, x + (thickness + 1) / 2, y + (thickness + 1) / 2, c);
    }
  }
  // A rectangle's outline just outside the area [x, x + w) x [y, y + h).
  void Frame(int x, int y, int w, int h) {
    Line(x - 1, y - 1, x + w, y - 1, kInk);
    Line(x - 1, y + h, x + w, y + h, kInk);
    Line(x - 1, y - 1, x - 1, y + h, kInk);
    Line(x + w, y - 1, x + w, y + h, kInk);
  }
  void Text(const std::string& text, int x, int y, Rgb c = kInk) {
    DrawText(text, x, y, s_, [&](int px, int py) { Dot(px, py, c); });
  }
  // The first of the texts that fits the height h, reading upwards, centred on [top, top + h).
  void UpwardsText(const std::vector<std::string>& choices, int x, int top, int h) {
    const std::string text = FitText(choices, h, s_);
    DrawTextUpwards(text, x, top + (h + TextWidth(text, s_)) / 2, s_, [&](int px, int py) { Dot(px, py, kInk); });
  }
  // Text vertically centred on y.
  void TextAt(const std::string& text, int x, int y) { Text(text, x, y - text_height() / 2); }

 private:
  RgbImage& img_;
  int s_;
};

// The heat map of a panel: one column per pixel column, rows bottom first, value() in 0 .. 1.
template <typename Value>
void DrawHeat(Canvas& canvas, const PictureLayout& l, int top, int h, const std::vector<std::vector<float>>& columns,
              Value value) {
  for (int x = 0; x < l.plot_width && x < static_cast<int>(columns.size()); ++x) {
    const auto& column = columns[static_cast<size_t>(x)];
    for (int r = 0; r < h && r < static_cast<int>(column.size()); ++r) {
      canvas.Dot(l.plot_left + x, top + h - 1 - r, HeatColour(value(column[static_cast<size_t>(r)])));
    }
  }
}

// The frequency axis of a panel at its left, in kHz, with the unit above it.
void DrawFrequencyAxis(Canvas& canvas, const PictureLayout& l, int top, int h, double top_hz) {
  const int s = canvas.scale();
  const double top_khz = top_hz / 1000.0;
  for (double f : LinearTicks(0.0, top_khz, NiceStep(top_khz, std::max(1, h / (canvas.text_height() * 3))))) {
    const int y = top + h - 1 - static_cast<int>(std::lround(f / top_khz * (h - 1)));
    canvas.Line(l.plot_left - 4 * s, y, l.plot_left - 2, y, kInk);
    const std::string label = FormatTick(f);
    canvas.TextAt(label, l.plot_left - 5 * s - TextWidth(label, s), y);
  }
  canvas.UpwardsText({"frequency (kHz)", "kHz"}, 3 * s, top, h);
}

// A vertical colour bar beside a panel from low (bottom) to high (top), with labelled ticks
// and its unit above it.
void DrawColourBar(Canvas& canvas, const PictureLayout& l, int top, int h, double low, double high,
                   const std::string& unit) {
  const int s = canvas.scale();
  for (int r = 0; r < h; ++r) {
    const Rgb c = HeatColour(static_cast<double>(r) / std::max(h - 1, 1));
    canvas.Fill(l.bar_left, top + h - 1 - r, l.bar_left + l.bar_width, top + h - r, c);
  }
  canvas.Frame(l.bar_left, top, l.bar_width, h);
  const int right = l.bar_left + l.bar_width;
  for (double v : LinearTicks(low, high, NiceStep(high - low, std::max(1, h / (canvas.text_height() * 3))))) {
    const int y = top + h - 1 - static_cast<int>(std::lround((v - low) / (high - low) * (h - 1)));
    canvas.Line(right + 1, y, right + 3 * s, y, kInk);
    canvas.TextAt(FormatTick(v), right + 5 * s, y);
  }
  canvas.Text(unit, l.bar_left, top - canvas.text_height() - 3 * s);
}

// A panel's heading: the first of the titles that fits left of the legend, and the legend
// (a short line of each curve's colour and its name) at the right end of the plot area.
struct LegendEntry {
  Rgb colour;
  std::string name;
};

void DrawHeading(Canvas& canvas, const PictureLayout& l, int panel_top, const std::vector<std::string>& titles,
                 const std::vector<LegendEntry>& legend) {
  const int s = canvas.scale();
  const int y = panel_top - canvas.text_height() - 3 * s;
  const int sample = 3 * kGlyphAdvance * s, gap = 2 * kGlyphAdvance * s;
  int legend_width = 0;
  for (const auto& e : legend) legend_width += sample + 4 * s + TextWidth(e.name, s) + gap;
  std::string title = FitText(titles, l.plot_width - legend_width, s);
  if (title.empty() && !legend.empty()) {  // no room for both: the title alone
    legend_width = 0;
    title = FitText(titles, l.plot_width, s);
  }
  canvas.Text(title, l.plot_left, y);
  if (legend_width == 0) return;
  int x = l.plot_left + l.plot_width - legend_width + gap;
  for (const auto& e : legend) {
    const int mid = y + canvas.text_height() / 2;
    canvas.Line(x, mid, x + sample, mid, kOutline, 2 * s + 2);
    canvas.Line(x + 1, mid, x + sample - 1, mid, e.colour, 2 * s);
    x += sample + 4 * s;
    canvas.Text(e.name, x, y);
    x += TextWidth(e.name, s) + gap;
  }
}

// The time axis beneath the aperiodicity, ticks on both panels, for the shown range.
void DrawTimeAxis(Canvas& canvas, const PictureLayout& l, double start, double end) {
  const int s = canvas.scale();
  const double span = end - start;
  const int axis_y = l.aperiodicity_top + l.aperiodicity_height;
  const int envelope_bottom = l.envelope_top + l.envelope_height;
  if (span > 0.0) {
    const double step = NiceStep(span, std::max(1, l.plot_width / (kGlyphAdvance * s * 8)));
    for (double t : LinearTicks(start, end, step)) {
      const int column = std::clamp(static_cast<int>(std::floor((t - start) / span * l.plot_width)), 0, l.plot_width - 1);
      const int x = l.plot_left + column;
      canvas.Line(x, axis_y + 1, x, axis_y + 4 * s, kInk);
      canvas.Line(x, envelope_bottom + 1, x, envelope_bottom + 3 * s, kInk);
      const std::string label = FormatTick(t);
      const int w = TextWidth(label, s);
      canvas.Text(label, std::clamp(x - w / 2, 0, l.width - w), axis_y + 6 * s);
    }
  }
  const std::string title = "time (s)";
  canvas.Text(title, l.plot_left + (l.plot_width - TextWidth(title, s)) / 2,
              axis_y + 6 * s + canvas.text_height() + 4 * s);
}

// The F0 axis at the right of the envelope panel, logarithmic from f0_low_hz to f0_high_hz,
// and the curves over the panel: the source F0 first, the (edited) F0 over it. Values outside
// the axis are drawn at its edge.
class F0Axis {
 public:
  F0Axis(const PictureLayout& l, const PictureScales& scales)
      : top_(l.envelope_top), h_(l.envelope_height), low_(scales.f0_low_hz), high_(scales.f0_high_hz) {}
  int Row(double hz) const {
    const double v = std::log(std::clamp(hz, low_, high_) / low_) / std::log(high_ / low_);
    return top_ + h_ - 1 - static_cast<int>(std::lround(v * (h_ - 1)));
  }
  void DrawTicks(Canvas& canvas, const PictureLayout& l) const {
    const int s = canvas.scale();
    for (double f : LogTicks(low_, high_, canvas.text_height() * 3 / 2, [this](double hz) { return Row(hz); })) {
      const int y = Row(f);
      canvas.Line(l.f0_axis_left, y, l.f0_axis_left + 3 * s, y, kInk);
      canvas.TextAt(FormatHz(f), l.f0_axis_left + 5 * s, y);
    }
    canvas.UpwardsText({"F0 (Hz)", "Hz"}, l.f0_axis_left + 32 * s, top_, h_);
  }
  void DrawCurve(Canvas& canvas, const PictureLayout& l, const std::vector<double>& f0, Rgb colour, int thickness) const {
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t x = 0; x < f0.size() && static_cast<int>(x) < l.plot_width; ++x) {
        if (!(f0[x] > 0.0)) continue;
        const int px = l.plot_left + static_cast<int>(x);
        const bool joined = x > 0 && f0[x - 1] > 0.0;
        const int qx = joined ? px - 1 : px;
        const int qy = Row(joined ? f0[x - 1] : f0[x]);
        if (pass == 0) canvas.Line(qx, qy, px, Row(f0[x]), kOutline, thickness + 2);
        else canvas.Line(qx, qy, px, Row(f0[x]), colour, thickness);
      }
    }
  }

 private:
  int top_, h_;
  double low_, high_;
};

}  // namespace

void RgbImage::Set(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  uint8_t* p = &pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

std::string FitText(const std::vector<std::string>& choices, int max_width, int scale) {
  for (const auto& text : choices) {
    if (TextWidth(text, scale) <= max_width) return text;
  }
  if (choices.empty()) return "";
  // Cut the last choice a character at a time: its UTF-8 continuation bytes, then the byte that
  // starts it.
  std::string text = choices.back();
  while (!text.empty()) {
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty()) text.pop_back();
    if (TextWidth(text + "..", scale) <= max_width) return text + "..";
  }
  return TextWidth("..", scale) <= max_width ? ".." : "";
}

PictureLayout LayoutFor(int width, int height) {
  if (width < kMinPictureWidth || height < kMinPictureHeight || width > kMaxPictureWidth ||
      height > kMaxPictureHeight) {
    throw CliError("picture size " + std::to_string(width) + "x" + std::to_string(height) + " is outside " +
                   std::to_string(kMinPictureWidth) + "x" + std::to_string(kMinPictureHeight) + " .. " +
                   std::to_string(kMaxPictureWidth) + "x" + std::to_string(kMaxPictureHeight));
  }
  PictureLayout l;
  l.width = width;
  l.height = height;
  const int s = l.scale = (width >= 900 && height >= 600) ? 2 : 1;
  const int cell = kGlyphAdvance * s;           // one character width
  const int line = (kGlyphHeight + 3) * s;      // one text line
  const int label = 4 * cell;                   // the widest tick label: four characters
  l.title_top = 3 * s;
  // Left of the plot area: the axis title (upwards), the kHz labels and their ticks.
  l.plot_left = 3 * s + kGlyphHeight * s + 4 * s + 3 * cell + 5 * s;
  // Right of it: the F0 ticks and labels, the F0 axis title (upwards, 32 * s from the axis),
  // then the colour bar with its ticks and labels.
  const int f0_axis = 32 * s + kGlyphHeight * s + 5 * s;
  l.bar_width = 8 * s;
  const int bar = l.bar_width + 5 * s + label + 3 * s;
  l.plot_width = width - l.plot_left - 1 - f0_axis - bar;
  l.f0_axis_left = l.plot_left + l.plot_width + 1;
  l.bar_left = l.f0_axis_left + f0_axis;
  const int heading = l.title_top + 2 * line + 2 * s;  // title line, then the panel heading
  const int gap = line + 8 * s;                          // ticks and the second heading
  const int bottom = 2 * line + 8 * s;                   // time labels and the axis title
  const int panels = height - heading - gap - bottom;
  l.envelope_top = heading;
  l.envelope_height = panels * 7 / 10;
  l.aperiodicity_top = l.envelope_top + l.envelope_height + gap;
  l.aperiodicity_height = panels - l.envelope_height;
  return l;
}

RgbImage DrawAnalysisPicture(const PictureLayout& l, const PictureData& data) {
  RgbImage img;
  img.width = l.width;
  img.height = l.height;
  img.pixels.assign(static_cast<size_t>(l.width) * static_cast<size_t>(l.height) * 3, 255);
  Canvas canvas(img, l.scale);
  const PictureScales& sc = data.scales;

  const double db_span = sc.db_high - sc.db_low;
  DrawHeat(canvas, l, l.envelope_top, l.envelope_height, data.envelope_db,
           [&](float db) { return (db - sc.db_low) / db_span; });
  DrawHeat(canvas, l, l.aperiodicity_top, l.aperiodicity_height, data.aperiodicity, [](float a) { return a; });
  canvas.Frame(l.plot_left, l.envelope_top, l.plot_width, l.envelope_height);
  canvas.Frame(l.plot_left, l.aperiodicity_top, l.plot_width, l.aperiodicity_height);

  canvas.Text(FitText(data.titles, l.width - l.plot_left - 3 * l.scale, l.scale), l.plot_left, l.title_top);
  DrawFrequencyAxis(canvas, l, l.envelope_top, l.envelope_height, data.top_hz);
  DrawFrequencyAxis(canvas, l, l.aperiodicity_top, l.aperiodicity_height, data.top_hz);
  DrawColourBar(canvas, l, l.envelope_top, l.envelope_height, sc.db_low, sc.db_high, "dBFS");
  DrawColourBar(canvas, l, l.aperiodicity_top, l.aperiodicity_height, 0.0, 1.0, "");
  const bool edited = !data.source_f0.empty();
  std::vector<LegendEntry> legend;
  if (edited) legend = {{kSourceF0, "source F0"}, {kF0, "edited F0"}};
  else legend = {{kF0, "F0"}};
  DrawHeading(canvas, l, l.envelope_top, {"spectral envelope (dBFS)", "envelope (dBFS)", "envelope"}, legend);
  DrawHeading(canvas, l, l.aperiodicity_top,
              {"aperiodicity (0 periodic, 1 noise)", "aperiodicity (0 to 1)", "aperiodicity"}, {});
  DrawTimeAxis(canvas, l, data.start_seconds, data.end_seconds);

  const F0Axis f0_axis(l, sc);
  f0_axis.DrawTicks(canvas, l);
  if (edited) f0_axis.DrawCurve(canvas, l, data.source_f0, kSourceF0, l.scale);
  f0_axis.DrawCurve(canvas, l, data.f0, kF0, 2 * l.scale);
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
