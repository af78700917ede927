/*
 * Checks the disk cache of an analysis from its source fingerprint up to paged reading. The tests
 * follow the life of a set: a CRC of the source goes into four file names, writers fill the files,
 * a consistency check compares them with the state record, and LoadFramePage brings blocks of
 * frames into memory. Files are written and read back as raw bytes by the test helpers, so a
 * writer and a reader that share the same mistake still fail. The two fixtures build a handle and
 * a matching set in a temporary folder, and the tests then damage single files to pin what is
 * refused, tolerated or left untouched.
 */
#include "engine/cache_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/cache_set_fixture.h"
#include "support/test_wave.h"

namespace quenra3 {
namespace {

using testing::CacheState;
using testing::TempFolder;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Repeatable content that shifts its pattern every 512 bytes, so it is more than a plain 256-byte
// cycle: byte 0 is 7, while byte 512 is 7 ^ 1 = 6.
std::vector<uint8_t> PatternBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131u + 7u) ^ (i >> 9));
  return bytes;
}

// --- Fingerprint --------------------------------------------------------------------------

TEST(ComputeSourceFingerprint, KnownInputs) {
  struct Case {
    std::string text;
    uint32_t crc;
  };
  // These are plain CRC-32 values; 0xCBF43926 for "123456789" is the standard check value of that
  // CRC. Changing the polynomial, the start value or the final inversion breaks these cases, and
  // would also rename the cache files, since the fingerprint is part of their names.
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    // The same path is rewritten for each case, so the result must come from the current content
    // and not from anything remembered by name.
    const auto path = folder.File("source.bin");
    testing::WriteBytes(path, Bytes(c.text));
    EXPECT_EQ(ComputeSourceFingerprint(path.string().c_str()), c.crc) << '"' << c.text << '"';
  }
}

// Zero stands for a file that cannot be read and for a null path. An empty file also gives 0, as
// the known inputs show, so a caller cannot tell these cases apart by the value.
TEST(ComputeSourceFingerprint, MissingFileGivesZero) {
  TempFolder folder;
  EXPECT_EQ(ComputeSourceFingerprint(folder.File("absent.wav").string().c_str()), 0u);
  EXPECT_EQ(ComputeSourceFingerprint(nullptr), 0u);
}

TEST(ComputeSourceFingerprint, FilesAroundTheReadBlockSize) {
  // 0x20000 bytes fill exactly one read, so a second read of 0 bytes ends the scan.
  TempFolder folder;
  // One byte less than a block, one block, one byte more, two blocks, and 0x53219, which is two
  // blocks plus a partial read of 0x13219 bytes. The CRC must carry over from one read to the next
  // and must cover just the bytes that the last read returned.
  for (size_t size : {size_t{0x1FFFF}, size_t{0x20000}, size_t{0x20001}, size_t{0x40000}, size_t{0x53219}}) {
    const std::vector<uint8_t> bytes = PatternBytes(size);
    const auto path = folder.File("block.bin");
    testing::WriteBytes(path, bytes);
    EXPECT_EQ(ComputeSourceFingerprint(path.string().c_str()), testing::ReferenceCrc32(bytes)) << size << " bytes";
  }
}

TEST(ComputeSourceFingerprint, OneChangedByteChangesIt) {
  TempFolder folder;
  const std::vector<uint8_t> original = PatternBytes(0x30000);
  const auto path = folder.File("source.bin");
  testing::WriteBytes(path, original);
  const uint32_t reference = ComputeSourceFingerprint(path.string().c_str());
  // The positions are the first byte, one near the start, the last byte of the first read, the
  // first of the second read and the very last byte. Flipping one bit always changes a CRC-32 when
  // the length stays equal, so a match means that the byte was never read.
  for (size_t at : {size_t{0}, size_t{12}, size_t{0x1FFFF}, size_t{0x20000}, original.size() - 1}) {
    std::vector<uint8_t> changed = original;
    changed[at] ^= 0x01;
    testing::WriteBytes(path, changed);
    EXPECT_NE(ComputeSourceFingerprint(path.string().c_str()), reference) << "byte " << at;
  }
}

// --- Names --------------------------------------------------------------------------------

TEST(FormCachePaths, EightHexDigitsWithLeadingZeros) {
  // 43981 is 0xABCD, padded to eight lower-case digits. The folder is joined as given, with no
  // separator added, so callers must pass one at its end; an empty folder and base leave just
  // "_00000000_st.qnra".
  EngineHandle handle;
  ASSERT_TRUE(FormCachePaths(handle, "/cache/", "voice", 43981u));
  EXPECT_STREQ(handle.f0_path, "/cache/voice_0000abcd_f0.qnra");
  EXPECT_STREQ(handle.sp_path, "/cache/voice_0000abcd_sp.qnra");
  EXPECT_STREQ(handle.ap_path, "/cache/voice_0000abcd_ap.qnra");
  EXPECT_STREQ(handle.st_path, "/cache/voice_0000abcd_st.qnra");

  ASSERT_TRUE(FormCachePaths(handle, "C:\\cache\\", "voice", 0x00a1b2c3u));
  EXPECT_STREQ(handle.f0_path, "C:\\cache\\voice_00a1b2c3_f0.qnra");
  ASSERT_TRUE(FormCachePaths(handle, "", "", 0u));
  EXPECT_STREQ(handle.st_path, "_00000000_st.qnra");
  ASSERT_TRUE(FormCachePaths(handle, "d/", "b", 0xFFFFFFFFu));
  EXPECT_STREQ(handle.ap_path, "d/b_ffffffff_ap.qnra");
}

TEST(FormCachePaths, RefusesPathsThatDoNotFitInsteadOfTruncating) {
  // The suffix "_xxxxxxxx_st.qnra" is 17 characters; a path of 259 characters fits with its NUL.
  constexpr size_t kSuffix = 17;
  const std::string base = "voice";
  // With a capacity of 260 this is 260 - 1 - 17 - 5 = 237 characters, so the finished path has 237
  // + 5 + 17 = 259 characters and its NUL takes the last place.
  const std::string fits(kCachePathCapacity - 1 - kSuffix - base.size(), 'f');
  EngineHandle handle;
  ASSERT_TRUE(FormCachePaths(handle, fits.c_str(), base.c_str(), 1u));
  EXPECT_EQ(std::strlen(handle.st_path), size_t{kCachePathCapacity - 1});

  const std::string too_long = fits + "f";
  // The handle still holds the four valid paths of the call before. A refusal must clear them all,
  // otherwise later code could open the files of another recording.
  EXPECT_FALSE(FormCachePaths(handle, too_long.c_str(), base.c_str(), 1u));
  for (const char* path : {handle.f0_path, handle.sp_path, handle.ap_path, handle.st_path}) EXPECT_STREQ(path, "");
  EXPECT_FALSE(FormCachePaths(handle, nullptr, "voice", 1u));
}

// --- Writers ------------------------------------------------------------------------------

std::vector<uint8_t> EncodedDoubles(const std::vector<double>& values) {
  std::vector<uint8_t> bytes;
  // Expected bytes are built value by value, apart from the writers under test.
  for (double v : values) testing::PutFloat64(bytes, v);
  return bytes;
}

TEST(WriteCacheRows, TruncatesThenAppendsOneRowPerFrame) {
  TempFolder folder;
  const std::string path = folder.File("x_sp.qnra").string();
  testing::WriteBytes(path, std::vector<uint8_t>(100, 0xAA));  // stale content to truncate
  const double r0[3] = {1.0, 2.0, 3.0}, r1[3] = {4.0, 5.0, 6.0}, r2[3] = {7.0, 8.0, 9.0}, r3[3] = {-1.0, 0.5, 1e-300};
  const double* rows[4] = {r0, r1, r2, r3};

  // The numbers are first row 1, two rows, three values per row, so r0 is skipped. The 48 bytes
  // written replace the 100 stale ones; without truncation the file would stay 100 bytes long.
  // Rows are reached through pointers and need not lie next to each other in memory.
  ASSERT_TRUE(WriteCacheRows(path.c_str(), CacheWriteMode::Truncate, rows, 1, 2, 3));
  EXPECT_EQ(testing::ReadBytes(path), EncodedDoubles({4, 5, 6, 7, 8, 9}));
  // Appending starts at row 3 and continues right after the earlier rows, with no header or
  // padding between them, which is what lets a reader find a row by its index alone.
  ASSERT_TRUE(WriteCacheRows(path.c_str(), CacheWriteMode::Append, rows, 3, 1, 3));
  EXPECT_EQ(testing::ReadBytes(path), EncodedDoubles({4, 5, 6, 7, 8, 9, -1.0, 0.5, 1e-300}));
}

TEST(WriteCacheValues, TruncatesThenAppends) {
  TempFolder folder;
  const std::string path = folder.File("x_f0.qnra").string();
  const double values[3] = {0.0, 110.5, 220.25};
  ASSERT_TRUE(WriteCacheValues(path.c_str(), CacheWriteMode::Truncate, values, 3));
  ASSERT_TRUE(WriteCacheValues(path.c_str(), CacheWriteMode::Append, values + 1, 2));
  EXPECT_EQ(testing::ReadBytes(path), EncodedDoubles({0.0, 110.5, 220.25, 110.5, 220.25}));
  // Truncating a file that already holds five values must leave just the 8 bytes of the new one.
  ASSERT_TRUE(WriteCacheValues(path.c_str(), CacheWriteMode::Truncate, values, 1));
  EXPECT_EQ(testing::ReadBytes(path), EncodedDoubles({0.0}));
}

// The layout is one double and three 32-bit integers without padding, 8 + 3 * 4 = 20 bytes. For
// example 44100 is 0xAC44 and is stored as 44 AC 00 00. Reordering the fields would make existing
// records unreadable.
TEST(WriteStateRecord, TwentyLittleEndianBytes) {
  TempFolder folder;
  const std::string path = folder.File("x_st.qnra").string();
  ASSERT_TRUE(WriteStateRecord(path.c_str(), StoredState{5.0, 44100, 8000, 2048}));
  const std::vector<uint8_t> expected = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x40,  // 5.0
                                         0x44, 0xAC, 0x00, 0x00,                          // 44100
                                         0x40, 0x1F, 0x00, 0x00,                          // 8000
                                         0x00, 0x08, 0x00, 0x00};                         // 2048
  EXPECT_EQ(testing::ReadBytes(path), expected);

  // Reading the record back must restore each field exactly; comparing the double with == is fine
  // because its bits are copied, not converted to text.
  StoredState state;
  ASSERT_TRUE(ReadStateRecord(path.c_str(), state));
  EXPECT_EQ(state.frame_period_ms, 5.0);
  EXPECT_EQ(state.sample_rate, 44100);
  EXPECT_EQ(state.frame_count, 8000);
  EXPECT_EQ(state.fft_size, 2048);
}

TEST(CacheWriters, ReportFilesThatCannotBeOpenedOrBadArguments) {
  TempFolder folder;
  // The parent folders do not exist, and the writers do not create them, so opening fails in both
  // modes.
  const std::string path = folder.File("no/such/folder/x.qnra").string();
  const double v[1] = {1.0};
  const double* rows[1] = {v};
  EXPECT_FALSE(WriteCacheRows(path.c_str(), CacheWriteMode::Truncate, rows, 0, 1, 1));
  EXPECT_FALSE(WriteCacheValues(path.c_str(), CacheWriteMode::Append, v, 1));
  EXPECT_FALSE(WriteStateRecord(path.c_str(), StoredState{}));
  const std::string ok = folder.File("x.qnra").string();
  // From here the path can be opened and the arguments are at fault: a negative row count, a row
  // length of zero, and null values with a count of 2.
  EXPECT_FALSE(WriteCacheRows(ok.c_str(), CacheWriteMode::Truncate, rows, 0, -1, 1));
  EXPECT_FALSE(WriteCacheRows(ok.c_str(), CacheWriteMode::Truncate, rows, 0, 1, 0));
  EXPECT_FALSE(WriteCacheValues(ok.c_str(), CacheWriteMode::Truncate, nullptr, 2));
}

TEST(ReadStateRecord, ShortFileIsNoState) {
  TempFolder folder;
  const std::string path = folder.File("x_st.qnra").string();
  // One byte less than the 20 of a full record.
  testing::WriteBytes(path, std::vector<uint8_t>(19, 0));
  // Recognisable values, to show that a failed read leaves the caller's state as it was instead of
  // half filled.
  StoredState state{1.0, 2, 3, 4};
  EXPECT_FALSE(ReadStateRecord(path.c_str(), state));
  EXPECT_EQ(state.sample_rate, 2);
  EXPECT_FALSE(ReadStateRecord(folder.File("absent").string().c_str(), state));
}

// --- Consistency --------------------------------------------------------------------------

TEST(StoredStateValid, AcceptsOnlyStatesAnAnalysisWrites) {
  struct Case {
    StoredState state;
    bool valid;
  };
  // Frame count 0 is valid, and the FFT size must be a power of two from 16 to 65536: 1000 is no
  // power of two, 8 and 131072 lie just outside. The frame period must be the 5 ms used
  // throughout, so 4.0 is refused although it is a plausible period.
  const Case cases[] = {
      {{5.0, 44100, 8000, 2048}, true},   {{5.0, 16000, 0, 16}, true},      {{5.0, 192000, 1, 65536}, true},
      {{5.0, 44100, 10, 1000}, false},    {{5.0, 44100, 10, 0}, false},     {{5.0, 44100, 10, 8}, false},
      {{5.0, 44100, 10, -2048}, false},   {{5.0, 44100, 10, 131072}, false}, {{5.0, 0, 10, 2048}, false},
      {{5.0, -44100, 10, 2048}, false},   {{5.0, 44100, -1, 2048}, false},  {{4.0, 44100, 10, 2048}, false},
      {{0.0, 44100, 10, 2048}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoredStateValid(c.state), c.valid) << c.state.frame_period_ms << " ms, " << c.state.sample_rate
                                                  << " Hz, " << c.state.frame_count << " frames, fft "
                                                  << c.state.fft_size;
  }
}

// A complete set on disk plus a handle whose paths point to it. The handle's paths and the stem
// are formed separately and must agree, because the tests damage files through the stem and check
// them through the handle.
class CacheSetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FormCachePaths(handle_, folder_.WithSeparator().c_str(), "rec", 0x1234u));
    stem_ = testing::CacheStem(folder_.WithSeparator(), "rec", 0x1234u);
    testing::WriteCacheSet(stem_, state_);
  }
  // Rewrites a file without its last bytes. The drop must not exceed the file size, since the
  // subtraction is unsigned and would wrap to a huge length.
  void Truncate(const std::string& suffix, int64_t drop) {
    std::vector<uint8_t> bytes = testing::ReadBytes(stem_ + suffix);
    bytes.resize(bytes.size() - static_cast<size_t>(drop));
    testing::WriteBytes(stem_ + suffix, bytes);
  }

  TempFolder folder_;
  EngineHandle handle_;
  std::string stem_;
  // An FFT size of 32 gives rows of 32 / 2 + 1 = 17 doubles.
  CacheState state_{5.0, 16000, 12, 32};
};

TEST_F(CacheSetFiles, CompleteSetExistsAndIsConsistent) {
  EXPECT_TRUE(CacheSetExists(handle_));
  EXPECT_TRUE(CacheSetConsistent(handle_));
}

TEST_F(CacheSetFiles, EachMissingFileMakesTheSetIncomplete) {
  for (const char* suffix : {"f0.qnra", "sp.qnra", "ap.qnra", "st.qnra"}) {
    // The set is restored on each pass, so just the one named file is missing when the checks run.
    testing::WriteCacheSet(stem_, state_);
    std::filesystem::remove(stem_ + suffix);
    EXPECT_FALSE(CacheSetExists(handle_)) << suffix;
    EXPECT_FALSE(CacheSetConsistent(handle_)) << suffix;
  }
}

TEST_F(CacheSetFiles, ShortFilesMakeTheSetInconsistent) {
  for (const char* suffix : {"f0.qnra", "sp.qnra", "ap.qnra", "st.qnra"}) {
    testing::WriteCacheSet(stem_, state_);
    Truncate(suffix, 1);
    // Existence looks at presence alone, so a file that lost one byte still counts. Telling a
    // cut-off write from a finished one is left to the consistency check, and callers need both
    // answers.
    EXPECT_TRUE(CacheSetExists(handle_)) << suffix;
    EXPECT_FALSE(CacheSetConsistent(handle_)) << suffix;
  }
}

TEST_F(CacheSetFiles, LongerStateRecordOrInvalidStateIsInconsistent) {
  std::vector<uint8_t> st = testing::StateBytes(state_);
  // The state record must have its exact length: even one extra byte is refused, unlike in the
  // data files.
  st.push_back(0);
  testing::WriteBytes(stem_ + "st.qnra", st);
  EXPECT_FALSE(CacheSetConsistent(handle_));

  CacheState bad = state_;
  // 48 lies within the allowed range but is not a power of two.
  bad.fft_size = 48;
  testing::WriteBytes(stem_ + "st.qnra", testing::StateBytes(bad));
  EXPECT_FALSE(CacheSetConsistent(handle_));
}

// Data files need at least the length that the state record implies; here the f0 file holds one
// double more and the set still counts as consistent.
TEST_F(CacheSetFiles, LongerDataFilesAreAccepted) {
  std::vector<uint8_t> f0 = testing::ReadBytes(stem_ + "f0.qnra");
  f0.resize(f0.size() + 8, 0);
  testing::WriteBytes(stem_ + "f0.qnra", f0);
  EXPECT_TRUE(CacheSetConsistent(handle_));
}

// --- Paging -------------------------------------------------------------------------------

// A handle set up as LoadAnalysis leaves it, over a hand-written set.
class FramePaging : public ::testing::Test {
 protected:
  // Must run before the other helpers, which rely on the stem and the frame count set here. The
  // handle's FFT size is assigned before the pages are resized, because RowLength depends on it.
  void Prepare(int32_t frames) {
    state_.frame_count = frames;
    ASSERT_TRUE(FormCachePaths(handle_, folder_.WithSeparator().c_str(), "page", 7u));
    stem_ = testing::CacheStem(folder_.WithSeparator(), "page", 7u);
    testing::WriteCacheSet(stem_, state_);
    handle_.frame_count = frames;
    handle_.fft_size = state_.fft_size;
    handle_.page_capacity = std::min(frames, kPageFrames);
    handle_.spectrum_page.Resize(handle_.page_capacity, RowLength(handle_));
    handle_.aperiodicity_page.Resize(handle_.page_capacity, RowLength(handle_));
  }
  // Rows 0 .. rows - 1 hold frames first .. first + rows - 1 (plus offset).
  void ExpectRows(int32_t first, int32_t rows, double offset = 0.0) {
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t k = 0; k < RowLength(handle_); ++k) {
        // A fatal check leaves this helper at the first wrong value, which avoids thousands of
        // messages, but the calling test goes on.
        ASSERT_EQ(handle_.spectrum_page.row(r)[k], offset + testing::CacheSpectrum(first + r, k))
            << "row " << r << " bin " << k;
        ASSERT_EQ(handle_.aperiodicity_page.row(r)[k], offset + testing::CacheAperiodicity(first + r, k))
            << "row " << r << " bin " << k;
      }
    }
  }
  // Replaces both files with rows of the same size whose values are raised by the offset. A later
  // check can then tell whether a page was read again or kept from before.
  void RewriteRows(double offset) {
    testing::WriteBytes(stem_ + "sp.qnra", testing::RowBytes(state_.frame_count, RowLength(handle_), true, offset));
    testing::WriteBytes(stem_ + "ap.qnra", testing::RowBytes(state_.frame_count, RowLength(handle_), false, offset));
  }

  TempFolder folder_;
  EngineHandle handle_;
  std::string stem_;
  CacheState state_{5.0, 16000, 0, 16};
};

TEST_F(FramePaging, PagesOf1000FramesMoveBothWays) {
  Prepare(2500);
  ASSERT_EQ(handle_.page_capacity, 1000);

  // Frame 2499 belongs to the page at 2499 / 1000 * 1000 = 2000. It is loaded first on purpose:
  // rows 500 to 999 have not been filled yet and must still hold the zeros from Resize.
  LoadFramePage(handle_, 2499);  // the last page holds 500 rows
  EXPECT_EQ(handle_.page_start, 2000);
  ExpectRows(2000, 500);
  for (int32_t r = 500; r < 1000; ++r) ASSERT_EQ(handle_.spectrum_page.row(r)[0], 0.0) << "row " << r;

  LoadFramePage(handle_, 1999);  // back to the full page at 1000
  EXPECT_EQ(handle_.page_start, 1000);
  ExpectRows(1000, 1000);

  // The files now differ from memory by 1000, so the next two loads show which of them touches the
  // disk.
  RewriteRows(1000.0);
  LoadFramePage(handle_, 1000);  // resident: nothing is read
  EXPECT_EQ(handle_.page_start, 1000);
  ExpectRows(1000, 1000);

  LoadFramePage(handle_, 0);  // a new page sees the rewritten files
  EXPECT_EQ(handle_.page_start, 0);
  ExpectRows(0, 1000, 1000.0);
}

TEST_F(FramePaging, ShortRecordingFitsOnePage) {
  Prepare(300);
  ASSERT_EQ(handle_.page_capacity, 300);
  LoadFramePage(handle_, 299);
  EXPECT_EQ(handle_.page_start, 0);
  ExpectRows(0, 300);
  // Frames 0 and 299 share the one page, so the second load must keep the old values and the
  // offset of 5 must not appear.
  RewriteRows(5.0);
  LoadFramePage(handle_, 0);
  ExpectRows(0, 300);
}

TEST_F(FramePaging, FramesOutsideTheRecordChangeNothing) {
  Prepare(300);
  // The frame before the first, the first one past the end, one on a later page, and the largest
  // int32_t. A start of -1 means that no page has been loaded, and it must survive these calls.
  for (int32_t frame : {-1, 300, 1000, 2147483647}) {
    LoadFramePage(handle_, frame);
    EXPECT_EQ(handle_.page_start, -1) << frame;
  }
  EXPECT_EQ(handle_.spectrum_page.row(0)[0], 0.0);
}

TEST_F(FramePaging, MissingFileKeepsThePageButMovesItsStart) {
  Prepare(2500);
  LoadFramePage(handle_, 10);
  // Just the spectrum file goes. The two files are read independently, so the aperiodicity rows
  // must still arrive for the new page.
  std::filesystem::remove(stem_ + "sp.qnra");
  LoadFramePage(handle_, 1500);
  EXPECT_EQ(handle_.page_start, 1000);
  EXPECT_EQ(handle_.spectrum_page.row(0)[0], testing::CacheSpectrum(0, 0));        // as it was
  EXPECT_EQ(handle_.aperiodicity_page.row(0)[0], testing::CacheAperiodicity(1000, 0));  // read
}

TEST_F(FramePaging, ShortFileLeavesTheRowsNotRead) {
  Prepare(2500);
  std::vector<uint8_t> sp = testing::ReadBytes(stem_ + "sp.qnra");
  sp.resize(sp.size() - static_cast<size_t>(RowLength(handle_)) * 8 * 100);  // drop the last 100 rows
  testing::WriteBytes(stem_ + "sp.qnra", sp);
  LoadFramePage(handle_, 2000);
  // The spectrum file now ends after frame 2399, which is row 399 of the page at 2000. Row 400
  // keeps its zero, while the intact aperiodicity file fills its page up to row 499.
  EXPECT_EQ(handle_.spectrum_page.row(399)[0], testing::CacheSpectrum(2399, 0));
  EXPECT_EQ(handle_.spectrum_page.row(400)[0], 0.0);
  EXPECT_EQ(handle_.aperiodicity_page.row(499)[0], testing::CacheAperiodicity(2499, 0));
}

TEST_F(FramePaging, FileEndingInsideARowFillsItsStartOnly) {
  Prepare(2500);
  const int32_t row_length = RowLength(handle_);
  std::vector<uint8_t> sp = testing::ReadBytes(stem_ + "sp.qnra");
  // The file ends 5 doubles and 3 bytes into frame 2400, row 400 of the last page.
  sp.resize(static_cast<size_t>(2400 * row_length + 5) * 8 + 3);
  testing::WriteBytes(stem_ + "sp.qnra", sp);
  // Page 0 is loaded first so that the move to 2000 is a real page change on a used buffer; the
  // marker then shows which values the read wrote.
  LoadFramePage(handle_, 0);
  constexpr double kMarker = -7.5;
  for (int32_t r = 0; r < handle_.spectrum_page.rows(); ++r) {
    std::fill(handle_.spectrum_page.row(r), handle_.spectrum_page.row(r) + row_length, kMarker);
  }
  LoadFramePage(handle_, 2000);
  for (int32_t k = 0; k < row_length; ++k) ASSERT_EQ(handle_.spectrum_page.row(399)[k], testing::CacheSpectrum(2399, k));
  for (int32_t k = 0; k < 5; ++k) EXPECT_EQ(handle_.spectrum_page.row(400)[k], testing::CacheSpectrum(2400, k)) << k;
  // Value 5 is left out of both checks: the file holds 3 of its 8 bytes, so it may be neither the
  // stored number nor the marker.
  for (int32_t k = 6; k < row_length; ++k) ASSERT_EQ(handle_.spectrum_page.row(400)[k], kMarker) << k;
  for (int32_t r = 401; r < 1000; ++r) ASSERT_EQ(handle_.spectrum_page.row(r)[0], kMarker) << r;
  EXPECT_EQ(handle_.aperiodicity_page.row(499)[row_length - 1], testing::CacheAperiodicity(2499, row_length - 1));
}

TEST_F(FramePaging, RowsBeyondTwoGibibytesUse64BitOffsets) {
  // Rows of 1025 doubles (8200 bytes): frame 262000 starts past 2^31 bytes. The files are sparse
  // apart from the rows of the last page.
  state_.fft_size = 2048;
  constexpr int32_t kFrames = 262100;
  state_.frame_count = kFrames;
  ASSERT_TRUE(FormCachePaths(handle_, folder_.WithSeparator().c_str(), "big", 9u));
  const int32_t row_length = state_.fft_size / 2 + 1;
  // Being 64 bits wide, this makes the whole offset product below 64-bit: 262000 * 1025 * 8 =
  // 2148400000, above 2^31 = 2147483648. In 32 bits it would overflow.
  const int64_t first = 262000;
  for (const char* path : {handle_.sp_path, handle_.ap_path}) {
    std::ofstream out(path, std::ios::binary);
    // Seeking past the end leaves a hole, so about 820 KB per file are really written. The
    // contents before the hole's end are never looked at.
    out.seekp(static_cast<std::streamoff>(first * row_length * 8));
    std::vector<uint8_t> bytes;
    for (int32_t f = 262000; f < kFrames; ++f) {
      // The fraction stays at or below 1024 / 4096 = 0.25 and is exact in a double, so each frame
      // and bin has its own value and a wrong offset cannot match by chance.
      for (int32_t k = 0; k < row_length; ++k) testing::PutFloat64(bytes, f + k / 4096.0);
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) GTEST_SKIP() << "the temporary folder cannot hold a 2 GiB sparse file";
  }
  // Set by hand instead of through Prepare, which would write a full set of over 2 GiB per row
  // file.
  handle_.frame_count = kFrames;
  handle_.fft_size = state_.fft_size;
  handle_.page_capacity = kPageFrames;
  handle_.spectrum_page.Resize(kPageFrames, row_length);
  handle_.aperiodicity_page.Resize(kPageFrames, row_length);

  LoadFramePage(handle_, kFrames - 1);
  EXPECT_EQ(handle_.page_start, 262000);
  EXPECT_EQ(handle_.spectrum_page.row(0)[0], 262000.0);
  EXPECT_EQ(handle_.spectrum_page.row(99)[1024], 262099.0 + 1024 / 4096.0);
  EXPECT_EQ(handle_.aperiodicity_page.row(50)[3], 262050.0 + 3 / 4096.0);
  // The last page holds 262100 - 262000 = 100 frames, so row 100 is the first one not filled.
  EXPECT_EQ(handle_.spectrum_page.row(100)[0], 0.0);
}

}  // namespace
}  // namespace quenra3
