// Rendering a pre-analysed recording through the loaded engine library: a synthetic analysis
// is written as a cache set by hand, opened with OpenWaveFile and rendered in 1024-sample
// requests; the pitch and the envelope of the output are measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "e2e/cache_set_fixture.h"
#include "e2e/engine_library_path.h"
#include "engine_loader.h"
#include "host_item.h"
#include "support/test_wave.h"

namespace quenra3::testing {
namespace {

using quenra_host::EngineLibrary;
using quenra_host::HostItem;

constexpr int32_t kRate = 44100;
constexpr int32_t kFftSize = 2048;
constexpr int32_t kFrames = 800;  // 4 s
constexpr int32_t kRequest = 1024;
constexpr double kPi = 3.141592653589793;

struct Analysis {
  std::function<double(int32_t)> f0;
  std::function<double(double)> envelope;  // power at a frequency in Hz
};

// Three formants of an open vowel over a floor.
double VowelEnvelope(double f) {
  const double formants[3][3] = {{700.0, 90.0, 1.0}, {1200.0, 110.0, 0.5}, {2600.0, 160.0, 0.2}};
  double power = 1e-3;
  for (const auto& formant : formants) power += formant[2] / (1.0 + std::pow((f - formant[0]) / formant[1], 2));
  return power;
}

// One broad peak at 1000 Hz.
double SinglePeakEnvelope(double f) { return 1e-3 + 1.0 / (1.0 + std::pow((f - 1000.0) / 150.0, 2)); }

// Aperiodicity low below 4 kHz, high above.
double AperiodicityAt(double f) { return f < 4000.0 ? 0.01 : 0.9; }

class RenderingEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { library_ = new EngineLibrary(EngineLibraryPath()); }
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(library_->ok()) << library_->error();
    item_.cache_folder = folder_.WithSeparator();
    item_.cache_base_name = "steady";
    item_.SetNeutralFrames(kFrames);
  }

  // Writes the four cache files of the analysis for a dummy source and opens it.
  EngineHandle* OpenAnalysis(const Analysis& analysis, const std::string& name) {
    const std::string source = WriteDummySource(folder_, name + ".bin", "source " + name);
    const std::string stem = CacheStem(item_.cache_folder, item_.cache_base_name, ReferenceCrc32(ReadBytes(source)));
    std::vector<uint8_t> state, f0, spectrum, aperiodicity;
    PutFloat64(state, 5.0);
    PutLe32(state, kRate);
    PutLe32(state, kFrames);
    PutLe32(state, kFftSize);
    for (int32_t frame = 0; frame < kFrames; ++frame) {
      PutFloat64(f0, analysis.f0(frame));
      for (int32_t k = 0; k <= kFftSize / 2; ++k) {
        const double frequency = static_cast<double>(k) * kRate / kFftSize;
        PutFloat64(spectrum, analysis.envelope(frequency));
        PutFloat64(aperiodicity, AperiodicityAt(frequency));
      }
    }
    WriteBytes(stem + "st.qnra", state);
    WriteBytes(stem + "f0.qnra", f0);
    WriteBytes(stem + "sp.qnra", spectrum);
    WriteBytes(stem + "ap.qnra", aperiodicity);
    return library_->OpenWaveFile(source.c_str(), HostItem::Callbacks(), item_.id());
  }

  // Renders seconds of output in 1024-sample requests; returns the left channel and checks
  // that both channels agree (neutral pan).
  std::vector<double> Render(EngineHandle* handle, double seconds) {
    const int32_t total = static_cast<int32_t>(seconds * kRate);
    std::vector<double> left;
    std::vector<double> buffer(2 * kRequest);
    for (int32_t position = 0; position < total; position += kRequest) {
      std::fill(buffer.begin(), buffer.end(), std::nan(""));
      EXPECT_EQ(library_->Synthesize(handle, HostItem::Callbacks(), item_.id(), position, kRequest, buffer.data()), 0);
      for (int32_t s = 0; s < kRequest; ++s) {
        left.push_back(buffer[2 * static_cast<size_t>(s)]);
        EXPECT_EQ(buffer[2 * static_cast<size_t>(s)], buffer[2 * static_cast<size_t>(s) + 1]);
      }
    }
    return left;
  }

  std::vector<double> RenderAnalysis(const Analysis& analysis, const std::string& name, double seconds = 3.0) {
    EngineHandle* handle = OpenAnalysis(analysis, name);
    EXPECT_NE(handle, nullptr);
    if (handle == nullptr) return {};
    std::vector<double> out = Render(handle, seconds);
    EXPECT_EQ(library_->CloseWaveFile(handle), 0);
    return out;
  }

  void EditAllFrames(const std::function<void(FrameEdit&)>& edit) {
    for (FrameEdit& e : item_.edits) edit(e);
    edit(item_.default_edit);
  }

  static EngineLibrary* library_;
  TempFolder folder_;
  HostItem item_;
};

EngineLibrary* RenderingEndToEnd::library_ = nullptr;

// Samples 0.5 s .. 2.5 s, clear of the start-up.
std::vector<double> SteadyPart(const std::vector<double>& x) {
  return std::vector<double>(x.begin() + kRate / 2, x.begin() + 5 * kRate / 2);
}

// Normalised autocorrelation at lags for 60 .. 600 Hz.
std::vector<double> Autocorrelation(const std::vector<double>& x, int32_t max_lag) {
  double energy = 0.0;
  for (double v : x) energy += v * v;
  std::vector<double> r(static_cast<size_t>(max_lag) + 1, 0.0);
  for (int32_t lag = 1; lag <= max_lag; ++lag) {
    double sum = 0.0;
    for (size_t i = static_cast<size_t>(lag); i < x.size(); ++i) sum += x[i] * x[i - static_cast<size_t>(lag)];
    r[static_cast<size_t>(lag)] = sum / energy;
  }
  return r;
}

struct PeriodicPeak {
  double frequency = 0.0;
  double strength = 0.0;
};

// The shortest lag whose local maximum reaches 80 % of the highest one, as a frequency.
PeriodicPeak MeasurePitch(const std::vector<double>& x) {
  const int32_t min_lag = kRate / 600, max_lag = kRate / 60;
  const std::vector<double> r = Autocorrelation(x, max_lag + 1);
  double best = 0.0;
  for (int32_t lag = min_lag; lag <= max_lag; ++lag) best = std::max(best, r[static_cast<size_t>(lag)]);
  for (int32_t lag = min_lag; lag <= max_lag; ++lag) {
    const double v = r[static_cast<size_t>(lag)];
    if (v >= 0.8 * best && v >= r[static_cast<size_t>(lag - 1)] && v >= r[static_cast<size_t>(lag + 1)]) {
      return PeriodicPeak{static_cast<double>(kRate) / lag, best};
    }
  }
  return PeriodicPeak{0.0, best};
}

// Frequency of the strongest harmonic of f0 between 200 Hz and 4 kHz (Hann-windowed DFT).
double StrongestHarmonic(const std::vector<double>& x, double f0) {
  double best_power = -1.0, best_frequency = 0.0;
  const size_t n = x.size();
  for (double f = f0; f <= 4000.0; f += f0) {
    if (f < 200.0) continue;
    double re = 0.0, im = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n));
      const double phase = 2.0 * kPi * f * static_cast<double>(i) / kRate;
      re += w * x[i] * std::cos(phase);
      im -= w * x[i] * std::sin(phase);
    }
    const double power = re * re + im * im;
    if (power > best_power) {
      best_power = power;
      best_frequency = f;
    }
  }
  return best_frequency;
}

void ExpectFiniteAndBounded(const std::vector<double>& x) {
  double peak = 0.0, energy = 0.0;
  for (double v : x) {
    ASSERT_TRUE(std::isfinite(v));
    peak = std::max(peak, std::fabs(v));
    energy += v * v;
  }
  EXPECT_GT(energy / static_cast<double>(x.size()), 1e-8);
  EXPECT_LT(peak, 100.0);
}

const Analysis kSteadyVowel{[](int32_t) { return 200.0; }, VowelEnvelope};

TEST_F(RenderingEndToEnd, SteadyVowelPlaysAt200Hz) {
  const std::vector<double> out = RenderAnalysis(kSteadyVowel, "steady");
  ASSERT_EQ(out.size(), 130u * kRequest);
  ExpectFiniteAndBounded(out);
  const PeriodicPeak peak = MeasurePitch(SteadyPart(out));
  EXPECT_NEAR(peak.frequency, 200.0, 4.0);
  EXPECT_GT(peak.strength, 0.6);
}

struct PitchEditCase {
  int32_t cents;
  double expected_hz;
};

class PitchEditEndToEnd : public RenderingEndToEnd, public ::testing::WithParamInterface<PitchEditCase> {};

TEST_P(PitchEditEndToEnd, PitchEditMovesTheMeasuredPitch) {
  EditAllFrames([](FrameEdit& e) { e.target_pitch = e.source_pitch + GetParam().cents; });
  const std::vector<double> out = RenderAnalysis(kSteadyVowel, "pitch" + std::to_string(GetParam().cents));
  ExpectFiniteAndBounded(out);
  const PeriodicPeak peak = MeasurePitch(SteadyPart(out));
  EXPECT_NEAR(peak.frequency, GetParam().expected_hz, GetParam().expected_hz * 0.02);
  EXPECT_GT(peak.strength, 0.6);
}

INSTANTIATE_TEST_SUITE_P(Octaves, PitchEditEndToEnd,
                         ::testing::Values(PitchEditCase{1200, 400.0}, PitchEditCase{-1200, 100.0},
                                           PitchEditCase{700, 200.0 * std::pow(2.0, 700.0 / 1200.0)}));

struct FormantCase {
  int32_t cents;
  double peak_hz;
};

class FormantEndToEnd : public RenderingEndToEnd, public ::testing::WithParamInterface<FormantCase> {};

TEST_P(FormantEndToEnd, FormantShiftMovesTheEnvelopePeak) {
  EditAllFrames([](FrameEdit& e) { e.formant_shift = GetParam().cents; });
  const Analysis low_voice{[](int32_t) { return 100.0; }, SinglePeakEnvelope};
  const std::vector<double> out = RenderAnalysis(low_voice, "formant" + std::to_string(GetParam().cents));
  ExpectFiniteAndBounded(out);
  EXPECT_NEAR(StrongestHarmonic(SteadyPart(out), 100.0), GetParam().peak_hz, 100.0);
}

INSTANTIATE_TEST_SUITE_P(Shifts, FormantEndToEnd,
                         ::testing::Values(FormantCase{0, 1000.0}, FormantCase{1200, 2000.0},
                                           FormantCase{-1200, 500.0}));

TEST_F(RenderingEndToEnd, UnvoicedFramesGiveNoiseWithoutAPeriodicPeak) {
  const Analysis whisper{[](int32_t) { return 0.0; }, [](double f) { return 1.0 / (1.0 + f / 2000.0); }};
  const std::vector<double> out = RenderAnalysis(whisper, "whisper");
  ExpectFiniteAndBounded(out);
  EXPECT_LT(MeasurePitch(SteadyPart(out)).strength, 0.3);
}

TEST_F(RenderingEndToEnd, SynthesizeWReportsTheStoredFrameOfThePosition) {
  EngineHandle* handle = OpenAnalysis(kSteadyVowel, "parameters");
  ASSERT_NE(handle, nullptr);
  Render(handle, 0.1);
  FrameParameters parameters{};
  EXPECT_EQ(library_->SynthesizeW(handle, HostItem::Callbacks(), item_.id(), 22050, &parameters), 0);
  EXPECT_EQ(parameters.f0, 200.0);
  EXPECT_EQ(parameters.fft_size, kFftSize);
  ASSERT_NE(parameters.spectrum, nullptr);
  EXPECT_EQ(parameters.spectrum[0], VowelEnvelope(0.0));
  EXPECT_EQ(parameters.aperiodicity[kFftSize / 2], 0.9);
  EXPECT_EQ(parameters.aux_factor_1, 1.0);
  EXPECT_EQ(library_->CloseWaveFile(handle), 0);
}

}  // namespace
}  // namespace quenra3::testing

namespace quenra3::testing {
namespace {

// The centre time of the first 25 ms window, from 1.9 s on in 1 ms steps, from which on the
// measured pitch stays above the midpoint of low_hz and high_hz for ten windows.
double SwitchTime(const std::vector<double>& x, double low_hz, double high_hz) {
  const int32_t half = kRate / 80;
  for (int32_t ms = 1900; ms < 2200; ++ms) {
    bool high = true;
    for (int32_t k = 0; k < 10 && high; ++k) {
      const int32_t centre = (ms + k) * kRate / 1000;
      const std::vector<double> window(x.begin() + centre - half, x.begin() + centre + half);
      high = MeasurePitch(window).frequency > 0.5 * (low_hz + high_hz);
    }
    if (high) return ms / 1000.0;
  }
  return 0.0;
}

TEST_F(RenderingEndToEnd, PitchStepsWhenTheTimeMapSaysSo) {
  // F0 steps from 100 Hz to 250 Hz at frame 400, the instant 2.0 s; the synthesizer glides
  // between the two over the frame's span, 1.995 s to 2.0 s. The rendering must follow the
  // host's time map without lagging behind it by the synthesizer's look-ahead (a frame period
  // and more, which put the step near 2.008 s).
  const Analysis step{[](int32_t frame) { return frame < 400 ? 100.0 : 250.0; }, VowelEnvelope};
  const std::vector<double> out = RenderAnalysis(step, "step", 2.5);
  ASSERT_GT(out.size(), static_cast<size_t>(2.3 * kRate));
  const double t = SwitchTime(out, 100.0, 250.0);
  RecordProperty("switch_ms", static_cast<int>(t * 1000));
  EXPECT_NEAR(t, 1.9975, 0.005) << "the pitch step was heard at " << t << " s";
}

}  // namespace
}  // namespace quenra3::testing
