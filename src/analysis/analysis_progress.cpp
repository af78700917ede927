#include "analysis/analysis_progress.h"

namespace quenra3 {

AnalysisProgress& CurrentAnalysisProgress() {
  static AnalysisProgress progress;
  return progress;
}

void ReportAnalysisProgress(int32_t percent) {
  const AnalysisProgress& p = CurrentAnalysisProgress();
  if (p.host == nullptr || p.host->ReportProgress == nullptr) return;
  // 64-bit intermediate: the band is at most 0 .. 100, so the result always fits int32.
  const int64_t value = p.band_start + (static_cast<int64_t>(p.band_end - p.band_start) * percent) / 100;
  p.host->ReportProgress(p.item, static_cast<int32_t>(value));
}

}  // namespace quenra3
