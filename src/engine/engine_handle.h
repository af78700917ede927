// The per-recording state behind the opaque EngineHandle of the public header.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/f0/f0_contour.h"
#include "dsp/row_array.h"
#include "quenra3/quenra3.h"
#include "synthesis/streaming_synthesizer.h"

constexpr int32_t kCachePathCapacity = 260;
constexpr int32_t kPageFrames = 1000;

struct EngineHandle {
  char tag[4] = {'Q', 'N', 'R', 'A'};

  // Analysis area, used only while OpenWaveFile analyses.
  quenra3::F0Contour contour;
  quenra3::RowArray spectrogram_rows;
  quenra3::RowArray aperiodicity_rows;
  int32_t analysis_fft_size = 0;

  // Stored state, from the "_st" cache file.
  double frame_period_ms = 0.0;
  int32_t sample_rate = 0;
  int32_t frame_count = 0;
  int32_t fft_size = 0;

  quenra3::RealtimeSynthesizer synthesizer;
  int32_t block_size = 0;

  std::vector<double> f0_track;  // frame_count values from the "_f0" file

  // Frame pages: page_capacity rows of fft_size / 2 + 1 values each.
  quenra3::RowArray spectrum_page;
  quenra3::RowArray aperiodicity_page;
  int32_t page_start = -1;
  int32_t page_capacity = 0;

  // Work rows of fft_size doubles each.
  std::vector<double> warped_axis;
  std::vector<double> linear_axis;
  std::vector<double> log_spectrum;
  std::vector<double> warped_log_spectrum;
  std::vector<double> spectrum_row;
  std::vector<double> aperiodicity_row;

  // Continuity state of Synthesize.
  std::vector<double> carry;  // 2 * block_size
  int32_t carry_count = 0;
  int32_t next_position = 0;
  // Output position of the synthesizer's sample 0: where the stream began after its last reset.
  int64_t stream_origin = 0;

  // Rows that stand in for the "_sp" and "_ap" files when both are set: frame_count rows of
  // fft_size / 2 + 1 values each, one after the other, owned by the caller and valid while the
  // handle renders (the library layer's rendering from tracks in memory).
  const double* memory_spectrum = nullptr;
  const double* memory_aperiodicity = nullptr;

  char f0_path[kCachePathCapacity] = {};
  char sp_path[kCachePathCapacity] = {};
  char ap_path[kCachePathCapacity] = {};
  char st_path[kCachePathCapacity] = {};
};

namespace quenra3 {
// Number of values per spectral row.
inline int32_t RowLength(const EngineHandle& handle) { return handle.fft_size / 2 + 1; }
}  // namespace quenra3
