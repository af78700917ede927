// Cepstral minimum-phase spectra.
//
// The caller writes log_amplitude bins 0 .. n/2 (natural log of the wanted amplitude);
// MinimumPhaseFromLog writes result_spectrum bins 0 .. n/2 (or those of a spectrum the caller
// gives): the minimum-phase spectrum with that log amplitude (up to cepstral aliasing).
#pragma once

#include <cstdint>

#include "dsp/fft.h"

namespace quenra3 {

struct MinimumPhaseWorkspace {
  int32_t size = 0;
  double* log_amplitude = nullptr;
  ComplexValue* result_spectrum = nullptr;
  ComplexValue* folded_cepstrum = nullptr;
  double* phase_sines = nullptr;    // n/2 + 1 values: the phases, then their sines
  double* phase_cosines = nullptr;  // n/2 + 1 values
  FftPlan cepstrum_plan;
  FftPlan spectrum_plan;
};

MinimumPhaseWorkspace CreateMinimumPhaseWorkspace(int32_t n);
void MinimumPhaseFromLog(MinimumPhaseWorkspace& workspace);
// The same into out (n/2 + 1 values), which may be result_spectrum; result_spectrum is left
// holding the transform it was computed from otherwise.
void MinimumPhaseFromLog(MinimumPhaseWorkspace& workspace, ComplexValue* out);
// Safe on a default-constructed workspace.
void DestroyMinimumPhaseWorkspace(MinimumPhaseWorkspace& workspace);

}  // namespace quenra3
