#include "analysis/spectral/band_aperiodicity.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <cstddef>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUENRA3_SSE2_BLOCKS 1
#endif

#include "analysis/spectral/spectral_lanes.h"
#include "dsp/elementary_functions.h"
#include "dsp/numeric_helpers.h"

namespace quenra3 {

namespace {

constexpr double kSegmentPeriods = 4.0;            // length of every segment of this stage, periods
constexpr double kQuarterPeriod = 0.25;            // offset of the paired segments, periods
constexpr double kBandSpacingHz = 3000.0;          // band centres at (i + 1) * 3000 Hz
constexpr double kPeakBinsPerWindow = 8.0;         // K = round(8 * N_a / wl) strongest bins (+1)
constexpr double kCorrectionCentreHz = 100.0;      // F0 at which the band correction is 0 dB
constexpr double kCorrectionHzPerDb = 50.0;        // the correction grows 1 dB per 50 Hz of F0
constexpr int32_t kMaximumBandCount = 5;           // bands up to 15000 Hz

size_t HalfLength(int32_t fft_size) { return static_cast<size_t>(fft_size / 2) + 1; }

// Zeroes waveform[length .. fft_size - 1] of a waveform whose entries below length have just
// been written, clearing only what an earlier call may have left there.
void ClearBeyond(RealFftWorkspace& workspace, int32_t fft_size, int32_t length, BandAperiodicityScratch& scratch) {
  const int32_t end = scratch.written_waveform == workspace.waveform ? std::min(scratch.written_length, fft_size)
                                                                    : fft_size;
  if (end > length) std::fill(workspace.waveform + length, workspace.waveform + end, 0.0);
  scratch.written_waveform = workspace.waveform;
  scratch.written_length = length;
}

// Cuts a four-period segment of the given window into the workspace waveform, zero beyond it.
int32_t CutFourPeriodSegment(std::span<const double> samples, int32_t fs, int32_t fft_size,
                             RealFftWorkspace& workspace, WindowKind kind, double f, double t,
                             SpectralScratch& window_scratch, BandAperiodicityScratch& scratch) {
  const std::span<double> waveform(workspace.waveform, static_cast<size_t>(fft_size));
  const int32_t length = ExtractWindowedSegment(samples, fs, kind, waveform, f, t, kSegmentPeriods, window_scratch);
  ClearBeyond(workspace, fft_size, length, scratch);
  return length;
}

void StorePower(const RealFftWorkspace& workspace, int32_t fft_size, std::span<double> power) {
  Powers(workspace.spectrum, power.first(HalfLength(fft_size)));
}

// The numerator's two transforms of the unit-energy segment in the waveform's first length
// entries (zeros after them): X of the segment, Y of the segment weighted by n + 1, and the
// real part of conj(X) Y per bin.
void NumeratorTransforms(int32_t length, int32_t fft_size, RealFftWorkspace& workspace, std::span<double> result,
                         BandAperiodicityScratch& scratch) {
  double* waveform = workspace.waveform;
  ExecuteFftPlanWithZeroTail(workspace.plan, length);
  std::copy_n(workspace.spectrum, fft_size / 2 + 1, scratch.spectrum.data());
  // Time weighting n + 1; the entries past the segment are zero and stay zero.
  for (int32_t n = 0; n < length; ++n) waveform[n] *= n + 1;
  ExecuteFftPlanWithZeroTail(workspace.plan, length);
  for (int32_t k = 0; k <= fft_size / 2; ++k) {
    const ComplexValue& x = scratch.spectrum[static_cast<size_t>(k)];
    const ComplexValue& y = workspace.spectrum[k];
    result[k] = x.re * y.re + x.im * y.im;
  }
}

// GroupDelayNumerator's transforms for a segment already cut (segment[0 .. length - 1]) with
// the square root of its energy.
void NumeratorOfSegment(const double* segment, int32_t length, double norm, int32_t fft_size,
                        RealFftWorkspace& workspace, std::span<double> result, BandAperiodicityScratch& scratch) {
  double* waveform = workspace.waveform;
  Divided(segment, norm, std::span<double>(waveform, static_cast<size_t>(length)));
  ClearBeyond(workspace, fft_size, length, scratch);
  NumeratorTransforms(length, fft_size, workspace, result, scratch);
}

// The order of the selection: the bits of a non-negative value as a signed integer grow
// with the value (and order every other bit pattern consistently, so that no comparison is
// undefined).
int64_t KeyOf(double value) { return std::bit_cast<int64_t>(value); }

constexpr int32_t kSampleStride = 16;  // the threshold's estimate looks at every 16th bin
constexpr int32_t kMaximumSampleRank = 64;

// Sorts keys[0 .. n - 1] ascending.
void InsertionSort(int64_t* keys, int32_t n) {
  for (int32_t i = 1; i < n; ++i) {
    const int64_t key = keys[i];
    int32_t j = i;
    for (; j > 0 && keys[j - 1] > key; --j) keys[j] = keys[j - 1];
    keys[j] = key;
  }
}

constexpr int32_t kSortBucketBits = 7;
constexpr int32_t kSortBuckets = 1 << kSortBucketBits;
constexpr int32_t kLargestBucketSorted = 16;  // larger buckets are sorted on their own

// Writes to sorted, ascending, the keys of keys[0 .. n - 1] that lie in the highest buckets
// holding at least count of them (1 <= count <= n) and returns their number: the count
// largest keys end it, and every key equal to one of them is in it. The keys are distributed
// over buckets by their leading bits above the smallest key; the buckets taken are then put
// in order.
int32_t SortLargestKeys(const int64_t* keys, int32_t n, int32_t count, int64_t* sorted) {
  const auto [low, high] = std::minmax_element(keys, keys + n);
  const uint64_t smallest = static_cast<uint64_t>(*low);
  const uint64_t spread = static_cast<uint64_t>(*high) - smallest;
  const int32_t shift = std::max(0, static_cast<int32_t>(std::bit_width(spread)) - kSortBucketBits);
  const auto bucket = [&](int64_t key) { return static_cast<int32_t>((static_cast<uint64_t>(key) - smallest) >> shift); };
  int32_t sizes[kSortBuckets] = {};
  for (int32_t i = 0; i < n; ++i) ++sizes[bucket(keys[i])];
  // The lowest bucket taken, and where each bucket taken starts in sorted.
  int32_t first = kSortBuckets;
  int32_t selected = 0;
  while (selected < count) selected += sizes[--first];
  int32_t next[kSortBuckets];
  for (int32_t b = first, start = 0; b < kSortBuckets; start += sizes[b++]) next[b] = start;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t b = bucket(keys[i]);
    if (b >= first) sorted[next[b]++] = keys[i];
  }
  for (int32_t b = first, start = 0; b < kSortBuckets; start += sizes[b++]) {
    if (sizes[b] > kLargestBucketSorted) std::sort(sorted + start, sorted + start + sizes[b]);
  }
  InsertionSort(sorted, selected);
  return selected;
}

// An estimate of a key at or below the count-th largest of power's keys: the rank-th largest
// of every kSampleStride-th key. The lowest key when the sample is too small.
int64_t EstimateThreshold(std::span<const double> power, int32_t rank) {
  const int32_t samples = static_cast<int32_t>(power.size() / kSampleStride);
  if (rank > samples || rank > kMaximumSampleRank) return std::numeric_limits<int64_t>::min();
  // The rank largest so far, ascending.
  int64_t largest[kMaximumSampleRank];
  for (int32_t j = 0; j < rank; ++j) largest[j] = KeyOf(power[static_cast<size_t>(j) * kSampleStride]);
  InsertionSort(largest, rank);
  for (int32_t j = rank; j < samples; ++j) {
    const int64_t key = KeyOf(power[static_cast<size_t>(j) * kSampleStride]);
    if (key <= largest[0]) continue;
    int32_t i = 0;
    for (; i + 1 < rank && largest[i + 1] < key; ++i) largest[i] = largest[i + 1];
    largest[i] = key;
  }
  return largest[0];
}

// Writes the bins whose keys are at least threshold to candidates in ascending order; returns
// their number.
int32_t GatherCandidates(std::span<const double> power, int64_t threshold, int32_t* candidates) {
  const int32_t length = static_cast<int32_t>(power.size());
  int32_t found = 0;
  int32_t i = 0;
#if QUENRA3_SSE2_BLOCKS
  // Blocks of four whose high words all lie below the threshold's hold no candidate (the
  // high word decides the order first): they are passed over.
  const int32_t high = static_cast<int32_t>(threshold >> 32);
  if (high > std::numeric_limits<int32_t>::min()) {
    const __m128i below = _mm_set1_epi32(high - 1);
    const double* values = power.data();
    for (; i + 4 <= length; i += 4) {
      const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
      const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i + 2));
      const int mask = _mm_movemask_epi8(_mm_cmpgt_epi32(first, below)) |
                       _mm_movemask_epi8(_mm_cmpgt_epi32(second, below));
      if ((mask & 0xF0F0) == 0) continue;
      for (int32_t j = i; j < i + 4; ++j) {
        candidates[found] = j;
        found += KeyOf(values[j]) >= threshold ? 1 : 0;
      }
    }
  }
#endif
  for (; i < length; ++i) {
    candidates[found] = i;
    found += KeyOf(power[static_cast<size_t>(i)]) >= threshold ? 1 : 0;
  }
  return found;
}

// Writes the K + 1 largest values of power (K = peak_count; of equal values the higher bins
// count as the larger) to peaks in ascending order and sets their entries of power to 0;
// returns their number, min(K + 1, power.size()).
//
// The rest is then summed in bin order rather than in ascending order of value: no sort or
// library selection of the whole band is needed, which is faster and gives the same bytes
// with every toolchain. The zeros left in place add exactly to the non-negative sum.
int32_t TakeLargest(std::span<double> power, int32_t peak_count, double* peaks, BandAperiodicityScratch& scratch) {
  const int32_t length = static_cast<int32_t>(power.size());
  const int32_t count = std::clamp(peak_count, -1, length - 1) + 1;
  if (count == 0) return 0;
  if (scratch.candidates.size() < power.size()) scratch.candidates.resize(power.size());
  if (scratch.keys.size() < power.size()) scratch.keys.resize(power.size());
  int32_t* candidates = scratch.candidates.data();
  int64_t* keys = scratch.keys.data();
  // The candidates are the bins at or above an estimated threshold, which is lowered until
  // they number at least count (at the lowest key every bin is one).
  int32_t found = 0;
  int64_t estimate = 0;
  for (int32_t rank = count * 3 / (2 * kSampleStride) + 2; found < count; rank *= 2) {
    estimate = EstimateThreshold(power, rank);
    found = GatherCandidates(power, estimate, candidates);
  }
  // The keys above the estimate, ascending. When fewer than count lie above it, the estimate
  // is the count-th largest key itself and the largest values end with those keys; otherwise
  // the count-th largest is among them. Of the keys equal to it, the lowest bins stay in the
  // sum.
  int32_t above = 0;
  for (int32_t i = 0; i < found; ++i) {
    const int64_t key = KeyOf(power[static_cast<size_t>(candidates[i])]);
    keys[above] = key;
    above += key > estimate ? 1 : 0;
  }
  if (scratch.sorted_keys.size() < power.size()) scratch.sorted_keys.resize(power.size());
  int64_t* sorted = scratch.sorted_keys.data();
  int64_t threshold = estimate;
  int32_t kept_ties = found - count;  // all candidates not above the estimate equal it
  if (above >= count) {
    const int32_t selected = SortLargestKeys(keys, above, count, sorted);
    threshold = sorted[selected - count];
    kept_ties = 0;
    for (int32_t i = selected - count - 1; i >= 0 && sorted[i] == threshold; --i) ++kept_ties;
    for (int32_t i = 0; i < count; ++i) peaks[i] = std::bit_cast<double>(sorted[selected - count + i]);
  } else {
    const int32_t ties = count - above;
    if (above > 0) SortLargestKeys(keys, above, above, sorted);
    for (int32_t i = 0; i < ties; ++i) peaks[i] = std::bit_cast<double>(threshold);
    for (int32_t i = 0; i < above; ++i) peaks[ties + i] = std::bit_cast<double>(sorted[i]);
  }
  for (int32_t i = 0; i < found; ++i) {
    double& value = power[static_cast<size_t>(candidates[i])];
    const int64_t key = KeyOf(value);
    if (key < threshold) continue;
    if (key == threshold && kept_ties > 0) {
      --kept_ties;
      continue;
    }
    value = 0.0;
  }
  return count;
}

// BandNoiseRatio's sums for G bands of the same length at once, each band prepared by
// TakeLargest with the same count: every band keeps its own order of summation, and the G
// independent sums advance together instead of one after another.
template <int32_t G>
void SumBandsTogether(const double* const* powers, size_t length, const double* const* peaks, int32_t count,
                      double* out) {
  double sums[G] = {};
  for (size_t e = 0; e < length; ++e) {
    for (int32_t g = 0; g < G; ++g) sums[g] += powers[g][e];
  }
  double low_sums[G];
  for (int32_t g = 0; g < G; ++g) low_sums[g] = sums[g];
  for (int32_t e = 0; e < count; ++e) {
    for (int32_t g = 0; g < G; ++g) sums[g] += peaks[g][e];
  }
  for (int32_t g = 0; g < G; ++g) out[g] = 10.0 * Log10(low_sums[g] / sums[g]);
}

constexpr int32_t kBandsSummedTogether = 8;

void SumBands(const double* const* powers, int32_t bands, size_t length, const double* const* peaks, int32_t count,
              double* out) {
  switch (bands) {
    case 1: return SumBandsTogether<1>(powers, length, peaks, count, out);
    case 2: return SumBandsTogether<2>(powers, length, peaks, count, out);
    case 3: return SumBandsTogether<3>(powers, length, peaks, count, out);
    case 4: return SumBandsTogether<4>(powers, length, peaks, count, out);
    case 5: return SumBandsTogether<5>(powers, length, peaks, count, out);
    case 6: return SumBandsTogether<6>(powers, length, peaks, count, out);
    case 7: return SumBandsTogether<7>(powers, length, peaks, count, out);
    default: return SumBandsTogether<kBandsSummedTogether>(powers, length, peaks, count, out);
  }
}

}  // namespace

double BandNoiseRatio(std::span<double> power, int32_t peak_count, BandAperiodicityScratch& scratch) {
  if (scratch.peaks.size() < power.size()) scratch.peaks.resize(power.size());
  const double* peaks = scratch.peaks.data();
  const int32_t count = TakeLargest(power, peak_count, scratch.peaks.data(), scratch);
  const double* powers[1] = {power.data()};
  const double* largest[1] = {peaks};
  double out = 0.0;
  SumBandsTogether<1>(powers, power.size(), largest, count, &out);
  return out;
}

BandAperiodicityScratch::BandAperiodicityScratch(int32_t fft_size)
    : numerator(HalfLength(fft_size)),
      second_numerator(HalfLength(fft_size)),
      power(HalfLength(fft_size)),
      residual(HalfLength(fft_size)),
      trend(HalfLength(fft_size)),
      band_power(HalfLength(fft_size) * kMaximumBandCount),
      spectrum(HalfLength(fft_size)),
      segments(3 * static_cast<size_t>(std::max(fft_size, 0))),
      frame(fft_size),
      hann_window(fft_size) {}

void EstimateBandAperiodicity(std::span<const double> samples, int32_t fs, int32_t fft_size, int32_t band_count,
                              std::span<const double> nuttall, RealFftWorkspace& workspace, std::span<double> out,
                              double f, double t, BandAperiodicityScratch& scratch) {
  const size_t half_length = HalfLength(fft_size);
  const std::span<double> numerator(scratch.numerator.data(), half_length);
  const std::span<double> second(scratch.second_numerator.data(), half_length);
  const std::span<double> power(scratch.power.data(), half_length);
  const std::span<double> residual(scratch.residual.data(), half_length);
  // The three segments in the order of their draws (PairedGroupDelayNumerator, then the Hann
  // segment), extracted together.
  const size_t size = static_cast<size_t>(fft_size);
  if (scratch.segments.size() < 3 * size) scratch.segments.resize(3 * size);
  const double offset = kQuarterPeriod / f;
  SegmentRequest segments[3] = {
      {BlackmanWindow, t - offset, &scratch.frame, scratch.segments.data()},
      {BlackmanWindow, t + offset, &scratch.frame, scratch.segments.data() + size},
      {HannWindow, t, &scratch.hann_window, scratch.segments.data() + 2 * size},
  };
  ExtractWindowedSegments(samples, fs, f, kSegmentPeriods, segments, scratch.frame.noise);
  // The energies of both Blackman segments, each in its own order, side by side.
  const int32_t length = segments[0].length;
  double energy_before = 0.0;
  double energy_after = 0.0;
  for (int32_t n = 0; n < length; ++n) {
    energy_before += segments[0].out[n] * segments[0].out[n];
    energy_after += segments[1].out[n] * segments[1].out[n];
  }
  NumeratorOfSegment(segments[0].out, length, std::sqrt(energy_before), fft_size, workspace, numerator, scratch);
  NumeratorOfSegment(segments[1].out, length, std::sqrt(energy_after), fft_size, workspace, second, scratch);
  for (int32_t k = 0; k <= fft_size / 2; ++k) numerator[k] = numerator[k] + second[k];
  FoldBelowF0(numerator, fs, fft_size, f, scratch.frame);

  std::copy_n(segments[2].out, length, workspace.waveform);
  ClearBeyond(workspace, fft_size, length, scratch);
  ExecuteFftPlanWithZeroTail(workspace.plan, length);
  StorePower(workspace, fft_size, power);
  FoldBelowF0(power, fs, fft_size, f, scratch.frame);
  SmoothSpectrum(power, fs, fft_size, power, f, scratch.frame);
  GroupDelayResidual(numerator, power, fs, fft_size, residual, f, scratch);
  BandNoiseRatios(residual, fs, fft_size, band_count, nuttall, workspace, out, scratch);
  const double correction = (f - kCorrectionCentreHz) / kCorrectionHzPerDb;
  for (int32_t i = 0; i < band_count; ++i) out[i] = std::min(0.0, out[i] + correction);
}

void PairedGroupDelayNumerator(std::span<const double> samples, int32_t fs, int32_t fft_size,
                               RealFftWorkspace& workspace, std::span<double> numerator, double f, double t,
                               BandAperiodicityScratch& scratch) {
  const double offset = kQuarterPeriod / f;
  const std::span<double> second(scratch.second_numerator.data(), HalfLength(fft_size));
  GroupDelayNumerator(samples, fs, fft_size, workspace, numerator, f, t - offset, scratch);
  GroupDelayNumerator(samples, fs, fft_size, workspace, second, f, t + offset, scratch);
  for (int32_t k = 0; k <= fft_size / 2; ++k) numerator[k] = numerator[k] + second[k];
  FoldBelowF0(numerator, fs, fft_size, f, scratch.frame);
}

void GroupDelayNumerator(std::span<const double> samples, int32_t fs, int32_t fft_size, RealFftWorkspace& workspace,
                         std::span<double> result, double f, double t, BandAperiodicityScratch& scratch) {
  const int32_t length =
      CutFourPeriodSegment(samples, fs, fft_size, workspace, BlackmanWindow, f, t, scratch.frame, scratch);
  double* waveform = workspace.waveform;
  double energy = 0.0;
  for (int32_t n = 0; n < length; ++n) energy += waveform[n] * waveform[n];
  const double norm = std::sqrt(energy);
  for (int32_t n = 0; n < length; ++n) waveform[n] /= norm;
  NumeratorTransforms(length, fft_size, workspace, result, scratch);
}

void GroupDelayResidual(std::span<const double> numerator, std::span<const double> power, int32_t fs,
                        int32_t fft_size, std::span<double> residual, double f, BandAperiodicityScratch& scratch) {
  const std::span<double> trend(scratch.trend.data(), HalfLength(fft_size));
  Quotients(numerator.data(), power.data(), residual.first(HalfLength(fft_size)));
  SmoothSpectrum(residual, fs, fft_size, residual, f / 2.0, scratch.frame);
  SmoothSpectrum(residual, fs, fft_size, trend, f, scratch.frame);
  for (int32_t k = 0; k <= fft_size / 2; ++k) residual[k] = residual[k] - trend[k];
}

void BandNoiseRatios(std::span<const double> residual, int32_t fs, int32_t fft_size, int32_t band_count,
                     std::span<const double> nuttall, RealFftWorkspace& workspace, std::span<double> out,
                     BandAperiodicityScratch& scratch) {
  const int32_t window_length = static_cast<int32_t>(nuttall.size());
  const int32_t peak_count = RoundHalfAway(fft_size * kPeakBinsPerWindow / window_length);
  const int32_t half_window = window_length / 2;
  const size_t half_length = HalfLength(fft_size);
  if (scratch.band_power.size() < half_length * static_cast<size_t>(std::max(band_count, 0))) {
    scratch.band_power.resize(half_length * static_cast<size_t>(band_count));
  }
  if (band_count > 0) ClearBeyond(workspace, fft_size, window_length, scratch);
  const size_t peak_room = std::min(static_cast<size_t>(std::max(peak_count, 0)) + 1, half_length);
  if (scratch.peaks.size() < peak_room * static_cast<size_t>(std::max(band_count, 0))) {
    scratch.peaks.resize(peak_room * static_cast<size_t>(band_count));
  }
  int32_t count = 0;
  for (int32_t i = 0; i < band_count; ++i) {
    const int32_t centre = static_cast<int32_t>((i + 1) * kBandSpacingHz * fft_size / fs);
    const int32_t first = centre - half_window;
    for (int32_t j = 0; j < window_length; ++j) workspace.waveform[j] = residual[first + j] * nuttall[j];
    ExecuteFftPlanWithZeroTail(workspace.plan, window_length);
    const std::span<double> band_power(scratch.band_power.data() + half_length * static_cast<size_t>(i), half_length);
    StorePower(workspace, fft_size, band_power);
    count = TakeLargest(band_power, peak_count, scratch.peaks.data() + peak_room * static_cast<size_t>(i), scratch);
  }
  for (int32_t i = 0; i < band_count; i += kBandsSummedTogether) {
    const int32_t bands = std::min(kBandsSummedTogether, band_count - i);
    const double* powers[kBandsSummedTogether];
    const double* peaks[kBandsSummedTogether];
    for (int32_t g = 0; g < bands; ++g) {
      powers[g] = scratch.band_power.data() + half_length * static_cast<size_t>(i + g);
      peaks[g] = scratch.peaks.data() + peak_room * static_cast<size_t>(i + g);
    }
    SumBands(powers, bands, half_length, peaks, count, out.data() + i);
  }
}

}  // namespace quenra3
