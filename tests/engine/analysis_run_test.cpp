#include "engine/analysis_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analysis_progress.h"
#include "dsp/elementary_functions.h"
#include "e2e/cache_set_fixture.h"
#include "support/test_wave.h"

namespace quenra3 {
namespace {

namespace fs = std::filesystem;
using testing::CacheState;
using testing::ParseCacheDoubles;
using testing::ParseCacheState;

// A host answering frame counts, levels and pitch, and logging what the analysis asked.
struct RunHost {
  // Caps what a run stores, since the shorter of recording and host item wins; zero or a negative
  // count makes the run fail.
  int32_t frame_count = 0;
  double level = 1.0;
  std::function<int32_t(int32_t)> pitch;  // cents per frame; null = 0
  std::vector<int32_t> pitch_queries;
  std::vector<std::pair<int32_t, int32_t>> bands_at_queries;  // progress band of each query
  std::vector<int32_t> progress;
  std::function<void(int32_t)> on_edit;  // called with the frame of every GetFrameEdits
};
// The callbacks carry no user pointer and ignore the item number, so they reach the test's host
// through this global. It is valid only while a fixture object lives, and one host can be active
// at a time.
RunHost* g_host = nullptr;

int32_t QUENRA3_CALL FrameCount(int32_t) { return g_host->frame_count; }
int32_t QUENRA3_CALL FrameEdits(int32_t, int32_t frame, int32_t count, FrameEdit* edits) {
  // Runs before the record is filled, so a test can change the recording in the middle of a run,
  // at the moment the analysis asks for levels.
  if (g_host->on_edit) g_host->on_edit(frame);
  std::memset(edits, 0, sizeof(FrameEdit));
  edits->source_level = g_host->level;
  return count;
}
void QUENRA3_CALL Progress(int32_t, int32_t percent) { g_host->progress.push_back(percent); }
int32_t QUENRA3_CALL Query(int32_t, uint32_t id, void* payload) {
  // Other properties return 0 and leave no trace, so pitch_queries lists pitch requests alone.
  if (id != QUENRA3_PROPERTY_FRAME_PITCH) return 0;
  auto* p = static_cast<QnFramePitch*>(payload);
  g_host->pitch_queries.push_back(p->frame);
  // Read at the moment of the query, so the logged band belongs to the segment being analysed. The
  // band is pushed right beside the frame number, which keeps the two logs the same length and
  // index for index comparable.
  const AnalysisProgress& progress = CurrentAnalysisProgress();
  g_host->bands_at_queries.emplace_back(progress.band_start, progress.band_end);
  p->pitch = g_host->pitch ? g_host->pitch(p->frame) : 0;
  return 1;
}

HostCallbacks RunCallbacks() {
  HostCallbacks table;
  // Zeroing first leaves the entries not assigned below as null pointers instead of stack garbage.
  std::memset(&table, 0, sizeof(table));
  table.GetFrameCount = &FrameCount;
  table.GetFrameEdits = &FrameEdits;
  table.ReportProgress = &Progress;
  table.QueryProperty = &Query;
  return table;
}

// Expected F0 for a host pitch in cents: 6900 gives 440 Hz and each 1200 cents doubles it, so 5700
// gives 220 Hz. It uses the library's Exp2, which lets the tests compare stored values for exact
// equality. The host's 0 is not converted here; it stands for an unvoiced frame, stored as 0.0.
double PitchFrequency(int32_t cents) { return 440.0 * Exp2((cents - 6900) / 1200.0); }

class AnalysisRunTest : public ::testing::Test {
 protected:
  AnalysisRunTest() : table_(RunCallbacks()) {
    g_host = &host_;
    // The progress record is shared by all tests, so it is filled afresh here; the selector tests
    // below change it afterwards. The 3 is the same item number that Run passes.
    CurrentAnalysisProgress() = AnalysisProgress{&table_, 3, 0, 0, 0};
  }
  ~AnalysisRunTest() override {
    g_host = nullptr;
    // The record holds a pointer to table_, which dies with the fixture, so it must be emptied
    // here along with g_host.
    CurrentAnalysisProgress() = AnalysisProgress{};
  }

  // A fresh handle whose cache files are named stem_f0.qnra etc. in the folder (or in
  // another folder when given).
  std::unique_ptr<EngineHandle> Handle(const std::string& stem, const fs::path& folder = {}) {
    // Sets just what these tests need: the frame period, the F0 range and the four paths. Nothing
    // is created on disk, so a path may point into a folder that doesn't exist.
    auto handle = std::make_unique<EngineHandle>();
    handle->contour.frame_period_ms = 5.0;
    handle->contour.f0_floor = 65.0;
    handle->contour.f0_ceiling = 1000.0;
    const std::string base = ((folder.empty() ? folder_.path() : folder) / stem).string();
    // snprintf cuts an overlong path at the capacity and still terminates it, so stems must stay
    // short for the suffixes to survive.
    std::snprintf(handle->f0_path, kCachePathCapacity, "%s_f0.qnra", base.c_str());
    std::snprintf(handle->sp_path, kCachePathCapacity, "%s_sp.qnra", base.c_str());
    std::snprintf(handle->ap_path, kCachePathCapacity, "%s_ap.qnra", base.c_str());
    std::snprintf(handle->st_path, kCachePathCapacity, "%s_st.qnra", base.c_str());
    return handle;
  }

  std::string Recording(const std::string& name, int32_t sample_rate, double seconds, double f0 = 150.0) {
    const std::string path = folder_.File(name).string();
    testing::WriteMonoWave(path, sample_rate, testing::VoicedSignal(sample_rate, seconds, f0));
    return path;
  }

  bool Run(EngineHandle& handle, const std::string& path, bool host_pitch) {
    return RunAnalysis(handle, path.c_str(), &table_, 3, host_pitch);
  }

  static std::vector<uint8_t> Bytes(const char* path) { return testing::ReadBytes(path); }
  static bool Exists(const char* path) { return fs::exists(path); }

  std::vector<fs::path> FolderEntries() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder_.path())) entries.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted before a test compares the
    // list.
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  testing::TempFolder folder_;
  RunHost host_;
  HostCallbacks table_;
};

TEST_F(AnalysisRunTest, TenSecondsAt44100HzStoreTwoThousandFrames) {
  const std::string wav = Recording("ten.wav", 44100, 10.0);
  host_.frame_count = 2000;
  // Every seventh frame is unvoiced and the others rise by one cent per frame, so a shifted or
  // dropped frame shows up as a wrong value.
  host_.pitch = [](int32_t frame) { return frame % 7 == 0 ? 0 : 5500 + frame; };
  auto handle = Handle("ten");
  ASSERT_TRUE(Run(*handle, wav, true));

  // One segment: 0 .. 2000 with no margin, n covering all 441000 samples, 2001 F0 frames; the
  // last of them is past the item, so the host is asked for frames 0 .. 1999 only.
  ASSERT_EQ(host_.pitch_queries.size(), 2000u);
  EXPECT_EQ(host_.pitch_queries.front(), 0);
  EXPECT_EQ(host_.pitch_queries.back(), 1999);
  // A single segment spans the whole recording, so its progress band is the full 0 to 100.
  EXPECT_EQ(host_.bands_at_queries.front(), std::make_pair(0, 100));

  const CacheState state = ParseCacheState(Bytes(handle->st_path));
  EXPECT_EQ(state.frame_period_ms, 5.0);
  EXPECT_EQ(state.sample_rate, 44100);
  EXPECT_EQ(state.frame_count, 2000);
  EXPECT_EQ(state.fft_size, 2048);
  // One 8-byte double for the frame period and three 4-byte integers: 8 + 12 = 20.
  EXPECT_EQ(fs::file_size(handle->st_path), 20u);
  // Each row has fft_size / 2 + 1 = 1025 bins of 8-byte doubles, with one row for each of the 2000
  // frames.
  EXPECT_EQ(fs::file_size(handle->sp_path), 2000u * 1025u * 8u);
  EXPECT_EQ(fs::file_size(handle->ap_path), 2000u * 1025u * 8u);
  const std::vector<double> f0 = ParseCacheDoubles(Bytes(handle->f0_path));
  ASSERT_EQ(f0.size(), 2000u);
  for (int32_t k = 0; k < 2000; ++k)
    EXPECT_EQ(f0[static_cast<size_t>(k)], k % 7 == 0 ? 0.0 : PitchFrequency(5500 + k)) << "frame " << k;
  // The analysis area is empty again.
  EXPECT_TRUE(handle->contour.f0.empty());
  EXPECT_TRUE(handle->spectrogram_rows.empty());
  EXPECT_TRUE(handle->aperiodicity_rows.empty());
}

TEST_F(AnalysisRunTest, TwoSegmentsStoreEveryFrameOnceInOrder) {
  // 40 s at 8000 Hz, one level everywhere: segments 0 .. 4000 and 4000 .. 8000 with margins.
  const std::string wav = Recording("forty.wav", 8000, 40.0);
  host_.frame_count = 8000;
  host_.pitch = [](int32_t frame) { return 4000 + frame; };
  auto handle = Handle("forty");
  ASSERT_TRUE(Run(*handle, wav, true));

  std::vector<int32_t> expected_queries;
  // Each segment is analysed with 20 extra frames on its inner side, so frames 3980 to 4020 are
  // asked for twice: 4021 + 4020 = 8041 queries for 8000 stored frames.
  for (int32_t f = 0; f <= 4020; ++f) expected_queries.push_back(f);
  for (int32_t f = 3980; f < 8000; ++f) expected_queries.push_back(f);  // frame 8000 is past the item
  EXPECT_EQ(host_.pitch_queries, expected_queries);
  ASSERT_EQ(host_.bands_at_queries.size(), expected_queries.size());
  // Bands: samples 0 .. 160800 and 159200 .. 320000 of 320000.
  EXPECT_EQ(host_.bands_at_queries.front(), std::make_pair(0, 50));
  // A frame is 40 samples, so the second segment starts at sample 3980 * 40 = 159200, which is
  // 49.75 % and is cut to 49. The first ends at 160800, or 50.25 %, cut to 50, so the bands
  // overlap slightly.
  EXPECT_EQ(host_.bands_at_queries.back(), std::make_pair(49, 100));

  const std::vector<double> f0 = ParseCacheDoubles(Bytes(handle->f0_path));
  ASSERT_EQ(f0.size(), 8000u);
  // The pitch differs in every frame, so a margin frame stored twice or a segment written out of
  // order would break the match from that point on.
  for (int32_t k = 0; k < 8000; ++k) ASSERT_EQ(f0[static_cast<size_t>(k)], PitchFrequency(4000 + k)) << k;
  EXPECT_EQ(ParseCacheState(Bytes(handle->st_path)).frame_count, 8000);
  // At 8000 Hz a row has 257 bins, against 1025 at 44100 Hz.
  EXPECT_EQ(fs::file_size(handle->sp_path), 8000u * 257u * 8u);
  EXPECT_EQ(fs::file_size(handle->ap_path), 8000u * 257u * 8u);
}

TEST_F(AnalysisRunTest, HostItemShorterThanTheRecordingLimitsTheStoredFrames) {
  const std::string wav = Recording("short_item.wav", 8000, 2.0);
  // The recording has 2 s / 5 ms = 400 frames; the item has fewer, so 150 is the count that must
  // be stored.
  host_.frame_count = 150;
  auto handle = Handle("short_item");
  ASSERT_TRUE(Run(*handle, wav, true));
  EXPECT_EQ(ParseCacheState(Bytes(handle->st_path)).frame_count, 150);
  EXPECT_EQ(fs::file_size(handle->f0_path), 150u * 8u);
  // Frames of the segment only (0 .. 150 samples 0 .. 6000) that the item has, unvoiced for a
  // silent host.
  EXPECT_EQ(host_.pitch_queries.size(), 150u);
  EXPECT_EQ(host_.pitch_queries.back(), 149);
  for (double v : ParseCacheDoubles(Bytes(handle->f0_path))) EXPECT_EQ(v, 0.0);
}

TEST_F(AnalysisRunTest, EachF0SourceGivesByteIdenticalFilesWhenRunTwice) {
  const std::string wav = Recording("twice.wav", 8000, 1.5, 140.0);
  host_.frame_count = 300;
  host_.pitch = [](int32_t frame) { return 5000 + 3 * frame; };
  const struct {
    const char* name;
    int32_t selector;
    bool host_pitch;
  } sources[] = {{"band-pass", 0, false}, {"low-pass", 2, false}, {"host pitch", 0, true}};
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    // The F0 source is chosen through the shared progress record, not through an argument of
    // RunAnalysis. It has to be set before the run.
    CurrentAnalysisProgress().selector = source.selector;
    auto first = Handle(std::string("a_") + source.name);
    auto second = Handle(std::string("b_") + source.name);
    ASSERT_TRUE(Run(*first, wav, source.host_pitch));
    ASSERT_TRUE(Run(*second, wav, source.host_pitch));
    EXPECT_EQ(Bytes(first->f0_path), Bytes(second->f0_path));
    EXPECT_EQ(Bytes(first->sp_path), Bytes(second->sp_path));
    EXPECT_EQ(Bytes(first->ap_path), Bytes(second->ap_path));
    EXPECT_EQ(Bytes(first->st_path), Bytes(second->st_path));
    EXPECT_EQ(fs::file_size(first->sp_path), 300u * 257u * 8u);
  }
}

TEST_F(AnalysisRunTest, LowPassSourceIgnoresTheNoteRange) {
  const std::string wav = Recording("range.wav", 8000, 1.0, 200.0);
  host_.frame_count = 200;
  CurrentAnalysisProgress().selector = 2;
  auto wide = Handle("wide");
  auto narrow = Handle("narrow");
  // This range excludes the recording's 200 Hz, so a source that obeyed it could not produce the
  // same F0 as the wide handle.
  narrow->contour.f0_floor = 400.0;
  narrow->contour.f0_ceiling = 450.0;
  ASSERT_TRUE(Run(*wide, wav, false));
  ASSERT_TRUE(Run(*narrow, wav, false));
  EXPECT_EQ(Bytes(wide->f0_path), Bytes(narrow->f0_path));
  EXPECT_EQ(Bytes(wide->sp_path), Bytes(narrow->sp_path));
  EXPECT_EQ(Bytes(wide->ap_path), Bytes(narrow->ap_path));
}

TEST_F(AnalysisRunTest, NothingToStoreFailsWithoutTouchingTheCacheFiles) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wave;  // empty: no file at all
    int32_t host_frames;
  };
  testing::WaveFormat format;
  format.sample_rate = 8000;
  const std::vector<double> thirty_samples(30, 0.25);  // shorter than one 40-sample frame
  const std::vector<double> one_second(8000, 0.25);
  const Case cases[] = {
      {"missing file", {}, 200},
      {"empty data chunk", testing::MakeWave(format, std::vector<double>{}), 200},
      {"shorter than one frame", testing::MakeWave(format, thirty_samples), 200},
      {"host item without frames", testing::MakeWave(format, one_second), 0},
      {"host item with a negative count", testing::MakeWave(format, one_second), -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = folder_.File("nothing.wav").string();
    // All cases share one file name, so the previous case's recording must go first; otherwise the
    // missing-file case could find one.
    fs::remove(wav);
    if (!c.wave.empty()) testing::WriteBytes(wav, c.wave);
    host_.frame_count = c.host_frames;
    auto handle = Handle("nothing");
    // An earlier incomplete set of the recording: left as it was by a run that writes nothing.
    testing::WriteBytes(handle->f0_path, std::vector<uint8_t>{1, 2, 3});
    EXPECT_FALSE(Run(*handle, wav, false));
    EXPECT_EQ(Bytes(handle->f0_path), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(Exists(handle->st_path));
    EXPECT_FALSE(Exists(handle->sp_path));
    EXPECT_FALSE(Exists(handle->ap_path));
    // Clears the planted bytes so that each case starts from the same folder.
    fs::remove(handle->f0_path);
  }
}

TEST_F(AnalysisRunTest, RecordingThatShrinksAfterSizingFailsWithoutFiles) {
  // The host rewrites the file while it is asked for the levels, between the sizing call and
  // the reading call: the run must not analyse samples that are not there.
  const std::string wav = Recording("shrinks.wav", 8000, 1.0);
  host_.frame_count = 200;
  host_.on_edit = [&](int32_t frame) {
    // Halves the recording from 8000 to 4000 samples. Acting on frame 0 alone places the change at
    // the start of the level queries.
    if (frame == 0) testing::WriteMonoWave(wav, 8000, testing::VoicedSignal(8000, 0.5, 150.0));
  };
  auto handle = Handle("shrinks");
  EXPECT_FALSE(Run(*handle, wav, false));
  // Comparing the whole folder also catches leftovers under unexpected names, not just the four
  // cache paths.
  EXPECT_EQ(FolderEntries(), (std::vector<fs::path>{"shrinks.wav"}));
}

TEST_F(AnalysisRunTest, MissingCacheFolderFailsAndCreatesNothing) {
  const std::string wav = Recording("nofolder.wav", 8000, 0.5);
  host_.frame_count = 100;
  const fs::path missing = folder_.path() / "missing";
  auto handle = Handle("nofolder", missing);
  EXPECT_FALSE(Run(*handle, wav, false));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(FolderEntries(), (std::vector<fs::path>{"nofolder.wav"}));
}

TEST_F(AnalysisRunTest, FailedWriteLeavesNoSetOfThisRecordingAndSparesOthers) {
  const std::string wav = Recording("fails.wav", 8000, 0.5);
  host_.frame_count = 100;
  // A complete set of another recording in the same folder.
  auto other = Handle("other");
  ASSERT_TRUE(Run(*other, wav, true));
  const std::vector<uint8_t> other_bytes[] = {Bytes(other->f0_path), Bytes(other->sp_path), Bytes(other->ap_path),
                                              Bytes(other->st_path)};

  // Each of the four files in turn cannot be written (a folder is in its place); a stale
  // "_st" of this recording from an earlier run must not survive either.
  for (int blocked = 0; blocked < 4; ++blocked) {
    SCOPED_TRACE(blocked);
    auto handle = Handle("fails");
    const char* paths[] = {handle->f0_path, handle->sp_path, handle->ap_path, handle->st_path};
    // Skipped when the state file is the blocked one, because its path has to become a folder in
    // the next step.
    if (blocked != 3) testing::WriteBytes(handle->st_path, std::vector<uint8_t>(20, 0));
    // The inner folder makes the obstacle non-empty, so a plain remove of the path can't clear it
    // and the write is sure to fail.
    fs::create_directories(fs::path(paths[blocked]) / "inside");
    EXPECT_FALSE(Run(*handle, wav, false));
    for (int f = 0; f < 4; ++f) {
      if (f != blocked) EXPECT_FALSE(Exists(paths[f])) << "file " << f;
    }
    // Needs the recursive form because the folder isn't empty. Without it the next round would
    // have two blocked files instead of one.
    fs::remove_all(paths[blocked]);
  }
  // The folder is shared, so cleaning up after a failure must go by this recording's own paths and
  // not by extension.
  EXPECT_EQ(Bytes(other->f0_path), other_bytes[0]);
  EXPECT_EQ(Bytes(other->sp_path), other_bytes[1]);
  EXPECT_EQ(Bytes(other->ap_path), other_bytes[2]);
  EXPECT_EQ(Bytes(other->st_path), other_bytes[3]);
}

TEST_F(AnalysisRunTest, RerunAfterAFailureWritesAFreshCompleteSet) {
  const std::string wav = Recording("again.wav", 8000, 0.5);
  host_.frame_count = 100;
  host_.pitch = [](int32_t) { return 6900; };
  auto handle = Handle("again");
  // An earlier, longer set of this recording: the new run truncates every file.
  testing::WriteBytes(handle->f0_path, std::vector<uint8_t>(8 * 5000, 7));
  testing::WriteBytes(handle->sp_path, std::vector<uint8_t>(8 * 5000, 7));
  ASSERT_TRUE(Run(*handle, wav, true));
  EXPECT_EQ(fs::file_size(handle->f0_path), 800u);
  EXPECT_EQ(fs::file_size(handle->sp_path), 100u * 257u * 8u);
  // 6900 cents is exactly 440 Hz, while a leftover byte pattern of sevens would decode to some
  // other number.
  for (double v : ParseCacheDoubles(Bytes(handle->f0_path))) EXPECT_EQ(v, 440.0);
}

}  // namespace
}  // namespace quenra3
