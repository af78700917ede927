// quenra as a new user meets it: a signal that reaches quenra alone (not its children), edits
// checked before the analysis by every command that takes them, several inputs and their
// folder, file names that look like options, and the note that says how to remove a cache.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "host/cli/cli_test_support.h"

namespace {

using quenra_test::FilesEndingWith;
using quenra_test::FileExistsForTest;
using quenra_test::ReadFile;
using quenra_test::RunResult;

// The children of a process, from /proc.
std::vector<pid_t> Children(pid_t pid) {
  std::istringstream list(ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> children;
  for (pid_t child; list >> child;) children.push_back(child);
  return children;
}

// The children of a process and theirs.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> all;
  for (pid_t child : Children(pid)) {
    all.push_back(child);
    for (pid_t grandchild : Descendants(child)) all.push_back(grandchild);
  }
  return all;
}

// Gone, or ended and waiting to be reaped by whoever adopted it.
bool HasEnded(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

class QuenraUserPass : public quenra_test::QuenraRun {
 protected:
  // Runs a shell command line in the test's folder, with "quenra" standing for the built binary.
  RunResult Shell(std::string command) {
    for (size_t at = 0; (at = command.find("quenra ", at)) != std::string::npos; at += 7) {
      if (at == 0 || command[at - 1] == ' ' || command[at - 1] == ';') {
        command.replace(at, 6, QUENRA_BINARY_PATH);
        at += std::string(QUENRA_BINARY_PATH).size() - 6;
      }
    }
    const std::string line = "cd '" + dir_.path() + "' && " + command + " > .out 2> .err";
    RunResult r;
    const int status = std::system(line.c_str());
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(dir_ / ".out");
    r.err = ReadFile(dir_ / ".err");
    return r;
  }
  // Every file quenra keeps for recordings in a folder: analyses, converted copies, saved input.
  static std::vector<std::string> KeptFiles(const std::string& folder) {
    std::vector<std::string> kept;
    for (const char* suffix : {".qnra", ".qwav", ".qin"}) {
      for (const auto& f : FilesEndingWith(folder, suffix)) kept.push_back(f);
    }
    return kept;
  }
};

// A SIGTERM that reaches quenra alone, while its analysis runs in a child process (and, with
// several inputs, its renders in others), ends every one of them, and they leave neither a
// partial cache nor a temporary or unfinished output.
TEST_F(QuenraUserPass, ASignalToQuenraAloneEndsItsChildrenAndLeavesNothing) {
  QUENRA_REQUIRE_ENGINE();
  // Recordings long enough that their analysis is still running when the signal comes.
  for (const char* name : {"long1.wav", "long2.wav"}) {
    ASSERT_TRUE(quenra_test::WriteAudio(dir_ / name, quenra_test::SynthVoice(kF0, 20.0, kRate), kRate));
  }
  const std::string out = dir_ / "out/";
  struct Case {
    std::vector<std::string> args;
    size_t depth;  // the generation of the analysis process: 1 for analyze, 2 under a batch
  };
  const std::vector<Case> cases = {
      {{"analyze", dir_ / "long1.wav"}, 1},
      {{"render", dir_ / "long1.wav", dir_ / "long2.wav", "-o", out, "--jobs", "2"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args{QUENRA_BINARY_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--cache", cache_, "-q"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // Waits for an analysis process: a descendant of the wanted generation.
    std::vector<pid_t> running;
    for (int i = 0; i < 20000; ++i) {
      std::vector<pid_t> generation{pid};
      for (size_t g = 0; g < c.depth && !generation.empty(); ++g) {
        std::vector<pid_t> next;
        for (pid_t p : generation) {
          for (pid_t k : Children(p)) next.push_back(k);
        }
        generation = next;
      }
      if (!generation.empty()) {
        running = Descendants(pid);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(running.empty()) << "no analysis process appeared";
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // A child left running would finish its work: wait for them all before looking.
    for (pid_t child : running) {
      for (int i = 0; i < 600 && !HasEnded(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(HasEnded(child)) << child;
    }
    for (const auto& f : KeptFiles(cache_)) ADD_FAILURE() << "left in the cache: " << f;
    for (const auto& f : FilesEndingWith(out, "")) {
      if (f.back() != '.') ADD_FAILURE() << "left in the output folder: " << f;  // not . or ..
    }
  }
}

// The commands that take edits refuse edits that cannot apply before they analyse anything.
TEST_F(QuenraUserPass, EveryCommandChecksItsEditsBeforeTheAnalysis) {
  const std::string edits = dir_ / "late.json";
  std::ofstream(edits) << R"({"frames":[{"start":0,"end":99,"gain":2}]})";
  const std::vector<std::vector<std::string>> commands = {
      {"render", input_, "-o", dir_ / "o.wav"},
      {"plot", input_, "-o", dir_ / "o.png"},
      {"frame", input_, "--at", "0.5"},
      {"f0", input_},
  };
  for (auto args : commands) {
    SCOPED_TRACE(args[0]);
    for (const std::string& extra : {std::string("--edits"), edits}) args.push_back(extra);
    ExpectOneErrorLine(RunCached(args), "late.json: frames[0].end: 99 s is after the end of the item", 1);
    EXPECT_TRUE(KeptFiles(cache_).empty());
  }
}

// Mistakes of the command line are errors before any work: several inputs into something that
// is no folder, and a file name the parser takes for an option.
TEST_F(QuenraUserPass, CommandLineMistakesAreNamedBeforeAnyWork) {
  const std::string second = dir_ / "second.wav";
  ASSERT_TRUE(quenra_test::WriteAudio(second, quenra_test::SynthVoice(200.0, 0.5, kRate), kRate));
  struct Case {
    const char* output;
    const char* fragment;
  };
  for (const Case& c : {Case{"joined.wav", "several inputs are rendered into a folder"},
                        Case{"-", "several inputs are rendered into a folder"}}) {
    SCOPED_TRACE(c.output);
    const std::string output = std::string(c.output) == "-" ? "-" : dir_ / c.output;
    ExpectOneErrorLine(RunCached({"render", input_, second, "-o", output}), c.fragment, 1);
    EXPECT_FALSE(FileExistsForTest(dir_ / c.output));
  }
  EXPECT_TRUE(KeptFiles(cache_).empty());
  ASSERT_TRUE(quenra_test::WriteAudio(dir_ / "-take1.wav", quenra_test::SynthVoice(200.0, 0.5, kRate), kRate));
  ExpectOneErrorLine(Shell("quenra render -take1.wav -o out.wav"), "'-take1.wav' is a file, read as an option: write ./-take1.wav", 2);
  // A name too long for the engine's cache paths in any folder cannot be helped by --cache.
  const std::string long_name = dir_ / (std::string(240, 'v') + ".wav");
  ASSERT_TRUE(quenra_test::WriteAudio(long_name, quenra_test::SynthVoice(200.0, 0.5, kRate), kRate));
  ExpectOneErrorLine(RunCached({"analyze", long_name}), "characters; give the recording a shorter name", 1);
}

// The note after an analysis ends in a command that, pasted into a shell where quenra ran,
// removes that analysis: the input as it was typed, quoted where it must be, and standard
// input by its saved copy (which goes with it).
TEST_F(QuenraUserPass, TheNoteAfterAnAnalysisIsACommandThatRemovesIt) {
  QUENRA_REQUIRE_ENGINE();
  ASSERT_EQ(mkdir((dir_ / "sub dir").c_str(), 0755), 0);
  const std::string voice = ReadFile(input_);
  for (const char* name : {"sub dir/it's mine.wav", "-take1.wav"}) std::ofstream(dir_ / name, std::ios::binary) << voice;
  struct Case {
    const char* command;
    const char* folder;  // where the analysis goes, under the test's folder
  };
  for (const Case& c : {Case{"quenra analyze 'sub dir/it'\\''s mine.wav'", "sub dir"},
                        Case{"quenra analyze -- -take1.wav", "."},
                        Case{"XDG_CACHE_HOME=\"$PWD/user\" quenra analyze - < voice.wav", "user/quenra"},
                        Case{"quenra analyze voice.wav --cache 'my cache'", "my cache"}}) {
    SCOPED_TRACE(c.command);
    const RunResult analysed = Shell(c.command);
    ASSERT_EQ(analysed.exit_code, 0) << analysed.err;
    const std::string folder = dir_ / c.folder;
    EXPECT_FALSE(KeptFiles(folder).empty());
    const std::string lead = "; remove it with: ";
    const auto at = analysed.err.find(lead);
    ASSERT_NE(at, std::string::npos) << analysed.err;
    const std::string remove = analysed.err.substr(at + lead.size(), analysed.err.find('\n', at) - at - lead.size());
    const RunResult removed = Shell(remove);
    EXPECT_EQ(removed.exit_code, 0) << remove << "\n" << removed.err;
    EXPECT_TRUE(KeptFiles(folder).empty()) << remove;
  }
  for (const char* name : {"voice.wav", "sub dir/it's mine.wav", "-take1.wav"}) EXPECT_TRUE(FileExistsForTest(dir_ / name));
}

// A named pipe (as a shell's <(...) gives) is read once and saved as standard input is, not
// refused as a file that does not exist.
TEST_F(QuenraUserPass, APipeIsReadAsStandardInputIs) {
  QUENRA_REQUIRE_ENGINE();
  const std::string pipe = dir_ / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string bytes = ReadFile(input_);
  std::thread writer([&] { std::ofstream(pipe, std::ios::binary) << bytes; });
  const RunResult r = RunCached({"render", pipe, "-o", dir_ / "out.wav", "--pitch", "1200"});
  writer.join();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = quenra_test::ReadAudioFile(dir_ / "out.wav").Channel(0);
  EXPECT_EQ(out.size(), static_cast<size_t>(kRate));
  EXPECT_NEAR(quenra_test::AutocorrelationF0(out, kRate * 3 / 10, kRate * 7 / 10, kRate), 2 * kF0, 2 * kF0 * 0.05);
  EXPECT_EQ(FilesEndingWith(cache_, ".qin").size(), 1u);
}

// A recording the engine will not open is named with its rate, and leaves no cache behind.
TEST_F(QuenraUserPass, ARecordingTheEngineRefusesIsNamedWithItsRate) {
  QUENRA_REQUIRE_ENGINE();
  const std::string slow = dir_ / "slow.wav";
  ASSERT_TRUE(quenra_test::WriteAudio(slow, std::vector<double>(400, 0.1), 1));
  ExpectOneErrorLine(RunCached({"analyze", slow, "--estimator", "lowpass"}), "rejected the recording at 1 Hz", 1);
  EXPECT_TRUE(KeptFiles(cache_).empty());
}

// An end time typed as quenra shows the length (to the millisecond) is the end, also where the
// length lies just below it; a later one is still refused.
TEST_F(QuenraUserPass, AnEndTimeTypedAsShownIsTheEnd) {
  QUENRA_REQUIRE_ENGINE();
  const std::string odd = dir_ / "odd.wav";  // 0.5005625 s, shown as 0.501 s
  auto voice = quenra_test::SynthVoice(kF0, 1.0, kRate);
  voice.resize(8009);
  ASSERT_TRUE(quenra_test::WriteAudio(odd, voice, kRate));
  const RunResult render = RunCached({"render", odd, "-o", dir_ / "o.wav", "--from", "0.25", "--to", "0.501"});
  ASSERT_EQ(render.exit_code, 0) << render.err;
  EXPECT_EQ(quenra_test::ReadAudioFile(dir_ / "o.wav").frames(), 8009 - 4000);
  const RunResult plot = RunCached({"plot", odd, "-o", dir_ / "o.png", "--to", "0.501"});
  EXPECT_EQ(plot.exit_code, 0) << plot.err;
  ExpectOneErrorLine(RunCached({"render", odd, "-o", dir_ / "p.wav", "--to", "0.502"}), "--to: the output is only 0.501 s long", 1);
  ExpectOneErrorLine(RunCached({"plot", odd, "-o", dir_ / "p.png", "--to", "0.502"}), "--to: the recording is only 0.501 s long", 1);
}

}  // namespace
