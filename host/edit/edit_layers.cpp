/*
 * Keeps the edit values in one array per layer, with 0 as the neutral value, and converts them to
 * and from JSON and FrameEdit records. The table from Layers() drives each conversion with its
 * field names, ranges and whole-number marks. ToJson packs equal neighbours into runs,
 * FromDocument unpacks such runs, and FromRecords works the values out from finished records. Set
 * stores what it is given, so its callers run CheckValue first.
 */
#include "edit_layers.h"

#include <algorithm>
#include <cmath>

namespace quenra_edit {

namespace {

constexpr double kLowestDb = -120.0;  // gain and level: quieter is silence for a listener
constexpr double kHighestDb = 24.0;

double Db(double ratio) { return ratio > 0.0 ? 20.0 * std::log10(ratio) : kLowestDb; }

}  // namespace

// Rows stand in the order of the Layer enum, because callers index this table, like values_, by
// the enum's value; a row out of place would apply another field's range.
const std::array<LayerInfo, kLayerCount>& Layers() {
  static const std::array<LayerInfo, kLayerCount> layers{{
      {Layer::kPitchShift, "pitch_shift", -4800.0, 4800.0, true},
      {Layer::kFormantShift, "formant_shift", -2400.0, 2400.0, true},
      {Layer::kBreath, "aperiodicity_edit", -20000.0, 20000.0, true},
      {Layer::kGainDb, "gain_db", kLowestDb, kHighestDb, false},
      {Layer::kPan, "pan", -1.0, 1.0, false},
      {Layer::kLevelDb, "level_db", kLowestDb, kHighestDb, false},
  }};
  return layers;
}

bool FindLayer(const std::string& field, Layer& layer) {
  for (const LayerInfo& info : Layers()) {
    if (field == info.field) {
      layer = info.layer;
      return true;
    }
  }
  return false;
}

// The range is tested before rounding, which cannot push a value back out because the integer
// layers have whole bounds: a pitch_shift of 120.5 is stored as 121, while 4800.2 is refused. On
// failure stored keeps its old value.
bool CheckValue(const LayerInfo& info, double value, double& stored, std::string& message) {
  if (!std::isfinite(value) || value < info.lowest || value > info.highest) {
    message = std::string(info.field) + " must lie in " + nlohmann::json(info.lowest).dump() + " .. " +
              nlohmann::json(info.highest).dump();
    return false;
  }
  stored = info.integer ? std::round(value) : value;
  return true;
}

EditLayers::EditLayers(int32_t frame_count) : frame_count_(std::max(frame_count, 0)) {
  for (auto& values : values_) values.assign(static_cast<size_t>(frame_count_), 0.0);
}

double EditLayers::Value(Layer layer, int32_t frame) const {
  return values_[static_cast<size_t>(layer)][static_cast<size_t>(frame)];
}

void EditLayers::Set(Layer layer, int32_t from, const std::vector<double>& values) {
  std::copy(values.begin(), values.end(), values_[static_cast<size_t>(layer)].begin() + from);
}

nlohmann::json EditLayers::ToJson(int32_t from, int32_t to) const {
  if (to < 0) to = frame_count_;
  nlohmann::json frames = nlohmann::json::array();
  for (const LayerInfo& info : Layers()) {
    const std::vector<double>& values = values_[static_cast<size_t>(info.layer)];
    // Each turn takes one run [a, b) and goes on from b. For 0, 120, 120, 0, 50 the runs at 1 and
    // 4 are written, as from 1 to 3 and as frame 4; the zeros give no entry.
    for (int32_t a = from; a < to;) {
      int32_t b = a + 1;
      while (b < to && values[static_cast<size_t>(b)] == values[static_cast<size_t>(a)]) ++b;
      const double v = values[static_cast<size_t>(a)];
      if (v != 0.0) {
        nlohmann::json entry;
        if (b == a + 1) {
          entry["frame"] = a;
        } else {
          entry["from"] = a;
          entry["to"] = b;
        }
        // The cast makes the JSON read 120 and not 120.0; nothing is lost, since these layers hold
        // rounded values.
        if (info.integer) {
          entry[info.field] = static_cast<int64_t>(v);
        } else {
          entry[info.field] = v;
        }
        frames.push_back(std::move(entry));
      }
      a = b;
    }
  }
  nlohmann::json doc = nlohmann::json::object();
  if (flags_ != 0) doc["flags"] = flags_;
  doc["frames"] = std::move(frames);
  return doc;
}

bool EditLayers::FromDocument(const nlohmann::json& doc, int32_t frame_count, EditLayers& layers) {
  // Filled apart from the caller's object, so that a refusal halfway leaves layers as it was.
  EditLayers read(frame_count);
  if (!doc.is_object()) return false;
  for (const auto& [key, value] : doc.items()) {
    if (key == "flags" && value.is_number_integer()) {
      read.flags_ = value.get<int32_t>();
    } else if (key != "frames" || !value.is_array()) {
      return false;
    }
  }
  if (!doc.contains("frames")) return false;
  for (const auto& entry : doc["frames"]) {
    if (!entry.is_object()) return false;
    int64_t from = 0, to = frame_count;
    if (entry.contains("frame")) {
      if (!entry["frame"].is_number_integer()) return false;
      from = entry["frame"].get<int64_t>();
      to = from + 1;
    } else {
      if (entry.contains("from") && !entry["from"].is_number_integer()) return false;
      if (entry.contains("to") && !entry["to"].is_number_integer()) return false;
      if (entry.contains("from")) from = entry["from"].get<int64_t>();
      // An end past the recording is cut back: 100 to 900 in 300 frames fills 100 to 299, while a
      // from of 300 leaves an empty stretch and is refused below.
      if (entry.contains("to")) to = std::min<int64_t>(entry["to"].get<int64_t>(), frame_count);
    }
    if (from < 0 || from >= to) return false;
    for (const auto& [key, value] : entry.items()) {
      if (key == "frame" || key == "from" || key == "to") continue;
      Layer layer;
      double stored = 0.0;
      std::string message;
      if (!FindLayer(key, layer) || !value.is_number() ||
          !CheckValue(Layers()[static_cast<size_t>(layer)], value.get<double>(), stored, message)) {
        return false;
      }
      auto& values = read.values_[static_cast<size_t>(layer)];
      // Entries apply in document order, so where two overlap in a field the later one wins.
      std::fill(values.begin() + from, values.begin() + to, stored);
    }
  }
  layers = std::move(read);
  return true;
}

EditLayers EditLayers::FromRecords(const std::vector<FrameEdit>& records, int32_t flags) {
  EditLayers layers(static_cast<int32_t>(records.size()));
  layers.flags_ = flags;
  for (size_t i = 0; i < records.size(); ++i) {
    const FrameEdit& e = records[i];
    // A silent source gives no ratio, so the level counts as unchanged; 0.5 over 1.0 gives about
    // -6.02 dB.
    const double level = e.source_level > 0.0 ? Db(e.target_level / e.source_level) : 0.0;
    const double read[kLayerCount] = {static_cast<double>(e.target_pitch) - e.source_pitch,
                                      static_cast<double>(e.formant_shift),
                                      static_cast<double>(e.aperiodicity_edit),
                                      Db(e.gain),
                                      e.pan,
                                      level};
    for (const LayerInfo& info : Layers()) {
      // Values out of range are clamped here, not refused: a pitch difference of 6000 cents
      // becomes 4800.
      double v = std::clamp(read[static_cast<int>(info.layer)], info.lowest, info.highest);
      if (info.integer) v = std::round(v);
      layers.values_[static_cast<size_t>(info.layer)][i] = v;
    }
  }
  return layers;
}

}  // namespace quenra_edit
