// Bin-by-bin product of two half spectra: the frequency-domain filtering of both filter banks
// and of the synthesizer's noise bursts.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

namespace quenra3 {

// out[k] = a[k] b[k] for k < bins: (a.re b.re - a.im b.im, a.re b.im + a.im b.re), in that
// order of operations on every processor and path (AVX2 two bins per register where enabled,
// else SSE2 one bin per register). out may be a or b.
void MultiplySpectra(const ComplexValue* a, const ComplexValue* b, ComplexValue* out, int32_t bins);

}  // namespace quenra3
