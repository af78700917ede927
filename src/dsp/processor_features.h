// Which vector code paths the engine may use on this processor. Every path gives the same
// bits; the choice only changes speed.
#pragma once

namespace quenra3 {

// True when the processor has AVX2 and the environment variable QUENRA3_NO_AVX2 is unset or
// empty (the tests set it to check that the SSE2 paths give the same caches). Detected once.
bool Avx2PathEnabled();

}  // namespace quenra3
