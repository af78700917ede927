// Which vector code paths the engine may use on this processor. Every path gives the same
// bits; the choice only changes speed.
#pragma once

namespace quenra3 {

// True when the processor has AVX2 and the environment variable QUENRA3_NO_AVX2 is unset or
// empty (the tests set it to check that the SSE2 paths give the same caches). Detected once.
bool Avx2PathEnabled();

// True when the AVX2 path is enabled, the processor has AVX-512F, and the environment variable
// QUENRA3_NO_AVX512 is unset or empty (the AVX2 path then keeps its own end-to-end check).
// Detected once.
bool Avx512PathEnabled();

}  // namespace quenra3
