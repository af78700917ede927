// The editor's edits: one value per 5 ms frame for each of six fields of the host's FrameEdit
// records, written to and read from the JSON edit file that `quenra render --edits` reads.
//
// The file is canonical: for each field, one entry per run of frames holding the same value
// ({"from": a, "to": b, "pitch_shift": 120}, or "frame" for a run of one), neutral runs left
// out. The records the editor renders with are built by applying that same text to the records
// quenra render starts from, so the editor plays what quenra render writes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "edit_plan.h"

namespace quenra_edit {

enum class Layer { kPitchShift, kFormantShift, kBreath, kGainDb, kPan, kLevelDb };
constexpr int kLayerCount = 6;

struct LayerInfo {
  Layer layer;
  const char* field;  // the edit file's field name
  double lowest;      // accepted values
  double highest;
  bool integer;       // stored rounded to whole numbers, as the edit file reads them
};

// The six fields: pitch_shift (cents), formant_shift (cents), aperiodicity_edit
// (ten-thousandths, the breathiness), gain_db, pan (-1 .. 1) and level_db.
const std::array<LayerInfo, kLayerCount>& Layers();
// The layer of an edit file field name; false when it names none.
bool FindLayer(const std::string& field, Layer& layer);

class EditLayers {
 public:
  explicit EditLayers(int32_t frame_count = 0);

  int32_t frame_count() const { return frame_count_; }
  int32_t flags() const { return flags_; }
  void set_flags(int32_t flags) { flags_ = flags; }
  double Value(Layer layer, int32_t frame) const;
  // Sets frames [from, from + values.size()) of a layer; the caller has checked the range and
  // the values (CheckValue).
  void Set(Layer layer, int32_t from, const std::vector<double>& values);

  // The canonical edit document of frames [from, to) (all of them by default).
  nlohmann::json ToJson(int32_t from = 0, int32_t to = -1) const;
  // The layers that give the records best: each field read back from what an edit file made
  // of base records (pitch_shift = target - source pitch, level_db from the level pair, ...).
  static EditLayers FromRecords(const std::vector<FrameEdit>& records, int32_t flags);
  // The layers of a document the edit file reader has accepted, read straight from its entries
  // when it uses nothing but frame selectors (frame, from/to) and the six fields within their
  // ranges, as the editor's own files do; false otherwise.
  static bool FromDocument(const nlohmann::json& doc, int32_t frame_count, EditLayers& layers);

 private:
  int32_t frame_count_;
  int32_t flags_ = 0;
  std::array<std::vector<double>, kLayerCount> values_;
};

// A value rounded as the layer stores it; false (with a message) when it lies outside the
// layer's range or is not finite.
bool CheckValue(const LayerInfo& info, double value, double& stored, std::string& message);

}  // namespace quenra_edit
