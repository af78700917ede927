// quenra: the reference host of the engine. Loads the engine library by path, as a host
// editor does, and renders, analyses, inspects and pictures recordings from the command line.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "cli_error.h"
#include "commands.h"
#include "edit_plan.h"

#ifndef QUENRA_VERSION
#define QUENRA_VERSION "0.0.0"
#endif

// What the help names for the platform's engine library and the build's audio formats.
#if defined(_WIN32)
#define QUENRA_ENGINE_FILE "quenra3.dll"
#else
#define QUENRA_ENGINE_FILE "libquenra3.so"
#endif
#if QUENRA_HAVE_SNDFILE
#define QUENRA_INPUT_FORMATS "WAV, FLAC, AIFF, OGG, ..."
#define QUENRA_STRETCH_EXAMPLE "  quenra render voice.wav -o slow.flac --stretch 1.5 --bits 24\n"
#else
#define QUENRA_INPUT_FORMATS "WAV"
#define QUENRA_STRETCH_EXAMPLE "  quenra render voice.wav -o slow.wav --stretch 1.5 --bits 24\n"
#endif

namespace {

using namespace quenra_cli;

// Analysis options shared by every command; the curves and ranges are parsed into the
// targets by the callbacks below once the command line is complete.
struct AnalysisFlags {
  std::string estimator = "bandpass";
  std::string f0_range;
};

void AddAnalysisOptions(CLI::App* cmd, AnalysisOptions& options, AnalysisFlags& flags) {
  cmd->add_option("--estimator", flags.estimator, "F0 estimator: bandpass (default) or lowpass")
      ->check(CLI::IsMember({"bandpass", "lowpass"}))
      ->group("Analysis");
  cmd->add_option("--f0-range", flags.f0_range, "F0 search range LOW:HIGH in Hz (default 65:1047)")->group("Analysis");
  cmd->add_option("--cache", options.cache_dir, "folder for the analysis cache files (default: next to the input)")
      ->group("Analysis");
  cmd->add_option("--engine", options.engine_path,
                  "engine library to load (default: $QUENRA3_ENGINE, else " QUENRA_ENGINE_FILE " next to quenra)")
      ->group("Analysis");
  cmd->add_flag("--progress", options.force_progress, "show the analysis progress bar even when stderr is no terminal")
      ->group("Analysis");
}

void FinishAnalysisOptions(AnalysisOptions& options, const AnalysisFlags& flags) {
  options.estimator = flags.estimator == "lowpass" ? QUENRA3_ESTIMATOR_LOW_PASS : 0;
  if (!flags.f0_range.empty()) {
    options.note_range = ParseF0Range(flags.f0_range);
    options.has_f0_range = true;
  }
}

struct EditFlags {
  std::string pitch_curve;
  std::string level_curve;
};

void AddEditOptions(CLI::App* cmd, EditOptions& e, EditFlags& flags, double& stretch) {
  cmd->add_option("--pitch", e.pitch_cents, "constant pitch shift in cents (+1200 = an octave up)")->group("Edits");
  cmd->add_option("--pitch-curve", flags.pitch_curve, "file of \"seconds cents\" lines, interpolated per frame")
      ->check(CLI::ExistingFile)
      ->group("Edits");
  cmd->add_option("--formant", e.formant_cents, "formant shift in cents")->group("Edits");
  cmd->add_option("--breath", e.breath, "aperiodicity edit in ten-thousandths (10000 = ten times the noise)")
      ->group("Edits");
  cmd->add_flag("--harmonic-cut", e.harmonic_cut,
                "apply --breath by removing the periodic part (10000 = none left) instead of scaling the noise")
      ->group("Edits");
  cmd->add_option("--gain", e.gain_db, "gain in dB")->group("Edits");
  cmd->add_option("--pan", e.pan, "stereo position, -1 left .. 1 right")->group("Edits");
  cmd->add_option("--level-curve", flags.level_curve, "file of \"seconds dB\" lines: level changes over time")
      ->check(CLI::ExistingFile)
      ->group("Edits");
  cmd->add_option("--stretch", stretch, "time stretch factor: 2 plays twice as long at the same pitch")
      ->group("Edits");
  cmd->add_option("--edits", e.edits_file, "JSON edit file with per-frame values of every edit field")
      ->check(CLI::ExistingFile)
      ->group("Edits");
}

void FinishEditOptions(EditOptions& e, const EditFlags& flags) {
  if (!flags.pitch_curve.empty()) e.pitch_curve = ReadCurveFile(flags.pitch_curve);
  if (!flags.level_curve.empty()) e.level_curve = ReadCurveFile(flags.level_curve);
}

void PrintError(const std::string& message) { std::fprintf(stderr, "quenra: error: %s\n", message.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"quenra: analyse speech once, then render it with new pitch, formants, breath, level and timing."};
  app.name("quenra");
  app.set_version_flag("--version", std::string("quenra ") + QUENRA_VERSION);
  app.require_subcommand(1, 1);
  app.footer(
      "Examples:\n"
      "  quenra render voice.wav -o up.wav --pitch +300\n"
      QUENRA_STRETCH_EXAMPLE
      "  quenra analyze voice.wav\n"
      "  quenra f0 voice.wav --format json\n"
      "  quenra frame voice.wav --at 0.5\n"
      "  quenra plot voice.wav -o voice.png\n"
      "Run 'quenra COMMAND --help' for the options of a command.");

  RenderOptions render;
  AnalysisFlags render_flags;
  EditFlags render_edit_flags;
  CLI::App* render_cmd = app.add_subcommand("render", "analyse (or reuse the cache) and render the edited recording");
  render_cmd->add_option("IN", render.input, "input recording (" QUENRA_INPUT_FORMATS ")")->required();
  render_cmd->add_option("-o,--output", render.output, "output file; the format follows the extension")->required();
  render_cmd->add_option("--bits", render.bits, "sample format of the output: 8, 16 (default), 24, 32, float, double");
  AddEditOptions(render_cmd, render.edits, render_edit_flags, render.stretch);
  AddAnalysisOptions(render_cmd, render.analysis, render_flags);

  std::string analyze_input;
  AnalysisOptions analyze_options;
  AnalysisFlags analyze_flags;
  CLI::App* analyze_cmd = app.add_subcommand("analyze", "analyse a recording and keep the cache files");
  analyze_cmd->alias("analyse");
  analyze_cmd->add_option("IN", analyze_input, "input recording")->required();
  AddAnalysisOptions(analyze_cmd, analyze_options, analyze_flags);

  F0Options f0;
  AnalysisFlags f0_flags;
  CLI::App* f0_cmd = app.add_subcommand("f0", "print the F0 track: time, Hz, voiced");
  f0_cmd->add_option("IN", f0.input, "input recording")->required();
  f0_cmd->add_option("--format", f0.format, "csv (default) or json")->check(CLI::IsMember({"csv", "json"}));
  AddAnalysisOptions(f0_cmd, f0.analysis, f0_flags);

  FrameOptions frame;
  AnalysisFlags frame_flags;
  EditFlags frame_edit_flags;
  CLI::App* frame_cmd = app.add_subcommand("frame", "print the edited parameters of the frame playing at a time");
  frame_cmd->add_option("IN", frame.input, "input recording")->required();
  frame_cmd->add_option("--at", frame.at_seconds, "output time in seconds")->required();
  frame_cmd->add_flag("--json", frame.json, "print the summary as JSON");
  frame_cmd->add_flag("--full", frame.full, "print JSON with every bin of the envelope and aperiodicity");
  AddEditOptions(frame_cmd, frame.edits, frame_edit_flags, frame.stretch);
  AddAnalysisOptions(frame_cmd, frame.analysis, frame_flags);

  PlotOptions plot;
  PlotFlags plot_text;
  AnalysisFlags plot_flags;
  EditFlags plot_edit_flags;
  CLI::App* plot_cmd =
      app.add_subcommand("plot", "draw the envelope (dBFS) with the F0 contour, and the aperiodicity, as PNG");
  plot_cmd->add_option("IN", plot.input, "input recording")->required();
  plot_cmd->add_option("-o,--output", plot.output, "PNG file to write (the name must end in .png)")->required();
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

  bool known = argc < 2 || argv[1][0] == '-';
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) known = known || sub->check_name(argv[1]);
  if (!known) {
    PrintError(std::string("unknown command '") + argv[1] + "'; see quenra --help");
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    PrintError(e.what());
    return 2;
  }

  try {
    if (render_cmd->parsed()) {
      FinishAnalysisOptions(render.analysis, render_flags);
      FinishEditOptions(render.edits, render_edit_flags);
      RunRender(render);
    } else if (analyze_cmd->parsed()) {
      FinishAnalysisOptions(analyze_options, analyze_flags);
      RunAnalyze(analyze_input, analyze_options);
    } else if (f0_cmd->parsed()) {
      FinishAnalysisOptions(f0.analysis, f0_flags);
      RunF0(f0);
    } else if (frame_cmd->parsed()) {
      FinishAnalysisOptions(frame.analysis, frame_flags);
      FinishEditOptions(frame.edits, frame_edit_flags);
      RunFrame(frame);
    } else if (plot_cmd->parsed()) {
      FinishAnalysisOptions(plot.analysis, plot_flags);
      FinishEditOptions(plot.edits, plot_edit_flags);
      ReadPlotFlags(plot_text, plot);
      RunPlot(plot);
    }
  } catch (const CliError& e) {
    PrintError(e.what());
    return 1;
  } catch (const std::exception& e) {
    PrintError(e.what());
    return 1;
  }
  std::fflush(stdout);
  if (std::ferror(stdout)) {
    PrintError("cannot write the output");
    return 1;
  }
  return 0;
}
