#include "analysis/f0/event_intervals.h"

#include <cstddef>
#include <vector>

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
  // Sub-sample location of every falling crossing: L = k - v[k-1] / (v[k] - v[k-1]), in (k, k+1].
  std::vector<double> locations;
  for (int32_t k = 1; k < count; ++k)
    if (v[k - 1] > 0.0 && v[k] <= 0.0) locations.push_back(k - v[k - 1] / (v[k] - v[k - 1]));
  const int32_t events = static_cast<int32_t>(locations.size());
  if (events < 2) return track.count = 0;
  if (track.position.size() < locations.size()) track.position.resize(locations.size());
  if (track.frequency.size() < locations.size()) track.frequency.resize(locations.size());
  for (int32_t j = 0; j + 1 < events; ++j) {
    const double a = locations[static_cast<size_t>(j)];
    const double b = locations[static_cast<size_t>(j + 1)];
    track.frequency[static_cast<size_t>(j)] = fs / (b - a);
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
