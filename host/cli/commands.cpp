#include "commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "audio_file.h"
#include "cli_error.h"
#include "file_util.h"

namespace quenra_cli {

namespace {

void CheckNotInput(const std::string& output, const std::string& input) {
  if (SameFile(output, input)) throw CliError("output " + output + " is the input file; choose another name");
}

double ToDb(double power) { return 10.0 * std::log10(std::max(power, 1e-30)); }

// The frame of a source position, as the engine picks it.
int32_t FrameOfSource(double source_position, int32_t sample_rate, int32_t frame_count) {
  const int32_t i = static_cast<int32_t>(source_position / sample_rate * 1000.0 / 5.0);
  return std::clamp(i, 0, std::max(frame_count - 1, 0));
}

struct Peak {
  double hz;
  double db;
};

// Local maxima of the envelope in dB below 5.5 kHz that stand out from the lowest point since
// the previous peak by at least 1 dB, in order of frequency (the formants, and often the region of the first harmonics).
std::vector<Peak> EnvelopePeaks(const double* spectrum, int32_t fft_size, int32_t sample_rate, size_t max_peaks) {
  std::vector<Peak> peaks;
  const int32_t bins = fft_size / 2 + 1;
  const double bin_hz = static_cast<double>(sample_rate) / fft_size;
  const int32_t limit = std::min(bins - 1, static_cast<int32_t>(5500.0 / bin_hz));
  double valley = ToDb(spectrum[0]);
  for (int32_t k = 1; k < limit && peaks.size() < max_peaks; ++k) {
    const double here = ToDb(spectrum[k]);
    valley = std::min(valley, here);
    if (here > ToDb(spectrum[k - 1]) && here >= ToDb(spectrum[k + 1]) && here - valley >= 1.0) {
      peaks.push_back({k * bin_hz, here});
      valley = here;
    }
  }
  return peaks;
}

double MeanAperiodicity(const double* ap, int32_t fft_size, int32_t sample_rate, double lo_hz, double hi_hz) {
  const double bin_hz = static_cast<double>(sample_rate) / fft_size;
  double sum = 0.0;
  int n = 0;
  for (int32_t k = 0; k <= fft_size / 2; ++k) {
    const double f = k * bin_hz;
    if (f >= lo_hz && f < hi_hz) {
      sum += ap[k];
      ++n;
    }
  }
  return n > 0 ? sum / n : std::nan("");
}

}  // namespace

void ValidateEdits(const EditOptions& e, double stretch) {
  if (!(stretch >= 0.01 && stretch <= 100.0)) throw CliError("--stretch: expected a factor from 0.01 to 100");
  if (e.pan < -1.0 || e.pan > 1.0) throw CliError("--pan: expected a value from -1 (left) to 1 (right)");
  if (std::fabs(e.pitch_cents) > 4800.0) throw CliError("--pitch: expected cents from -4800 to 4800");
  if (std::abs(e.formant_cents) > 4800) throw CliError("--formant: expected cents from -4800 to 4800");
  if (std::abs(e.breath) > 100000) throw CliError("--breath: expected ten-thousandths from -100000 to 100000");
  if (std::fabs(e.gain_db) > 120.0) throw CliError("--gain: expected decibels from -120 to 120");
}

void CheckOutputPath(const std::string& output, const EngineSession& session) {
  CheckNotInput(output, session.input_path());
  CheckNotInput(output, session.engine_input_path());
  for (const auto& file : session.CacheFiles()) {
    if (SameFile(output, file)) throw CliError("output " + output + " is a cache file of the input");
  }
}

void RunRender(const RenderOptions& o) {
  ValidateEdits(o.edits, o.stretch);
  const int format = OutputFormatFor(o.output, o.bits);
  CheckNotInput(o.output, o.input);
  EngineSession session(o.input, o.analysis);
  CheckOutputPath(o.output, session);
  const FrameTrack track = session.ReadTrack();
  const EditPlan plan = BuildEditPlan(o.edits, session.SourceFramesFromTrack(track));
  session.ApplyPlan(plan, o.stretch);
  WriteStereoStream(o.output, session.sample_rate(), format,
                    [&session](double* buffer, int64_t frames) { return session.RenderNext(buffer, frames); });
}

void RunAnalyze(const std::string& input, const AnalysisOptions& options) {
  EngineSession session(input, options);
  const FrameTrack track = session.ReadTrack();
  std::vector<double> voiced;
  for (double f : track.f0) {
    if (f > 0.0) voiced.push_back(f);
  }
  std::printf("input:     %s\n", session.input_path().c_str());
  if (session.converted()) std::printf("converted: %s\n", session.engine_input_path().c_str());
  std::printf("audio:     %d Hz, %lld samples, %.3f s\n", session.sample_rate(),
              static_cast<long long>(session.sample_count()),
              static_cast<double>(session.sample_count()) / session.sample_rate());
  std::printf("frames:    %d of 5 ms, FFT size %d\n", session.frame_count(), track.fft_size);
  if (!voiced.empty()) {
    std::nth_element(voiced.begin(), voiced.begin() + static_cast<long>(voiced.size() / 2), voiced.end());
    std::printf("voiced:    %zu frames, median F0 %.1f Hz\n", voiced.size(), voiced[voiced.size() / 2]);
  } else {
    std::printf("voiced:    0 frames\n");
  }
  std::printf("analysis:  %s\n", session.analysed() ? "done" : "reused from the cache");
  const auto files = session.CacheFiles();
  for (size_t i = 0; i < files.size(); ++i) std::printf("%s%s\n", i == 0 ? "cache:     " : "           ", files[i].c_str());
}

void RunF0(const F0Options& o) {
  if (o.format != "csv" && o.format != "json") throw CliError("--format: expected csv or json");
  EngineSession session(o.input, o.analysis);
  const FrameTrack track = session.ReadTrack();
  if (o.format == "csv") {
    std::printf("time,f0_hz,voiced\n");
    for (size_t i = 0; i < track.f0.size(); ++i) {
      std::printf("%.3f,%.3f,%d\n", FrameTime(static_cast<int32_t>(i)), track.f0[i], track.f0[i] > 0.0 ? 1 : 0);
    }
    return;
  }
  // One frame per line: readable, and still a single JSON document.
  nlohmann::ordered_json head;
  head["input"] = session.input_path();
  head["sample_rate"] = session.sample_rate();
  head["frame_period_ms"] = 5.0;
  std::string text = head.dump();
  text.pop_back();  // the closing brace
  std::printf("%s,\"frames\":[\n", text.c_str());
  for (size_t i = 0; i < track.f0.size(); ++i) {
    nlohmann::ordered_json f;
    f["time"] = std::round(FrameTime(static_cast<int32_t>(i)) * 1000.0) / 1000.0;
    f["f0"] = track.f0[i];
    f["voiced"] = track.f0[i] > 0.0;
    std::printf(" %s%s\n", f.dump().c_str(), i + 1 < track.f0.size() ? "," : "");
  }
  std::printf("]}\n");
}

void RunFrame(const FrameOptions& o) {
  ValidateEdits(o.edits, o.stretch);
  if (!(o.at_seconds >= 0.0)) throw CliError("--at: expected a time in seconds from 0");
  EngineSession session(o.input, o.analysis);
  const FrameTrack track = session.ReadTrack();
  const EditPlan plan = BuildEditPlan(o.edits, session.SourceFramesFromTrack(track));
  session.ApplyPlan(plan, o.stretch);
  const double duration = static_cast<double>(session.OutputLength()) / session.sample_rate();
  if (o.at_seconds >= duration) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.3f", duration);
    throw CliError("--at: the output is only " + std::string(text) + " s long");
  }
  const int32_t position = static_cast<int32_t>(o.at_seconds * session.sample_rate());
  const double source = o.stretch == 1.0 ? position : position / o.stretch;
  const int32_t frame = FrameOfSource(source, session.sample_rate(), session.frame_count());
  const FrameParameters p = session.FrameAt(position);
  if (p.fft_size <= 0 || p.spectrum == nullptr || p.aperiodicity == nullptr) {
    throw CliError("the engine returned no parameters for this frame");
  }
  const int32_t bins = p.fft_size / 2 + 1;
  const auto peaks = EnvelopePeaks(p.spectrum, p.fft_size, session.sample_rate(), 4);
  struct Band {
    const char* name;
    double lo, hi;
  };
  const Band bands[] = {{"0-1k", 0, 1000}, {"1-2k", 1000, 2000}, {"2-4k", 2000, 4000}, {"4-8k", 4000, 8000}};
  if (o.json || o.full) {
    nlohmann::ordered_json doc;
    doc["time"] = o.at_seconds;
    doc["position"] = position;
    doc["frame"] = frame;
    doc["f0"] = p.f0;
    doc["voiced"] = p.f0 > 0.0;
    doc["fft_size"] = p.fft_size;
    doc["sample_rate"] = session.sample_rate();
    doc["bin_hz"] = static_cast<double>(session.sample_rate()) / p.fft_size;
    auto peak_list = nlohmann::ordered_json::array();
    for (const auto& pk : peaks) peak_list.push_back({{"hz", pk.hz}, {"db", pk.db}});
    doc["envelope_peaks"] = std::move(peak_list);
    nlohmann::ordered_json ap;
    for (const auto& b : bands) {
      const double m = MeanAperiodicity(p.aperiodicity, p.fft_size, session.sample_rate(), b.lo, b.hi);
      if (std::isfinite(m)) ap[b.name] = m;
    }
    doc["mean_aperiodicity"] = std::move(ap);
    doc["aux_factor_1"] = p.aux_factor_1;
    doc["aux_factor_2"] = p.aux_factor_2;
    doc["aux_factor_3"] = p.aux_factor_3;
    if (o.full) {
      doc["spectrum"] = std::vector<double>(p.spectrum, p.spectrum + bins);
      doc["aperiodicity"] = std::vector<double>(p.aperiodicity, p.aperiodicity + bins);
    }
    std::cout << doc.dump(o.full ? -1 : 1) << "\n";
    return;
  }
  std::printf("time:           %.3f s (output position %d, source frame %d)\n", o.at_seconds, position, frame);
  if (p.f0 > 0.0) std::printf("f0:             %.2f Hz\n", p.f0);
  else std::printf("f0:             unvoiced\n");
  std::printf("fft size:       %d (%d bins of %.2f Hz)\n", p.fft_size, bins,
              static_cast<double>(session.sample_rate()) / p.fft_size);
  std::printf("envelope peaks:");
  for (const auto& pk : peaks) std::printf(" %.0f Hz (%.1f dB)", pk.hz, pk.db);
  std::printf("%s\n", peaks.empty() ? " none below 5.5 kHz" : "");
  std::printf("aperiodicity:  ");
  for (const auto& b : bands) {
    const double m = MeanAperiodicity(p.aperiodicity, p.fft_size, session.sample_rate(), b.lo, b.hi);
    if (std::isfinite(m)) std::printf(" %s Hz %.3f", b.name, m);
  }
  std::printf("\n");
}

}  // namespace quenra_cli
