/*
 * Opens a source against prepared cache files and checks the handle that results. The fixture's
 * source is not a wave file, so a handle can come only from an accepted cache set, and null means
 * the set was refused or the paths did not fit. A test writes a set at the stem, adjusts the host
 * item and then opens, in that order, because the opening reads both. The tests at the end need no
 * fixture: they cover closing null, releasing segment buffers and the stored settings.
 */
#include "engine/engine_open.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/analysis_progress.h"
#include "e2e/cache_set_fixture.h"
#include "engine/cache_files.h"
#include "host_item.h"
#include "support/test_wave.h"

namespace quenra3 {
namespace {

using quenra_host::HostItem;
using testing::CacheState;

// Closes the handle when its owner goes out of scope, also when a failed ASSERT leaves the test
// early.
struct HandleCloser {
  void operator()(EngineHandle* handle) const { quenra3::CloseWaveFile(handle); }
};
using Handle = std::unique_ptr<EngineHandle, HandleCloser>;

// A non-wave source with a hand-written cache set in the host's folder.
class Opening : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = testing::WriteDummySource(folder_, "take.bin", "not a wave file");
    item_.cache_folder = folder_.WithSeparator();
    item_.cache_base_name = "take";
    // Has to equal the stem the engine forms from the same folder, base name and source, otherwise
    // the sets written by the tests would not be found.
    stem_ = testing::CacheStem(item_.cache_folder, "take", ComputeSourceFingerprint(source_.c_str()));
  }
  Handle Open() { return Handle(quenra3::OpenWaveFile(source_.c_str(), HostItem::Callbacks(), item_.id())); }

  testing::TempFolder folder_;
  HostItem item_;
  std::string source_;
  std::string stem_;
};

TEST_F(Opening, ConsistentSetLoadsWithoutAnalysis) {
  const CacheState state{5.0, 22050, 37, 1024};
  testing::WriteCacheSet(stem_, state);
  item_.lowest_note = 45;
  item_.note_span = 24;
  item_.estimator = 2;

  Handle handle = Open();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(std::memcmp(handle->tag, "QNRA", 4), 0);
  EXPECT_EQ(handle->frame_period_ms, 5.0);
  EXPECT_EQ(handle->sample_rate, 22050);
  EXPECT_EQ(handle->frame_count, 37);
  EXPECT_EQ(handle->fft_size, 1024);
  ASSERT_EQ(handle->f0_track.size(), 37u);
  for (int32_t f = 0; f < 37; ++f) EXPECT_EQ(handle->f0_track[static_cast<size_t>(f)], testing::CacheF0(f));
  // Opening loads no page: -1 marks that none is resident, although the page buffers already have
  // their size. The capacity is the smaller of the frame count and 1000, here 37.
  EXPECT_EQ(handle->page_start, -1);
  EXPECT_EQ(handle->page_capacity, 37);
  EXPECT_EQ(handle->spectrum_page.rows(), 37);
  // One row holds fft_size / 2 + 1 bins: 1024 / 2 + 1 = 513.
  EXPECT_EQ(handle->spectrum_page.columns(), 513);
  EXPECT_EQ(handle->aperiodicity_page.rows(), 37);
  EXPECT_EQ(handle->block_size, 64);
  EXPECT_EQ(handle->carry, std::vector<double>(128, 0.0));
  EXPECT_EQ(handle->carry_count, 0);
  EXPECT_EQ(handle->next_position, 0);
  for (const std::vector<double>* row : {&handle->warped_axis, &handle->linear_axis, &handle->log_spectrum,
                                         &handle->warped_log_spectrum, &handle->spectrum_row,
                                         &handle->aperiodicity_row}) {
    EXPECT_EQ(row->size(), 1024u);
  }
  EXPECT_EQ(handle->synthesizer.sample_rate, 22050);
  EXPECT_EQ(handle->synthesizer.block_size, 64);
  EXPECT_EQ(handle->synthesizer.fft_size, 1024);
  // The handle keeps the period in milliseconds and the synthesizer in seconds: 5.0 / 1000 =
  // 0.005.
  EXPECT_EQ(handle->synthesizer.frame_period, 0.005);

  // Note range 45 + 24: 110 Hz to 440 Hz.
  EXPECT_DOUBLE_EQ(handle->contour.f0_floor, 110.0);
  EXPECT_DOUBLE_EQ(handle->contour.f0_ceiling, 440.0);
  EXPECT_EQ(handle->contour.frame_period_ms, 5.0);
  EXPECT_TRUE(handle->contour.f0.empty());
  EXPECT_TRUE(handle->spectrogram_rows.empty());

  // The progress record is process-wide and is filled in even when the cache makes the analysis
  // unnecessary. The empty progress list shows that nothing was reported to the host.
  const AnalysisProgress& progress = CurrentAnalysisProgress();
  EXPECT_EQ(progress.host, HostItem::Callbacks());
  EXPECT_EQ(progress.item, item_.id());
  EXPECT_EQ(progress.selector, 2);
  EXPECT_TRUE(item_.progress.empty());
}

TEST_F(Opening, NoteRangeGivesFloorAndCeiling) {
  testing::WriteCacheSet(stem_, CacheState{});
  struct Case {
    int32_t lowest, span;
    double floor, ceiling;
  };
  // A note n has the frequency 440 * 2^((n - 69) / 12), and the ceiling is that of lowest + span.
  // For {45, 24} the floor is 440 / 4 = 110 and the ceiling is note 69, 440. A span of 0 makes
  // both equal.
  const Case cases[] = {{69, 12, 440.0, 880.0}, {45, 24, 110.0, 440.0}, {57, 0, 220.0, 220.0}};
  for (const Case& c : cases) {
    item_.lowest_note = c.lowest;
    item_.note_span = c.span;
    Handle handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_DOUBLE_EQ(handle->contour.f0_floor, c.floor) << c.lowest;
    EXPECT_DOUBLE_EQ(handle->contour.f0_ceiling, c.ceiling) << c.lowest << " + " << c.span;
  }
  // Extreme host values neither overflow nor fail.
  item_.lowest_note = 2147483647;
  // The two add up to 4294967294, which does not fit in int32_t.
  item_.note_span = 2147483647;
  EXPECT_NE(Open(), nullptr);
}

TEST_F(Opening, UnansweredPropertiesReadAsZero) {
  testing::WriteCacheSet(stem_, CacheState{});
  item_.answer_properties = false;
  // A planted value, so that the 0 expected below must have been written by this opening. Both
  // note fields read as 0 too, which puts floor and ceiling at note 0, about 8.18 Hz.
  CurrentAnalysisProgress().selector = 77;
  Handle handle = Open();
  ASSERT_NE(handle, nullptr);
  const double note_zero = 440.0 * std::pow(2.0, -69.0 / 12.0);
  EXPECT_DOUBLE_EQ(handle->contour.f0_floor, note_zero);
  EXPECT_DOUBLE_EQ(handle->contour.f0_ceiling, note_zero);
  EXPECT_EQ(CurrentAnalysisProgress().selector, 0);
  EXPECT_EQ(item_.property_queries, 3);
}

TEST_F(Opening, SecondOpeningLoadsTheSameSetAgain) {
  // 2500 frames exceed one page, so the capacity stops at 1000; the tiny FFT size keeps the files
  // small.
  testing::WriteCacheSet(stem_, CacheState{5.0, 16000, 2500, 16});
  const std::vector<uint8_t> sp_before = testing::ReadBytes(stem_ + "sp.qnra");
  for (int opening = 0; opening < 2; ++opening) {
    Handle handle = Open();
    ASSERT_NE(handle, nullptr) << "opening " << opening;
    EXPECT_EQ(handle->frame_count, 2500);
    EXPECT_EQ(handle->page_capacity, 1000);
  }
  EXPECT_TRUE(item_.progress.empty());
  // Identical bytes show that reopening left the stored spectrum unchanged.
  EXPECT_EQ(testing::ReadBytes(stem_ + "sp.qnra"), sp_before);
}

TEST_F(Opening, IncompleteOrInconsistentSetNeedsTheAnalysis) {
  // The source is not a wave file, so the analysis fails and the opening returns null.
  testing::WriteCacheSet(stem_, CacheState{});
  std::filesystem::remove(stem_ + "ap.qnra");
  EXPECT_EQ(Open(), nullptr);

  CacheState wrong{};
  // Only the period differs from the default state, so the refusal comes from that value.
  wrong.frame_period_ms = 10.0;
  testing::WriteCacheSet(stem_, wrong);
  EXPECT_EQ(Open(), nullptr);
  EXPECT_TRUE(CurrentAnalysisProgress().host == HostItem::Callbacks());
}

TEST_F(Opening, PathsThatDoNotFitFail) {
  testing::WriteCacheSet(stem_, CacheState{});
  // The control case: the set opens with the normal paths, so the nulls below come from the
  // changed strings.
  ASSERT_NE(Open(), nullptr);
  item_.cache_base_name = std::string(300, 'b');  // the host string is cut to 259 bytes
  EXPECT_EQ(Open(), nullptr);
  // Restored so that the folder alone causes the next failure.
  item_.cache_base_name = "take";
  item_.raw_cache_folder = std::vector<char>(260, 'x');  // unterminated
  EXPECT_EQ(Open(), nullptr);
}

TEST_F(Opening, EmptyRecordingGivesAHandleWithoutFrames) {
  testing::WriteCacheSet(stem_, CacheState{5.0, 16000, 0, 16});
  Handle handle = Open();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->frame_count, 0);
  EXPECT_EQ(handle->page_capacity, 0);
  EXPECT_TRUE(handle->f0_track.empty());
  // With no frames there is nothing to load, so the call returns with page_start still -1. Callers
  // cannot assume a resident page after it.
  LoadFramePage(*handle, 0);
  EXPECT_EQ(handle->page_start, -1);
}

TEST(CloseWaveFile, NullHandleIsIgnored) { quenra3::CloseWaveFile(nullptr); }

TEST(ReleaseSegmentAnalysis, FreesWhateverIsThere) {
  EngineHandle handle;
  handle.contour.f0.assign(10, 1.0);
  handle.spectrogram_rows.Resize(4, 9);
  ReleaseSegmentAnalysis(handle);
  EXPECT_TRUE(handle.contour.f0.empty());
  // A capacity of 0 means the memory was given back; clear() alone would keep it.
  EXPECT_EQ(handle.contour.f0.capacity(), 0u);
  EXPECT_TRUE(handle.contour.time_axis.empty());
  EXPECT_TRUE(handle.spectrogram_rows.empty());
  EXPECT_TRUE(handle.aperiodicity_rows.empty());
  ReleaseSegmentAnalysis(handle);  // already empty
  EXPECT_TRUE(handle.contour.f0.empty());
}

// The steps build on each other, since the settings persist between calls. The size field says how
// many bytes to take, up to the 8 of the struct.
TEST(Initialize, KeepsTheFirstMinSizeEightBytes) {
  const EngineSettings full{8, 1234};
  quenra3::Initialize(&full);
  EXPECT_EQ(StoredEngineSettings().size, 8);
  EXPECT_EQ(StoredEngineSettings().value, 1234);

  const EngineSettings none{0, 99};
  quenra3::Initialize(&none);  // stores nothing
  EXPECT_EQ(StoredEngineSettings().value, 1234);

  // The earlier 1234 turns into 0, so the bytes not supplied are cleared rather than kept.
  const EngineSettings size_only{4, 55};
  quenra3::Initialize(&size_only);  // the size field alone
  EXPECT_EQ(StoredEngineSettings().size, 4);
  EXPECT_EQ(StoredEngineSettings().value, 0);

  // Only 8 bytes are taken, but the size field among them is stored as given, 100.
  const EngineSettings larger{100, 77};
  quenra3::Initialize(&larger);
  EXPECT_EQ(StoredEngineSettings().size, 100);
  EXPECT_EQ(StoredEngineSettings().value, 77);

  // Unlike size 0, which leaves the earlier settings in place, a negative size resets both fields.
  const EngineSettings negative{-1, 5};
  quenra3::Initialize(&negative);  // clears
  EXPECT_EQ(StoredEngineSettings().size, 0);
  EXPECT_EQ(StoredEngineSettings().value, 0);
  quenra3::Initialize(nullptr);
}

}  // namespace
}  // namespace quenra3
