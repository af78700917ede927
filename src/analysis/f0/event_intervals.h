// Event interval tracks of one filtered channel signal.
//
// Four kinds of events (falling zero crossings, rising zero crossings, peaks, dips), each with
// sub-sample location; every pair of consecutive events of one kind gives an instantaneous
// frequency placed at the pair's midpoint. Both F0 estimators read the tracks at frame times.
#pragma once

#include <cstdint>
#include <vector>

namespace quenra3 {

struct IntervalTrack {
  std::vector<double> position;   // seconds from the first sample of the channel signal
  std::vector<double> frequency;  // Hz
  int32_t count = 0;              // valid entries of both arrays
};

struct EventIntervals {
  IntervalTrack falling_crossings;
  IntervalTrack rising_crossings;
  IntervalTrack peaks;
  IntervalTrack dips;
};

// Falling zero crossings of v[0 .. count-1] (count >= 2) at sample rate fs; fills the track
// and returns the number of intervals (0 when fewer than two events were found). The track's
// arrays grow as needed; a record reused across calls keeps its storage.
int32_t MeasureIntervals(const double* v, int32_t count, double fs, IntervalTrack& track);

// Fills all four tracks of events from the channel signal x (count >= 2 samples) in one scan:
// the falling crossings of x, those of -x (the rising crossings), and those of the forward
// difference x[i+1] - x[i] and of its negation (peaks and dips).
void MeasureEventIntervals(const double* x, int32_t count, double fs, EventIntervals& events);

// Reads the four tracks' frequencies over position at non-decreasing times, one time after
// another, with the values InterpolateLinear gives at the same times: piecewise-linear, the
// first and last segments extended. Every track's count must be at least 2.
class EventFrequencyReader {
 public:
  explicit EventFrequencyReader(const EventIntervals& events);
  // The frequencies of the falling crossings, rising crossings, peaks and dips at time t (s);
  // t must not be below the time of the previous call.
  void At(double t, double out[4]);

 private:
  struct Cursor {
    const IntervalTrack* track = nullptr;
    int32_t segment = 1;   // the segment [segment - 1, segment] reached by the forward scan
    bool leading = true;   // no time at or after the track's first position read yet
    // The segment k whose line gives the value at t: [k - 1, k].
    int32_t Segment(double t);
  };
  Cursor cursors_[4];
};

// Reads each track's frequency at the frame times into out[0..3], each of frames doubles.
// Every track's count must be at least 3.
void ReadEventFrequencies(const EventIntervals& events, const double* times, int32_t frames, double* const out[4]);

}  // namespace quenra3
