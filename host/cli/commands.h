// The commands of quenra. Each takes its parsed options, writes its results, and throws
// CliError for anything the user has to fix.
#pragma once

#include <string>
#include <vector>

#include "edit_plan.h"
#include "engine_session.h"
#include "plot_command.h"

namespace quenra_cli {

// Lengths are shown to the millisecond, so an end time typed as shown (0.501 for 0.5006 s)
// may lie this far beyond the end, and means the end.
constexpr double kShownTimeTolerance = 0.0005;

struct RenderOptions {
  std::string input;
  std::string output;          // a file, or "-" for standard output
  std::string bits;            // "" = follow the input
  std::string type = "wav";    // the format of standard output: wav or flac
  int channels = 0;            // 0 = two where the input has two or pan is used, else one
  bool dither = false;
  int32_t rate = 0;            // 0 = the input's rate
  bool normalize = false;
  double from_seconds = -1.0;  // output time selection; negative = the start / the end
  double to_seconds = -1.0;
  double stretch = 1.0;
  EditOptions edits;
  AnalysisOptions analysis;
};

// Several inputs rendered into one folder, one process per recording.
struct BatchOptions {
  std::vector<std::string> inputs;
  std::string folder;
  std::string name_pattern = "{stem}.wav";  // {stem}: the input's name without extension
  int jobs = 0;                             // 0 = one per core
};

struct AnalyzeOptions {
  std::string input;
  bool json = false;
  AnalysisOptions analysis;
};

struct F0Options {
  std::string input;
  std::string format = "csv";
  double stretch = 1.0;
  bool edited = false;  // edits given: the track of the edited result
  EditOptions edits;
  AnalysisOptions analysis;
};

struct CacheOptions {
  std::vector<std::string> targets;  // recordings or folders
  std::string cache_dir;             // where the recordings' caches are, when not beside them
  bool clean = false;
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

// A recording opened for edits, as every command that shows or renders edits needs it: the
// edits checked against its frames before any analysis, the output (when one is named, and it
// is not standard output) checked against the input and its cache files, the source track read
// and the edit plan installed with the stretch.
struct EditedRecording {
  EditedRecording(const std::string& input, const AnalysisOptions& analysis, const EditOptions& edits, double stretch,
                  const std::string& output = "");
  EngineSession session;
  FrameTrack track;
  SourceFrames source;
  EditPlan plan;
};

void RunRender(const RenderOptions& options);
// Renders every input of batch with the options of render (its input and output replaced),
// --jobs processes at a time; returns the number of inputs that failed.
int RunRenderBatch(const RenderOptions& render, const BatchOptions& batch);
// The output folder and name pattern for one input: folder + pattern with {stem} replaced.
std::string BatchOutputName(const std::string& input, const BatchOptions& batch);
void RunAnalyze(const AnalyzeOptions& options);
void RunF0(const F0Options& options);
void RunCache(const CacheOptions& options);
void RunFrame(const FrameOptions& options);

// Refuses edits and a stretch factor outside their ranges, naming the option.
void ValidateEdits(const EditOptions& edits, double stretch);

// Refuses an output path that names the input, the WAV the engine reads for it, or one of its
// cache files (compared by device and inode, so links and other spellings are caught).
void CheckOutputPath(const std::string& output, const EngineSession& session);

}  // namespace quenra_cli
