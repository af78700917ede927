// Power and instantaneous-frequency cross spectra of a Blackman-windowed segment.
//
// Shared by the band-pass candidate refinement and the F0 refinement. From the power P and the
// cross term Q the instantaneous frequency at bin k is Q[k] / P[k] * fs * 0.5 / pi + k * fs / N
// (0 where P[k] = 0).
#pragma once

#include <cstdint>

namespace quenra3 {

class InstantaneousSpectraWorkspace;

// Measures P and Q (fft_size / 2 + 1 doubles each) of the L samples at the 1-based positions
// (clamped to the signal) of x[0 .. length-1], windowed by a Blackman window of duration dur
// seconds centred at t seconds. workspace may be null (buffers are then allocated per call);
// an estimator passes one workspace for all its frames so FFT plans and buffers are reused, and
// a measurement repeated with the same arguments is answered from the workspace's last few
// results (so the signal must not change while a workspace is used with it).
void MeasureInstantaneousSpectra(const double* x, int32_t length, double fs, const int32_t* positions, int32_t L,
                                 double t, double dur, int32_t fft_size, double* power, double* cross,
                                 InstantaneousSpectraWorkspace* workspace = nullptr);

// Owner of the reusable buffers and plans; create one per estimator call.
class InstantaneousSpectraWorkspaceOwner {
 public:
  InstantaneousSpectraWorkspaceOwner();
  ~InstantaneousSpectraWorkspaceOwner();
  InstantaneousSpectraWorkspaceOwner(const InstantaneousSpectraWorkspaceOwner&) = delete;
  InstantaneousSpectraWorkspaceOwner& operator=(const InstantaneousSpectraWorkspaceOwner&) = delete;
  InstantaneousSpectraWorkspace* get() { return workspace_; }

 private:
  InstantaneousSpectraWorkspace* workspace_;
};

}  // namespace quenra3
