// Initialize, OpenWaveFile, LoadAnalysis and CloseWaveFile.
#include "engine/engine_open.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "analysis/analysis_progress.h"
#include "dsp/elementary_functions.h"
#include "engine/analysis_run.h"
#include "engine/cache_files.h"
#include "engine/host_calls.h"

namespace quenra3 {

namespace {

constexpr int32_t kBlockSize = 64;      // samples the synthesizer renders per block
constexpr int32_t kSettingsBytes = 8;   // bytes of EngineSettings kept by Initialize

EngineSettings g_settings{};

// Frees everything a handle owns, also a handle that was only partly built.
void ReleaseHandle(EngineHandle* handle) {
  if (handle == nullptr) return;
  ReleaseSegmentAnalysis(*handle);
  ReleaseSynthesizer(handle->synthesizer);
  delete handle;
}

struct HandleReleaser {
  void operator()(EngineHandle* handle) const { ReleaseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<EngineHandle, HandleReleaser>;

}  // namespace

// Frequency in Hz of a note number (69 = 440 Hz). The note is a double so that the sum of two
// host values cannot overflow.
double NoteFrequency(double note) { return 440.0 * Exp2((note - 69.0) / 12.0); }

namespace {

// Steps 3 to 5 of opening: note range, estimator selector and the host-pitch flag.
bool QueryAnalysisSettings(EngineHandle& handle, const HostCallbacks* host, int32_t item) {
  const QnNoteRange range = QueryNoteRange(host, item);
  handle.contour.f0_floor = NoteFrequency(static_cast<double>(range.lowest_note));
  handle.contour.f0_ceiling =
      NoteFrequency(static_cast<double>(range.lowest_note) + static_cast<double>(range.note_span));
  CurrentAnalysisProgress().selector = QueryF0Estimator(host, item);
  return (QueryFlags(host, item) & QUENRA3_FLAG_HOST_PITCH) != 0;
}

// Step 7: the four cache paths from the host's folder and base name. False when they do not fit.
bool FormHandleCachePaths(EngineHandle& handle, const HostCallbacks* host, int32_t item, uint32_t fingerprint) {
  char folder[kHostStringCapacity];
  char base_name[kHostStringCapacity];
  HostCacheFolder(host, item, folder);
  HostCacheBaseName(host, item, base_name);
  return FormCachePaths(handle, folder, base_name, fingerprint);
}

// The stored state of the "_st" file, or an empty state (frame_count 0) when the file cannot be
// read or holds values no analysis writes.
StoredState LoadStoredState(const EngineHandle& handle) {
  StoredState state;
  if (!ReadStateRecord(handle.st_path, state) || !StoredStateValid(state)) return StoredState{};
  return state;
}

// Prepares the synthesizer for the stored state; a handle without a state keeps it unprepared.
void PrepareSynthesizer(EngineHandle& handle) {
  handle.block_size = kBlockSize;
  if (handle.fft_size <= 0) return;
  CreateSynthesizer(handle.synthesizer, handle.sample_rate, handle.frame_period_ms, handle.block_size,
                    handle.fft_size);
}

void AllocateWorkRows(EngineHandle& handle) {
  const size_t n = static_cast<size_t>(handle.fft_size);
  for (std::vector<double>* row : {&handle.warped_axis, &handle.linear_axis, &handle.log_spectrum,
                                   &handle.warped_log_spectrum, &handle.spectrum_row, &handle.aperiodicity_row}) {
    row->assign(n, 0.0);
  }
}

// Reads the stored state and F0 track into the handle, allocates the empty pages and work rows
// and prepares the synthesizer.
void LoadAnalysis(EngineHandle& handle) {
  PrepareRendering(handle, LoadStoredState(handle));
  ReadCacheValues(handle.f0_path, handle.f0_track);
}

// OpenWaveFile without the allocation guard.
OwnedHandle OpenHandle(const char* path, const HostCallbacks* host, int32_t item) {
  AnalysisProgress& progress = CurrentAnalysisProgress();
  progress.host = host;
  progress.item = item;

  OwnedHandle handle(new EngineHandle());
  handle->contour.frame_period_ms = kStoredFramePeriodMs;
  const bool host_pitch = QueryAnalysisSettings(*handle, host, item);
  const uint32_t fingerprint = ComputeSourceFingerprint(path);
  if (!FormHandleCachePaths(*handle, host, item, fingerprint)) return nullptr;

  if (!CacheSetExists(*handle) || !CacheSetConsistent(*handle)) {
    const bool analysed = RunAnalysis(*handle, path, host, item, host_pitch);
    ReleaseSegmentAnalysis(*handle);
    if (!analysed) return nullptr;
  }
  LoadAnalysis(*handle);
  return handle;
}

}  // namespace

void Initialize(const EngineSettings* settings) {
  if (settings == nullptr || settings->size == 0) return;
  g_settings = EngineSettings{};
  if (settings->size < 0) return;
  std::memcpy(&g_settings, settings, static_cast<size_t>(std::min(settings->size, kSettingsBytes)));
}

const EngineSettings& StoredEngineSettings() { return g_settings; }

EngineHandle* OpenWaveFile(const char* path, const HostCallbacks* host, int32_t item) {
  if (path == nullptr) return nullptr;
  try {
    return OpenHandle(path, host, item).release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {  // a vector larger than the address space
    return nullptr;
  }
}

void CloseWaveFile(EngineHandle* handle) { ReleaseHandle(handle); }

void PrepareRendering(EngineHandle& handle, const StoredState& state) {
  handle.frame_period_ms = state.frame_period_ms;
  handle.sample_rate = state.sample_rate;
  handle.frame_count = state.frame_count;
  handle.fft_size = state.fft_size;

  handle.page_start = -1;
  handle.page_capacity = std::min(handle.frame_count, kPageFrames);
  handle.f0_track.assign(static_cast<size_t>(handle.frame_count), 0.0);
  const int32_t row_length = handle.fft_size > 0 ? RowLength(handle) : 0;
  handle.spectrum_page.Resize(handle.page_capacity, row_length);
  handle.aperiodicity_page.Resize(handle.page_capacity, row_length);

  PrepareSynthesizer(handle);
  handle.carry.assign(static_cast<size_t>(2 * handle.block_size), 0.0);
  handle.carry_count = 0;
  handle.next_position = 0;
  AllocateWorkRows(handle);
}

void ReleaseSegmentAnalysis(EngineHandle& handle) {
  std::vector<double>().swap(handle.contour.f0);
  std::vector<double>().swap(handle.contour.time_axis);
  handle.spectrogram_rows.Release();
  handle.aperiodicity_rows.Release();
}

}  // namespace quenra3
