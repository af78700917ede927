/*
 * Carries out the render, batch, analyze, F0, frame and cache commands, throwing CliError for bad
 * options or failed steps. Rendering, F0 and frame queries share one path: edit ranges are
 * checked, EditedRecording opens an EngineSession, reads its track, builds an edit plan and
 * applies it, and the command then queries the session. A render pulls audio on demand through
 * nested producers, from the engine to the file writer, so nothing is computed until the writer or
 * the normalize pass asks. A batch runs that same render once per input, in child processes where
 * fork exists. The cache command opens no session and works on file names alone.
 */
#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <sys/wait.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio_file.h"
#include "cli_error.h"
#include "file_util.h"
#include "progress.h"
#include "render_output.h"

namespace quenra_cli {

namespace {

// The three named sources have their own words; whatever else the enum holds is reported as
// "file".
const char* F0SourceName(F0Source source) {
  switch (source) {
    case F0Source::kTracker:
      return "tracker";
    case F0Source::kBandPass:
      return "bandpass";
    case F0Source::kLowPass:
      return "lowpass";
    default:
      return "file";
  }
}


void CheckNotInput(const std::string& output, const std::string& input) {
  if (SameFile(output, input)) throw CliError("output " + output + " is the input file; choose another name");
}

// The floor of 1e-30 keeps log10 away from zero, so an empty bin reads -300 dB instead of minus
// infinity and can still be compared and subtracted.
double ToDb(double power) { return 10.0 * std::log10(std::max(power, 1e-30)); }

// The frame of a source position, as the engine picks it.
int32_t FrameOfSource(double source_position, int32_t sample_rate, int32_t frame_count) {
  // The cast truncates, so a position belongs to the 5 ms frame that has begun: at 44100 Hz,
  // position 22050 is 0.5 s, 500 ms, frame 100. The inner max keeps the upper bound at 0 when
  // there are no frames, because std::clamp requires a lower bound that does not exceed the upper
  // one.
  const int32_t i = static_cast<int32_t>(source_position / sample_rate * 1000.0 / 5.0);
  return std::clamp(i, 0, std::max(frame_count - 1, 0));
}

struct Peak {
  double hz;
  double db;
};

// Local maxima of the envelope in dB below 5.5 kHz that stand out from the lowest point since
// the previous peak by at least 1 dB, in order of frequency (the formants, and often the region of the first harmonics).
std::vector<Peak> EnvelopePeaks(const double* spectrum, int32_t fft_size, int32_t sample_rate, size_t max_peaks) {
  std::vector<Peak> peaks;
  const int32_t bins = fft_size / 2 + 1;
  const double bin_hz = static_cast<double>(sample_rate) / fft_size;
  // The loop reads spectrum[k + 1], so k has to stay below the last bin. With 44100 Hz and an FFT
  // size of 2048 a bin is about 21.5 Hz wide and the 5.5 kHz limit gives 255, far below the last
  // bin, 1024; at low sample rates the bin count decides instead.
  const int32_t limit = std::min(bins - 1, static_cast<int32_t>(5500.0 / bin_hz));
  double valley = ToDb(spectrum[0]);
  for (int32_t k = 1; k < limit && peaks.size() < max_peaks; ++k) {
    const double here = ToDb(spectrum[k]);
    valley = std::min(valley, here);
    // Strictly above the left neighbour but at least equal to the right one, so a flat top is
    // taken once, at its first bin.
    if (here > ToDb(spectrum[k - 1]) && here >= ToDb(spectrum[k + 1]) && here - valley >= 1.0) {
      peaks.push_back({k * bin_hz, here});
      // The valley restarts at the peak, so the next peak must climb 1 dB from a dip after this
      // one. After a peak at -20 dB, a dip to -20.5 and a rise to -19.8 is 0.7 dB and is passed
      // over.
      valley = here;
    }
  }
  return peaks;
}

// Averages the bins in the half-open band from lo_hz up to but excluding hi_hz, so a bin on a
// shared edge counts in the upper band alone. A band without bins, as happens above half the
// sample rate, gives NaN; callers test for it with isfinite and leave the band out.
double MeanAperiodicity(const double* ap, int32_t fft_size, int32_t sample_rate, double lo_hz, double hi_hz) {
  const double bin_hz = static_cast<double>(sample_rate) / fft_size;
  double sum = 0.0;
  int n = 0;
  for (int32_t k = 0; k <= fft_size / 2; ++k) {
    const double f = k * bin_hz;
    if (f >= lo_hz && f < hi_hz) {
      sum += ap[k];
      ++n;
    }
  }
  return n > 0 ? sum / n : std::nan("");
}

// The output can be written: not a folder, in a folder that exists and takes new files. Checked
// before the analysis, which may take minutes.
void CheckOutputWritable(const std::string& output) {
  struct stat st;
  // A failing stat is no error here, since the output usually does not exist yet; the folder check
  // below then decides.
  if (stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw CliError("output " + output + " is a directory; name a file (or give several inputs to render into it)");
  }
  const std::string folder = DirectoryOf(output);
  if (!IsWritableDirectory(folder)) {
    throw CliError("cannot write " + output + ": the folder " + folder + " does not exist or is not writable");
  }
}

std::string Decibels(double amplitude) {
  char text[32];
  // Written as a negation so that NaN takes this branch along with zero and negative values. The
  // factor below is 20 because this takes an amplitude, where ToDb takes a power: 0.5 gives -6.0
  // dBFS.
  if (!(amplitude > 0.0)) return "-inf dBFS";
  std::snprintf(text, sizeof(text), "%+.1f dBFS", 20.0 * std::log10(amplitude));
  return text;
}

// The analysis options with a check that the edits apply, run before the analysis.
AnalysisOptions CheckingEdits(const AnalysisOptions& analysis, const EditOptions& edits) {
  AnalysisOptions checked = analysis;
  // The plan built here is thrown away; the call serves to raise errors before the analysis. The
  // lambda holds edits by reference, so the EditOptions must outlive every use of the returned
  // options.
  checked.check_edits = [&edits](const SourceFrames& frames) { BuildEditPlan(edits, frames); };
  return checked;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f s", s);
  return text;
}

bool UsesPan(const EditPlan& plan) {
  return std::any_of(plan.edits.begin(), plan.edits.end(), [](const FrameEdit& e) { return e.pan != 0.0; });
}

constexpr int kOpusRates[] = {8000, 12000, 16000, 24000, 48000};

// The low 16 bits of a libsndfile format word hold the sample encoding and the container sits
// above them, so the mask recognises Opus whatever the container.
bool IsOpus(int format) { return (format & 0xFFFF) == 0x0064; }

// The output rate: --rate, else the input's; Opus takes five rates only, so an input at another
// rate is resampled to the next one above it (with a note).
int32_t ChooseOutputRate(const RenderOptions& o, int format, int32_t input_rate) {
  int32_t rate = o.rate > 0 ? o.rate : input_rate;
  if (!IsOpus(format) || std::find(std::begin(kOpusRates), std::end(kOpusRates), rate) != std::end(kOpusRates)) {
    return rate;
  }
  // A rate the user asked for is refused, not replaced; the substitution below applies to a rate
  // taken from the input.
  if (o.rate > 0) throw CliError("--rate: Opus takes 8000, 12000, 16000, 24000 or 48000 Hz, not " + std::to_string(rate));
  // The starting value covers inputs above the whole table: 96000 Hz matches nothing in the loop
  // and comes down to 48000. Otherwise the first entry not below the rate wins, which relies on
  // the table being ascending: 11025 becomes 12000 and 44100 becomes 48000.
  int32_t chosen = 48000;
  for (int r : kOpusRates) {
    if (r >= rate) {
      chosen = r;
      break;
    }
  }
  if (!CanResample()) {
    throw CliError("Opus takes 8000, 12000, 16000, 24000 or 48000 Hz, and this build cannot resample the input's " +
                   std::to_string(rate) + " Hz");
  }
  if (!o.analysis.quiet) {
    std::fprintf(stderr, "quenra: note: Opus takes 8, 12, 16, 24 or 48 kHz; resampling %d Hz to %d Hz\n", rate,
                 chosen);
  }
  return chosen;
}

// Copies an open file from its start to standard output.
void CopyToStandardOutput(int fd) {
  // Writing left the file offset away from the start, so it must be rewound before the content is
  // read back.
  if (lseek(fd, 0, SEEK_SET) != 0) throw CliError(std::string("cannot write standard output: ") + std::strerror(errno));
  ReadAll(fd, "the rendered output", [](const char* data, size_t n) {
    WriteAll(STDOUT_FILENO, data, n, "standard output");
  });
}

}  // namespace

// The render, F0 and frame commands call this before they open a recording, so a value out of
// range is reported without waiting for an analysis.
void ValidateEdits(const EditOptions& e, double stretch) {
  CheckInRange(stretch, kStretchRange, "--stretch");
  CheckInRange(e.pan, kPanRange, "--pan");
  CheckInRange(e.pitch_cents, kPitchShiftRange, "--pitch");
  CheckInRange(e.formant_cents, kFormantRange, "--formant");
  CheckInRange(e.breath, kBreathRange, "--breath");
  CheckInRange(e.gain_db, kGainDbRange, "--gain");
}

// Writing over any of these files would destroy what the session reads from. The engine's input is
// compared as well as the user's, because they differ when the input was converted. The paths come
// from the session, so this check cannot run before the recording is open.
void CheckOutputPath(const std::string& output, const EngineSession& session) {
  CheckNotInput(output, session.input_path());
  CheckNotInput(output, session.engine_input_path());
  for (const auto& file : session.CacheFiles()) {
    if (SameFile(output, file)) throw CliError("output " + output + " is a cache file of the input");
  }
}

// The order matters: the session opens first, with the edits checked on the way; the output path
// is compared before more work is done; then the track gives the source frames, the frames give
// the plan, and the plan goes to the session with the stretch. Afterwards OutputLength and FrameAt
// describe the edited result. An empty output or "-" names no file, so the path check is skipped.
EditedRecording::EditedRecording(const std::string& input, const AnalysisOptions& analysis, const EditOptions& edits,
                                 double stretch, const std::string& output)
    : session(input, CheckingEdits(analysis, edits)) {
  if (!output.empty() && output != "-") CheckOutputPath(output, session);
  track = session.ReadTrack();
  source = session.SourceFramesFromTrack(track);
  plan = BuildEditPlan(edits, source);
  session.ApplyPlan(plan, stretch);
}

// Checks that need no audio come first, then the recording is opened and the producers are
// chained: engine, optional resampler, channel mix, gain and dither. They capture locals of this
// function by reference, so they must not outlive it.
void RunRender(const RenderOptions& o) {
  const auto started = std::chrono::steady_clock::now();
  ValidateEdits(o.edits, o.stretch);
  const bool to_stdout = o.output == "-";
#if defined(_WIN32)
  // In text mode Windows writes a carriage return before each newline byte, which would corrupt
  // binary audio.
  if (to_stdout) _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (to_stdout && o.type != "wav" && o.type != "flac") throw CliError("--type: expected wav or flac");
  // The name the format is chosen by; checked (and the folder with it) before the analysis.
  const std::string format_name = to_stdout ? "standard-output." + o.type : o.output;
  if (!to_stdout) {
    CheckOutputWritable(o.output);
    if (o.input != "-") CheckNotInput(o.output, o.input);
  }
  // This first choice rejects an unknown extension or bit depth before the analysis. Without
  // --bits it is provisional and is replaced below, once the session knows the input's sample
  // format.
  int format = OutputFormatFor(format_name, o.bits);
  EditedRecording recording(o.input, o.analysis, o.edits, o.stretch, o.output);
  EngineSession& session = recording.session;
  const EditPlan& plan = recording.plan;
  if (o.bits.empty()) format = OutputFormatFollowing(format_name, session.input_format());

  const int32_t engine_rate = session.sample_rate();
  // The plan and stretch are already applied, so this is the length of the edited output, and
  // --from and --to are times in that output.
  const double duration = static_cast<double>(session.OutputLength()) / engine_rate;
  const double from = o.from_seconds >= 0.0 ? o.from_seconds : 0.0;
  // An end slightly past the output is accepted and pulled back by the min below. A length of
  // 1.23456 s is shown as 1.235 s, so typing the shown value overshoots by 0.00044 s.
  if (o.to_seconds > duration + kShownTimeTolerance) {
    throw CliError("--to: the output is only " + Seconds(duration) + " long");
  }
  const double to = o.to_seconds >= 0.0 ? std::min(o.to_seconds, duration) : duration;
  if (from >= duration) throw CliError("--from: the output is only " + Seconds(duration) + " long");
  if (!(to > from)) throw CliError("--to must be later than --from");
  // The range is counted in samples at the engine's rate and last is exclusive: 0.5 s to 1.5 s at
  // 44100 Hz is 22050 to 66150, or 44100 frames. The cap on last keeps rounding from reaching past
  // the end.
  const int64_t first = static_cast<int64_t>(std::llround(from * engine_rate));
  const int64_t last = std::min(session.OutputLength(), static_cast<int64_t>(std::llround(to * engine_rate)));
  session.SetRenderRange(first, last);

  OutputShape shape;
  // An explicit channel count wins. Otherwise two channels are written for an input with two or
  // more, or when the plan pans any frame; the plan is examined, not the --pan option, because it
  // holds the final value per frame.
  shape.channels = o.channels != 0 ? o.channels : (session.input_channels() >= 2 || UsesPan(plan)) ? 2 : 1;
  shape.dither_bits = o.dither ? IntegerFormatBits(format) : 0;
  if (o.dither && shape.dither_bits == 0 && !o.analysis.quiet) {
    std::fprintf(stderr, "quenra: note: --dither applies to integer formats only; %s output is not dithered\n",
                 SampleFormatName(format).c_str());
  }
  const int32_t rate = ChooseOutputRate(o, format, engine_rate);
  OutputShaper shaper(shape);

  const int64_t total = last - first;
  const bool terminal = !o.analysis.quiet && o.analysis.bars && StderrIsTerminal();
  ProgressBar bar(terminal, "rendering " + FileNameOf(session.input_path()));
  int64_t done = 0;
  StereoProducer engine_source = [&](double* buffer, int64_t frames) {
    const int64_t n = session.RenderNext(buffer, frames);
    done += n;
    // Progress counts frames at the engine's rate, as total does, even when the file gets another
    // rate. The guard avoids dividing by zero when the range rounds to no samples.
    bar.Update(total > 0 ? static_cast<int>(done * 100 / total) : 100);
    return n;
  };
  std::unique_ptr<Resampler> resampler;
  StereoProducer stereo = engine_source;
  if (rate != engine_rate) {
    // Resampling comes before the mix, hence the fixed two channels here whatever the output has.
    resampler = std::make_unique<Resampler>(engine_rate, rate, 2, total);
    stereo = [&](double* buffer, int64_t frames) { return resampler->Next(engine_source, buffer, frames); };
  }
  // Mixed to the output's channels, before gain and dither.
  // The writer's buffer holds frames of the output's channels; the engine fills two.
  std::vector<double> two_channels;
  StereoProducer mixed = [&](double* buffer, int64_t frames) {
    // The engine's side needs room for two values per frame even for a mono file, where the
    // writer's buffer holds one. For 4096 mono frames, 8192 values are fetched, mixed in place,
    // and the first 4096 copied out.
    two_channels.resize(static_cast<size_t>(frames) * 2);
    const int64_t n = stereo(two_channels.data(), frames);
    if (n <= 0) return n;
    shaper.Mix(two_channels.data(), n);
    std::copy_n(two_channels.begin(), static_cast<size_t>(n) * static_cast<size_t>(shape.channels), buffer);
    return n;
  };
  std::vector<double> held;  // the whole output, for --normalize
  // The gain depends on the peak of the whole output, so all of it is rendered and held before the
  // first sample is written. Ten minutes of stereo at 48 kHz takes about 460 MB as doubles.
  if (o.normalize) {
    std::vector<double> block(8192 * 2);
    double peak = 0.0;
    for (int64_t n; (n = mixed(block.data(), 8192)) > 0;) {
      const size_t count = static_cast<size_t>(n) * static_cast<size_t>(shape.channels);
      for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(block[i]));
      held.insert(held.end(), block.begin(), block.begin() + static_cast<long>(count));
    }
    // The held samples are still without gain or dither; both are applied later in shaped, so the
    // gain must be set before the writer starts pulling.
    shaper.set_gain(GainForPeak(peak, kNormalizePeakDb));
    if (GainForPeak(peak, kNormalizePeakDb) == 1.0 && !o.analysis.quiet) {
      std::fprintf(stderr, "quenra: note: the output is silent (peak %s); --normalize leaves it as it is\n",
                   Decibels(peak).c_str());
    }
  }
  size_t held_next = 0;
  ClipCount clips;
  int64_t written = 0;
  const bool clipping = IsIntegerFormat(format);
  StereoProducer shaped = [&](double* buffer, int64_t frames) -> int64_t {
    int64_t n = 0;
    if (o.normalize) {
      const size_t per = static_cast<size_t>(shape.channels);
      // Hands out the held samples in pieces of the size asked for: 10000 mono frames requested
      // 4096 at a time come as 4096, 4096, 1808 and then 0, which ends the file.
      n = static_cast<int64_t>(std::min(static_cast<size_t>(frames), (held.size() - held_next) / per));
      std::copy_n(held.begin() + static_cast<long>(held_next), static_cast<size_t>(n) * per, buffer);
      held_next += static_cast<size_t>(n) * per;
    } else {
      n = mixed(buffer, frames);
    }
    if (n <= 0) return 0;
    const size_t count = static_cast<size_t>(n) * static_cast<size_t>(shape.channels);
    shaper.GainAndDither(buffer, count);
    // Clipping and peak are measured after gain and dither, so the messages below describe the
    // samples handed to the writer. written counts frames at the output rate, which is why the
    // summary divides it by rate.
    clips.Add(buffer, count);
    written += n;
    return n;
  };
  if (to_stdout) {
    // The writer needs a seekable descriptor and standard output may be a pipe, so the file is
    // finished in a temporary file first. A render that fails on the way therefore sends no audio
    // to standard output.
    TempFile temp(session.cache_folder(), ".quenra-stdout-");
    WriteAudioToFd(temp.fd(), "standard output", rate, format, shaped, shape.channels);
    CopyToStandardOutput(temp.fd());
  } else {
    WriteStereoStream(o.output, rate, format, shaped, shape.channels);
  }
  bar.Finish();
  if (o.analysis.quiet) return;
  // Float formats can hold values beyond full scale, so the warning is limited to integer ones.
  if (clipping && clips.clipped > 0) {
    std::fprintf(stderr,
                 "quenra: warning: clipped %lld samples (peak %s); --normalize sets the peak to %.0f dBFS, "
                 "or lower --gain, or write --bits float\n",
                 static_cast<long long>(clips.clipped), Decibels(clips.peak).c_str(), kNormalizePeakDb);
  }
  if (terminal && !to_stdout) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "quenra: wrote %s: %d channel%s, %s, %d Hz, %s, peak %s, in %.1f s\n", o.output.c_str(),
                 shape.channels, shape.channels == 1 ? "" : "s", SampleFormatName(format).c_str(), rate,
                 Seconds(static_cast<double>(written) / rate).c_str(), Decibels(clips.peak).c_str(), elapsed);
  }
}

// With the folder "out" and the pattern "{stem}-up.wav", take1.wav becomes take1-up.wav inside
// out. A separator is added when the folder does not end in one.
std::string BatchOutputName(const std::string& input, const BatchOptions& batch) {
  std::string name = batch.name_pattern;
  const std::string stem = StemOf(input);
  for (size_t at; (at = name.find("{stem}")) != std::string::npos;) name.replace(at, 6, stem);
  std::string folder = batch.folder;
  if (folder.empty() || std::strchr(kPathSeparators, folder.back()) == nullptr) folder += kPathSeparator;
  return folder + name;
}

// All names are checked before the first render starts. After that a failing recording is reported
// and counted while the others go on; the return value is the number of failures.
int RunRenderBatch(const RenderOptions& render, const BatchOptions& batch) {
  // As cp and mv take them: several inputs go into a folder that exists or is named as one,
  // never into a new folder called out.wav.
  const std::string& folder = batch.folder;
  struct stat st;
  const bool named_as_folder = !folder.empty() && std::strchr(kPathSeparators, folder.back()) != nullptr;
  if (!named_as_folder && !(stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    throw CliError("-o " + folder + ": several inputs are rendered into a folder; name one that exists, or end it with " +
                   kPathSeparator + " to create it");
  }
  if (batch.name_pattern.find_first_of(kPathSeparators) != std::string::npos) {
    throw CliError("--name: a file name pattern, without folders, e.g. '{stem}-up.wav'");
  }
  if (batch.inputs.size() > 1 && batch.name_pattern.find("{stem}") == std::string::npos) {
    throw CliError("--name: with several inputs the pattern needs {stem}, or every output gets the same name");
  }
  if (!MakeDirectories(batch.folder) || !IsWritableDirectory(batch.folder)) {
    throw CliError("output folder " + batch.folder + " cannot be written");
  }
  std::vector<std::pair<std::string, std::string>> work;
  std::set<std::string> outputs;
  for (const auto& input : batch.inputs) {
    if (input == "-") throw CliError("standard input cannot be one of several inputs");
    const std::string output = BatchOutputName(input, batch);
    // Only the stem of an input goes into the name, so a/take.wav and b/take.wav would collide,
    // and the later render would replace the earlier one. insert reports the repeat through its
    // second member.
    if (!outputs.insert(output).second) {
      throw CliError("two inputs would both be rendered to " + output + "; rename one or change --name");
    }
    work.emplace_back(input, output);
  }
  int failures = 0;
  // Works on a copy of the shared options and turns exceptions into a result of 1, so one bad
  // recording does not end the batch. In a child process that result becomes the exit code.
  auto run_one = [&](const std::pair<std::string, std::string>& job, bool bars) {
    RenderOptions one = render;
    one.input = job.first;
    one.output = job.second;
    one.analysis.bars = bars;
    try {
      RunRender(one);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quenra: error: %s: %s\n", job.first.c_str(), e.what());
      return 1;
    }
  };
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. More jobs
  // than recordings would be idle, so the count is capped.
  int jobs = batch.jobs > 0 ? batch.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  jobs = std::min<int>(jobs, static_cast<int>(work.size()));
#if defined(_WIN32)
  // No fork on Windows: one after the other, each opening the engine afresh.
  for (const auto& job : work) failures += run_one(job, jobs <= 1);
#else
  // One process per recording (the engine analyses one recording at a time per process).
  std::map<pid_t, size_t> running;
  size_t next = 0;
  // A child inherits a copy of the stdio buffers, and text still waiting in them would be printed
  // twice.
  std::fflush(stdout);
  std::fflush(stderr);
  // Fills the free slots, then waits for one child to end. With five recordings and two jobs, the
  // third starts when either of the first two ends. The second half of the condition keeps waiting
  // for the last children after all work has been handed out.
  while (next < work.size() || !running.empty()) {
    while (next < work.size() && static_cast<int>(running.size()) < jobs) {
      const pid_t child = StartChild();
      if (child < 0) throw CliError(std::string("cannot start a render: ") + std::strerror(errno));
      if (child == 0) {
        // Bars are drawn only when one render runs at a time, since several would overwrite each
        // other on the same terminal.
        const int code = run_one(work[next], jobs == 1);
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips the exit handlers and static destructors the child inherited from the
        // parent, and with them the stdio flush, which is why both streams are flushed by hand
        // just before.
        _exit(code);
      }
      running[child] = next++;
    }
    int status = 0;
    const pid_t ended = WaitForChild(-1, &status);
    if (ended < 0) throw CliError(std::string("lost a render: ") + std::strerror(errno));
    const auto it = running.find(ended);
    if (it == running.end()) continue;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failures;
      // A child that exited with a failure has already printed its own message in run_one; one
      // killed by a signal could not, so the parent names the recording.
      if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "quenra: error: %s: stopped by signal %d\n", work[it->second].first.c_str(),
                     WTERMSIG(status));
      }
    }
    running.erase(it);
  }
#endif
  if (!render.analysis.quiet && work.size() > 1) {
    std::fprintf(stderr, "quenra: rendered %zu of %zu recordings into %s\n", work.size() - static_cast<size_t>(failures),
                 work.size(), batch.folder.c_str());
  }
  return failures;
}

// Opening the session runs the analysis or reuses the cached one; the rest reads the results and
// prints them as JSON or text.
void RunAnalyze(const AnalyzeOptions& o) {
  EngineSession session(o.input, o.analysis);
  const FrameTrack track = session.ReadTrack();
  std::vector<double> voiced;
  for (double f : track.f0) {
    if (f > 0.0) voiced.push_back(f);
  }
  double median = 0.0;
  if (!voiced.empty()) {
    // nth_element puts the middle value in place without a full sort. For an even count this takes
    // the upper of the two middle values: 100, 110, 120 and 130 Hz give 120. The vector is left
    // reordered, and only its size is used afterwards.
    std::nth_element(voiced.begin(), voiced.begin() + static_cast<long>(voiced.size() / 2), voiced.end());
    median = voiced[voiced.size() / 2];
  }
  const auto files = session.CacheFiles();
  if (o.json) {
    nlohmann::ordered_json doc;
    doc["input"] = session.input_path();
    if (session.converted()) doc["converted"] = session.engine_input_path();
    doc["sample_rate"] = session.sample_rate();
    doc["samples"] = session.sample_count();
    doc["seconds"] = static_cast<double>(session.sample_count()) / session.sample_rate();
    doc["channels"] = session.input_channels();
    doc["frames"] = session.frame_count();
    doc["frame_period_ms"] = 5.0;
    doc["fft_size"] = track.fft_size;
    doc["f0_source"] = F0SourceName(o.analysis.f0_source);
    doc["voiced_frames"] = voiced.size();
    doc["median_f0"] = median;
    doc["analysed"] = session.analysed();
    doc["cache_files"] = files;
    doc["cache_bytes"] = session.CacheBytes();
    std::cout << doc.dump(1) << "\n";
    return;
  }
  std::printf("input:     %s\n", session.input_path().c_str());
  if (session.converted()) std::printf("converted: %s\n", session.engine_input_path().c_str());
  std::printf("audio:     %d Hz, %lld samples, %.3f s\n", session.sample_rate(),
              static_cast<long long>(session.sample_count()),
              static_cast<double>(session.sample_count()) / session.sample_rate());
  std::printf("frames:    %d of 5 ms, FFT size %d\n", session.frame_count(), track.fft_size);
  std::printf("f0 from:   %s\n", F0SourceName(o.analysis.f0_source));
  if (!voiced.empty()) {
    std::printf("voiced:    %zu frames, median F0 %.1f Hz\n", voiced.size(), median);
  } else {
    std::printf("voiced:    0 frames\n");
  }
  std::printf("analysis:  %s\n", session.analysed() ? "done" : "reused from the cache");
  for (size_t i = 0; i < files.size(); ++i) std::printf("%s%s\n", i == 0 ? "cache:     " : "           ", files[i].c_str());
  std::printf("size:      %s\n", ByteSize(session.CacheBytes()).c_str());
}

// Without the edited option the source track is printed as the analysis found it, whatever the
// edits; with it, the track is replaced by values asked of the edited session.
void RunF0(const F0Options& o) {
  if (o.format != "csv" && o.format != "json") throw CliError("--format: expected csv or json");
  ValidateEdits(o.edits, o.stretch);
  EditedRecording recording(o.input, o.analysis, o.edits, o.stretch);
  EngineSession& session = recording.session;
  FrameTrack& track = recording.track;
  if (o.edited) {
    // The F0 of the edited result, frame by frame on the output's 5 ms grid.
    const int32_t frames = quenra_host::FramesForSamples(session.OutputLength(), session.sample_rate());
    // Stretching changes the number of frames, so the track is resized to the output's length
    // before it is filled.
    track.f0.assign(static_cast<size_t>(frames), 0.0);
    for (int32_t i = 0; i < frames; ++i) {
      const FrameParameters p = session.FrameAt(session.PositionOfFrame(i));
      // Zero stands for unvoiced in both output forms, so negative and non-finite values are
      // folded into it. This also keeps NaN out of the JSON, which has no notation for it.
      track.f0[static_cast<size_t>(i)] = std::isfinite(p.f0) && p.f0 > 0.0 ? p.f0 : 0.0;
    }
  }
  if (o.format == "csv") {
    std::printf("time,f0_hz,voiced\n");
    for (size_t i = 0; i < track.f0.size(); ++i) {
      std::printf("%.3f,%.3f,%d\n", FrameTime(static_cast<int32_t>(i)), track.f0[i], track.f0[i] > 0.0 ? 1 : 0);
    }
    return;
  }
  // One frame per line: readable, and still a single JSON document.
  nlohmann::ordered_json head;
  head["input"] = session.input_path();
  head["sample_rate"] = session.sample_rate();
  head["frame_period_ms"] = 5.0;
  std::string text = head.dump();
  // With its closing brace removed, the header object stays open for the "frames" array, which is
  // printed line by line; the final "]}" closes both. Commas follow all frames but the last, as
  // JSON requires.
  text.pop_back();  // the closing brace
  std::printf("%s,\"frames\":[\n", text.c_str());
  for (size_t i = 0; i < track.f0.size(); ++i) {
    nlohmann::ordered_json f;
    // Rounding to whole milliseconds keeps binary residue out of the text, so 0.015 is not printed
    // with a long tail of digits.
    f["time"] = std::round(FrameTime(static_cast<int32_t>(i)) * 1000.0) / 1000.0;
    f["f0"] = track.f0[i];
    f["voiced"] = track.f0[i] > 0.0;
    std::printf(" %s%s\n", f.dump().c_str(), i + 1 < track.f0.size() ? "," : "");
  }
  std::printf("]}\n");
}

void RunFrame(const FrameOptions& o) {
  ValidateEdits(o.edits, o.stretch);
  // The negated comparison rejects NaN as well as negative times, and isfinite rejects infinity,
  // before the value is converted to an integer position.
  if (!(o.at_seconds >= 0.0) || !std::isfinite(o.at_seconds)) throw CliError("--at: expected a time in seconds from 0");
  EditedRecording recording(o.input, o.analysis, o.edits, o.stretch);
  EngineSession& session = recording.session;
  const double duration = static_cast<double>(session.OutputLength()) / session.sample_rate();
  if (o.at_seconds >= duration) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.3f", duration);
    throw CliError("--at: the output is only " + std::string(text) + " s long");
  }
  const int32_t position = static_cast<int32_t>(o.at_seconds * session.sample_rate());
  // The position is counted in the output and the frame number in the source, so the stretch is
  // divided out. With a stretch of 2 at 44100 Hz, 2.0 s is position 88200, source position 44100,
  // frame 200. The engine itself is asked by output position.
  const double source = o.stretch == 1.0 ? position : position / o.stretch;
  const int32_t frame = FrameOfSource(source, session.sample_rate(), session.frame_count());
  const FrameParameters p = session.FrameAt(position);
  if (p.fft_size <= 0 || p.spectrum == nullptr || p.aperiodicity == nullptr) {
    throw CliError("the engine returned no parameters for this frame");
  }
  // The arrays hold one side of the spectrum including both ends: an FFT size of 2048 gives 1025
  // bins.
  const int32_t bins = p.fft_size / 2 + 1;
  const auto peaks = EnvelopePeaks(p.spectrum, p.fft_size, session.sample_rate(), 4);
  struct Band {
    const char* name;
    double lo, hi;
  };
  const Band bands[] = {{"0-1k", 0, 1000}, {"1-2k", 1000, 2000}, {"2-4k", 2000, 4000}, {"4-8k", 4000, 8000}};
  if (o.json || o.full) {
    nlohmann::ordered_json doc;
    doc["time"] = o.at_seconds;
    doc["position"] = position;
    doc["frame"] = frame;
    doc["f0"] = p.f0;
    doc["voiced"] = p.f0 > 0.0;
    doc["fft_size"] = p.fft_size;
    doc["sample_rate"] = session.sample_rate();
    doc["bin_hz"] = static_cast<double>(session.sample_rate()) / p.fft_size;
    auto peak_list = nlohmann::ordered_json::array();
    for (const auto& pk : peaks) peak_list.push_back({{"hz", pk.hz}, {"db", pk.db}});
    doc["envelope_peaks"] = std::move(peak_list);
    nlohmann::ordered_json ap;
    for (const auto& b : bands) {
      const double m = MeanAperiodicity(p.aperiodicity, p.fft_size, session.sample_rate(), b.lo, b.hi);
      if (std::isfinite(m)) ap[b.name] = m;
    }
    doc["mean_aperiodicity"] = std::move(ap);
    doc["aux_factor_1"] = p.aux_factor_1;
    doc["aux_factor_2"] = p.aux_factor_2;
    doc["aux_factor_3"] = p.aux_factor_3;
    if (o.full) {
      doc["spectrum"] = std::vector<double>(p.spectrum, p.spectrum + bins);
      doc["aperiodicity"] = std::vector<double>(p.aperiodicity, p.aperiodicity + bins);
    }
    // The full form is written on a single line, since indenting would put each of the spectrum
    // and aperiodicity values on a line of its own.
    std::cout << doc.dump(o.full ? -1 : 1) << "\n";
    return;
  }
  std::printf("time:           %.3f s (output position %d, source frame %d)\n", o.at_seconds, position, frame);
  if (p.f0 > 0.0) std::printf("f0:             %.2f Hz\n", p.f0);
  else std::printf("f0:             unvoiced\n");
  std::printf("fft size:       %d (%d bins of %.2f Hz)\n", p.fft_size, bins,
              static_cast<double>(session.sample_rate()) / p.fft_size);
  std::printf("envelope peaks:");
  for (const auto& pk : peaks) std::printf(" %.0f Hz (%.1f dB)", pk.hz, pk.db);
  std::printf("%s\n", peaks.empty() ? " none below 5.5 kHz" : "");
  std::printf("aperiodicity:  ");
  for (const auto& b : bands) {
    const double m = MeanAperiodicity(p.aperiodicity, p.fft_size, session.sample_rate(), b.lo, b.hi);
    if (std::isfinite(m)) std::printf(" %s Hz %.3f", b.name, m);
  }
  std::printf("\n");
}

namespace {

// The names of the files quenra keeps for recordings in a cache folder: the four analysis files
// of every base name (the stem, and the stem with the suffix of an F0 source or range), the
// converted copies, and saved standard input.
bool IsCacheFileOf(const std::string& name, const std::string& stem) {
  static const std::regex analysis(
      R"(((?:-lowpass|-notes\d+\+\d+|-tracker-[0-9a-f]{8}|-f0file-[0-9a-f]{8})?)_[0-9a-f]{8}_(f0|sp|ap|st)\.qnra)");
  static const std::regex converted(R"(\.[0-9a-f]{16}\.qwav)");
  if (stem.empty()) {
    static const std::regex any(R"(.+_[0-9a-f]{8}_(f0|sp|ap|st)\.qnra|.+\.[0-9a-f]{16}\.qwav|stdin-[0-9a-f]{16}\.qin)");
    return std::regex_match(name, any);
  }
  // The remainder after the stem must match a pattern completely, because matching files may be
  // deleted. For the stem "take", take_0123abcd_f0.qnra belongs, while take2_0123abcd_f0.qnra
  // leaves "2_0123abcd_f0.qnra" and does not. Comparing the stem as plain text also means that
  // characters special to a regex need no escaping.
  if (name.compare(0, stem.size(), stem) != 0) return false;
  const std::string rest = name.substr(stem.size());
  // Saved standard input is itself a cache file, kept beside its analysis.
  static const std::regex saved_input(R"(stdin-[0-9a-f]{16})");
  // The .qin file is accepted only for a stem of the saved-input form, so a user's own take.qin is
  // not taken for a cache file.
  if (rest == ".qin" && std::regex_match(stem, saved_input)) return true;
  return std::regex_match(rest, analysis) || std::regex_match(rest, converted);
}

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, not an error. Names are collected before
  // the caller removes anything, so deletions do not disturb the directory scan, and sorting
  // replaces readdir's unspecified order.
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) names.push_back(e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

int64_t FileBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

// A file target selects the cache files of its stem, a folder target those of all recordings in
// it. The folder is read again for each target, so when listing, overlapping targets count a file
// twice; when cleaning, it is already gone the second time.
void RunCache(const CacheOptions& o) {
  int64_t total = 0;
  size_t count = 0;
  for (const auto& target : o.targets) {
    struct stat st;
    if (stat(target.c_str(), &st) != 0) throw CliError("cannot read " + target + ": " + std::strerror(errno));
    const bool folder_target = S_ISDIR(st.st_mode);
    const std::string canonical = CanonicalPath(target);
    const std::string folder = !o.cache_dir.empty() ? o.cache_dir : folder_target ? canonical : DirectoryOf(canonical);
    const std::string stem = folder_target ? std::string() : StemOf(canonical);
    for (const auto& name : ListFolder(folder)) {
      if (!IsCacheFileOf(name, stem)) continue;
      std::string path = folder;
      if (std::strchr(kPathSeparators, path.back()) == nullptr) path += kPathSeparator;
      path += name;
      // The size has to be read before the file is removed; afterwards FileBytes would return 0.
      const int64_t bytes = FileBytes(path);
      if (o.clean) {
        // The first failure ends the command, and files removed up to then stay removed.
        if (unlink(path.c_str()) != 0) throw CliError("cannot remove " + path + ": " + std::strerror(errno));
        std::printf("removed  %10s  %s\n", ByteSize(bytes).c_str(), path.c_str());
      } else {
        std::printf("%10s  %s\n", ByteSize(bytes).c_str(), path.c_str());
      }
      total += bytes;
      ++count;
    }
  }
  std::printf("%s%zu file%s, %s\n", o.clean ? "removed " : "", count, count == 1 ? "" : "s", ByteSize(total).c_str());
}

}  // namespace quenra_cli
