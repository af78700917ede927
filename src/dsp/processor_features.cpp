#include "dsp/processor_features.h"

#include <cstdlib>

namespace quenra3 {

namespace {

bool DetectAvx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  const char* off = std::getenv("QUENRA3_NO_AVX2");
  if (off != nullptr && *off != '\0') return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

bool Avx2PathEnabled() {
  static const bool enabled = DetectAvx2();
  return enabled;
}

}  // namespace quenra3
