// OpenWaveFile analysing recordings end to end through the loaded engine library: the cache
// files it writes, the segments it analyses, the frames it asks the host about, the progress
// the host sees, and failures that must leave no trusted cache set behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dsp/elementary_functions.h"
#include "cache_set_fixture.h"
#include "engine_library_path.h"
#include "engine_loader.h"
#include "host_item.h"
#include "support/test_wave.h"

namespace quenra3::testing {
namespace {

namespace fs = std::filesystem;
using quenra_host::EngineLibrary;
using quenra_host::HostItem;

// Environment variable that carries the output folder from the two-process test to its child.
constexpr const char* kChildFolderVariable = "QUENRA3_ANALYSIS_CHILD_FOLDER";

// The library is loaded on the first call and then shared by every test in the process, so state
// it keeps lives on from one test to the next.
EngineLibrary& Library() {
  static EngineLibrary library(EngineLibraryPath());
  return library;
}

// 6900 cents is 440 Hz and each 1200 cents doubles it, so 8100 gives 880 Hz. The results are
// compared for exact equality, so another power function could break the test by its last bit.
double PitchFrequency(int32_t cents) { return 440.0 * Exp2((cents - 6900) / 1200.0); }

// A recording on disk, the host item that edits it, and the names of its cache files.
class Recording {
 public:
  // Writes the wave file and fixes the cache stem from the folder, the name and the checksum of
  // the bytes. The stem stays as built: a later change to item.cache_folder moves where the engine
  // writes, not where CacheFile looks.
  Recording(const fs::path& folder, const std::string& name, std::vector<uint8_t> bytes) : folder_(folder) {
    path_ = (folder / (name + ".wav")).string();
    WriteBytes(path_, bytes);
    item.cache_folder = folder.string() + "/";
    item.cache_base_name = name;
    stem_ = CacheStem(item.cache_folder, name, ReferenceCrc32(bytes));
  }

  const std::string& path() const { return path_; }
  std::string CacheFile(const char* suffix) const { return stem_ + suffix + ".qnra"; }
  std::vector<uint8_t> Cache(const char* suffix) const { return ReadBytes(CacheFile(suffix)); }
  bool CacheExists(const char* suffix) const { return fs::exists(CacheFile(suffix)); }
  CacheState StoredState() const { return ParseCacheState(Cache("st")); }

  // Opens and closes the recording; true when a handle was returned.
  bool Open() {
    // The handle is closed at once, so the tests judge an open by the files on disk and by what
    // the host item recorded.
    EngineHandle* handle = Library().OpenWaveFile(path_.c_str(), HostItem::Callbacks(), item.id());
    if (handle == nullptr) return false;
    Library().CloseWaveFile(handle);
    return true;
  }

  // Public so that a test can change the settings between opens. Recorded pitch queries must be
  // cleared before a reopen whose queries are to be counted.
  HostItem item;

 private:
  fs::path folder_;
  std::string path_;
  std::string stem_;
};

std::vector<uint8_t> MonoWave(int32_t sample_rate, const std::vector<double>& samples) {
  WaveFormat format;
  format.sample_rate = sample_rate;
  return MakeWave(format, samples);
}

std::vector<uint8_t> VoicedWave(int32_t sample_rate, double seconds, double f0 = 150.0) {
  return MonoWave(sample_rate, VoicedSignal(sample_rate, seconds, f0));
}

// gtest builds a new fixture object for each test, so each one starts with its own temporary
// folder and no cache files from another test.
class AnalysisOpenTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no test calls into a library that did not
  // load.
  void SetUp() override { ASSERT_TRUE(Library().ok()) << Library().error(); }

  // The frames argument is the length of the host item. It limits the stored frames together with
  // the length of the recording, whichever is shorter.
  std::unique_ptr<Recording> Make(const std::string& name, std::vector<uint8_t> bytes, int32_t frames) {
    auto recording = std::make_unique<Recording>(folder_.path(), name, std::move(bytes));
    recording->item.SetNeutralFrames(frames);
    return recording;
  }

  TempFolder folder_;
};

TEST_F(AnalysisOpenTest, TenSecondsAt44100HzStoreTwoThousandFramesOfExactSize) {
  auto rec = Make("ten", VoicedWave(44100, 10.0), 2000);
  ASSERT_TRUE(rec->Open());
  const CacheState state = rec->StoredState();
  EXPECT_EQ(state.frame_period_ms, 5.0);
  EXPECT_EQ(state.sample_rate, 44100);
  EXPECT_EQ(state.frame_count, 2000);
  EXPECT_EQ(state.fft_size, 2048);
  EXPECT_EQ(fs::file_size(rec->CacheFile("st")), 20u);
  EXPECT_EQ(fs::file_size(rec->CacheFile("f0")), 2000u * 8u);
  // Each frame holds 2048 / 2 + 1 = 1025 doubles, so each of the two files takes 2000 * 1025 * 8 =
  // 16400000 bytes.
  EXPECT_EQ(fs::file_size(rec->CacheFile("sp")), 2000u * 1025u * 8u);
  EXPECT_EQ(fs::file_size(rec->CacheFile("ap")), 2000u * 1025u * 8u);
  // One segment covering the whole recording: its band is 0 .. 100, and the host never sees 100.
  ASSERT_FALSE(rec->item.progress.empty());
  EXPECT_EQ(rec->item.progress.front(), 0);
  EXPECT_LT(rec->item.progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(rec->item.progress.begin(), rec->item.progress.end()));
  // NaN fails both loops because it compares false with everything; infinity needs the isfinite
  // test here and the upper bound of 1 in the next loop.
  for (double v : ParseCacheDoubles(rec->Cache("sp"))) ASSERT_TRUE(std::isfinite(v) && v > 0.0);
  for (double v : ParseCacheDoubles(rec->Cache("ap"))) ASSERT_TRUE(v > 0.0 && v <= 1.0);
}

TEST_F(AnalysisOpenTest, FortySecondsWithOneLevelAreTwoSegmentsOfFourThousandFrames) {
  auto rec = Make("forty", VoicedWave(44100, 40.0), 8000);
  rec->item.flags = QUENRA3_FLAG_HOST_PITCH;
  // Every fifth frame unvoiced; the others carry their frame number in the pitch.
  rec->item.frame_pitch = [](int32_t frame) { return frame % 5 == 0 ? 0 : 4000 + frame; };
  ASSERT_TRUE(rec->Open());

  // Segment 0 analyses frames 0 .. 4020 (4021 F0 frames), segment 1 frames 3980 .. 8000, of
  // which frame 8000 is past the item and not asked for.
  std::vector<int32_t> expected;
  for (int32_t f = 0; f <= 4020; ++f) expected.push_back(f);
  for (int32_t f = 3980; f < 8000; ++f) expected.push_back(f);
  // The order counts as well as the content. Frames 3980 .. 4020 are asked for by both segments,
  // which makes 4021 + 4020 = 8041 queries for 8000 stored frames.
  EXPECT_EQ(rec->item.frame_pitch_queries, expected);

  EXPECT_EQ(rec->StoredState().frame_count, 8000);
  EXPECT_EQ(fs::file_size(rec->CacheFile("sp")), 8000u * 1025u * 8u);
  EXPECT_EQ(fs::file_size(rec->CacheFile("ap")), 8000u * 1025u * 8u);
  const std::vector<double> f0 = ParseCacheDoubles(rec->Cache("f0"));
  ASSERT_EQ(f0.size(), 8000u);
  // Each voiced frame has a pitch of its own, so a frame dropped, doubled or shifted where the
  // segments join would show: frame 4001 must hold the frequency of 8001 cents.
  for (int32_t k = 0; k < 8000; ++k)
    ASSERT_EQ(f0[static_cast<size_t>(k)], k % 5 == 0 ? 0.0 : PitchFrequency(4000 + k)) << "frame " << k;
}

TEST_F(AnalysisOpenTest, FftSizeFollowsTheSampleRate) {
  // At every rate 0.2 s makes 40 frames of 5 ms, so the file size depends only on the FFT size:
  // 512 gives 257 bins and 40 * 257 * 8 = 82240 bytes.
  const struct {
    int32_t sample_rate;
    int32_t fft_size;
  } cases[] = {{8000, 512}, {22050, 1024}, {44100, 2048}, {48000, 2048}, {96000, 4096}, {192000, 8192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample_rate);
    auto rec = Make("rate" + std::to_string(c.sample_rate), VoicedWave(c.sample_rate, 0.2), 40);
    rec->item.flags = QUENRA3_FLAG_HOST_PITCH;
    ASSERT_TRUE(rec->Open());
    const CacheState state = rec->StoredState();
    EXPECT_EQ(state.sample_rate, c.sample_rate);
    EXPECT_EQ(state.fft_size, c.fft_size);
    EXPECT_EQ(state.frame_count, 40);
    EXPECT_EQ(fs::file_size(rec->CacheFile("sp")), 40u * static_cast<uintmax_t>(c.fft_size / 2 + 1) * 8u);
  }
}

TEST_F(AnalysisOpenTest, LowPassEstimatorIgnoresTheNoteRange) {
  const std::vector<uint8_t> wave = VoicedWave(16000, 1.0, 220.0);
  // Both recordings have the same name and bytes and so the same cache file names. In one folder
  // the second open would reuse the first one's files, and the comparison would prove nothing.
  const fs::path other_folder = folder_.path() / "other";
  fs::create_directories(other_folder);
  Recording wide(folder_.path(), "range", wave);
  Recording narrow(other_folder, "range", wave);
  for (Recording* rec : {&wide, &narrow}) {
    rec->item.SetNeutralFrames(200);
    rec->item.estimator = QUENRA3_ESTIMATOR_LOW_PASS;
  }
  // The 220 Hz tone is note 57: inside the wide range that starts at 30, and well below the narrow
  // one that starts at 80.
  wide.item.lowest_note = 30, wide.item.note_span = 60;
  narrow.item.lowest_note = 80, narrow.item.note_span = 2;
  ASSERT_TRUE(wide.Open());
  ASSERT_TRUE(narrow.Open());
  for (const char* suffix : {"f0", "sp", "ap", "st"}) EXPECT_EQ(wide.Cache(suffix), narrow.Cache(suffix)) << suffix;
}

TEST_F(AnalysisOpenTest, RecordingsWithoutFramesToStoreOpenNothingAndWriteNothing) {
  WaveFormat format;
  format.sample_rate = 8000;
  // A 5 ms frame at 8000 Hz is 40 samples, so 39 samples hold no whole frame. The next test has
  // the other side of this limit, where 40 samples store one frame.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t host_frames;
  } cases[] = {
      {"empty_data", MakeWave(format, std::vector<double>{}), 100},
      {"shorter_than_a_frame", MakeWave(format, std::vector<double>(39, 0.1)), 100},
      {"host_item_without_frames", VoicedWave(8000, 1.0), 0},
      {"not_a_wave", std::vector<uint8_t>(100, 'x'), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Make(c.name, c.bytes, c.host_frames);
    EXPECT_FALSE(rec->Open());
    for (const char* suffix : {"f0", "sp", "ap", "st"}) EXPECT_FALSE(rec->CacheExists(suffix)) << suffix;
  }
}

TEST_F(AnalysisOpenTest, UnusualRatesAndOneFrameRecordingsAnalyseSafely) {
  // Only whole frames count: 200 Hz has one sample per frame, so 60 samples give 60 frames, while
  // 331 samples at 44100 Hz are about 1.5 frames of 220.5 samples and give one.
  const struct {
    int32_t sample_rate;
    int32_t samples;
    int32_t estimator;
    int32_t stored_frames;  // 0: no handle (an FFT size below 16 cannot be stored)
  } cases[] = {
      {200, 60, 0, 60},       {200, 60, QUENRA3_ESTIMATOR_LOW_PASS, 60},
      {8000, 40, 0, 1},       {8000, 40, QUENRA3_ESTIMATOR_LOW_PASS, 1},
      {44100, 331, 0, 1},     {44100, 331, QUENRA3_ESTIMATOR_LOW_PASS, 1},
      {1000000, 50000, 0, 10}, {150, 150, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sample_rate) + " Hz, " + std::to_string(c.samples) + " samples, estimator " +
                 std::to_string(c.estimator));
    const double seconds = static_cast<double>(c.samples) / c.sample_rate;
    // Rows that differ only in the estimator have identical bytes, so the estimator must be part
    // of the name; otherwise the second row would open from the first row's cache set.
    auto rec = Make("unusual_" + std::to_string(c.sample_rate) + "_" + std::to_string(c.estimator),
                    MonoWave(c.sample_rate, VoicedSignal(c.sample_rate, seconds, 120.0)), 1000);
    rec->item.estimator = c.estimator;
    EXPECT_EQ(rec->Open(), c.stored_frames > 0);
    if (c.stored_frames == 0) {
      EXPECT_FALSE(rec->CacheExists("st"));
      continue;
    }
    const CacheState state = rec->StoredState();
    EXPECT_EQ(state.frame_count, c.stored_frames);
    EXPECT_EQ(fs::file_size(rec->CacheFile("f0")), static_cast<uintmax_t>(c.stored_frames) * 8u);
    for (double v : ParseCacheDoubles(rec->Cache("sp"))) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST_F(AnalysisOpenTest, MissingCacheFileCausesAFullReanalysis) {
  auto rec = Make("again", VoicedWave(8000, 1.0), 200);
  rec->item.flags = QUENRA3_FLAG_HOST_PITCH;
  rec->item.frame_pitch = [](int32_t frame) { return 5000 + frame; };
  ASSERT_TRUE(rec->Open());
  ASSERT_EQ(rec->item.frame_pitch_queries.size(), 200u);  // 201 F0 frames, the last past the item
  std::vector<std::vector<uint8_t>> first;
  for (const char* suffix : {"f0", "sp", "ap", "st"}) first.push_back(rec->Cache(suffix));

  // A complete set is reused: no analysis.
  rec->item.frame_pitch_queries.clear();
  ASSERT_TRUE(rec->Open());
  EXPECT_TRUE(rec->item.frame_pitch_queries.empty());

  // Each reopen writes the full set again, so every pass starts with exactly one file missing.
  for (const char* removed : {"f0", "sp", "ap", "st"}) {
    SCOPED_TRACE(removed);
    fs::remove(rec->CacheFile(removed));
    rec->item.frame_pitch_queries.clear();
    ASSERT_TRUE(rec->Open());
    // All 200 frames are asked for again, whichever file was missing: the engine reruns the
    // analysis instead of filling the gap from the files that remain.
    EXPECT_EQ(rec->item.frame_pitch_queries.size(), 200u);
    size_t i = 0;
    for (const char* suffix : {"f0", "sp", "ap", "st"}) EXPECT_EQ(rec->Cache(suffix), first[i++]) << suffix;
  }
}

TEST_F(AnalysisOpenTest, UnreadableRecordingOpensFromItsExistingCacheSet) {
  // The data chunk of an unsupported format: the reader rejects the file, but its bytes, and
  // so its fingerprint, name an existing cache set.
  WaveFormat broken;
  broken.format_tag = 0xFFFE;
  broken.sample_rate = 16000;
  auto rec = Make("unreadable", MakeWave(broken, std::vector<double>(1600, 0.1)), 10);
  // With no cache set yet there is nothing to fall back on, so the unreadable file gives no
  // handle.
  EXPECT_FALSE(rec->Open());
  // An empty suffix yields the stem plus the extension; cutting the extension off leaves the bare
  // stem that WriteCacheSet takes.
  const std::string stem = rec->CacheFile("");
  WriteCacheSet(stem.substr(0, stem.size() - std::strlen(".qnra")), CacheState{});
  EXPECT_TRUE(rec->Open());
  // Progress was not cleared between the two opens, so an empty list shows that neither of them
  // reported any analysis.
  EXPECT_TRUE(rec->item.progress.empty());
}

TEST_F(AnalysisOpenTest, FailedCacheWritesGiveNoHandleAndNoTrustedSet) {
  auto rec = Make("blocked", VoicedWave(8000, 0.5), 100);
  rec->item.flags = QUENRA3_FLAG_HOST_PITCH;
  // A cache folder that does not exist.
  rec->item.cache_folder = (folder_.path() / "missing").string() + "/";
  EXPECT_FALSE(rec->Open());
  // The engine must not create the cache folder on its own.
  EXPECT_FALSE(fs::exists(folder_.path() / "missing"));

  // The "_sp" name is taken by a folder: the run fails after the analysis of the segment.
  rec->item.cache_folder = folder_.path().string() + "/";
  // The inner folder keeps the blocking one from being empty, so a plain file removal or rename
  // cannot clear it out of the way.
  fs::create_directories(fs::path(rec->CacheFile("sp")) / "inside");
  EXPECT_FALSE(rec->Open());
  // Files from the failed run must be gone too, or a later open could find part of a set.
  for (const char* suffix : {"f0", "ap", "st"}) EXPECT_FALSE(rec->CacheExists(suffix)) << suffix;
  fs::remove_all(rec->CacheFile("sp"));
  // Once the name is free the same item opens, so the failed run left nothing behind that blocks a
  // retry.
  EXPECT_TRUE(rec->Open());
  EXPECT_EQ(rec->StoredState().frame_count, 100);
}

// The progress values a host receives: per segment k of band [a_k, b_k], each stage percent p
// arrives as a_k + (b_k - a_k) * p / 100.
std::vector<int32_t> StageReports(int32_t band_start, int32_t band_end, int32_t stage_start, int32_t stage_span,
                                  int32_t frames) {
  // One report per frame, repeats included. Both divisions truncate: in band 49 .. 100 with stage
  // 70 + 5 over 3021 frames, frame 604 gives p = 70 and reports 49 + 35 = 84, while frame 605
  // gives p = 71 and reports 85. As i stays below frames, p never reaches the end of the stage.
  std::vector<int32_t> reports;
  for (int32_t i = 0; i < frames; ++i) {
    const int32_t p = stage_start + stage_span * i / frames;
    reports.push_back(band_start + (band_end - band_start) * p / 100);
  }
  return reports;
}

struct ProgressCase {
  const char* name;
  int32_t estimator;
  bool host_pitch;
};

TEST_F(AnalysisOpenTest, ProgressFollowsTheSegmentBandsForEveryF0Source) {
  // 30 s at 8000 Hz: segments 0 .. 3000 and 3000 .. 6000, analysed as samples 0 .. 120800 and
  // 119200 .. 240000 of 240000 (bands 0 .. 50 and 49 .. 100), 3021 frames each.
  const std::vector<uint8_t> wave = VoicedWave(8000, 30.0, 130.0);
  const int32_t frames = 3021;
  // 120800 / 240000 is 50.3 % and 119200 / 240000 is 49.7 %, both truncated. The bands overlap by
  // one, yet the sequence stays sorted: the last report of segment 0 has p = 99 and arrives as 50
  // * 99 / 100 = 49, where band 1 starts.
  const int32_t bands[2][2] = {{0, 50}, {49, 100}};
  const ProgressCase cases[] = {{"band-pass", 0, false}, {"low-pass", QUENRA3_ESTIMATOR_LOW_PASS, false},
                                {"host pitch, band-pass bands", 0, true},
                                {"host pitch, low-pass bands", QUENRA3_ESTIMATOR_LOW_PASS, true}};
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case makes the name unique. All cases share one wave, so a repeated name
    // would find a finished cache set and report no progress.
    auto rec = Make(std::string("progress_") + std::to_string(&c - cases), wave, 6000);
    rec->item.estimator = c.estimator;
    rec->item.flags = c.host_pitch ? QUENRA3_FLAG_HOST_PITCH : 0;
    ASSERT_TRUE(rec->Open());
    const std::vector<int32_t>& progress = rec->item.progress;
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    ASSERT_FALSE(progress.empty());
    EXPECT_LT(progress.back(), 100);

    const bool low_pass = c.estimator == QUENRA3_ESTIMATOR_LOW_PASS;
    std::vector<int32_t> spectral[2];  // envelope then aperiodicity reports of each segment
    for (int k = 0; k < 2; ++k) {
      // The estimator alone picks the stage layout, even when the host supplies the pitch.
      // Low-pass has the envelope at 25 .. 40 and the aperiodicity at 40 .. 100; band-pass has
      // them at 70 .. 75 and 75 .. 100.
      spectral[k] = StageReports(bands[k][0], bands[k][1], low_pass ? 25 : 70, low_pass ? 15 : 5, frames);
      const std::vector<int32_t> ap =
          StageReports(bands[k][0], bands[k][1], low_pass ? 40 : 75, low_pass ? 60 : 25, frames);
      spectral[k].insert(spectral[k].end(), ap.begin(), ap.end());
    }
    if (low_pass || c.host_pitch) {
      // No F0 reports: the two segments' spectral reports are all there is.
      std::vector<int32_t> expected = spectral[0];
      expected.insert(expected.end(), spectral[1].begin(), spectral[1].end());
      EXPECT_EQ(progress, expected);
      continue;
    }
    // Band-pass: F0 reports from each band's start (channel stage 0) precede each segment's
    // spectral reports.
    ASSERT_GT(progress.size(), spectral[0].size() + spectral[1].size());
    EXPECT_EQ(progress.front(), bands[0][0]);
    // The size check above must come first: it ensures that stepping back from the end by the
    // length of this block stays inside the list.
    EXPECT_TRUE(std::equal(spectral[1].begin(), spectral[1].end(), progress.end() - spectral[1].size()));
    // An F0 report may equal the first value of the block, 50 * 70 / 100 = 35. Matching the whole
    // block, with its exact run lengths, still finds where the spectral reports begin.
    const auto first_block = std::search(progress.begin(), progress.end(), spectral[0].begin(), spectral[0].end());
    ASSERT_NE(first_block, progress.end());
    const auto second_f0 = first_block + static_cast<std::ptrdiff_t>(spectral[0].size());
    // Requires at least one F0 report between the two spectral blocks, so the dereference below
    // reads the first report of segment 1.
    ASSERT_LT(second_f0, progress.end() - static_cast<std::ptrdiff_t>(spectral[1].size()));
    EXPECT_EQ(*second_f0, bands[1][0]);
    // F0 estimation owns the first 70 percent of a band, which caps its reports at 35 in segment 0
    // and at 49 + 35 = 84 in segment 1.
    for (auto it = progress.begin(); it != first_block; ++it) EXPECT_LE(*it, bands[0][0] + 50 * 70 / 100);
    for (auto it = second_f0; it != progress.end() - static_cast<std::ptrdiff_t>(spectral[1].size()); ++it)
      EXPECT_LE(*it, bands[1][0] + 51 * 70 / 100);
  }
}

// The cache set of a fixed recording analysed in this process, into the given folder.
std::vector<std::vector<uint8_t>> AnalyseFixedRecording(const fs::path& folder) {
  Recording rec(folder, "twice", VoicedWave(16000, 2.0, 170.0));
  rec.item.SetNeutralFrames(400);
  std::vector<std::vector<uint8_t>> files;
  // An empty result stands for a failed open. Callers check for four files first, because two
  // empty results would compare as equal.
  if (!rec.Open()) return files;
  for (const char* suffix : {"f0", "sp", "ap", "st"}) files.push_back(rec.Cache(suffix));
  return files;
}

TEST_F(AnalysisOpenTest, SameRecordingTwiceInOneProcessGivesIdenticalFiles) {
  // Separate folders force a second analysis instead of a reuse of the first set. State left in
  // the library by the first run that altered the second would show as a difference.
  const fs::path a = folder_.path() / "a", b = folder_.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  const auto first = AnalyseFixedRecording(a);
  const auto second = AnalyseFixedRecording(b);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first, second);
  // Index 3 is the "st" file, the last suffix that AnalyseFixedRecording collects; 2 s in 5 ms
  // steps make the 400 frames.
  EXPECT_EQ(ParseCacheState(first[3]).frame_count, 400);
}

// Run only as the child of the test below, which passes the folder in the environment.
TEST(AnalysisChildProcess, DISABLED_AnalyseFixedRecordingIntoTheGivenFolder) {
  // The DISABLED_ prefix keeps this test out of normal runs. Started by hand without the variable,
  // it stops here before a null pointer is turned into a path.
  const char* folder = std::getenv(kChildFolderVariable);
  ASSERT_NE(folder, nullptr);
  ASSERT_TRUE(Library().ok());
  EXPECT_EQ(AnalyseFixedRecording(folder).size(), 4u);
}

TEST_F(AnalysisOpenTest, SameRecordingInTwoProcessesGivesIdenticalFiles) {
#if defined(_WIN32)
  GTEST_SKIP() << "the child process is started through /proc/self/exe";
#else
  const fs::path here = folder_.path() / "parent", child = folder_.path() / "child";
  fs::create_directories(here);
  fs::create_directories(child);
  const auto mine = AnalyseFixedRecording(here);
  ASSERT_EQ(mine.size(), 4u);
  // The assignment in front of the program sets the variable for the child alone. The link is
  // resolved here, in the parent, because inside the shell /proc/self would name another process.
  // The flag and the filter make the child run just the disabled test.
  const std::string command = std::string(kChildFolderVariable) + "='" + child.string() + "' '" +
                              fs::read_symlink("/proc/self/exe").string() +
                              "' --gtest_also_run_disabled_tests"
                              " --gtest_filter=AnalysisChildProcess.* > /dev/null 2>&1";
  // gtest exits with a nonzero status when a test fails, and since the child's output is
  // discarded, this status is the only sign of a failure there.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Never opened: it serves to work out the names of the files the child wrote, and its
  // constructor merely writes the same wave bytes again.
  Recording probe(child, "twice", VoicedWave(16000, 2.0, 170.0));  // same bytes, same names
  size_t i = 0;
  for (const char* suffix : {"f0", "sp", "ap", "st"}) EXPECT_EQ(probe.Cache(suffix), mine[i++]) << suffix;
#endif
}

}  // namespace
}  // namespace quenra3::testing
