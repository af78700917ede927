// One recording opened in the engine the way a host editor opens it: the input prepared
// (converted to a plain WAV when the engine cannot read it), the cache folder and base name
// chosen, the engine library loaded by path, a host item set up with one edit record per 5 ms
// frame, and the handle opened (analysing, or reusing the cache files).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "edit_plan.h"
#include "engine_loader.h"
#include "host_item.h"

namespace quenra_cli {

struct AnalysisOptions {
  std::string engine_path;     // empty: $QUENRA3_ENGINE, else next to the program
  std::string cache_dir;       // empty: next to the input (or the per-user cache folder)
  int32_t estimator = 0;       // F0Estimator property: 0 band-pass, 2 low-pass
  bool has_f0_range = false;
  NoteRange note_range{36, 48};
  bool force_progress = false; // progress bar even when stderr is not a terminal
  std::function<void(int32_t)> on_progress;  // also told every progress report, when set
};

// The per-frame analysis as the engine returns it through SynthesizeW with neutral edits.
struct FrameTrack {
  std::vector<double> f0;      // Hz, 0 unvoiced
  int32_t fft_size = 0;
};

class EngineSession {
 public:
  // Opens the recording; throws CliError with a message for the user on every failure.
  EngineSession(const std::string& input, const AnalysisOptions& options);
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  const std::string& input_path() const { return input_path_; }        // canonical
  const std::string& engine_input_path() const { return engine_input_; }  // what the engine reads
  bool converted() const { return engine_input_ != input_path_; }
  const std::string& cache_folder() const { return cache_folder_; }    // ends with '/'
  const std::string& cache_base_name() const { return base_name_; }
  std::vector<std::string> CacheFiles() const;                          // the four names
  bool analysed() const { return analysed_; }  // false: the cache files were reused
  int32_t sample_rate() const { return sample_rate_; }
  int64_t sample_count() const { return sample_count_; }
  int32_t frame_count() const { return item_.frame_count; }
  const std::vector<double>& levels() const { return levels_; }

  quenra_host::HostItem& item() { return item_; }
  EngineHandle* handle() const { return handle_; }
  quenra_host::EngineLibrary& engine() { return *library_; }

  // Source F0 per frame and the FFT size, read through SynthesizeW with neutral records and
  // the identity time map (the item's edits and map are restored afterwards).
  FrameTrack ReadTrack();
  // The source pitch of every frame in absolute cents (0 unvoiced), from ReadTrack.
  SourceFrames SourceFramesFromTrack(const FrameTrack& track) const;

  // Installs an edit plan and a time stretch (output o plays source o / factor).
  void ApplyPlan(const EditPlan& plan, double stretch);
  // Output length in samples for the installed stretch.
  int64_t OutputLength() const { return output_length_; }
  // Renders the next frames of the output into buffer (interleaved stereo) as one Synthesize
  // request continuing the previous one; returns the frames rendered, 0 at the end.
  int64_t RenderNext(double* buffer, int64_t max_frames);
  // SynthesizeW at an output position.
  FrameParameters FrameAt(int32_t output_position);
  // The output position whose frame is source frame i under the identity map.
  int32_t PositionOfFrame(int32_t frame) const;

 private:
  void PrepareCacheFolder(const std::string& requested);
  void Open(const AnalysisOptions& options);

  std::string input_path_;
  std::string engine_input_;
  std::string cache_folder_;
  std::string base_name_;
  uint32_t fingerprint_ = 0;
  bool analysed_ = false;
  int32_t sample_rate_ = 0;
  int64_t sample_count_ = 0;
  int64_t output_length_ = 0;
  int64_t rendered_ = 0;
  std::vector<double> levels_;
  std::unique_ptr<quenra_host::EngineLibrary> library_;
  quenra_host::HostItem item_;
  EngineHandle* handle_ = nullptr;
};

// Which engine library to load: --engine, then $QUENRA3_ENGINE, then next to the program.
std::string ChooseEngineLibrary(const std::string& option);

}  // namespace quenra_cli
