// One recording opened in the engine the way a host editor opens it: the input prepared
// (converted to a plain WAV when the engine cannot read it), the cache folder and base name
// chosen, the engine library loaded by path, a host item set up with one edit record per 5 ms
// frame, and the handle opened (analysing, or reusing the cache files).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "edit_plan.h"
#include "engine_loader.h"
#include "host_item.h"
#include "pitch_tracker.h"

namespace quenra_cli {

// Where the analysis takes its F0 from: the host's pitch tracker (handed to the engine as host
// pitch), one of the engine's two estimators, or a track read from a CSV file.
enum class F0Source { kTracker, kBandPass, kLowPass, kFile };

struct AnalysisOptions {
  std::string engine_path;     // empty: $QUENRA3_ENGINE, else next to the program
  std::string cache_dir;       // empty: next to the input (or the per-user cache folder)
  F0Source f0_source = F0Source::kTracker;
  std::string f0_file;         // for F0Source::kFile
  bool has_f0_range = false;
  NoteRange note_range{36, 48};
  double f0_low_hz = 65.0;     // the range in Hz as given, for the tracker
  double f0_high_hz = 1047.0;
  bool force_progress = false; // progress bar even when stderr is not a terminal
  bool quiet = false;          // no notes, no progress bar
  bool bars = true;            // false: no progress bars (several renders share the terminal)
  // Called with the frames' levels (and no source pitch) before the analysis, so that edits
  // that cannot apply fail before minutes of analysis rather than after them.
  std::function<void(const SourceFrames&)> check_edits;
  // Also told every progress report of the analysis (made in a child process on POSIX), when set.
  std::function<void(int32_t)> on_progress;
};

// The F0Estimator property for a source (0 band-pass, 2 low-pass; host pitch ignores it).
int32_t EstimatorProperty(F0Source source);

// Reads the CSV that `quenra f0` writes ("time,f0_hz,voiced", the header optional) and returns
// the host pitch of frame_count frames in whole absolute cents, 0 unvoiced: each frame takes
// the row nearest to its time, and frames more than one frame after the last row are unvoiced.
// Throws CliError naming the line for anything that is not three finite numbers, a negative
// value, a time that does not increase, a voiced flag other than 0 or 1, or a voiced F0
// outside 10 to 20000 Hz.
std::vector<int32_t> ReadF0File(const std::string& path, int32_t frame_count);
std::vector<int32_t> ParseF0Csv(const std::string& text, const std::string& origin, int32_t frame_count);

// True when stderr is a terminal (progress bars and summaries are drawn only there).
bool StderrIsTerminal();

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
  // True when this process ran the pitch tracker: only when the engine was to analyse.
  bool tracked() const { return tracked_; }
  int32_t sample_rate() const { return sample_rate_; }
  int64_t sample_count() const { return sample_count_; }
  int32_t frame_count() const { return item_.frame_count; }
  const std::vector<double>& levels() const { return levels_; }
  int32_t input_channels() const { return input_channels_; }
  int input_format() const { return input_format_; }   // libsndfile format word of the input
  // Bytes the four cache files take (0 for the missing ones).
  int64_t CacheBytes() const;

  quenra_host::HostItem& item() { return item_; }
  EngineHandle* handle() const { return handle_; }
  quenra_host::EngineLibrary& engine() { return *library_; }

  // Source F0 per frame and the FFT size as SynthesizeW gives them with neutral records and the
  // identity time map. Read from the "_st" and "_f0" cache files when they describe the
  // recording the handle renders, which gives the same values without paging every envelope
  // and aperiodicity row in; otherwise through ReadTrackThroughEngine.
  FrameTrack ReadTrack();
  // The same through SynthesizeW, frame by frame (the item's edits and map are restored
  // afterwards).
  FrameTrack ReadTrackThroughEngine();
  // The source pitch of every frame in absolute cents (0 unvoiced), from ReadTrack.
  SourceFrames SourceFramesFromTrack(const FrameTrack& track) const;

  // Installs an edit plan and a time stretch (output o plays source o / factor).
  void ApplyPlan(const EditPlan& plan, double stretch);
  // Output length in samples for the installed stretch.
  int64_t OutputLength() const { return output_length_; }
  // Limits the next renders to output samples [first, last) (ApplyPlan sets the whole output).
  void SetRenderRange(int64_t first, int64_t last);
  // Renders the next frames of the output into buffer (interleaved stereo) as one Synthesize
  // request continuing the previous one; returns the frames rendered, 0 at the end.
  int64_t RenderNext(double* buffer, int64_t max_frames);
  // SynthesizeW at an output position.
  FrameParameters FrameAt(int32_t output_position);
  // The output position whose frame is source frame i under the identity map.
  int32_t PositionOfFrame(int32_t frame) const;

 private:
  void PrepareCacheFolder(const std::string& requested, bool from_stdin);
  void SetHostPitch(const AnalysisOptions& options, const std::vector<float>& mono);
  void TrackHostPitch();  // host_pitch_ from tracker_input_; throws CliError
  void LoadEngine(const AnalysisOptions& options);
  void AnalyseApart(const AnalysisOptions& options);
  EngineHandle* OpenHandle(bool show_progress, const std::function<void(int32_t)>& report = nullptr);
  void Open(const AnalysisOptions& options);
  std::string RejectedMessage() const;  // the error for a recording the engine does not open

  std::string input_path_;
  std::string typed_input_;  // as given on the command line (the saved copy for standard input)
  std::string engine_input_;
  std::string cache_folder_;
  std::string base_name_;
  uint32_t fingerprint_ = 0;
  int32_t analysis_flags_ = 0;     // QUENRA3_FLAG_HOST_PITCH when the host gives the F0
  std::vector<int32_t> host_pitch_;  // FramePitch answers per frame
  quenra_pitch::TrackerSettings tracker_settings_;
  std::span<const float> tracker_input_;  // the samples to track, while the constructor runs
  bool tracked_ = false;
  bool quiet_ = false;
  int32_t input_channels_ = 0;
  int input_format_ = 0;
  bool analysed_ = false;
  int32_t sample_rate_ = 0;
  int64_t sample_count_ = 0;
  int64_t output_length_ = 0;
  int64_t rendered_ = 0;
  int64_t render_end_ = 0;
  std::vector<double> levels_;
  std::unique_ptr<quenra_host::EngineLibrary> library_;
  quenra_host::HostItem item_;
  EngineHandle* handle_ = nullptr;
};

// Which engine library to load: --engine, then $QUENRA3_ENGINE, then next to the program.
std::string ChooseEngineLibrary(const std::string& option);

}  // namespace quenra_cli
