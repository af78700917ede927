// The four cache files of a recording, their names, and paging of spectral rows.
//
// Each file is a headerless sequence of little-endian values: "_f0" one double per frame,
// "_sp" and "_ap" one row of fft_size / 2 + 1 doubles per frame, "_st" the 20-byte state
// record (double frame_period_ms, int32 sample_rate, int32 frame_count, int32 fft_size).
// Names: folder + base name + "_" + 8 lower-case hex digits of the CRC-32 of the source file +
// "_f0.qnra" (likewise "_sp", "_ap", "_st").
//
// Files are opened with the stdio modes "rb", "wb" and "ab" and closed before each function
// returns; no file stays open between calls. Values are encoded little-endian on every target.
#pragma once

#include <cstdint>
#include <span>

#include "engine/engine_handle.h"

namespace quenra3 {

struct StoredState {
  double frame_period_ms = 0.0;
  int32_t sample_rate = 0;
  int32_t frame_count = 0;
  int32_t fft_size = 0;
};

enum class CacheWriteMode { Truncate, Append };

// Size of the "_st" record in bytes.
constexpr int32_t kStateRecordBytes = 20;
// Frame period of every stored analysis.
constexpr double kStoredFramePeriodMs = 5.0;
// FFT sizes a stored state may carry (powers of two in this range).
constexpr int32_t kMinStoredFftSize = 16;
constexpr int32_t kMaxStoredFftSize = 65536;
// Highest sample rate a stored state may carry, in Hz: eight times 192000, below the rate at
// which the analysis FFT size would exceed kMaxStoredFftSize. A synthesizer for a higher rate
// would need memory in proportion (gigabytes for rates near the int32 limit).
constexpr int32_t kMaxStoredSampleRate = 1536000;

// CRC-32 (reflected 0xEDB88320, init and final xor 0xFFFFFFFF) of the whole file, read in
// 128 KiB blocks; 0 when the file cannot be opened. A read error ends the scan like the end of
// the file.
uint32_t ComputeSourceFingerprint(const char* path);

// Forms the four cache paths of the handle. Returns false, leaving the paths empty, when a
// path with its NUL does not fit kCachePathCapacity bytes.
bool FormCachePaths(EngineHandle& handle, const char* folder, const char* base_name, uint32_t fingerprint);

// True when all four files can be opened for reading.
bool CacheSetExists(const EngineHandle& handle);

// True when the set can be loaded as it stands: the "_st" file is exactly 20 bytes and holds a
// valid state (StoredStateValid), and "_f0", "_sp" and "_ap" are at least as long as that
// state's frame_count says. A set that fails this is treated like a missing one.
bool CacheSetConsistent(const EngineHandle& handle);

// A state this engine could have written: frame period 5 ms, sample rate from 1 to
// kMaxStoredSampleRate, non-negative frame count, power-of-two fft_size from kMinStoredFftSize
// to kMaxStoredFftSize.
bool StoredStateValid(const StoredState& state);

// Reads the 20-byte state record. Returns false (state untouched) when the file cannot be
// opened or holds fewer than 20 bytes.
bool ReadStateRecord(const char* path, StoredState& state);

// Reads up to values.size() doubles from the start of the file in one read. Values beyond the
// end of the file keep their content. Returns the number of doubles read (0 when the file
// cannot be opened).
int64_t ReadCacheValues(const char* path, std::span<double> values);

// Writes rows first .. first + count - 1 of rows (row_length doubles each), one write per row.
// Returns false when the file cannot be opened or a write fails.
bool WriteCacheRows(const char* path, CacheWriteMode mode, const double* const* rows, int32_t first, int32_t count,
                    int32_t row_length);
// Writes count doubles.
bool WriteCacheValues(const char* path, CacheWriteMode mode, const double* values, int32_t count);
// Writes the 20-byte state record (truncating the file).
bool WriteStateRecord(const char* path, const StoredState& state);

// Removes the set's "_st" file when created and, unless committed, all four files of the set
// at destruction: an interrupted or failed write leaves no set that looks complete. Files of
// other sets are never touched.
class CacheSetWrite {
 public:
  explicit CacheSetWrite(const EngineHandle& handle);
  ~CacheSetWrite();
  CacheSetWrite(const CacheSetWrite&) = delete;
  CacheSetWrite& operator=(const CacheSetWrite&) = delete;
  void Commit() { committed_ = true; }

 private:
  const EngineHandle& handle_;
  bool committed_ = false;
};

// Makes the page resident that holds frame (0 .. frame_count - 1): rows frame - page_start
// of spectrum_page and aperiodicity_page. The page covers kPageFrames frames from a multiple
// of kPageFrames. A frame outside 0 .. frame_count - 1 changes nothing. A file that cannot be
// opened, or that ends early, leaves the rows not read as they were. A handle with rows in
// memory (memory_spectrum and memory_aperiodicity) copies the page from them instead.
void LoadFramePage(EngineHandle& handle, int32_t frame);

}  // namespace quenra3
