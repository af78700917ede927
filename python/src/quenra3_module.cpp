// The extension module quenra3._quenra3: the library layer for numpy arrays. The Python
// package (quenra3/__init__.py) checks and shapes the arguments and documents the API; this
// module converts, runs the engine with the interpreter lock released, and hands results back
// as arrays that own the engine's vectors (no copies either way).
//
// The engine runs one call at a time per process: every call into it takes engine_lock()
// after releasing the interpreter lock, so Python threads wait for each other here and not
// inside the engine.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/wave_reader.h"
#include "library/in_memory_analysis.h"
#include "library/track_files.h"
#include "library/track_rendering.h"
#if QUENRA3_HAVE_PITCH_TRACKER
#include "pitch/pitch_tracker.h"
#endif

namespace py = pybind11;
namespace lib = quenra3::library;

namespace {

using InputArray = py::array_t<double, py::array::c_style>;

std::mutex& engine_lock() {
  static std::mutex lock;
  return lock;
}

// F0 sources as the package names them.
enum Source : int { kBandPass = 0, kLowPass = 1, kHostCents = 2, kHostHz = 3, kTracker = 4 };

std::span<const double> View(const InputArray& a) {
  return {a.data(), static_cast<size_t>(a.size())};
}

// An array over a vector that the returned array keeps alive.
py::array_t<double> Adopt(std::vector<double>&& values, std::vector<py::ssize_t> shape) {
  auto* owner = new std::vector<double>(std::move(values));
  py::capsule base(owner, [](void* p) { delete static_cast<std::vector<double>*>(p); });
  return py::array_t<double>(shape, owner->data(), base);
}

py::tuple TracksToPython(lib::TrackSet&& tracks) {
  const py::ssize_t frames = tracks.frame_count;
  const py::ssize_t bins = tracks.row_length();
  const int32_t fft_size = tracks.fft_size;
  const double period = tracks.frame_period_ms;
  const int32_t rate = tracks.sample_rate;
  return py::make_tuple(Adopt(std::move(tracks.f0), {frames}), Adopt(std::move(tracks.envelope), {frames, bins}),
                        Adopt(std::move(tracks.aperiodicity), {frames, bins}), rate, fft_size, period);
}

lib::TrackView TracksFromPython(const InputArray& f0, const InputArray& envelope, const InputArray& aperiodicity,
                                int32_t sample_rate, double frame_period_ms, int32_t fft_size) {
  lib::TrackView view;
  view.sample_rate = sample_rate;
  view.frame_period_ms = frame_period_ms;
  view.fft_size = fft_size;
  view.frame_count = static_cast<int32_t>(f0.size());
  view.f0 = View(f0);
  view.envelope = View(envelope);
  view.aperiodicity = View(aperiodicity);
  return view;
}

#if QUENRA3_HAVE_PITCH_TRACKER
// extra_frames: frames tracked beyond the recording's grid.
quenra_pitch::PitchTrack Track(std::span<const double> samples, int32_t sample_rate, double floor_hz,
                               double ceiling_hz, int32_t extra_frames = 0) {
  quenra_pitch::TrackerSettings settings;
  settings.f0_floor_hz = floor_hz;
  settings.f0_ceiling_hz = ceiling_hz;
  return quenra_pitch::TrackPitch(samples, sample_rate, settings,
                                  lib::GridFrames(static_cast<int64_t>(samples.size()), sample_rate) + extra_frames);
}
#endif

[[noreturn, maybe_unused]] void NoTracker() {
  throw std::runtime_error(
      "this build of quenra3 has no pitch tracker; use f0_source=\"bandpass\", \"lowpass\" or an F0 array");
}

// tracker_samples: what the tracker reads when it is not the analysed samples (the command line
// tracks its own float reading of a file while the engine analyses the file's samples). With
// the tracker, the result's seventh item is its host pitch in whole cents, one frame beyond the
// grid as the command line asks it (which names its cache files); else None.
py::tuple AnalyzeSamples(const InputArray& samples, int32_t sample_rate, int source, int32_t lowest_note,
                         int32_t note_span, std::optional<InputArray> host_pitch, double floor_hz,
                         double ceiling_hz, std::optional<InputArray> tracker_samples) {
  lib::TrackSet tracks;
  std::vector<double> tracked_cents;
  {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> hold(engine_lock());
    lib::AnalysisSettings settings;
    settings.lowest_note = lowest_note;
    settings.note_span = note_span;
    switch (source) {
      case kBandPass: settings.f0_source = lib::F0Source::BandPass; break;
      case kLowPass: settings.f0_source = lib::F0Source::LowPass; break;
      case kHostCents:
      case kHostHz:
        settings.f0_source = lib::F0Source::HostPitch;
        settings.host_pitch_in_cents = source == kHostCents;
        if (host_pitch) settings.host_pitch = View(*host_pitch);
        break;
      case kTracker: {
#if QUENRA3_HAVE_PITCH_TRACKER
        // As the command line feeds the tracker to the engine: whole cents through FramePitch.
        const quenra_pitch::PitchTrack track =
            Track(View(tracker_samples ? *tracker_samples : samples), sample_rate, floor_hz, ceiling_hz, 1);
        tracked_cents.reserve(track.f0_hz.size());
        for (double f : track.f0_hz) tracked_cents.push_back(quenra_pitch::PitchCentsForHz(f));
        settings.f0_source = lib::F0Source::HostPitch;
        settings.host_pitch = tracked_cents;
#else
        (void)floor_hz, (void)ceiling_hz, (void)tracker_samples;
        NoTracker();
#endif
        break;
      }
      default: throw std::invalid_argument("unknown F0 source");
    }
    tracks = lib::AnalyseSamples(View(samples), sample_rate, settings);
  }
  const py::tuple result = TracksToPython(std::move(tracks));
  const auto frames = static_cast<py::ssize_t>(tracked_cents.size());
  const py::object cents = source == kTracker ? py::object(Adopt(std::move(tracked_cents), {frames})) : py::none();
  return py::make_tuple(result[0], result[1], result[2], result[3], result[4], result[5], cents);
}

py::tuple TrackPitchArray(const InputArray& samples, int32_t sample_rate, double floor_hz, double ceiling_hz) {
#if QUENRA3_HAVE_PITCH_TRACKER
  quenra_pitch::PitchTrack track;
  {
    py::gil_scoped_release release;
    track = Track(View(samples), sample_rate, floor_hz, ceiling_hz);
  }
  const auto frames = static_cast<py::ssize_t>(track.f0_hz.size());
  return py::make_tuple(Adopt(std::move(track.f0_hz), {frames}), Adopt(std::move(track.voicing), {frames}));
#else
  (void)samples, (void)sample_rate, (void)floor_hz, (void)ceiling_hz;
  NoTracker();
#endif
}

// A whole number of cents or ten-thousandths for an int32 record field, rounded half away
// from zero; name and frame say which value does not fit.
int32_t RecordInt(double v, const char* name, size_t frame) {
  const double r = std::round(v);
  if (!(r >= std::numeric_limits<int32_t>::min() && r <= std::numeric_limits<int32_t>::max())) {
    throw std::invalid_argument(std::string(name) + " at frame " + std::to_string(frame) + " is " +
                                std::to_string(v) + "; it must be finite and fit 32 bits");
  }
  return static_cast<int32_t>(r);
}

double FiniteValue(double v, const char* name, size_t frame) {
  if (!std::isfinite(v)) {
    throw std::invalid_argument(std::string(name) + " at frame " + std::to_string(frame) + " is not finite");
  }
  return v;
}

// The records the command-line host builds for the same edits: pitch pair (6000, 6000 +
// cents), formant and aperiodicity edits, gain 10^(dB / 20), pan, unit levels.
std::vector<FrameEdit> BuildRecords(size_t frames, const InputArray& pitch_cents, const InputArray& formant_cents,
                                    const InputArray& breath, const InputArray& gain_db, const InputArray& pan) {
  for (const InputArray* a : {&pitch_cents, &formant_cents, &breath, &gain_db, &pan}) {
    if (static_cast<size_t>(a->size()) != frames) throw std::invalid_argument("an edit array does not match the frames");
  }
  std::vector<FrameEdit> records(frames, lib::NeutralFrameEdit());
  for (size_t i = 0; i < frames; ++i) {
    FrameEdit& e = records[i];
    e.target_pitch = RecordInt(6000.0 + pitch_cents.data()[i], "pitch_cents", i);
    e.formant_shift = RecordInt(formant_cents.data()[i], "formant_cents", i);
    e.aperiodicity_edit = RecordInt(breath.data()[i], "breath", i);
    e.gain = std::pow(10.0, FiniteValue(gain_db.data()[i], "gain_db", i) / 20.0);
    const double p = FiniteValue(pan.data()[i], "pan", i);
    if (p < -1.0 || p > 1.0) throw std::invalid_argument("pan at frame " + std::to_string(i) + " is outside -1 .. 1");
    e.pan = p;
  }
  return records;
}

py::array_t<double> Render(const InputArray& f0, const InputArray& envelope, const InputArray& aperiodicity,
                           int32_t sample_rate, double frame_period_ms, int32_t fft_size,
                           const InputArray& pitch_cents, const InputArray& formant_cents, const InputArray& breath,
                           const InputArray& gain_db, const InputArray& pan, bool harmonic_cut, double stretch,
                           std::optional<InputArray> anchor_source, std::optional<InputArray> anchor_output,
                           int64_t output_length) {
  if (output_length < 0 || output_length > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("the output length must be 0 to 2^31 - 1 samples");
  }
  py::array_t<double> out({static_cast<py::ssize_t>(output_length), static_cast<py::ssize_t>(2)});
  const std::span<double> samples(out.mutable_data(), 2 * static_cast<size_t>(output_length));
  const lib::TrackView tracks = TracksFromPython(f0, envelope, aperiodicity, sample_rate, frame_period_ms, fft_size);
  {
    py::gil_scoped_release release;
    const std::vector<FrameEdit> records =
        BuildRecords(static_cast<size_t>(f0.size()), pitch_cents, formant_cents, breath, gain_db, pan);
    lib::RenderEdits edits;
    edits.frames = records;
    edits.flags = harmonic_cut ? QUENRA3_FLAG_HARMONIC_CUT : 0;
    if (anchor_source && anchor_output) {
      const std::span<const double> s = View(*anchor_source);
      const std::span<const double> o = View(*anchor_output);
      edits.time_map = lib::TimeMap::Anchors({s.begin(), s.end()}, {o.begin(), o.end()});
    } else {
      edits.time_map = lib::TimeMap::Stretch(stretch);
    }
    std::lock_guard<std::mutex> hold(engine_lock());
    lib::RenderTracks(tracks, edits, output_length, samples);
  }
  return out;
}

void Save(const InputArray& f0, const InputArray& envelope, const InputArray& aperiodicity, int32_t sample_rate,
          double frame_period_ms, int32_t fft_size, const std::string& folder, const std::string& base,
          uint32_t fingerprint) {
  const lib::TrackView tracks = TracksFromPython(f0, envelope, aperiodicity, sample_rate, frame_period_ms, fft_size);
  py::gil_scoped_release release;
  lib::SaveTracks(tracks, folder, base, fingerprint);
}

py::tuple Load(const std::string& folder, const std::string& base, uint32_t fingerprint) {
  lib::TrackSet tracks;
  {
    py::gil_scoped_release release;
    tracks = lib::LoadTracks(folder, base, fingerprint);
  }
  return TracksToPython(std::move(tracks));
}

// The engine's own reading of a WAV file (mono, -1 .. 1), or None when it rejects the file.
py::object ReadWave(const std::string& path) {
  std::vector<double> samples;
  int32_t rate = 0;
  int32_t count = 0;
  {
    py::gil_scoped_release release;
    samples = quenra3::ReadWaveFile(path.c_str(), &rate, &count, quenra3::kWaveReadAll);
  }
  if (rate <= 0 || count <= 0) return py::none();
  const auto n = static_cast<py::ssize_t>(samples.size());
  return py::make_tuple(Adopt(std::move(samples), {n}), rate);
}

uint32_t Fingerprint(const std::string& path) {
  py::gil_scoped_release release;
  return lib::SourceFingerprint(path);
}

}  // namespace

PYBIND11_MODULE(_quenra3, m) {
  m.doc() = "Engine bindings of quenra3; use the functions of the quenra3 package.";
  m.attr("HAVE_PITCH_TRACKER") = static_cast<bool>(QUENRA3_HAVE_PITCH_TRACKER);
#if QUENRA3_HAVE_PITCH_TRACKER
  m.attr("PITCH_TRACKER_REVISION") = quenra_pitch::kPitchTrackerRevision;
#else
  m.attr("PITCH_TRACKER_REVISION") = 0;
#endif
  m.attr("SOURCE_BANDPASS") = static_cast<int>(kBandPass);
  m.attr("SOURCE_LOWPASS") = static_cast<int>(kLowPass);
  m.attr("SOURCE_HOST_CENTS") = static_cast<int>(kHostCents);
  m.attr("SOURCE_HOST_HZ") = static_cast<int>(kHostHz);
  m.attr("SOURCE_TRACKER") = static_cast<int>(kTracker);
  m.def("analyze", &AnalyzeSamples, py::arg("samples"), py::arg("sample_rate"), py::arg("source"),
        py::arg("lowest_note"), py::arg("note_span"), py::arg("host_pitch"), py::arg("floor_hz"),
        py::arg("ceiling_hz"), py::arg("tracker_samples") = py::none());
  m.def("track_pitch", &TrackPitchArray, py::arg("samples"), py::arg("sample_rate"), py::arg("floor_hz"),
        py::arg("ceiling_hz"));
  m.def("render", &Render, py::arg("f0"), py::arg("envelope"), py::arg("aperiodicity"), py::arg("sample_rate"),
        py::arg("frame_period_ms"), py::arg("fft_size"), py::arg("pitch_cents"), py::arg("formant_cents"),
        py::arg("breath"), py::arg("gain_db"), py::arg("pan"), py::arg("harmonic_cut"), py::arg("stretch"),
        py::arg("anchor_source"), py::arg("anchor_output"), py::arg("output_length"));
  m.def("save", &Save);
  m.def("load", &Load);
  m.def("read_wave", &ReadWave);
  m.def("fingerprint", &Fingerprint);
}
