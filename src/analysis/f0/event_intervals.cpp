#include "analysis/f0/event_intervals.h"

#include <cstddef>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/numeric_helpers.h"

namespace quenra3 {
namespace {

// Gives the track room for count entries; a record reused across channels keeps its storage.
void ResizeTrack(IntervalTrack& track, int32_t count) {
  track.position.resize(static_cast<size_t>(count));
  track.frequency.resize(static_cast<size_t>(count));
  track.count = 0;
}

void Negate(double* x, int32_t count) {
  for (int32_t i = 0; i < count; ++i) x[i] = -x[i];
}

}  // namespace

int32_t MeasureIntervals(const double* v, int32_t count, double fs, IntervalTrack& track) {
  // Sub-sample location of every falling crossing: L = k - v[k-1] / (v[k] - v[k-1]), in (k, k+1],
  // kept in the frequency array until the intervals replace them (falling crossings are at
  // least two samples apart, so there are at most count / 2 + 1).
  const size_t most = static_cast<size_t>(count / 2 + 1);
  if (track.frequency.size() < most) track.frequency.resize(most);
  double* locations = track.frequency.data();
  int32_t events = 0;
  int32_t k = 1;
#if defined(__SSE2__)
  // Four samples at a time: crossings are rare, so most groups are passed on one test.
  const __m128d zero = _mm_setzero_pd();
  for (; k + 4 <= count; k += 4) {
    const int first = _mm_movemask_pd(
        _mm_and_pd(_mm_cmpgt_pd(_mm_loadu_pd(v + k - 1), zero), _mm_cmple_pd(_mm_loadu_pd(v + k), zero)));
    const int second = _mm_movemask_pd(
        _mm_and_pd(_mm_cmpgt_pd(_mm_loadu_pd(v + k + 1), zero), _mm_cmple_pd(_mm_loadu_pd(v + k + 2), zero)));
    for (int mask = first | second << 2; mask != 0; mask &= mask - 1) {
      const int32_t at = k + __builtin_ctz(static_cast<unsigned>(mask));
      locations[events++] = at - v[at - 1] / (v[at] - v[at - 1]);
    }
  }
#endif
  for (; k < count; ++k)
    if (v[k - 1] > 0.0 && v[k] <= 0.0) locations[events++] = k - v[k - 1] / (v[k] - v[k - 1]);
  if (events < 2) return track.count = 0;
  if (track.position.size() < static_cast<size_t>(events)) track.position.resize(static_cast<size_t>(events));
  // In place: entry j is overwritten only after locations j and j + 1 were read.
  for (int32_t j = 0; j + 1 < events; ++j) {
    const double a = locations[j];
    const double b = locations[j + 1];
    locations[j] = fs / (b - a);
    track.position[static_cast<size_t>(j)] = (a + b) / 2.0 / fs;
  }
  return track.count = events - 1;
}

void MeasureEventIntervals(double* x, int32_t count, double fs, EventIntervals& events) {
  const int32_t size = count > 0 ? count : 0;
  ResizeTrack(events.falling_crossings, size);
  ResizeTrack(events.rising_crossings, size);
  ResizeTrack(events.peaks, size);
  ResizeTrack(events.dips, size);
  if (count < 2) return;
  MeasureIntervals(x, count, fs, events.falling_crossings);
  // Falling crossings of -x are the rising crossings of x.
  Negate(x, count);
  MeasureIntervals(x, count, fs, events.rising_crossings);
  // x holds -s, so x[i] - x[i+1] is the forward difference s[i+1] - s[i], indexed like s.
  for (int32_t i = 0; i + 1 < count; ++i) x[i] = x[i] - x[i + 1];
  MeasureIntervals(x, count - 1, fs, events.peaks);
  Negate(x, count - 1);
  MeasureIntervals(x, count - 1, fs, events.dips);
}

void ReadEventFrequencies(const EventIntervals& events, const double* times, int32_t frames, double* const out[4]) {
  const IntervalTrack* tracks[4] = {&events.falling_crossings, &events.rising_crossings, &events.peaks, &events.dips};
  for (int c = 0; c < 4; ++c)
    InterpolateLinear(tracks[c]->position.data(), tracks[c]->frequency.data(), tracks[c]->count, times, frames,
                      out[c]);
}

}  // namespace quenra3
