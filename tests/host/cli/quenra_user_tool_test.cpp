// quenra as a user's tool: values checked against their ranges, nothing left behind after a
// signal, clipping reported, resampling, truncated inputs, outputs checked before the analysis,
// the pitch tracker as the F0 source and --f0-file, and the commands and options around them
// (several inputs, standard input and output, time selections, the cache command, the manual).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/cli/cli_test_support.h"

namespace {

using quenra_test::AutocorrelationF0;
using quenra_test::ReadAudioFile;
using quenra_test::ReadFile;
using quenra_test::RunQuenra;
using quenra_test::RunResult;
using quenra_test::TempDir;

// Each test starts from one synthetic voice, input_, and checks both the output and what ends up
// in cache_. Tests that start the binary through RunQuenra or posix_spawn must pass --cache cache_
// themselves, or CacheFiles would look in a folder the run never used.
class QuenraUserTool : public quenra_test::QuenraRun {
 protected:
  static void ExpectError(const RunResult& r, const std::string& fragment, int exit_code = 1) {
    ExpectOneErrorLine(r, fragment, exit_code);
  }
  // The voiced F0 values of `quenra f0 ... --format json` between 0.1 s and 0.9 s, sorted.
  std::vector<double> VoicedF0(std::vector<std::string> args) {
    // args is a copy, so the caller's list is untouched; the command goes in front and callers
    // pass only the input and its options.
    args.insert(args.begin(), "f0");
    args.push_back("--format");
    args.push_back("json");
    const RunResult r = RunCached(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<double> values;
    // EXPECT_EQ does not leave the function, and parsing the output of a failed run could throw.
    // The empty list makes the caller's own size or median check fail instead.
    if (r.exit_code != 0) return values;
    const auto doc = nlohmann::json::parse(r.out);
    for (const auto& f : doc["frames"]) {
      const double t = f["time"];
      // Skipping 0.1 s at each end keeps the onset and the release out of the comparison. Of the
      // 200 frames in the one-second voice about 160 remain, which is why callers ask for more
      // than 140: a few unvoiced frames are allowed, a mostly unvoiced track is not.
      if (f["voiced"].get<bool>() && t > 0.1 && t < 0.9) values.push_back(f["f0"]);
    }
    // Callers depend on the order: front() and back() are the extremes, so checking those two
    // bounds every value, and Median reads the middle.
    std::sort(values.begin(), values.end());
    return values;
  }
  // Needs sorted input. With an even count it takes the upper of the two middle values: of four
  // values, the one at index 2. An empty list gives 0, which misses any real F0, instead of an
  // index out of range.
  static double Median(const std::vector<double>& v) { return v.empty() ? 0.0 : v[v.size() / 2]; }
  // Counts analysis files alone, not converted copies or saved input. One analysis makes four of
  // them, so the tests read 4 as one analysis and 8 as two kept side by side.
  std::vector<std::string> CacheFiles() { return quenra_test::FilesEndingWith(cache_, ".qnra"); }
};

// Every numeric option, curve value and edit-file value is a finite number inside its stated
// range, or an error naming it; none of these reaches the engine.
TEST_F(QuenraUserTool, ValuesOutsideTheirRangesAreErrorsNamingThem) {
  const std::string out = dir_ / "out.wav";
  // Writes a file and returns its path, so a case can create its input inside the table. The
  // temporary stream closes at the end of its statement, so the text is on disk before any command
  // runs.
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  };
  struct Case {
    std::vector<std::string> args;
    const char* fragment;
  };
  // Curve and JSON errors must give the place as well: in p.txt the bad value is on the second
  // line, hence "p.txt:2". In the q.txt case both values are allowed alone, but 4000 cents plus
  // 1200 from the curve makes 5200, beyond the limit of 4800, so the sum has to be checked too.
  const std::vector<Case> cases = {
      {{"render", input_, "-o", out, "--gain", "nan"}, "--gain: expected a number, got 'nan'"},
      {{"render", input_, "-o", out, "--pitch", "nan"}, "--pitch: expected a number, got 'nan'"},
      {{"render", input_, "-o", out, "--pitch", "abc"}, "--pitch: expected a number, got 'abc'"},
      {{"frame", input_, "--at", "0.5", "--pitch", "nan"}, "--pitch: expected a number"},
      {{"frame", input_, "--at", "inf"}, "--at: expected a number"},
      {{"render", input_, "-o", out, "--pitch", "5000"}, "--pitch: expected cents from -4800 to 4800"},
      {{"render", input_, "-o", out, "--breath", "99999"}, "--breath: expected ten-thousandths"},
      {{"render", input_, "-o", out, "--breath", "1.5"}, "--breath: expected a whole number"},
      {{"render", input_, "-o", out, "--formant", "1e9"}, "--formant: expected cents"},
      {{"render", input_, "-o", out, "--pan", "nan"}, "--pan"},
      {{"render", input_, "-o", out, "--stretch", "inf"}, "--stretch"},
      {{"render", input_, "-o", out, "--rate", "10"}, "--rate: expected a rate in Hz from 1000 to 768000"},
      {{"render", input_, "-o", out, "--jobs", "0"}, "--jobs"},
      {{"render", input_, "-o", out, "--from", "-1"}, "--from"},
      {{"render", input_, "-o", out, "--pitch-curve", file("p.txt", "0 0\n1 100000\n")}, "p.txt:2: expected cents"},
      {{"render", input_, "-o", out, "--pitch-curve", file("b.txt", "0 0\n1 100\n0.5 0\n")}, "b.txt:3: the time goes back"},
      {{"render", input_, "-o", out, "--level-curve", file("l.txt", "0 100000\n")}, "l.txt:1: expected decibels"},
      {{"render", input_, "-o", out, "--pitch", "4000", "--pitch-curve", file("q.txt", "0 1200\n")}, "pitch shift"},
      {{"render", input_, "-o", out, "--edits", file("e1.json", R"({"default":{"pitch_shift":99999}})")},
       "default.pitch_shift: expected cents"},
      {{"render", input_, "-o", out, "--edits", file("e2.json", R"({"default":{"target_pitch":1e9}})")},
       "target_pitch: expected absolute cents"},
      {{"render", input_, "-o", out, "--edits", file("e3.json", R"({"frames":[{"start":0,"end":99,"gain":2}]})")},
       "end: 99 s is after the end of the item (1.000 s)"},
      {{"render", input_, "-o", out, "--edits", file("e4.json", R"({"frames":[{"frame":10.5,"gain":2}]})")},
       "frame: expected a whole number"},
      {{"render", input_, "-o", out, "--edits", file("e5.json", "{\"frames\": [}")}, "not valid JSON at line 1"},
  };
  for (const Case& c : cases) {
    // Each case ends with the option at fault and its value, so the last two arguments identify it
    // in a failure message.
    SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
    ExpectError(RunCached(c.args), c.fragment);
  }
  // One look after the loop covers every case, because an analysis started by any of them would
  // have left its files here.
  EXPECT_TRUE(CacheFiles().empty());
  EXPECT_FALSE(quenra_test::FileExistsForTest(out));
}

// Two exit codes are told apart here: 1 when the command line parses but a path cannot be used, 2
// when the parser itself rejects it.
TEST_F(QuenraUserTool, SyntaxAndPathMistakesSayWhatIsWrong) {
  ExpectError(Run({"render", input_, "-o", dir_.path()}), "is a directory");
  // Fault 8: a folder that cannot take the output is found before the analysis.
  ExpectError(RunCached({"render", input_, "-o", dir_ / "no/such/folder/out.wav"}), "does not exist or is not writable");
  // This is what shows the order: a folder checked only after the analysis would give the same
  // message but leave cache files.
  EXPECT_TRUE(CacheFiles().empty());
  // Errors of the parser itself keep quenra's form and exit code 2.
  ExpectError(Run({"render", input_}), "--output", 2);
  // The option stands last, so there is no value for it to take.
  ExpectError(Run({"render", input_, "-o", dir_ / "o.wav", "--pitch"}), "--pitch", 2);
}

// Fault 3: SIGINT or SIGTERM in the middle of a render removes the temporary output.
TEST_F(QuenraUserTool, ASignalDuringARenderLeavesNoTemporaryFile) {
  QUENRA_REQUIRE_ENGINE();
  // The analysis is made beforehand, in the cache the spawned renders use, so the wait below is
  // for the render and not for an analysis.
  ASSERT_EQ(RunCached({"analyze", input_}).exit_code, 0);
  const std::string out_dir = dir_ / "out";
  ASSERT_EQ(mkdir(out_dir.c_str(), 0755), 0);
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    // A long output (100 times the recording), so that the render is still running when the
    // signal comes.
    std::vector<std::string> args{QUENRA_BINARY_PATH, "render", input_, "-o", out_dir + "/long.wav", "--stretch", "100",
                                  "--cache", cache_};
    // The pointers refer to the strings in args, so args must not change until the spawn is done.
    // posix_spawn needs the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Spawned directly because the test needs the process id while the command is still running,
    // not its result after it has ended.
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    bool seen = false;
    // Waits up to about 10 s (2000 times 5 ms) and stops at the first sight of the temporary file.
    // A signal sent earlier would find nothing to remove, and the last check would pass without
    // proving anything.
    for (int i = 0; i < 2000 && !seen; ++i) {
      // The empty suffix lists every name in the folder; the marker inside the name picks out the
      // temporary output.
      for (const auto& f : quenra_test::FilesEndingWith(out_dir, "")) seen = seen || f.find(".quenra-out-") != std::string::npos;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Not an ASSERT: leaving the test here would leave the child running and never waited for.
    EXPECT_TRUE(seen) << "no temporary output appeared";
    kill(pid, signal_number);
    int status = 0;
    // The folder may be inspected only once the process has ended, since until then it could still
    // be removing its file.
    waitpid(pid, &status, 0);
    // The process must die of the signal itself, so that a calling shell or script sees the
    // interruption. A program that removed its file and then exited with a code would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    for (const auto& f : quenra_test::FilesEndingWith(out_dir, "")) {
      EXPECT_EQ(f.find(".quenra-out-"), std::string::npos) << f;
    }
  }
}

// Fault 4: samples beyond full scale are counted and reported; --normalize sets the peak; float
// output keeps them.
TEST_F(QuenraUserTool, ClippingIsReportedAndCanBeAvoided) {
  QUENRA_REQUIRE_ENGINE();
  // 12 dB multiplies the samples by about 4, so whatever lay above a quarter of full scale is now
  // beyond it.
  const RunResult loud = RunCached({"render", input_, "-o", dir_ / "loud.wav", "--gain", "12"});
  ASSERT_EQ(loud.exit_code, 0) << loud.err;
  EXPECT_NE(loud.err.find("quenra: warning: clipped "), std::string::npos) << loud.err;
  EXPECT_NE(loud.err.find("dBFS"), std::string::npos) << loud.err;
  // Same gain as before: the peak must be brought down before samples are converted, or the
  // warning would still appear.
  const RunResult normal = RunCached({"render", input_, "-o", dir_ / "norm.wav", "--gain", "12", "--normalize"});
  ASSERT_EQ(normal.exit_code, 0) << normal.err;
  EXPECT_EQ(normal.err.find("clipped"), std::string::npos) << normal.err;
  double peak = 0.0;
  for (double v : ReadAudioFile(dir_ / "norm.wav").samples) peak = std::max(peak, std::fabs(v));
  // -1 dBFS is a peak of about 0.891 of full scale. The tolerance of 0.05 dB is roughly half a
  // percent.
  EXPECT_NEAR(20.0 * std::log10(peak), -1.0, 0.05);
  const RunResult floating = RunCached({"render", input_, "-o", dir_ / "float.wav", "--gain", "12", "--bits", "float"});
  ASSERT_EQ(floating.exit_code, 0) << floating.err;
  EXPECT_EQ(floating.err.find("clipped"), std::string::npos) << floating.err;
  double float_peak = 0.0;
  for (double v : ReadAudioFile(dir_ / "float.wav").samples) float_peak = std::max(float_peak, std::fabs(v));
  // Beyond 1.0 is what an integer format cannot hold, so this shows the samples were stored as
  // they were and not merely clipped without a warning.
  EXPECT_GT(float_peak, 1.0);
  // -q silences the warning.
  const RunResult quiet = RunCached({"render", input_, "-o", dir_ / "loud.wav", "--gain", "12", "-q"});
  EXPECT_EQ(quiet.exit_code, 0);
  // The whole stream has to be empty, so any other note would fail the test as well.
  EXPECT_EQ(quiet.err, "");
}

// Fault 6: --rate resamples; Opus output at a rate it does not take is resampled by itself.
TEST_F(QuenraUserTool, RateResamplesAndOpusGetsARateItTakes) {
  QUENRA_REQUIRE_ENGINE();
  const RunResult r = RunCached({"render", input_, "-o", dir_ / "r.wav", "--rate", "22050"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto audio = ReadAudioFile(dir_ / "r.wav");
  EXPECT_EQ(audio.sample_rate, 22050);
  // The voice lasts one second, so the new rate is also the new frame count. Had only the rate in
  // the header changed, 16000 frames would remain and the voice would sound about 1.38 times
  // higher, which the F0 check below would catch.
  EXPECT_EQ(audio.frames(), 22050);
  const auto x = audio.Channel(0);
  EXPECT_NEAR(AutocorrelationF0(x, 22050 * 3 / 10, 22050 * 7 / 10, 22050), kF0, kF0 * 0.05);
  const std::string odd = dir_ / "odd.wav";
  // Opus takes 8000, 12000, 16000, 24000 and 48000 Hz. 22050 is none of these, and the next one up
  // is 24000, the rate named in the note.
  ASSERT_TRUE(quenra_test::WriteAudio(odd, quenra_test::SynthVoice(147.0, 0.6, 22050), 22050));
  const RunResult opus = RunCached({"render", odd, "-o", dir_ / "o.opus"});
  ASSERT_EQ(opus.exit_code, 0) << opus.err;
  EXPECT_NE(opus.err.find("resampling 22050 Hz to 24000 Hz"), std::string::npos) << opus.err;
  EXPECT_GT(ReadAudioFile(dir_ / "o.opus").frames(), 0);
  // A rate the user asked for is refused, not replaced: automatic resampling applies only when no
  // rate was given.
  ExpectError(RunCached({"render", odd, "-o", dir_ / "p.opus", "--rate", "44100"}), "Opus takes");
}

// Fault 7: a WAV whose header promises more samples than it holds renders with a warning.
TEST_F(QuenraUserTool, ATruncatedWavIsRenderedWithAWarning) {
  QUENRA_REQUIRE_ENGINE();
  const std::string cut = dir_ / "cut.wav";
  const std::string bytes = ReadFile(input_);
  // 44 bytes of header and 4000 samples of 2 bytes each, 8044 bytes in all. The cut falls between
  // two samples and leaves the header still promising 16000.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, 44 + 2 * 4000);
  const RunResult r = RunCached({"render", cut, "-o", dir_ / "o.wav"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("quenra: warning: " + cut + " is truncated: its header promises 16000 samples, it holds 4000"),
            std::string::npos)
      << r.err;
  // The output is as long as the samples present, 0.25 s, and is not padded to the promised
  // length.
  EXPECT_EQ(ReadAudioFile(dir_ / "o.wav").frames(), 4000);
}

// The tracker is the default F0 source: its track reaches the engine as host pitch in whole
// cents, so the F0 the engine returns is the tracked one within half a cent.
TEST_F(QuenraUserTool, TheTrackerIsTheDefaultF0SourceOfF0AndRender) {
  QUENRA_REQUIRE_ENGINE();
  // No estimator is named, so this run shows the default source; its values are also the reference
  // for the edited run further down.
  const auto tracked = VoicedF0({input_});
  ASSERT_GT(tracked.size(), 140u);
  // With the list sorted, this check and the next hold every voiced frame within 1% of the true
  // pitch, not just the average.
  EXPECT_NEAR(tracked.front(), kF0, kF0 * 0.01);
  EXPECT_NEAR(tracked.back(), kF0, kF0 * 0.01);
  ASSERT_EQ(CacheFiles().size(), 4u);
  EXPECT_NE(CacheFiles()[0].find("/voice-tracker-"), std::string::npos) << CacheFiles()[0];
  // The engine's estimators keep their own analyses.
  EXPECT_NEAR(Median(VoicedF0({input_, "--estimator", "bandpass"})), kF0, kF0 * 0.05);
  // Four more files beside the first four: the second source has not overwritten the tracker's
  // analysis.
  EXPECT_EQ(CacheFiles().size(), 8u);
  const RunResult r = RunCached({"render", input_, "-o", dir_ / "up.wav", "--pitch", "700"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto up = ReadAudioFile(dir_ / "up.wav").Channel(0);
  // 700 cents is a factor of about 1.498, a fifth up.
  const double want = kF0 * std::pow(2.0, 700.0 / 1200.0);
  EXPECT_NEAR(AutocorrelationF0(up, kRate * 2 / 10, kRate * 8 / 10, kRate), want, want * 0.03);
  // The F0 of the edited result, through SynthesizeW.
  EXPECT_NEAR(Median(VoicedF0({input_, "--pitch", "1200"})), 2 * Median(tracked), 1e-6 * kF0);
  const auto stretched = RunCached({"f0", input_, "--stretch", "2"});
  ASSERT_EQ(stretched.exit_code, 0);
  // One header line and 400 rows: stretching by 2 doubles the 200 frames of the recording.
  EXPECT_EQ(std::count(stretched.out.begin(), stretched.out.end(), '\n'), 1 + 400);
}

// --f0-file takes a track as `quenra f0` writes it, e.g. after correcting it by hand.
TEST_F(QuenraUserTool, AnF0FileIsTheF0OfTheAnalysis) {
  QUENRA_REQUIRE_ENGINE();
  const RunResult csv = RunCached({"f0", input_});
  ASSERT_EQ(csv.exit_code, 0) << csv.err;
  // Every voiced frame moved to 200 Hz.
  std::istringstream lines(csv.out);
  std::string line, edited;
  // The header line is kept as it is, because the parsing below expects three numbers in each
  // line.
  std::getline(lines, line);
  edited = line + "\n";
  while (std::getline(lines, line)) {
    double t = 0, f = 0;
    int v = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%d", &t, &f, &v), 3);
    char row[64];
    // Unvoiced rows keep F0 0 and flag 0, since only voiced ones may carry a pitch. Three decimals
    // are enough for the 5 ms frame step, so the times stay distinct and increasing.
    std::snprintf(row, sizeof(row), "%.3f,%.3f,%d\n", t, v ? 200.0 : 0.0, v);
    edited += row;
  }
  const std::string track = dir_ / "track.csv";
  std::ofstream(track) << edited;
  const auto values = VoicedF0({input_, "--f0-file", track});
  ASSERT_GT(values.size(), 140u);
  EXPECT_NEAR(values.front(), 200.0, 200.0 * 0.0003);  // whole cents: at most half a cent off
  // Half a cent is a factor of 2^(0.5/1200), about 1.00029, which just fits the allowed 0.0003; an
  // error of a whole cent would not.
  EXPECT_NEAR(values.back(), 200.0, 200.0 * 0.0003);
  EXPECT_EQ(CacheFiles().size(), 8u);  // its own analysis beside the tracker's
  struct Bad {
    const char* text;
    const char* fragment;
  };
  for (const Bad& b : {Bad{"time,f0_hz,voiced\n0,100,1\n0.005,nan,1\n", "bad.csv:3: expected three numbers"},
                       Bad{"0,100,1\n0.005,-100,1\n", "bad.csv:2: negative value"},
                       Bad{"0,100,1\n0,100,1\n", "bad.csv:2: the time does not increase"},
                       Bad{"0,100,2\n", "bad.csv:1: voiced must be 0 or 1"},
                       Bad{"0,100\n", "bad.csv:1: expected"},
                       Bad{"0,0,1\n", "bad.csv:1: a voiced F0 must lie"},
                       Bad{"time,f0_hz,voiced\n", "no rows"}}) {
    std::ofstream(dir_ / "bad.csv") << b.text;
    ExpectError(RunCached({"analyze", input_, "--f0-file", dir_ / "bad.csv"}), b.fragment);
  }
  // The track itself was accepted above, so only its combination with an estimator can be the
  // reason.
  ExpectError(RunCached({"analyze", input_, "--f0-file", track, "--estimator", "lowpass"}), "two F0 sources");
}

TEST_F(QuenraUserTool, SeveralInputsRenderIntoAFolderInParallel) {
  QUENRA_REQUIRE_ENGINE();
  const std::string second = dir_ / "other.wav";
  ASSERT_TRUE(quenra_test::WriteAudio(second, quenra_test::SynthVoice(200.0, 0.5, kRate), kRate));
  // The test never creates this folder, so the command has to.
  const std::string out = dir_ / "out/";
  const RunResult r =
      RunCached({"render", input_, second, "-o", out, "--name", "{stem}-up.wav", "--pitch", "1200", "--jobs", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("rendered 2 of 2 recordings"), std::string::npos) << r.err;
  // {stem} is the input's file name without its extension: voice.wav becomes voice-up.wav.
  const auto a = ReadAudioFile(out + "voice-up.wav").Channel(0);
  const auto b = ReadAudioFile(out + "other-up.wav").Channel(0);
  EXPECT_NEAR(AutocorrelationF0(a, kRate * 3 / 10, kRate * 7 / 10, kRate), 2 * kF0, 2 * kF0 * 0.05);
  // This recording lasts only 0.5 s, so its window is 0.1 s to 0.4 s; an octave above 200 Hz is
  // 400 Hz.
  EXPECT_NEAR(AutocorrelationF0(b, kRate / 10, kRate * 4 / 10, kRate), 400.0, 400.0 * 0.05);
  // One failing input fails the call and names the input; the others are still rendered.
  const RunResult mixed = RunCached({"render", input_, dir_ / "missing.wav", "-o", dir_ / "out2/"});
  EXPECT_EQ(mixed.exit_code, 1);
  EXPECT_NE(mixed.err.find("quenra: error: " + (dir_ / "missing.wav")), std::string::npos) << mixed.err;
  EXPECT_EQ(ReadAudioFile(dir_ / "out2/voice.wav").frames(), kRate);
  // A name without {stem} would send both recordings to the same file, so it is refused.
  ExpectError(RunCached({"render", input_, second, "-o", out, "--name", "same.wav"}), "{stem}");
}

TEST_F(QuenraUserTool, StandardInputAndOutputAndATimeSelection) {
  QUENRA_REQUIRE_ENGINE();
  const RunResult piped =
      RunQuenra({"render", "-", "-o", "-", "--cache", cache_, "--pitch", "1200"}, dir_.path(), {}, input_);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  const std::string out = dir_ / "piped.wav";
  // Standard output must hold the audio and nothing else; a note printed there would end up inside
  // this file.
  std::ofstream(out, std::ios::binary) << piped.out;
  const auto audio = ReadAudioFile(out);
  EXPECT_EQ(audio.frames(), kRate);
  EXPECT_NEAR(AutocorrelationF0(audio.Channel(0), kRate * 3 / 10, kRate * 7 / 10, kRate), 2 * kF0, 2 * kF0 * 0.05);
  // With "-" as output there is no file extension to tell the format, so --type names it.
  const RunResult flac = RunQuenra({"render", "-", "-o", "-", "--type", "flac", "--cache", cache_}, dir_.path(), {}, input_);
  ASSERT_EQ(flac.exit_code, 0) << flac.err;
  // Position 0 means the output begins with the marker that opens every native FLAC stream.
  EXPECT_EQ(flac.out.rfind("fLaC", 0), 0u);

  const RunResult part = RunCached({"render", input_, "-o", dir_ / "part.wav", "--from", "0.25", "--to", "0.75"});
  ASSERT_EQ(part.exit_code, 0) << part.err;
  // 0.75 s minus 0.25 s is half a second, 8000 frames at 16000 Hz.
  EXPECT_EQ(ReadAudioFile(dir_ / "part.wav").frames(), kRate / 2);
  ExpectError(RunCached({"render", input_, "-o", dir_ / "p.wav", "--from", "0.5", "--to", "0.25"}), "--to");
  // An end beyond the recording is an error, not silently cut back to its length.
  ExpectError(RunCached({"render", input_, "-o", dir_ / "p.wav", "--to", "3"}), "only 1.000 s long");
}

TEST_F(QuenraUserTool, AnalyzeJsonAndTheCacheCommand) {
  QUENRA_REQUIRE_ENGINE();
  const RunResult r = RunCached({"analyze", input_, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["sample_rate"], kRate);
  // One second in frames of 5 ms.
  EXPECT_EQ(doc["frames"], 200);
  EXPECT_EQ(doc["f0_source"], "tracker");
  EXPECT_EQ(doc["analysed"], true);
  EXPECT_NEAR(doc["median_f0"].get<double>(), kF0, 2.0);
  ASSERT_EQ(doc["cache_files"].size(), 4u);
  // The size rule: about 2 x 8 x (fft_size / 2 + 1) bytes per frame.
  const double per_frame = doc["cache_bytes"].get<double>() / 200.0;
  // Compared as a ratio, so the 5% holds for whatever size the engine picks. As an example, an
  // fft_size of 1024 would give 16 x 513 = 8208 bytes per frame, about 1.6 MB for 200 frames.
  EXPECT_NEAR(per_frame / (16.0 * (doc["fft_size"].get<int>() / 2 + 1)), 1.0, 0.05);

  // The command accepts a recording, for which it finds the analyses, or a cache folder; both ways
  // must find the same four files.
  const RunResult list = RunQuenra({"cache", input_, "--cache", cache_}, dir_.path());
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("4 files"), std::string::npos) << list.out;
  const RunResult folder = RunQuenra({"cache", cache_}, dir_.path());
  EXPECT_NE(folder.out.find("4 files"), std::string::npos) << folder.out;
  const RunResult clean = RunQuenra({"cache", input_, "--cache", cache_, "--clean"}, dir_.path());
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_TRUE(CacheFiles().empty());
  // --clean is given the path of the recording itself, so the test makes sure that only its
  // analyses go.
  EXPECT_TRUE(quenra_test::FileExistsForTest(input_));
}

TEST_F(QuenraUserTool, EveryCommandHasExamplesAndTheManualPageSaysTheSame) {
  for (const char* command : {"render", "analyze", "f0", "frame", "cache"}) {
    const RunResult r = Run({command, "--help"});
    EXPECT_EQ(r.exit_code, 0);
    // The first example must be of the command asked about, not a shared text.
    EXPECT_NE(r.out.find("Examples:\n  quenra " + std::string(command)), std::string::npos) << command;
  }
  const RunResult man = Run({"man"});
  ASSERT_EQ(man.exit_code, 0);
  EXPECT_EQ(man.out.rfind(".TH QUENRA 1", 0), 0u);
  // In the page's source each dash is written \-, so that it is shown and copied as a plain minus
  // sign; the doubled backslashes are C++ escapes.
  for (const char* text : {".SS render", ".SS f0", ".SS cache", "\\-\\-f0\\-file", "\\-\\-normalize", "QUENRA3_ENGINE"}) {
    EXPECT_NE(man.out.find(text), std::string::npos) << text;
  }
  // The built page is the same text.
  EXPECT_EQ(ReadFile(QUENRA_MANUAL_PATH), man.out);
}

// cmake --install puts the program, the engine, the header and the manual page under the
// prefix, and the installed program finds its engine there.
TEST_F(QuenraUserTool, TheInstalledProgramFindsItsEngine) {
  QUENRA_REQUIRE_ENGINE();
  const std::string prefix = dir_ / "prefix";
  // The prefix lies in the test's own folder, so nothing is installed on the system. The paths are
  // quoted for the shell, and the log is kept to explain a failure.
  const std::string command = std::string("'") + QUENRA_CMAKE_COMMAND + "' --install '" + QUENRA_BUILD_DIR +
                              "' --prefix '" + prefix + "' > '" + (dir_ / "install.log") + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(dir_ / "install.log");
  // The engine is not in this list; the run below proves it is in place.
  for (const char* file : {"/bin/quenra", "/include/quenra3/quenra3.h", "/share/man/man1/quenra.1"}) {
    EXPECT_TRUE(quenra_test::FileExistsForTest(prefix + file)) << file;
  }
  const std::string program = prefix + "/bin/quenra";
  std::vector<std::string> argv_strings{program, "analyze", input_, "--cache", cache_};
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    // This variable could point the program at another engine, and the test would then pass
    // without the installed one being found. All other variables are passed on.
    if (std::string(*e).rfind("QUENRA3_ENGINE=", 0) != 0) env_strings.push_back(*e);
  }
  // The pointers are taken only after env_strings is complete, because a growing vector moves its
  // strings and would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is discarded, while errors go to a file that the failure message below can
  // show.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir_ / "run.err");
  // Four files mean the analysis really took place, so the engine was loaded and used and the exit
  // code of 0 is not the only evidence.
  EXPECT_EQ(CacheFiles().size(), 4u);
}

}  // namespace
