// Tracks in the engine's cache format: the four files OpenWaveFile writes and reads, so that
// an analysis made in memory and one made by a host editor can stand in for each other.
//
// Names: folder + base name + "_" + 8 lower-case hex digits of the fingerprint + "_f0.qnra"
// (likewise "_sp", "_ap", "_st"); the fingerprint an opening looks for is the CRC-32 of the
// source file (SourceFingerprint). The folder ends with a separator when one is needed.
#pragma once

#include <cstdint>
#include <string>

#include "library/tracks.h"

namespace quenra3::library {

// CRC-32 of the file at path, as OpenWaveFile computes it (0 when it cannot be read).
uint32_t SourceFingerprint(const std::string& path);

// Writes the four files as the analysis run does: the "_st" file of the set is removed
// first and written last, and a set whose writing fails is removed again. Throws
// std::invalid_argument for tracks CheckTracks refuses or paths longer than an opening
// accepts, std::runtime_error when a file cannot be written.
void SaveTracks(const TrackView& tracks, const std::string& folder, const std::string& base_name,
                uint32_t fingerprint);

// Reads a set that an opening would accept (complete and consistent). Throws
// std::runtime_error naming the missing or inconsistent set.
TrackSet LoadTracks(const std::string& folder, const std::string& base_name, uint32_t fingerprint);

}  // namespace quenra3::library
