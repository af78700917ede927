// Bin-by-bin product of two half spectra, the frequency-domain filtering both filter banks use.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

namespace quenra3 {

// out[k] = a[k] b[k] for k < bins: (a.re b.re - a.im b.im, a.re b.im + a.im b.re), in that
// order of operations on every processor. out may be a or b.
void MultiplySpectra(const ComplexValue* a, const ComplexValue* b, ComplexValue* out, int32_t bins);

}  // namespace quenra3
