#include "analysis/f0/event_intervals.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenra3 {
namespace {

// Falling events of one kind are at least two samples apart: at most count / 2 + 1 of them.
size_t MostEvents(int32_t count) { return static_cast<size_t>(std::max(count, 0) / 2 + 1); }

// Sub-sample location of a falling crossing between previous = v[k-1] > 0 and current = v[k] <= 0:
// in (k, k+1].
double FallingLocation(int32_t k, double previous, double current) {
  return k - previous / (current - previous);
}

// The event locations of a track, kept in its frequency array, become intervals: frequency
// fs / (b - a) at position (a + b) / 2 / fs for every consecutive pair (a, b). Returns the
// number of intervals (0 for fewer than two events).
int32_t LocationsToIntervals(int32_t events, double fs, IntervalTrack& track) {
  if (events < 2) return track.count = 0;
  if (track.position.size() < static_cast<size_t>(events)) track.position.resize(static_cast<size_t>(events));
  double* locations = track.frequency.data();
  // In place: entry j is overwritten only after locations j and j + 1 were read.
  for (int32_t j = 0; j + 1 < events; ++j) {
    const double a = locations[j];
    const double b = locations[j + 1];
    locations[j] = fs / (b - a);
    track.position[static_cast<size_t>(j)] = (a + b) / 2.0 / fs;
  }
  return track.count = events - 1;
}

double* PrepareLocations(int32_t count, IntervalTrack& track) {
  if (track.frequency.size() < MostEvents(count)) track.frequency.resize(MostEvents(count));
  track.count = 0;
  return track.frequency.data();
}

// Location arrays and event counts of the four tracks while one scan fills them.
struct EventScan {
  double* falling;
  double* rising;
  double* peaks;
  double* dips;
  int32_t falling_count = 0, rising_count = 0, peak_count = 0, dip_count = 0;

  // Crossings of s between k - 1 and k. The rising crossings of s are the falling crossings of
  // -s, located with the same operations on the negated samples.
  void Crossings(int32_t k, double previous, double current) {
    if (previous > 0.0 && current <= 0.0) falling[falling_count++] = FallingLocation(k, previous, current);
    if (-previous > 0.0 && -current <= 0.0) rising[rising_count++] = FallingLocation(k, -previous, -current);
  }
  // Peaks and dips at k of the forward difference d[i] = s[i+1] - s[i] (previous = d[k-1],
  // current = d[k]): falling crossings of d and of -d.
  void Turns(int32_t k, double previous, double current) {
    if (previous > 0.0 && current <= 0.0) peaks[peak_count++] = FallingLocation(k, previous, current);
    if (-previous > 0.0 && -current <= 0.0) dips[dip_count++] = FallingLocation(k, -previous, -current);
  }
  void At(const double* s, int32_t k, int32_t count) {
    Crossings(k, s[k - 1], s[k]);
    if (k + 1 < count) Turns(k, s[k] - s[k - 1], s[k + 1] - s[k]);
  }
};

#if defined(__SSE2__)
// Bit j of the result is set where previous[j] > 0 and current[j] <= 0 (a falling crossing).
int FallingMask(__m128d previous, __m128d current) {
  const __m128d zero = _mm_setzero_pd();
  return _mm_movemask_pd(_mm_and_pd(_mm_cmpgt_pd(previous, zero), _mm_cmple_pd(current, zero)));
}
// Bit j is set where -previous[j] > 0 and -current[j] <= 0 (a falling crossing of the negation).
int RisingMask(__m128d previous, __m128d current) {
  const __m128d zero = _mm_setzero_pd();
  return _mm_movemask_pd(_mm_and_pd(_mm_cmplt_pd(previous, zero), _mm_cmpge_pd(current, zero)));
}
#endif

// Scans s[0 .. count-1] once for all four kinds of events.
void ScanEvents(const double* s, int32_t count, EventScan& scan) {
  int32_t k = 1;
#if defined(__SSE2__)
  // Four positions at a time, one mask per kind: a group without events is passed on one
  // test, and each kind's events are located in position order.
  const __m128d zero = _mm_setzero_pd();
  for (; k + 5 <= count; k += 4) {
    // Per pair of positions: the samples before and at them, and the differences into and out
    // of them (d[k-1] and d[k]).
    __m128d before[2], here[2], d_before[2], d_here[2];
    for (int32_t pair = 0; pair < 2; ++pair) {
      before[pair] = _mm_loadu_pd(s + k + 2 * pair - 1);
      here[pair] = _mm_loadu_pd(s + k + 2 * pair);
      d_before[pair] = _mm_sub_pd(here[pair], before[pair]);
      d_here[pair] = _mm_sub_pd(_mm_loadu_pd(s + k + 2 * pair + 1), here[pair]);
    }
    // Every event has a product previous * current <= 0: groups without one are passed first.
    __m128d any = zero;
    for (int32_t pair = 0; pair < 2; ++pair)
      any = _mm_or_pd(any, _mm_or_pd(_mm_cmple_pd(_mm_mul_pd(before[pair], here[pair]), zero),
                                     _mm_cmple_pd(_mm_mul_pd(d_before[pair], d_here[pair]), zero)));
    if (_mm_movemask_pd(any) == 0) continue;
    int falling = 0, rising = 0, peaks = 0, dips = 0;
    for (int32_t pair = 0; pair < 2; ++pair) {
      falling |= FallingMask(before[pair], here[pair]) << (2 * pair);
      rising |= RisingMask(before[pair], here[pair]) << (2 * pair);
      peaks |= FallingMask(d_before[pair], d_here[pair]) << (2 * pair);
      dips |= RisingMask(d_before[pair], d_here[pair]) << (2 * pair);
    }
    if ((falling | rising | peaks | dips) == 0) continue;
    const auto at = [k](int mask) { return k + __builtin_ctz(static_cast<unsigned>(mask)); };
    for (; falling != 0; falling &= falling - 1) {
      const int32_t j = at(falling);
      scan.falling[scan.falling_count++] = FallingLocation(j, s[j - 1], s[j]);
    }
    for (; rising != 0; rising &= rising - 1) {
      const int32_t j = at(rising);
      scan.rising[scan.rising_count++] = FallingLocation(j, -s[j - 1], -s[j]);
    }
    for (; peaks != 0; peaks &= peaks - 1) {
      const int32_t j = at(peaks);
      scan.peaks[scan.peak_count++] = FallingLocation(j, s[j] - s[j - 1], s[j + 1] - s[j]);
    }
    for (; dips != 0; dips &= dips - 1) {
      const int32_t j = at(dips);
      scan.dips[scan.dip_count++] = FallingLocation(j, -(s[j] - s[j - 1]), -(s[j + 1] - s[j]));
    }
  }
#endif
  for (; k < count; ++k) scan.At(s, k, count);
}

}  // namespace

int32_t MeasureIntervals(const double* v, int32_t count, double fs, IntervalTrack& track) {
  double* locations = PrepareLocations(count, track);
  int32_t events = 0;
  for (int32_t k = 1; k < count; ++k)
    if (v[k - 1] > 0.0 && v[k] <= 0.0) locations[events++] = FallingLocation(k, v[k - 1], v[k]);
  return LocationsToIntervals(events, fs, track);
}

void MeasureEventIntervals(const double* x, int32_t count, double fs, EventIntervals& events) {
  EventScan scan{PrepareLocations(count, events.falling_crossings), PrepareLocations(count, events.rising_crossings),
                 PrepareLocations(count, events.peaks), PrepareLocations(count, events.dips)};
  if (count < 2) return;
  ScanEvents(x, count, scan);
  LocationsToIntervals(scan.falling_count, fs, events.falling_crossings);
  LocationsToIntervals(scan.rising_count, fs, events.rising_crossings);
  LocationsToIntervals(scan.peak_count, fs, events.peaks);
  LocationsToIntervals(scan.dip_count, fs, events.dips);
}

EventFrequencyReader::EventFrequencyReader(const EventIntervals& events) {
  const IntervalTrack* tracks[4] = {&events.falling_crossings, &events.rising_crossings, &events.peaks, &events.dips};
  for (int c = 0; c < 4; ++c) cursors_[c].track = tracks[c];
}

int32_t EventFrequencyReader::Cursor::Segment(double t) {
  // Times before the first position use the first segment; after that the scan only moves
  // forwards, and once past the last position every time uses the last segment.
  const double* x = track->position.data();
  const int32_t n = track->count;
  if (leading && t < x[0]) return 1;
  leading = false;
  while (segment < n && x[segment] <= t) ++segment;
  return segment == n ? n - 1 : segment;
}

void EventFrequencyReader::At(double t, double out[4]) {
  int32_t k[4];
  for (int c = 0; c < 4; ++c) k[c] = cursors_[c].Segment(t);
  // Position and frequency of track c at its segment's end (offset 0) or start (offset -1).
  const auto x = [this, &k](int c, int32_t offset) {
    return cursors_[c].track->position[static_cast<size_t>(k[c] + offset)];
  };
  const auto y = [this, &k](int c, int32_t offset) {
    return cursors_[c].track->frequency[static_cast<size_t>(k[c] + offset)];
  };
#if defined(__SSE2__)
  // Two tracks per register, each lane with the operations of the scalar form below.
  const __m128d time = _mm_set1_pd(t);
  for (int c = 0; c < 4; c += 2) {
    const __m128d x0 = _mm_set_pd(x(c + 1, -1), x(c, -1));
    const __m128d x1 = _mm_set_pd(x(c + 1, 0), x(c, 0));
    const __m128d y0 = _mm_set_pd(y(c + 1, -1), y(c, -1));
    const __m128d y1 = _mm_set_pd(y(c + 1, 0), y(c, 0));
    const __m128d u = _mm_div_pd(_mm_sub_pd(time, x0), _mm_sub_pd(x1, x0));
    _mm_storeu_pd(out + c, _mm_add_pd(_mm_mul_pd(_mm_sub_pd(y1, y0), u), y0));
  }
#else
  for (int c = 0; c < 4; ++c) {
    const double h = x(c, 0) - x(c, -1);
    const double u = (t - x(c, -1)) / h;
    out[c] = (y(c, 0) - y(c, -1)) * u + y(c, -1);
  }
#endif
}

void ReadEventFrequencies(const EventIntervals& events, const double* times, int32_t frames, double* const out[4]) {
  EventFrequencyReader reader(events);
  for (int32_t i = 0; i < frames; ++i) {
    double values[4];
    reader.At(times[i], values);
    for (int c = 0; c < 4; ++c) out[c][i] = values[c];
  }
}

}  // namespace quenra3
