// Reading a frame's spectral row (the envelope or the aperiodicity, fft_size / 2 + 1 bins)
// between its bins.
#pragma once

#include <cstdint>

namespace quenra_cli {

// The row at a fractional bin, linearly interpolated; bins beyond either end take the end's value.
inline double PowerAt(const double* row, int32_t fft_size, double bin) {
  const int32_t last = fft_size / 2;
  if (bin <= 0.0) return row[0];
  if (bin >= last) return row[last];
  const auto k = static_cast<int32_t>(bin);
  const double t = bin - k;
  return row[k] + t * (row[k + 1] - row[k]);
}

}  // namespace quenra_cli
