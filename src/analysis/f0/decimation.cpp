// Placeholder until decimation lands.
#include "analysis/f0/decimation.h"

namespace quenra3 {

void DecimationFilter(const double*, int32_t count, int32_t, double* y) {
  for (int32_t i = 0; i < count; ++i) y[i] = 0.0;
}
int32_t DecimatedLength(int32_t n, int32_t r) { return (n + 7 - (n - 1) % r) / r + 1; }
void Decimate(const double*, int32_t n, int32_t r, double* y) {
  for (int32_t i = 0; i < DecimatedLength(n, r); ++i) y[i] = 0.0;
}
void DecimatePadded(const double* x, int32_t n, int32_t m, int32_t r, double* y) {
  for (int32_t i = 0; i < m; ++i) y[i] = r == 1 ? x[i] : 0.0;
}

}  // namespace quenra3
