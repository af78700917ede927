// The picture of an analysis: a title line; the spectral envelope as a time-frequency image on
// an absolute scale (dBFS, with a colour bar) from 0 to 8 kHz, or to half the sample rate when
// that is lower, with the F0 contour drawn over it on a logarithmic axis in Hz at the right
// (and, for an edited recording, the source F0 beneath the edited one); the aperiodicity
// (0 to 1, with its own colour bar) beneath; and the time axis of the range shown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenra_cli {

// The picture sizes LayoutFor accepts, in pixels.
constexpr int kMinPictureWidth = 240, kMaxPictureWidth = 8192;
constexpr int kMinPictureHeight = 180, kMaxPictureHeight = 8192;

struct PictureLayout {
  int width = 0, height = 0;
  int scale = 1;                           // text scale
  int title_top = 0;                       // top of the title line
  int plot_left = 0, plot_width = 0;       // plot area columns
  int envelope_top = 0, envelope_height = 0;
  int aperiodicity_top = 0, aperiodicity_height = 0;
  int f0_axis_left = 0;                    // first column of the F0 axis, right of the plot area
  int bar_left = 0, bar_width = 0;         // the colour bars beside both panels
};

// Places the panels in a picture of the given size; throws CliError outside the sizes above.
PictureLayout LayoutFor(int width, int height);

// The fixed scales of a picture, so that pictures of different recordings compare.
struct PictureScales {
  double db_low = -100.0, db_high = 0.0;        // envelope dBFS at the darkest and brightest colour
  double f0_low_hz = 50.0, f0_high_hz = 800.0;  // F0 axis, logarithmic
};

// What a picture shows: one column of data per pixel column of the plot area.
struct PictureData {
  std::vector<std::string> titles;  // the first that fits is drawn, else the last, shortened
  double start_seconds = 0.0;       // time at the left edge of the plot area
  double end_seconds = 0.0;         // time at the right edge
  double top_hz = 8000.0;           // frequency at the top of both panels
  PictureScales scales;
  std::vector<double> f0;           // Hz per column, 0 unvoiced
  std::vector<double> source_f0;    // empty, or the source F0 drawn beneath an edited f0
  std::vector<std::vector<float>> envelope_db;   // dBFS per column, rows bottom (0 Hz) to top
  std::vector<std::vector<float>> aperiodicity;  // per column, same rows, 0 .. 1
};

struct RgbImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // rows top first, 3 bytes per pixel
  void Set(int x, int y, uint8_t r, uint8_t g, uint8_t b);
};

// The colours of the two F0 curves, for readers of the picture (and its tests).
constexpr uint8_t kF0Colour[3] = {80, 255, 255};
constexpr uint8_t kSourceF0Colour[3] = {255, 255, 255};

// The first of the texts that is at most max_width pixels wide at the scale; when none is,
// the last one cut short with ".." (empty when not even that fits).
std::string FitText(const std::vector<std::string>& choices, int max_width, int scale);

// Draws the picture; data.f0 (and data.source_f0 when set) and the row arrays hold
// layout.plot_width columns, the envelope rows layout.envelope_height values and the
// aperiodicity rows layout.aperiodicity_height values.
RgbImage DrawAnalysisPicture(const PictureLayout& layout, const PictureData& data);

// Writes an 8-bit RGB PNG (with libpng, or uncompressed with png_writer.h in builds without it)
// through a private temporary file renamed into place.
void WritePng(const std::string& path, const RgbImage& image);

}  // namespace quenra_cli
