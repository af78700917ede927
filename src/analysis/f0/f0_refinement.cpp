// Placeholder until the refinement lands: the estimate stands.
#include "analysis/f0/f0_refinement.h"

namespace quenra3 {

double RefineF0(const double*, int32_t, int32_t fs, double f, double, InstantaneousSpectraWorkspace*) {
  if (f <= 40.0 || f > fs / 12.0) return 0.0;
  return f;
}

}  // namespace quenra3
