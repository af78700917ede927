// Writes the known-F0 voice cases used by the side-by-side comparison: for every case a
// 16-bit mono WAV and a CSV of the true F0 per 5 ms frame (0 = unvoiced or silent).
//
//   voice_cases OUTDIR            the comparison's case table
//   voice_cases OUTDIR --long S   one extra case "long" of S seconds at 44100 Hz
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

bool WriteCase(const std::string& dir, const VoiceCase& c, std::FILE* index) {
  const auto signal = quenra3::testing::GenerateVoiceSignal(c);
  const std::string wav = dir + "/" + c.name + ".wav";
  if (!WriteWave16(wav, signal.samples, signal.sample_rate)) return false;
  std::FILE* truth = std::fopen((dir + "/" + c.name + ".f0.csv").c_str(), "w");
  if (truth == nullptr) return false;
  std::fprintf(truth, "time,f0\n");
  for (size_t i = 0; i < signal.f0.size(); ++i)
    std::fprintf(truth, "%.3f,%.4f\n", static_cast<double>(i) * 0.005, signal.f0[i]);
  std::fclose(truth);
  std::fprintf(index, "%s,%d,%g,%g,%g,%g,%g\n", c.name.c_str(), c.sample_rate, c.low_hz, c.high_hz,
               std::isfinite(c.snr_db) ? c.snr_db : 999.0, c.breathiness, c.creak);
  return true;
}

std::vector<VoiceCase> ComparisonCases() {
  std::vector<VoiceCase> cases;
  const int32_t rates[] = {8000, 16000, 22050, 44100, 48000};
  const double ranges[][2] = {{80, 180}, {160, 350}, {250, 600}};
  uint32_t seed = 100;
  for (int32_t rate : rates) {
    for (const auto& range : ranges) {
      const struct { const char* kind; double snr, breath, creak; } kinds[] = {
          {"clean", INFINITY, 0.0, 0.0}, {"noisy", 20.0, 0.0, 0.0}, {"breathy", INFINITY, 0.6, 0.0},
          {"creaky", INFINITY, 0.0, 0.6}};
      for (const auto& k : kinds) {
        VoiceCase c;
        c.sample_rate = rate;
        c.low_hz = range[0];
        c.high_hz = range[1];
        c.snr_db = k.snr;
        c.breathiness = k.breath;
        c.creak = k.creak;
        c.seconds = 4.0;
        c.seed = seed++;
        c.name = std::string(k.kind) + "_" + std::to_string(static_cast<int>(range[0])) + "-" +
                 std::to_string(static_cast<int>(range[1])) + "_" + std::to_string(rate);
        cases.push_back(c);
      }
    }
  }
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
    VoiceCase c;
    c.name = "long";
    c.sample_rate = 44100;
    c.low_hz = 90;
    c.high_hz = 300;
    c.snr_db = INFINITY;
    c.seconds = long_seconds;
    c.seed = 7;
    if (!WriteCase(dir, c, index)) return 1;
  } else {
    for (const auto& c : ComparisonCases())
      if (!WriteCase(dir, c, index)) return 1;
  }
  return std::fclose(index) == 0 ? 0 : 1;
}
