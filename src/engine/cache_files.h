// The four cache files of a recording, their names, and paging of spectral rows.
//
// Each file is a headerless sequence of little-endian values: "_f0" one double per frame,
// "_sp" and "_ap" one row of fft_size / 2 + 1 doubles per frame, "_st" the 20-byte state
// record (double frame_period_ms, int32 sample_rate, int32 frame_count, int32 fft_size).
// Names: folder + base name + "_" + 8 lower-case hex digits of the CRC-32 of the source file +
// "_f0.qnra" (likewise "_sp", "_ap", "_st").
#pragma once

#include <cstdint>

#include "engine/engine_handle.h"

namespace quenra3 {

struct StoredState {
  double frame_period_ms = 0.0;
  int32_t sample_rate = 0;
  int32_t frame_count = 0;
  int32_t fft_size = 0;
};

enum class CacheWriteMode { Truncate, Append };

// CRC-32 (reflected 0xEDB88320, init and final xor 0xFFFFFFFF) of the whole file, read in
// 128 KiB blocks; 0 when the file cannot be opened.
uint32_t ComputeSourceFingerprint(const char* path);

// Forms the four cache paths of the handle. Returns false, leaving the paths empty, when a
// path with its NUL does not fit kCachePathCapacity bytes.
bool FormCachePaths(EngineHandle& handle, const char* folder, const char* base_name, uint32_t fingerprint);

// True when all four files can be opened for reading.
bool CacheSetExists(const EngineHandle& handle);

// Writes rows first .. first + count - 1 of rows (row_length doubles each), one write per row.
// Returns false when the file cannot be opened or a write fails.
bool WriteCacheRows(const char* path, CacheWriteMode mode, const double* const* rows, int32_t first, int32_t count,
                    int32_t row_length);
// Writes count doubles.
bool WriteCacheValues(const char* path, CacheWriteMode mode, const double* values, int32_t count);
// Writes the 20-byte state record (truncating the file).
bool WriteStateRecord(const char* path, const StoredState& state);

// Makes the page resident that holds frame (0 .. frame_count - 1): rows frame - page_start
// of spectrum_page and aperiodicity_page.
void LoadFramePage(EngineHandle& handle, int32_t frame);

}  // namespace quenra3
