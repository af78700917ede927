#include "synthesis/minimum_phase.h"

#include <cmath>
#include <span>

#include "dsp/elementary_functions.h"

namespace quenra3 {

MinimumPhaseWorkspace CreateMinimumPhaseWorkspace(int32_t n) {
  MinimumPhaseWorkspace workspace;
  workspace.size = n;
  workspace.log_amplitude = new double[static_cast<size_t>(n)]();
  workspace.result_spectrum = new ComplexValue[static_cast<size_t>(n)]();
  // Zeroed once: the cepstrum transform writes bins 0 .. n/2 only, and the complex transform
  // never writes its input, so the upper half the fold needs zero stays so.
  workspace.folded_cepstrum = new ComplexValue[static_cast<size_t>(n)]();
  workspace.phase_sines = new double[static_cast<size_t>(n / 2) + 1]();
  workspace.phase_cosines = new double[static_cast<size_t>(n / 2) + 1]();
  workspace.cepstrum_plan = CreateRealToComplexFftPlan(n, workspace.log_amplitude, workspace.folded_cepstrum);
  workspace.spectrum_plan = CreateComplexFftPlan(n, workspace.folded_cepstrum, workspace.result_spectrum);
  return workspace;
}

namespace {

// Keeps c[0] and c[n/2] and doubles c[1 .. n/2-1]; the upper half stays zero (see
// CreateMinimumPhaseWorkspace). The sign flips of the imaginary parts cancel the conjugation
// of the complex transform that follows.
void FoldCepstrum(ComplexValue* q, int32_t n) {
  const int32_t half = n / 2;
  q[0].im = q[0].im * -1.0;
  for (int32_t i = 1; i < half; ++i) {
    q[i].re = q[i].re + q[i].re;
    q[i].im = q[i].im * -2.0;
  }
  q[half].im = q[half].im * -1.0;
}

}  // namespace

void MinimumPhaseFromLog(MinimumPhaseWorkspace& workspace) {
  MinimumPhaseFromLog(workspace, workspace.result_spectrum);
}

void MinimumPhaseFromLog(MinimumPhaseWorkspace& workspace, ComplexValue* out) {
  const int32_t n = workspace.size;
  const int32_t half = n / 2;
  double* log_amplitude = workspace.log_amplitude;
  for (int32_t i = half + 1; i < n; ++i) log_amplitude[i] = log_amplitude[n - i];
  ExecuteFftPlan(workspace.cepstrum_plan);
  FoldCepstrum(workspace.folded_cepstrum, n);
  ExecuteFftPlan(workspace.spectrum_plan);
  ComplexValue* result = workspace.result_spectrum;
  // n is a power of two: multiplying by 1 / n is exactly the division.
  const double inverse_n = 1.0 / n;
  // The exponentials, sines and cosines of all bins in batches; log_amplitude, consumed by the
  // cepstrum, holds the amplitudes.
  const size_t bins = static_cast<size_t>(half) + 1;
  double* amplitude = log_amplitude;
  double* sine = workspace.phase_sines;
  double* cosine = workspace.phase_cosines;
  for (int32_t i = 0; i <= half; ++i) {
    amplitude[i] = result[i].re * inverse_n;
    sine[i] = result[i].im * inverse_n;
  }
  Exp(std::span<const double>(amplitude, bins), std::span<double>(amplitude, bins));
  SinCos(std::span<const double>(sine, bins), std::span<double>(sine, bins), std::span<double>(cosine, bins));
  for (int32_t i = 0; i <= half; ++i) {
    out[i].re = cosine[i] * amplitude[i];
    out[i].im = sine[i] * amplitude[i];
  }
}

void DestroyMinimumPhaseWorkspace(MinimumPhaseWorkspace& workspace) {
  DestroyFftPlan(workspace.cepstrum_plan);
  DestroyFftPlan(workspace.spectrum_plan);
  delete[] workspace.log_amplitude;
  delete[] workspace.result_spectrum;
  delete[] workspace.folded_cepstrum;
  delete[] workspace.phase_sines;
  delete[] workspace.phase_cosines;
  workspace.phase_sines = nullptr;
  workspace.phase_cosines = nullptr;
  workspace.log_amplitude = nullptr;
  workspace.result_spectrum = nullptr;
  workspace.folded_cepstrum = nullptr;
  workspace.size = 0;
}

}  // namespace quenra3
