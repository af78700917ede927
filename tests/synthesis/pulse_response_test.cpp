// Minimum-phase spectra and the parts of a pulse response.
#include "synthesis/pulse_response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numeric>
#include <vector>

#include "dsp/gaussian_noise.h"
#include "synthesis/minimum_phase.h"

namespace quenra3 {
namespace {

// Checks the stages that turn a power spectrum and an aperiodicity row into the response of one
// pulse: the minimum-phase spectrum, the harmonic part, the noise burst and the complete response.
// The earlier tests run one stage on fixed arrays; the later ones push four frames and render the
// pulse located in ring entry 2. Noise is drawn from a generator state kept outside the
// synthesizer, so tests that compare noisy results save that state and put it back before drawing
// again.
constexpr int32_t kRate = 44100;

TEST(MinimumPhase, FlatLogAmplitudeGivesARealConstantSpectrum) {
  for (const double level : {0.0, 0.3, -2.0}) {
    MinimumPhaseWorkspace w = CreateMinimumPhaseWorkspace(512);
    for (int32_t k = 0; k <= 256; ++k) w.log_amplitude[k] = level;
    MinimumPhaseFromLog(w);
    for (int32_t k = 0; k <= 256; ++k) {
      EXPECT_NEAR(w.result_spectrum[k].re, std::exp(level), 1e-12) << "bin " << k;
      EXPECT_NEAR(w.result_spectrum[k].im, 0.0, 1e-12) << "bin " << k;
    }
    DestroyMinimumPhaseWorkspace(w);
  }
}

TEST(MinimumPhase, SmoothLogAmplitudeIsKeptAndTheResponseIsCausal) {
  const int32_t n = 1024;
  MinimumPhaseWorkspace w = CreateMinimumPhaseWorkspace(n);
  std::vector<double> wanted(static_cast<size_t>(n / 2 + 1));
  for (int32_t k = 0; k <= n / 2; ++k) {
    // With just two cosine terms the minimum-phase spectrum is exp(0.8 z^-3 - 0.3 z^-1), whose
    // power series dies out within a few samples. That is why the first 16 samples can be expected
    // to hold nearly all the energy.
    wanted[static_cast<size_t>(k)] = 0.8 * std::cos(2.0 * M_PI * k / n * 3.0) - 0.3 * std::cos(2.0 * M_PI * k / n);
    w.log_amplitude[k] = wanted[static_cast<size_t>(k)];
  }
  MinimumPhaseFromLog(w);
  for (int32_t k = 0; k <= n / 2; ++k) {
    const double magnitude = std::hypot(w.result_spectrum[k].re, w.result_spectrum[k].im);
    EXPECT_NEAR(std::log(magnitude), wanted[static_cast<size_t>(k)], 1e-9) << "bin " << k;
  }
  // The impulse response of a minimum-phase spectrum lives at the start of the period.
  ScopedInverseRealFftWorkspace inverse(n);
  for (int32_t k = 0; k <= n / 2; ++k) inverse->spectrum[k] = w.result_spectrum[k];
  inverse.Execute();
  double head = 0.0, tail = 0.0;
  for (int32_t j = 0; j < n; ++j) (j < 16 ? head : tail) += inverse->waveform[j] * inverse->waveform[j];
  // Both sums carry the same transform scale, so their ratio needs no normalising.
  EXPECT_GT(head, 1e6 * tail);
  DestroyMinimumPhaseWorkspace(w);
}

class PulseResponseTest : public ::testing::Test {
 protected:
  static constexpr int32_t kN = 512;
  void SetUp() override { CreateSynthesizer(synth_, kRate, 5.0, 64, kN); }
  RealtimeSynthesizer synth_;
  std::vector<double> envelope_ = std::vector<double>(kN / 2 + 1, 1.0);
  // BuildHarmonicResponse takes aperiodicity already squared: 1e-6 is the square of 0.001, the
  // lower limit of the clamp tested further down.
  std::vector<double> aperiodicity_ = std::vector<double>(kN / 2 + 1, 1e-6);
  // Filled with 99 so that a sample the call fails to write cannot pass for a computed zero.
  std::vector<double> out_ = std::vector<double>(kN, 99.0);
};

TEST_F(PulseResponseTest, FlatHarmonicResponseIsACentredImpulseWithItsDcRemoved) {
  BuildHarmonicResponse(synth_, envelope_, aperiodicity_, 1.0, out_);
  // Amplitude is the root of the periodic share of the power, with 1e-12 added so that the
  // logarithm stays finite at zero power. Here it is about 0.9999995.
  const double a = std::exp(0.5 * std::log((1.0 - 1e-6) * 1.0 + 1e-12));
  for (int32_t k = 0; k < kN / 2; ++k) ASSERT_EQ(out_[static_cast<size_t>(k)], 0.0) << k;
  // The inverse transform is unscaled, so a flat amplitude a piles up to 512 * a at sample 256. DC
  // removal subtracts that total, spread by dc_window over the second half; as the window sums to
  // one, the response then sums to zero.
  EXPECT_NEAR(out_[kN / 2], kN * a - kN * a * synth_.dc_window[0], 1e-9 * kN);
  double sum = 0.0;
  for (int32_t k = kN / 2; k < kN; ++k) {
    if (k > kN / 2) EXPECT_NEAR(out_[static_cast<size_t>(k)], -kN * a * synth_.dc_window[static_cast<size_t>(k - kN / 2)], 1e-9);
    sum += out_[static_cast<size_t>(k)];
  }
  EXPECT_NEAR(sum, 0.0, 1e-9);
}

TEST_F(PulseResponseTest, NoPeriodicPartWhenUnvoicedOrAperiodicAtDc) {
  struct Case {
    double voicing;
    double aperiodicity_at_dc;
  };
  // Voicing of exactly 0.5 still counts as unvoiced. In the last case bin 0 alone is nearly
  // aperiodic (about 0.9992) while the other bins stay at 1e-6, so bin 0 decides for the whole
  // response.
  for (const Case c : {Case{0.0, 1e-6}, Case{0.5, 1e-6}, Case{1.0, 0.9996 * 0.9996}}) {
    std::fill(out_.begin(), out_.end(), 99.0);
    aperiodicity_[0] = c.aperiodicity_at_dc;
    BuildHarmonicResponse(synth_, envelope_, aperiodicity_, c.voicing, out_);
    for (double v : out_) ASSERT_EQ(v, 0.0);
  }
}

TEST_F(PulseResponseTest, NoiseBurstHasZeroMeanAndIsFollowedByZeros) {
  // The order matters: 300 after 512 and 1 after 300 leave old noise past the new end unless the
  // call clears it. A burst of length 1 is its own mean and so becomes zero.
  for (const int32_t length : {1, 88, 300, kN, 300, 1, 88}) {
    DrawNoiseBurst(synth_, length);
    const double* w = synth_.forward_transform.waveform;
    const double sum = std::accumulate(w, w + length, 0.0);
    EXPECT_NEAR(sum, 0.0, 1e-9);
    for (int32_t i = length; i < kN; ++i) ASSERT_EQ(w[i], 0.0);
    // Bin 0 is the sum of the waveform, so this also shows that the call has run the forward
    // transform on the burst.
    EXPECT_NEAR(synth_.forward_transform.spectrum[0].re, 0.0, 1e-9);
  }
}

// The burst draws the generator's values in one go: exactly those of GaussianNoise() calls,
// less their mean, and the generator is left where the calls leave it.
TEST_F(PulseResponseTest, NoiseBurstIsTheGeneratorsSequenceLessItsMean) {
  for (const int32_t length : {1, 2, 301, kN}) {
    const NoiseGeneratorState start = GaussianNoiseState();
    std::vector<double> expected(static_cast<size_t>(length));
    double sum = 0.0;
    // The sum is taken in drawing order and divided once per use, because the comparison below is
    // exact and another order could round differently.
    for (double& v : expected) sum += (v = GaussianNoise());
    const NoiseGeneratorState end = GaussianNoiseState();
    for (double& v : expected) v -= sum / length;
    // Rewinds the generator so that the burst draws the same values as the calls above.
    GaussianNoiseState() = start;
    DrawNoiseBurst(synth_, length);
    for (int32_t i = 0; i < length; ++i) ASSERT_EQ(synth_.forward_transform.waveform[i], expected[static_cast<size_t>(i)]);
    const NoiseGeneratorState after = GaussianNoiseState();
    EXPECT_TRUE(after.x == end.x && after.y == end.y && after.z == end.z && after.w == end.w) << length;
  }
}

// A request for 2560 values fills the 512 of the transform. The zero mean over 512 shows that the
// mean is taken after limiting the length, and the nonzero last sample that the burst reaches the
// end.
TEST_F(PulseResponseTest, BurstLongerThanTheTransformIsLimitedToIt) {
  synth_.forward_transform.waveform[0] = 0.0;
  DrawNoiseBurst(synth_, 5 * kN);
  const double* w = synth_.forward_transform.waveform;
  EXPECT_NEAR(std::accumulate(w, w + kN, 0.0), 0.0, 1e-9);
  EXPECT_NE(w[kN - 1], 0.0);
}

// The response of the second pulse of a steady stream with the given aperiodicity row value.
std::vector<double> ResponseWithAperiodicity(double value, double f0) {
  // Saved here and restored before returning, so that successive calls draw identical noise and
  // whole responses can be compared with EXPECT_EQ.
  const NoiseGeneratorState saved = GaussianNoiseState();
  RealtimeSynthesizer synth;
  CreateSynthesizer(synth, kRate, 5.0, 64, 512);
  std::vector<double> spectrum(257, 2.0), aperiodicity(257, value);
  for (int32_t i = 0; i < 4; ++i) PushFrame(synth, f0, spectrum.data(), aperiodicity.data());
  synth.pulse_cursor = 2;  // the pulse is rendered from the third entry
  synth.pulse_index = 0;
  // At 150 Hz a cycle is 294 samples, so the first pulse falls in the span of entry 2, samples 221
  // to 440. Each entry owns max_span slots, hence the index 2 * max_span below.
  EXPECT_GT(synth.pulse_counts[2], 0);
  GeneratePulseResponse(synth, 100, synth.pulse_samples[static_cast<size_t>(2 * synth.max_span)]);
  GaussianNoiseState() = saved;
  return synth.pulse_response;
}

TEST(PulseResponse, AperiodicityIsClampedBeforeSquaring) {
  const double f0 = 150.0;
  EXPECT_EQ(ResponseWithAperiodicity(5.0, f0), ResponseWithAperiodicity(0.999999999999, f0));
  // Squaring first would turn -1 into 1 and send it to the upper limit instead of the lower one.
  EXPECT_EQ(ResponseWithAperiodicity(-1.0, f0), ResponseWithAperiodicity(0.001, f0));
  EXPECT_NE(ResponseWithAperiodicity(0.5, f0), ResponseWithAperiodicity(0.001, f0));
}

// Rows shared by both frames around a pulse give E = |r| and A = clamp(ra)^2 bin by bin, also
// for values no analysis writes (NaN takes the upper limit); 257 bins leave one bin after the
// pairs.
TEST(PulseResponse, SharedRowsGiveTheMagnitudeAndTheClampedSquare) {
  const NoiseGeneratorState saved = GaussianNoiseState();
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {std::nan(""), -0.0, 0.0, -3.0, inf, -inf, 1e-5, 0.001, 0.5, 0.999999999999, 1.0, 2.0};
  std::vector<double> spectrum(257), aperiodicity(257);
  for (size_t k = 0; k < spectrum.size(); ++k) {
    // Mixes negative powers, negative zeros and ordinary values: bin 6 holds -7.5 and must give
    // 7.5, bin 5 holds -0.0 and must give +0.0.
    spectrum[k] = k % 3 == 0 ? -1.5 - k : (k % 5 == 0 ? -0.0 : 0.25 * k);
    // 7 and 12 share no factor, so any 12 successive bins meet all twelve special values.
    aperiodicity[k] = specials[(k * 7) % std::size(specials)];
  }
  // Replaces the NaN that bin 0 picks above; clamped to the upper limit, it would leave the pulse
  // without a periodic part.
  aperiodicity[0] = 0.01;  // a periodic part
  RealtimeSynthesizer synth;
  CreateSynthesizer(synth, kRate, 5.0, 64, 512);
  for (int32_t i = 0; i < 4; ++i) PushFrame(synth, 150.0, spectrum.data(), aperiodicity.data());
  synth.pulse_cursor = 2;
  synth.pulse_index = 0;
  GeneratePulseResponse(synth, 100, synth.pulse_samples[static_cast<size_t>(2 * synth.max_span)]);
  GaussianNoiseState() = saved;
  ASSERT_TRUE(synth.shape_cache.filled);
  for (size_t k = 0; k < spectrum.size(); ++k) {
    // The argument order matters: std::min returns its first argument when the comparison with NaN
    // is false, which sends NaN to the upper limit. Swapped, the NaN would pass through.
    const double a = std::max(0.001, std::min(0.999999999999, aperiodicity[k]));
    // Bits are compared because -0.0 == 0.0 would hide a lost sign change.
    EXPECT_EQ(std::bit_cast<uint64_t>(synth.shape_cache.envelope[k]), std::bit_cast<uint64_t>(std::fabs(spectrum[k])))
        << k;
    EXPECT_EQ(std::bit_cast<uint64_t>(synth.shape_cache.aperiodicity[k]), std::bit_cast<uint64_t>(a * a)) << k;
  }
}

TEST(PulseResponse, UnvoicedPulseIsNoiseFilteredByTheFullEnvelope) {
  // An unvoiced pulse ignores the aperiodicity row entirely.
  EXPECT_EQ(ResponseWithAperiodicity(0.2, 0.0), ResponseWithAperiodicity(0.9, 0.0));
  // The voiced control: the same two rows do change the response here, so the equality above comes
  // from the missing voicing.
  EXPECT_NE(ResponseWithAperiodicity(0.2, 150.0), ResponseWithAperiodicity(0.9, 150.0));
  const std::vector<double> r = ResponseWithAperiodicity(0.2, 0.0);
  double energy = 0.0;
  for (double v : r) energy += v * v;
  EXPECT_GT(energy, 0.0);
}

}  // namespace
}  // namespace quenra3
