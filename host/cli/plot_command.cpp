/*
 * Draws a recording's analysis as a PNG in two steps. ReadPlotFlags turns the typed text into
 * checked numbers, and RunPlot relies on them: it checks the edits and the output name, loads the
 * recording, then asks the engine for one frame per picture column. The columns gather in a
 * PictureData, which goes to the drawing code once it is complete. Bad values are reported by
 * throwing CliError before the picture is written.
 */
#include "plot_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#include "cli_error.h"
#include "commands.h"
#include "file_util.h"

namespace quenra_cli {

namespace {

// The F0 axis may span any range of audible fundamentals; the dBFS range is limited so that
// every label of the colour bar fits its four characters.
constexpr double kMinF0AxisHz = 10.0, kMaxF0AxisHz = 24000.0;
constexpr double kMinDbfs = -300.0, kMaxDbfs = 100.0;
constexpr double kPowerFloor = 1e-30;  // -300 dB: the envelope of digital silence lies above it

// A number typed for an option: the whole text, finite; otherwise an error naming the option
// and what it expects.
double ParseNumber(const std::string& option, const std::string& text, const std::string& expected) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  // strtod skips leading blanks and stops at the first character it cannot use, so both ends of
  // the text are tested: " 5" and "5s" fail. Empty text needs its own test because end then equals
  // begin + 0. "1e999" becomes infinity and fails isfinite.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || end != begin + text.size() ||
      !std::isfinite(v)) {
    throw CliError(option + ": expected " + expected + ", got '" + text + "'");
  }
  return v;
}

// Parses a double and then tests for a whole number, so "1.2e3" gives 1200 while "1200.5" is
// refused. The range test comes before the cast, which keeps the value within int.
int ParsePixels(const std::string& option, const std::string& text, int low, int high) {
  const std::string expected =
      "a picture size of " + std::to_string(low) + " to " + std::to_string(high) + " pixels";
  const double v = ParseNumber(option, text, expected);
  if (v != std::floor(v) || v < low || v > high) throw CliError(option + ": expected " + expected + ", got '" + text + "'");
  return static_cast<int>(v);
}

// "LOW:HIGH" with low_limit <= LOW < HIGH <= high_limit.
std::pair<double, double> ParseRange(const std::string& option, const std::string& text, double low_limit,
                                     double high_limit, const std::string& unit) {
  char limits[96];
  std::snprintf(limits, sizeof(limits), "LOW:HIGH in %s with %g <= LOW < HIGH <= %g", unit.c_str(), low_limit,
                high_limit);
  const auto colon = text.find(':');
  if (colon == std::string::npos) throw CliError(option + ": expected " + limits + ", got '" + text + "'");
  // The split is at the first colon: "50:800" gives 50 and 800, while "1:2:3" leaves "2:3" for the
  // second number, which ParseNumber refuses. An empty side fails there too.
  const double low = ParseNumber(option, text.substr(0, colon), limits);
  const double high = ParseNumber(option, text.substr(colon + 1), limits);
  if (!(low >= low_limit && low < high && high <= high_limit)) {
    throw CliError(option + ": expected " + limits + ", got '" + text + "'");
  }
  return {low, high};
}

double ParseSeconds(const std::string& option, const std::string& text) {
  const double v = ParseNumber(option, text, "a time in seconds from 0");
  if (v < 0.0) throw CliError(option + ": expected a time in seconds from 0, got '" + text + "'");
  return v;
}

// Seconds with at most three decimals and no trailing zeros: 0.4, 1.428, 12.
std::string FormatSeconds(double seconds) {
  char text[48];
  std::snprintf(text, sizeof(text), "%.3f", seconds);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  // The loop stops at the decimal point, so zeros before it survive: 10 goes from "10.000" to
  // "10." to "10".
  if (s.back() == '.') s.pop_back();
  return s;
}

// Refuses, before any analysis, a picture name that is the input, is not a .png name, is a
// folder, or lies in a folder that cannot be written.
void CheckPictureOutput(const std::string& output, const std::string& input) {
  if (SameFile(output, input)) throw CliError("output " + output + " is the input file; choose another name");
  const auto dot = output.rfind('.');
  const auto slash = output.find_last_of(kPathSeparators);
  // A dot before the last separator belongs to a folder, so "out.png/pic" has no extension and is
  // refused. Lower-casing below lets ".PNG" through.
  std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : output.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext != ".png") {
    throw CliError("--output: " + output + ": quenra writes PNG pictures only; give the file a .png name");
  }
  struct stat st;
  // A failing stat, as for a picture that does not exist yet, is no error here.
  if (stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw CliError("--output: " + output + " is a directory");
  if (!IsWritableDirectory(DirectoryOf(output))) {
    throw CliError("--output: the folder " + DirectoryOf(output) + " cannot be written");
  }
}

// The output time range to draw, checked against the length of the (edited) output.
struct TimeRange {
  double start, end;
};

// Ends not given become 0 and duration. A --from at exactly the end is refused, since nothing
// would be left to draw. A --to past the end by at most kShownTimeTolerance is accepted and cut to
// duration; FormatSeconds shows a length of 1.4276 s as 1.428, which already lies past the true
// end.
TimeRange ChooseRange(const PlotOptions& o, double duration) {
  const std::string what = (o.stretch == 1.0 ? "the recording is only " : "the stretched output is only ") +
                           FormatSeconds(duration) + " s long";
  if (o.has_from && o.from_seconds >= duration) throw CliError("--from: " + what);
  if (o.has_to && o.to_seconds > duration + kShownTimeTolerance) throw CliError("--to: " + what);
  return {o.has_from ? o.from_seconds : 0.0, o.has_to ? std::min(o.to_seconds, duration) : duration};
}

// The titles of the picture, longest first: name, rate, range, and whether it is edited.
std::vector<std::string> Titles(const EngineSession& session, TimeRange range, double duration, bool edited) {
  const std::string& path = session.input_path();
  // Without a separator in the path, npos + 1 wraps to 0 and the whole path is the name.
  const std::string name = path.substr(path.find_last_of(kPathSeparators) + 1);
  const std::string marker = edited ? ", edited" : "";
  // Exact comparison works because ChooseRange hands 0.0 and duration through unchanged when the
  // ends are not given.
  const bool whole = range.start == 0.0 && range.end == duration;
  const std::string span = whole ? FormatSeconds(duration) + " s"
                                 : FormatSeconds(range.start) + " to " + FormatSeconds(range.end) + " s of " +
                                       FormatSeconds(duration) + " s";
  const std::string rate = std::to_string(session.sample_rate()) + " Hz";
  return {name + "   " + rate + "   " + span + marker, name + "   " + span + marker, name + marker, name};
}

// A recording counts as edited when it is stretched or its plan differs from the one default
// EditOptions give for the same source. The sizes are compared before memcmp, which reads
// plan.edits.size() entries from both arrays.
bool IsEdited(const EditPlan& plan, const SourceFrames& source, double stretch) {
  const EditPlan neutral = BuildEditPlan(EditOptions{}, source);
  return stretch != 1.0 || plan.flags != neutral.flags || plan.edits.size() != neutral.edits.size() ||
         std::memcmp(plan.edits.data(), neutral.edits.data(), plan.edits.size() * sizeof(FrameEdit)) != 0;
}

double PowerAt(const double* row, int32_t fft_size, double bin) {
  const int32_t last = fft_size / 2;
  if (bin <= 0.0) return row[0];
  if (bin >= last) return row[last];
  const int32_t k = static_cast<int32_t>(bin);
  const double t = bin - k;
  return row[k] + t * (row[k + 1] - row[k]);
}

// One picture column: a frame's envelope in dBFS and its aperiodicity, sampled at the rows of
// both panels from 0 Hz to top_hz.
void AddColumn(const FrameParameters& p, int32_t sample_rate, const PictureLayout& layout, PictureData& data) {
  // A frame without usable data keeps these defaults: -300 dB, the value kPowerFloor converts to,
  // and aperiodicity 0. It is still pushed, so that data holds one entry per picture column.
  std::vector<float> env(static_cast<size_t>(layout.envelope_height), -300.0f);
  std::vector<float> ap(static_cast<size_t>(layout.aperiodicity_height), 0.0f);
  if (p.fft_size > 0 && p.spectrum != nullptr && p.aperiodicity != nullptr) {
    const double bins_per_hz = static_cast<double>(p.fft_size) / sample_rate;
    for (int r = 0; r < layout.envelope_height; ++r) {
      // Row 0 is 0 Hz and the last row top_hz; std::max avoids dividing by zero in a panel one row
      // high. With fft_size 2048 at 48000 Hz, 6000 Hz falls on bin 256.
      const double bin = data.top_hz * r / std::max(layout.envelope_height - 1, 1) * bins_per_hz;
      env[static_cast<size_t>(r)] =
          static_cast<float>(10.0 * std::log10(std::max(PowerAt(p.spectrum, p.fft_size, bin), kPowerFloor)));
    }
    for (int r = 0; r < layout.aperiodicity_height; ++r) {
      const double bin = data.top_hz * r / std::max(layout.aperiodicity_height - 1, 1) * bins_per_hz;
      ap[static_cast<size_t>(r)] = static_cast<float>(PowerAt(p.aperiodicity, p.fft_size, bin));
    }
  }
  data.envelope_db.push_back(std::move(env));
  data.aperiodicity.push_back(std::move(ap));
}

}  // namespace

// Throws at the first bad value; the fields set before it keep their new values.
void ReadPlotFlags(const PlotFlags& f, PlotOptions& o) {
  o.width = ParsePixels("--width", f.width, kMinPictureWidth, kMaxPictureWidth);
  o.height = ParsePixels("--height", f.height, kMinPictureHeight, kMaxPictureHeight);
  o.has_from = !f.from.empty();
  o.has_to = !f.to.empty();
  if (o.has_from) o.from_seconds = ParseSeconds("--from", f.from);
  if (o.has_to) o.to_seconds = ParseSeconds("--to", f.to);
  if (o.has_from && o.has_to && !(o.from_seconds < o.to_seconds)) {
    throw CliError("--from: expected a time before --to (" + f.to + " s), got '" + f.from + "'");
  }
  // Catches --to 0 given alone; together with --from it has already failed the test above, as no
  // accepted start lies before 0.
  if (o.has_to && o.to_seconds == 0.0) throw CliError("--to: expected a time after the start, got '" + f.to + "'");
  std::tie(o.scales.f0_low_hz, o.scales.f0_high_hz) = ParseRange("--f0-axis", f.f0_axis, kMinF0AxisHz, kMaxF0AxisHz, "Hz");
  std::tie(o.scales.db_low, o.scales.db_high) = ParseRange("--db-range", f.db_range, kMinDbfs, kMaxDbfs, "dBFS");
}

void RunPlot(const PlotOptions& o) {
  ValidateEdits(o.edits, o.stretch);
  const PictureLayout layout = LayoutFor(o.width, o.height);
  CheckPictureOutput(o.output, o.input);
  EditedRecording recording(o.input, o.analysis, o.edits, o.stretch, o.output);
  EngineSession& session = recording.session;
  const FrameTrack& track = recording.track;
  const EditPlan& plan = recording.plan;
  const SourceFrames& source = recording.source;

  const int32_t rate = session.sample_rate();
  const double duration = static_cast<double>(session.OutputLength()) / rate;
  const TimeRange range = ChooseRange(o, duration);
  PictureData data;
  data.titles = Titles(session, range, duration, IsEdited(plan, source, o.stretch));
  data.start_seconds = range.start;
  data.end_seconds = range.end;
  // Half the sample rate is the highest frequency a spectrum holds, so at 11025 Hz the panels end
  // at 5512.5 Hz instead of 8000.
  data.top_hz = std::min(8000.0, rate / 2.0);
  data.scales = o.scales;
  std::vector<double> source_f0;
  // An empty output or track gives 0 here, which keeps the bounds of the clamps below in order.
  const int64_t last_position = std::max<int64_t>(session.OutputLength() - 1, 0);
  const int32_t last_frame = std::max(session.frame_count() - 1, 0);
  for (int x = 0; x < layout.plot_width; ++x) {
    // Samples the middle of the column: with 1000 columns over 0 to 2 s, column 0 stands for 0.001
    // s, position 48 at 48000 Hz.
    const double t = range.start + (x + 0.5) / layout.plot_width * (range.end - range.start);
    const auto position = static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(std::floor(t * rate)), 0, last_position));
    const FrameParameters p = session.FrameAt(position);
    data.f0.push_back(std::isfinite(p.f0) && p.f0 > 0.0 ? p.f0 : 0.0);
    // The source frame playing at this output position, as the engine picks it.
    const double source_position = o.stretch == 1.0 ? position : position / o.stretch;
    // Source frames are 5 ms apart. At 48000 Hz with stretch 2, output position 48000 is source
    // position 24000, or 0.5 s, which is frame 100.
    const int32_t frame = std::clamp(static_cast<int32_t>(source_position / rate * 1000.0 / 5.0), 0, last_frame);
    source_f0.push_back(static_cast<size_t>(frame) < track.f0.size() ? track.f0[static_cast<size_t>(frame)] : 0.0);
    // Copies the sampled values out of p's arrays before the next FrameAt call, so data keeps no
    // pointer into them.
    AddColumn(p, rate, layout, data);
  }
  // The source F0 is drawn only where the edits moved the F0 (by more than a cent).
  for (size_t x = 0; x < source_f0.size(); ++x) {
    // Raising both sides to at least 1e-3 keeps zeros out of the division and the logarithm: two
    // zeros count as equal, a zero against 200 Hz as moved. One moved column is enough to hand
    // over the whole source curve; the move empties source_f0, so the loop has to end at once.
    if (std::abs(std::log2(std::max(data.f0[x], 1e-3) / std::max(source_f0[x], 1e-3))) > 1.0 / 1200.0) {
      data.source_f0 = std::move(source_f0);
      break;
    }
  }
  WritePng(o.output, DrawAnalysisPicture(layout, data));
}

}  // namespace quenra_cli
