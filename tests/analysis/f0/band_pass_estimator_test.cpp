/*
 * Feeds synthetic tones of known pitch to the band-pass F0 estimator and checks both its separate
 * stages and the whole chain. PrepareBandPassAnalysis turns samples into a mean-free, decimated
 * waveform with a set of channel frequencies, EstimateChannelF0Table reads one F0 per channel and
 * frame from it, and CollectCandidates gathers those readings into slots. EstimateF0BandPassGrid
 * delivers the result on a 1 ms grid, while EstimateF0BandPassBank fills an F0Contour at the
 * period set in it. A frame value of 0 means unvoiced throughout. The progress test changes state
 * shared through CurrentAnalysisProgress and has to put it back.
 */
#include "analysis/f0/band_pass_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "analysis/analysis_progress.h"

namespace quenra3 {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// seconds of sum over h of sin(2 pi h f t) / h, harmonics below 0.45 fs, from time start on.
std::vector<double> HarmonicTone(double f, int32_t fs, double seconds, double start = 0.0) {
  // The product is truncated to a whole number of samples, so a caller that needs an exact count
  // has to ask for slightly more time.
  std::vector<double> x(static_cast<size_t>(seconds * fs));
  for (size_t k = 0; k < x.size(); ++k) {
    const double t = start + static_cast<double>(k) / fs;
    // Stopping at 0.45 fs keeps every partial below Nyquist, so none folds back as a false low
    // tone. At f = 200 and fs = 8000 the limit is 3600 Hz, and h runs from 1 to 17.
    for (int h = 1; h * f < 0.45 * fs; ++h) x[k] += 0.1 * std::sin(2.0 * std::numbers::pi * h * f * t) / h;
  }
  return x;
}

// Fills only the input fields of the contour; frame_count, f0 and time_axis are left for the
// estimator to set.
F0Contour ContourFor(int32_t fs, double floor, double ceiling, double period = 5.0) {
  F0Contour contour;
  contour.frame_period_ms = period;
  contour.f0_floor = floor;
  contour.f0_ceiling = ceiling;
  contour.sample_rate = fs;
  return contour;
}

// The channels span 0.9 times the floor to 1.1 times the ceiling, so a range of zero width still
// gets a bank. Here that is 180 to 220 Hz, and 40 log2(220 / 180) = 11.6 rounds up to 12 channels.
TEST(BandPassBank, EqualFloorAndCeilingGiveTwelveChannelsAndSevenSlots) {
  const std::vector<double> x = HarmonicTone(200.0, 8000, 0.2);
  const BandPassAnalysis a = PrepareBandPassAnalysis(x.data(), static_cast<int32_t>(x.size()), 8000, 1, 200.0, 200.0,
                                                     kChannelsPerOctave);
  EXPECT_EQ(a.channel_count, 12);
  EXPECT_EQ(CandidateSlotCapacity(a.channel_count), 7);
  ASSERT_EQ(a.channel_frequency.size(), 12u);
  EXPECT_GT(a.channel_frequency.front(), 0.9 * 200.0);
  // The last channel may overshoot the upper edge by less than one step of 1/40 octave: 180 *
  // 2^(12/40) is about 221.6 Hz, between 220 and 223.8.
  EXPECT_GT(a.channel_frequency.back(), 1.1 * 200.0);
  EXPECT_LT(a.channel_frequency.back(), 1.1 * 200.0 * std::pow(2.0, 1.0 / 40.0));
}

TEST(BandPassBank, DecimationRatioAndRate) {
  struct Case {
    int32_t fs;
    int32_t ratio;
    double fs_d;
  };
  for (const Case c : {Case{44100, 6, 7350.0}, Case{22050, 3, 7350.0}, Case{16000, 2, 8000.0}, Case{8000, 1, 8000.0},
                       Case{192000, 24, 16000.0}}) {  // 24 is limited to 12
    // The ratio function itself returns 24 for 192000 Hz; the limit of 12 is applied inside
    // PrepareBandPassAnalysis, which is why fs_d comes out as 16000 and not 8000.
    EXPECT_EQ(BandPassDecimationRatio(c.fs), c.ratio) << c.fs;
    const std::vector<double> x(static_cast<size_t>(c.fs / 4), 0.0);
    const BandPassAnalysis a = PrepareBandPassAnalysis(x.data(), static_cast<int32_t>(x.size()), c.fs, c.ratio, 65.0,
                                                       1047.0, kChannelsPerOctave);
    EXPECT_EQ(a.fs_d, c.fs_d) << c.fs;
  }
}

TEST(BandPassBank, WithoutDecimationTheMeanFreeSignalIsUsedUnchanged) {
  std::vector<double> x = HarmonicTone(150.0, 8000, 0.25);
  // The offset gives the signal a clear mean, so a missing mean subtraction would show as an error
  // of about 0.5 in the comparison below.
  for (double& v : x) v += 0.5;
  const BandPassAnalysis a = PrepareBandPassAnalysis(x.data(), static_cast<int32_t>(x.size()), 8000, 1, 65.0, 1047.0,
                                                     kChannelsPerOctave);
  ASSERT_EQ(a.decimated_length, static_cast<int32_t>(x.size()));
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (size_t i = 0; i < x.size(); i += 97) EXPECT_NEAR(a.waveform[i], x[i] - mean, 1e-12);
  // The waveform buffer may be longer than decimated_length; whatever follows the signal has to be
  // exact zero padding.
  for (size_t i = x.size(); i < a.waveform.size(); ++i) ASSERT_EQ(a.waveform[i], 0.0);
}

TEST(BandPassBank, OneSecondAt44100GivesGridAndContourFrames) {
  const std::vector<double> x = HarmonicTone(180.0, 44100, 1.0);
  const int32_t n = 44100;
  // One second on the 1 ms grid has 1001 frames, both ends included. The caller provides these
  // arrays, so they must hold the full frame count before the call.
  std::vector<double> grid_time(1001), grid_f0(1001);
  EstimateF0BandPassGrid(x.data(), n, 44100, 6, 65.4, 1046.5, kChannelsPerOctave, grid_time.data(), grid_f0.data());
  F0Contour contour = ContourFor(44100, 65.4, 1046.5);
  EstimateF0BandPassBank(x.data(), n, contour);
  ASSERT_EQ(contour.frame_count, 201);
  ASSERT_EQ(contour.f0.size(), 201u);
  ASSERT_EQ(contour.time_axis.size(), 201u);
  EXPECT_DOUBLE_EQ(grid_time[1000], 1.0);
  EXPECT_DOUBLE_EQ(contour.time_axis[200], 1.0);
  int voiced = 0;
  for (int32_t j = 0; j < 201; ++j) {
    // A 5 ms contour takes every fifth grid frame as it is, without interpolation or smoothing,
    // hence the exact comparison: contour frame 100 is grid frame 500.
    EXPECT_EQ(contour.f0[static_cast<size_t>(j)], grid_f0[static_cast<size_t>(5 * j)]) << j;
    voiced += contour.f0[static_cast<size_t>(j)] > 0.0;
  }
  EXPECT_GT(voiced, 180);
  EXPECT_NEAR(contour.f0[100], 180.0, 0.5);
}

// With a 1 ms period, contour and grid frames coincide: 0.3 s gives 301 frames, and frame 150 lies
// at 0.15 s.
TEST(BandPassBank, OneMillisecondPeriodFillsTheGridDirectly) {
  const std::vector<double> x = HarmonicTone(250.0, 16000, 0.3);
  F0Contour contour = ContourFor(16000, 65.4, 1046.5, 1.0);
  EstimateF0BandPassBank(x.data(), static_cast<int32_t>(x.size()), contour);
  ASSERT_EQ(contour.frame_count, 301);
  EXPECT_NEAR(contour.f0[150], 250.0, 0.5);
  EXPECT_DOUBLE_EQ(contour.time_axis[150], 0.15);
}

TEST(BandPassChannels, PureToneIsReadByTheChannelsWithinTenPercent) {
  const int32_t fs = 8000;
  std::vector<double> x(static_cast<size_t>(fs / 2));
  for (size_t k = 0; k < x.size(); ++k) x[k] = std::sin(2.0 * std::numbers::pi * 220.0 * k / fs);
  const BandPassAnalysis a =
      PrepareBandPassAnalysis(x.data(), static_cast<int32_t>(x.size()), fs, 1, 100.0, 500.0, kChannelsPerOctave);
  const RowArray table = EstimateChannelF0Table(a);
  int reading_channels = 0;
  for (int32_t q = 0; q < a.channel_count; ++q) {
    const double fc = a.channel_frequency[static_cast<size_t>(q)];
    // A channel may report only frequencies within 10 % of its own centre, so 220 Hz is expected
    // from centres between 200 and about 244.4 Hz and must read 0 everywhere else.
    const bool inside = 220.0 <= 1.1 * fc && 220.0 >= 0.9 * fc;
    const bool near_limit = std::fabs(220.0 / fc - 1.1) < 0.01 || std::fabs(220.0 / fc - 0.9) < 0.01;
    // Right at the 10 % limit a tiny error in the reading decides between 220 and 0, so channels
    // within 0.01 of it in relative frequency are not judged.
    if (near_limit) continue;
    reading_channels += inside;
    // Frames are 1 ms apart and the tone lasts 500 ms, so this leaves out 100 ms at each end,
    // where the filters meet the edges of the signal.
    for (int32_t i = 100; i <= 400; i += 10) {
      const double reading = table.row(q)[i];
      if (inside)
        EXPECT_NEAR(reading, 220.0, 0.5) << "channel " << q << " at " << fc << " Hz, frame " << i;
      else
        EXPECT_EQ(reading, 0.0) << "channel " << q << " at " << fc << " Hz, frame " << i;
    }
  }
  EXPECT_GE(reading_channels, 9);  // 40 log2(1.1 / 0.9) = 11.6 channels, less those near a limit
}

// Four identical event tracks at frequency f (positions every 10 ms from 0 to 1 s).
EventIntervals ConstantEvents(double f, int32_t count = 101) {
  IntervalTrack track;
  for (int32_t j = 0; j < count; ++j) {
    track.position.push_back(j * 0.01);
    track.frequency.push_back(f);
  }
  track.count = count;
  return {track, track, track, track};
}

TEST(EstimateChannelF0, ReadingsOutsideTheChannelOrTheRangeAreDiscarded) {
  struct Case {
    double reading, fc, floor, ceil;
    bool kept;
  };
  // The first four rows probe the channel's own limits of 90 and 110 Hz. The others lie inside the
  // channel and probe the search range: 95 falls below a floor of 96, 105 exceeds a ceiling of
  // 104, and 104 equals the ceiling and is kept.
  const std::vector<Case> cases = {
      {109.9, 100.0, 50.0, 500.0, true},  {110.2, 100.0, 50.0, 500.0, false},
      {90.1, 100.0, 50.0, 500.0, true},   {89.8, 100.0, 50.0, 500.0, false},
      {95.0, 100.0, 96.0, 500.0, false},  {105.0, 100.0, 50.0, 104.0, false},
      {104.0, 100.0, 50.0, 104.0, true},
  };
  const std::vector<double> times = {0.1, 0.2, 0.5};
  for (const Case& c : cases) {
    // The output starts at -1, a value no reading can have, so a frame that was skipped instead of
    // set to 0 is noticed.
    std::vector<double> out(3, -1.0);
    EstimateChannelF0(ConstantEvents(c.reading), times.data(), 3, c.fc, c.floor, c.ceil, out.data());
    for (double v : out) EXPECT_EQ(v, c.kept ? c.reading : 0.0) << c.reading << " in " << c.fc;
  }
}

TEST(EstimateChannelF0, TracksWithFewerThanThreeIntervalsGiveNoReading) {
  EventIntervals events = ConstantEvents(100.0);
  // Only the count is lowered; the arrays keep their 101 entries. One short track is enough to
  // silence the channel, even though the other three are complete.
  events.dips.count = 2;
  const std::vector<double> times = {0.1, 0.2};
  std::vector<double> out(2, -1.0);
  EstimateChannelF0(events, times.data(), 2, 100.0, 50.0, 500.0, out.data());
  EXPECT_EQ(out, std::vector<double>(2, 0.0));
}

// The expected values follow from limiting the floor to kMinF0Floor .. Nyquist first and then the
// ceiling to floor .. Nyquist. For example 500 .. 100 becomes 500 .. 500, and 8000 .. 9000 becomes
// 3675 .. 3675. NaN must not slip through the comparisons: it yields the lowest floor and the
// highest ceiling.
TEST(BandPassRangeClamp, SensibleRangesPassUnchangedFaultyOnesAreClamped) {
  const double fs_d = 7350.0, nyquist = 3675.0;
  struct Case {
    double floor, ceiling, expected_floor, expected_ceiling;
  };
  const std::vector<Case> cases = {
      {65.40639132514966, 1046.5022612023945, 65.40639132514966, 1046.5022612023945},
      {200.0, 200.0, 200.0, 200.0},
      {0.0, 1000.0, kMinF0Floor, 1000.0},
      {-20.0, 1000.0, kMinF0Floor, 1000.0},
      {1e-310, 1000.0, kMinF0Floor, 1000.0},  // denormal
      {kNaN, kNaN, kMinF0Floor, nyquist},
      {100.0, kInf, 100.0, nyquist},
      {kInf, kInf, nyquist, nyquist},
      {500.0, 100.0, 500.0, 500.0},           // ceiling below the floor
      {100.0, -kInf, 100.0, 100.0},
      {8000.0, 9000.0, nyquist, nyquist},
  };
  for (const Case& c : cases) {
    const BandPassRange r = ClampBandPassRange(c.floor, c.ceiling, fs_d);
    EXPECT_EQ(r.floor, c.expected_floor) << c.floor << " .. " << c.ceiling;
    EXPECT_EQ(r.ceiling, c.expected_ceiling) << c.floor << " .. " << c.ceiling;
  }
}

TEST(BandPassBank, FaultyRangesAndShortSegmentsGiveFiniteUnvoicedOrValidContours) {
  const std::vector<double> x = HarmonicTone(150.0, 16000, 0.3);
  struct Case {
    double floor, ceiling;
    int32_t n;
  };
  const std::vector<Case> cases = {
      {0.0, 0.0, 4800},   {kNaN, kNaN, 4800},   {kInf, kInf, 4800},       {-1.0, 1e308, 4800},
      {1e-320, 1e-320, 4800}, {900.0, 80.0, 4800}, {65.0, 1047.0, 0},     {65.0, 1047.0, 1},
      {65.0, 1047.0, 2},  {65.0, 1047.0, 4},  // one and two decimated samples
      {65.0, 1047.0, 200},  // shorter than the longest channel filter
  };
  for (const Case& c : cases) {
    F0Contour contour = ContourFor(16000, c.floor, c.ceiling);
    EstimateF0BandPassBank(x.data(), c.n, contour);
    // At 5 ms there are 200 frames per second, plus the one at time 0, with integer division: 4800
    // samples give 61 frames, 200 give 3, and 0 to 4 give a single frame.
    const int32_t frames = 1 + c.n * 200 / 16000;
    ASSERT_EQ(contour.frame_count, frames) << c.floor << " " << c.ceiling << " " << c.n;
    ASSERT_EQ(contour.f0.size(), static_cast<size_t>(frames));
    for (double f : contour.f0) {
      EXPECT_TRUE(std::isfinite(f) && f >= 0.0) << c.floor << " " << c.ceiling << " " << c.n;
      // Clips of at most four samples have to be unvoiced. The 200-sample clip may be voiced or
      // not, as long as its values are finite and not negative.
      if (c.n < 200) EXPECT_EQ(f, 0.0);
    }
  }
}

TEST(BandPassBank, ClipsShorterThanTheLongestFilterAreTracked) {
  // Single syllables cut from a steady voice: each clip is shorter than the filter of the
  // lowest channel (at note 24 and 7350 Hz 981 samples against 955 decimated; at 65 Hz and
  // 8000 Hz 539 against 160), and every frame is voiced.
  struct Case {
    int32_t fs;
    int32_t n;
    double lowest_note, note_span, f0;
  };
  const Case cases[] = {
      {44100, 5733, 24, 40, 110.0},  // 130 ms
      {44100, 5733, 24, 40, 150.0},
      {44100, 5733, 24, 40, 200.0},
      {8000, 160, 36, 48, 300.0},    // 20 ms
      {8000, 160, 36, 48, 400.0},
  };
  const auto note = [](double n) { return 440.0 * std::pow(2.0, (n - 69.0) / 12.0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fs << " Hz, " << c.n << " samples, " << c.f0 << " Hz");
    // The extra 10 ms guarantees at least c.n samples despite truncation, and the start time of
    // 12.3 ms makes the clip begin in the middle of the wave.
    const std::vector<double> x = HarmonicTone(c.f0, c.fs, static_cast<double>(c.n) / c.fs + 0.01, 0.0123);
    F0Contour contour = ContourFor(c.fs, note(c.lowest_note), note(c.lowest_note + c.note_span));
    EstimateF0BandPassBank(x.data(), c.n, contour);
    ASSERT_GT(contour.frame_count, 0);
    // Every frame is checked, the first and last included, so the tolerance is a relative 2.5 %,
    // or 2.75 Hz at 110 Hz, wider than in the tests that look at a central frame.
    for (int32_t j = 0; j < contour.frame_count; ++j)
      EXPECT_NEAR(contour.f0[static_cast<size_t>(j)], c.f0, 0.025 * c.f0) << "frame " << j;
  }
}

TEST(BandPassRangeClamp, LowestNotesFromNoteZeroUpAreKept) {
  const auto note = [](double n) { return 440.0 * std::pow(2.0, (n - 69.0) / 12.0); };
  for (const double lowest : {0.0, 1.0, 2.0, 3.0, 4.0}) {
    const BandPassRange r = ClampBandPassRange(note(lowest), note(lowest + 60), 7350.0);
    EXPECT_EQ(r.floor, note(lowest)) << lowest;
    EXPECT_EQ(r.ceiling, note(lowest + 60)) << lowest;
  }
  // Below note 0 the floor is held just below it.
  EXPECT_EQ(ClampBandPassRange(note(-1), 200.0, 7350.0).floor, kMinF0Floor);
  // These two checks tie the constant to the note scale: it has to stay between note -1 (about
  // 7.72 Hz) and note 0 (about 8.18 Hz), or the lowest note would be raised by the clamp.
  EXPECT_GT(kMinF0Floor, note(-1));
  EXPECT_LT(kMinF0Floor, note(0));
}

TEST(BandPassBank, LowestNoteZeroUsesItsOwnChannels) {
  // Note 0 (8.18 Hz): the bank starts just above 0.9 * 8.18 Hz, and a voice is still tracked.
  const double floor = 440.0 * std::pow(2.0, -69.0 / 12.0);
  const std::vector<double> x = HarmonicTone(150.0, 8000, 0.6);
  const BandPassAnalysis a =
      PrepareBandPassAnalysis(x.data(), static_cast<int32_t>(x.size()), 8000, 1, floor, 300.0, kChannelsPerOctave);
  EXPECT_EQ(a.floor, floor);
  EXPECT_DOUBLE_EQ(a.channel_frequency[0], 0.9 * floor * std::pow(2.0, 1.0 / 40.0));
  F0Contour contour = ContourFor(8000, floor, 300.0);
  EstimateF0BandPassBank(x.data(), static_cast<int32_t>(x.size()), contour);
  // Frame 60 of a 5 ms contour lies at 0.3 s, the middle of the clip.
  EXPECT_NEAR(contour.f0[60], 150.0, 1.0);
}

TEST(BandPassBank, ClampedFloorStillTracksTheTone) {
  const std::vector<double> x = HarmonicTone(150.0, 16000, 0.6);
  F0Contour contour = ContourFor(16000, 0.0, kInf);  // clamped to 8 Hz .. 4000 Hz
  EstimateF0BandPassBank(x.data(), static_cast<int32_t>(x.size()), contour);
  EXPECT_NEAR(contour.f0[60], 150.0, 1.0);
}

TEST(BandPassBank, SilenceGivesNoCandidatesAndAnUnvoicedContour) {
  const std::vector<double> x(8000, 0.0);
  const BandPassAnalysis a =
      PrepareBandPassAnalysis(x.data(), 8000, 16000, 2, 65.0, 1047.0, kChannelsPerOctave);
  const RowArray channel_f0 = EstimateChannelF0Table(a);
  CandidateTable table;
  // The table has to be sized for the frames and slots before candidates are collected into it.
  InitCandidateTable(a.frames, CandidateSlotCapacity(a.channel_count), table);
  EXPECT_EQ(CollectCandidates(channel_f0, a.channel_count, a.frames, table.slot_capacity, table), 0);
  F0Contour contour = ContourFor(16000, 65.0, 1047.0);
  EstimateF0BandPassBank(x.data(), 8000, contour);
  EXPECT_EQ(contour.f0, std::vector<double>(101, 0.0));
}

// A sample rate of 0 allows no duration to be computed, so the contour must come back empty even
// though samples were passed.
TEST(BandPassBank, NoSampleRateGivesAnEmptyContour) {
  F0Contour contour = ContourFor(0, 65.0, 1047.0);
  const std::vector<double> x(100, 0.0);
  EstimateF0BandPassBank(x.data(), 100, contour);
  EXPECT_EQ(contour.frame_count, 0);
  EXPECT_TRUE(contour.f0.empty());
}

// The callback has no parameter for user data, so the reports go to a global, which the test
// clears before its run.
std::vector<int32_t> g_reports;
void QUENRA3_CALL RecordProgress(int32_t, int32_t percent) { g_reports.push_back(percent); }

TEST(BandPassBank, ReportsChannelAndFrameStageProgress) {
  HostCallbacks host{};
  host.ReportProgress = RecordProgress;
  AnalysisProgress& progress = CurrentAnalysisProgress();
  // The progress state outlives this test while host is a local, so the old state is restored
  // after the run; otherwise a later analysis would report through a dangling pointer.
  const AnalysisProgress saved = progress;
  progress.host = &host;
  progress.band_start = 0;
  progress.band_end = 100;
  g_reports.clear();
  const std::vector<double> x = HarmonicTone(200.0, 8000, 0.1);
  std::vector<double> time(101), f0(101);
  EstimateF0BandPassGrid(x.data(), 800, 8000, 1, 200.0, 200.0, kChannelsPerOctave, time.data(), f0.data());
  progress = saved;
  // 12 channel reports 30 i / 12, then 101 frame reports 30 + 40 i / 101.
  std::vector<int32_t> expected;
  // Integer division fixes the exact sequence: the channels give 0, 2, 5, 7 up to 27, and the
  // frames run from 30 to 69. The band of 0 to 100 lets these values arrive unscaled.
  for (int32_t i = 0; i < 12; ++i) expected.push_back(30 * i / 12);
  for (int32_t i = 0; i < 101; ++i) expected.push_back(30 + 40 * i / 101);
  EXPECT_EQ(g_reports, expected);
}

}  // namespace
}  // namespace quenra3
