/*
 * Checks how a waveform is turned into four tracks of intervals between like events: falling
 * crossings, rising crossings, peaks and dips. MeasureIntervals handles falling crossings of one
 * signal and needs arrays sized by the caller, while MeasureEventIntervals fills a whole record,
 * even a fresh one, and ReadEventFrequencies then evaluates its tracks at frame times. Each
 * interval stores the inverse of its length as frequency and its midpoint as position, so n events
 * give n - 1 intervals.
 */
#include "analysis/f0/event_intervals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quenra3 {
namespace {

constexpr double kPi = 3.141592653589793;

std::vector<double> Sine(double f, double fs, int32_t n, double phase) {
  std::vector<double> x(n);
  for (int32_t i = 0; i < n; ++i) x[i] = std::sin(2.0 * kPi * f * i / fs + phase);
  return x;
}

// Returns a reference into the caller's record, so the record must outlive it.
const IntervalTrack& Track(const EventIntervals& e, int c) {
  const IntervalTrack* tracks[4] = {&e.falling_crossings, &e.rising_crossings, &e.peaks, &e.dips};
  return *tracks[c];
}

TEST(EventIntervalsTest, SineGivesItsFrequencyInAllFourTracks) {
  const double fs = 8000.0, f = 123.0;
  std::vector<double> x = Sine(f, fs, 8000, 0.3);
  EventIntervals events;
  MeasureEventIntervals(x.data(), 8000, fs, events);
  for (int c = 0; c < 4; ++c) {
    const IntervalTrack& t = Track(events, c);
    ASSERT_GE(t.count, 120) << "track " << c;
    EXPECT_LE(t.count, 123) << "track " << c;
    for (int32_t j = 0; j < t.count; ++j) EXPECT_NEAR(t.frequency[j], f, 0.02) << "track " << c << " j " << j;
    for (int32_t j = 1; j < t.count; ++j)
      EXPECT_NEAR(t.position[j] - t.position[j - 1], 1.0 / f, 1e-6) << "track " << c;
  }
  // Falling crossings of sin(w t + 0.3) lie where the phase reaches odd multiples of pi; the
  // event location counts from the sample after the crossing, one sample later.
  const double first_falling = (kPi - 0.3) / (2.0 * kPi * f);
  // An interval's position is half a period after its first event: about 3.68 ms + 4.07 ms + 0.125
  // ms = 7.87 ms.
  EXPECT_NEAR(events.falling_crossings.position[0], first_falling + 0.5 / f + 1.0 / fs, 2e-6);
  // Peaks sit a quarter period before falling crossings, dips a quarter period after.
  EXPECT_NEAR(events.peaks.position[0], events.falling_crossings.position[0] - 0.25 / f, 2e-4);
}

TEST(EventIntervalsTest, ReadFrequenciesAtFrameTimes) {
  const double fs = 8000.0, f = 200.0;
  std::vector<double> x = Sine(f, fs, 4000, 1.0);
  EventIntervals events;
  MeasureEventIntervals(x.data(), 4000, fs, events);
  // The first and last times lie outside the outermost interval midpoints, so values beyond the
  // ends of a track are tested too.
  const std::vector<double> times = {0.0, 0.1, 0.25, 0.4999};
  std::vector<double> out_storage(16, -1.0);
  double* const out[4] = {&out_storage[0], &out_storage[4], &out_storage[8], &out_storage[12]};
  ReadEventFrequencies(events, times.data(), 4, out);
  for (double v : out_storage) EXPECT_NEAR(v, f, 0.05);
}

TEST(MeasureIntervalsTest, SingleFallingCrossingGivesNoInterval) {
  const std::vector<double> v = {0.5, 1.0, 0.7, -0.2, -1.0, -0.4};
  IntervalTrack track;
  // The fill value of 7 shows that the arrays stay untouched when there is no interval.
  track.position.assign(v.size(), 7.0);
  track.frequency.assign(v.size(), 7.0);
  EXPECT_EQ(MeasureIntervals(v.data(), 6, 100.0, track), 0);
  EXPECT_EQ(track.count, 0);
  for (double p : track.position) EXPECT_EQ(p, 7.0);

  // Through MeasureEventIntervals the falling track is empty as well.
  std::vector<double> x = v;
  EventIntervals events;
  MeasureEventIntervals(x.data(), 6, 100.0, events);
  EXPECT_EQ(events.falling_crossings.count, 0);
}

TEST(MeasureIntervalsTest, ExactZeroSampleCountsAndLiesOneSampleLater) {
  // Falling events at k = 1 (v[1] = 0, location exactly 2) and k = 4 (location 4 + 0.5 / 1.0).
  const std::vector<double> v = {2.0, 0.0, 1.0, 0.5, -0.5};
  IntervalTrack track;
  track.position.resize(5);
  track.frequency.resize(5);
  ASSERT_EQ(MeasureIntervals(v.data(), 5, 1000.0, track), 1);
  // The events at 2 and 4.5 are 2.5 samples apart, which gives 400 Hz at 1000 Hz sampling, with
  // the midpoint at 3.25 samples or 3.25 ms.
  EXPECT_DOUBLE_EQ(track.frequency[0], 1000.0 / 2.5);
  EXPECT_DOUBLE_EQ(track.position[0], (2.0 + 4.5) / 2.0 / 1000.0);
}

TEST(EventIntervalsTest, SilenceAndTinySignalsGiveNoEvents) {
  for (int32_t n : {0, 1, 2, 500}) {
    // The extra element keeps data() pointing at real storage when n is 0.
    std::vector<double> x(static_cast<size_t>(n) + 1, 0.0);
    EventIntervals events;
    MeasureEventIntervals(x.data(), n, 8000.0, events);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(Track(events, c).count, 0) << "n = " << n << " track " << c;
  }
}

TEST(EventIntervalsTest, ReusedRecordIsRefilled) {
  const double fs = 8000.0;
  std::vector<double> a = Sine(100.0, fs, 2000, 0.0);
  std::vector<double> b = Sine(250.0, fs, 1000, 0.0);
  EventIntervals events;
  MeasureEventIntervals(a.data(), 2000, fs, events);
  // The second signal has about 31 periods against 25 in the first, so the tracks must grow, and
  // entry 10 must no longer hold 100 Hz.
  MeasureEventIntervals(b.data(), 1000, fs, events);
  for (int c = 0; c < 4; ++c) {
    ASSERT_GE(Track(events, c).count, 29);
    EXPECT_NEAR(Track(events, c).frequency[10], 250.0, 0.1);
  }
}

}  // namespace
}  // namespace quenra3
