/*
 * Holds one recording's edits in two forms, the layers that are edited and saved and the per-frame
 * records that the engine reads from the host item. A change goes into the layers first, then the
 * records of the touched frames are rebuilt from them through the edit file's JSON form, then the
 * file is written. Sound is rendered from the item's current records, while the pictures swap
 * neutral records into the item for as long as they are drawn. An export gets its own snapshot of
 * the layers in a temporary file, so later changes do not reach it.
 */
#include "recording_editor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "audio_file.h"
#include "cli_error.h"
#include "commands.h"
#include "file_util.h"
#include "export_job.h"
#include "host_item.h"
#include "spectrum_row.h"

namespace quenra_edit {

using quenra_cli::CliError;
using quenra_cli::PowerAt;

namespace {

// Rendered before a request that does not continue the previous one and thrown away, so that
// the request starts on a running synthesizer rather than on its start-up.
constexpr int64_t kPrerollSamples = 2048;
// 64 MiB, or 67108864 bytes.
constexpr size_t kLargestEditFile = size_t{64} << 20;
constexpr double kEnvelopeRangeDb = 80.0;  // the picture's darkest shade lies this far below the top
// Sets the step between sampled frames, not their exact number: 1000 frames give a step of 1000 /
// 256 = 3 and so 334 samples.
constexpr int32_t kLevelSampleFrames = 256;

std::string ReadBoundedFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CliError("cannot read " + path);
  std::string text;
  char chunk[65536];
  // The last, partial chunk makes read() fail with gcount() above zero; without the second test
  // the end of the file would be lost.
  while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > kLargestEditFile) throw CliError(path + " is larger than an edit file can be");
  }
  return text;
}

// The temporary file is made in the target's own folder, and takes the target's name only after
// the whole text has been written.
void WriteFileAtomically(const std::string& path, const std::string& text) {
  quenra_cli::TempFile temp(quenra_cli::DirectoryOf(path), ".quenra-edits-");
  quenra_cli::WriteAll(temp.fd(), text.data(), text.size(), path);
  temp.CommitTo(path);
}

// One entry per line: readable, and a diff of two saves shows what changed.
std::string EditFileText(const nlohmann::json& doc) {
  std::string text = "{";
  if (doc.contains("flags")) text += "\"flags\": " + doc["flags"].dump() + ",\n ";
  text += "\"frames\": [";
  const auto& frames = doc["frames"];
  for (size_t i = 0; i < frames.size(); ++i) text += (i == 0 ? "\n  " : ",\n  ") + frames[i].dump();
  text += "\n]}\n";
  return text;
}

// Compares bytes, not values, so 0.0 and -0.0 count as different. At start-up a mismatch costs no
// more than a kept copy of the edit file and a note.
bool SameRecords(const std::vector<FrameEdit>& a, const std::vector<FrameEdit>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(FrameEdit)) == 0;
}

// Clamps before converting, so out-of-range input ends at 0 or 255; 0.5 becomes 127.5 and rounds
// to 128.
uint8_t Shade(double fraction) {
  return static_cast<uint8_t>(std::lround(std::clamp(fraction, 0.0, 1.0) * 255.0));
}

}  // namespace

// The steps depend on each other: the track yields the base plan, the base plan sizes the neutral
// records, and ReadEdits at the end builds on base_ and needs edits_path_. An edit file refused
// with CliError does not stop the recording from opening; the base records are there to start
// from.
RecordingEditor::RecordingEditor(const std::string& input, const quenra_cli::AnalysisOptions& options)
    : session_(std::make_unique<quenra_cli::EngineSession>(input, options)) {
  track_ = session_->ReadTrack();
  mono_ = quenra_cli::ReadAudio(session_->input_path()).mono;
  const quenra_cli::EditPlan plan =
      quenra_cli::BuildEditPlan(quenra_cli::EditOptions{}, session_->SourceFramesFromTrack(track_));
  base_ = plan.edits;
  base_flags_ = plan.flags;
  neutral_.resize(base_.size());
  for (size_t i = 0; i < neutral_.size(); ++i) {
    neutral_[i] = quenra_host::NeutralFrameEdit();
    // Equal source and target levels ask for no change of level, so the pictures show the
    // recording as it is.
    neutral_[i].source_level = neutral_[i].target_level = levels()[i];
  }
  session_->item().edits = base_;
  session_->item().flags = base_flags_;
  layers_ = EditLayers(frame_count());

  // The loudest bin of a sample of frames sets the top of the envelope picture.
  std::swap(session_->item().edits, neutral_);
  const int32_t step = std::max(1, frame_count() / kLevelSampleFrames);
  // This is what the expression below gives for an empty bin: 10 * log10(1e-30) = -300.
  top_db_ = -300.0;
  for (int32_t f = 0; f < frame_count(); f += step) {
    const FrameParameters p = session_->FrameAt(session_->PositionOfFrame(f));
    if (p.spectrum == nullptr) continue;
    for (int32_t k = 0; k <= p.fft_size / 2; ++k) top_db_ = std::max(top_db_, 10.0 * std::log10(p.spectrum[k] + 1e-30));
  }
  // Swapping again puts the base records back into the item before any edits are loaded.
  std::swap(session_->item().edits, neutral_);

  // Beside the recording; where that folder cannot be written, beside the cache files.
  const std::string edits_folder = quenra_cli::IsWritableDirectory(folder()) ? folder() : session_->cache_folder();
  // No separator is added here, so both candidate folders must already end with one.
  edits_path_ = edits_folder + quenra_cli::StemOf(input_path()) + ".edits.json";
  if (!quenra_cli::FileExists(edits_path_)) return;
  try {
    const quenra_cli::EditPlan loaded = ReadEdits(edits_path_);
    // The item now holds the records rebuilt from the layers, and `loaded` those the file makes by
    // itself. A difference means the layers cannot carry everything in the file, and the next save
    // would lose it.
    if (!SameRecords(loaded.edits, session_->item().edits)) {
      keep_original_ = true;
      load_note_ = "the edit file holds values the editor shows rounded; the file as it was is kept as " +
                   edits_path_ + ".orig on the first change";
    }
  } catch (const CliError& e) {
    keep_original_ = true;
    load_note_ = std::string("the edit file was not loaded (") + e.what() + "); it is kept as " + edits_path_ +
                 ".orig on the first change";
  }
}

std::string RecordingEditor::folder() const {
  return quenra_cli::DirectoryOf(input_path()) + quenra_cli::kPathSeparator;
}

// Renders into doubles, two per sample, and narrows them to float at the end. The engine takes
// 32-bit positions, so start and count must fit in int32_t.
void RecordingEditor::Render(int64_t start, int32_t count, std::vector<float>& out) {
  quenra_host::EngineLibrary& engine = session_->engine();
  quenra_host::HostItem& item = session_->item();
  std::vector<double> buffer;
  if (start != next_position_ && start > 0) {
    // A jump to 10000 first renders 7952 to 10000; a jump to 1000 has only 0 to 1000 to render. A
    // start at 0 needs no lead-in.
    const int64_t from = std::max<int64_t>(0, start - kPrerollSamples);
    buffer.assign(2 * static_cast<size_t>(start - from), 0.0);
    engine.Synthesize(session_->handle(), quenra_host::HostItem::Callbacks(), item.id(), static_cast<int32_t>(from),
                      static_cast<int32_t>(start - from), buffer.data());
  }
  buffer.assign(2 * static_cast<size_t>(count), 0.0);
  engine.Synthesize(session_->handle(), quenra_host::HostItem::Callbacks(), item.id(), static_cast<int32_t>(start),
                    count, buffer.data());
  next_position_ = start + count;
  out.resize(buffer.size());
  std::transform(buffer.begin(), buffer.end(), out.begin(), [](double v) { return static_cast<float>(v); });
}

void RecordingEditor::Source(int64_t start, int32_t count, std::vector<float>& out) const {
  // Zeros first, so whatever lies past the end of the recording stays silent: 200 samples asked
  // from 900 of 1000 give 100 copied and 100 zero.
  out.assign(2 * static_cast<size_t>(count), 0.0f);
  for (int32_t s = 0; s < count && start + s < static_cast<int64_t>(mono_.size()); ++s) {
    out[2 * static_cast<size_t>(s)] = out[2 * static_cast<size_t>(s) + 1] = mono_[static_cast<size_t>(start + s)];
  }
}

// Ten samples in four columns have a span of 2.5 and split into [0,2), [2,5), [5,7) and [7,10).
// The extremes start from 0, so a column's range takes in the zero line even when its samples all
// lie on one side.
std::vector<float> RecordingEditor::Waveform(int64_t start, int64_t end, int32_t columns) const {
  std::vector<float> out(2 * static_cast<size_t>(columns), 0.0f);
  end = std::min<int64_t>(end, static_cast<int64_t>(mono_.size()));
  const double span = static_cast<double>(end - start) / columns;
  for (int32_t c = 0; c < columns; ++c) {
    const int64_t a = start + static_cast<int64_t>(c * span);
    // With more columns than samples a part can be narrower than one sample; a + 1 makes
    // neighbouring columns share a sample instead of coming out empty.
    const int64_t b = std::max(a + 1, std::min(end, start + static_cast<int64_t>((c + 1) * span)));
    float lo = 0.0f, hi = 0.0f;
    for (int64_t s = a; s < b && s < end; ++s) {
      lo = std::min(lo, mono_[static_cast<size_t>(s)]);
      hi = std::max(hi, mono_[static_cast<size_t>(s)]);
    }
    out[2 * static_cast<size_t>(c)] = lo;
    out[2 * static_cast<size_t>(c) + 1] = hi;
  }
  return out;
}

size_t RecordingEditor::TilePixels(const TileRequest& r) {
  return static_cast<size_t>(r.columns) * static_cast<size_t>(r.rows + r.aperiodicity_rows);
}

// Columns outside the tile are clipped, and a buffer of the wrong size is left untouched. Pixels
// of frames without usable data, and of rows at or above half the sample rate, keep what the
// caller put there.
void RecordingEditor::Tile(const TileRequest& r, int32_t first, int32_t last, std::vector<uint8_t>& pixels) {
  const auto columns = static_cast<size_t>(r.columns);
  const int32_t fft = fft_size();
  if (fft <= 0 || pixels.size() != TilePixels(r)) return;
  const double nyquist = sample_rate() / 2.0;
  std::vector<double> envelope_bins(static_cast<size_t>(r.rows));
  for (int32_t row = 0; row < r.rows; ++row) {
    // Takes the middle of the row: from 6000 to 7000 cents in 10 rows, row 0 stands for 6950.
    const double cents = r.high_cents - (row + 0.5) * (r.high_cents - r.low_cents) / r.rows;
    // 6900 cents is 440 Hz and 1200 cents make an octave, so 8100 gives 880 Hz.
    const double hz = 440.0 * std::pow(2.0, (cents - 6900.0) / 1200.0);
    // The bin is fractional: 880 Hz with an FFT of 2048 at 44100 Hz falls on 40.87. -1 marks a row
    // with no bin to show.
    envelope_bins[static_cast<size_t>(row)] = hz < nyquist ? hz * fft / sample_rate() : -1.0;
  }
  // From here to the second swap the item holds neutral records, so a return in between would
  // leave the edits parked in neutral_.
  std::swap(session_->item().edits, neutral_);
  for (int32_t c = std::max(first, 0); c < std::min(last, r.columns); ++c) {
    // The middle of the column: frames 100 to 200 in 50 columns put column 0 at frame 101.
    const auto frame = static_cast<int32_t>(r.from + (c + 0.5) * (r.to - r.from) / r.columns);
    const FrameParameters p = session_->FrameAt(session_->PositionOfFrame(frame));
    if (p.spectrum == nullptr || p.aperiodicity == nullptr || p.fft_size != fft) continue;
    for (int32_t row = 0; row < r.rows; ++row) {
      const double bin = envelope_bins[static_cast<size_t>(row)];
      if (bin < 0.0) continue;
      const double db = 10.0 * std::log10(PowerAt(p.spectrum, fft, bin) + 1e-30);
      // The top level gives 255, 40 dB below it 128, and 80 dB or more below it 0.
      pixels[static_cast<size_t>(row) * columns + static_cast<size_t>(c)] =
          Shade((db - (top_db_ - kEnvelopeRangeDb)) / kEnvelopeRangeDb);
    }
    for (int32_t row = 0; row < r.aperiodicity_rows; ++row) {
      // Row 0 lies at the high end: with 4 rows and an FFT of 2048 it reads bin 0.875 * 1024 =
      // 896.
      const double bin = (1.0 - (row + 0.5) / r.aperiodicity_rows) * (fft / 2);
      pixels[static_cast<size_t>(r.rows + row) * columns + static_cast<size_t>(c)] =
          Shade(PowerAt(p.aperiodicity, fft, bin));
    }
  }
  std::swap(session_->item().edits, neutral_);
}

// Rebuilds the records of frames [from, to) only. The item's vector is moved out meanwhile, so
// both the normal and the failing path have to move it back.
void RecordingEditor::RebuildRecords(int32_t from, int32_t to) {
  quenra_cli::EditPlan plan{std::move(session_->item().edits), layers_.flags()};
  // Starting again from the base records keeps earlier edits of these frames from lingering where
  // the layers no longer set anything.
  std::copy(base_.begin() + from, base_.begin() + to, plan.edits.begin() + from);
  try {
    // The edit file's own reader builds the records, so they are the ones quenra render builds.
    quenra_cli::ApplyEditJson(layers_.ToJson(from, to).dump(), edits_path_, plan);
  } catch (...) {
    session_->item().edits = std::move(plan.edits);
    throw;
  }
  session_->item().edits = std::move(plan.edits);
  session_->item().flags = plan.flags;
}

void RecordingEditor::InstallLayers(EditLayers layers) {
  layers_ = std::move(layers);
  RebuildRecords(0, frame_count());
}

// The range must lie within the recording, as it also indexes base_. When saving fails, the layer
// and the records keep the new values and version_ stays as it was.
void RecordingEditor::SetLayer(Layer layer, int32_t from, const std::vector<double>& values) {
  layers_.Set(layer, from, values);
  RebuildRecords(from, from + static_cast<int32_t>(values.size()));
  Save();
}

quenra_cli::EditPlan RecordingEditor::ReadEdits(const std::string& path) {
  const std::string text = ReadBoundedFile(path);
  // Starts from the base, not from the current edits, so nothing edited earlier mixes into the
  // loaded file.
  quenra_cli::EditPlan loaded{base_, base_flags_};
  quenra_cli::ApplyEditJson(text, path.substr(path.find_last_of('/') + 1), loaded);
  EditLayers layers;
  // Layers come straight from the document where its form allows; otherwise they are worked out
  // from the records just built.
  if (!EditLayers::FromDocument(nlohmann::json::parse(text), frame_count(), layers)) {
    layers = EditLayers::FromRecords(loaded.edits, loaded.flags);
  }
  InstallLayers(std::move(layers));
  return loaded;
}

void RecordingEditor::LoadEdits(const std::string& path) {
  ReadEdits(path);
  Save();
}

void RecordingEditor::Save() {
  try {
    if (keep_original_) {
      const std::string original = edits_path_ + ".orig";
      // A copy from an earlier run is not overwritten. If copying throws, the edit file has not
      // been touched and keep_original_ is still set for the next try.
      if (!quenra_cli::FileExists(original)) WriteFileAtomically(original, ReadBoundedFile(edits_path_));
      keep_original_ = false;
    }
    WriteFileAtomically(edits_path_, EditFileText(layers_.ToJson()));
  } catch (const CliError& e) {
    // Not the request's fault: the page keeps the change and sends it again.
    throw std::runtime_error(std::string("cannot save the edit file: ") + e.what());
  }
  // Reached only after a successful write, so each new version number stands for a saved state.
  ++version_;
}

// The checks come before the temporary file is made, so a refused request leaves nothing behind.
// The returned request owns that file, which has to outlive the child reading it.
ExportRequest RecordingEditor::PrepareExport(const std::string& path, const std::string& bits,
                                             const std::vector<std::string>& analysis_arguments) {
  quenra_cli::OutputFormatFor(path, bits);
  quenra_cli::CheckOutputPath(path, *session_);
  if (quenra_cli::SameFile(path, input_path()) || quenra_cli::SameFile(path, edits_path_)) {
    throw CliError("the export may not replace the recording or its edit file");
  }
  // The edits as they are now, which the page may go on changing while the export runs.
  ExportRequest request;
  request.edits = std::make_unique<quenra_cli::TempFile>(quenra_cli::DirectoryOf(edits_path_), ".quenra-export-");
  const std::string text = EditFileText(layers_.ToJson());
  quenra_cli::WriteAll(request.edits->fd(), text.data(), text.size(), request.edits->path());
  // Every value is joined to its option, and the recording follows "--": no path is taken
  // for an option.
  request.arguments = {ProgramPath(), "render", "--edits=" + request.edits->path(), "--output=" + path,
                       "--cache=" + session_->cache_folder()};
  if (!bits.empty()) request.arguments.push_back("--bits=" + bits);
  // These must stay ahead of "--", after which nothing is read as an option.
  request.arguments.insert(request.arguments.end(), analysis_arguments.begin(), analysis_arguments.end());
  request.arguments.push_back("--");
  request.arguments.push_back(input_path());
  return request;
}

}  // namespace quenra_edit
