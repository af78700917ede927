// Refinement of one frame's F0 estimate from the instantaneous frequencies of its harmonics.
#pragma once

#include <cstdint>

namespace quenra3 {

class InstantaneousSpectraWorkspace;

// Refined F0 of the estimate f (Hz) at time t (s) of x[0 .. n-1] at fs Hz; 0 when f <= 40 Hz
// or f > fs / 12; f itself when the refinement would move it by more than 20 %.
double RefineF0(const double* x, int32_t n, int32_t fs, double f, double t,
                InstantaneousSpectraWorkspace* workspace = nullptr);

}  // namespace quenra3
