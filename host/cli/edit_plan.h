// What the user asked for, turned into the host's per-frame edit records: constant edits,
// curves over time, and a JSON edit file with full per-frame control. Pure functions of their
// inputs, so that they can be tested without an engine.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quenra3/quenra3.h"

namespace quenra_cli {

// A piecewise linear function of time given by (seconds, value) points, held constant before
// the first and after the last point. Points are sorted by time on construction.
class Curve {
 public:
  Curve() = default;
  explicit Curve(std::vector<std::pair<double, double>> points);
  bool empty() const { return points_.empty(); }
  double At(double seconds) const;
  const std::vector<std::pair<double, double>>& points() const { return points_; }

 private:
  std::vector<std::pair<double, double>> points_;
};

// The ranges of the edit values. The command line, curve files and edit files refuse a value
// outside its range, or one that is not a finite number, with an error naming it; --help and
// the README state the same ranges.
struct ValueRange {
  double lowest;
  double highest;
  const char* unit;  // what the numbers count, for the messages
};
constexpr ValueRange kPitchShiftRange{-4800, 4800, "cents"};
constexpr ValueRange kAbsolutePitchRange{0, 14400, "absolute cents"};
constexpr ValueRange kFormantRange{-4800, 4800, "cents"};
constexpr ValueRange kBreathRange{-20000, 20000, "ten-thousandths"};
constexpr int32_t kHarmonicCutMaximum = 10000;  // beyond it the periodic part would turn negative
constexpr ValueRange kGainDbRange{-120, 120, "decibels"};
constexpr ValueRange kLinearGainRange{0, 1e6, "a factor"};
constexpr ValueRange kPanRange{-1, 1, "a position"};
constexpr ValueRange kLevelDbRange{-120, 120, "decibels"};
constexpr ValueRange kLevelRange{0, 10, "a level (1 = full scale)"};
constexpr ValueRange kAuxRatioRange{-10000, 10000, "ten-thousandths"};
constexpr ValueRange kStretchRange{0.01, 100, "a factor"};
// The Flags bits an edit file may set: 4 (aux_ratio_2 attenuation) and 16 (harmonic cut).
constexpr int32_t kEditableFlags = QUENRA3_FLAG_AUX2_ATTENUATION | QUENRA3_FLAG_HARMONIC_CUT;

// "LOW to HIGH", as the messages and the help state a range.
std::string RangeText(const ValueRange& range);
// Throws CliError "<what>: expected <unit> from LOW to HIGH, got <value>" unless value is a
// finite number in the range.
void CheckInRange(double value, const ValueRange& range, const std::string& what);

// Reads a curve file: one "time value" pair per line, separated by blanks, a comma or a
// semicolon; blank lines and text after '#' are ignored. Times are seconds from 0 and must not
// decrease; values must lie in the range. Throws CliError naming the line.
Curve ReadCurveFile(const std::string& path, const ValueRange& values);
Curve ParseCurveText(const std::string& text, const std::string& origin, const ValueRange& values);

// The note range of an F0 range in Hz: lowest = floor(69 + 12 log2(low / 440)), highest =
// ceil(69 + 12 log2(high / 440)), span = highest - lowest, so the notes cover the range.
struct NoteRange {
  int32_t lowest_note;
  int32_t note_span;
};
NoteRange NoteRangeForHz(double low_hz, double high_hz);
// Parses "LOW:HIGH" (Hz, 0 < LOW < HIGH); throws CliError on a bad value.
NoteRange ParseF0Range(const std::string& text, double* low_hz = nullptr, double* high_hz = nullptr);

// Analysis frames of the 5 ms grid: time of frame i, and frames for a sample count.
constexpr double kFramesPerSecond = 200.0;
inline double FrameTime(int32_t frame) { return frame / kFramesPerSecond; }

// Cents on the absolute scale (6900 = 440 Hz) of a frequency, rounded; 0 for 0 Hz.
int32_t HzToAbsoluteCents(double hz);

// The edits given on the command line. Curves hold cents (pitch) or decibels (level) over
// source time in seconds.
struct EditOptions {
  double pitch_cents = 0.0;
  Curve pitch_curve;
  int32_t formant_cents = 0;
  int32_t breath = 0;            // aperiodicity edit, ten-thousandths
  bool harmonic_cut = false;
  double gain_db = 0.0;
  double pan = 0.0;
  Curve level_curve;
  std::string edits_file;        // JSON, applied after everything else
};

// The per-frame inputs an edit plan is built from: one RMS level per frame (already floored
// as the host wants it) and, when known, the analysed source pitch per frame in absolute cents
// (0 = unvoiced or unknown).
struct SourceFrames {
  std::vector<double> level;
  std::vector<int32_t> pitch;
};

struct EditPlan {
  std::vector<FrameEdit> edits;
  int32_t flags = 0;
};

// Builds every frame's record. A frame starts neutral with source_level = its level; the pitch
// pair is (p, p + cents) where p is the frame's source pitch, or 6000 when it has none; the
// level curve sets target_level = source_level * 10^(dB / 20); gain is 10^(gain_db / 20).
// The JSON edits then override single fields. Throws CliError on a bad edit file, and when a
// frame ends up with a pitch shift beyond kPitchShiftRange (the constant shift and the curve
// together) or an aperiodicity edit beyond kHarmonicCutMaximum in harmonic-cut mode.
EditPlan BuildEditPlan(const EditOptions& options, const SourceFrames& frames);

// Applies a JSON edit document (see README, "Edit files") to records built so far.
void ApplyEditJson(const std::string& json_text, const std::string& origin, EditPlan& plan);

// Frame RMS levels of mono samples on the 5 ms grid: frame i covers samples
// [ceil(i * fs / 200), ceil((i + 1) * fs / 200)); every level is at least floor_level, so that
// no frame is marked silent, and at most 1 (full scale).
std::vector<double> FrameLevels(const std::vector<float>& mono, int32_t sample_rate, int32_t frame_count,
                                double floor_level);

}  // namespace quenra_cli
