/*
 * Plays the host's side of the engine interface: the engine calls back with a bare number, which
 * is looked up in a registry to find the HostItem whose public fields hold the answers. Items
 * enter the registry when constructed and leave it when destroyed, and one static callback table
 * serves them all. The callbacks also count calls and record progress in the item, so a caller can
 * see what the engine asked for. Neither the registry nor the items are locked.
 */
#include "host_item.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace quenra_host {

namespace {

// Built on first use, so items that are themselves static objects can register whatever the order
// of initialization.
std::map<int32_t, HostItem*>& Registry() {
  static std::map<int32_t, HostItem*> registry;
  return registry;
}

// Numbers go up and are not handed out again, so a callback with a destroyed item's id finds
// nothing instead of another item.
int32_t g_next_id = 1;

// Raw bytes, when given, win over the text and are copied without adding a terminator. Text is cut
// to fit and terminated: "cache" with a capacity of 4 becomes "cac" and a NUL.
void CopyString(const std::string& text, const std::vector<char>& raw, int32_t capacity, char* buffer) {
  if (buffer == nullptr || capacity <= 0) return;
  if (!raw.empty()) {
    std::memcpy(buffer, raw.data(), std::min<size_t>(raw.size(), static_cast<size_t>(capacity)));
    return;
  }
  const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace

struct HostItemCallbacks {
  static int32_t QUENRA3_CALL GetFrameCount(int32_t id) {
    HostItem* item = FindHostItem(id);
    return item != nullptr ? item->frame_count : 0;
  }
  static int32_t QUENRA3_CALL GetFrameEdits(int32_t id, int32_t frame, int32_t count, FrameEdit* edits) {
    HostItem* item = FindHostItem(id);
    if (item == nullptr || edits == nullptr) return 0;
    ++item->frame_edit_calls;
    // Frames outside the edits get default_edit, so every requested entry is filled and the full
    // count can be returned.
    for (int32_t i = 0; i < count; ++i) edits[i] = item->EditAt(frame + i);
    return count;
  }
  static double QUENRA3_CALL MapOutputToSource(int32_t id, double position) {
    HostItem* item = FindHostItem(id);
    if (item == nullptr) return position;
    ++item->map_calls;
    // With no mapping function set, or an unknown id, output and source positions are the same.
    return item->output_to_source ? item->output_to_source(position) : position;
  }
  static double QUENRA3_CALL MapSourceToOutput(int32_t id, double position) {
    HostItem* item = FindHostItem(id);
    if (item == nullptr) return position;
    ++item->map_calls;
    return item->source_to_output ? item->source_to_output(position) : position;
  }
  static void QUENRA3_CALL ReportProgress(int32_t id, int32_t percent) {
    HostItem* item = FindHostItem(id);
    if (item == nullptr) return;
    item->progress.push_back(percent);
    if (item->on_progress) item->on_progress(percent);
  }
  static int32_t QUENRA3_CALL GetCacheFolder(int32_t id, int32_t capacity, char* buffer) {
    HostItem* item = FindHostItem(id);
    // An unknown id leaves the buffer untouched; the return value is 0 either way.
    if (item != nullptr) CopyString(item->cache_folder, item->raw_cache_folder, capacity, buffer);
    return 0;
  }
  static int32_t QUENRA3_CALL GetCacheBaseName(int32_t id, int32_t capacity, char* buffer) {
    HostItem* item = FindHostItem(id);
    if (item != nullptr) CopyString(item->cache_base_name, item->raw_cache_base_name, capacity, buffer);
    return 0;
  }
  // The property decides what type the payload points to. 1 means it was filled in, 0 that the
  // item gives no answer; queries are counted even while answers are switched off.
  static int32_t QUENRA3_CALL QueryProperty(int32_t id, uint32_t property, void* payload) {
    HostItem* item = FindHostItem(id);
    if (item == nullptr || payload == nullptr) return 0;
    ++item->property_queries;
    if (property == QUENRA3_PROPERTY_FLAGS) ++item->flags_queries;
    if (!item->answer_properties) return 0;
    switch (property) {
      case QUENRA3_PROPERTY_NOTE_RANGE: {
        auto* range = static_cast<QnNoteRange*>(payload);
        range->lowest_note = item->lowest_note;
        range->note_span = item->note_span;
        return 1;
      }
      case QUENRA3_PROPERTY_FLAGS:
        *static_cast<int32_t*>(payload) = item->flags;
        return 1;
      case QUENRA3_PROPERTY_F0_ESTIMATOR:
        *static_cast<int32_t*>(payload) = item->estimator;
        return 1;
      case QUENRA3_PROPERTY_FRAME_PITCH: {
        // This payload works both ways: the engine supplies the frame and receives the pitch.
        auto* pitch = static_cast<QnFramePitch*>(payload);
        item->frame_pitch_queries.push_back(pitch->frame);
        pitch->pitch = item->frame_pitch ? item->frame_pitch(pitch->frame) : 0;
        return 1;
      }
      default:
        return 0;
    }
  }
};

FrameEdit NeutralFrameEdit() {
  FrameEdit edit;
  // Clears padding and the fields not set below too, so neutral records can be compared byte by
  // byte.
  std::memset(&edit, 0, sizeof(edit));
  edit.pitch_valid = 1;
  // Equal source and target pitch ask for no shift.
  edit.source_pitch = 6000;
  edit.target_pitch = 6000;
  edit.gain = 1.0;
  edit.pan = 0.0;
  edit.source_level = 1.0;
  edit.target_level = 1.0;
  return edit;
}

// The registry keeps this address, so the item must stay in place until its destructor removes it.
HostItem::HostItem() : id_(g_next_id++) { Registry()[id_] = this; }

HostItem::~HostItem() { Registry().erase(id_); }

const HostCallbacks* HostItem::Callbacks() {
  // Filled by position, so the entries must follow the member order of HostCallbacks; null stands
  // for callbacks this host does not provide.
  static const HostCallbacks table = {
      &HostItemCallbacks::GetFrameCount,    &HostItemCallbacks::GetFrameEdits,  nullptr, nullptr,
      &HostItemCallbacks::MapOutputToSource, &HostItemCallbacks::MapSourceToOutput,
      &HostItemCallbacks::ReportProgress,   &HostItemCallbacks::GetCacheFolder,
      &HostItemCallbacks::GetCacheBaseName, nullptr,                            &HostItemCallbacks::QueryProperty};
  return &table;
}

FrameEdit HostItem::EditAt(int32_t frame) const {
  if (frame >= 0 && static_cast<size_t>(frame) < edits.size()) return edits[static_cast<size_t>(frame)];
  return default_edit;
}

void HostItem::SetNeutralFrames(int32_t count) {
  frame_count = count;
  // A negative count gives no records; cast to size_t unclamped it would ask for an enormous
  // vector.
  edits.assign(static_cast<size_t>(std::max(count, 0)), NeutralFrameEdit());
}

HostItem* FindHostItem(int32_t id) {
  auto it = Registry().find(id);
  return it != Registry().end() ? it->second : nullptr;
}

int32_t FramesForSamples(int64_t sample_count, int32_t sample_rate) {
  if (sample_rate <= 0) return 0;
  // 200 frames a second, rounded down: at 44100 Hz, 44100 samples give 200 frames and 44000 give
  // 199.
  return static_cast<int32_t>(static_cast<double>(sample_count) * 200.0 / sample_rate);
}

}  // namespace quenra_host
