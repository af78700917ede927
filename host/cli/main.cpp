// quenra: the reference host of the engine. Loads the engine library by path, as a host
// editor does, and renders, analyses, inspects and pictures recordings from the command line.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli_error.h"
#include "commands.h"
#include "edit_command.h"
#include "edit_plan.h"
#include "file_util.h"
#include "manual_page.h"
#include "render_output.h"

#ifndef QUENRA_VERSION
// Fallback for a build that defines no version; --version and the manual page both print this
// value.
#define QUENRA_VERSION "0.0.0"
#endif

// What the help names for the platform's engine library and the build's audio formats.
#if defined(_WIN32)
#define QUENRA_ENGINE_FILE "quenra3.dll"
#else
// These names are macros rather than constants so that they join the neighbouring string literals
// of the help texts at compile time.
#define QUENRA_ENGINE_FILE "libquenra3.so"
#endif
#if QUENRA_HAVE_SNDFILE
// An undefined QUENRA_HAVE_SNDFILE counts as 0 in #if, so a build that says nothing about it gets
// the WAV-only texts.
#define QUENRA_INPUT_FORMATS "WAV, FLAC, AIFF, OGG, ..."
#define QUENRA_STRETCH_EXAMPLE "  quenra render voice.wav -o slow.flac --stretch 1.5 --bits 24\n"
#else
#define QUENRA_INPUT_FORMATS "WAV"
#define QUENRA_STRETCH_EXAMPLE "  quenra render voice.wav -o slow.wav --stretch 1.5 --bits 24\n"
#endif

namespace {

using namespace quenra_cli;

// A number option's check: a finite number inside its range, or a message in quenra's words
// ("expected cents from -4800 to 4800, got '99999'"); CLI11 puts the option's name before it.
CLI::Validator NumberIn(const ValueRange& range, bool whole) {
  // CLI11 runs the check on the raw text before converting it, and takes an empty result as a pass
  // and other text as the error message. The range is captured by copy, since the check runs
  // during parsing, after this function has returned.
  return CLI::Validator(
      [range, whole](std::string& text) {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // strtod stops at the first character it cannot use, so "12abc" is caught by the end
        // pointer. "nan", "inf" and an overflowing "1e999" do convert, and are caught by isfinite.
        if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v)) {
          return "expected a number, got '" + text + "'";
        }
        if (whole && v != std::floor(v)) return "expected a whole number, got '" + text + "'";
        // Both ends are allowed values: with a range of 1 to 256, 256 passes and 257 gives the
        // message.
        if (v < range.lowest || v > range.highest) {
          return std::string("expected ") + range.unit + " from " + RangeText(range) + ", got '" + text + "'";
        }
        return std::string();
      },
      "");
}

// "<help> (LOW to HIGH)": the help states every range it checks.
std::string WithRange(const std::string& help, const ValueRange& range) {
  return help + " (" + RangeText(range) + ")";
}

// The target's type decides the check: an integer target makes "2.5" an error, while a
// floating-point target accepts it. One range feeds both the help and the check, so they cannot
// drift apart.
template <typename T>
CLI::Option* AddNumber(CLI::App* cmd, const std::string& name, T& target, const std::string& help,
                       const ValueRange& range) {
  return cmd->add_option(name, target, WithRange(help, range))->check(NumberIn(range, std::is_integral_v<T>));
}

// The unit is worded to fit after "expected" in NumberIn's message, as in "expected seconds from
// ...".
constexpr ValueRange kRateRange{kLowestRate, kHighestRate, "a rate in Hz"};
// The upper end is tied to kChildSlots in file_util.cpp, which has room for 256 renders and a few
// more children; raise both together.
constexpr ValueRange kJobsRange{1, 256, "a number of processes"};
constexpr ValueRange kTimeRange{0, 1e7, "seconds"};

// Analysis options shared by every command; the curves and ranges are parsed into the
// targets by the callbacks below once the command line is complete.
struct AnalysisFlags {
  // This default has to remain the word that FinishAnalysisOptions compares with, because another
  // value would make --f0-file on its own look like a second F0 source.
  std::string estimator = "tracker";
  std::string f0_range;
  std::string f0_file;
};

// CLI11 keeps references to these targets and writes to them during parsing, so options and flags
// must outlive app.parse. Values that need no conversion go straight into options; the others wait
// in flags for FinishAnalysisOptions.
void AddAnalysisOptions(CLI::App* cmd, AnalysisOptions& options, AnalysisFlags& flags) {
  cmd->add_option("--estimator", flags.estimator,
                  "F0 source: tracker (default; the host's pitch tracker, given to the engine as host pitch), "
                  "bandpass or lowpass (the engine's estimators)")
      ->check(CLI::IsMember({"tracker", "bandpass", "lowpass"}))
      ->group("Analysis");
  // Taken as plain text here; ParseF0Range splits and reads it once the command line is complete.
  cmd->add_option("--f0-range", flags.f0_range, "F0 search range LOW:HIGH in Hz (default 65:1047; 0 < LOW < HIGH <= 20000)")
      ->group("Analysis");
  cmd->add_option("--f0-file", flags.f0_file,
                  "take the F0 from a CSV as 'quenra f0' writes it (time,f0_hz,voiced), e.g. a corrected track")
      ->check(CLI::ExistingFile)
      ->group("Analysis");
  cmd->add_option("--cache", options.cache_dir, "folder for the analysis cache files (default: next to the input)")
      ->group("Analysis");
  cmd->add_option("--engine", options.engine_path,
                  "engine library to load (default: $QUENRA3_ENGINE, else " QUENRA_ENGINE_FILE " next to quenra "
                  "or in ../lib)")
      ->group("Analysis");
  cmd->add_flag("--progress", options.force_progress, "show the progress bars even when stderr is no terminal")
      ->group("Analysis");
  cmd->add_flag("-q,--quiet", options.quiet, "no notes, warnings, progress bars or summary on stderr")
      ->group("Analysis");
}

// To be called after parsing and before the command uses its options, as the run functions in main
// do. IsMember has already limited the estimator to three words, so what is neither lowpass nor
// bandpass is the tracker.
void FinishAnalysisOptions(AnalysisOptions& options, const AnalysisFlags& flags) {
  options.f0_source = flags.estimator == "lowpass"    ? F0Source::kLowPass
                      : flags.estimator == "bandpass" ? F0Source::kBandPass
                                                      : F0Source::kTracker;
  if (!flags.f0_file.empty()) {
    // The value is compared, not whether the option was given: "--estimator tracker --f0-file
    // x.csv" is accepted and the file wins, while "--estimator bandpass --f0-file x.csv" stops
    // here.
    if (flags.estimator != "tracker") throw CliError("--f0-file and --estimator are two F0 sources; give one");
    options.f0_source = F0Source::kFile;
    options.f0_file = flags.f0_file;
  }
  if (!flags.f0_range.empty()) {
    options.note_range = ParseF0Range(flags.f0_range, &options.f0_low_hz, &options.f0_high_hz);
    // Records that the user chose a range, which the two frequencies alone would not show if they
    // equal the defaults.
    options.has_f0_range = true;
  }
}

// Edit values that need a second step after parsing: two file names whose contents are still to be
// read, and a formant shift that is still to be rounded.
struct EditFlags {
  std::string pitch_curve;
  std::string level_curve;
  double formant_cents = 0.0;
};

// Shared by render, f0, frame and plot. The stretch comes as a separate reference because it is a
// field of each command's own options and not of EditOptions.
void AddEditOptions(CLI::App* cmd, EditOptions& e, EditFlags& flags, double& stretch) {
  AddNumber(cmd, "--pitch", e.pitch_cents, "constant pitch shift in cents (+1200 = an octave up)", kPitchShiftRange)
      ->group("Edits");
  // ExistingFile only looks for the file during parsing; its lines are read later by
  // FinishEditOptions.
  cmd->add_option("--pitch-curve", flags.pitch_curve,
                  "file of \"seconds cents\" lines, interpolated per frame (" + RangeText(kPitchShiftRange) +
                      " cents, with --pitch)")
      ->check(CLI::ExistingFile)
      ->group("Edits");
  // Bound to a double, so that a fraction such as 149.6 passes the check; FinishEditOptions makes
  // it 150.
  AddNumber(cmd, "--formant", flags.formant_cents, "formant shift in cents (rounded to whole cents)", kFormantRange)
      ->group("Edits");
  AddNumber(cmd, "--breath", e.breath,
            "aperiodicity edit in ten-thousandths (10000 = ten times the noise; at most 10000 with --harmonic-cut)",
            kBreathRange)
      ->group("Edits");
  cmd->add_flag("--harmonic-cut", e.harmonic_cut,
                "apply --breath by removing the periodic part (10000 = none left) instead of scaling the noise")
      ->group("Edits");
  AddNumber(cmd, "--gain", e.gain_db, "gain in dB", kGainDbRange)->group("Edits");
  AddNumber(cmd, "--pan", e.pan,
            "stereo balance, -1 left .. 1 right: the far channel falls linearly, the near one stays", kPanRange)
      ->group("Edits");
  cmd->add_option("--level-curve", flags.level_curve,
                  "file of \"seconds dB\" lines: level changes over time (" + RangeText(kLevelDbRange) + " dB)")
      ->check(CLI::ExistingFile)
      ->group("Edits");
  AddNumber(cmd, "--stretch", stretch, "time stretch factor: 2 plays twice as long at the same pitch", kStretchRange)
      ->group("Edits");
  cmd->add_option("--edits", e.edits_file, "JSON edit file with per-frame values of every edit field (see README)")
      ->check(CLI::ExistingFile)
      ->group("Edits");
}

void FinishEditOptions(EditOptions& e, const EditFlags& flags) {
  // The curve is read against the same range as the constant --pitch. Without the option no file
  // is read and the curve keeps its default.
  if (!flags.pitch_curve.empty()) e.pitch_curve = ReadCurveFile(flags.pitch_curve, kPitchShiftRange);
  if (!flags.level_curve.empty()) e.level_curve = ReadCurveFile(flags.level_curve, kLevelDbRange);
  // lround takes halves away from zero: 12.5 becomes 13 and -12.5 becomes -13.
  e.formant_cents = static_cast<int32_t>(std::lround(flags.formant_cents));
}

// Asks whether an edit option was typed, not whether it changes anything: "--pitch 0" counts. The
// names must match those AddEditOptions registers, because CLI11 throws for a name the command
// does not have, and an option left out here would not mark the result as edited.
bool HasEdits(CLI::App* cmd) {
  for (const char* name : {"--pitch", "--pitch-curve", "--formant", "--breath", "--harmonic-cut", "--gain", "--pan",
                           "--level-curve", "--stretch", "--edits"}) {
    if (cmd->count(name) > 0) return true;
  }
  return false;
}

// "; '-take1.wav' is a file, read as an option: write ./-take1.wav" when an argument that the
// parser took for an option names an existing file, else "".
std::string FileTakenForOption(int argc, char** argv) {
  // Starts at 2, behind the program's name and the command.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // What follows "--" is taken as plain arguments, so it cannot have been mistaken for an
    // option.
    if (arg == "--") break;
    // The length test leaves out a lone "-", which stands for standard input or output.
    if (arg.size() > 1 && arg[0] == '-' && FileExists(arg)) {
      return "; '" + arg + "' is a file, read as an option: write ./" + arg;
    }
  }
  return "";
}

// Messages go to stderr, so they do not mix with a track, JSON or audio that is being sent to
// stdout.
void PrintError(const std::string& message) { std::fprintf(stderr, "quenra: error: %s\n", message.c_str()); }

// A command and what runs it once the command line is parsed (and its options finished).
struct Command {
  // Borrowed: the CLI::App in main owns its subcommands and lives longer than the list of
  // commands.
  CLI::App* app;
  std::function<int()> run;  // the exit status
};

}  // namespace

int main(int argc, char** argv) {
  // Comes first, so that the handlers are in place before a command creates a temporary file or
  // starts a child.
  InstallTempFileCleanup();
  CLI::App app{"quenra: analyse speech once, then render it with new pitch, formants, breath, level and timing."};
  app.name("quenra");
  app.set_version_flag("--version", std::string("quenra ") + QUENRA_VERSION);
  app.require_subcommand(1, 1);
  app.footer(
      "Examples:\n"
      "  quenra render voice.wav -o up.wav --pitch +300\n"
      QUENRA_STRETCH_EXAMPLE
      "  quenra render *.wav -o out/ --pitch 300 --jobs 4\n"
      "  quenra analyze voice.wav\n"
      "  quenra f0 voice.wav --format json\n"
      "  quenra frame voice.wav --at 0.5\n"
      "  quenra plot voice.wav -o voice.png\n"
      "  quenra cache voice.wav --clean\n"
      "Run 'quenra COMMAND --help' for the options of a command.");
  std::vector<Command> commands;

  // This and the option structs below are locals of main because both the parser and the run
  // functions hold references to them; they have to live until the chosen command has returned.
  RenderOptions render;
  BatchOptions batch;
  std::vector<std::string> render_inputs;
  AnalysisFlags render_flags;
  EditFlags render_edit_flags;
  CLI::App* render_cmd = app.add_subcommand("render", "analyse (or reuse the cache) and render the edited recording");
  render_cmd->add_option("IN", render_inputs, "input recordings (" QUENRA_INPUT_FORMATS "); - reads standard input")
      ->required();
  render_cmd->add_option("-o,--output", render.output,
                         "output file (the format follows the extension; - writes standard output), or a folder "
                         "for several inputs (one that exists, or ending in / to create it)")
      ->required();
  render_cmd->add_option("--name", batch.name_pattern,
                         "output file names in the folder of -o, {stem} = the input's name (default {stem}.wav)");
  AddNumber(render_cmd, "--jobs", batch.jobs, "renders at a time, one process each (default: one per core)",
            kJobsRange);
  render_cmd->add_option("--bits", render.bits,
                         "sample format of the output: 8, 16, 24, 32, float, double (default: the input's, as the "
                         "format allows)");
  render_cmd->add_option("--channels", render.channels,
                         "1 (the mean of the engine's two channels) or 2; default 2 when the input has two or pan "
                         "is used, else 1")
      ->check(CLI::IsMember({1, 2}));
  render_cmd->add_flag("--dither", render.dither, "add triangular dither of one step before an integer format");
  AddNumber(render_cmd, "--rate", render.rate, "output sample rate in Hz, resampled (default: the input's)",
            kRateRange);
  render_cmd->add_flag("--normalize", render.normalize, "scale the output so that its peak is at -1 dBFS");
  AddNumber(render_cmd, "--from", render.from_seconds, "render from this output time in seconds", kTimeRange);
  AddNumber(render_cmd, "--to", render.to_seconds, "render up to this output time in seconds", kTimeRange);
  render_cmd->add_option("--type", render.type, "the format of standard output (-o -): wav (default) or flac")
      ->check(CLI::IsMember({"wav", "flac"}));
  // Shared options are bound to this command's own structs, so values given to one command cannot
  // show up in another.
  AddEditOptions(render_cmd, render.edits, render_edit_flags, render.stretch);
  AddAnalysisOptions(render_cmd, render.analysis, render_flags);
  render_cmd->footer(
      "Examples:\n"
      "  quenra render voice.wav -o up.wav --pitch +300\n"
      "  quenra render voice.wav -o bright.flac --formant 200 --bits 24\n"
      "  quenra render voice.wav -o part.wav --from 1.5 --to 3 --normalize\n"
      "  quenra render voice.wav -o 48k.opus --stretch 1.2\n"
      "  quenra render *.wav -o out/ --name '{stem}-up.wav' --pitch 300 --jobs 4\n"
      "  cat voice.wav | quenra render - -o - --pitch -200 > low.wav");
  commands.push_back({render_cmd, [&]() {
                        FinishAnalysisOptions(render.analysis, render_flags);
                        FinishEditOptions(render.edits, render_edit_flags);
                        const std::string& out = render.output;
                        // Several inputs, or one input with a trailing separator, select the
                        // batch: "a.wav -o out/" is a batch of one, and "a.wav b.wav -o out" a
                        // batch of two. The empty test guards back(), which needs at least one
                        // character.
                        const bool folder = render_inputs.size() > 1 ||
                                            (!out.empty() && std::strchr(kPathSeparators, out.back()) != nullptr);
                        if (!folder) {
                          // The first element exists because IN is required.
                          render.input = render_inputs[0];
                          RunRender(render);
                          return 0;
                        }
                        batch.inputs = render_inputs;
                        batch.folder = out;
                        // Any result other than 0 is reduced to 1. POSIX keeps only eight bits of
                        // an exit status, so a result of 256 passed on unchanged would read as
                        // success.
                        return RunRenderBatch(render, batch) == 0 ? 0 : 1;
                      }});

  AnalyzeOptions analyze;
  AnalysisFlags analyze_flags;
  CLI::App* analyze_cmd = app.add_subcommand("analyze", "analyse a recording and keep the cache files");
  // The alias also passes the test for unknown commands further down, since check_name compares
  // aliases too.
  analyze_cmd->alias("analyse");
  analyze_cmd->add_option("IN", analyze.input, "input recording; - reads standard input")->required();
  analyze_cmd->add_flag("--json", analyze.json, "print the summary as JSON");
  AddAnalysisOptions(analyze_cmd, analyze.analysis, analyze_flags);
  analyze_cmd->footer(
      "Examples:\n"
      "  quenra analyze voice.wav\n"
      "  quenra analyze voice.wav --estimator bandpass --cache /tmp/cache\n"
      "  quenra analyze voice.wav --json");
  // Lambdas run after parsing, so problems found by the finishing step surface in the second try
  // block of main and end with status 1.
  commands.push_back({analyze_cmd, [&]() {
                        FinishAnalysisOptions(analyze.analysis, analyze_flags);
                        RunAnalyze(analyze);
                        return 0;
                      }});

  F0Options f0;
  AnalysisFlags f0_flags;
  EditFlags f0_edit_flags;
  CLI::App* f0_cmd = app.add_subcommand("f0", "print the F0 track (time, Hz, voiced), of the edited result with edits");
  f0_cmd->add_option("IN", f0.input, "input recording")->required();
  f0_cmd->add_option("--format", f0.format, "csv (default) or json")->check(CLI::IsMember({"csv", "json"}));
  AddEditOptions(f0_cmd, f0.edits, f0_edit_flags, f0.stretch);
  AddAnalysisOptions(f0_cmd, f0.analysis, f0_flags);
  f0_cmd->footer(
      "Examples:\n"
      "  quenra f0 voice.wav > f0.csv\n"
      "  quenra f0 voice.wav --pitch 300 --stretch 1.5 --format json\n"
      "  quenra analyze voice.wav --f0-file corrected.csv   # after editing f0.csv by hand");
  commands.push_back({f0_cmd, [&]() {
                        FinishAnalysisOptions(f0.analysis, f0_flags);
                        FinishEditOptions(f0.edits, f0_edit_flags);
                        // Asked of f0_cmd itself, since CLI11 counts options per subcommand. The
                        // answer is stored because the option values alone do not tell a typed
                        // default from an absent option.
                        f0.edited = HasEdits(f0_cmd);
                        RunF0(f0);
                        return 0;
                      }});

  FrameOptions frame;
  AnalysisFlags frame_flags;
  EditFlags frame_edit_flags;
  CLI::App* frame_cmd = app.add_subcommand("frame", "print the edited parameters of the frame playing at a time");
  frame_cmd->add_option("IN", frame.input, "input recording")->required();
  // No default time would make sense for a single frame, so leaving it out is a parse error with
  // status 2.
  AddNumber(frame_cmd, "--at", frame.at_seconds, "output time in seconds", kTimeRange)->required();
  frame_cmd->add_flag("--json", frame.json, "print the summary as JSON");
  frame_cmd->add_flag("--full", frame.full, "print JSON with every bin of the envelope and aperiodicity");
  AddEditOptions(frame_cmd, frame.edits, frame_edit_flags, frame.stretch);
  AddAnalysisOptions(frame_cmd, frame.analysis, frame_flags);
  frame_cmd->footer(
      "Examples:\n"
      "  quenra frame voice.wav --at 0.3\n"
      "  quenra frame voice.wav --at 0.3 --pitch 1200 --formant 300 --full > frame.json");
  commands.push_back({frame_cmd, [&]() {
                        FinishAnalysisOptions(frame.analysis, frame_flags);
                        FinishEditOptions(frame.edits, frame_edit_flags);
                        RunFrame(frame);
                        return 0;
                      }});

  PlotOptions plot;
  // Holds the plot's own options as typed; ReadPlotFlags turns them into fields of plot. Until
  // then plot has just its input, output and shared options from the parser.
  PlotFlags plot_text;
  AnalysisFlags plot_flags;
  EditFlags plot_edit_flags;
  CLI::App* plot_cmd =
      app.add_subcommand("plot", "draw the envelope (dBFS) with the F0 contour, and the aperiodicity, as PNG");
  plot_cmd->add_option("IN", plot.input, "input recording")->required();
  plot_cmd->add_option("-o,--output", plot.output, "PNG file to write (the name must end in .png)")->required();
  // type_name sets the placeholder shown in the help, where CLI11 would otherwise print the
  // general name of the target's type.
  plot_cmd->add_option("--width", plot_text.width, "picture width in pixels, 240 to 8192 (default 1200)")
      ->type_name("PIXELS");
  plot_cmd->add_option("--height", plot_text.height, "picture height in pixels, 180 to 8192 (default 800)")
      ->type_name("PIXELS");
  plot_cmd->add_option("--from", plot_text.from, "start of the time range shown, seconds of the output (default 0)")
      ->type_name("SECONDS");
  plot_cmd->add_option("--to", plot_text.to, "end of the time range shown, seconds of the output (default: the end)")
      ->type_name("SECONDS");
  plot_cmd->add_option("--f0-axis", plot_text.f0_axis, "F0 axis LOW:HIGH in Hz, logarithmic (default 50:800)")
      ->type_name("LOW:HIGH");
  plot_cmd->add_option("--db-range", plot_text.db_range,
                       "envelope colours from LOW to HIGH dBFS, -300 to 100 (default -100:0)")
      ->type_name("LOW:HIGH");
  AddEditOptions(plot_cmd, plot.edits, plot_edit_flags, plot.stretch);
  AddAnalysisOptions(plot_cmd, plot.analysis, plot_flags);
  plot_cmd->footer(
      "Examples:\n"
      "  quenra plot voice.wav -o voice.png\n"
      "  quenra plot long.wav -o minute2.png --from 60 --to 120\n"
      "  quenra plot voice.wav -o up.png --pitch +300 --formant 200      # edited F0 over the source F0\n"
      "  quenra plot voice.wav -o small.png --width 640 --height 400 --f0-axis 75:600 --db-range -90:-10\n"
      "The envelope is in dBFS: a full-scale (RMS 1) signal with a flat spectrum reads 0 dBFS.");
  commands.push_back({plot_cmd, [&]() {
                        FinishAnalysisOptions(plot.analysis, plot_flags);
                        FinishEditOptions(plot.edits, plot_edit_flags);
                        // Must come before RunPlot, which receives plot and not the typed texts.
                        ReadPlotFlags(plot_text, plot);
                        RunPlot(plot);
                        return 0;
                      }});

  CacheOptions cache;
  CLI::App* cache_cmd = app.add_subcommand("cache", "list (or with --clean remove) the cache files of recordings or folders");
  cache_cmd->add_option("IN", cache.targets, "recordings or folders")->required();
  // Registered by hand because this command does not take the shared analysis options; for the
  // same reason its run function has no finishing step.
  cache_cmd->add_option("--cache", cache.cache_dir, "the cache folder, when the analyses were made with --cache DIR");
  cache_cmd->add_flag("--clean", cache.clean, "remove the files listed");
  cache_cmd->footer(
      "Each analysis keeps four files of about 2 x 8 x (FFT size / 2 + 1) bytes per 5 ms frame in all\n"
      "(1.97 GB for 10 minutes at 44.1 kHz), beside the input unless --cache DIR chose another folder.\n"
      "Examples:\n"
      "  quenra cache voice.wav\n"
      "  quenra cache recordings/ --clean");
  commands.push_back({cache_cmd, [&]() {
                        RunCache(cache);
                        return 0;
                      }});

  // The manual page, made from the same text as --help (the build writes quenra.1 with it).
  std::string man_output;
  CLI::App* man_cmd = app.add_subcommand("man", "print the manual page (roff)");
  man_cmd->add_option("-o,--output", man_output, "write it to this file instead");
  // An empty group name makes CLI11 leave the command out of the help, while it can still be
  // called.
  man_cmd->group("");
  commands.push_back({man_cmd, [&]() {
                        // Built when the command runs, not when it is registered, so the page also
                        // covers what is added to app further down in main.
                        const std::string page = ManualPage(app, QUENRA_VERSION);
                        if (man_output.empty()) {
                          std::fputs(page.c_str(), stdout);
                        } else {
                          // Created in the target's own folder, so that the rename in CommitTo
                          // stays on one file system. If WriteAll throws, the destructor removes
                          // the partial page and an existing one stays untouched.
                          TempFile temp(DirectoryOf(man_output), ".quenra-man-");
                          WriteAll(temp.fd(), page.data(), page.size(), man_output);
                          temp.CommitTo(man_output);
                        }
                        return 0;
                      }});

  // Commands defined in other files register here: AddXxxCommand(app, commands).

  AddEditCommand(app);

  // No arguments, or a first one with a dash, are left to the parser. The order of the two tests
  // matters: with argc below 2 there is no argv[1] to look into.
  bool known = argc < 2 || argv[1][0] == '-';
  // The filter that accepts everything yields the registered subcommands, hidden ones included;
  // without a filter CLI11 returns those already parsed, which are none yet. When known is already
  // true, check_name is skipped, which also protects the case without argv[1].
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) known = known || sub->check_name(argv[1]);
  if (!known) {
    // Tested ahead of the parser so that a mistyped command gets this wording; the status is 2, as
    // for other errors of usage.
    PrintError(std::string("unknown command '") + argv[1] + "'; see quenra --help");
    return 2;
  }
  try {
    // Help, version and validation errors all derive from CLI::ParseError, so their handlers must
    // stand before the general one or it would take them.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // For a help request, exit prints the text and returns 0, so asking for help counts as
    // success.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ValidationError& e) {
    PrintError(e.what());  // a value out of its range: exit 1, as the checks after parsing
    return 1;
  } catch (const CLI::ParseError& e) {
    // The hint is empty unless an argument names an existing file, so ordinary mistakes show the
    // parser's message alone.
    PrintError(e.what() + FileTakenForOption(argc, argv));
    return 2;
  }

  int status = 0;
  // Catching here also makes sure the stack is unwound, so TempFile and PendingFiles destructors
  // remove unfinished files before the error is printed. An exception that nobody catches may end
  // the program without running them.
  try {
    for (const Command& c : commands) {
      if (c.app->parsed()) status = c.run();
    }
  } catch (const CliError& e) {
    PrintError(e.what());
    return 1;
  } catch (const std::exception& e) {
    PrintError(e.what());
    return 1;
  }
  // Output to stdout is buffered, so a full disk may show up no earlier than this flush. Without
  // the check, "quenra f0 voice.wav > f0.csv" could leave a cut-off file and still report success.
  std::fflush(stdout);
  if (std::ferror(stdout)) {
    PrintError("cannot write the output");
    return 1;
  }
  return status;
}
