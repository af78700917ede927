/*
 * Combines the build target, environment switches and processor queries into two cached answers,
 * where the AVX-512 answer first consults the AVX2 one.
 */
#include "dsp/processor_features.h"

#include <cstdlib>

namespace quenra3 {

namespace {

bool TurnedOff(const char* variable) {
  const char* off = std::getenv(variable);
  // Only emptiness is tested, so a value of "0" also turns the path off.
  return off != nullptr && *off != '\0';
}

bool DetectAvx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (TurnedOff("QUENRA3_NO_AVX2")) return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool DetectAvx512() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (!Avx2PathEnabled() || TurnedOff("QUENRA3_NO_AVX512")) return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

}  // namespace

bool Avx2PathEnabled() {
  // Initialised on the first call, so changing the environment afterwards has no effect.
  static const bool enabled = DetectAvx2();
  return enabled;
}

bool Avx512PathEnabled() {
  static const bool enabled = DetectAvx512();
  return enabled;
}

}  // namespace quenra3
