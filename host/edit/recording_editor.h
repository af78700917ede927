// One recording open for editing: the engine session (analysis done or reused from the
// cache), the source track, the samples, the editor's edit layers and the host item's
// FrameEdit records built from them, and the edit file beside the recording that is rewritten
// on every change.
//
// Not thread-safe: the server calls it under one lock, as the engine takes one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "edit_layers.h"
#include "engine_session.h"

namespace quenra_edit {

// A picture of frames [from, to): the source envelope in dB on a cents axis (row 0 at the top,
// `high` cents) and the band aperiodicity on a linear frequency axis up to half the sample
// rate, one byte per pixel, rows one after the other.
struct TileRequest {
  int32_t from = 0;
  int32_t to = 0;
  int32_t columns = 0;
  int32_t rows = 0;
  int32_t aperiodicity_rows = 0;
  double low_cents = 0.0;
  double high_cents = 0.0;
};

class RecordingEditor {
 public:
  // Opens and analyses the recording (options.on_progress hears the engine's reports), reads
  // the source track and loads the edit file beside the recording when there is one.
  // Throws CliError.
  RecordingEditor(const std::string& input, const quenra_cli::AnalysisOptions& options);

  int32_t sample_rate() const { return session_->sample_rate(); }
  int64_t sample_count() const { return session_->sample_count(); }
  int32_t frame_count() const { return session_->frame_count(); }
  int32_t fft_size() const { return track_.fft_size; }
  const std::string& input_path() const { return session_->input_path(); }
  std::string folder() const;  // the recording's folder, ending with the separator
  const std::string& edits_path() const { return edits_path_; }
  // What loading the edit file at start-up had to say ("" when nothing).
  const std::string& load_note() const { return load_note_; }
  const std::vector<double>& f0() const { return track_.f0; }
  const std::vector<double>& levels() const { return session_->levels(); }
  const EditLayers& layers() const { return layers_; }
  int64_t version() const { return version_; }

  // Interleaved two-channel samples [start, start + count) of the edited recording, rendered
  // by the engine as one Synthesize request. A request that does not continue the previous one
  // renders a short stretch before it first, so that it starts on a running synthesizer.
  void Render(int64_t start, int32_t count, std::vector<float>& out);
  // The same stretch of the unedited recording (both channels the mono source).
  void Source(int64_t start, int32_t count, std::vector<float>& out) const;
  // Lowest and highest sample of each of `columns` equal parts of [start, end).
  std::vector<float> Waveform(int64_t start, int64_t end, int32_t columns) const;
  // Fills columns [first, last) of a tile's pixels (sized by TilePixels), so that a caller can
  // let other requests in between stretches of columns.
  static size_t TilePixels(const TileRequest& request);
  void Tile(const TileRequest& request, int32_t first, int32_t last, std::vector<uint8_t>& pixels);

  // Sets frames [from, from + values.size()) of a layer (values checked), rebuilds their
  // records and saves the edit file.
  void SetLayer(Layer layer, int32_t from, const std::vector<double>& values);
  // Replaces every edit with those of an edit file (throws CliError naming the problem) and
  // saves.
  void LoadEdits(const std::string& path);
  // Writes the whole edited recording, as quenra render does.
  void Export(const std::string& path, const std::string& bits);

 private:
  // Reads an edit file into the layers and the item's records; returns the records the file
  // makes by itself, to compare.
  quenra_cli::EditPlan ReadEdits(const std::string& path);
  void InstallLayers(EditLayers layers);
  void RebuildRecords(int32_t from, int32_t to);
  void Save();

  std::unique_ptr<quenra_cli::EngineSession> session_;
  quenra_cli::FrameTrack track_;
  std::vector<float> mono_;
  std::vector<FrameEdit> base_;     // the records quenra render starts from
  std::vector<FrameEdit> neutral_;  // neutral records with the source levels, for the pictures
  int32_t base_flags_ = 0;
  double top_db_ = 0.0;             // loudest envelope bin of a sample of frames
  EditLayers layers_;
  std::string edits_path_;
  std::string load_note_;
  bool keep_original_ = false;      // copy the start-up edit file aside before the first save
  int64_t version_ = 0;
  int64_t next_position_ = -1;      // where the last Synthesize request ended
};

}  // namespace quenra_edit
