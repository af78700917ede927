// The plot command: the picture of a recording's analysis over a time range, with the edits of
// render applied (the frames as the engine hands them to a host, the edited F0 drawn over the
// source F0).
#pragma once

#include <string>

#include "analysis_picture.h"
#include "edit_plan.h"
#include "engine_session.h"

namespace quenra_cli {

// The plot options quenra checks itself, as typed, so that every bad value is an error that
// names its option. Empty from and to stand for the start and the end of the recording.
struct PlotFlags {
  std::string width = "1200";
  std::string height = "800";
  std::string from;
  std::string to;
  std::string f0_axis = "50:800";
  std::string db_range = "-100:0";
};

struct PlotOptions {
  std::string input;
  std::string output;
  int width = 1200;
  int height = 800;
  bool has_from = false, has_to = false;
  double from_seconds = 0.0;   // output time, seconds
  double to_seconds = 0.0;
  PictureScales scales;
  double stretch = 1.0;
  EditOptions edits;
  AnalysisOptions analysis;
};

// Fills the options from the flags; throws CliError naming the option of a value that is not a
// number, not finite or outside its range. Whether the time range lies inside the recording is
// checked by RunPlot.
void ReadPlotFlags(const PlotFlags& flags, PlotOptions& options);

void RunPlot(const PlotOptions& options);

}  // namespace quenra_cli
