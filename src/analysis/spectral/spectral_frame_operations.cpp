#include "analysis/spectral/spectral_frame_operations.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUENRA3_SSE2_PAIRS 1
#endif

#include "analysis/spectral/noise_lanes.h"
#include "analysis/spectral/spectral_lanes.h"
#include "dsp/elementary_functions.h"
#include "dsp/gaussian_noise.h"
#include "dsp/numeric_helpers.h"

namespace quenra3 {

namespace {

constexpr double kSegmentNoiseLevel = 1e-12;     // amplitude of the noise floor of a segment
constexpr double kCentreOffsetSamples = 0.001;  // nudges a centre that falls on a half sample
constexpr double kHannPeriods = 1.5;            // half-width of the normalised Hann segment, periods
constexpr int32_t kNormalizedHannShape = 0;     // window key of the unit-energy Hann window

// 1 / n for a power of two n: multiplying by it gives exactly the quotient of dividing by n.
double ExactInverse(int32_t power_of_two) { return 1.0 / power_of_two; }

// Grows a scratch vector to n entries; reallocates only when its capacity is too small.
std::span<double> Ensure(std::vector<double>& buffer, int32_t n) {
  if (buffer.size() < static_cast<size_t>(n)) buffer.resize(static_cast<size_t>(n));
  return std::span<double>(buffer.data(), static_cast<size_t>(n));
}

double ReadClamped(std::span<const double> samples, int32_t index) {
  const int32_t last = static_cast<int32_t>(samples.size()) - 1;
  return samples[static_cast<size_t>(std::min(last, std::max(0, index)))];
}

// --- Bulk noise -------------------------------------------------------------------------
//
// The state (x, y, z, w) is held as two 64-bit words: low = x | y << 32, high = z | w << 32.
// One value takes twelve steps; every step is linear over GF(2), so the state after m values
// is a 128 x 128 bit matrix times the state, and the matrices for m = 2^k are kept.

constexpr int32_t kNoiseStepsPerValue = 12;
constexpr int32_t kJumpLevels = 24;       // jumps of up to 2^24 - 1 values
constexpr int32_t kLaneCount = 4;
constexpr int32_t kMinimumLaneLength = 32;  // shorter runs are drawn one value after another
constexpr double kNoiseScale = 3.725290298461914e-09;  // 2^-28
constexpr double kNoiseOffset = 6.0;

struct PackedState {
  uint64_t low;
  uint64_t high;
};

PackedState Pack(const NoiseGeneratorState& s) {
  return PackedState{s.x | static_cast<uint64_t>(s.y) << 32, s.z | static_cast<uint64_t>(s.w) << 32};
}

NoiseGeneratorState Unpack(const PackedState& p) {
  return NoiseGeneratorState{static_cast<uint32_t>(p.low), static_cast<uint32_t>(p.low >> 32),
                             static_cast<uint32_t>(p.high), static_cast<uint32_t>(p.high >> 32)};
}

// columns[k][b]: the state m = 2^k values after the state that has only bit b set.
struct NoiseJumps {
  PackedState columns[kJumpLevels][128];
};

PackedState ApplyJump(const PackedState (&columns)[128], const PackedState& s) {
  uint64_t low = 0;
  uint64_t high = 0;
  for (int32_t b = 0; b < 64; ++b) {
    const uint64_t mask = 0 - ((s.low >> b) & 1u);
    low ^= columns[b].low & mask;
    high ^= columns[b].high & mask;
  }
  for (int32_t b = 0; b < 64; ++b) {
    const uint64_t mask = 0 - ((s.high >> b) & 1u);
    low ^= columns[64 + b].low & mask;
    high ^= columns[64 + b].high & mask;
  }
  return PackedState{low, high};
}

void BuildNoiseJumps(NoiseJumps& jumps) {
  for (int32_t b = 0; b < 128; ++b) {
    PackedState unit{b < 64 ? uint64_t{1} << b : 0, b < 64 ? 0 : uint64_t{1} << (b - 64)};
    NoiseGeneratorState s = Unpack(unit);
    for (int32_t step = 0; step < kNoiseStepsPerValue; ++step) {
      const uint32_t t = s.x ^ (s.x << 11);
      s.x = s.y;
      s.y = s.z;
      s.z = s.w;
      s.w = s.w ^ (s.w >> 19) ^ t ^ (t >> 8);
    }
    jumps.columns[0][b] = Pack(s);
  }
  for (int32_t k = 1; k < kJumpLevels; ++k) {
    for (int32_t b = 0; b < 128; ++b) jumps.columns[k][b] = ApplyJump(jumps.columns[k - 1], jumps.columns[k - 1][b]);
  }
}

// The jump matrices as tables over the 32 four-bit groups of the state: nibbles[k][g][v] is
// the image of the state whose group g holds v and whose other bits are clear, so that one
// jump takes 32 lookups.
struct NoiseJumpTables {
  PackedState nibbles[kJumpLevels][32][16];
};

const NoiseJumpTables& JumpTables() {
  // Owned by a static object, so that unloading the library frees it.
  static const std::unique_ptr<const NoiseJumpTables> tables = [] {
    const std::unique_ptr<NoiseJumps> jumps_owner(new NoiseJumps);
    NoiseJumps& jumps = *jumps_owner;
    BuildNoiseJumps(jumps);
    auto built = std::make_unique<NoiseJumpTables>();
    for (int32_t k = 0; k < kJumpLevels; ++k) {
      for (int32_t g = 0; g < 32; ++g) {
        for (int32_t v = 0; v < 16; ++v) {
          PackedState image{0, 0};
          for (int32_t bit = 0; bit < 4; ++bit) {
            if ((v >> bit) & 1) {
              image.low ^= jumps.columns[k][4 * g + bit].low;
              image.high ^= jumps.columns[k][4 * g + bit].high;
            }
          }
          built->nibbles[k][g][v] = image;
        }
      }
    }
    return std::unique_ptr<const NoiseJumpTables>(std::move(built));
  }();
  return *tables;
}

PackedState ApplyJumpTable(const PackedState (&nibbles)[32][16], const PackedState& s) {
  uint64_t low = 0;
  uint64_t high = 0;
  for (int32_t g = 0; g < 16; ++g) {
    const PackedState& image = nibbles[g][(s.low >> (4 * g)) & 15u];
    low ^= image.low;
    high ^= image.high;
  }
  for (int32_t g = 0; g < 16; ++g) {
    const PackedState& image = nibbles[16 + g][(s.high >> (4 * g)) & 15u];
    low ^= image.low;
    high ^= image.high;
  }
  return PackedState{low, high};
}

// The state m values (0 <= m < 2^kJumpLevels) after s.
NoiseGeneratorState JumpAhead(const NoiseGeneratorState& s, int32_t m) {
  const NoiseJumpTables& tables = JumpTables();
  PackedState p = Pack(s);
  for (int32_t k = 0; m != 0; ++k, m >>= 1) {
    if (m & 1) p = ApplyJumpTable(tables.nibbles[k], p);
  }
  return Unpack(p);
}

// JumpAhead of four states by the same m at once: the four chains of table lookups are
// independent, so they advance side by side.
void JumpAheadTogether(NoiseGeneratorState* const (&states)[4], int32_t m) {
  const NoiseJumpTables& tables = JumpTables();
  PackedState p[4];
  for (int32_t i = 0; i < 4; ++i) p[i] = Pack(*states[i]);
  for (int32_t k = 0; m != 0; ++k, m >>= 1) {
    if ((m & 1) == 0) continue;
    for (int32_t i = 0; i < 4; ++i) p[i] = ApplyJumpTable(tables.nibbles[k], p[i]);
  }
  for (int32_t i = 0; i < 4; ++i) *states[i] = Unpack(p[i]);
}

// lanes[i] = the state i * m values after lanes[0], for i = 1 .. 15 (16 m < 2^kJumpLevels):
// first every fourth lane by jumps of 4 m, then the three lanes after each of them together.
void JumpSixteenLanes(NoiseGeneratorState (&lanes)[16], int32_t m) {
  for (int32_t lane = 4; lane < 16; lane += 4) lanes[lane] = JumpAhead(lanes[lane - 4], 4 * m);
  for (int32_t offset = 1; offset < 4; ++offset) {
    for (int32_t lane = offset; lane < 16; lane += 4) lanes[lane] = lanes[lane - 1];
    NoiseGeneratorState* const targets[4] = {&lanes[offset], &lanes[4 + offset], &lanes[8 + offset],
                                             &lanes[12 + offset]};
    JumpAheadTogether(targets, m);
  }
}

// Draws n values one after another from s, leaving s after them.
void DrawSerially(NoiseGeneratorState& s, double* out, int32_t n) {
  uint32_t x = s.x;
  uint32_t y = s.y;
  uint32_t z = s.z;
  uint32_t w = s.w;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t sum = 0;
    for (int32_t step = 0; step < kNoiseStepsPerValue; ++step) {
      const uint32_t t = x ^ (x << 11);
      const uint32_t u = t ^ (t >> 8);
      x = y;
      y = z;
      z = w;
      w = (w ^ u) ^ (w >> 19);
      sum += w >> 4;
    }
    out[i] = static_cast<double>(sum) * kNoiseScale - kNoiseOffset;
  }
  s = NoiseGeneratorState{x, y, z, w};
}

#if QUENRA3_SSE2_PAIRS
// Lane i draws out[i * n .. i * n + n - 1] from lanes[i] and leaves lanes[i] after them.
void DrawLanes(NoiseGeneratorState (&lanes)[kLaneCount], double* out, int32_t n) {
  __m128i a = _mm_set_epi32(static_cast<int32_t>(lanes[3].x), static_cast<int32_t>(lanes[2].x),
                            static_cast<int32_t>(lanes[1].x), static_cast<int32_t>(lanes[0].x));
  __m128i b = _mm_set_epi32(static_cast<int32_t>(lanes[3].y), static_cast<int32_t>(lanes[2].y),
                            static_cast<int32_t>(lanes[1].y), static_cast<int32_t>(lanes[0].y));
  __m128i c = _mm_set_epi32(static_cast<int32_t>(lanes[3].z), static_cast<int32_t>(lanes[2].z),
                            static_cast<int32_t>(lanes[1].z), static_cast<int32_t>(lanes[0].z));
  __m128i d = _mm_set_epi32(static_cast<int32_t>(lanes[3].w), static_cast<int32_t>(lanes[2].w),
                            static_cast<int32_t>(lanes[1].w), static_cast<int32_t>(lanes[0].w));
  // The unsigned sum is converted as a signed one offset by 2^31, then the offset added back:
  // both steps are exact, so the double equals the unsigned conversion.
  const __m128i sign = _mm_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m128d unsigned_offset = _mm_set1_pd(2147483648.0);
  const __m128d scale = _mm_set1_pd(kNoiseScale);
  const __m128d offset = _mm_set1_pd(kNoiseOffset);
  double* out1 = out + n;
  double* out2 = out + 2 * static_cast<ptrdiff_t>(n);
  double* out3 = out + 3 * static_cast<ptrdiff_t>(n);
  // One step with x, y, z, w in p, q, r, s: the new w replaces x, so the next step takes
  // (q, r, s, p); four steps bring the roles back.
#define QUENRA3_NOISE_STEP(p, q, r, s)                                                      \
  {                                                                                         \
    const __m128i t = _mm_xor_si128(p, _mm_slli_epi32(p, 11));                              \
    const __m128i u = _mm_xor_si128(t, _mm_srli_epi32(t, 8));                               \
    p = _mm_xor_si128(_mm_xor_si128(s, u), _mm_srli_epi32(s, 19));                          \
    sum = _mm_add_epi32(sum, _mm_srli_epi32(p, 4));                                         \
  }
  for (int32_t i = 0; i < n; ++i) {
    __m128i sum = _mm_setzero_si128();
    for (int32_t round = 0; round < kNoiseStepsPerValue / 4; ++round) {
      QUENRA3_NOISE_STEP(a, b, c, d)
      QUENRA3_NOISE_STEP(b, c, d, a)
      QUENRA3_NOISE_STEP(c, d, a, b)
      QUENRA3_NOISE_STEP(d, a, b, c)
    }
    const __m128i biased = _mm_xor_si128(sum, sign);
    __m128d first = _mm_add_pd(_mm_cvtepi32_pd(biased), unsigned_offset);
    __m128d second = _mm_add_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(biased, 0xEE)), unsigned_offset);
    first = _mm_sub_pd(_mm_mul_pd(first, scale), offset);
    second = _mm_sub_pd(_mm_mul_pd(second, scale), offset);
    _mm_storel_pd(out + i, first);
    _mm_storeh_pd(out1 + i, first);
    _mm_storel_pd(out2 + i, second);
    _mm_storeh_pd(out3 + i, second);
  }
#undef QUENRA3_NOISE_STEP
  alignas(16) uint32_t words[4][kLaneCount];
  _mm_store_si128(reinterpret_cast<__m128i*>(words[0]), a);
  _mm_store_si128(reinterpret_cast<__m128i*>(words[1]), b);
  _mm_store_si128(reinterpret_cast<__m128i*>(words[2]), c);
  _mm_store_si128(reinterpret_cast<__m128i*>(words[3]), d);
  for (int32_t lane = 0; lane < kLaneCount; ++lane) {
    lanes[lane] = NoiseGeneratorState{words[0][lane], words[1][lane], words[2][lane], words[3][lane]};
  }
}
#endif

// out[k] = the clamped sample k - H around t times window[k] plus the noise floor noise[k].
// Only the samples that reach past either end of the signal take the clamped read.
void FillProducts(std::span<const double> samples, int32_t fs, double t, std::span<const double> window,
                  const double* noise, double* out) {
  const int32_t length = static_cast<int32_t>(window.size());
  const int32_t half_width = length / 2;
  const int32_t centre = RoundHalfAway(fs * t + kCentreOffsetSamples);
  // Sample index k - H + centre lies in [0, last] for k in [inner_begin, inner_end).
  const int64_t offset = static_cast<int64_t>(centre) - half_width;
  const int64_t last = static_cast<int64_t>(samples.size()) - 1;
  const int32_t inner_begin = static_cast<int32_t>(std::clamp<int64_t>(-offset, 0, length));
  const int32_t inner_end =
      std::max(inner_begin, static_cast<int32_t>(std::clamp<int64_t>(last - offset + 1, 0, length)));
  for (int32_t k = 0; k < inner_begin; ++k) {
    out[k] = ReadClamped(samples, k - half_width + centre) * window[k] + kSegmentNoiseLevel * noise[k];
  }
  for (int32_t k = inner_begin; k < inner_end; ++k) {
    out[k] = samples[static_cast<size_t>(offset + k)] * window[k] + kSegmentNoiseLevel * noise[k];
  }
  for (int32_t k = inner_end; k < length; ++k) {
    out[k] = ReadClamped(samples, k - half_width + centre) * window[k] + kSegmentNoiseLevel * noise[k];
  }
}

// out[k] -= (segment_sum / window_sum) * window[k].
void SubtractWindowedMean(std::span<const double> window, double window_sum, double segment_sum, double* out) {
  const int32_t length = static_cast<int32_t>(window.size());
  const double mean = segment_sum / window_sum;
  for (int32_t k = 0; k < length; ++k) out[k] -= mean * window[k];
}

// out[k] -= (sum of out in index order / window_sum) * window[k].
void RemoveWindowedMean(std::span<const double> window, double window_sum, double* out) {
  const int32_t length = static_cast<int32_t>(window.size());
  double segment_sum = 0.0;
  for (int32_t k = 0; k < length; ++k) segment_sum += out[k];
  SubtractWindowedMean(window, window_sum, segment_sum, out);
}

// Shared by both extractions: reads the clamped samples around t, weights them with
// the window, adds the noise floor and removes the windowed mean. window_sum is the sum of
// the window in index order. The noise is drawn first, one value per sample in index order,
// and further_draws values after them in the same run (left in noise_buffer after the
// segment's).
void FillWindowedSegment(std::span<const double> samples, int32_t fs, double t, std::span<const double> window,
                         double window_sum, std::span<double> out, std::vector<double>& noise_buffer,
                         int32_t further_draws = 0) {
  const int32_t length = static_cast<int32_t>(window.size());
  const std::span<double> noise = Ensure(noise_buffer, length + further_draws);
  DrawGaussianNoise(noise.data(), length + further_draws);
  FillProducts(samples, fs, t, window, noise.data(), out.data());
  RemoveWindowedMean(window, window_sum, out.data());
}

// sums[g] = the sum of arrays[g][0 .. length - 1] in index order for g < G, the G sums
// advancing together.
template <int32_t G>
void SumTogether(const double* const* arrays, int32_t length, double* sums) {
  double running[G] = {};
  for (int32_t k = 0; k < length; ++k) {
    for (int32_t g = 0; g < G; ++g) running[g] += arrays[g][k];
  }
  for (int32_t g = 0; g < G; ++g) sums[g] = running[g];
}

constexpr int32_t kMostSumsTogether = 5;  // three segments and two windows
constexpr int32_t kMostRequestsTogether = 4;  // more segments are extracted one after another

// SumTogether for any number of arrays, at most kMostSumsTogether of them at a time.
void SumSideBySide(const double* const* arrays, int32_t count, int32_t length, double* sums) {
  switch (count) {
    case 1: return SumTogether<1>(arrays, length, sums);
    case 2: return SumTogether<2>(arrays, length, sums);
    case 3: return SumTogether<3>(arrays, length, sums);
    case 4: return SumTogether<4>(arrays, length, sums);
    case 5: return SumTogether<5>(arrays, length, sums);
    default: break;
  }
  for (int32_t g = 0; g < count; g += kMostSumsTogether) {
    SumSideBySide(arrays + g, std::min(kMostSumsTogether, count - g), length, sums + g);
  }
}

double WindowSum(std::span<const double> window) {
  double sum = 0.0;
  for (const double value : window) sum += value;
  return sum;
}

// window[k] = shape(k - H) for k = 0 .. 2H. The windows are even functions of the offset and
// their arguments are exact negatives of each other, so each value is computed once for the
// offset n >= 0 and mirrored (bit-identical to computing both).
template <typename Shape>
void FillSymmetric(std::span<double> window, Shape shape) {
  const int32_t half_width = static_cast<int32_t>(window.size()) / 2;
  for (int32_t n = 0; n <= half_width; ++n) {
    const double value = shape(n);
    window[half_width + n] = value;
    window[half_width - n] = value;
  }
}

// difference[i] = InterpolateUniformAtPosition(y, upper[i]) - InterpolateUniformAtPosition(y,
// lower[i]) for i < count, with both position sequences non-decreasing. When every position
// has both grid neighbours inside y (which the first and last of each sequence tell), pairs
// of bins are evaluated in vector registers with the same operations.
void InterpolatedDifferences(std::span<const double> y, const double* lower, const double* upper, double* difference,
                             int32_t count) {
  int32_t i = 0;
#if QUENRA3_SSE2_PAIRS
  const double limit = static_cast<double>(y.size()) - 1.0;
  const bool inside = count > 0 && lower[0] > -1.0 && upper[0] > -1.0 && lower[count - 1] < limit &&
                      upper[count - 1] < limit;
  if (inside) {
    const double* grid = y.data();
    const auto at = [grid](__m128d position) {
      const __m128i index = _mm_cvttpd_epi32(position);
      const __m128d fraction = _mm_sub_pd(position, _mm_cvtepi32_pd(index));
      const __m128d first = _mm_loadu_pd(grid + _mm_cvtsi128_si32(index));
      const __m128d second = _mm_loadu_pd(grid + _mm_cvtsi128_si32(_mm_shuffle_epi32(index, 1)));
      const __m128d left = _mm_unpacklo_pd(first, second);
      const __m128d right = _mm_unpackhi_pd(first, second);
      return _mm_add_pd(left, _mm_mul_pd(_mm_sub_pd(right, left), fraction));
    };
    for (; i + 1 < count; i += 2) {
      const __m128d low = at(_mm_loadu_pd(lower + i));
      const __m128d high = at(_mm_loadu_pd(upper + i));
      _mm_storeu_pd(difference + i, _mm_sub_pd(high, low));
    }
  }
#endif
  for (; i < count; ++i) {
    difference[i] = InterpolateUniformAtPosition(y, upper[i]) - InterpolateUniformAtPosition(y, lower[i]);
  }
}

// The smoothing's edge positions on the integral grid for bins 0 .. N / 2, from the cache
// when this width was one of the last two.
const SpectralScratch::SmoothingEdges& SmoothingEdgesOf(int32_t fs, int32_t fft_size, double width_hz,
                                                         int32_t margin, SpectralScratch& scratch) {
  for (const SpectralScratch::SmoothingEdges& edges : scratch.smoothing_edges) {
    if (edges.fft_size == fft_size && edges.sample_rate == fs && edges.width_hz == width_hz) return edges;
  }
  SpectralScratch::SmoothingEdges& edges = scratch.smoothing_edges[scratch.next_smoothing_edges];
  scratch.next_smoothing_edges = 1 - scratch.next_smoothing_edges;
  const int32_t half = fft_size / 2;
  edges.lower.resize(static_cast<size_t>(half) + 1);
  edges.upper.resize(static_cast<size_t>(half) + 1);
  const double inverse_size = ExactInverse(fft_size);
  const double origin = -(margin - 0.5) * fs / fft_size;
  const double step = static_cast<double>(fs) / fft_size;
  if (SpectralLanesAvailable()) {
    SmoothingEdgesLanes(fs, inverse_size, width_hz, origin, step, edges.lower.data(), edges.upper.data(), half + 1);
  } else {
    for (int32_t k = 0; k <= half; ++k) {
      const double lower_edge = k * inverse_size * fs - width_hz * 0.5;
      const double upper_edge = lower_edge + width_hz;
      edges.lower[static_cast<size_t>(k)] = (lower_edge - origin) / step;
      edges.upper[static_cast<size_t>(k)] = (upper_edge - origin) / step;
    }
  }
  edges.sample_rate = fs;
  edges.fft_size = fft_size;
  edges.width_hz = width_hz;
  return edges;
}

}  // namespace

SpectralScratch::SpectralScratch(int32_t fft_size) {
  const size_t n = static_cast<size_t>(std::max(fft_size, 2));
  window.reserve(n + 1);
  extended.reserve(2 * n + 2);  // half + 2B + 1 with B <= half
  folded.reserve(n / 2 + 1);
  noise.reserve(n + 1);
}

void DrawGaussianNoise(double* out, int32_t n) {
  NoiseGeneratorState& state = GaussianNoiseState();
  const int32_t wide_length = n / kWideNoiseLaneCount;
  static_assert(kWideNoiseLaneCount == 16);
  if (wide_length >= kMinimumLaneLength && wide_length < (int32_t{1} << (kJumpLevels - 4)) &&
      WideNoiseLanesAvailable()) {
    NoiseGeneratorState lanes[kWideNoiseLaneCount];
    lanes[0] = state;
    JumpSixteenLanes(lanes, wide_length);
    DrawWideNoiseLanes(lanes, out, wide_length);
    state = lanes[kWideNoiseLaneCount - 1];  // after all kWideNoiseLaneCount * wide_length values
    out += kWideNoiseLaneCount * wide_length;
    n -= kWideNoiseLaneCount * wide_length;
  }
#if QUENRA3_SSE2_PAIRS
  const int32_t lane_length = n / kLaneCount;
  if (lane_length >= kMinimumLaneLength && lane_length < (int32_t{1} << kJumpLevels)) {
    NoiseGeneratorState lanes[kLaneCount];
    lanes[0] = state;
    for (int32_t lane = 1; lane < kLaneCount; ++lane) lanes[lane] = JumpAhead(lanes[lane - 1], lane_length);
    DrawLanes(lanes, out, lane_length);
    state = lanes[kLaneCount - 1];  // after all kLaneCount * lane_length values
    out += kLaneCount * lane_length;
    n -= kLaneCount * lane_length;
  }
#endif
  NoiseGeneratorState local = state;
  DrawSerially(local, out, n);
  state = local;
}

int32_t ExtractNormalizedHannSegment(std::span<const double> samples, int32_t fs, double f0, double t,
                                     std::span<double> out, SpectralScratch& scratch, int32_t further_draws) {
  const int32_t half_width = RoundHalfAway(fs * kHannPeriods / f0);
  const int32_t length = 2 * half_width + 1;
  const SpectralScratch::WindowKey key{kNormalizedHannShape, fs, f0, kHannPeriods};
  if (!(scratch.window_key == key) || scratch.window.size() < static_cast<size_t>(length)) {
    std::span<double> window = Ensure(scratch.window, length);
    // The cosines of the right half in one batch, then mirrored.
    const std::span<double> right = window.subspan(static_cast<size_t>(half_width), static_cast<size_t>(half_width) + 1);
    WindowPhases(1.0, kHannPeriods, fs, f0, 0, right);
    Cos(right, right);
    FillSymmetric(window, [&](int32_t n) { return 0.5 * right[n] + 0.5; });
    double energy = 0.0;
    for (int32_t k = 0; k < length; ++k) energy += window[k] * window[k];
    const double norm = std::sqrt(energy);
    Divided(window.data(), norm, window);
    scratch.window_sum = WindowSum(window);
    scratch.window_key = key;
  }
  FillWindowedSegment(samples, fs, t, std::span<const double>(scratch.window.data(), static_cast<size_t>(length)),
                      scratch.window_sum, out, scratch.noise, further_draws);
  return length;
}

namespace {

// cosines.values[0 .. count - 1] for fs, f0 and periods, computing only the entries missing.
const double* SegmentCosinesOf(int32_t fs, double f0, double periods, int32_t count,
                               SpectralScratch::SegmentCosines& cosines) {
  if (!(cosines.sample_rate == fs && cosines.f0 == f0 && cosines.periods == periods)) {
    cosines.sample_rate = fs;
    cosines.f0 = f0;
    cosines.periods = periods;
    cosines.count = 0;
    cosines.doubled_count = 0;
  }
  if (cosines.count < count) {
    if (cosines.values.size() < static_cast<size_t>(count)) cosines.values.resize(static_cast<size_t>(count));
    const std::span<double> missing(cosines.values.data() + cosines.count, static_cast<size_t>(count - cosines.count));
    WindowPhases(2.0, periods, fs, f0, cosines.count, missing);
    Cos(missing, missing);
    cosines.count = count;
  }
  return cosines.values.data();
}

// cosines.doubled[0 .. count - 1] = cos(theta_2n), after SegmentCosinesOf: the entries of even
// m already there are taken, the others computed from the phase of 4.0 n, the same number as
// 2.0 m for m = 2n. The odd m above H, which no window reads, are never computed.
const double* DoubledCosinesOf(int32_t fs, double f0, double periods, int32_t count,
                               SpectralScratch::SegmentCosines& cosines) {
  if (cosines.doubled_count < count) {
    if (cosines.doubled.size() < static_cast<size_t>(count)) cosines.doubled.resize(static_cast<size_t>(count));
    const int32_t taken = std::min(count, (cosines.count + 1) / 2);
    for (int32_t n = cosines.doubled_count; n < taken; ++n) cosines.doubled[n] = cosines.values[2 * static_cast<size_t>(n)];
    const int32_t first = std::max(taken, cosines.doubled_count);
    const std::span<double> missing(cosines.doubled.data() + first, static_cast<size_t>(count - first));
    WindowPhases(4.0, periods, fs, f0, first, missing);
    Cos(missing, missing);
    cosines.doubled_count = count;
  }
  return cosines.doubled.data();
}

int32_t SegmentHalfWidth(int32_t fs, double f0, double periods) {
  return RoundHalfAway(static_cast<double>(fs) * periods / f0 * 0.5);
}

// Builds the window of ExtractWindowedSegment in scratch unless it already holds it, taking
// the phase cosines from cosines. Returns true when it built one: its window_sum is then
// still to be formed.
bool BuildSegmentWindow(int32_t fs, WindowKind kind, double f0, double periods, SpectralScratch& scratch,
                        SpectralScratch::SegmentCosines& cosines) {
  const int32_t half_width = SegmentHalfWidth(fs, f0, periods);
  const int32_t length = 2 * half_width + 1;
  const bool hann = kind == HannWindow;
  const SpectralScratch::WindowKey key{hann ? HannWindow : BlackmanWindow, fs, f0, periods};
  if (scratch.window_key == key && scratch.window.size() >= static_cast<size_t>(length)) return false;
  // 0.5 cos(theta) + 0.5, or 0.42 + 0.5 cos(theta) + 0.08 cos(2 theta), at theta_n.
  const double* c = SegmentCosinesOf(fs, f0, periods, half_width + 1, cosines);
  const double* d = hann ? c : DoubledCosinesOf(fs, f0, periods, half_width + 1, cosines);
  std::span<double> window = Ensure(scratch.window, length);
  FillSymmetric(window, [&](int32_t n) { return hann ? 0.5 * c[n] + 0.5 : 0.42 + 0.5 * c[n] + 0.08 * d[n]; });
  scratch.window_key = key;
  return true;
}

// BuildSegmentWindow with its sum; returns the window's length 2H + 1.
int32_t EnsureSegmentWindow(int32_t fs, WindowKind kind, double f0, double periods, SpectralScratch& scratch,
                            SpectralScratch::SegmentCosines& cosines) {
  const int32_t length = 2 * SegmentHalfWidth(fs, f0, periods) + 1;
  if (BuildSegmentWindow(fs, kind, f0, periods, scratch, cosines)) {
    scratch.window_sum = WindowSum(std::span<const double>(scratch.window.data(), static_cast<size_t>(length)));
  }
  return length;
}

}  // namespace

int32_t ExtractWindowedSegment(std::span<const double> samples, int32_t fs, WindowKind kind, std::span<double> out,
                               double f0, double t, double periods, SpectralScratch& scratch) {
  const int32_t length = EnsureSegmentWindow(fs, kind, f0, periods, scratch, scratch.cosines);
  FillWindowedSegment(samples, fs, t, std::span<const double>(scratch.window.data(), static_cast<size_t>(length)),
                      scratch.window_sum, out, scratch.noise);
  return length;
}

void ExtractWindowedSegments(std::span<const double> samples, int32_t fs, double f0, double periods,
                             std::span<SegmentRequest> requests, std::vector<double>& noise_buffer) {
  // Every segment has the length of f0 and periods.
  const int32_t length = 2 * SegmentHalfWidth(fs, f0, periods) + 1;
  const int32_t count = static_cast<int32_t>(requests.size());
  const std::span<double> noise = Ensure(noise_buffer, length * count);
  DrawGaussianNoise(noise.data(), length * count);
  // Requests that share a scratch with another window must build their windows in turn.
  bool windows_coexist = true;
  for (int32_t i = 0; i < count; ++i) {
    for (int32_t j = 0; j < i; ++j) {
      if (requests[i].scratch == requests[j].scratch && requests[i].kind != requests[j].kind) windows_coexist = false;
    }
  }
  if (!windows_coexist || count > kMostRequestsTogether) {
    for (int32_t i = 0; i < count; ++i) {
      SegmentRequest& request = requests[i];
      request.length =
          EnsureSegmentWindow(fs, request.kind, f0, periods, *request.scratch, requests[0].scratch->cosines);
      const std::span<const double> window(request.scratch->window.data(), static_cast<size_t>(length));
      FillProducts(samples, fs, request.t, window, noise.data() + static_cast<size_t>(i) * length, request.out);
      RemoveWindowedMean(window, request.scratch->window_sum, request.out);
    }
    return;
  }
  // Every window and every segment first; then the sums of the segments and of the windows
  // just built advance side by side, each in index order; then the means are removed.
  const double* arrays[2 * kMostRequestsTogether];
  SpectralScratch* built[kMostRequestsTogether];
  int32_t built_count = 0;
  for (int32_t i = 0; i < count; ++i) {
    SegmentRequest& request = requests[i];
    request.length = length;
    if (BuildSegmentWindow(fs, request.kind, f0, periods, *request.scratch, requests[0].scratch->cosines)) {
      built[built_count++] = request.scratch;
    }
    const std::span<const double> window(request.scratch->window.data(), static_cast<size_t>(length));
    FillProducts(samples, fs, request.t, window, noise.data() + static_cast<size_t>(i) * length, request.out);
    arrays[i] = request.out;
  }
  for (int32_t b = 0; b < built_count; ++b) arrays[count + b] = built[b]->window.data();
  double sums[2 * kMostRequestsTogether];
  SumSideBySide(arrays, count + built_count, length, sums);
  for (int32_t b = 0; b < built_count; ++b) built[b]->window_sum = sums[count + b];
  for (int32_t i = 0; i < count; ++i) {
    const SpectralScratch& scratch = *requests[i].scratch;
    SubtractWindowedMean(std::span<const double>(scratch.window.data(), static_cast<size_t>(length)),
                         scratch.window_sum, sums[i], requests[i].out);
  }
}

void FoldBelowF0(std::span<double> spectrum, int32_t fs, int32_t fft_size, double f0, SpectralScratch& scratch) {
  const int32_t half = fft_size / 2;
  const double nyquist = fs * 0.5;
  if (!(f0 <= nyquist)) f0 = nyquist;  // also catches NaN
  const int32_t last = static_cast<int32_t>(fft_size * f0 / fs);
  if (last < 0) return;
  // The grid is y = P[0 .. L + 2], cut at the half spectrum: only bins up to L + 1 are read
  // while the fold position stays below the Nyquist bin, and a position exactly on it reads
  // no neighbour.
  const int32_t grid_length = std::min(last + 3, half + 1);
  const std::span<const double> grid(spectrum.data(), static_cast<size_t>(grid_length));
  const double bin_width = static_cast<double>(fs) / fft_size;
  std::span<double> mirrored = Ensure(scratch.folded, last + 1);
  const double inverse_size = ExactInverse(fft_size);
  for (int32_t i = 0; i <= last; ++i) {
    const double query = static_cast<double>(i) * fs * inverse_size;
    mirrored[i] = InterpolateUniformAt(grid, f0, -bin_width, query);
  }
  for (int32_t i = 0; i <= last; ++i) spectrum[i] += mirrored[i];
}

void SmoothSpectrum(std::span<const double> input, int32_t fs, int32_t fft_size, std::span<double> output,
                    double width_hz, SpectralScratch& scratch) {
  const int32_t half = fft_size / 2;
  // The mirrored margin of B bins must come from inside the half spectrum (B <= half).
  if (!(fft_size * width_hz / fs < half)) width_hz = (half - 1) * static_cast<double>(fs) / fft_size;
  const int32_t margin = static_cast<int32_t>(fft_size * width_hz / fs) + 1;
  const int32_t extended_length = half + 2 * margin + 1;
  std::span<double> integral = Ensure(scratch.extended, extended_length);
  // Cumulative integral of the spectrum with mirrored margins of B bins, read from the input
  // as it goes: entry i integrates up to the upper edge of bin i - B.
  const double inverse_size = ExactInverse(fft_size);
  double running = fs * input[margin] * inverse_size;
  integral[0] = running;
  for (int32_t i = 1; i < margin; ++i) integral[i] = running = running + fs * input[margin - i] * inverse_size;
  for (int32_t k = 0; k < half; ++k) integral[margin + k] = running = running + fs * input[k] * inverse_size;
  for (int32_t j = 0; j <= margin; ++j) {
    integral[half + margin + j] = running = running + fs * input[half - j] * inverse_size;
  }

  const std::span<const double> grid(integral.data(), integral.size());
  const SpectralScratch::SmoothingEdges& edges = SmoothingEdgesOf(fs, fft_size, width_hz, margin, scratch);
  // Both sequences of positions are non-decreasing: their ends tell whether every position
  // has both grid neighbours inside the integral.
  const double limit = static_cast<double>(extended_length) - 1.0;
  if (SpectralLanesAvailable() && edges.lower[0] > -1.0 && edges.upper[0] > -1.0 &&
      edges.lower[static_cast<size_t>(half)] < limit && edges.upper[static_cast<size_t>(half)] < limit) {
    return SmoothedBinsLanes(integral.data(), edges.lower.data(), edges.upper.data(), width_hz, output.data(),
                             half + 1);
  }
  constexpr int32_t kBlock = 64;
  double difference[kBlock];
  for (int32_t begin = 0; begin <= half; begin += kBlock) {
    const int32_t count = std::min(kBlock, half + 1 - begin);
    InterpolatedDifferences(grid, edges.lower.data() + begin, edges.upper.data() + begin, difference, count);
    for (int32_t i = 0; i < count; ++i) output[begin + i] = difference[i] / width_hz;
  }
}

void InterpolateUniform(std::span<const double> y, std::span<const double> xq, std::span<double> out, double x0,
                        double dx) {
  for (size_t i = 0; i < xq.size(); ++i) out[i] = InterpolateUniformAt(y, x0, dx, xq[i]);
}

}  // namespace quenra3
