// The four-lane loops of the spectral estimators in 256-bit registers, compiled for AVX2 and
// chosen at run time.
#include "analysis/spectral/spectral_lanes.h"

#include "dsp/processor_features.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Set only for x86-64 under GCC or Clang, whose target attribute the functions below need.
// Elsewhere the name stays undefined, counts as 0 in the #if, and the stubs at the end are built.
#define QUENRA3_SMOOTHING_LANES 1
#endif

namespace quenra3 {

#if QUENRA3_SMOOTHING_LANES

// Has to be asked before any of the lane functions is called, since AVX2 instructions fault on a
// processor that lacks them.
bool SpectralLanesAvailable() { return Avx2PathEnabled(); }

// The attribute enables AVX2 for this function alone. It does not enable FMA, so each product and
// sum is rounded separately, as in the scalar form.
__attribute__((target("avx2"))) void SmoothingEdgesLanes(int32_t fs, double inverse_size, double width_hz,
                                                         double origin, double step, double* lower, double* upper,
                                                         int32_t count) {
  const __m256d inverse = _mm256_set1_pd(inverse_size);
  const __m256d rate = _mm256_set1_pd(static_cast<double>(fs));
  const __m256d half_width = _mm256_set1_pd(width_hz * 0.5);
  const __m256d width = _mm256_set1_pd(width_hz);
  const __m256d start = _mm256_set1_pd(origin);
  const __m256d spacing = _mm256_set1_pd(step);
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d bins = _mm256_cvtepi32_pd(_mm_add_epi32(_mm_set1_epi32(k), _mm_setr_epi32(0, 1, 2, 3)));
    // Multiplies by inverse first and by rate second, because another grouping could round
    // differently from the scalar tail. With inverse_size 1/1024, fs 48000 and width_hz 300, bin 4
    // lies at 187.5 Hz and its edges at 37.5 and 337.5; origin 0 and step 46.875 turn these into
    // positions 0.8 and 7.2.
    const __m256d lower_edge = _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(bins, inverse), rate), half_width);
    const __m256d upper_edge = _mm256_add_pd(lower_edge, width);
    _mm256_storeu_pd(lower + k, _mm256_div_pd(_mm256_sub_pd(lower_edge, start), spacing));
    _mm256_storeu_pd(upper + k, _mm256_div_pd(_mm256_sub_pd(upper_edge, start), spacing));
  }
  // Takes the zero to three bins left over: a count of 513 leaves only k = 512.
  for (; k < count; ++k) {
    const double lower_edge = k * inverse_size * fs - width_hz * 0.5;
    const double upper_edge = lower_edge + width_hz;
    lower[k] = (lower_edge - origin) / step;
    upper[k] = (upper_edge - origin) / step;
  }
}

namespace {

// The interpolation at four positions, each with both neighbours inside the grid.
__attribute__((target("avx2"))) inline __m256d InterpolateAt(const double* y, __m256d position) {
  // Truncates toward zero like the static_cast in the scalar tail, so 7.2 gives index 7 and
  // fraction 0.2.
  const __m128i index = _mm256_cvttpd_epi32(position);
  const __m256d fraction = _mm256_sub_pd(position, _mm256_cvtepi32_pd(index));
  // The smoothing's positions advance by about one grid step per bin, so the four indices are
  // mostly consecutive: then two loads hold every lane's neighbours.
  const int32_t first_index = _mm_cvtsi128_si32(index);
  const __m128i consecutive = _mm_add_epi32(_mm_set1_epi32(first_index), _mm_setr_epi32(0, 1, 2, 3));
  // The mask has one bit per byte, so 0xFFFF means all four indices match. Indices 5, 6, 7, 8 then
  // read y[5..8] as left and y[6..9] as right.
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(index, consecutive)) == 0xFFFF) {
    const __m256d left = _mm256_loadu_pd(y + first_index);
    const __m256d right = _mm256_loadu_pd(y + first_index + 1);
    return _mm256_add_pd(left, _mm256_mul_pd(_mm256_sub_pd(right, left), fraction));
  }
  // Otherwise each load holds y[j] and y[j + 1] of one lane.
  const __m128d p0 = _mm_loadu_pd(y + _mm_cvtsi128_si32(index));
  const __m128d p1 = _mm_loadu_pd(y + _mm_extract_epi32(index, 1));
  const __m128d p2 = _mm_loadu_pd(y + _mm_extract_epi32(index, 2));
  const __m128d p3 = _mm_loadu_pd(y + _mm_extract_epi32(index, 3));
  // The cast leaves the upper half undefined until the insert fills it. Lanes are paired 0 with 2
  // and 1 with 3 because the unpacks below work within each 128-bit half, which brings the results
  // out in order 0, 1, 2, 3.
  const __m256d first = _mm256_insertf128_pd(_mm256_castpd128_pd256(p0), p2, 1);   // lanes 0, 2
  const __m256d second = _mm256_insertf128_pd(_mm256_castpd128_pd256(p1), p3, 1);  // lanes 1, 3
  const __m256d left = _mm256_unpacklo_pd(first, second);
  const __m256d right = _mm256_unpackhi_pd(first, second);
  return _mm256_add_pd(left, _mm256_mul_pd(_mm256_sub_pd(right, left), fraction));
}

}  // namespace

// When y is a running integral, the difference between the two edges is the area of the band, and
// dividing by width_hz gives its mean. Indices are not clamped here.
__attribute__((target("avx2"))) void SmoothedBinsLanes(const double* y, const double* lower, const double* upper,
                                                       double width_hz, double* out, int32_t count) {
  const __m256d width = _mm256_set1_pd(width_hz);
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d low = InterpolateAt(y, _mm256_loadu_pd(lower + i));
    const __m256d high = InterpolateAt(y, _mm256_loadu_pd(upper + i));
    _mm256_storeu_pd(out + i, _mm256_div_pd(_mm256_sub_pd(high, low), width));
  }
  const auto at = [y](double position) {
    const int32_t j = static_cast<int32_t>(position);
    return y[j] + (y[j + 1] - y[j]) * (position - j);
  };
  for (; i < count; ++i) out[i] = (at(upper[i]) - at(lower[i])) / width_hz;
}

__attribute__((target("avx2"))) void PowersLanes(const ComplexValue* spectrum, double* out, int32_t count) {
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    // Bins k, k + 1 and k + 2, k + 3 as (re, im) pairs; the sum of each pair's squares in the
    // order re^2 + im^2, then the four powers put back in bin order.
    const __m256d first = _mm256_loadu_pd(&spectrum[k].re);
    // Relies on re and im being adjacent doubles with no padding between elements, so one load
    // spans two bins.
    const __m256d second = _mm256_loadu_pd(&spectrum[k + 2].re);
    const __m256d sums = _mm256_hadd_pd(_mm256_mul_pd(first, first), _mm256_mul_pd(second, second));
    // The horizontal add works per 128-bit half and yields powers k, k + 2, k + 1, k + 3; 0xD8
    // swaps the middle two.
    _mm256_storeu_pd(out + k, _mm256_permute4x64_pd(sums, 0xD8));
  }
  for (; k < count; ++k) out[k] = spectrum[k].re * spectrum[k].re + spectrum[k].im * spectrum[k].im;
}

// Each group is loaded before it is stored, so out may be exactly a or b.
__attribute__((target("avx2"))) void QuotientsLanes(const double* a, const double* b, double* out, int32_t count) {
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) _mm256_storeu_pd(out + i, _mm256_div_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
  for (; i < count; ++i) out[i] = a[i] / b[i];
}

// Divides rather than multiplying by a reciprocal, which would round twice and could change the
// last bit.
__attribute__((target("avx2"))) void DividedLanes(const double* a, double divisor, double* out, int32_t count) {
  const __m256d d = _mm256_set1_pd(divisor);
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) _mm256_storeu_pd(out + i, _mm256_div_pd(_mm256_loadu_pd(a + i), d));
  for (; i < count; ++i) out[i] = a[i] / divisor;
}

__attribute__((target("avx2"))) void WindowPhasesLanes(double scale, double periods, int32_t fs, double f0,
                                                       int32_t first, double* out, int32_t count) {
  constexpr double kPi = 3.141592653589793;
  const __m256d factor = _mm256_set1_pd(scale);
  const __m256d length = _mm256_set1_pd(periods);
  const __m256d rate = _mm256_set1_pd(static_cast<double>(fs));
  const __m256d pi = _mm256_set1_pd(kPi);
  const __m256d frequency = _mm256_set1_pd(f0);
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d m = _mm256_cvtepi32_pd(_mm_add_epi32(_mm_set1_epi32(first + i), _mm_setr_epi32(0, 1, 2, 3)));
    // Keeps the scalar order of operations. With scale 2, periods 3, fs 48000 and f0 100, m = 720
    // gives 0.01 here and a final phase of pi.
    const __m256d phase = _mm256_div_pd(_mm256_div_pd(_mm256_mul_pd(factor, m), length), rate);
    _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_mul_pd(phase, pi), frequency));
  }
  for (; i < count; ++i) out[i] = scale * (first + i) / periods / fs * kPi * f0;
}

#else

// Keeps the inline wrappers in the header on their scalar loops, so they never reach the empty
// stubs below.
bool SpectralLanesAvailable() { return false; }

// The stubs satisfy the linker and leave their output unwritten.
void PowersLanes(const ComplexValue*, double*, int32_t) {}

void QuotientsLanes(const double*, const double*, double*, int32_t) {}

void DividedLanes(const double*, double, double*, int32_t) {}

void WindowPhasesLanes(double, double, int32_t, double, int32_t, double*, int32_t) {}

// This function and the next have no inline wrapper in the header, so their callers must test
// SpectralLanesAvailable themselves and supply the scalar loop.
void SmoothingEdgesLanes(int32_t, double, double, double, double, double*, double*, int32_t) {}

void SmoothedBinsLanes(const double*, const double*, const double*, double, double*, int32_t) {}

#endif

}  // namespace quenra3
