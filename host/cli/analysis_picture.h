// The picture of an analysis: the spectral envelope as a time-frequency image in decibels
// (0 to 8 kHz, or to half the sample rate when that is lower) with the F0 contour drawn over it
// on its own scale at the right, and the aperiodicity beneath, with time and frequency axes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenra_cli {

// One column of data per pixel column of the plot area.
struct AnalysisColumns {
  double duration_seconds = 0.0;           // time at the right edge of the plot area
  double top_hz = 8000.0;                  // frequency at the top of both panels
  std::vector<double> f0;                  // Hz per column, 0 unvoiced
  std::vector<std::vector<float>> envelope_db;   // per column, rows bottom (0 Hz) to top
  std::vector<std::vector<float>> aperiodicity;  // per column, same rows, 0 .. 1
};

struct PictureLayout {
  int width = 0, height = 0;
  int scale = 1;                           // text scale
  int plot_left = 0, plot_width = 0;       // plot area columns
  int envelope_top = 0, envelope_height = 0;
  int aperiodicity_top = 0, aperiodicity_height = 0;
};

// Places the panels in a picture of the given size; throws CliError below 240 x 180 pixels.
PictureLayout LayoutFor(int width, int height);

struct RgbImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // rows top first, 3 bytes per pixel
  void Set(int x, int y, uint8_t r, uint8_t g, uint8_t b);
};

// Draws the picture; columns.f0 and the row arrays hold layout.plot_width columns, the
// envelope rows layout.envelope_height values and the aperiodicity rows
// layout.aperiodicity_height values.
RgbImage DrawAnalysisPicture(const PictureLayout& layout, const AnalysisColumns& columns);

// Writes an 8-bit RGB PNG (with libpng, or uncompressed with png_writer.h in builds without it)
// through a private temporary file renamed into place.
void WritePng(const std::string& path, const RgbImage& image);

}  // namespace quenra_cli
