// Voice-like test signals with a known F0, and pitch-tracking scores against a reference.
//
// GenerateVoiceSignal builds a deterministic signal from a seeded schedule of stretches:
// voiced (a band-limited glottal-like harmonic source made by phase accumulation, through a
// cascade of three formant resonators whose vowel changes across the stretch, with a glide
// and vibrato inside the case's F0 range), unvoiced (fricative-like filtered noise) and
// silence. The known F0 is given per 5 ms frame: frame i at time i * 0.005 s, 0 where the
// signal is unvoiced or silent.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace quenra3::testing {

struct VoiceCase {
  std::string name;
  int32_t sample_rate = 44100;  // Hz
  double low_hz = 80.0;         // lowest F0 of the voiced stretches
  double high_hz = 180.0;       // highest F0 of the voiced stretches
  double snr_db = INFINITY;     // white-noise SNR over the active stretches; INFINITY = clean
  double breathiness = 0;       // 0..1 aspiration noise mix in the voiced stretches
  double creak = 0;             // 0..1 period jitter and shimmer
  double seconds = 4.0;         // signal duration
  uint32_t seed = 1;            // schedule, contour and noise seed
  double vibrato_depth = 0.02;  // largest relative vibrato deviation of a voiced stretch
  double glide_octaves = 0.6;   // largest glide of a voiced stretch, up or down
  bool octave_jumps = false;    // every voiced stretch jumps an octave (up or down) at its middle
  double first_formant_per_f0 = 0;  // > 0: the first formant follows this multiple of F0
};

struct VoiceSignal {
  int32_t sample_rate = 0;
  std::vector<double> samples;
  std::vector<double> f0;  // known F0 per 5 ms frame i (time i * 0.005 s), 0 = unvoiced or silent
};

// Deterministic: the same case always gives the same samples.
VoiceSignal GenerateVoiceSignal(const VoiceCase& voice_case);

// Ranges 80-180, 160-350 and 250-600 Hz at 44100, 22050 and 16000 Hz, clean and with white
// noise at 20 dB SNR: 18 cases of 3 s.
std::vector<VoiceCase> StandardVoiceCases();

struct PitchScores {
  double gross_pitch_error = 0;       // frames voiced in both with |error| > 20 %, over frames voiced in both
  double voicing_decision_error = 0;  // frames whose voiced/unvoiced decisions differ, over all compared frames
  double median_abs_cents = 0;        // over frames voiced in both
  double mean_abs_cents = 0;          // over frames voiced in both
  int32_t frames = 0;                 // compared frames: min of both sizes
};

// Compares the first min(reference.size(), estimate.size()) frames; F0 <= 0 is unvoiced.
PitchScores ScorePitch(const std::vector<double>& reference, const std::vector<double>& estimate);

// Prints one line of scores (percentages and cents) under a name, for the accuracy reports.
void PrintPitchScores(const char* name, const PitchScores& scores);

}  // namespace quenra3::testing
