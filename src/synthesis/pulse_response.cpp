#include "synthesis/pulse_response.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "dsp/elementary_functions.h"
#include "dsp/gaussian_noise.h"
#include "dsp/numeric_helpers.h"
#include "dsp/spectrum_product.h"

namespace quenra3 {

namespace {

constexpr double kLowestAperiodicity = 0.001;
constexpr double kHighestAperiodicity = 0.999999999999;
constexpr double kFullyAperiodicAtDc = 0.999;  // squared ratio at bin 0 above which no periodic part is made
constexpr double kPowerFloor = 1e-12;

size_t At(int32_t index) { return static_cast<size_t>(index); }

// v[k] = 0.5 * log(v[k]) for k = 0 .. half, the logarithms in one batch.
void HalfLogInPlace(double* v, int32_t half) {
  const std::span<double> values(v, At(half) + 1);
  Log(values, values);
  for (double& x : values) x = 0.5 * x;
}

double ClampAperiodicity(double v) { return std::max(kLowestAperiodicity, std::min(kHighestAperiodicity, v)); }

// Rows around a pulse: the frame at or before it (current) and the one after (next).
struct PulseRows {
  const double* spectrum = nullptr;
  const double* next_spectrum = nullptr;
  const double* aperiodicity = nullptr;
  const double* next_aperiodicity = nullptr;
  bool on_frame = false;
  double frac = 0.0;
};

PulseRows RowsAroundPulse(const RealtimeSynthesizer& synth, double t) {
  PulseRows rows;
  const double fr = t / synth.frame_period;
  const int32_t f = static_cast<int32_t>(fr);
  rows.frac = fr - f;
  rows.on_frame = f == static_cast<int32_t>(std::ceil(fr));
  const int32_t current = RingEntry(synth, synth.release_cursor);
  // The last queued frame has no successor: it then serves as both.
  const int32_t next = synth.release_cursor + 1 < synth.head ? RingEntry(synth, synth.release_cursor + 1) : current;
  rows.spectrum = synth.spectrum_rows[At(current)];
  rows.aperiodicity = synth.aperiodicity_rows[At(current)];
  rows.next_spectrum = synth.spectrum_rows[At(next)];
  rows.next_aperiodicity = synth.aperiodicity_rows[At(next)];
  return rows;
}

// E = |r| and A = ClampAperiodicity(ra)^2 for bins 0 .. half, two bins per SSE2 register. With
// the operands in this order minpd and maxpd are std::min(kHighest, v) and std::max(kLowest, .)
// exactly (a NaN gives the upper limit), and clearing the sign bit is std::fabs.
void RowsOfOneFrame(const double* r, const double* ra, int32_t half, double* envelope, double* aperiodicity) {
  const __m128d magnitude_bits = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  const __m128d lowest = _mm_set1_pd(kLowestAperiodicity);
  const __m128d highest = _mm_set1_pd(kHighestAperiodicity);
  int32_t k = 0;
  for (; k + 1 <= half; k += 2) {
    _mm_storeu_pd(envelope + k, _mm_and_pd(_mm_loadu_pd(r + k), magnitude_bits));
    const __m128d a = _mm_max_pd(_mm_min_pd(_mm_loadu_pd(ra + k), highest), lowest);
    _mm_storeu_pd(aperiodicity + k, _mm_mul_pd(a, a));
  }
  for (; k <= half; ++k) {
    envelope[k] = std::fabs(r[k]);
    const double a = ClampAperiodicity(ra[k]);
    aperiodicity[k] = a * a;
  }
}

// E and A of the pulse, bins 0 .. n/2, interpolated between the two frames.
void InterpolatePulseRows(const PulseRows& rows, int32_t half, double* envelope, double* aperiodicity) {
  const double* r = rows.spectrum;
  const double* s = rows.next_spectrum;
  const double* ra = rows.aperiodicity;
  const double* sa = rows.next_aperiodicity;
  const double frac = rows.frac;
  if (rows.on_frame) {
    RowsOfOneFrame(r, ra, half, envelope, aperiodicity);
    return;
  }
  for (int32_t k = 0; k <= half; ++k) {
    envelope[k] = std::fabs(r[k]) * (1 - frac) + std::fabs(s[k]) * frac;
    const double a = ClampAperiodicity(ra[k]) * (1 - frac) + ClampAperiodicity(sa[k]) * frac;
    aperiodicity[k] = a * a;
  }
}

// The voicing flag of the sample at which the pulse at p was found (0 when unknown).
double PulseVoicing(const RealtimeSynthesizer& synth, int32_t p) {
  const int32_t e = RingEntry(synth, synth.pulse_cursor);
  const int32_t length = synth.span_lengths[At(e)];
  if (length <= 0) return 0.0;
  const int32_t index = p - SpanStart(synth, synth.frame_numbers[At(e)]) + 1;
  return synth.voicing[At(e) * At(synth.max_span) + At(std::clamp(index, 0, length - 1))];
}

// Minimum-phase filter of the noise into filter (n/2 + 1 values): from E for an unvoiced
// pulse, from A * E otherwise.
void ComputeNoiseFilter(RealtimeSynthesizer& synth, const double* envelope, const double* aperiodicity, bool voiced,
                        ComplexValue* filter) {
  const int32_t half = synth.fft_size / 2;
  double* log_amplitude = synth.min_phase.log_amplitude;
  for (int32_t k = 0; k <= half; ++k) log_amplitude[k] = voiced ? aperiodicity[k] * envelope[k] + kPowerFloor : envelope[k];
  HalfLogInPlace(log_amplitude, half);
  MinimumPhaseFromLog(synth.min_phase, filter);
}

// Filters the noise spectrum of forward_transform by filter; the waveform (not yet centred)
// is left in inverse_transform.
void FilterNoiseBurst(RealtimeSynthesizer& synth, const ComplexValue* filter) {
  MultiplySpectra(filter, synth.forward_transform.spectrum, synth.inverse_transform.spectrum, synth.fft_size / 2 + 1);
  ExecuteFftPlan(synth.inverse_transform.plan);
}

// response = (sqrt(spacing) * periodic + aperiodic) / n, with the aperiodic waveform centred by
// swapping its halves on the fly. periodic is null when the pulse has no periodic part. n is a
// power of two, so multiplying by 1 / n is exactly the division.
void CombineParts(RealtimeSynthesizer& synth, double spacing, const double* periodic) {
  const int32_t n = synth.fft_size;
  const int32_t half = n / 2;
  const double inverse_n = 1.0 / n;
  const double weight = std::sqrt(spacing);
  const double* waveform = synth.inverse_transform.waveform;
  double* response = synth.pulse_response.data();
  if (periodic == nullptr) {
    for (int32_t j = 0; j < half; ++j) response[j] = waveform[j + half] * inverse_n;
    for (int32_t j = half; j < n; ++j) response[j] = waveform[j - half] * inverse_n;
    return;
  }
  for (int32_t j = 0; j < half; ++j) response[j] = (weight * periodic[j] + waveform[j + half]) * inverse_n;
  for (int32_t j = half; j < n; ++j) response[j] = (weight * periodic[j] + waveform[j - half]) * inverse_n;
}

bool HasPeriodicPart(double voicing, const double* aperiodicity) {
  return !(voicing <= 0.5 || aperiodicity[0] > kFullyAperiodicAtDc);
}

// Every quantity computed from the rows alone.
void ComputePulseDirectly(RealtimeSynthesizer& synth, const PulseRows& rows, double voicing, int32_t burst,
                          double spacing) {
  const int32_t n = synth.fft_size;
  double* envelope = synth.pulse_envelope.data();
  double* aperiodicity = synth.pulse_aperiodicity.data();
  InterpolatePulseRows(rows, n / 2, envelope, aperiodicity);
  const std::span<const double> e(envelope, At(n / 2 + 1));
  const std::span<const double> a(aperiodicity, At(n / 2 + 1));
  BuildHarmonicResponse(synth, e, a, voicing, synth.periodic_part);
  DrawNoiseBurst(synth, burst);
  ComputeNoiseFilter(synth, envelope, aperiodicity, voicing != 0.0, synth.min_phase.result_spectrum);
  FilterNoiseBurst(synth, synth.min_phase.result_spectrum);
  CombineParts(synth, spacing, HasPeriodicPart(voicing, aperiodicity) ? synth.periodic_part.data() : nullptr);
}

bool SameValues(const std::vector<double>& copy, const double* row) {
  return std::memcmp(copy.data(), row, copy.size() * sizeof(double)) == 0;
}

// Refills the cache unless it was built from these rows with these contents. Both frames share
// the rows, so E = |r| and A = clamp(ra)^2, equal to the interpolation up to rounding.
void PrepareShapeCache(RealtimeSynthesizer& synth, const PulseRows& rows) {
  PulseShapeCache& cache = synth.shape_cache;
  if (cache.filled && cache.spectrum_row == rows.spectrum && cache.aperiodicity_row == rows.aperiodicity &&
      SameValues(cache.source_spectrum, rows.spectrum) && SameValues(cache.source_aperiodicity, rows.aperiodicity)) {
    return;
  }
  const size_t length = cache.source_spectrum.size();
  std::copy(rows.spectrum, rows.spectrum + length, cache.source_spectrum.begin());
  std::copy(rows.aperiodicity, rows.aperiodicity + length, cache.source_aperiodicity.begin());
  PulseRows same_frame = rows;
  same_frame.on_frame = true;
  InterpolatePulseRows(same_frame, synth.fft_size / 2, cache.envelope.data(), cache.aperiodicity.data());
  cache.filled = true;
  cache.spectrum_row = rows.spectrum;
  cache.aperiodicity_row = rows.aperiodicity;
  cache.has_periodic = false;
  cache.has_noise_filter[0] = cache.has_noise_filter[1] = false;
}

const ComplexValue* CachedNoiseFilter(RealtimeSynthesizer& synth, bool voiced) {
  PulseShapeCache& cache = synth.shape_cache;
  std::vector<ComplexValue>& filter = cache.noise_filter[voiced ? 1 : 0];
  if (!cache.has_noise_filter[voiced ? 1 : 0]) {
    ComputeNoiseFilter(synth, cache.envelope.data(), cache.aperiodicity.data(), voiced, filter.data());
    cache.has_noise_filter[voiced ? 1 : 0] = true;
  }
  return filter.data();
}

// The pulse from the responses shared with the other pulses of the same rows.
void ComputePulseShared(RealtimeSynthesizer& synth, const PulseRows& rows, double voicing, int32_t burst,
                        double spacing) {
  PrepareShapeCache(synth, rows);
  PulseShapeCache& cache = synth.shape_cache;
  const double* periodic = nullptr;
  if (HasPeriodicPart(voicing, cache.aperiodicity.data())) {
    if (!cache.has_periodic) {
      BuildHarmonicResponse(synth, cache.envelope, cache.aperiodicity, voicing, cache.periodic);
      cache.has_periodic = true;
    }
    periodic = cache.periodic.data();
  }
  DrawNoiseBurst(synth, burst);
  FilterNoiseBurst(synth, CachedNoiseFilter(synth, voicing != 0.0));
  CombineParts(synth, spacing, periodic);
}

}  // namespace

void GeneratePulseResponse(RealtimeSynthesizer& synth, int32_t noise_length, int32_t p) {
  const double t = static_cast<double>(p) / static_cast<double>(synth.sample_rate);
  ReleaseConsumedFrames(synth, t);
  const PulseRows rows = RowsAroundPulse(synth, t);
  const double voicing = PulseVoicing(synth, p);
  // The burst must fit the transform; the periodic weight keeps the true spacing.
  const int32_t burst = std::clamp(noise_length, 1, synth.fft_size);
  const double spacing = static_cast<double>(std::max(noise_length, 1));
  const bool shared_rows = rows.spectrum == rows.next_spectrum && rows.aperiodicity == rows.next_aperiodicity;
  if (synth.share_pulse_work && shared_rows) {
    ComputePulseShared(synth, rows, voicing, burst, spacing);
  } else {
    ComputePulseDirectly(synth, rows, voicing, burst, spacing);
  }
}

void BuildHarmonicResponse(RealtimeSynthesizer& synth, std::span<const double> envelope,
                           std::span<const double> aperiodicity, double voicing, std::span<double> out) {
  const int32_t n = synth.fft_size;
  const int32_t half = n / 2;
  if (!HasPeriodicPart(voicing, aperiodicity.data())) {
    std::fill(out.begin(), out.begin() + n, 0.0);
    return;
  }
  double* log_amplitude = synth.min_phase.log_amplitude;
  for (int32_t k = 0; k <= half; ++k) log_amplitude[k] = (1.0 - aperiodicity[At(k)]) * envelope[At(k)] + kPowerFloor;
  HalfLogInPlace(log_amplitude, half);
  MinimumPhaseFromLog(synth.min_phase, synth.inverse_transform.spectrum);
  ExecuteFftPlan(synth.inverse_transform.plan);
  SwapHalves(synth.inverse_transform.waveform, n, out.data());
  // Remove the DC with a Hann-shaped bump over the second half.
  double sum = 0.0;
  for (int32_t k = half; k < n; ++k) sum += out[At(k)];
  std::fill(out.begin(), out.begin() + half, 0.0);
  for (int32_t k = half; k < n; ++k) out[At(k)] = out[At(k)] - sum * synth.dc_window[At(k - half)];
}

void DrawNoiseBurst(RealtimeSynthesizer& synth, int32_t noise_length) {
  const int32_t n = synth.fft_size;
  const int32_t length = std::clamp(noise_length, 1, n);
  double* waveform = synth.forward_transform.waveform;
  double sum = 0.0;
  for (int32_t i = 0; i < length; ++i) {
    waveform[i] = GaussianNoise();
    sum += waveform[i];
  }
  const double mean = sum / length;
  for (int32_t i = 0; i < length; ++i) waveform[i] -= mean;
  // Beyond the last burst the waveform holds zeros still: the transform never writes its input.
  std::fill(waveform + length, waveform + std::max(length, std::min(synth.noise_extent, n)), 0.0);
  synth.noise_extent = length;
  ExecuteFftPlan(synth.forward_transform.plan);
}

}  // namespace quenra3
