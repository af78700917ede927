// Synthetic signals with known spectra for the spectral estimator tests.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <algorithm>
#include <vector>

namespace quenra3::testing {

constexpr double kTestPi = 3.141592653589793;

// A formant: centre frequency and bandwidth in Hz.
struct Formant {
  double frequency_hz;
  double bandwidth_hz;
};

// An /a/-like vowel.
inline const std::vector<Formant>& VowelFormants() {
  static const std::vector<Formant> formants{{730.0, 90.0}, {1090.0, 110.0}, {2440.0, 170.0}, {3400.0, 250.0}};
  return formants;
}

// Cascade of two-pole resonators, each with unit numerator: H(z) = prod 1 / (1 - a1 z^-1 - a2 z^-2).
class AllPoleFilter {
 public:
  AllPoleFilter(const std::vector<Formant>& formants, int32_t sample_rate) : sample_rate_(sample_rate) {
    for (const Formant& f : formants) {
      const double r = std::exp(-kTestPi * f.bandwidth_hz / sample_rate);
      const double theta = 2.0 * kTestPi * f.frequency_hz / sample_rate;
      resonators_.push_back({2.0 * r * std::cos(theta), -r * r});
    }
  }

  std::vector<double> Apply(const std::vector<double>& input) const {
    std::vector<double> signal = input;
    for (const Resonator& s : resonators_) {
      double y1 = 0.0;
      double y2 = 0.0;
      for (double& v : signal) {
        const double y = v + s.a1 * y1 + s.a2 * y2;
        y2 = y1;
        y1 = y;
        v = y;
      }
    }
    return signal;
  }

  // |H(exp(j 2 pi f / fs))|^2.
  double PowerResponse(double frequency_hz) const {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kTestPi * frequency_hz / sample_rate_);
    double power = 1.0;
    for (const Resonator& s : resonators_) power /= std::norm(1.0 - s.a1 * z1 - s.a2 * z1 * z1);
    return power;
  }

 private:
  struct Resonator {
    double a1;
    double a2;
  };
  std::vector<Resonator> resonators_;
  int32_t sample_rate_;
};

// Unit impulses every sample_rate / f0 samples (rounded positions of an exact period).
inline std::vector<double> PulseTrain(int32_t sample_rate, double f0, double seconds) {
  std::vector<double> signal(static_cast<size_t>(sample_rate * seconds), 0.0);
  const double period = sample_rate / f0;
  for (double position = 0.0; position < signal.size(); position += period) {
    const size_t index = static_cast<size_t>(std::lround(position));
    if (index < signal.size()) signal[index] = 1.0;
  }
  return signal;
}

inline std::vector<double> WhiteNoise(int32_t sample_count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> signal(static_cast<size_t>(sample_count));
  for (double& v : signal) v = uniform(generator);
  return signal;
}

// Frame times on the 5 ms grid that lie inside a signal of the given duration.
inline std::vector<double> FrameTimes(double seconds) {
  std::vector<double> times;
  for (int32_t i = 0; i * 0.005 < seconds; ++i) times.push_back(i * 0.005);
  return times;
}

// The pipeline's envelope FFT size: 2^(1 + floor(log2(3 fs / 71 + 1))).
inline int32_t EnvelopeFftSizeFor(int32_t sample_rate) {
  return 1 << (1 + static_cast<int32_t>(std::floor(std::log2(3.0 * sample_rate / 71.0 + 1.0))));
}

}  // namespace quenra3::testing

#include "analysis/analysis_progress.h"

namespace quenra3::testing {

// Records every percentage the analysis passes to the host while in scope (band 0 .. 100, so
// the host sees the stage percentages unchanged).
class ProgressRecorder {
 public:
  explicit ProgressRecorder(int32_t selector) : saved_(CurrentAnalysisProgress()) {
    Reports().clear();
    callbacks_.ReportProgress = &Record;
    AnalysisProgress& progress = CurrentAnalysisProgress();
    progress.host = &callbacks_;
    progress.item = 7;
    progress.selector = selector;
    progress.band_start = 0;
    progress.band_end = 100;
  }
  ~ProgressRecorder() { CurrentAnalysisProgress() = saved_; }
  ProgressRecorder(const ProgressRecorder&) = delete;
  ProgressRecorder& operator=(const ProgressRecorder&) = delete;

  static std::vector<int32_t>& Reports() {
    static std::vector<int32_t> reports;
    return reports;
  }

 private:
  static void QUENRA3_CALL Record(int32_t item, int32_t percent) {
    if (item == 7) Reports().push_back(percent);
  }
  AnalysisProgress saved_;
  HostCallbacks callbacks_{};
};

// The middle value (upper median for an even count).
inline double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace quenra3::testing
