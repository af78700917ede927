// Interim radix-2 FFT: correct and O(n log n), replaced by the optimised kernel.
#include "dsp/fft.h"

#include <cmath>
#include <cstring>

namespace quenra3 {

namespace {

// In-place complex transform with the positive exponent on n interleaved points.
void TransformPositive(double* data, int32_t n, const double* twiddles) {
  for (int32_t i = 1, j = 0; i < n; ++i) {
    int32_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(data[2 * i], data[2 * j]);
      std::swap(data[2 * i + 1], data[2 * j + 1]);
    }
  }
  for (int32_t len = 2; len <= n; len <<= 1) {
    const int32_t step = n / len;
    for (int32_t start = 0; start < n; start += len) {
      for (int32_t k = 0; k < len / 2; ++k) {
        const double wr = twiddles[2 * (k * step)];
        const double wi = twiddles[2 * (k * step) + 1];
        double* a = data + 2 * (start + k);
        double* b = data + 2 * (start + k + len / 2);
        const double br = b[0] * wr - b[1] * wi;
        const double bi = b[0] * wi + b[1] * wr;
        b[0] = a[0] - br;
        b[1] = a[1] - bi;
        a[0] += br;
        a[1] += bi;
      }
    }
  }
}

FftPlan MakePlan(int32_t n, int32_t direction) {
  FftPlan plan;
  plan.size = n;
  plan.direction = direction;
  plan.scratch = new double[2 * static_cast<size_t>(n)];
  plan.twiddle_table = new double[static_cast<size_t>(n)];
  plan.bit_reversal_table = new int32_t[1];
  for (int32_t k = 0; k < n / 2; ++k) {
    const double a = 2.0 * M_PI * k / n;
    plan.twiddle_table[2 * k] = std::cos(a);
    plan.twiddle_table[2 * k + 1] = std::sin(a);
  }
  return plan;
}

}  // namespace

FftPlan CreateComplexFftPlan(int32_t n, ComplexValue* input, ComplexValue* output) {
  FftPlan plan = MakePlan(n, ForwardDirection);
  plan.complex_input = input;
  plan.complex_output = output;
  return plan;
}

FftPlan CreateRealToComplexFftPlan(int32_t n, double* input, ComplexValue* output) {
  FftPlan plan = MakePlan(n, ForwardDirection);
  plan.real_input = input;
  plan.complex_output = output;
  return plan;
}

FftPlan CreateComplexToRealFftPlan(int32_t n, ComplexValue* input, double* output) {
  FftPlan plan = MakePlan(n, InverseDirection);
  plan.complex_input = input;
  plan.real_output = output;
  return plan;
}

void ExecuteFftPlan(const FftPlan& plan) {
  const int32_t n = plan.size;
  double* s = plan.scratch;
  if (plan.direction == InverseDirection) {
    // Hermitian extension, positive exponent, real part.
    for (int32_t k = 0; k <= n / 2; ++k) {
      s[2 * k] = plan.complex_input[k].re;
      s[2 * k + 1] = (k == 0 || k == n / 2) ? 0.0 : plan.complex_input[k].im;
    }
    for (int32_t k = n / 2 + 1; k < n; ++k) {
      s[2 * k] = plan.complex_input[n - k].re;
      s[2 * k + 1] = -plan.complex_input[n - k].im;
    }
    TransformPositive(s, n, plan.twiddle_table);
    for (int32_t j = 0; j < n; ++j) plan.real_output[j] = s[2 * j];
    return;
  }
  if (plan.complex_input == nullptr) {
    // Forward real: DFT with negative exponent = conj of the positive-exponent sum.
    for (int32_t j = 0; j < n; ++j) {
      s[2 * j] = plan.real_input[j];
      s[2 * j + 1] = 0.0;
    }
    TransformPositive(s, n, plan.twiddle_table);
    for (int32_t k = 0; k <= n / 2; ++k) {
      plan.complex_output[k].re = s[2 * k];
      plan.complex_output[k].im = (k == 0 || k == n / 2) ? 0.0 : -s[2 * k + 1];
    }
    return;
  }
  std::memcpy(s, plan.complex_input, sizeof(ComplexValue) * static_cast<size_t>(n));
  TransformPositive(s, n, plan.twiddle_table);
  for (int32_t k = 0; k < n; ++k) {
    plan.complex_output[k].re = s[2 * k];
    plan.complex_output[k].im = -s[2 * k + 1];
  }
}

void DestroyFftPlan(FftPlan& plan) {
  delete[] plan.scratch;
  delete[] plan.twiddle_table;
  delete[] plan.bit_reversal_table;
  plan.scratch = nullptr;
  plan.twiddle_table = nullptr;
  plan.bit_reversal_table = nullptr;
}

RealFftWorkspace CreateRealFftWorkspace(int32_t n) {
  RealFftWorkspace w;
  w.size = n;
  w.waveform = new double[static_cast<size_t>(n)]();
  w.spectrum = new ComplexValue[static_cast<size_t>(n)]();
  w.plan = CreateRealToComplexFftPlan(n, w.waveform, w.spectrum);
  return w;
}

void DestroyRealFftWorkspace(RealFftWorkspace& w) {
  DestroyFftPlan(w.plan);
  delete[] w.waveform;
  delete[] w.spectrum;
  w.waveform = nullptr;
  w.spectrum = nullptr;
}

InverseRealFftWorkspace CreateInverseRealFftWorkspace(int32_t n) {
  InverseRealFftWorkspace w;
  w.size = n;
  w.waveform = new double[static_cast<size_t>(n)]();
  w.spectrum = new ComplexValue[static_cast<size_t>(n)]();
  w.plan = CreateComplexToRealFftPlan(n, w.spectrum, w.waveform);
  return w;
}

void DestroyInverseRealFftWorkspace(InverseRealFftWorkspace& w) {
  DestroyFftPlan(w.plan);
  delete[] w.waveform;
  delete[] w.spectrum;
  w.waveform = nullptr;
  w.spectrum = nullptr;
}

}  // namespace quenra3
