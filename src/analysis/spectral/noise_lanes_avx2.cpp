// The eight-lane noise draw in 256-bit registers, compiled for AVX2 and chosen at run time.
#include "analysis/spectral/noise_lanes.h"

#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUENRA3_WIDE_NOISE_LANES 1
#endif

namespace quenra3 {

#if QUENRA3_WIDE_NOISE_LANES

bool WideNoiseLanesAvailable() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
}

__attribute__((target("avx2"))) void DrawWideNoiseLanes(NoiseGeneratorState (&lanes)[kWideNoiseLaneCount],
                                                        double* out, int32_t n) {
  uint32_t words[4][kWideNoiseLaneCount];
  for (int32_t lane = 0; lane < kWideNoiseLaneCount; ++lane) {
    words[0][lane] = lanes[lane].x;
    words[1][lane] = lanes[lane].y;
    words[2][lane] = lanes[lane].z;
    words[3][lane] = lanes[lane].w;
  }
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[0]));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[1]));
  __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[2]));
  __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[3]));
  // The unsigned sum is converted as a signed one offset by 2^31, then the offset added back:
  // both steps are exact, so the double equals the unsigned conversion.
  const __m256i sign = _mm256_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m256d unsigned_offset = _mm256_set1_pd(2147483648.0);
  const __m256d scale = _mm256_set1_pd(3.725290298461914e-09);
  const __m256d offset = _mm256_set1_pd(6.0);
  double values[kWideNoiseLaneCount];
  // One step with x, y, z, w in p, q, r, s: the new w replaces x, so the next step takes
  // (q, r, s, p); four steps bring the roles back.
#define QUENRA3_WIDE_NOISE_STEP(p, q, r, s)                                           \
  {                                                                                   \
    const __m256i t = _mm256_xor_si256(p, _mm256_slli_epi32(p, 11));                  \
    const __m256i u = _mm256_xor_si256(t, _mm256_srli_epi32(t, 8));                   \
    p = _mm256_xor_si256(_mm256_xor_si256(s, u), _mm256_srli_epi32(s, 19));           \
    sum = _mm256_add_epi32(sum, _mm256_srli_epi32(p, 4));                             \
  }
  for (int32_t i = 0; i < n; ++i) {
    __m256i sum = _mm256_setzero_si256();
    for (int32_t round = 0; round < 3; ++round) {
      QUENRA3_WIDE_NOISE_STEP(a, b, c, d)
      QUENRA3_WIDE_NOISE_STEP(b, c, d, a)
      QUENRA3_WIDE_NOISE_STEP(c, d, a, b)
      QUENRA3_WIDE_NOISE_STEP(d, a, b, c)
    }
    const __m256i biased = _mm256_xor_si256(sum, sign);
    __m256d first = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(biased)), unsigned_offset);
    __m256d second = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(biased, 1)), unsigned_offset);
    first = _mm256_sub_pd(_mm256_mul_pd(first, scale), offset);
    second = _mm256_sub_pd(_mm256_mul_pd(second, scale), offset);
    _mm256_storeu_pd(values, first);
    _mm256_storeu_pd(values + 4, second);
    double* target = out + i;
    for (int32_t lane = 0; lane < kWideNoiseLaneCount; ++lane) target[static_cast<ptrdiff_t>(lane) * n] = values[lane];
  }
#undef QUENRA3_WIDE_NOISE_STEP
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(words[0]), a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(words[1]), b);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(words[2]), c);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(words[3]), d);
  for (int32_t lane = 0; lane < kWideNoiseLaneCount; ++lane) {
    lanes[lane] = NoiseGeneratorState{words[0][lane], words[1][lane], words[2][lane], words[3][lane]};
  }
}

#else

bool WideNoiseLanesAvailable() { return false; }

void DrawWideNoiseLanes(NoiseGeneratorState (&)[kWideNoiseLaneCount], double*, int32_t) {}

#endif

}  // namespace quenra3
