// Writes the known-F0 voice cases used by the side-by-side comparison: for every case a
// 16-bit mono WAV and a CSV of the true F0 per 5 ms frame (0 = unvoiced or silent).
//
// The case kinds: clean, noisy (white noise at 20 dB SNR), breathy, creaky, and the cases that
// trip F0 trackers: telephone (300-3400 Hz band, white noise added after the filter at 20 and
// 10 dB SNR over the voiced frames), female (the first formant at twice the F0), vibrato
// (deep and fast), glide (up to an octave and a half per voiced stretch) and jump (an octave
// up or down in the middle of every voiced stretch), at 8000 to 48000 Hz.
//
//   voice_cases OUTDIR            the comparison's case table
//   voice_cases OUTDIR --long S   one extra case "long" of S seconds at 44100 Hz
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "support/voice_signal.h"

namespace {

using quenra3::testing::VoiceCase;

void PutLe(std::FILE* f, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
}

bool WriteWave16(const std::string& path, const std::vector<double>& x, int32_t rate) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const uint32_t data = static_cast<uint32_t>(x.size() * 2);
  std::fputs("RIFF", f);
  PutLe(f, 36 + data, 4);
  std::fputs("WAVEfmt ", f);
  PutLe(f, 16, 4);
  PutLe(f, 1, 2);
  PutLe(f, 1, 2);
  PutLe(f, static_cast<uint32_t>(rate), 4);
  PutLe(f, static_cast<uint32_t>(rate) * 2, 4);
  PutLe(f, 2, 2);
  PutLe(f, 16, 2);
  std::fputs("data", f);
  PutLe(f, data, 4);
  for (double v : x) {
    const double s = std::fmax(-32768.0, std::fmin(32767.0, std::round(v * 32767.0)));
    PutLe(f, static_cast<uint32_t>(static_cast<int32_t>(s)), 2);
  }
  return std::fclose(f) == 0;
}

constexpr double kTelephoneLowHz = 300.0;
constexpr double kTelephoneHighHz = 3400.0;
constexpr int kTelephoneSections = 2;  // second-order sections per band edge

// A second-order Butterworth section (bilinear transform), high-pass or low-pass.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  Biquad(double corner_hz, double fs, bool high_pass) {
    const double w = 2.0 * std::numbers::pi * corner_hz / fs;
    const double alpha = std::sin(w) / std::numbers::sqrt2;
    const double cw = std::cos(w), a0 = 1.0 + alpha;
    b1 = (high_pass ? -(1.0 + cw) : 1.0 - cw) / a0;
    b0 = b2 = (high_pass ? (1.0 + cw) : (1.0 - cw)) / 2.0 / a0;
    a1 = -2.0 * cw / a0;
    a2 = (1.0 - alpha) / a0;
  }
  double Step(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// The telephone band, then white noise at snr_db against the power of the voiced frames.
void MakeTelephone(quenra3::testing::VoiceSignal& signal, double snr_db, uint32_t seed) {
  const double fs = signal.sample_rate;
  std::vector<Biquad> sections;
  for (int i = 0; i < kTelephoneSections; ++i) {
    sections.emplace_back(kTelephoneLowHz, fs, true);
    sections.emplace_back(kTelephoneHighHz, fs, false);
  }
  for (double& v : signal.samples)
    for (Biquad& b : sections) v = b.Step(v);
  double energy = 0.0;
  size_t count = 0;
  for (size_t k = 0; k < signal.samples.size(); ++k) {
    const size_t frame = static_cast<size_t>(std::llround(static_cast<double>(k) / fs / 0.005));
    if (frame < signal.f0.size() && signal.f0[frame] > 0.0) {
      energy += signal.samples[k] * signal.samples[k];
      ++count;
    }
  }
  if (count == 0) return;
  const double sigma = std::sqrt(energy / static_cast<double>(count) / std::pow(10.0, snr_db / 10.0));
  std::mt19937_64 random(seed);
  const auto uniform = [&random] { return static_cast<double>(random() >> 11) * 0x1.0p-53; };
  for (double& v : signal.samples)
    v += sigma * std::sqrt(-2.0 * std::log(1.0 - uniform())) * std::cos(2.0 * std::numbers::pi * uniform());
}

// A comparison case: the voice, and for the telephone kind its band and noise after it.
struct ComparisonCase {
  VoiceCase voice;
  double telephone_snr_db = 0;  // > 0: a telephone case
};

bool WriteCase(const std::string& dir, const ComparisonCase& cc, std::FILE* index) {
  const VoiceCase& c = cc.voice;
  auto signal = quenra3::testing::GenerateVoiceSignal(c);
  if (cc.telephone_snr_db > 0.0) MakeTelephone(signal, cc.telephone_snr_db, c.seed);
  const std::string wav = dir + "/" + c.name + ".wav";
  if (!WriteWave16(wav, signal.samples, signal.sample_rate)) return false;
  std::FILE* truth = std::fopen((dir + "/" + c.name + ".f0.csv").c_str(), "w");
  if (truth == nullptr) return false;
  std::fprintf(truth, "time,f0\n");
  for (size_t i = 0; i < signal.f0.size(); ++i)
    std::fprintf(truth, "%.3f,%.4f\n", static_cast<double>(i) * 0.005, signal.f0[i]);
  std::fclose(truth);
  const double snr = cc.telephone_snr_db > 0.0 ? cc.telephone_snr_db : std::isfinite(c.snr_db) ? c.snr_db : 999.0;
  std::fprintf(index, "%s,%d,%g,%g,%g,%g,%g\n", c.name.c_str(), c.sample_rate, c.low_hz, c.high_hz, snr,
               c.breathiness, c.creak);
  return true;
}

std::string RangeName(double low, double high) {
  return std::to_string(static_cast<int>(low)) + "-" + std::to_string(static_cast<int>(high));
}

// The failure cases, after the basic ones: for every rate, telephone male and female voices at
// 20 and 10 dB, female voices clean and at 20 dB, and one case each of vibrato, glide and jump.
void AddFailureCases(std::vector<ComparisonCase>& cases, uint32_t seed) {
  const int32_t rates[] = {8000, 16000, 22050, 44100, 48000};
  for (int32_t rate : rates) {
    const auto add = [&](const std::string& kind, double low, double high, const std::string& suffix) -> VoiceCase& {
      ComparisonCase cc;
      VoiceCase& c = cc.voice;
      c.sample_rate = rate;
      c.low_hz = low;
      c.high_hz = high;
      c.seconds = 4.0;
      c.seed = seed++;
      c.name = kind + "_" + RangeName(low, high) + "_" + std::to_string(rate) + suffix;
      cases.push_back(cc);
      return cases.back().voice;
    };
    for (double snr : {20.0, 10.0}) {
      for (const auto& range : {std::pair{80.0, 180.0}, std::pair{160.0, 350.0}}) {
        add("telephone", range.first, range.second, "_snr" + std::to_string(static_cast<int>(snr)));
        cases.back().telephone_snr_db = snr;
      }
    }
    add("female", 170, 320, "").first_formant_per_f0 = 2.0;
    VoiceCase& noisy_female = add("female", 170, 320, "_snr20");
    noisy_female.first_formant_per_f0 = 2.0;
    noisy_female.snr_db = 20.0;
    add("vibrato", 120, 400, "").vibrato_depth = 0.06;
    add("glide", 90, 450, "").glide_octaves = 1.5;
    add("jump", 100, 420, "").octave_jumps = true;
  }
}

std::vector<ComparisonCase> ComparisonCases() {
  std::vector<ComparisonCase> cases;
  const int32_t rates[] = {8000, 16000, 22050, 44100, 48000};
  const double ranges[][2] = {{80, 180}, {160, 350}, {250, 600}};
  uint32_t seed = 100;
  for (int32_t rate : rates) {
    for (const auto& range : ranges) {
      const struct { const char* kind; double snr, breath, creak; } kinds[] = {
          {"clean", INFINITY, 0.0, 0.0}, {"noisy", 20.0, 0.0, 0.0}, {"breathy", INFINITY, 0.6, 0.0},
          {"creaky", INFINITY, 0.0, 0.6}};
      for (const auto& k : kinds) {
        ComparisonCase cc;
        VoiceCase& c = cc.voice;
        c.sample_rate = rate;
        c.low_hz = range[0];
        c.high_hz = range[1];
        c.snr_db = k.snr;
        c.breathiness = k.breath;
        c.creak = k.creak;
        c.seconds = 4.0;
        c.seed = seed++;
        c.name = std::string(k.kind) + "_" + RangeName(range[0], range[1]) + "_" + std::to_string(rate);
        cases.push_back(cc);
      }
    }
  }
  AddFailureCases(cases, seed);
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  const bool long_case = argc == 4 && std::string(argv[2]) == "--long";
  if (argc != 2 && !long_case) {
    std::fprintf(stderr, "usage: voice_cases OUTDIR [--long SECONDS]\n");
    return 2;
  }
  const double long_seconds = long_case ? std::atof(argv[3]) : 0.0;
  if (long_case && !(long_seconds > 0.0 && long_seconds <= 3600.0)) {
    std::fprintf(stderr, "voice_cases: --long wants seconds in (0, 3600]\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::FILE* index = std::fopen((dir + "/cases.csv").c_str(), "w");
  if (index == nullptr) {
    std::fprintf(stderr, "voice_cases: cannot write %s/cases.csv\n", dir.c_str());
    return 1;
  }
  std::fprintf(index, "name,rate,low,high,snr,breathiness,creak\n");
  if (long_case) {
    ComparisonCase cc;
    VoiceCase& c = cc.voice;
    c.name = "long";
    c.sample_rate = 44100;
    c.low_hz = 90;
    c.high_hz = 300;
    c.snr_db = INFINITY;
    c.seconds = long_seconds;
    c.seed = 7;
    if (!WriteCase(dir, cc, index)) return 1;
  } else {
    for (const auto& c : ComparisonCases())
      if (!WriteCase(dir, c, index)) return 1;
  }
  return std::fclose(index) == 0 ? 0 : 1;
}
