/*
 * Moves a set of tracks to and from four cache files. Both directions use an EngineHandle merely
 * as a holder for the paths and leave the file formats to the engine's cache functions. Saving
 * writes the state record last, and loading checks the whole set before it sizes any memory from
 * that record.
 */
#include "library/track_files.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "engine/cache_files.h"
#include "engine/engine_handle.h"

namespace quenra3::library {

namespace {

// The four paths of a set in a handle's path fields, as an opening forms them.
void FormPaths(EngineHandle& paths, const std::string& folder, const std::string& base_name, uint32_t fingerprint) {
  if (!FormCachePaths(paths, folder.c_str(), base_name.c_str(), fingerprint)) {
    // One byte of the capacity is kept for the terminating zero.
    throw std::invalid_argument("the cache paths of " + folder + base_name + " are longer than " +
                                std::to_string(kCachePathCapacity - 1) + " bytes");
  }
}

std::vector<const double*> RowPointers(std::span<const double> rows, int32_t count, int32_t row_length) {
  std::vector<const double*> pointers(static_cast<size_t>(count));
  // The pointers refer into rows, which must outlive them. The cast makes the product size_t:
  // 300000 rows of 8193 values would overflow 32 bits.
  for (int32_t r = 0; r < count; ++r) pointers[static_cast<size_t>(r)] = rows.data() + static_cast<size_t>(r) * row_length;
  return pointers;
}

}  // namespace

uint32_t SourceFingerprint(const std::string& path) { return ComputeSourceFingerprint(path.c_str()); }

void SaveTracks(const TrackView& tracks, const std::string& folder, const std::string& base_name,
                uint32_t fingerprint) {
  // Refused tracks throw here, before a path is formed or a file touched.
  CheckTracks(tracks);
  EngineHandle paths;
  FormPaths(paths, folder, base_name, fingerprint);
  const int32_t n = tracks.frame_count;
  const int32_t row_length = tracks.row_length();
  // Must span all the writes: when one fails, the throw below leaves the function without reaching
  // Commit.
  CacheSetWrite set(paths);
  const bool written =
      WriteCacheRows(paths.sp_path, CacheWriteMode::Truncate, RowPointers(tracks.envelope, n, row_length).data(), 0,
                     n, row_length) &&
      WriteCacheRows(paths.ap_path, CacheWriteMode::Truncate, RowPointers(tracks.aperiodicity, n, row_length).data(),
                     0, n, row_length) &&
      WriteCacheValues(paths.f0_path, CacheWriteMode::Truncate, tracks.f0.data(), n) &&
      WriteStateRecord(paths.st_path,
                       StoredState{tracks.frame_period_ms, tracks.sample_rate, n, tracks.fft_size});
  if (!written) throw std::runtime_error("cannot write the cache files " + std::string(paths.st_path) + " and others");
  set.Commit();
}

TrackSet LoadTracks(const std::string& folder, const std::string& base_name, uint32_t fingerprint) {
  EngineHandle paths;
  FormPaths(paths, folder, base_name, fingerprint);
  // Tested separately so that a missing set and a damaged one give different messages.
  if (!CacheSetExists(paths)) throw std::runtime_error("no complete cache set " + std::string(paths.st_path));
  StoredState state;
  if (!CacheSetConsistent(paths) || !ReadStateRecord(paths.st_path, state)) {
    throw std::runtime_error("the cache set " + std::string(paths.st_path) + " is damaged or incomplete");
  }
  TrackSet tracks;
  tracks.sample_rate = state.sample_rate;
  tracks.frame_period_ms = state.frame_period_ms;
  tracks.fft_size = state.fft_size;
  tracks.frame_count = state.frame_count;
  const auto frames = static_cast<size_t>(state.frame_count);
  // Multiplied as size_t, since long recordings can exceed the int32_t range.
  const size_t values = frames * static_cast<size_t>(tracks.row_length());
  tracks.f0.assign(frames, 0.0);
  tracks.envelope.assign(values, 0.0);
  tracks.aperiodicity.assign(values, 0.0);
  // The tracks were sized beforehand and the counts must match exactly; a short file would
  // otherwise leave zeros that look like data.
  if (ReadCacheValues(paths.f0_path, tracks.f0) != static_cast<int64_t>(frames) ||
      ReadCacheValues(paths.sp_path, tracks.envelope) != static_cast<int64_t>(values) ||
      ReadCacheValues(paths.ap_path, tracks.aperiodicity) != static_cast<int64_t>(values)) {
    throw std::runtime_error("the cache set " + std::string(paths.st_path) + " ends early");
  }
  return tracks;
}

}  // namespace quenra3::library
