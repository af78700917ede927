// Placeholder until the instantaneous spectra land.
#include "analysis/f0/instantaneous_spectra.h"

namespace quenra3 {

class InstantaneousSpectraWorkspace {};

void MeasureInstantaneousSpectra(const double*, int32_t, double, const int32_t*, int32_t, double, double,
                                 int32_t fft_size, double* power, double* cross, InstantaneousSpectraWorkspace*) {
  for (int32_t k = 0; k <= fft_size / 2; ++k) power[k] = cross[k] = 0.0;
}

InstantaneousSpectraWorkspaceOwner::InstantaneousSpectraWorkspaceOwner() : workspace_(new InstantaneousSpectraWorkspace) {}
InstantaneousSpectraWorkspaceOwner::~InstantaneousSpectraWorkspaceOwner() { delete workspace_; }

}  // namespace quenra3
