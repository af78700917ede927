/*
 * Turns one fuzz input into a simulated host and a run of render requests against an engine
 * handle. ConfigureHost fills the HostItem first, and DriveHandle then spends the bytes left on
 * calls that pass the item's id back with the host callbacks. Both draw from the same FuzzInput,
 * so the order of the reads defines what an input means, and moving one changes how saved inputs
 * replay. A failed check aborts the process.
 */
#include "fuzz_host.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quenra3_fuzz {

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Each mask bit fuzzes one group of fields and the rest stay neutral, so an exhausted input, whose
// mask reads 0, gives a fully neutral edit.
FrameEdit FuzzEdit(FuzzInput& in) {
  FrameEdit e = quenra_host::NeutralFrameEdit();
  const uint8_t mask = in.Take<uint8_t>();
  if (mask & 1) e.pitch_valid = in.Int(0, 1);
  if (mask & 2) {
    // The remainder lies in -19999 .. 19999, so adding up to 4800 for the target cannot overflow.
    e.source_pitch = in.Take<int32_t>() % 20000;
    e.target_pitch = e.source_pitch + in.Int(-4800, 4800);
  }
  if (mask & 4) e.formant_shift = in.Take<uint8_t>() & 1 ? in.Take<int32_t>() : in.Int(-2400, 2400);
  if (mask & 8) e.gain = in.Double();
  if (mask & 16) e.pan = in.Double();
  if (mask & 32) {
    e.source_level = in.Double();
    e.target_level = in.Double();
  }
  if (mask & 64) e.aperiodicity_edit = in.Take<uint8_t>() & 1 ? in.Take<int32_t>() : in.Int(-20000, 20000);
  if (mask & 128) {
    e.aux_ratio_1 = in.Take<int32_t>();
    e.aux_ratio_2 = in.Take<int32_t>();
    e.aux_ratio_3 = in.Take<int32_t>();
  }
  return e;
}

std::string SafeBaseName(FuzzInput& in) {
  // Only plain characters: the fuzzer must not write outside its folder.
  const int32_t n = in.Int(0, 24);
  std::string name;
  for (int32_t i = 0; i < n; ++i) name += static_cast<char>('a' + in.Int(0, 25));
  return name;
}

}  // namespace

void ConfigureHost(FuzzInput& in, quenra_host::HostItem& item, int32_t recording_frames, int32_t sample_rate) {
  switch (in.Int(0, 3)) {
    case 0: item.frame_count = recording_frames; break;
    case 1: item.frame_count = in.Int(-10, recording_frames + 50); break;
    case 2: item.frame_count = in.Take<int32_t>(); break;
    default: item.frame_count = 0; break;
  }
  const int32_t edited = in.Int(0, 64);
  for (int32_t i = 0; i < edited; ++i) item.edits.push_back(FuzzEdit(in));
  item.default_edit = FuzzEdit(in);

  const double fs = sample_rate;
  const int32_t map_kind = in.Int(0, 5);
  // Factor and offset are read for every map kind, even those that use neither.
  const double factor = in.Double();
  const double offset = in.Double();
  switch (map_kind) {
    case 0: break;  // identity
    case 1:  // stretch by a fuzzed factor
      // The lambdas capture by value because item keeps them after this function returns. A factor
      // of 0 or NaN is let through, so the map can yield infinities or NaN.
      item.output_to_source = [factor](double o) { return o / factor; };
      item.source_to_output = [factor](double s) { return s * factor; };
      break;
    case 2:  // stands still
      item.output_to_source = [offset](double) { return offset; };
      break;
    case 3:  // jumps backwards every 3000 samples
      // At 16000 Hz, output 2999 maps to 5998 + 160 = 6158 and output 3000 falls back to 160.
      item.output_to_source = [fs](double o) { return std::fmod(o, 3000.0) * 2.0 + fs * 0.01; };
      break;
    case 4:  // runs far past the end
      item.output_to_source = [offset](double o) { return o + 1e9 + offset; };
      break;
    default:  // fuzzed offset, possibly NaN
      item.output_to_source = [offset](double o) { return o + offset; };
      item.source_to_output = [offset](double s) { return s - offset; };
      break;
  }
  item.lowest_note = in.Bool() ? in.Take<int32_t>() : in.Int(0, 100);
  item.note_span = in.Bool() ? in.Take<int32_t>() : in.Int(-12, 96);
  item.flags = in.Take<int32_t>();
  if (in.Bool()) item.flags &= ~QUENRA3_FLAG_HOST_PITCH;
  item.estimator = in.Bool() ? QUENRA3_ESTIMATOR_LOW_PASS : in.Take<int32_t>();
  const int32_t pitch_kind = in.Int(0, 2);
  const int32_t pitch = in.Take<int32_t>();
  if (pitch_kind == 1) item.frame_pitch = [pitch](int32_t) { return pitch; };
  // Every third frame answers 0; the others share one value in -11999 .. 11999.
  if (pitch_kind == 2) item.frame_pitch = [pitch](int32_t f) { return (f % 3 == 0) ? 0 : pitch % 12000; };
  item.answer_properties = in.Take<uint8_t>() != 7;

  item.cache_folder = FuzzFolder();
  item.cache_base_name = SafeBaseName(in);
  const int32_t string_kind = in.Int(0, 9);
  if (string_kind == 0) item.raw_cache_base_name.assign(260, 'x');  // unterminated
  if (string_kind == 1) item.cache_base_name.assign(250, 'y');       // too long with the suffix
  (void)sample_rate;
}

void DriveHandle(FuzzInput& in, EngineHandle* handle, quenra_host::HostItem& item, bool require_finite) {
  const HostCallbacks* host = quenra_host::HostItem::Callbacks();
  const int32_t calls = in.Int(0, 6);
  int32_t next = 0;
  for (int32_t c = 0; c < calls; ++c) {
    const int32_t kind = in.Int(0, 3);
    // Kinds 0 and 3 continue where the last Synthesize call ended; the other two jump.
    int32_t position = next;
    if (kind == 1) position = in.Int(-100, 200000);
    if (kind == 2) position = in.Take<int32_t>();
    if (in.Int(0, 4) == 0) {
      FrameParameters p{};
      SynthesizeW(handle, host, item.id(), position, &p);
      // Rows are demanded only for a non-negative position with a positive fft_size.
      if (position >= 0 && p.fft_size > 0 && (p.spectrum == nullptr || p.aperiodicity == nullptr))
        Fail("SynthesizeW gave no rows");
      if (position >= 0 && p.spectrum != nullptr) {
        // Volatile keeps the compiler from dropping the reads. An fft_size of 1024 touches 513
        // values per row.
        volatile double sink = 0;  // touch every returned value (ASan checks the bounds)
        for (int32_t k = 0; k <= p.fft_size / 2; ++k) sink = sink + p.spectrum[k] + p.aperiodicity[k];
      }
      continue;
    }
    const int32_t count = in.Bool() ? in.Int(-2, 70) : in.Int(0, 4096);
    const size_t slots = 2 * static_cast<size_t>(count > 0 ? count : 0);
    // Two doubles per requested sample plus two guard values: a count of 64 gives 128 slots, with
    // guards at 128 and 129. A zero or negative count leaves only the guards, so any changed value
    // is caught.
    std::vector<double> out(slots + 2, 12345.0);
    Synthesize(handle, host, item.id(), position, count, out.data());
    if (out[slots] != 12345.0 || out[slots + 1] != 12345.0) Fail("Synthesize wrote past the request");
    // Callers pass false when the engine may render from arbitrary cache bytes, where finite
    // output is not promised.
    if (require_finite && position >= 0)
      for (size_t i = 0; i < slots; ++i)
        if (!std::isfinite(out[i])) Fail("Synthesize produced a non-finite sample");
    next = position + (count > 0 ? count : 0);
  }
}

}  // namespace quenra3_fuzz
