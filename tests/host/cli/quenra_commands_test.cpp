// Runs the built quenra binary on synthesised recordings: every command's main path, the
// error cases, the edits that can be measured on the output, and the reuse of the cache.
#include <gtest/gtest.h>
#include <png.h>

#include <set>

#include <nlohmann/json.hpp>

#include "host/cli/cli_test_support.h"

namespace {

using quenra_test::AutocorrelationF0;
using quenra_test::ReadAudioFile;
using quenra_test::RunQuenra;
using quenra_test::RunResult;
using quenra_test::TempDir;

// Each TEST_F gets a fresh fixture, so it starts with its own folder, its own voice.wav and no
// cache folder yet. The first command with RunCached in a test therefore has to analyse, and later
// ones in the same test can reuse what it left.
class QuenraCommands : public quenra_test::QuenraRun {};

// This test needs no working analysis, so it has no QUENRA_REQUIRE_ENGINE and runs even where the
// engine tests skip.
TEST_F(QuenraCommands, HelpAndVersionDescribeEveryCommand) {
  const RunResult top = Run({"--help"});
  EXPECT_EQ(top.exit_code, 0);
  for (const char* command : {"render", "analyze", "f0", "frame", "plot"}) {
    EXPECT_NE(top.out.find(command), std::string::npos) << command;
  }
  struct Case {
    const char* command;
    const char* option;
  };
  for (const Case& c : {Case{"render", "--pitch-curve"}, Case{"render", "--stretch"}, Case{"render", "--edits"},
                        Case{"analyze", "--estimator"}, Case{"f0", "--format"}, Case{"frame", "--at"},
                        Case{"plot", "--width"}}) {
    const RunResult r = Run({c.command, "--help"});
    EXPECT_EQ(r.exit_code, 0) << c.command;
    EXPECT_NE(r.out.find(c.option), std::string::npos) << c.command << " --help lacks " << c.option;
  }
  const RunResult version = Run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // rfind with position 0 can match only at the very start, so this is a prefix test: "quenra 1"
  // passes, while a line that merely mentions the name further on does not.
  EXPECT_EQ(version.out.rfind("quenra ", 0), 0u) << version.out;
}

// Errors found before or without the engine: each is one line on stderr and a non-zero exit.
TEST_F(QuenraCommands, BadInputsAndOptionsFailWithOneLine) {
  {
    // The inner block closes both streams before any command starts; otherwise the text could
    // still sit in a buffer of this process and the child would read empty files. The file "plain"
    // exists so that "plain/sub" below names a folder under a regular file, which cannot be
    // created.
    std::ofstream text(dir_ / "notes.txt");
    text << "not audio\n";
    std::ofstream plain(dir_ / "plain");
    plain << "x";
  }
  const std::string out = dir_ / "out.wav";
  struct Case {
    std::vector<std::string> args;
    const char* fragment;
  };
  // A fragment only has to occur somewhere in the error line, so most of them name the option or
  // the reason and leave the rest of the wording free. The folder name of 240 characters is below
  // the usual limit of 255 for one name, so what that case exceeds is the length limit on the
  // whole path.
  const std::vector<Case> cases = {
      {{"render", dir_ / "missing.wav", "-o", out}, "cannot read input"},
      {{"render", dir_ / "notes.txt", "-o", out}, "cannot read input"},
      {{"render", dir_.path(), "-o", out}, "is a directory"},
      {{"analyze", dir_ / "missing.wav"}, "cannot read input"},
      {{"render", input_, "-o", out, "--pitch", "high"}, "--pitch"},
      {{"render", input_, "-o", out, "--pan", "2"}, "--pan"},
      {{"render", input_, "-o", out, "--stretch", "0"}, "--stretch"},
      {{"render", input_, "-o", out, "--f0-range", "300:100"}, "--f0-range"},
      {{"render", input_, "-o", out, "--f0-range", "abc"}, "--f0-range"},
      {{"render", input_, "-o", out, "--estimator", "fast"}, "--estimator"},
      {{"render", input_, "-o", dir_ / "out.xyz"}, "unknown audio format"},
      {{"render", input_, "-o", out, "--bits", "12"}, "--bits"},
      {{"render", input_, "-o", dir_ / "out.ogg", "--bits", "24"}, "--bits"},
      {{"render", input_, "-o", out, "--edits", dir_ / "missing.json"}, "--edits"},
      {{"render", input_, "-o", out, "--cache", dir_ / "plain/sub"}, "cannot be written"},
      {{"analyze", input_, "--cache", dir_ / std::string(240, 'c')}, "longer than the engine's"},
      {{"render", input_, "-o", input_}, "is the input"},
      {{"f0", input_, "--format", "xml"}, "--format"},
      {{"plot", input_, "-o", dir_ / "p.png", "--width", "10"}, "picture size"},
      {{"frame", input_}, "--at"},
      {{"render", input_}, "--output"},
      {{"transmogrify", input_}, "transmogrify"},
  };
  // These go through Run, not RunCached, because some cases pass their own --cache. No exit code
  // is given to ExpectOneErrorLine, so any non-zero code is accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " ... " + c.fragment);
    ExpectOneErrorLine(Run(c.args), c.fragment);
  }
  // Nothing was written over the input.
  const auto audio = ReadAudioFile(input_);
  // One second at 16 kHz is 16000 frames. A command that had opened the input for writing before
  // refusing it would have truncated it and left fewer.
  EXPECT_EQ(audio.frames(), static_cast<int64_t>(kSeconds * kRate));
  // ReadFile gives an empty string for a file that does not exist, so this holds both when out.wav
  // was never created and when it was left empty. All the failing renders share this path, so one
  // check at the end covers them.
  EXPECT_FALSE(quenra_test::ReadFile(out).size() > 0);
}

TEST_F(QuenraCommands, AnOutputNamingTheInputThroughALinkIsRefused) {
  const std::string link = dir_ / "alias.wav";
  // A hard link is a second name for the same file, so comparing the two path strings would not
  // reveal it; the command has to compare the files themselves. The leading :: is needed because
  // the local variable named link hides the function.
  ASSERT_EQ(::link(input_.c_str(), link.c_str()), 0);
  const std::string before = quenra_test::ReadFile(input_);
  ExpectOneErrorLine(RunCached({"render", input_, "-o", link}), "is the input");
  ExpectOneErrorLine(RunCached({"plot", input_, "-o", link}), "is the input");
  // Comparing the bytes also catches a command that reports the error only after it has already
  // truncated or changed the file. Render and plot are both tried since each writes an output
  // file.
  EXPECT_EQ(quenra_test::ReadFile(input_), before);
}

TEST_F(QuenraCommands, ARecordingTheEngineRejectsIsReported) {
  // A valid WAV header with no samples: libsndfile reads it, the engine has nothing to analyse.
  const std::string empty = dir_ / "empty.wav";
  // An empty vector still makes a valid file: zero frames are asked for and zero written, so
  // WriteAudio counts it as a success.
  ASSERT_TRUE(quenra_test::WriteAudio(empty, {}, kRate));
  ExpectOneErrorLine(RunCached({"render", empty, "-o", dir_ / "o.wav"}), "has no samples");
  ExpectOneErrorLine(RunCached({"analyze", empty}), "has no samples");
}

TEST_F(QuenraCommands, TheEngineLibraryComesFromTheOptionTheEnvironmentOrBesideTheProgram) {
  ExpectOneErrorLine(RunCached({"analyze", input_, "--engine", dir_ / "libnothing.so"}),
                     "cannot load engine library " + (dir_ / "libnothing.so"));
  // The same failing command runs again because ExpectOneErrorLine looks for one fragment at a
  // time: first the path that failed, then the hint on how to name another library.
  ExpectOneErrorLine(RunCached({"analyze", input_, "--engine", dir_ / "libnothing.so"}), "--engine PATH or QUENRA3_ENGINE");
  // RunQuenra drops an inherited variable of the same name before it adds this one, so the child
  // sees only the bad path. The list is used again below, where --engine must win over it.
  const std::vector<std::string> bad_env{"QUENRA3_ENGINE=" + (dir_ / "libnone.so")};
  ExpectOneErrorLine(RunQuenra({"analyze", input_, "--cache", cache_}, dir_.path(), bad_env),
                     "cannot load engine library " + (dir_ / "libnone.so"));
  // The skip returns from the test body, so it stands after the load errors, which need no
  // analysis and are still checked when the engine cannot analyse.
  QUENRA_REQUIRE_ENGINE();
  // --engine wins over the environment; without either, the library beside quenra is used.
  const RunResult chosen =
      RunQuenra({"analyze", input_, "--cache", cache_, "--engine", QUENRA3_TEST_LIBRARY_PATH}, dir_.path(), bad_env);
  EXPECT_EQ(chosen.exit_code, 0) << chosen.err;
  // Passing the variable here displaces any value the test process inherited, so an engine set in
  // the developer's shell cannot decide the result.
  const RunResult beside = RunQuenra({"analyze", input_, "--cache", cache_}, dir_.path(), {"QUENRA3_ENGINE="});
  EXPECT_EQ(beside.exit_code, 0) << beside.err;
}

TEST_F(QuenraCommands, RenderKeepsTheInputsShapeAndGivesTheSameBytesEveryTime) {
  QUENRA_REQUIRE_ENGINE();
  // The first render analyses (in a fresh cache), the second reuses the cache: the engine's
  // process-wide noise generator must not make them differ.
  const std::string out = dir_ / "plain.wav";
  const RunResult r = RunCached({"render", input_, "-o", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.rfind("quenra: note: the analysis of voice.wav takes ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;  // no bar or summary off a terminal
  ASSERT_EQ(RunCached({"render", input_, "-o", dir_ / "again.wav"}).exit_code, 0);
  // The whole files are compared, header included, so a time stamp or a changing dither sequence
  // would fail here just as different samples would.
  EXPECT_EQ(quenra_test::ReadFile(out), quenra_test::ReadFile(dir_ / "again.wav"));
  // A mono 16-bit input gives a mono 16-bit output of the same length and rate.
  const auto audio = ReadAudioFile(out);
  EXPECT_EQ(audio.channels, 1);
  EXPECT_EQ(audio.sample_rate, kRate);
  EXPECT_EQ(audio.frames(), static_cast<int64_t>(kSeconds * kRate));
  const auto mono = audio.Channel(0);
  // A silent file could have the right length, rate and channel count; this level check rules that
  // out.
  EXPECT_GT(quenra_test::Rms(mono, 0, mono.size()), 0.01);
  // The resynthesis keeps the pitch.
  EXPECT_NEAR(AutocorrelationF0(mono, kRate * 3 / 10, kRate * 7 / 10, kRate), kF0, kF0 * 0.05);
  // Two channels on request: both the mono mix (centre pan, unit gain).
  ASSERT_EQ(RunCached({"render", input_, "-o", dir_ / "two.wav", "--channels", "2"}).exit_code, 0);
  const auto two = ReadAudioFile(dir_ / "two.wav");
  // This has to be an ASSERT: with a single channel, Channel(1) would index one past the last
  // sample at the final frame.
  ASSERT_EQ(two.channels, 2);
  EXPECT_EQ(two.Channel(0), two.Channel(1));
  // The comparison is exact. With both channels holding x, the mono mix is (x + x) / 2 = x, so a
  // mono and a two-channel render of a centred voice must hold the same samples. A centre pan that
  // lowered each side would break this.
  EXPECT_EQ(two.Channel(0), mono);
  // Float files hold no chunk that records the time of writing (libsndfile's PEAK chunk), so
  // they too are the same bytes every time.
  ASSERT_EQ(RunCached({"render", input_, "-o", dir_ / "float.wav", "--bits", "float"}).exit_code, 0);
  const std::string floats = quenra_test::ReadFile(dir_ / "float.wav");
  EXPECT_EQ(floats.find("PEAK"), std::string::npos);
}

TEST_F(QuenraCommands, StretchTwoDoublesTheLengthAndKeepsThePitch) {
  QUENRA_REQUIRE_ENGINE();
  const std::string out = dir_ / "slow.wav";
  const RunResult r = RunCached({"render", input_, "-o", out, "--stretch", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto audio = ReadAudioFile(out);
  EXPECT_EQ(audio.frames(), static_cast<int64_t>(2 * kSeconds * kRate));
  const auto left = audio.Channel(0);
  // The window from 0.6 to 1.4 s is the doubled counterpart of 0.3 to 0.7 s in the unstretched
  // render, well clear of the 20 ms fades. Had the sound merely been played at half speed, the
  // measured F0 would be near 80 Hz instead of 160 Hz.
  EXPECT_NEAR(AutocorrelationF0(left, kRate * 6 / 10, kRate * 14 / 10, kRate), kF0, kF0 * 0.05);
  // Sound reaches the end of the doubled length, not only its first half.
  EXPECT_GT(quenra_test::Rms(left, static_cast<size_t>(1.5 * kRate), static_cast<size_t>(1.9 * kRate)), 0.01);
}

TEST_F(QuenraCommands, PitchShiftsMultiplyTheMeasuredF0) {
  QUENRA_REQUIRE_ENGINE();
  struct Case {
    const char* cents;
    double ratio;
  };
  // The ratio is 2^(cents / 1200): 1200 cents gives 320 Hz from the 160 Hz voice, and -700 cents
  // gives a ratio of about 0.667, or 106.8 Hz. A new case must keep its result between 60 and 600
  // Hz, the range AutocorrelationF0 searches.
  for (const Case& c : {Case{"1200", 2.0}, Case{"-700", std::pow(2.0, -700.0 / 1200.0)}}) {
    const std::string out = dir_ / (std::string("p") + c.cents + ".wav");
    // The shift is a separate argument, so "-700" also checks that a value starting with a dash is
    // not taken for an option.
    const RunResult r = RunCached({"render", input_, "-o", out, "--pitch", c.cents});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto left = ReadAudioFile(out).Channel(0);
    EXPECT_NEAR(AutocorrelationF0(left, kRate * 3 / 10, kRate * 7 / 10, kRate), kF0 * c.ratio, kF0 * c.ratio * 0.05)
        << c.cents << " cents";
  }
}

TEST_F(QuenraCommands, PitchCurveIsInterpolatedPerFrame) {
  QUENRA_REQUIRE_ENGINE();
  const std::string curve = dir_ / "pitch.txt";
  {
    std::ofstream f(curve);
    // The curve is flat at 0 cents up to 0.45 s, climbs an octave within 100 ms and stays flat at
    // 1200 cents. The first line starts with # and has to be skipped by the reader.
    f << "# seconds cents\n0 0\n0.45 0\n0.55 1200\n1.0 1200\n";
  }
  const std::string out = dir_ / "curve.wav";
  const RunResult r = RunCached({"render", input_, "-o", out, "--pitch-curve", curve});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto left = ReadAudioFile(out).Channel(0);
  // Both windows lie on flat parts, 0.1 to 0.4 s and 0.6 to 0.9 s. One that touched the climb
  // would mix several periods and have no single F0 to compare with.
  EXPECT_NEAR(AutocorrelationF0(left, kRate * 1 / 10, kRate * 4 / 10, kRate), kF0, kF0 * 0.05);
  EXPECT_NEAR(AutocorrelationF0(left, kRate * 6 / 10, kRate * 9 / 10, kRate), 2 * kF0, 2 * kF0 * 0.05);
}

TEST_F(QuenraCommands, EditFileAppliesPerFrameValues) {
  QUENRA_REQUIRE_ENGINE();
  // First half panned hard left, second half hard right and 6 dB quieter; one frame range
  // silenced entirely through its gain.
  const std::string edits = dir_ / "edits.json";
  {
    std::ofstream f(edits);
    // One frame is 5 ms, so "from" and "to" 100 in frames meet "start" 0.5 in seconds at the same
    // place. The third range lies inside the second, so its zero gain must take effect on frames
    // that another entry edits as well.
    f << R"({"frames": [
      {"from": 0, "to": 100, "pan": -1},
      {"start": 0.5, "end": 1.0, "pan": 1, "gain_db": -6},
      {"from": 160, "to": 170, "gain": 0}
    ]})";
  }
  const std::string plain = dir_ / "plain.wav", edited = dir_ / "edited.wav";
  ASSERT_EQ(RunCached({"render", input_, "-o", plain}).exit_code, 0);
  const RunResult r = RunCached({"render", input_, "-o", edited, "--edits", edits});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto p = ReadAudioFile(plain).Channel(0);
  const auto audio = ReadAudioFile(edited);
  // No --channels is passed although the input is mono: the pan in the edit file is what makes the
  // output two-channel. The plain render stays mono and serves as the reference level for both
  // sides.
  const auto left = audio.Channel(0), right = audio.Channel(1);
  // Frames 10..90 (0.05..0.45 s): left only, at full level.
  const size_t a0 = kRate / 20, a1 = kRate * 45 / 100;
  // Samples 800 to 7200. The reference is the plain mono level itself, so a hard pan must leave
  // its side unchanged; a pan law that raised it by 3 dB would give 1.41 times the level and fail
  // the 2 % tolerance.
  EXPECT_NEAR(quenra_test::Rms(left, a0, a1), quenra_test::Rms(p, a0, a1), quenra_test::Rms(p, a0, a1) * 0.02);
  // One step of a 16-bit file is about 3e-5, so even noise of a single step throughout the silent
  // channel would exceed this limit.
  EXPECT_LT(quenra_test::Rms(right, a0, a1), 1e-6);
  // Frames 110..150 (0.55..0.75 s): right only, at half the amplitude.
  const size_t b0 = kRate * 55 / 100, b1 = kRate * 75 / 100;
  EXPECT_LT(quenra_test::Rms(left, b0, b1), 1e-6);
  // A gain of -6 dB is a factor of 10^(-6/20), about 0.501, measured against the same stretch of
  // the plain render so that the voice's own level cancels out.
  EXPECT_NEAR(quenra_test::Rms(right, b0, b1) / quenra_test::Rms(p, b0, b1), std::pow(10.0, -6.0 / 20.0), 0.02);
  // Frames 161..169 (0.805..0.845 s): silent.
  EXPECT_LT(quenra_test::Rms(right, kRate * 805 / 1000, kRate * 845 / 1000), 1e-6);
}

TEST_F(QuenraCommands, SecondRunReusesTheCacheWithoutAnalysis) {
  QUENRA_REQUIRE_ENGINE();
  // RunQuenra sends stderr to a file, not a terminal, so the progress text appears only because
  // --progress asks for it. Without the option a first analysis leaves just the one-line note.
  const RunResult first = RunCached({"analyze", input_, "--progress"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("analysing"), std::string::npos) << first.err;
  EXPECT_NE(first.out.find("analysis:  done"), std::string::npos) << first.out;
  const auto files = quenra_test::FilesEndingWith(cache_, ".qnra");
  // One analysis leaves four .qnra files; other tests here count in multiples of this.
  // FilesEndingWith sorts its result, so the list can be compared whole later and index i of
  // mtimes belongs to index i of files.
  ASSERT_EQ(files.size(), 4u);
  for (const auto& f : files) EXPECT_EQ(f.rfind(cache_ + "/voice-tracker-", 0), 0u) << f;
  std::vector<int64_t> mtimes;
  for (const auto& f : files) mtimes.push_back(quenra_test::MtimeNs(f));

  for (const auto& args : {std::vector<std::string>{"analyze", input_, "--progress"},
                           std::vector<std::string>{"render", input_, "-o", dir_ / "again.wav", "--progress"}}) {
    const RunResult again = RunCached(args);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // The comparison with an empty string is strict on purpose: with --progress set, any analysis
    // would have written something here.
    EXPECT_EQ(again.err, "") << args[0];  // no progress: nothing was analysed
  }
  const RunResult summary = RunCached({"analyze", input_});
  EXPECT_NE(summary.out.find("reused from the cache"), std::string::npos) << summary.out;
  EXPECT_EQ(quenra_test::FilesEndingWith(cache_, ".qnra"), files);
  // A rewrite with the same contents would keep the names, so only the time in nanoseconds shows
  // that the files were left alone.
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(quenra_test::MtimeNs(files[i]), mtimes[i]) << files[i];
}

TEST_F(QuenraCommands, OtherAnalysisOptionsKeepTheirOwnCache) {
  QUENRA_REQUIRE_ENGINE();
  ASSERT_EQ(RunCached({"analyze", input_}).exit_code, 0);
  const RunResult low = RunCached({"analyze", input_, "--estimator", "lowpass", "--progress"});
  ASSERT_EQ(low.exit_code, 0) << low.err;
  EXPECT_NE(low.out.find("analysis:  done"), std::string::npos) << low.out;
  const RunResult range = RunCached({"analyze", input_, "--f0-range", "100:400"});
  ASSERT_EQ(range.exit_code, 0) << range.err;
  EXPECT_NE(range.out.find("analysis:  done"), std::string::npos) << range.out;
  // Three analyses with four files each: the default options, the lowpass estimator and the
  // narrower F0 range. A smaller count would mean that one set of options had overwritten or
  // reused the files of another.
  EXPECT_EQ(quenra_test::FilesEndingWith(cache_, ".qnra").size(), 12u);
}

TEST_F(QuenraCommands, CacheDefaultsToTheInputFolder) {
  QUENRA_REQUIRE_ENGINE();
  const RunResult r = Run({"analyze", input_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Run adds no --cache, so the files must land next to voice.wav. FilesEndingWith does not
  // descend into subfolders, so files in a folder below would not be counted.
  EXPECT_EQ(quenra_test::FilesEndingWith(dir_.path(), ".qnra").size(), 4u);
}

TEST_F(QuenraCommands, AnUnwritableInputFolderFallsBackToTheUserCache) {
  if (geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind the super-user";
  QUENRA_REQUIRE_ENGINE();
  const std::string locked = dir_ / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  const std::string input = locked + "/voice.wav";
  ASSERT_TRUE(quenra_test::WriteAudio(input, quenra_test::SynthVoice(kF0, 0.5, kRate), kRate));
  // The recording is written first, since mode 0555 allows reading and entering the folder but no
  // new files in it.
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  const std::string user_cache = dir_ / "xdg";
  const RunResult r = RunQuenra({"analyze", input}, dir_.path(), {"XDG_CACHE_HOME=" + user_cache});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("quenra: note: "), std::string::npos) << r.err;
  // The test never creates the xdg folder, so the program has to make both it and the quenra
  // folder inside.
  EXPECT_EQ(quenra_test::FilesEndingWith(user_cache + "/quenra", ".qnra").size(), 4u);
  // With the fallback unwritable as well, the command stops with an error.
  const std::string locked_cache = dir_ / "locked_cache";
  ASSERT_EQ(mkdir(locked_cache.c_str(), 0555), 0);
  // The earlier run left a complete analysis under xdg, but the variable now points elsewhere, so
  // that one must not be found.
  ExpectOneErrorLine(RunQuenra({"analyze", input}, dir_.path(), {"XDG_CACHE_HOME=" + locked_cache}),
                     "cannot be written");
  // A folder named with --cache has no fallback: the command stops instead of quietly writing to
  // the user cache.
  ExpectOneErrorLine(RunQuenra({"analyze", input, "--cache", locked_cache}, dir_.path()), "cannot be written");
  // Deleting voice.wav needs write permission on its folder, and TempDir::Remove changes a
  // folder's mode only after it has walked the contents. Without this line the cleanup would leave
  // the folder behind.
  chmod(locked.c_str(), 0755);
}

TEST_F(QuenraCommands, OtherInputFormatsAreConvertedOnceAndReuseTheCache) {
  QUENRA_REQUIRE_ENGINE();
  const std::string flac = dir_ / "speech.flac";
  ASSERT_TRUE(quenra_test::WriteAudio(flac, quenra_test::SynthVoice(kF0, kSeconds, kRate), kRate,
                                      SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
  const RunResult first = RunCached({"render", flac, "-o", dir_ / "from_flac.wav"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The converted copy is no *.wav, so that a loop over *.wav does not take it for a recording.
  EXPECT_TRUE(quenra_test::FilesEndingWith(cache_, ".wav").empty());
  const auto converted = quenra_test::FilesEndingWith(cache_, ".qwav");
  ASSERT_EQ(converted.size(), 1u);
  const int64_t converted_mtime = quenra_test::MtimeNs(converted[0]);
  // A different command on the same FLAC file must find what the render left, both the analysis
  // and the converted copy.
  const RunResult second = RunCached({"analyze", flac});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("reused from the cache"), std::string::npos) << second.out;
  // An unchanged time shows that the copy was reused; converting again would give the same samples
  // but a newer file.
  EXPECT_EQ(quenra_test::MtimeNs(converted[0]), converted_mtime);
  EXPECT_EQ(quenra_test::ReadAudioFile(dir_ / "from_flac.wav").frames(), static_cast<int64_t>(kSeconds * kRate));
}

TEST_F(QuenraCommands, F0TrackInCsvAndJson) {
  QUENRA_REQUIRE_ENGINE();
  const RunResult csv = RunCached({"f0", input_});
  ASSERT_EQ(csv.exit_code, 0) << csv.err;
  std::istringstream lines(csv.out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "time,f0_hz,voiced");
  int rows = 0, voiced = 0;
  double t = 0, f = 0;
  int v = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%d", &t, &f, &v), 3) << line;
    // Rows are 5 ms apart and start at 0, so row 100 must read 0.5 s. A missing or repeated row
    // shifts every later time and fails here.
    EXPECT_NEAR(t, rows * 0.005, 1e-6);
    EXPECT_EQ(v, f > 0.0 ? 1 : 0);
    if (v == 1 && t > 0.1 && t < 0.9) {
      ++voiced;
      EXPECT_NEAR(f, kF0, kF0 * 0.05) << "at " << t;
    }
    ++rows;
  }
  EXPECT_EQ(rows, static_cast<int>(kSeconds * 200));
  // The F0 check above runs only for voiced rows, so a track with none would pass it. About 159
  // rows lie strictly between 0.1 and 0.9 s, and more than 100 of them must be voiced.
  EXPECT_GT(voiced, 100);

  const RunResult json = RunCached({"f0", input_, "--format", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["sample_rate"], kRate);
  ASSERT_EQ(doc["frames"].size(), static_cast<size_t>(rows));
  EXPECT_DOUBLE_EQ(doc["frames"][100]["time"].get<double>(), 0.5);
}

// The analysis options reach the engine: both estimators find the voice's F0, and a search
// range above it keeps every voiced value inside the range.
TEST_F(QuenraCommands, AnalysisOptionsChangeTheF0Track) {
  QUENRA_REQUIRE_ENGINE();
  // Returns the voiced F0 values away from the ends of the recording in ascending order, so the
  // middle element is the median and the order in time is lost.
  auto voiced_values = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"f0", input_, "--format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = RunCached(args);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a lambda that
    // returns one. After a failed run the JSON parse most likely throws, which also fails the
    // test.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<double> values;
    const auto doc = nlohmann::json::parse(r.out);
    for (const auto& f : doc["frames"]) {
      if (f["voiced"].get<bool>() && f["time"].get<double>() > 0.1 && f["time"].get<double>() < 0.9) {
        values.push_back(f["f0"].get<double>());
      }
    }
    std::sort(values.begin(), values.end());
    return values;
  };
  for (const char* estimator : {"bandpass", "lowpass"}) {
    const auto values = voiced_values({"--estimator", estimator});
    ASSERT_GT(values.size(), 100u) << estimator;
    // The median is compared, not each value, so a few frames an octave off do not fail an
    // estimator that is right on the whole.
    EXPECT_NEAR(values[values.size() / 2], kF0, kF0 * 0.05) << estimator;
  }
  const auto high = voiced_values({"--f0-range", "200:400"});
  for (double f : high) {
    // The lower limit comes to 166.6 Hz, above the voice's true 160 Hz, so a track that ignored
    // the option would fail. The list may be empty, since a voice below the range can be found
    // unvoiced throughout.
    EXPECT_GE(f, 0.85 * 196.0);
    EXPECT_LE(f, 1.2 * 415.3);
  }
}

TEST_F(QuenraCommands, FrameShowsTheEditedParameters) {
  QUENRA_REQUIRE_ENGINE();
  const RunResult text = RunCached({"frame", input_, "--at", "0.5"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("source frame 100"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("envelope peaks:"), std::string::npos) << text.out;

  const RunResult plain = RunCached({"frame", input_, "--at", "0.5", "--full"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const auto p = nlohmann::json::parse(plain.out);
  const int fft = p["fft_size"];
  ASSERT_GT(fft, 0);
  // A real signal's spectrum of fft_size points has fft_size / 2 + 1 distinct bins, from 0 Hz to
  // half the sample rate, both included.
  EXPECT_EQ(p["spectrum"].size(), static_cast<size_t>(fft / 2 + 1));
  EXPECT_EQ(p["aperiodicity"].size(), static_cast<size_t>(fft / 2 + 1));
  EXPECT_NEAR(p["f0"].get<double>(), kF0, kF0 * 0.05);
  // The first envelope peak of the synthesised voice lies near its 700 Hz resonance.
  ASSERT_FALSE(p["envelope_peaks"].empty());
  EXPECT_NEAR(p["envelope_peaks"][0]["hz"].get<double>(), 700.0, 120.0);

  // Edits reach SynthesizeW: an octave up through the edit file, and a level gain of 6 dB,
  // which multiplies the envelope's power by the gain factor.
  const std::string edits = dir_ / "frame.json";
  {
    std::ofstream f(edits);
    f << R"({"frames": [{"frame": 100, "pitch_shift": 1200, "gain_db": 6}]})";
  }
  const RunResult edited = RunCached({"frame", input_, "--at", "0.5", "--full", "--edits", edits});
  ASSERT_EQ(edited.exit_code, 0) << edited.err;
  const auto e = nlohmann::json::parse(edited.out);
  EXPECT_NEAR(e["f0"].get<double>(), 2 * p["f0"].get<double>(), 1.0);
  const double g = std::pow(10.0, 6.0 / 20.0);
  for (size_t k : {size_t{10}, size_t{50}, size_t{200}}) {
    // The expected factor is about 1.995. The same edit also raises the pitch by an octave, so the
    // tight relative tolerance shows that a pitch shift leaves the envelope itself untouched.
    EXPECT_NEAR(e["spectrum"][k].get<double>(), g * p["spectrum"][k].get<double>(),
                1e-9 * g * p["spectrum"][k].get<double>()) << "bin " << k;
  }
  // --at beyond the output is an error.
  ExpectOneErrorLine(RunCached({"frame", input_, "--at", "5"}), "--at");
}

TEST_F(QuenraCommands, FrameReflectsFormantBreathAndStretchEdits) {
  QUENRA_REQUIRE_ENGINE();
  auto frame = [&](std::vector<std::string> extra, const char* at = "0.5") {
    std::vector<std::string> args{"frame", input_, "--at", at, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = RunCached(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out);
  };
  const auto plain = frame({});
  ASSERT_FALSE(plain["envelope_peaks"].empty());
  const double peak = plain["envelope_peaks"][0]["hz"];
  // An octave of formant shift moves the envelope's first peak an octave up.
  const auto shifted = frame({"--formant", "1200"});
  ASSERT_FALSE(shifted["envelope_peaks"].empty());
  // With a first peak at 700 Hz the shifted one must lie between 1190 and 1610 Hz, which excludes
  // an unmoved envelope. F0 must stay exactly the same, as a formant shift is no pitch shift.
  EXPECT_NEAR(shifted["envelope_peaks"][0]["hz"].get<double>(), 2 * peak, 0.15 * 2 * peak);
  EXPECT_DOUBLE_EQ(shifted["f0"].get<double>(), plain["f0"].get<double>());
  // More breath raises the aperiodic share in every band that is not already all noise.
  const auto breathy = frame({"--breath", "10000"});
  for (const char* band : {"0-1k", "1-2k", "2-4k"}) {
    const double a = plain["mean_aperiodicity"][band], b = breathy["mean_aperiodicity"][band];
    if (a < 0.99) EXPECT_GT(b, a) << band;
  }
  // With --stretch 2, output time 1.0 s plays source frame 100.
  const auto stretched = frame({"--stretch", "2"}, "1.0");
  // Output time 1.0 s divided by the stretch of 2 is 0.5 s in the source, and 0.5 s over 5 ms per
  // frame is frame 100.
  EXPECT_EQ(stretched["frame"], 100);
  EXPECT_DOUBLE_EQ(stretched["f0"].get<double>(), plain["f0"].get<double>());
}

TEST_F(QuenraCommands, PlotWritesAPngOfTheStatedSize) {
  QUENRA_REQUIRE_ENGINE();
  const std::string out = dir_ / "analysis.png";
  const RunResult r = RunCached({"plot", input_, "-o", out, "--width", "640", "--height", "420"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&image, out.c_str()), 0) << image.message;
  EXPECT_EQ(image.width, 640u);
  EXPECT_EQ(image.height, 420u);
  // The format is set after the begin call, which fills in the file's own, and before
  // PNG_IMAGE_SIZE, which depends on it. RGB gives three bytes a pixel, so the buffer holds 640 *
  // 420 * 3 = 806400 bytes.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << image.message;
  // The picture is more than a blank page: many colours of the envelope map, and the F0
  // contour's colour.
  std::set<uint32_t> colours;
  bool contour = false;
  for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
    // Packs a pixel into one number so that the set can count distinct colours: 80, 255, 255
    // becomes 0x50FFFF.
    colours.insert(static_cast<uint32_t>(pixels[i]) << 16 | pixels[i + 1] << 8 | pixels[i + 2]);
    // The match is exact, so at least one pixel of the contour must be drawn in its full colour,
    // not blended with the map beneath. Changing that colour in the plot means changing it here.
    if (pixels[i] == 80 && pixels[i + 1] == 255 && pixels[i + 2] == 255) contour = true;
  }
  EXPECT_GT(colours.size(), 50u);
  EXPECT_TRUE(contour);
}

}  // namespace
