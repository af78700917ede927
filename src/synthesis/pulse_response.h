// Pulse responses of the streaming synthesizer.
//
// A response has two parts, both shaped by the spectral envelope E and split by the squared
// aperiodicity ratio A of the frames around the pulse:
//   1. periodic: the minimum-phase impulse response of (1 - A) * E, with its DC removed by a
//      Hann-shaped bump (BuildHarmonicResponse);
//   2. aperiodic: a zero-mean Gaussian noise burst as long as the distance to the next pulse
//      (DrawNoiseBurst), filtered by the minimum-phase response of A * E (or of E when the
//      pulse is unvoiced).
// Both are brought back to the time domain and swapped so that the pulse sits at sample n/2;
// the response is (sqrt(ns) * periodic + aperiodic) / n.
#pragma once

#include <cstdint>
#include <span>

#include "synthesis/streaming_synthesizer.h"

namespace quenra3 {

// Fills synth.pulse_response for the pulse at sample position p whose next pulse is
// noise_length samples later. The burst is limited to fft_size samples.
void GeneratePulseResponse(RealtimeSynthesizer& synth, int32_t noise_length, int32_t p);

// Periodic part into out (n samples); all zero when voicing <= 0.5 or A[0] > 0.999.
void BuildHarmonicResponse(RealtimeSynthesizer& synth, std::span<const double> envelope,
                           std::span<const double> aperiodicity, double voicing, std::span<double> out);

// Zero-mean noise burst of noise_length samples (1 .. fft_size) followed by zeros; leaves its
// spectrum in synth.forward_transform.spectrum.
void DrawNoiseBurst(RealtimeSynthesizer& synth, int32_t noise_length);

}  // namespace quenra3
