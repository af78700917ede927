// The host side of the engine boundary: an item of the host's project with its per-frame edit
// records, time map, property answers, cache folder and base name, and a log of what the
// engine asked. One callback table serves every item; the engine passes the item's id back.
//
// Items are used on one thread, like the engine itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quenra3/quenra3.h"

namespace quenra_host {

// A record that asks for no change: valid pitch pair 6000/6000, no formant or aperiodicity
// edit, unit gain, centre pan, source and target level 1.
FrameEdit NeutralFrameEdit();

class HostItem {
 public:
  HostItem();
  ~HostItem();
  HostItem(const HostItem&) = delete;
  HostItem& operator=(const HostItem&) = delete;

  int32_t id() const { return id_; }
  // The callback table to pass to the engine (shared by all items; static storage).
  static const HostCallbacks* Callbacks();

  // --- Answers -----------------------------------------------------------------------------
  int32_t frame_count = 0;                  // GetFrameCount
  std::vector<FrameEdit> edits;             // per-frame records; frames beyond use default_edit
  FrameEdit default_edit = NeutralFrameEdit();
  std::function<double(double)> output_to_source;  // null = identity
  std::function<double(double)> source_to_output;  // null = identity
  int32_t lowest_note = 36;                 // NoteRange (65.4 Hz)
  int32_t note_span = 48;                   // up to note 84 (1046.5 Hz)
  int32_t flags = 0;                        // Flags
  int32_t estimator = 0;                    // F0Estimator
  std::function<int32_t(int32_t)> frame_pitch;  // FramePitch answer per frame; null = 0
  bool answer_properties = true;            // false: QueryProperty leaves payloads alone
  std::string cache_folder;                 // copied with its NUL, truncated to 259 bytes
  std::string cache_base_name;
  // Raw bytes copied into the 260-byte buffers instead of the strings when set (may be
  // unterminated), for tests of hostile hosts.
  std::vector<char> raw_cache_folder;
  std::vector<char> raw_cache_base_name;
  std::function<void(int32_t)> on_progress;  // called for every progress report

  // --- Log ---------------------------------------------------------------------------------
  std::vector<int32_t> progress;            // every ReportProgress percent, in order
  std::vector<int32_t> frame_pitch_queries; // frames asked through FramePitch
  int64_t frame_edit_calls = 0;
  int64_t property_queries = 0;
  int64_t flags_queries = 0;
  int64_t map_calls = 0;

  // The record of one frame as the engine sees it.
  FrameEdit EditAt(int32_t frame) const;

  // Sets frame_count and fills edits with count neutral records.
  void SetNeutralFrames(int32_t count);

 private:
  friend struct HostItemCallbacks;
  int32_t id_;
};

// The item registered under id, or null.
HostItem* FindHostItem(int32_t id);

// The frame count an item needs for a recording of sample_count samples at sample_rate:
// the number of 5 ms frames, trunc(sample_count * 200.0 / sample_rate).
int32_t FramesForSamples(int64_t sample_count, int32_t sample_rate);

}  // namespace quenra_host
