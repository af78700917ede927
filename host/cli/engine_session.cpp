#include "engine_session.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio_file.h"
#include "cli_error.h"
#include "file_util.h"

namespace quenra_cli {

namespace {

// Frames whose RMS level is below this are still not silent for the engine: a level of 0
// would make it render the frame with zero gain, so only an explicit edit may do that.
constexpr double kLevelFloor = 1e-9;
// The engine writes its cache paths into 260-byte fields.
constexpr size_t kEnginePathCapacity = 260;
constexpr int32_t kRenderBlock = 8192;  // a multiple of the engine's 64-sample blocks

// A one-line progress bar on stderr, redrawn in place.
class ProgressBar {
 public:
  ProgressBar(bool enabled, std::string label) : enabled_(enabled), label_(std::move(label)) {}
  void Update(int percent) {
    if (!enabled_) return;
    percent = std::clamp(percent, 0, 100);
    if (percent == last_) return;
    last_ = percent;
    constexpr int kWidth = 30;
    const int filled = percent * kWidth / 100;
    std::string bar(static_cast<size_t>(filled), '=');
    bar.resize(kWidth, ' ');
    std::fprintf(stderr, "\ranalysing %s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
    std::fflush(stderr);
    drawn_ = true;
  }
  void Finish() {
    if (!drawn_) return;
    Update(100);
    std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  bool enabled_;
  std::string label_;
  int last_ = -1;
  bool drawn_ = false;
};

std::string HexFingerprint(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", v);
  return text;
}

}  // namespace

std::string ChooseEngineLibrary(const std::string& option) {
  if (!option.empty()) return option;
  const char* env = std::getenv("QUENRA3_ENGINE");
  if (env != nullptr && env[0] != '\0') return env;
  return quenra_host::DefaultEngineLibraryPath();
}

EngineSession::EngineSession(const std::string& input, const AnalysisOptions& options) {
  input_path_ = CanonicalPath(input);
  const AudioData audio = ReadAudio(input_path_);
  sample_rate_ = audio.sample_rate;
  sample_count_ = audio.frames;

  base_name_ = StemOf(input_path_);
  // Analyses with other options are different analyses of the same bytes: keep them apart.
  if (options.estimator == QUENRA3_ESTIMATOR_LOW_PASS) {
    base_name_ += "-lowpass";
  } else if (options.has_f0_range) {
    base_name_ += "-notes" + std::to_string(options.note_range.lowest_note) + "+" +
                  std::to_string(options.note_range.note_span);
  }
  PrepareCacheFolder(options.cache_dir);

  if (IsEngineReadableWav(input_path_)) {
    engine_input_ = input_path_;
  } else {
    // The engine reads plain WAV only. The conversion is named by the input's content, so the
    // same input finds the same bytes again, and with them its cache files.
    engine_input_ = cache_folder_ + StemOf(input_path_) + "." + ContentHashOfFile(input_path_) + ".wav";
    if (!FileExists(engine_input_)) {
      TempFile temp(DirectoryOf(engine_input_), ".quenra-wav-");
      WritePlainWav(temp.fd(), audio.mono, audio.sample_rate, engine_input_);
      temp.CommitTo(engine_input_);
    }
  }

  item_.SetNeutralFrames(quenra_host::FramesForSamples(sample_count_, sample_rate_));
  levels_ = FrameLevels(audio.mono, sample_rate_, item_.frame_count, kLevelFloor);
  for (int32_t i = 0; i < item_.frame_count; ++i) {
    item_.edits[static_cast<size_t>(i)].source_level = levels_[static_cast<size_t>(i)];
    item_.edits[static_cast<size_t>(i)].target_level = levels_[static_cast<size_t>(i)];
  }
  item_.estimator = options.estimator;
  if (options.has_f0_range) {
    item_.lowest_note = options.note_range.lowest_note;
    item_.note_span = options.note_range.note_span;
  }
  item_.cache_folder = cache_folder_;
  item_.cache_base_name = base_name_;
  Open(options);
}

EngineSession::~EngineSession() {
  if (handle_ != nullptr && library_ && library_->CloseWaveFile != nullptr) library_->CloseWaveFile(handle_);
}

void EngineSession::PrepareCacheFolder(const std::string& requested) {
  std::string folder;
  if (!requested.empty()) {
    if (!MakeDirectories(requested) || !IsWritableDirectory(requested)) {
      throw CliError("cache folder " + requested + " cannot be written");
    }
    folder = CanonicalPath(requested);
  } else {
    folder = DirectoryOf(input_path_);
    if (!IsWritableDirectory(folder)) {
      const std::string fallback = UserCacheDirectory();
      if (fallback.empty() || !MakeDirectories(fallback) || !IsWritableDirectory(fallback)) {
        throw CliError("cache folder " + folder + " cannot be written; choose one with --cache DIR");
      }
      std::fprintf(stderr, "quenra: note: %s is not writable; keeping the analysis in %s\n", folder.c_str(),
                   fallback.c_str());
      folder = CanonicalPath(fallback);
    }
  }
  if (folder.empty() || std::strchr(kPathSeparators, folder.back()) == nullptr) folder += kPathSeparator;
  cache_folder_ = folder;
  // folder + base + "_xxxxxxxx_f0.qnra" and the terminating NUL must fit the engine's fields.
  if (cache_folder_.size() + base_name_.size() + 17 + 1 > kEnginePathCapacity) {
    throw CliError("cache path " + cache_folder_ + base_name_ + "_..." + " is longer than the engine's " +
                   std::to_string(kEnginePathCapacity - 1) + " characters; choose a shorter --cache DIR");
  }
}

std::vector<std::string> EngineSession::CacheFiles() const {
  const std::string stem = cache_folder_ + base_name_ + "_" + HexFingerprint(fingerprint_) + "_";
  return {stem + "f0.qnra", stem + "sp.qnra", stem + "ap.qnra", stem + "st.qnra"};
}

void EngineSession::Open(const AnalysisOptions& options) {
  const std::string library_path = ChooseEngineLibrary(options.engine_path);
  library_ = std::make_unique<quenra_host::EngineLibrary>(library_path);
  if (!library_->ok()) throw CliError(library_->error());

  fingerprint_ = Crc32OfFile(engine_input_);
  analysed_ = false;
  for (const auto& file : CacheFiles()) {
    if (!FileExists(file)) analysed_ = true;
  }

  EngineSettings settings{static_cast<int32_t>(sizeof(EngineSettings)), 0};
  library_->Initialize(&settings);

  const bool show = options.force_progress || isatty(STDERR_FILENO) == 1;
  std::string label = input_path_.substr(input_path_.find_last_of(kPathSeparators) + 1);
  ProgressBar bar(show, label);
  item_.on_progress = [&bar, &options](int32_t percent) {
    bar.Update(percent);
    if (options.on_progress) options.on_progress(percent);
  };
  handle_ = library_->OpenWaveFile(engine_input_.c_str(), quenra_host::HostItem::Callbacks(), item_.id());
  item_.on_progress = nullptr;
  bar.Finish();
  if (handle_ == nullptr) {
    throw CliError("the engine cannot analyse " + input_path_ +
                   " (it rejected the recording: no samples, or a format it does not read)");
  }
}

int32_t EngineSession::PositionOfFrame(int32_t frame) const {
  return static_cast<int32_t>(std::floor((frame + 0.5) * sample_rate_ / kFramesPerSecond));
}

FrameParameters EngineSession::FrameAt(int32_t output_position) {
  FrameParameters p;
  std::memset(&p, 0, sizeof(p));
  library_->SynthesizeW(handle_, quenra_host::HostItem::Callbacks(), item_.id(), output_position, &p);
  return p;
}

FrameTrack EngineSession::ReadTrack() {
  const auto saved_edits = item_.edits;
  const auto saved_forward = item_.output_to_source;
  const auto saved_backward = item_.source_to_output;
  for (size_t i = 0; i < item_.edits.size(); ++i) {
    FrameEdit neutral = quenra_host::NeutralFrameEdit();
    neutral.source_level = levels_[i];
    neutral.target_level = levels_[i];
    item_.edits[i] = neutral;
  }
  item_.output_to_source = nullptr;
  item_.source_to_output = nullptr;
  FrameTrack track;
  track.f0.assign(static_cast<size_t>(item_.frame_count), 0.0);
  for (int32_t i = 0; i < item_.frame_count; ++i) {
    const FrameParameters p = FrameAt(PositionOfFrame(i));
    track.f0[static_cast<size_t>(i)] = std::isfinite(p.f0) && p.f0 > 0.0 ? p.f0 : 0.0;
    if (p.fft_size > 0) track.fft_size = p.fft_size;
  }
  item_.edits = saved_edits;
  item_.output_to_source = saved_forward;
  item_.source_to_output = saved_backward;
  return track;
}

SourceFrames EngineSession::SourceFramesFromTrack(const FrameTrack& track) const {
  SourceFrames frames;
  frames.level = levels_;
  frames.pitch.resize(track.f0.size());
  for (size_t i = 0; i < track.f0.size(); ++i) frames.pitch[i] = HzToAbsoluteCents(track.f0[i]);
  return frames;
}

void EngineSession::ApplyPlan(const EditPlan& plan, double stretch) {
  item_.edits = plan.edits;
  item_.flags = plan.flags;
  if (stretch == 1.0) {
    item_.output_to_source = nullptr;
    item_.source_to_output = nullptr;
  } else {
    item_.output_to_source = [stretch](double o) { return o / stretch; };
    item_.source_to_output = [stretch](double s) { return s * stretch; };
  }
  output_length_ = static_cast<int64_t>(std::llround(static_cast<double>(sample_count_) * stretch));
  rendered_ = 0;
  if (output_length_ > INT32_MAX) throw CliError("the output would be longer than the engine's 2^31 samples");
}

int64_t EngineSession::RenderNext(double* buffer, int64_t max_frames) {
  const int32_t count = static_cast<int32_t>(std::min<int64_t>({max_frames, kRenderBlock, output_length_ - rendered_}));
  if (count <= 0) return 0;
  std::fill(buffer, buffer + 2 * static_cast<size_t>(count), 0.0);
  library_->Synthesize(handle_, quenra_host::HostItem::Callbacks(), item_.id(), static_cast<int32_t>(rendered_), count,
                       buffer);
  rendered_ += count;
  return count;
}

}  // namespace quenra_cli
