// An engine handle built in memory (pages resident, synthesizer prepared) and a scripted host
// whose callbacks read a process-wide TestHost, for the rendering and frame modifier tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/engine_handle.h"
#include "library/track_rendering.h"
#include "quenra3/quenra3.h"
#include "synthesis/streaming_synthesizer.h"

namespace quenra3::testing {

inline FrameEdit NeutralEdit() { return library::NeutralFrameEdit(); }

// What the callbacks below answer and record. A test owns one and points CurrentHost() at it for
// as long as callbacks may run.
struct TestHost {
  int32_t frame_count = 0;
  std::vector<FrameEdit> edits;  // frames beyond use default_edit
  FrameEdit default_edit = NeutralEdit();
  int32_t flags = 0;
  std::function<double(double)> output_to_source;  // null = identity
  std::function<double(double)> source_to_output;
  // Kept in call order with repeats, so its size is the number of calls made.
  std::vector<int32_t> edit_frames;  // every frame asked through GetFrameEdits

  // Grows the list on demand: Edit(7) on an empty list creates frames 0 to 7 from the current
  // default_edit, and later changes to the default do not reach them. The frame must not be
  // negative, and growing again can invalidate references returned earlier.
  FrameEdit& Edit(int32_t frame) {
    if (edits.size() <= static_cast<size_t>(frame)) edits.resize(static_cast<size_t>(frame) + 1, default_edit);
    return edits[static_cast<size_t>(frame)];
  }
};

// Returns the pointer by reference so that a test can set and reset it. The callbacks dereference
// it unchecked, so it must be set before the engine calls them.
inline TestHost*& CurrentHost() {
  static TestHost* host = nullptr;
  return host;
}

// Callback slots of the test host: free functions, so that they take the host calling
// convention on every target (lambdas cannot be given it).
inline int32_t QUENRA3_CALL TestFrameCount(int32_t) { return CurrentHost()->frame_count; }
inline int32_t QUENRA3_CALL TestFrameEdits(int32_t, int32_t frame, int32_t, FrameEdit* edit) {
  TestHost& h = *CurrentHost();
  // Recorded before the range check, so requests outside the list count too.
  h.edit_frames.push_back(frame);
  *edit = frame >= 0 && static_cast<size_t>(frame) < h.edits.size() ? h.edits[static_cast<size_t>(frame)]
                                                                      : h.default_edit;
  return 1;
}
inline double QUENRA3_CALL TestOutputToSource(int32_t, double p) {
  TestHost& h = *CurrentHost();
  return h.output_to_source ? h.output_to_source(p) : p;
}
inline double QUENRA3_CALL TestSourceToOutput(int32_t, double p) {
  TestHost& h = *CurrentHost();
  return h.source_to_output ? h.source_to_output(p) : p;
}
inline int32_t QUENRA3_CALL TestQueryProperty(int32_t, uint32_t id, void* payload) {
  // Other ids report success without touching the payload, so the caller's own initial values
  // stand.
  if (id == QUENRA3_PROPERTY_FLAGS) *static_cast<int32_t*>(payload) = CurrentHost()->flags;
  return 1;
}

// One table serves all tests because the changing state sits behind CurrentHost(). Slots not
// assigned here stay null.
inline const HostCallbacks* TestCallbacks() {
  static const HostCallbacks table = [] {
    HostCallbacks t{};
    t.GetFrameCount = &TestFrameCount;
    t.GetFrameEdits = &TestFrameEdits;
    t.MapOutputToSource = &TestOutputToSource;
    t.MapSourceToOutput = &TestSourceToOutput;
    t.QueryProperty = &TestQueryProperty;
    return t;
  }();
  return &table;
}

struct HandleSpec {
  int32_t sample_rate = 44100;
  int32_t fft_size = 1024;
  int32_t frame_count = 400;
  std::function<double(int32_t)> f0 = [](int32_t) { return 200.0; };
  // Falls smoothly from 1.0 at bin 0 to 0.5 at bin 100, and stays positive.
  std::function<double(int32_t, int32_t)> spectrum = [](int32_t, int32_t k) { return 1.0 / (1.0 + 0.01 * k); };
  std::function<double(int32_t, int32_t)> aperiodicity = [](int32_t, int32_t k) { return k < 100 ? 0.01 : 0.6; };
};

// A complete handle whose single resident page holds every frame (frame_count <= 1000).
inline std::unique_ptr<EngineHandle> MakeHandle(const HandleSpec& spec) {
  auto handle = std::make_unique<EngineHandle>();
  EngineHandle& h = *handle;
  h.frame_period_ms = 5.0;
  h.sample_rate = spec.sample_rate;
  h.frame_count = spec.frame_count;
  h.fft_size = spec.fft_size;
  h.block_size = 64;
  const int32_t length = spec.fft_size / 2 + 1;
  h.f0_track.resize(static_cast<size_t>(spec.frame_count));
  h.page_capacity = spec.frame_count < kPageFrames ? spec.frame_count : kPageFrames;
  h.spectrum_page.Resize(h.page_capacity, length);
  h.aperiodicity_page.Resize(h.page_capacity, length);
  // Frame f goes to row f because the page begins at frame 0; more frames than the page has rows
  // would write past it.
  for (int32_t f = 0; f < spec.frame_count; ++f) {
    h.f0_track[static_cast<size_t>(f)] = spec.f0(f);
    for (int32_t k = 0; k < length; ++k) {
      h.spectrum_page.row(f)[k] = spec.spectrum(f, k);
      h.aperiodicity_page.row(f)[k] = spec.aperiodicity(f, k);
    }
  }
  // Without frames the handle looks as if no page had been loaded.
  h.page_start = spec.frame_count > 0 ? 0 : -1;
  for (auto* row : {&h.warped_axis, &h.linear_axis, &h.log_spectrum, &h.warped_log_spectrum, &h.spectrum_row,
                    &h.aperiodicity_row}) {
    // A negative size cast to size_t would become enormous, so it gives empty rows instead.
    row->assign(static_cast<size_t>(spec.fft_size > 0 ? spec.fft_size : 0), 0.0);
  }
  h.carry.assign(2 * 64, 0.0);
  // Takes the period in milliseconds; rate, period, block size and FFT size must agree with the
  // handle fields set above.
  CreateSynthesizer(h.synthesizer, spec.sample_rate, 5.0, 64, spec.fft_size);
  return handle;
}

}  // namespace quenra3::testing
