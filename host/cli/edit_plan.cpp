/*
 * Parses curve text, F0 ranges and JSON edit documents, and merges them with constant edits into
 * one record per 5 ms frame. BuildEditPlan fills each record from the constants and curves, then
 * passes the plan to ApplyEditJson, which overwrites single fields, and checks the finished plan
 * last because the JSON can change both the pitch pairs and the flags. FrameLevels computes
 * per-frame levels of the kind BuildEditPlan takes as input, and their number sets the number of
 * records. Bad input ends in a CliError that names the option, line or JSON field it came from; no
 * state is kept between calls.
 */
#include "edit_plan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_error.h"
#include "host_item.h"

namespace quenra_cli {

// The sort is stable so that two points with the same time keep their given order, which is how a
// curve expresses a jump. At relies on the sorted order for its binary search.
Curve::Curve(std::vector<std::pair<double, double>> points) : points_(std::move(points)) {
  std::stable_sort(points_.begin(), points_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

double Curve::At(double seconds) const {
  if (points_.empty()) return 0.0;
  if (seconds <= points_.front().first) return points_.front().second;
  if (seconds >= points_.back().first) return points_.back().second;
  // Finds the first point strictly later than seconds. The two returns above rule out both ends,
  // so next - 1 is a valid point. At a jump between inner points the later one wins: with (0, 0),
  // (1, 0), (1, 100), (2, 100), At(1) interpolates from (1, 100) and gives 100.
  const auto next = std::upper_bound(points_.begin(), points_.end(), seconds,
                                     [](double t, const auto& p) { return t < p.first; });
  const auto prev = next - 1;
  const double span = next->first - prev->first;
  if (span <= 0.0) return next->second;
  const double t = (seconds - prev->first) / span;
  return prev->second + t * (next->second - prev->second);
}

namespace {

// Accepts text only if strtod consumes all of it, so "3dB" and "3 " fail. The finite test is
// needed because strtod also reads "inf" and "nan". value may be overwritten even when the result
// is false.
bool ParseDouble(const std::string& text, double& value) {
  if (text.empty()) return false;
  // strtod sets errno on a range error but does not clear it, so an old error would otherwise
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

}  // namespace

// The stream's default precision gives up to six significant digits: 14400 prints in full, while
// 1e6 prints as 1e+06.
std::string RangeText(const ValueRange& range) {
  std::ostringstream text;
  text << range.lowest << " to " << range.highest;
  return text.str();
}

void CheckInRange(double value, const ValueRange& range, const std::string& what) {
  if (std::isfinite(value) && value >= range.lowest && value <= range.highest) return;
  std::ostringstream text;
  text << what << ": expected " << range.unit << " from " << RangeText(range) << ", got " << value;
  throw CliError(text.str());
}

// Splits each line into words and insists on exactly two numbers. origin is used only in messages,
// with the line number added.
Curve ParseCurveText(const std::string& text, const std::string& origin, const ValueRange& values) {
  std::vector<std::pair<double, double>> points;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    // Turns every separator into a blank, so "0.5,3" and "0.5 ; 3" both give two words. A decimal
    // comma is refused, since "0,5 3" gives three words. The carriage return is included because
    // ReadCurveFile opens files in binary mode and CRLF endings reach this loop.
    for (char& c : line) {
      if (c == ',' || c == ';' || c == '\t' || c == '\r') c = ' ';
    }
    std::istringstream fields(line);
    std::vector<std::string> words;
    std::string word;
    while (fields >> word) words.push_back(word);
    if (words.empty()) continue;
    const std::string where = origin + ":" + std::to_string(number);
    double t = 0.0, v = 0.0;
    if (words.size() != 2 || !ParseDouble(words[0], t) || !ParseDouble(words[1], v) || t < 0.0) {
      throw CliError(where + ": expected \"seconds value\"");
    }
    // Equal times pass, so a file can describe a jump; only a step backwards is refused.
    if (!points.empty() && t < points.back().first) {
      throw CliError(where + ": the time goes back (" + words[0] + " s after a later point)");
    }
    CheckInRange(v, values, where);
    points.emplace_back(t, v);
  }
  // An empty Curve means "no curve" to BuildEditPlan, so a file holding only comments is refused
  // rather than silently ignored.
  if (points.empty()) throw CliError(origin + ": no points in curve file");
  return Curve(std::move(points));
}

// An empty file reads as empty text and is then refused by ParseCurveText for having no points.
Curve ReadCurveFile(const std::string& path, const ValueRange& values) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CliError("cannot read curve file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return ParseCurveText(text.str(), path, values);
}

// Both frequencies must be above 0, or the logarithm has no finite value to convert. For 50 to
// 1100 Hz the notes are 31.35 and 84.86, which widen to 31 and 85, a span of 54.
NoteRange NoteRangeForHz(double low_hz, double high_hz) {
  const double low_note = std::floor(69.0 + 12.0 * std::log2(low_hz / 440.0));
  const double high_note = std::ceil(69.0 + 12.0 * std::log2(high_hz / 440.0));
  NoteRange range;
  range.lowest_note = static_cast<int32_t>(low_note);
  // Equal frequencies that fall exactly on a note, such as 440 and 440, would give a span of 0;
  // the minimum is 1.
  range.note_span = std::max<int32_t>(1, static_cast<int32_t>(high_note - low_note));
  return range;
}

// Splits at the first colon; a second one stays in the HIGH part and makes it fail to parse. The
// optional outputs are written only after every check has passed.
NoteRange ParseF0Range(const std::string& text, double* low_hz, double* high_hz) {
  const auto colon = text.find(':');
  double low = 0.0, high = 0.0;
  if (colon == std::string::npos || !ParseDouble(text.substr(0, colon), low) ||
      !ParseDouble(text.substr(colon + 1), high)) {
    throw CliError("--f0-range: expected LOW:HIGH in Hz, got '" + text + "'");
  }
  if (!(low > 0.0) || !(high > low) || high > 20000.0) {
    throw CliError("--f0-range: need 0 < LOW < HIGH <= 20000 Hz, got '" + text + "'");
  }
  if (low_hz != nullptr) *low_hz = low;
  if (high_hz != nullptr) *high_hz = high;
  return NoteRangeForHz(low, high);
}

// One octave is 1200 cents, so 220 Hz gives 5700. The negated comparison sends NaN to 0 along with
// zero and negative frequencies.
int32_t HzToAbsoluteCents(double hz) {
  if (!(hz > 0.0)) return 0;
  return static_cast<int32_t>(std::lround(6900.0 + 1200.0 * std::log2(hz / 440.0)));
}

namespace {

// What no single field can check: the shift a frame's pitch pair asks for, and the harmonic-cut
// mode's limit on the aperiodicity edit.
void CheckPlan(const EditPlan& plan) {
  // Read from the plan, not from the options, because the edit file can set or clear this flag.
  const bool harmonic_cut = (plan.flags & QUENRA3_FLAG_HARMONIC_CUT) != 0;
  for (size_t i = 0; i < plan.edits.size(); ++i) {
    const FrameEdit& e = plan.edits[i];
    const std::string where = "frame " + std::to_string(i);
    // The pair is checked whatever pitch_valid says. Subtracting in double keeps the difference
    // clear of integer overflow.
    CheckInRange(static_cast<double>(e.target_pitch) - e.source_pitch, kPitchShiftRange, where + ": pitch shift");
    if (harmonic_cut && e.aperiodicity_edit > kHarmonicCutMaximum) {
      throw CliError(where + ": aperiodicity edit " + std::to_string(e.aperiodicity_edit) +
                     " is beyond the harmonic-cut mode's " + std::to_string(kHarmonicCutMaximum) +
                     " (which removes the periodic part)");
    }
  }
}

}  // namespace

// frames.level decides the number of records; frames.pitch may be shorter or empty, and the frames
// it does not cover count as having no pitch.
EditPlan BuildEditPlan(const EditOptions& options, const SourceFrames& frames) {
  EditPlan plan;
  const size_t count = frames.level.size();
  plan.edits.assign(count, quenra_host::NeutralFrameEdit());
  const double gain = std::pow(10.0, options.gain_db / 20.0);
  for (size_t i = 0; i < count; ++i) {
    FrameEdit& e = plan.edits[i];
    const double t = FrameTime(static_cast<int32_t>(i));
    // A frame without a pitch still needs a pair that carries the shift: with 200 cents it becomes
    // (6000, 6200).
    const int32_t source = (i < frames.pitch.size() && frames.pitch[i] > 0) ? frames.pitch[i] : 6000;
    double cents = options.pitch_cents;
    if (!options.pitch_curve.empty()) cents += options.pitch_curve.At(t);
    e.pitch_valid = 1;
    e.source_pitch = source;
    // The constant and the curve are added before rounding, so their fractions count together:
    // 100.4 + 0.3 cents shifts by 101.
    e.target_pitch = static_cast<int32_t>(std::lround(source + cents));
    e.formant_shift = options.formant_cents;
    e.aperiodicity_edit = options.breath;
    e.gain = gain;
    e.pan = options.pan;
    e.source_level = frames.level[i];
    double level_gain = 1.0;
    if (!options.level_curve.empty()) level_gain = std::pow(10.0, options.level_curve.At(t) / 20.0);
    e.target_level = e.source_level * level_gain;
  }
  // Set before the edit file is applied. A "flags" key there replaces the whole word, so "flags":
  // 0 turns the harmonic cut off again.
  if (options.harmonic_cut) plan.flags |= QUENRA3_FLAG_HARMONIC_CUT;
  if (!options.edits_file.empty()) {
    std::ifstream in(options.edits_file, std::ios::binary);
    if (!in) throw CliError("cannot read edit file " + options.edits_file);
    std::ostringstream text;
    text << in.rdbuf();
    ApplyEditJson(text.str(), options.edits_file, plan);
  }
  CheckPlan(plan);
  return plan;
}

namespace {

using nlohmann::json;

// Only JSON numbers pass; a quoted "5" or true is refused.
double ToDouble(const json& value, const std::string& where) {
  if (!value.is_number()) throw CliError(where + ": expected a number");
  const double v = value.get<double>();
  if (!std::isfinite(v)) throw CliError(where + ": expected a finite number");
  return v;
}

double ToDoubleIn(const json& value, const ValueRange& range, const std::string& where) {
  const double v = ToDouble(value, where);
  CheckInRange(v, range, where);
  return v;
}

// A whole number in the range: 10.5 is refused, 10.0 accepted.
int32_t ToIntIn(const json& value, const ValueRange& range, const std::string& where) {
  // The range check comes before the cast, which is what keeps the conversion to int32_t defined.
  // A range passed here must therefore lie within int32_t.
  const double v = ToDoubleIn(value, range, where);
  if (v != std::floor(v)) throw CliError(where + ": expected a whole number, got " + value.dump());
  return static_cast<int32_t>(v);
}

constexpr ValueRange kFrameIndexRange{0, 2147483647.0, "a frame index"};
constexpr ValueRange kSecondsRange{0, 1e7, "seconds"};
constexpr ValueRange kPitchValidRange{0, 1, "0 or 1"};
// A range cannot describe separate bits: it also lets through values such as 5, so ApplyEditJson
// tests the bits afterwards.
constexpr ValueRange kFlagsRange{0, kEditableFlags, "a flags word"};

// Applies one field of an entry to one record. The relative fields (pitch_shift, level_db)
// read the record's source fields, so ApplyFields sets them after every absolute field.
void ApplyField(FrameEdit& e, const std::string& key, const json& value, const std::string& where) {
  if (key == "pitch_valid") e.pitch_valid = ToIntIn(value, kPitchValidRange, where);
  else if (key == "source_pitch") e.source_pitch = ToIntIn(value, kAbsolutePitchRange, where);
  else if (key == "target_pitch") e.target_pitch = ToIntIn(value, kAbsolutePitchRange, where);
  else if (key == "pitch_shift") e.target_pitch = e.source_pitch + ToIntIn(value, kPitchShiftRange, where);
  else if (key == "formant_shift") e.formant_shift = ToIntIn(value, kFormantRange, where);
  else if (key == "gain") e.gain = ToDoubleIn(value, kLinearGainRange, where);
  else if (key == "gain_db") e.gain = std::pow(10.0, ToDoubleIn(value, kGainDbRange, where) / 20.0);
  else if (key == "pan") e.pan = ToDoubleIn(value, kPanRange, where);
  else if (key == "source_level") e.source_level = ToDoubleIn(value, kLevelRange, where);
  else if (key == "target_level") e.target_level = ToDoubleIn(value, kLevelRange, where);
  else if (key == "level_db") e.target_level = e.source_level * std::pow(10.0, ToDoubleIn(value, kLevelDbRange, where) / 20.0);
  else if (key == "aperiodicity_edit") e.aperiodicity_edit = ToIntIn(value, kBreathRange, where);
  else if (key == "aux_ratio_1") e.aux_ratio_1 = ToIntIn(value, kAuxRatioRange, where);
  else if (key == "aux_ratio_2") e.aux_ratio_2 = ToIntIn(value, kAuxRatioRange, where);
  else if (key == "aux_ratio_3") e.aux_ratio_3 = ToIntIn(value, kAuxRatioRange, where);
  else throw CliError(where + ": unknown field");
}

// Decides the pass in which ApplyFields sets a field. A new field computed from a source field
// must be listed here, or it may read the source value before the same entry changes it.
bool IsRelative(const std::string& key) { return key == "pitch_shift" || key == "level_db"; }

bool IsSelector(const std::string& key) {
  return key == "frame" || key == "from" || key == "to" || key == "start" || key == "end";
}

// Applies every field of an object except the frame selectors: absolute fields first, then the
// relative ones, whatever their order in the file.
void ApplyFields(FrameEdit& e, const json& fields, const std::string& where) {
  // With {"pitch_shift": 200, "source_pitch": 5700}, the first pass sets the source and the second
  // sets the target to 5900. When an entry gives both target_pitch and pitch_shift, the shift wins
  // for the same reason. Unknown names fail in the first pass.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [key, value] : fields.items()) {
      if (IsSelector(key) || IsRelative(key) != (pass == 1)) continue;
      ApplyField(e, key, value, where + "." + key);
    }
  }
}

}  // namespace

namespace {

// "at line L, column C" of a 1-based byte offset, or "at the end" past the text.
std::string TextPosition(const std::string& text, size_t byte) {
  if (byte == 0 || byte > text.size()) return "(it ends too early)";
  size_t line = 1, column = 1;
  for (size_t i = 0; i + 1 < byte; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "at line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

// Accepts either a bare array of entries or an object with "frames", "flags" and "default".
// Records are changed as the document is read, so a CliError can leave plan partly edited;
// BuildEditPlan's plan is local and is lost with the exception.
void ApplyEditJson(const std::string& json_text, const std::string& origin, EditPlan& plan) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::parse_error& e) {
    throw CliError(origin + ": not valid JSON " + TextPosition(json_text, e.byte));
  } catch (const json::exception&) {
    // The parser's other complaint: a number such as 1e400 that no double holds.
    throw CliError(origin + ": not valid JSON: a number beyond the range of numbers (about 1.8e308)");
  }
  // Points into doc, which must outlive its use below. It stays null for an object without
  // "frames", which may still set flags and defaults.
  const json* entries = nullptr;
  if (doc.is_array()) {
    entries = &doc;
  } else if (doc.is_object()) {
    // "frames" is only remembered here and applied after the loop, so the defaults are in place
    // before any entry overrides them, whatever the order of the keys.
    for (const auto& [key, value] : doc.items()) {
      if (key == "frames") {
        if (!value.is_array()) throw CliError(origin + ": \"frames\" must be an array");
        entries = &value;
      } else if (key == "flags") {
        plan.flags = ToIntIn(value, kFlagsRange, origin + ": flags");
        if ((plan.flags & ~kEditableFlags) != 0) {
          throw CliError(origin + ": flags: only the bits 4 (aux_ratio_2 attenuation) and 16 (harmonic cut) may be set");
        }
      } else if (key == "default") {
        if (!value.is_object()) throw CliError(origin + ": \"default\" must be an object");
        for (const auto& [field, v] : value.items()) {
          if (IsSelector(field)) throw CliError(origin + ": default." + field + ": not allowed in default");
        }
        for (FrameEdit& e : plan.edits) ApplyFields(e, value, origin + ": default");
      } else {
        throw CliError(origin + ": unknown key \"" + key + "\"");
      }
    }
  } else {
    throw CliError(origin + ": expected an object or an array of frame entries");
  }
  if (entries == nullptr) return;
  const int64_t count = static_cast<int64_t>(plan.edits.size());
  for (size_t n = 0; n < entries->size(); ++n) {
    const json& entry = (*entries)[n];
    const std::string where = origin + ": frames[" + std::to_string(n) + "]";
    if (!entry.is_object()) throw CliError(where + ": expected an object");
    // The full range is the starting point, so a missing "from" or "start" means the first frame
    // and a missing "to" or "end" means the last.
    int64_t first = 0, last = count;  // [first, last)
    bool selected = false;
    if (entry.contains("frame")) {
      first = ToIntIn(entry["frame"], kFrameIndexRange, where + ".frame");
      last = first + 1;
      selected = true;
    }
    if (entry.contains("from") || entry.contains("to")) {
      if (selected) throw CliError(where + ": use either frame or from/to");
      if (entry.contains("from")) first = ToIntIn(entry["from"], kFrameIndexRange, where + ".from");
      if (entry.contains("to")) last = ToIntIn(entry["to"], kFrameIndexRange, where + ".to");
      if (last > count) {
        throw CliError(where + ".to: " + std::to_string(last) + " is beyond the item's " + std::to_string(count) +
                       " frames");
      }
      selected = true;
    }
    if (entry.contains("start") || entry.contains("end")) {
      if (selected) throw CliError(where + ": use one of frame, from/to or start/end");
      if (entry.contains("start")) {
        // Picks the first frame at or after the time: 0.012 s is 2.4 frames and gives frame 3. The
        // 1e-9 keeps a product that rounding has lifted just above a whole number from skipping to
        // the next frame.
        first = static_cast<int64_t>(std::ceil(ToDoubleIn(entry["start"], kSecondsRange, where + ".start") * kFramesPerSecond - 1e-9));
      }
      if (entry.contains("end")) {
        const double end = ToDoubleIn(entry["end"], kSecondsRange, where + ".end");
        // The item lasts at least count frames and less than count + 1.
        const double item_end = (count + 1) / kFramesPerSecond;
        if (end > item_end) {
          char text[96];
          std::snprintf(text, sizeof(text), ".end: %g s is after the end of the item (%.3f s)", end,
                        count / kFramesPerSecond);
          throw CliError(where + text);
        }
        // The end is exclusive and rounded like the start, so one entry ending at 0.5 s and
        // another starting there meet at frame 100 without overlapping.
        last = static_cast<int64_t>(std::ceil(end * kFramesPerSecond - 1e-9));
      }
      selected = true;
    }
    if (!selected) throw CliError(where + ": needs frame, from/to or start/end");
    // Also catches a time range that falls between two frames: 0.011 to 0.014 s rounds up to frame
    // 3 at both ends.
    if (first < 0 || first >= count || last <= first) {
      throw CliError(where + ": selects no frame of the item's " + std::to_string(count));
    }
    // Matters for an "end" inside the item's last partial frame: with 100 frames, 0.502 s gives
    // 101, which is cut to 100.
    last = std::min(last, count);
    // Entries apply in file order, so a later one overrides an earlier one on shared frames.
    // Relative fields start from the source values and do not add up: two entries with a
    // pitch_shift of 100 leave a shift of 100.
    for (int64_t i = first; i < last; ++i) ApplyFields(plan.edits[static_cast<size_t>(i)], entry, where);
  }
}

std::vector<double> FrameLevels(const std::vector<float>& mono, int32_t sample_rate, int32_t frame_count,
                                double floor_level) {
  // Frames that get no samples below keep floor_level. A negative frame_count gives an empty
  // result.
  std::vector<double> levels(static_cast<size_t>(std::max(frame_count, 0)), floor_level);
  const int64_t total = static_cast<int64_t>(mono.size());
  for (int32_t i = 0; i < frame_count; ++i) {
    // Each frame's end is computed by the same formula as the next frame's start, so no sample is
    // counted twice or dropped between frames. At 44100 Hz a frame is 220.5 samples: frame 0
    // covers 0 to 220 and frame 1 covers 221 to 440.
    const int64_t a = static_cast<int64_t>(std::ceil(i * static_cast<double>(sample_rate) / kFramesPerSecond));
    const int64_t b = std::min<int64_t>(
        total, static_cast<int64_t>(std::ceil((i + 1) * static_cast<double>(sample_rate) / kFramesPerSecond)));
    // True for frames past the end of the recording; it also avoids dividing by zero below.
    if (b <= a) continue;
    double sum = 0.0;
    for (int64_t s = a; s < b; ++s) sum += static_cast<double>(mono[static_cast<size_t>(s)]) * mono[static_cast<size_t>(s)];
    // Float recordings may exceed full scale; the engine cuts long recordings at frames of low
    // level and expects levels well below 2, and only the ratio of the two levels sets the gain.
    const double rms = std::min(1.0, std::sqrt(sum / static_cast<double>(b - a)));
    levels[static_cast<size_t>(i)] = std::max(floor_level, rms);
  }
  return levels;
}

}  // namespace quenra_cli
