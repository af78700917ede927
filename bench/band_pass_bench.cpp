// Real-time factor of the band-pass F0 estimator on 30 s of voice at 44100 Hz, host range
// notes 36 to 84 (65.4 to 1046.5 Hz): the whole estimator and its channel and frame stages.
// real_time_factor = processing time / signal duration (below 1 is faster than real time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/f0/band_pass_contour.h"
#include "analysis/f0/band_pass_estimator.h"
// The bench targets do not link the test support library; the generator is compiled in.
#include "support/voice_signal.cpp"

namespace quenra3 {
namespace {

constexpr int32_t kRate = 44100;
constexpr double kSeconds = 30.0;

double NoteToHz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }
const double kFloor = NoteToHz(36);
const double kCeiling = NoteToHz(84);

const std::vector<double>& Voice() {
  static const std::vector<double> samples = [] {
    testing::VoiceCase c;
    c.name = "bench";
    c.sample_rate = kRate;
    c.low_hz = 90.0;
    c.high_hz = 320.0;
    c.seconds = kSeconds;
    c.snr_db = 30.0;
    return testing::GenerateVoiceSignal(c).samples;
  }();
  return samples;
}

int32_t VoiceLength() { return static_cast<int32_t>(Voice().size()); }

void SetRealTimeFactor(benchmark::State& state) {
  state.counters["real_time_factor"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BandPassAnalysis Prepare() {
  return PrepareBandPassAnalysis(Voice().data(), VoiceLength(), kRate, BandPassDecimationRatio(kRate), kFloor, kCeiling,
                                 kChannelsPerOctave);
}

void BM_EstimateF0BandPassBank(benchmark::State& state) {
  for (auto _ : state) {
    F0Contour contour;
    contour.frame_period_ms = 5.0;
    contour.f0_floor = kFloor;
    contour.f0_ceiling = kCeiling;
    contour.sample_rate = kRate;
    EstimateF0BandPassBank(Voice().data(), VoiceLength(), contour);
    benchmark::DoNotOptimize(contour.f0.data());
  }
  SetRealTimeFactor(state);
}

void BM_Preparation(benchmark::State& state) {
  for (auto _ : state) {
    BandPassAnalysis a = Prepare();
    benchmark::DoNotOptimize(a.spectrum.data());
  }
  SetRealTimeFactor(state);
}

// The channel stage as the estimator runs it: each channel's readings go to the candidate
// collector as they are made.
void BM_ChannelStage(benchmark::State& state) {
  const BandPassAnalysis a = Prepare();
  for (auto _ : state) {
    CandidateTable table;
    InitCandidateTable(a.frames, CandidateSlotCapacity(a.channel_count), table);
    CandidateCollector collector(a.channel_count, a.frames, table.slot_capacity, table);
    MeasureChannels(a, [&collector](int32_t i, const double* readings) { collector.AddChannel(i, readings); });
    benchmark::DoNotOptimize(collector.Finish());
  }
  state.counters["channels"] = a.channel_count;
  SetRealTimeFactor(state);
}

// RowArray copies would keep pointing at the source rows: copy row by row.
void CopyCandidateTable(const CandidateTable& from, CandidateTable& to) {
  InitCandidateTable(from.frames, from.slot_capacity, to);
  to.slots_used = from.slots_used;
  for (int32_t i = 0; i < from.frames; ++i) {
    std::copy(from.candidate_f0.row(i), from.candidate_f0.row(i) + from.slot_capacity, to.candidate_f0.row(i));
    std::copy(from.candidate_score.row(i), from.candidate_score.row(i) + from.slot_capacity, to.candidate_score.row(i));
  }
}

void BM_FrameStage(benchmark::State& state) {
  const BandPassAnalysis a = Prepare();
  CandidateTable collected;
  InitCandidateTable(a.frames, CandidateSlotCapacity(a.channel_count), collected);
  const RowArray channel_f0 = EstimateChannelF0Table(a);
  const int32_t K = CollectCandidates(channel_f0, a.channel_count, a.frames, collected.slot_capacity, collected);
  AddNeighbourCandidates(a.frames, K, collected);
  for (auto _ : state) {
    state.PauseTiming();
    CandidateTable table;
    CopyCandidateTable(collected, table);
    state.ResumeTiming();
    RefineCandidateTable(a, table);
    benchmark::DoNotOptimize(table.candidate_score.row(0));
  }
  state.counters["slots_used"] = collected.slots_used;
  SetRealTimeFactor(state);
}

BENCHMARK(BM_EstimateF0BandPassBank)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Preparation)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChannelStage)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FrameStage)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace quenra3

BENCHMARK_MAIN();
