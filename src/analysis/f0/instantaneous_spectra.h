// Power and instantaneous-frequency cross spectra of a Blackman-windowed segment.
//
// Shared by the band-pass candidate refinement and the F0 refinement. From the power P and the
// cross term Q the instantaneous frequency at bin k is Q[k] / P[k] * fs * 0.5 / pi + k * fs / N
// (0 where P[k] = 0).
#pragma once

#include <cstdint>

#include "dsp/fft.h"

namespace quenra3 {

class InstantaneousSpectraWorkspace;

// The two spectra of one measured segment, bins 0 .. fft_size / 2: A of the Blackman-windowed
// segment and D of the segment under the window's negated derivative. P and Q are formed only
// at the bins a caller reads.
struct SegmentSpectra {
  const ComplexValue* windowed = nullptr;    // A
  const ComplexValue* derivative = nullptr;  // D
  // P[k] = Re(A_k)^2 + Im(A_k)^2.
  double Power(int32_t k) const { return windowed[k].re * windowed[k].re + windowed[k].im * windowed[k].im; }
  // Q[k] = Re(A_k) Im(D_k) - Im(A_k) Re(D_k).
  double Cross(int32_t k) const { return windowed[k].re * derivative[k].im - windowed[k].im * derivative[k].re; }
};

// Measures the L samples at the 1-based positions (clamped to the signal) of x[0 .. length-1],
// windowed by a Blackman window of duration dur seconds centred at t seconds, with transforms
// of fft_size points. An estimator passes one workspace for all its frames so FFT plans and
// buffers are reused, and a measurement repeated with the same arguments is answered from the
// workspace's last few results (so the signal must not change while a workspace is used with
// it). The spectra stay valid until the workspace measures again.
SegmentSpectra MeasureSegmentSpectra(const double* x, int32_t length, double fs, const int32_t* positions, int32_t L,
                                     double t, double dur, int32_t fft_size, InstantaneousSpectraWorkspace& workspace);
// The same for the L consecutive positions first, first + 1, ..., first + L - 1.
SegmentSpectra MeasureSegmentSpectra(const double* x, int32_t length, double fs, int32_t first, int32_t L, double t,
                                     double dur, int32_t fft_size, InstantaneousSpectraWorkspace& workspace);

// The same measurement written out as P and Q (fft_size / 2 + 1 doubles each). workspace may
// be null (buffers are then allocated per call).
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
