// The sixteen-lane noise draw in two sets of 256-bit registers, compiled for AVX2 and chosen
// at run time.
#include "analysis/spectral/noise_lanes.h"

#include <cstddef>

#include "dsp/processor_features.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUENRA3_WIDE_NOISE_LANES 1
#endif

namespace quenra3 {

#if QUENRA3_WIDE_NOISE_LANES

bool WideNoiseLanesAvailable() { return Avx2PathEnabled(); }

namespace {

// The generator words of eight lanes, x, y, z and w each in one register.
struct LaneWords {
  __m256i x, y, z, w;
};

__attribute__((target("avx2"))) LaneWords LoadLanes(const NoiseGeneratorState* lanes) {
  uint32_t words[4][8];
  for (int32_t lane = 0; lane < 8; ++lane) {
    words[0][lane] = lanes[lane].x;
    words[1][lane] = lanes[lane].y;
    words[2][lane] = lanes[lane].z;
    words[3][lane] = lanes[lane].w;
  }
  return LaneWords{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[0])),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[1])),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[2])),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[3]))};
}

__attribute__((target("avx2"))) void StoreLanes(const LaneWords& words, NoiseGeneratorState* lanes) {
  uint32_t stored[4][8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(stored[0]), words.x);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(stored[1]), words.y);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(stored[2]), words.z);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(stored[3]), words.w);
  for (int32_t lane = 0; lane < 8; ++lane) {
    lanes[lane] = NoiseGeneratorState{stored[0][lane], stored[1][lane], stored[2][lane], stored[3][lane]};
  }
}

// The eight values of a sum of twelve steps per lane, as doubles: the unsigned sum is
// converted as a signed one offset by 2^31, then the offset added back (both steps are exact,
// so the double equals the unsigned conversion), then scaled and offset as GaussianNoise.
__attribute__((target("avx2"))) void StoreValues(__m256i sum, double* values) {
  const __m256i sign = _mm256_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m256d unsigned_offset = _mm256_set1_pd(2147483648.0);
  const __m256d scale = _mm256_set1_pd(3.725290298461914e-09);
  const __m256d offset = _mm256_set1_pd(6.0);
  const __m256i biased = _mm256_xor_si256(sum, sign);
  __m256d first = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(biased)), unsigned_offset);
  __m256d second = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(biased, 1)), unsigned_offset);
  _mm256_storeu_pd(values, _mm256_sub_pd(_mm256_mul_pd(first, scale), offset));
  _mm256_storeu_pd(values + 4, _mm256_sub_pd(_mm256_mul_pd(second, scale), offset));
}

}  // namespace

__attribute__((target("avx2"))) void DrawWideNoiseLanes(NoiseGeneratorState (&lanes)[kWideNoiseLaneCount],
                                                        double* out, int32_t n) {
  // Two sets of eight lanes in two sets of registers: each step of one set waits for the
  // step before it, so the two sets advance side by side.
  LaneWords low = LoadLanes(lanes);
  LaneWords high = LoadLanes(lanes + 8);
  __m256i a = low.x, b = low.y, c = low.z, d = low.w;
  __m256i e = high.x, f = high.y, g = high.z, h = high.w;
  double values[kWideNoiseLaneCount];
  // One step of both sets with x, y, z, w in p, q, r, s (and P, Q, R, S): the new w replaces
  // x, so the next step takes (q, r, s, p); four steps bring the roles back.
#define QUENRA3_WIDE_NOISE_STEP(p, s, P, S)                                           \
  {                                                                                   \
    const __m256i t = _mm256_xor_si256(p, _mm256_slli_epi32(p, 11));                  \
    const __m256i T = _mm256_xor_si256(P, _mm256_slli_epi32(P, 11));                  \
    const __m256i u = _mm256_xor_si256(t, _mm256_srli_epi32(t, 8));                   \
    const __m256i U = _mm256_xor_si256(T, _mm256_srli_epi32(T, 8));                   \
    p = _mm256_xor_si256(_mm256_xor_si256(s, u), _mm256_srli_epi32(s, 19));           \
    P = _mm256_xor_si256(_mm256_xor_si256(S, U), _mm256_srli_epi32(S, 19));           \
    sum = _mm256_add_epi32(sum, _mm256_srli_epi32(p, 4));                             \
    sum_high = _mm256_add_epi32(sum_high, _mm256_srli_epi32(P, 4));                   \
  }
  for (int32_t i = 0; i < n; ++i) {
    __m256i sum = _mm256_setzero_si256();
    __m256i sum_high = _mm256_setzero_si256();
    for (int32_t round = 0; round < 3; ++round) {
      QUENRA3_WIDE_NOISE_STEP(a, d, e, h)
      QUENRA3_WIDE_NOISE_STEP(b, a, f, e)
      QUENRA3_WIDE_NOISE_STEP(c, b, g, f)
      QUENRA3_WIDE_NOISE_STEP(d, c, h, g)
    }
    StoreValues(sum, values);
    StoreValues(sum_high, values + 8);
    double* target = out + i;
    for (int32_t lane = 0; lane < kWideNoiseLaneCount; ++lane) target[static_cast<ptrdiff_t>(lane) * n] = values[lane];
  }
#undef QUENRA3_WIDE_NOISE_STEP
  StoreLanes(LaneWords{a, b, c, d}, lanes);
  StoreLanes(LaneWords{e, f, g, h}, lanes + 8);
}

#else

bool WideNoiseLanesAvailable() { return false; }

void DrawWideNoiseLanes(NoiseGeneratorState (&)[kWideNoiseLaneCount], double*, int32_t) {}

#endif

}  // namespace quenra3
