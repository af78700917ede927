// Helpers for the tests of the command-line host: a private temporary folder, synthesised
// recordings written with libsndfile, running the built quenra binary, and measuring F0.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_loader.h"
#include "host_item.h"

extern char** environ;

namespace quenra_test {

// A folder made with mkdtemp and removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/quenra-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();
  }
  ~TempDir() {
    if (!path_.empty()) Remove(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  static void Remove(const std::string& path);
  std::string path_;
};

inline void TempDir::Remove(const std::string& path) {
  // Removes the tree without a shell: list with opendir in a small recursive walk.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") Remove(path + "/" + name);
      }
      closedir(dir);
    }
    chmod(path.c_str(), 0700);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

struct Audio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<double> samples;  // interleaved
  int64_t frames() const { return channels > 0 ? static_cast<int64_t>(samples.size()) / channels : 0; }
  std::vector<double> Channel(int c) const {
    std::vector<double> out;
    for (int64_t f = 0; f < frames(); ++f) out.push_back(samples[static_cast<size_t>(f * channels + c)]);
    return out;
  }
};

inline bool WriteAudio(const std::string& path, const std::vector<double>& mono, int sample_rate,
                       int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  SF_INFO info;
  std::memset(&info, 0, sizeof(info));
  info.samplerate = sample_rate;
  info.channels = 1;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  const sf_count_t n = sf_writef_double(f, mono.data(), static_cast<sf_count_t>(mono.size()));
  sf_close(f);
  return n == static_cast<sf_count_t>(mono.size());
}

inline Audio ReadAudioFile(const std::string& path) {
  Audio a;
  SF_INFO info;
  std::memset(&info, 0, sizeof(info));
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return a;
  a.sample_rate = info.samplerate;
  a.channels = info.channels;
  a.samples.resize(static_cast<size_t>(info.frames * info.channels));
  sf_readf_double(f, a.samples.data(), info.frames);
  sf_close(f);
  return a;
}

// A voice-like signal: a pulse train at f0 through two resonances (700 and 1200 Hz), with
// 20 ms fades. Deterministic. Pulses sit on whole samples, so choose f0 with a whole period
// (e.g. 160 Hz at 16 kHz); otherwise the pattern of rounded positions repeats more slowly and
// is itself a lower F0.
inline std::vector<double> SynthVoice(double f0, double seconds, int sample_rate) {
  const size_t n = static_cast<size_t>(seconds * sample_rate);
  std::vector<double> pulses(n, 0.0);
  double phase = 0.0;
  for (size_t i = 0; i < n; ++i) {
    phase += f0 / sample_rate;
    if (phase >= 1.0) {
      phase -= 1.0;
      pulses[i] = 1.0;
    }
  }
  std::vector<double> out(n, 0.0);
  for (double formant : {700.0, 1200.0}) {
    const double r = std::exp(-M_PI * 100.0 / sample_rate);
    const double c = 2.0 * r * std::cos(2.0 * M_PI * formant / sample_rate);
    double y1 = 0.0, y2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double y = pulses[i] + c * y1 - r * r * y2;
      y2 = y1;
      y1 = y;
      out[i] += y;
    }
  }
  double peak = 0.0;
  for (double v : out) peak = std::max(peak, std::fabs(v));
  const size_t fade = static_cast<size_t>(0.02 * sample_rate);
  for (size_t i = 0; i < n; ++i) {
    double g = 0.5 / peak;
    if (i < fade) g *= static_cast<double>(i) / fade;
    if (n - 1 - i < fade) g *= static_cast<double>(n - 1 - i) / fade;
    out[i] *= g;
  }
  return out;
}

inline double Rms(const std::vector<double>& x, size_t from, size_t to) {
  to = std::min(to, x.size());
  if (to <= from) return 0.0;
  double s = 0.0;
  for (size_t i = from; i < to; ++i) s += x[i] * x[i];
  return std::sqrt(s / static_cast<double>(to - from));
}

// F0 of a stretch of signal by normalised autocorrelation between 60 and 600 Hz: the shortest
// lag whose correlation peak reaches 85 % of the best one (so octave-down lags lose).
inline double AutocorrelationF0(const std::vector<double>& x, size_t from, size_t to, int sample_rate) {
  to = std::min(to, x.size());
  const int min_lag = sample_rate / 600, max_lag = sample_rate / 60;
  if (to <= from + static_cast<size_t>(2 * max_lag)) return 0.0;
  const size_t n = to - from - static_cast<size_t>(max_lag);
  std::vector<double> r(static_cast<size_t>(max_lag + 2), 0.0);
  double energy = 0.0;
  for (size_t i = 0; i < n; ++i) energy += x[from + i] * x[from + i];
  if (energy <= 0.0) return 0.0;
  for (int lag = min_lag; lag <= max_lag + 1; ++lag) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += x[from + i] * x[from + i + static_cast<size_t>(lag)];
    r[static_cast<size_t>(lag)] = s / energy;
  }
  double best = 0.0;
  for (int lag = min_lag + 1; lag <= max_lag; ++lag) best = std::max(best, r[static_cast<size_t>(lag)]);
  for (int lag = min_lag + 1; lag <= max_lag; ++lag) {
    const double v = r[static_cast<size_t>(lag)];
    if (v >= 0.85 * best && v >= r[static_cast<size_t>(lag - 1)] && v >= r[static_cast<size_t>(lag + 1)]) {
      // Parabolic refinement of the peak.
      const double a = r[static_cast<size_t>(lag - 1)], b = v, c = r[static_cast<size_t>(lag + 1)];
      const double denom = a - 2 * b + c;
      const double shift = denom != 0.0 ? 0.5 * (a - c) / denom : 0.0;
      return sample_rate / (lag + shift);
    }
  }
  return 0.0;
}

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the built quenra with the arguments, stdout and stderr captured through files in dir;
// extra_env entries ("NAME=value") are added to the environment.
inline RunResult RunQuenra(const std::vector<std::string>& args, const std::string& dir,
                           const std::vector<std::string>& extra_env = {},
                           const std::string& stdin_path = "/dev/null") {
  std::vector<std::string> all{QUENRA_BINARY_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_strings(extra_env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra_env) replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    if (!replaced) env_strings.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  RunResult result;
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

// Whether the engine library analyses a freshly synthesised valid recording; the tests that
// need the analysis run and rendering skip (saying why) while it does not.
inline bool EngineAnalyses() {
  static int answer = -1;
  if (answer >= 0) return answer == 1;
  TempDir dir;
  const std::string wav = dir / "probe.wav";
  WriteAudio(wav, SynthVoice(150.0, 0.5, 16000), 16000);
  quenra_host::EngineLibrary engine(QUENRA3_TEST_LIBRARY_PATH);
  answer = 0;
  if (engine.ok()) {
    quenra_host::HostItem item;
    item.SetNeutralFrames(quenra_host::FramesForSamples(8000, 16000));
    item.cache_folder = dir.path() + "/";
    item.cache_base_name = "probe";
    EngineHandle* h = engine.OpenWaveFile(wav.c_str(), quenra_host::HostItem::Callbacks(), item.id());
    if (h != nullptr) {
      answer = 1;
      engine.CloseWaveFile(h);
    }
  }
  return answer == 1;
}

#define QUENRA_REQUIRE_ENGINE()                                                                   \
  do {                                                                                           \
    if (!quenra_test::EngineAnalyses()) {                                                        \
      GTEST_SKIP() << "the engine library does not analyse recordings yet (OpenWaveFile returned " \
                      "null for a valid synthesised WAV)";                                       \
    }                                                                                            \
  } while (0)

inline bool FileExistsForTest(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline int64_t MtimeNs(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

inline std::vector<std::string> FilesEndingWith(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(dir + "/" + name);
      }
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A fixture for the tests that run quenra: a private folder holding voice.wav (a 160 Hz voice
// of one second at 16 kHz, 16-bit mono) and a cache folder beside it.
class QuenraRun : public ::testing::Test {
 protected:
  static constexpr int kRate = 16000;
  static constexpr double kF0 = 160.0;  // a period of exactly 100 samples
  static constexpr double kSeconds = 1.0;
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    input_ = dir_ / "voice.wav";
    ASSERT_TRUE(WriteAudio(input_, SynthVoice(kF0, kSeconds, kRate), kRate));
    cache_ = dir_ / "cache";
  }
  RunResult Run(std::vector<std::string> args) { return RunQuenra(args, dir_.path()); }
  // Runs with the test's cache folder appended.
  RunResult RunCached(std::vector<std::string> args) {
    args.push_back("--cache");
    args.push_back(cache_);
    return Run(args);
  }
  // One line "quenra: error: ..." holding fragment, and a non-zero exit (exit_code, if given).
  static void ExpectOneErrorLine(const RunResult& r, const std::string& fragment, int exit_code = -1) {
    if (exit_code >= 0) EXPECT_EQ(r.exit_code, exit_code) << r.err;
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.err.rfind("quenra: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  TempDir dir_;
  std::string input_;
  std::string cache_;
};

}  // namespace quenra_test
