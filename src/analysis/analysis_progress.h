// Process-wide progress context of the analysis that runs.
//
// OpenWaveFile stores the host table, item and estimator selector here; the analysis run sets
// the percent band of the current segment; the estimators report stage percentages through
// ReportAnalysisProgress, which maps them into the band and calls the host. The variables keep
// their last values after OpenWaveFile returns; nothing outside an analysis reads them.
#pragma once

#include <cstdint>

#include "quenra3/quenra3.h"

namespace quenra3 {

struct AnalysisProgress {
  const HostCallbacks* host = nullptr;
  int32_t item = 0;
  int32_t selector = 0;
  int32_t band_start = 0;
  int32_t band_end = 0;
};

// The one progress context of the process.
AnalysisProgress& CurrentAnalysisProgress();

// Passes band_start + ((band_end - band_start) * percent) / 100 (int32 arithmetic, truncating)
// with the item to the host's ReportProgress; does nothing without a host or callback.
void ReportAnalysisProgress(int32_t percent);

// True when the running analysis uses the low-pass estimator's progress bands (selector 2).
inline bool LowPassProgressBands() { return CurrentAnalysisProgress().selector == QUENRA3_ESTIMATOR_LOW_PASS; }

}  // namespace quenra3
