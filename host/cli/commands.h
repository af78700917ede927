// The commands of quenra. Each takes its parsed options, writes its results, and throws
// CliError for anything the user has to fix.
#pragma once

#include <string>

#include "edit_plan.h"
#include "engine_session.h"
#include "plot_command.h"

namespace quenra_cli {

struct RenderOptions {
  std::string input;
  std::string output;
  std::string bits;
  double stretch = 1.0;
  EditOptions edits;
  AnalysisOptions analysis;
};

struct F0Options {
  std::string input;
  std::string format = "csv";
  AnalysisOptions analysis;
};

struct FrameOptions {
  std::string input;
  double at_seconds = 0.0;
  bool full = false;
  bool json = false;
  double stretch = 1.0;
  EditOptions edits;
  AnalysisOptions analysis;
};

void RunRender(const RenderOptions& options);
void RunAnalyze(const std::string& input, const AnalysisOptions& options);
void RunF0(const F0Options& options);
void RunFrame(const FrameOptions& options);

// Refuses edits and a stretch factor outside their ranges, naming the option.
void ValidateEdits(const EditOptions& edits, double stretch);

// Refuses an output path that names the input, the WAV the engine reads for it, or one of its
// cache files (compared by device and inode, so links and other spellings are caught).
void CheckOutputPath(const std::string& output, const EngineSession& session);

}  // namespace quenra_cli
