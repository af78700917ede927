// Four-lane forms of per-bin loops of the spectral estimators, in 256-bit registers, compiled
// for AVX2 and chosen at run time: the divisions that dominate them run in wider registers.
// Each lane performs the scalar loop's operations in the same order (a division rounds the
// same in every width), so the values are those of the scalar loops.
#pragma once

#include <cstdint>
#include <span>

#include "dsp/fft.h"

namespace quenra3 {

// True where the processor runs the four-lane loops and the AVX2 paths are enabled.
bool SpectralLanesAvailable();

// For k = 0 .. count - 1, with e = k * inverse_size * fs - width_hz * 0.5:
// lower[k] = (e - origin) / step, upper[k] = (e + width_hz - origin) / step.
void SmoothingEdgesLanes(int32_t fs, double inverse_size, double width_hz, double origin, double step, double* lower,
                         double* upper, int32_t count);

// out[i] = (at(upper[i]) - at(lower[i])) / width_hz, at(p) = y[j] + (y[j + 1] - y[j]) * (p - j)
// with j = trunc(p), for positions whose both neighbours lie inside y.
void SmoothedBinsLanes(const double* y, const double* lower, const double* upper, double width_hz, double* out,
                       int32_t count);

// out[i] = a[i] / b[i] for i < count.
void QuotientsLanes(const double* a, const double* b, double* out, int32_t count);

// out[i] = a[i] / divisor for i < count.
void DividedLanes(const double* a, double divisor, double* out, int32_t count);

// out[i] = scale * m / periods / fs * pi * f0 with m = first + i, for i < count: the phases of
// the segment windows.
void WindowPhasesLanes(double scale, double periods, int32_t fs, double f0, int32_t first, double* out,
                       int32_t count);

// out[k] = re * re + im * im of spectrum[k] for k < count.
void PowersLanes(const ComplexValue* spectrum, double* out, int32_t count);

// out = a / b elementwise over out.size() values (b may be out, a may be out).
inline void Quotients(const double* a, const double* b, std::span<double> out) {
  const int32_t count = static_cast<int32_t>(out.size());
  if (SpectralLanesAvailable()) return QuotientsLanes(a, b, out.data(), count);
  for (int32_t i = 0; i < count; ++i) out[i] = a[i] / b[i];
}

// out = a / divisor elementwise over out.size() values (a may be out).
inline void Divided(const double* a, double divisor, std::span<double> out) {
  const int32_t count = static_cast<int32_t>(out.size());
  if (SpectralLanesAvailable()) return DividedLanes(a, divisor, out.data(), count);
  for (int32_t i = 0; i < count; ++i) out[i] = a[i] / divisor;
}

// out[k] = re * re + im * im of spectrum[k] over out.size() bins (out may alias nothing of
// spectrum).
inline void Powers(const ComplexValue* spectrum, std::span<double> out) {
  const int32_t count = static_cast<int32_t>(out.size());
  if (SpectralLanesAvailable()) return PowersLanes(spectrum, out.data(), count);
  for (int32_t k = 0; k < count; ++k) out[k] = spectrum[k].re * spectrum[k].re + spectrum[k].im * spectrum[k].im;
}

// out[i] = scale * m / periods / fs * pi * f0 with m = first + i over out.size() values.
inline void WindowPhases(double scale, double periods, int32_t fs, double f0, int32_t first, std::span<double> out) {
  constexpr double kPi = 3.141592653589793;
  const int32_t count = static_cast<int32_t>(out.size());
  if (SpectralLanesAvailable()) return WindowPhasesLanes(scale, periods, fs, f0, first, out.data(), count);
  for (int32_t i = 0; i < count; ++i) out[i] = scale * (first + i) / periods / fs * kPi * f0;
}

}  // namespace quenra3
