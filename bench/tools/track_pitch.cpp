// Runs the host's pitch tracker on an audio file and prints its track as CSV, for the
// side-by-side comparison (bench/compare):
//
//   track_pitch FILE FLOOR CEILING            time,f0,voiced,voicing per 5 ms frame
//   track_pitch FILE FLOOR CEILING --time N   the same; then on stderr the median seconds
//                                             of N tracking runs (the file read once)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "audio_file.h"
#include "pitch_tracker.h"

namespace {

double ParseNumber(const char* text, const char* what) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0') throw std::invalid_argument(std::string("not a number for ") + what + ": " + text);
  return v;
}

double MedianTrackingSeconds(const std::vector<double>& x, int32_t rate, const quenra_pitch::TrackerSettings& s,
                             int runs) {
  std::vector<double> seconds;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const auto track = quenra_pitch::TrackPitch(x, rate, s);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (track.f0_hz.size() > x.size()) std::abort();  // keeps the call
    seconds.push_back(elapsed.count());
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool timing = argc == 6 && std::string(argv[4]) == "--time";
  if (argc != 4 && !timing) {
    std::fprintf(stderr, "usage: track_pitch FILE FLOOR CEILING [--time RUNS]\n");
    return 2;
  }
  try {
    const quenra_cli::AudioData audio = quenra_cli::ReadAudio(argv[1]);
    quenra_pitch::TrackerSettings settings;
    settings.f0_floor_hz = ParseNumber(argv[2], "FLOOR");
    settings.f0_ceiling_hz = ParseNumber(argv[3], "CEILING");
    const std::vector<double> x(audio.mono.begin(), audio.mono.end());
    const auto track = quenra_pitch::TrackPitch(x, audio.sample_rate, settings);
    std::printf("time,f0,voiced,voicing\n");
    for (size_t i = 0; i < track.f0_hz.size(); ++i)
      std::printf("%.3f,%.4f,%d,%.4f\n", static_cast<double>(i) * settings.frame_period_ms / 1000.0, track.f0_hz[i],
                  track.f0_hz[i] > 0.0 ? 1 : 0, track.voicing[i]);
    if (timing) {
      const int runs = std::clamp(std::atoi(argv[5]), 1, 1000);
      std::fprintf(stderr, "seconds %.6f\n", MedianTrackingSeconds(x, audio.sample_rate, settings, runs));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "track_pitch: %s\n", e.what());
    return 1;
  }
  return 0;
}
