#include "analysis/f0/band_pass_contour.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace quenra3 {
namespace {

// Runs must be longer than kMinRunPeriods periods of their mean F0, in ms on the 1 ms grid.
constexpr double kMinRunPeriodsMs = kMinRunPeriods * 1000.0;
static_assert(kMinRunPeriodsMs == 2200.0);

// Smoothing low-pass: -3 dB at 0.06 of half the frame rate per pass, unit gain at 0 Hz.
constexpr double kSmoothingA1 = 1.7347257688092754;
constexpr double kSmoothingA2 = 0.7660066009432641;
constexpr double kSmoothingB0 = 0.007820208033497172;
constexpr double kSmoothingB1 = 0.015640416066994345;

double& At(std::vector<double>& x, int32_t i) { return x[static_cast<size_t>(i)]; }

// Step 1: the F0 of the highest positive score of each frame; an earlier slot wins a tie.
std::vector<double> BestCandidates(const CandidateTable& table, int32_t F, int32_t S) {
  std::vector<double> best(static_cast<size_t>(F), 0.0);
  for (int32_t i = 0; i < F; ++i) {
    double best_score = 0.0;
    for (int32_t l = 0; l < S; ++l) {
      const double score = table.candidate_score.row(i)[l];
      if (score > best_score) {
        best_score = score;
        At(best, i) = table.candidate_f0.row(i)[l];
      }
    }
  }
  return best;
}

// |(value - reference) / reference| <= tolerance; a zero reference fails.
bool WithinRelative(double value, double reference, double tolerance) {
  return reference != 0.0 && std::fabs((value - reference) / reference) <= tolerance;
}

// Step 2: keep b where it continues the straight line through, or the value of, the two
// previous best values.
std::vector<double> ContinuousFrames(const std::vector<double>& best) {
  const auto F = static_cast<int32_t>(best.size());
  std::vector<double> fixed(best.size(), 0.0);
  for (int32_t i = 2; i < F; ++i) {
    const double b = best[static_cast<size_t>(i)];
    if (b == 0.0) continue;
    const double q = best[static_cast<size_t>(i - 1)];
    const double d = 2.0 * q - best[static_cast<size_t>(i - 2)];
    if (WithinRelative(b, d, kContinuityTolerance) || WithinRelative(b, q, kContinuityTolerance)) At(fixed, i) = b;
  }
  return fixed;
}

// Step 3: runs of at most kMaxDroppedRunFrames frames are removed.
std::vector<double> DropShortRuns(const std::vector<double>& fixed) {
  std::vector<double> cleaned = fixed;
  for (const auto& [first, last] : FindVoicedRuns(fixed))
    if (last - first < kMaxDroppedRunFrames) std::fill(cleaned.begin() + first, cleaned.begin() + last + 1, 0.0);
  return cleaned;
}

// A track holding cleaned over the run, with room for both extensions.
RunTrack MakeRunTrack(const std::vector<double>& cleaned, const VoicedRun& run) {
  const auto F = static_cast<int32_t>(cleaned.size());
  RunTrack track;
  track.offset = std::max(run.first - kMaxExtensionFrames - 1, 0);
  const int32_t end = std::min(run.second + kMaxExtensionFrames + 1, F - 1);
  track.values.assign(static_cast<size_t>(end - track.offset + 1), 0.0);
  for (int32_t i = run.first; i <= run.second; ++i) track[i] = cleaned[static_cast<size_t>(i)];
  return track;
}

// Longer than kMinRunPeriods periods of the track's mean F0 over [first, last).
bool RunSurvives(const RunTrack& track, const VoicedRun& run) {
  const int32_t len = run.second - run.first;
  if (len <= 0) return false;
  double sum = 0.0;
  for (int32_t i = run.first; i < run.second; ++i) sum += track.At(i);
  const double mean = sum / len;
  return len > kMinRunPeriodsMs / mean;
}

// Step 4: extend every run, keep the long ones, merge them into out (unchanged if none survives).
void ExtendAndMergeRuns(const std::vector<double>& cleaned, const CandidateTable& table, int32_t S,
                        std::vector<double>& out) {
  const auto F = static_cast<int32_t>(cleaned.size());
  std::vector<VoicedRun> runs = FindVoicedRuns(cleaned);
  std::vector<RunTrack> tracks;
  tracks.reserve(runs.size());
  for (const VoicedRun& run : runs) tracks.push_back(MakeRunTrack(cleaned, run));
  for (size_t r = 0; r < runs.size(); ++r) {
    auto& [first, last] = runs[r];
    last = ExtendRun(tracks[r], last, std::min(last + kMaxExtensionFrames, F - 2), +1, table, S);
    first = ExtendRun(tracks[r], first, std::max(first - kMaxExtensionFrames, 1), -1, table, S);
  }
  size_t kept = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    if (!RunSurvives(tracks[r], runs[r])) continue;
    runs[kept] = runs[r];
    std::swap(tracks[kept], tracks[r]);
    ++kept;
  }
  runs.resize(kept);
  tracks.resize(kept);
  if (kept > 0) MergeRuns(tracks, runs, F, table, S, out);
}

// Step 5: gaps of 1 to kMaxBridgedGapFrames frames between runs become straight lines from
// 1 Hz above the earlier run's end to 1 Hz below the later run's start.
std::vector<double> BridgeGaps(const std::vector<double>& out) {
  std::vector<double> result = out;
  const std::vector<VoicedRun> runs = FindVoicedRuns(out);
  for (size_t r = 1; r < runs.size(); ++r) {
    const int32_t e = runs[r - 1].second, s = runs[r].first;
    const int32_t g = s - e - 1;
    if (g > kMaxBridgedGapFrames) continue;
    const double A = out[static_cast<size_t>(e)] + kBridgeOffsetHz;
    const double B = out[static_cast<size_t>(s)] - kBridgeOffsetHz;
    for (int32_t k = 1; k <= g; ++k) At(result, e + k) = A + k * (B - A) / (g + 1);
  }
  return result;
}

// One pass of the smoothing filter over x (zero state), outputs written in reverse order.
void FilterReversed(const double* x, int32_t count, double* y) {
  double w1 = 0.0, w2 = 0.0;
  for (int32_t k = 0; k < count; ++k) {
    const double w = x[k] + kSmoothingA1 * w1 - kSmoothingA2 * w2;
    y[count - 1 - k] = kSmoothingB0 * w + kSmoothingB1 * w1 + kSmoothingB0 * w2;
    w2 = w1;
    w1 = w;
  }
}

}  // namespace

std::vector<VoicedRun> FindVoicedRuns(std::span<const double> x) {
  std::vector<VoicedRun> runs;
  const auto count = static_cast<int32_t>(x.size());
  const auto voiced = [&](int32_t i) { return i > 0 && i < count - 1 && x[static_cast<size_t>(i)] > 0.0; };
  int32_t first = 0;
  for (int32_t k = 1; k < count; ++k) {
    const bool now = voiced(k), before = voiced(k - 1);
    if (now && !before) first = k;
    if (!now && before) runs.emplace_back(first, k - 1);
  }
  return runs;
}

int32_t ExtendRun(RunTrack& track, int32_t index, int32_t limit, int32_t direction, const CandidateTable& table,
                  int32_t S) {
  double ref = track[index];
  int32_t last = index;
  const int32_t steps = std::abs(limit - index);
  int32_t misses = 0;
  for (int32_t q = 0; q <= steps; ++q) {
    const int32_t pos = index + direction * (q + 1);
    double best = 0.0, best_deviation = kExtensionTolerance;
    const double* f0 = table.candidate_f0.row(pos);
    for (int32_t l = 0; l < S; ++l) {
      const double deviation = std::fabs(ref - f0[l]) / ref;
      if (deviation <= best_deviation) {
        best = f0[l];
        best_deviation = deviation;
      }
    }
    track[pos] = best;
    if (best != 0.0) {
      ref = best;
      last = pos;
      misses = 0;
    } else if (++misses == kMaxExtensionMisses) {
      break;
    }
  }
  return last;
}

double CandidateScoreAt(const CandidateTable& table, int32_t i, double value, int32_t S) {
  double best = 0.0;
  for (int32_t l = 0; l < S; ++l)
    if (table.candidate_f0.row(i)[l] == value) best = std::max(best, table.candidate_score.row(i)[l]);
  return best;
}

void MergeRuns(const std::vector<RunTrack>& tracks, const std::vector<VoicedRun>& runs, int32_t F,
               const CandidateTable& table, int32_t S, std::span<double> out) {
  std::vector<size_t> order(runs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return runs[a].first < runs[b].first; });
  const RunTrack& head = tracks[order[0]];
  for (int32_t i = 0; i < F; ++i) out[static_cast<size_t>(i)] = head.At(i);
  auto [cs, ce] = runs[order[0]];
  const auto copy = [&](const RunTrack& track, int32_t from, int32_t to) {
    for (int32_t i = from; i <= to; ++i) out[static_cast<size_t>(i)] = track.At(i);
  };
  for (size_t o = 1; o < order.size(); ++o) {
    const RunTrack& track = tracks[order[o]];
    const auto [s, e] = runs[order[o]];
    if (s > ce) {
      copy(track, s, e);
      cs = s;
      ce = e;
    } else if (s >= cs && e <= ce) {
      continue;
    } else {
      double existing = 0.0, incoming = 0.0;
      for (int32_t i = s; i <= ce; ++i) existing += CandidateScoreAt(table, i, out[static_cast<size_t>(i)], S);
      for (int32_t i = s; i <= ce; ++i) incoming += CandidateScoreAt(table, i, track.At(i), S);
      copy(track, existing > incoming ? ce : s, e);
      ce = e;
    }
  }
}

std::vector<double> AssembleBandPassContour(const CandidateTable& table, int32_t F, int32_t S) {
  const std::vector<double> cleaned = DropShortRuns(ContinuousFrames(BestCandidates(table, F, S)));
  std::vector<double> out = cleaned;
  ExtendAndMergeRuns(cleaned, table, S, out);
  return BridgeGaps(out);
}

void SmoothContour(std::span<const double> x, std::span<double> out) {
  const auto F = static_cast<int32_t>(x.size());
  const int32_t padded_count = F + 2 * kSmoothingPadFrames;
  std::vector<double> padded(static_cast<size_t>(padded_count), 0.0);
  std::copy(x.begin(), x.end(), padded.begin() + kSmoothingPadFrames);
  const std::vector<VoicedRun> runs = FindVoicedRuns(padded);
  std::vector<double> track(padded.size()), reversed(padded.size()), smoothed(padded.size());
  for (const auto& [s, e] : runs) {
    // The run with its end values held over the rest of the padded length.
    std::fill(track.begin(), track.begin() + s, At(padded, s));
    std::copy(padded.begin() + s, padded.begin() + e + 1, track.begin() + s);
    std::fill(track.begin() + e + 1, track.end(), At(padded, e));
    FilterReversed(track.data(), padded_count, reversed.data());
    FilterReversed(reversed.data(), padded_count, smoothed.data());
    // The filter overshoots at steep steps; where it undershoots to 0 Hz or below the frame is
    // unvoiced, since an F0 is either positive or 0.
    for (int32_t j = s; j <= e; ++j)
      out[static_cast<size_t>(j - kSmoothingPadFrames)] = std::max(At(smoothed, j), 0.0);
  }
}

}  // namespace quenra3
