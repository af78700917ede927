// Cache sets stay sound under faults, through the loaded engine library: an analysis killed
// at any point, or one whose writes fail, never leaves a set that a later opening trusts. The
// next opening analyses again and writes exactly the files an undisturbed run writes, and the
// set of another recording in the same folder is never touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "e2e/cache_set_fixture.h"
#include "e2e/engine_library_path.h"
#include "engine_loader.h"
#include "host_item.h"
#include "support/test_wave.h"

namespace quenra3::testing {
namespace {

namespace fs = std::filesystem;
using quenra_host::EngineLibrary;
using quenra_host::HostItem;

constexpr const char* kSuffixes[] = {"f0", "sp", "ap", "st"};
using CacheBytes = std::map<std::string, std::vector<uint8_t>>;

EngineLibrary& Library() {
  static EngineLibrary library(EngineLibraryPath());
  return library;
}

std::vector<uint8_t> MonoWave(int32_t sample_rate, const std::vector<double>& samples) {
  WaveFormat format;
  format.sample_rate = sample_rate;
  return MakeWave(format, samples);
}

// A recording written into a folder, with the host item that opens it and its cache names.
class Recording {
 public:
  Recording(const fs::path& folder, const std::string& name, const std::vector<uint8_t>& bytes, int32_t frames) {
    path_ = (folder / (name + ".wav")).string();
    WriteBytes(path_, bytes);
    item.SetNeutralFrames(frames);
    UseCacheFolder(folder.string() + "/", name, bytes);
  }
  void UseCacheFolder(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
    item.cache_folder = folder;
    item.cache_base_name = name;
    stem_ = CacheStem(folder, name, ReferenceCrc32(bytes));
  }

  std::string CacheFile(const std::string& suffix) const { return stem_ + suffix + ".qnra"; }
  bool Open() {
    EngineHandle* handle = Library().OpenWaveFile(path_.c_str(), HostItem::Callbacks(), item.id());
    if (handle == nullptr) return false;
    Library().CloseWaveFile(handle);
    return true;
  }
  // The regular cache files that exist, by suffix.
  CacheBytes Files() const {
    CacheBytes files;
    for (const char* suffix : kSuffixes)
      if (fs::is_regular_file(CacheFile(suffix))) files[suffix] = ReadBytes(CacheFile(suffix));
    return files;
  }

  HostItem item;

 private:
  std::string path_;
  std::string stem_;
};

class CacheFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Library().ok()) << Library().error();
    fs::create_directories(folder_.path() / "reference");
  }

  // The files of an undisturbed analysis of the bytes, made in a folder of their own.
  CacheBytes ReferenceFiles(const std::string& name, const std::vector<uint8_t>& bytes, int32_t frames,
                            int32_t flags, double* seconds = nullptr, int32_t* reports = nullptr) {
    Recording reference(folder_.path() / "reference", name, bytes, frames);
    reference.item.flags = flags;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(reference.Open());
    if (seconds != nullptr) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (reports != nullptr) *reports = static_cast<int32_t>(reference.item.progress.size());
    CacheBytes files = reference.Files();
    EXPECT_EQ(files.size(), 4u);
    return files;
  }

  // Another recording's complete set in the folder, which no fault may touch.
  CacheBytes WriteBystander(const fs::path& folder) {
    bystander_ = std::make_unique<Recording>(folder, "bystander", MonoWave(8000, VoicedSignal(8000, 0.5, 210.0)), 100);
    bystander_->item.flags = QUENRA3_FLAG_HOST_PITCH;
    EXPECT_TRUE(bystander_->Open());
    return bystander_->Files();
  }

  TempFolder folder_;
  std::unique_ptr<Recording> bystander_;
};

#if !defined(_WIN32)

// Runs OpenWaveFile on the recording in a child process that ends by SIGKILL: at its
// report-th progress report when report > 0 (a point in the analysis fixed by the data, not by
// timing), else after the delay unless it has finished first. Returns true when the kill ended
// the child.
bool OpenInChildKilled(Recording& recording, int32_t report, std::chrono::microseconds delay) {
  const pid_t child = fork();
  if (child == 0) {
    int32_t seen = 0;
    if (report > 0)
      recording.item.on_progress = [&seen, report](int32_t) {
        if (++seen == report) kill(getpid(), SIGKILL);
      };
    const bool opened = recording.Open();
    _exit(opened ? 0 : 1);
  }
  if (child < 0) return false;
  if (report <= 0) {
    std::this_thread::sleep_for(delay);
    kill(child, SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(CacheFaults, AnalysisKilledAtAnyPointLeavesNoTrustedSet) {
  // 60 s at 16000 Hz in four segments. Kills at chosen progress reports land inside every
  // segment, after some segments' rows were appended and before "_st" exists; kills after
  // fractions of an undisturbed run's time add points inside the appends themselves.
  const std::vector<uint8_t> wave = MonoWave(16000, VoicedSignal(16000, 60.0, 140.0));
  constexpr int32_t kFrames = 12000;
  double undisturbed_seconds = 0;
  int32_t reports = 0;
  const CacheBytes reference =
      ReferenceFiles("killed", wave, kFrames, QUENRA3_FLAG_HOST_PITCH, &undisturbed_seconds, &reports);
  ASSERT_EQ(reference.size(), 4u);
  ASSERT_GT(reports, 100);
  const CacheBytes bystander = WriteBystander(folder_.path());

  struct KillPoint {
    int32_t report;   // > 0: the child's progress report at which it is killed
    double fraction;  // otherwise: the fraction of an undisturbed run after which it is killed
  };
  std::vector<KillPoint> points;
  for (double at : {0.0, 0.2, 0.4, 0.55, 0.7, 0.85, 1.0})
    points.push_back({std::max(1, static_cast<int32_t>(at * reports)), 0.0});
  for (double fraction : {0.3, 0.6, 0.9, 0.97}) points.push_back({0, fraction});

  int32_t killed_at_reports = 0;
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.report > 0 ? "killed at progress report " + std::to_string(point.report)
                                  : "killed after " + std::to_string(point.fraction) + " of an undisturbed run");
    Recording recording(folder_.path(), "killed", wave, kFrames);
    recording.item.flags = QUENRA3_FLAG_HOST_PITCH;
    for (const char* suffix : kSuffixes) fs::remove(recording.CacheFile(suffix));
    const auto delay = std::chrono::microseconds(static_cast<int64_t>(undisturbed_seconds * point.fraction * 1e6));
    const bool killed = OpenInChildKilled(recording, point.report, delay);
    if (point.report > 0) {
      EXPECT_TRUE(killed) << "the child did not reach its kill point";
      killed_at_reports += killed ? 1 : 0;
    }

    const CacheBytes left = recording.Files();
    const bool complete_left = left == reference;
    // A kill at a progress report comes before "_st" is written, so it never leaves a set.
    if (point.report > 0) EXPECT_FALSE(complete_left);
    ASSERT_TRUE(recording.Open());
    // A partial set is never trusted: unless the child had finished the set, this opening
    // analysed, and either way the files are those of an undisturbed run.
    if (!complete_left) EXPECT_FALSE(recording.item.progress.empty()) << "a partial set was trusted";
    if (complete_left) EXPECT_TRUE(recording.item.progress.empty());
    EXPECT_EQ(recording.Files(), reference);
  }
  EXPECT_EQ(bystander_->Files(), bystander);
  RecordProperty("undisturbed_analysis_ms", static_cast<int>(undisturbed_seconds * 1000));
  RecordProperty("kills_at_progress_reports", killed_at_reports);
}

TEST_F(CacheFaults, WritesFailingPastAFileSizeLimitLeaveNoSet) {
  // A child whose files may not grow beyond the limit: the "_sp" write fails part way, as on
  // a full disk. The limit is per file, so the larger rows files always fail first.
  const std::vector<uint8_t> wave = MonoWave(16000, VoicedSignal(16000, 2.0, 180.0));
  constexpr int32_t kFrames = 400;
  const CacheBytes reference = ReferenceFiles("limited", wave, kFrames, QUENRA3_FLAG_HOST_PITCH);
  ASSERT_EQ(reference.size(), 4u);
  const CacheBytes bystander = WriteBystander(folder_.path());

  const rlim_t limits[] = {1, 8192, 100000, static_cast<rlim_t>(reference.at("sp").size() - 1)};
  for (rlim_t limit : limits) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    Recording recording(folder_.path(), "limited", wave, kFrames);
    recording.item.flags = QUENRA3_FLAG_HOST_PITCH;
    const pid_t child = fork();
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
      const rlimit r{limit, limit};
      setrlimit(RLIMIT_FSIZE, &r);
      _exit(recording.Open() ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the opening succeeded although its writes failed";
    EXPECT_TRUE(recording.Files().empty()) << "a failed run left cache files";
    ASSERT_TRUE(recording.Open());
    EXPECT_FALSE(recording.item.progress.empty());
    EXPECT_EQ(recording.Files(), reference);
    for (const char* suffix : kSuffixes) fs::remove(recording.CacheFile(suffix));
  }
  EXPECT_EQ(bystander_->Files(), bystander);
}

#endif  // !_WIN32

struct BlockedWrite {
  const char* name;
  const char* blocked_suffix;  // a folder takes this file's name, so it cannot be written
};

TEST_F(CacheFaults, AFileThatCannotBeWrittenAtAnyStageLeavesNoSet) {
  const std::vector<uint8_t> wave = MonoWave(8000, VoicedSignal(8000, 1.0, 150.0));
  constexpr int32_t kFrames = 200;
  const CacheBytes reference = ReferenceFiles("blocked", wave, kFrames, QUENRA3_FLAG_HOST_PITCH);
  ASSERT_EQ(reference.size(), 4u);
  const CacheBytes bystander = WriteBystander(folder_.path());
  // The files are written in the order "_sp", "_ap", "_f0", "_st".
  const BlockedWrite cases[] = {{"envelope rows", "sp"}, {"aperiodicity rows", "ap"}, {"F0 values", "f0"},
                                {"state record", "st"}};
  for (const BlockedWrite& c : cases) {
    SCOPED_TRACE(c.name);
    Recording recording(folder_.path(), "blocked", wave, kFrames);
    recording.item.flags = QUENRA3_FLAG_HOST_PITCH;
    fs::create_directories(fs::path(recording.CacheFile(c.blocked_suffix)) / "inside");
    EXPECT_FALSE(recording.Open());
    EXPECT_TRUE(recording.Files().empty()) << "a failed run left cache files";
    fs::remove_all(recording.CacheFile(c.blocked_suffix));
    ASSERT_TRUE(recording.Open());
    EXPECT_FALSE(recording.item.progress.empty());
    EXPECT_EQ(recording.Files(), reference);
    for (const char* suffix : kSuffixes) fs::remove(recording.CacheFile(suffix));
  }
  EXPECT_EQ(bystander_->Files(), bystander);
}

struct UnwritableFolder {
  const char* name;
  std::string folder;  // relative to the test folder, with its trailing separator
};

TEST_F(CacheFaults, UnwritableCacheFoldersGiveNullAndWriteNothing) {
  const std::vector<uint8_t> wave = MonoWave(8000, VoicedSignal(8000, 0.5, 150.0));
  const CacheBytes bystander = WriteBystander(folder_.path());
  WriteBytes(folder_.File("plain_file"), std::vector<uint8_t>{1, 2, 3});
  const UnwritableFolder cases[] = {{"a folder that does not exist", "missing/deeper/"},
                                    {"a regular file in place of the folder", "plain_file/"}};
  for (const UnwritableFolder& c : cases) {
    SCOPED_TRACE(c.name);
    Recording recording(folder_.path(), "nowhere", wave, 100);
    recording.item.flags = QUENRA3_FLAG_HOST_PITCH;
    recording.UseCacheFolder((folder_.path() / c.folder).string(), "nowhere", wave);
    EXPECT_FALSE(recording.Open());
    EXPECT_TRUE(recording.Files().empty());
  }
  EXPECT_FALSE(fs::exists(folder_.path() / "missing"));
  EXPECT_EQ(ReadBytes(folder_.File("plain_file")), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(bystander_->Files(), bystander);
}

#if !defined(_WIN32)

// Opens the recording in a child process that runs as an unprivileged user when this one is
// root (root may write into read-only folders). Returns the child's exit status: 0 opened,
// 1 null, 2 privileges could not be dropped.
int OpenAsUnprivilegedChild(Recording& recording) {
  const pid_t child = fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(2);
    _exit(recording.Open() ? 0 : 1);
  }
  if (child < 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CacheFaults, ReadOnlyCacheFolderGivesNullAndLeavesItsOtherSetAlone) {
  const fs::path shelf = folder_.path() / "shelf";
  fs::create_directories(shelf);
  const CacheBytes bystander = WriteBystander(shelf);
  const std::vector<uint8_t> wave = MonoWave(8000, VoicedSignal(8000, 0.5, 150.0));
  Recording recording(folder_.path(), "readonly", wave, 100);
  recording.item.flags = QUENRA3_FLAG_HOST_PITCH;
  recording.UseCacheFolder(shelf.string() + "/", "readonly", wave);
  // Readable and searchable by everyone (the child may run as another user), writable by none.
  const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(folder_.path(), read_only | fs::perms::owner_write, fs::perm_options::replace);
  fs::permissions(shelf, read_only, fs::perm_options::replace);
  const int status = OpenAsUnprivilegedChild(recording);
  fs::permissions(shelf, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_NE(status, 2) << "could not drop root privileges";
  EXPECT_EQ(status, 1) << "the opening did not fail although its folder is read-only";
  EXPECT_TRUE(recording.Files().empty());
  EXPECT_EQ(bystander_->Files(), bystander);
  // The bystander still opens from its set without analysing.
  bystander_->item.progress.clear();
  EXPECT_TRUE(bystander_->Open());
  EXPECT_TRUE(bystander_->item.progress.empty());
}

#endif  // !_WIN32

}  // namespace
}  // namespace quenra3::testing
