// Opening recordings through the loaded engine library from cache sets written by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/cache_set_fixture.h"
#include "e2e/engine_library_path.h"
#include "engine_loader.h"
#include "host_item.h"
#include "support/test_wave.h"

namespace quenra3::testing {
namespace {

using quenra_host::EngineLibrary;
using quenra_host::HostItem;

// Checks which cache sets the engine accepts in place of an analysis. One library instance is
// loaded for the whole suite, while the folder, item and paths are new for each test. A test picks
// a source through UseSource, puts a set under stem_ or lets the engine write one, then opens
// source_ and judges by the returned handle and by item_.progress. stem_ is a snapshot: it depends
// on the cache folder, the base name and the source's bytes, so UseSource has to run again after a
// change to one of them if stem_ is to follow.
class OpenFromCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { library_ = new EngineLibrary(EngineLibraryPath()); }
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test calls into a library
    // that did not load.
    ASSERT_TRUE(library_->ok()) << library_->error();
    // CacheStem joins folder and base name without adding a separator, so the folder must bring
    // its own.
    item_.cache_folder = folder_.WithSeparator();
    item_.cache_base_name = "voice";
    UseSource(WriteDummySource(folder_, "voice.bin", "this is not a wave file"));
  }
  // An absent file counts as zero bytes, whose CRC is 0xFFFFFFFF ^ 0xFFFFFFFF = 0, giving the
  // digits 00000000.
  void UseSource(const std::string& path) {
    source_ = path;
    stem_ = CacheStem(item_.cache_folder, item_.cache_base_name,
                      ReferenceCrc32(std::filesystem::exists(path) ? ReadBytes(path) : std::vector<uint8_t>{}));
  }
  EngineHandle* Open() { return library_->OpenWaveFile(source_.c_str(), HostItem::Callbacks(), item_.id()); }
  // Opens, expects a handle, closes it again.
  void ExpectOpens(const std::string& what) {
    EngineHandle* handle = Open();
    EXPECT_NE(handle, nullptr) << what;
    EXPECT_EQ(library_->CloseWaveFile(handle), 0);
  }

  static EngineLibrary* library_;
  TempFolder folder_;
  HostItem item_;
  std::string source_;
  std::string stem_;
};

EngineLibrary* OpenFromCache::library_ = nullptr;

TEST_F(OpenFromCache, ConsistentSetOpensWithoutAnalysisOrProgress) {
  // The source is not a wave file: only a loaded cache set can make these openings succeed.
  WriteCacheSet(stem_, CacheState{5.0, 16000, 2500, 16});
  ExpectOpens("first opening");
  ExpectOpens("second opening");
  EXPECT_TRUE(item_.progress.empty());
  EXPECT_EQ(item_.property_queries, 6);  // note range, estimator and flags per opening
}

TEST_F(OpenFromCache, HandleAnswersTheOtherExports) {
  WriteCacheSet(stem_, CacheState{5.0, 16000, 300, 16});
  item_.SetNeutralFrames(300);
  EngineHandle* handle = Open();
  ASSERT_NE(handle, nullptr);
  std::vector<double> out(2 * 256, 0.0);
  EXPECT_EQ(library_->Synthesize(handle, HostItem::Callbacks(), item_.id(), 0, 256, out.data()), 0);
  FrameParameters parameters{};
  EXPECT_EQ(library_->SynthesizeW(handle, HostItem::Callbacks(), item_.id(), 800, &parameters), 0);
  EXPECT_EQ(library_->CloseWaveFile(handle), 0);
}

// With no frames the "_f0", "_sp" and "_ap" files are written with zero bytes; only the state
// record has content.
TEST_F(OpenFromCache, EmptyStoredRecordingOpensAndCloses) {
  WriteCacheSet(stem_, CacheState{5.0, 16000, 0, 16});
  ExpectOpens("frame_count 0");
}

TEST_F(OpenFromCache, InconsistentSetsAreRefused) {
  const CacheState good{5.0, 16000, 40, 32};
  // For fft_size 32 a row has 17 doubles, so 136 bytes, and the 40 rows of the good set take 5440
  // bytes.
  const int64_t row_bytes = 8 * CacheRowLength(good);
  auto with_state = [&](std::function<void(CacheState&)> change) {
    // The inner lambda copies what it uses because it runs later, in the loop below, when the
    // parameter change no longer exists.
    return [=] {
      CacheState state = good;
      change(state);
      WriteBytes(stem_ + "st.qnra", StateBytes(state));
    };
  };
  auto shortened = [&](const std::string& suffix, int64_t drop) {
    return [=] {
      // The file is read when the case runs, not when the table is built, so the cut applies to
      // the set just written.
      std::vector<uint8_t> bytes = ReadBytes(stem_ + suffix);
      bytes.resize(bytes.size() - static_cast<size_t>(drop));
      WriteBytes(stem_ + suffix, bytes);
    };
  };
  struct Case {
    std::string name;
    std::function<void()> spoil;
  };
  // The sample rate and frame period cases leave all file sizes consistent, so only a check of the
  // value itself can refuse them. Others clash with the sizes: frame_count 41 calls for 5576 bytes
  // of rows where 5440 exist.
  const Case cases[] = {
      {"missing _f0", [&] { std::filesystem::remove(stem_ + "f0.qnra"); }},
      {"missing _st", [&] { std::filesystem::remove(stem_ + "st.qnra"); }},
      {"_st of 19 bytes", shortened("st.qnra", 1)},
      {"_st of 21 bytes",
       [&] {
         std::vector<uint8_t> bytes = StateBytes(good);
         bytes.push_back(0);
         WriteBytes(stem_ + "st.qnra", bytes);
       }},
      {"_st empty", [&] { WriteBytes(stem_ + "st.qnra", std::vector<uint8_t>{}); }},
      {"fft_size not a power of two", with_state([](CacheState& s) { s.fft_size = 48; })},
      {"fft_size 0", with_state([](CacheState& s) { s.fft_size = 0; })},
      {"fft_size negative", with_state([](CacheState& s) { s.fft_size = -32; })},
      {"fft_size too large", with_state([](CacheState& s) { s.fft_size = 1 << 30; })},
      {"sample_rate 0", with_state([](CacheState& s) { s.sample_rate = 0; })},
      {"sample_rate negative", with_state([](CacheState& s) { s.sample_rate = -16000; })},
      {"frame_count negative", with_state([](CacheState& s) { s.frame_count = -1; })},
      {"frame_count beyond the files", with_state([](CacheState& s) { s.frame_count = 41; })},
      {"frame_count huge", with_state([](CacheState& s) { s.frame_count = 0x7FFFFFFF; })},
      {"frame period 10 ms", with_state([](CacheState& s) { s.frame_period_ms = 10.0; })},
      {"frame period NaN", with_state([](CacheState& s) { s.frame_period_ms = std::nan(""); })},
      {"_f0 one value short", shortened("f0.qnra", 8)},
      {"_sp one row short", shortened("sp.qnra", row_bytes)},
      {"_ap one byte short", shortened("ap.qnra", 1)},
  };
  for (const Case& c : cases) {
    // Rewriting all four files undoes the previous case's damage. The opening that follows shows
    // the set is good, so a null handle afterwards can only come from this case's change.
    WriteCacheSet(stem_, good);
    ExpectOpens("untouched set before: " + c.name);
    c.spoil();
    EngineHandle* handle = Open();
    EXPECT_EQ(handle, nullptr) << c.name;
    library_->CloseWaveFile(handle);
  }
  EXPECT_TRUE(item_.progress.empty());
}

TEST_F(OpenFromCache, NamesKeepLeadingZeros) {
  // Find a source whose fingerprint has a leading zero digit (one in 16 does).
  std::string text;
  for (int i = 0;; ++i) {
    text = "source " + std::to_string(i);
    // Below 0x10000000 the top hex digit is 0: 0x0ABCDEF1 must appear as 0abcdef1, not as the
    // seven digits abcdef1.
    if (ReferenceCrc32(std::vector<uint8_t>(text.begin(), text.end())) < 0x10000000u) break;
  }
  UseSource(WriteDummySource(folder_, "lead.bin", text));
  // The stem ends in an underscore, eight digits and an underscore, so the tenth character from
  // the end starts the fingerprint part.
  ASSERT_EQ(stem_.substr(stem_.size() - 10, 2), "_0") << stem_;
  WriteCacheSet(stem_, CacheState{});
  ExpectOpens(stem_);
}

TEST_F(OpenFromCache, UnreadableSourceUsesFingerprintZero) {
  UseSource(folder_.File("absent.wav").string());
  ASSERT_EQ(stem_, item_.cache_folder + "voice_00000000_");
  // This has to come before WriteCacheSet; it shows that the later success is owed to the set
  // alone.
  EXPECT_EQ(Open(), nullptr);  // no cache set, nothing to analyse
  WriteCacheSet(stem_, CacheState{});
  ExpectOpens("set named 00000000");
}

TEST_F(OpenFromCache, PathsThatDoNotFitAreRefused) {
  // folder + base name + "_xxxxxxxx_st.qnra" must fit 259 characters.
  const size_t folder_length = item_.cache_folder.size();
  // Keeps the unsigned subtraction below from wrapping around and leaves a base name of at least
  // 43 characters.
  ASSERT_LT(folder_length, 200u);
  // The 17 is the length of "_xxxxxxxx_st.qnra". A folder of 40 characters gets a base name of
  // 202, and 40 + 202 + 17 = 259.
  item_.cache_base_name = std::string(259 - 17 - folder_length, 'n');
  UseSource(source_);
  WriteCacheSet(stem_, CacheState{});
  ExpectOpens("longest path that fits");

  // stem_ is not recomputed, and the set with the shorter name stays on disk, so an engine that
  // cut the base name by one character would find it and open.
  item_.cache_base_name += "n";  // one character more: no truncated name may be used instead
  EXPECT_EQ(Open(), nullptr);

  item_.raw_cache_base_name.assign(260, 'u');  // unterminated base name
  EXPECT_EQ(Open(), nullptr);
  // The unterminated base name is still in place, so this opening gets both fields without an end.
  item_.raw_cache_folder.assign(260, 'u');
  EXPECT_EQ(Open(), nullptr);
}

TEST_F(OpenFromCache, SecondOpeningOfAnAnalysedRecordingReportsNothing) {
  // The file does not exist yet, so this call serves to set source_; the stem it computes is for
  // fingerprint zero and is replaced by the second call once the wave is written.
  UseSource(folder_.File("voice.wav").string());
  const std::vector<double> samples = VoicedSignal(16000, 0.6, 150.0);
  WriteMonoWave(source_, 16000, samples);
  item_.SetNeutralFrames(quenra_host::FramesForSamples(static_cast<int64_t>(samples.size()), 16000));
  UseSource(source_);
  EngineHandle* first = Open();
  ASSERT_NE(first, nullptr) << "the first opening analyses the recording";
  library_->CloseWaveFile(first);
  EXPECT_FALSE(item_.progress.empty());
  std::vector<std::vector<uint8_t>> files;
  // The loop further down compares in this same order, and files[1] at the end relies on "_sp"
  // being second.
  for (const char* suffix : {"f0.qnra", "sp.qnra", "ap.qnra", "st.qnra"}) files.push_back(ReadBytes(stem_ + suffix));

  // Without clearing, the reports of the first analysis would hide whether the second opening made
  // some of its own.
  item_.progress.clear();
  ExpectOpens("second opening");
  EXPECT_TRUE(item_.progress.empty());
  size_t i = 0;
  for (const char* suffix : {"f0.qnra", "sp.qnra", "ap.qnra", "st.qnra"}) EXPECT_EQ(ReadBytes(stem_ + suffix), files[i++]);

  // Deleting one file makes the next opening analyse again and rewrite all four.
  std::filesystem::remove(stem_ + "sp.qnra");
  ExpectOpens("after deleting _sp");
  EXPECT_FALSE(item_.progress.empty());
  // Equal bytes show that analysing the same recording again gives the same rows.
  EXPECT_EQ(ReadBytes(stem_ + "sp.qnra"), files[1]);
}

}  // namespace
}  // namespace quenra3::testing
