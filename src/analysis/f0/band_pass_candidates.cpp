#include "analysis/f0/band_pass_candidates.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "dsp/elementary_functions.h"
#include "dsp/numeric_helpers.h"

namespace quenra3 {
namespace {

// Instantaneous frequency at bin k of the spectra of an N-point transform at fs Hz, from the
// bin's power p and cross term q.
double InstantaneousFrequencyAt(double p, double q, int32_t k, double fs, int32_t N) {
  if (p == 0.0) return 0.0;
  return q / p * fs * 0.5 / std::numbers::pi + k * fs / N;
}

// Smallest relative distance |a - r| / a, capped at 1, of a to any of the count values of row.
// For a > 0 the rounded quotient grows with the distance, so the smallest quotient is the
// quotient of the smallest distance: one division instead of one per value. Distances that are
// not a number are passed over, as the capped minimum passes over their quotients.
double NearestRelativeDistance(double a, const double* row, int32_t count) {
  if (!(a > 0.0)) {
    double nearest = 1.0;
    for (int32_t l = 0; l < count; ++l) nearest = std::min(nearest, std::fabs(a - row[l]) / a);
    return nearest;
  }
  double smallest = std::numeric_limits<double>::infinity();
  for (int32_t l = 0; l < count; ++l) smallest = std::min(smallest, std::fabs(a - row[l]));
  return std::min(1.0, smallest / a);
}

// The non-empty values of the first S slots of row, packed at the start of packed; returns
// their count. An empty slot is at relative distance 1, the cap, so leaving it out changes no
// minimum.
int32_t PackCandidates(const double* row, int32_t S, double* packed) {
  int32_t count = 0;
  for (int32_t l = 0; l < S; ++l)
    if (row[l] != 0.0) packed[count++] = row[l];
  return count;
}

}  // namespace

int32_t CandidateSlotCapacity(int32_t channel_count) {
  return kSlotBlocks * RoundHalfAway(channel_count / static_cast<double>(kBlockChannels));
}

int32_t CandidateRefinementWorkspace::TransformSize(int32_t L) {
  const auto compute = [L] { return static_cast<int32_t>(Exp2(static_cast<int32_t>(Log(L) / Log(2.0)) + 2)); };
  // Segments of a few periods at the decimated rate; an unusually long one is not remembered.
  constexpr int32_t kRememberedLengths = 1 << 16;
  if (L < 1 || L >= kRememberedLengths) return compute();
  if (transform_sizes_.size() <= static_cast<size_t>(L)) transform_sizes_.resize(static_cast<size_t>(L) + 1, 0);
  int32_t& size = transform_sizes_[static_cast<size_t>(L)];
  if (size == 0) size = compute();
  return size;
}

bool CandidateAccepted(double refined_f0, double score, double floor, double ceil) {
  return !(refined_f0 < floor || refined_f0 > ceil || score < kMinCandidateScore);
}

void InitCandidateTable(int32_t frames, int32_t slot_capacity, CandidateTable& table) {
  table.frames = frames;
  table.slot_capacity = slot_capacity;
  table.slots_used = 0;
  table.candidate_f0.Resize(frames, slot_capacity);
  table.candidate_score.Resize(frames, slot_capacity);
}

int32_t CollectCandidates(const RowArray& channel_f0, int32_t nc, int32_t F, int32_t slot_capacity,
                          CandidateTable& table) {
  CandidateCollector collector(nc, F, slot_capacity, table);
  for (int32_t q = 0; q < nc; ++q) collector.AddChannel(q, channel_f0.row(q));
  return collector.Finish();
}

CandidateCollector::CandidateCollector(int32_t nc, int32_t F, int32_t slot_capacity, CandidateTable& table)
    : nc_(nc),
      frames_(std::max(F, 0)),
      slot_capacity_(slot_capacity),
      table_(table),
      runs_(static_cast<size_t>(frames_), OpenRun{-1, 0.0}),
      counts_(static_cast<size_t>(frames_), 0) {}

void CandidateCollector::AddChannel(int32_t q, const double* readings) {
  // The outermost channels never belong to a run.
  const bool inner = q > 0 && q < nc_ - 1;
  for (int32_t i = 0; i < frames_; ++i) {
    OpenRun& run = runs_[static_cast<size_t>(i)];
    const double value = readings[i];
    if (inner && value > 0.0) {
      if (run.start < 0) run = {q, 0.0};
      run.sum += value;
      continue;
    }
    if (run.start < 0) continue;
    // The run ends before channel q; it is a candidate when it spans enough channels.
    const int32_t length = q - run.start;
    int32_t& count = counts_[static_cast<size_t>(i)];
    if (length >= kMinRunChannels && count < slot_capacity_) table_.candidate_f0.row(i)[count++] = run.sum / length;
    run.start = -1;
  }
}

int32_t CandidateCollector::Finish() {
  int32_t K = 0;
  for (int32_t i = 0; i < frames_; ++i) {
    const int32_t count = counts_[static_cast<size_t>(i)];
    double* slots = table_.candidate_f0.row(i);
    std::fill(slots + count, slots + slot_capacity_, 0.0);
    K = std::max(K, count);
  }
  return K;
}

void AddNeighbourCandidates(int32_t F, int32_t K, CandidateTable& table) {
  for (int32_t d = 1; d <= kNeighbourFrames; ++d) {
    for (int32_t j = 0; j < K; ++j) {
      for (int32_t i = d; i < F; ++i) table.candidate_f0.row(i)[d * K + j] = table.candidate_f0.row(i - d)[j];
      for (int32_t i = 0; i <= F - 1 - d; ++i)
        table.candidate_f0.row(i)[(kNeighbourFrames + d) * K + j] = table.candidate_f0.row(i + d)[j];
    }
  }
  table.slots_used = kSlotBlocks * K;
}

void RefineCandidate(std::span<const double> w, double& f0, double& score, double fs_d, double t, double floor,
                     double ceil, CandidateRefinementWorkspace& workspace) {
  const double f = f0;
  f0 = score = 0.0;
  if (!(f > 0.0)) return;
  const int32_t H = std::min(static_cast<int32_t>(fs_d * 0.5 / f), kMaxScoredHarmonics);
  // No harmonic below half the sample rate: nothing to measure (the score would be 0 / 0).
  if (H < 1) return;

  const int32_t half = static_cast<int32_t>(kRefinementPeriods * fs_d / f + 1.0);
  const int32_t L = 2 * half + 1;
  const double dur = (2 * half + 1.0) / fs_d;
  const int32_t N = workspace.TransformSize(L);
  const double first_offset = (0 - half) / fs_d;
  const int32_t base = RoundHalfAway((t + first_offset) * fs_d + kPositionRoundingBias);

  // The segment: positions base, base + 1, ..., base + L - 1.
  const SegmentSpectra spectra =
      MeasureSegmentSpectra(w.data(), static_cast<int32_t>(w.size()), fs_d, base, L, t, dur, N, *workspace.spectra());

  double weighted_frequency = 0.0, weighted_harmonic = 0.0, deviation = 0.0;
  for (int32_t h = 1; h <= H; ++h) {
    const int32_t bin = RoundHalfAway(h * (N * f / fs_d));
    const double power = spectra.Power(bin);
    const double frequency = InstantaneousFrequencyAt(power, spectra.Cross(bin), bin, fs_d, N);
    const double amplitude = std::sqrt(power);
    weighted_frequency += amplitude * frequency;
    weighted_harmonic += h * amplitude;
    deviation += std::fabs((frequency / h - f) / f);
  }
  const double refined = weighted_frequency / (weighted_harmonic + kScoreRegulariser);
  const double refined_score = 1.0 / (deviation / H + kScoreRegulariser);
  if (!CandidateAccepted(refined, refined_score, floor, ceil)) return;
  f0 = refined;
  score = refined_score;
}

void PruneIsolatedCandidates(int32_t F, int32_t S, CandidateTable& table) {
  if (F < 3 || S <= 0) return;
  // Frames are cleared in order, so the values before any clearing are those of the next frame
  // as it stands and a copy of the previous frame made before it was cleared.
  std::vector<double> previous(static_cast<size_t>(S)), current(static_cast<size_t>(S)), next(static_cast<size_t>(S));
  int32_t previous_count = PackCandidates(table.candidate_f0.row(0), S, previous.data());
  int32_t current_count = PackCandidates(table.candidate_f0.row(1), S, current.data());
  for (int32_t i = 1; i < F - 1; ++i) {
    const int32_t next_count = PackCandidates(table.candidate_f0.row(i + 1), S, next.data());
    double* f0 = table.candidate_f0.row(i);
    for (int32_t j = 0; j < S; ++j) {
      const double a = f0[j];
      if (a == 0.0) continue;
      const double after = NearestRelativeDistance(a, next.data(), next_count);
      const double before = NearestRelativeDistance(a, previous.data(), previous_count);
      if (std::min(after, before) > kMaxNeighbourDeviation) {
        f0[j] = 0.0;
        table.candidate_score.row(i)[j] = 0.0;
      }
    }
    std::swap(previous, current);
    std::swap(current, next);
    previous_count = current_count;
    current_count = next_count;
  }
}

}  // namespace quenra3
