// Placeholder until the event interval tracks land: no events.
#include "analysis/f0/event_intervals.h"

namespace quenra3 {

int32_t MeasureIntervals(const double*, int32_t, double, IntervalTrack& track) { return track.count = 0; }
void MeasureEventIntervals(double*, int32_t, double, EventIntervals& events) { events = EventIntervals{}; }
void ReadEventFrequencies(const EventIntervals&, const double*, int32_t frames, double* const out[4]) {
  for (int c = 0; c < 4; ++c)
    for (int32_t i = 0; i < frames; ++i) out[c][i] = 0.0;
}

}  // namespace quenra3
