// The host side of the boundary: items answer the engine's callbacks through one shared
// table, each by its own id.
#include "host_item.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quenra_host {
namespace {

TEST(FramesForSamples, CountsWholeFiveMillisecondFrames) {
  struct Case {
    int64_t samples;
    int32_t rate;
    int32_t frames;
  };
  // Partial frames are dropped. At 44100 Hz a frame is 220.5 samples, so 220 samples give 0 and
  // 221 give 1; 68545 samples at 48000 Hz make 285.6 frames, counted as 285. A rate of 0 has to
  // yield 0 frames, not a division by zero.
  for (const Case& c : {Case{44100, 44100, 200}, Case{441000, 44100, 2000}, Case{220, 44100, 0},
                        Case{221, 44100, 1}, Case{68545, 48000, 285}, Case{0, 16000, 0}, Case{100, 0, 0}}) {
    EXPECT_EQ(FramesForSamples(c.samples, c.rate), c.frames) << c.samples << " at " << c.rate;
  }
}

TEST(HostItem, TheSharedTableReachesEachItemByItsId) {
  HostItem a, b;
  a.SetNeutralFrames(3);
  b.SetNeutralFrames(7);
  a.edits[1].formant_shift = 120;
  b.default_edit.formant_shift = -50;
  const HostCallbacks* t = HostItem::Callbacks();
  EXPECT_EQ(t->GetFrameCount(a.id()), 3);
  EXPECT_EQ(t->GetFrameCount(b.id()), 7);
  FrameEdit e;
  t->GetFrameEdits(a.id(), 1, 1, &e);
  EXPECT_EQ(e.formant_shift, 120);
  t->GetFrameEdits(b.id(), 20, 1, &e);  // beyond the records: the default record
  EXPECT_EQ(e.formant_shift, -50);
  // Each item counts only the requests made with its own id, and b's request beyond its records
  // counts too.
  EXPECT_EQ(a.frame_edit_calls, 1);
  EXPECT_EQ(b.frame_edit_calls, 1);
  EXPECT_EQ(t->reserved2, nullptr);
  EXPECT_EQ(t->reserved3, nullptr);
  EXPECT_EQ(t->reserved9, nullptr);
  // The item is destroyed when the lambda returns, so only its id survives. A late callback with
  // that id must find no item and report 0 frames.
  const int32_t gone = [] {
    HostItem c;
    return c.id();
  }();
  EXPECT_EQ(FindHostItem(gone), nullptr);
  EXPECT_EQ(t->GetFrameCount(gone), 0);
}

TEST(HostItem, TimeMapDefaultsToIdentity) {
  HostItem item;
  const HostCallbacks* t = HostItem::Callbacks();
  EXPECT_DOUBLE_EQ(t->MapOutputToSource(item.id(), 1234.5), 1234.5);
  item.output_to_source = [](double o) { return o / 2.0; };
  item.source_to_output = [](double s) { return s * 2.0; };
  EXPECT_DOUBLE_EQ(t->MapOutputToSource(item.id(), 1000.0), 500.0);
  EXPECT_DOUBLE_EQ(t->MapSourceToOutput(item.id(), 500.0), 1000.0);
  // One counter serves both directions and includes the identity call made before the functions
  // were set: two output-to-source calls plus one source-to-output.
  EXPECT_EQ(item.map_calls, 3);
}

TEST(HostItem, PropertiesAndStrings) {
  HostItem item;
  item.lowest_note = 43;
  item.note_span = 25;
  item.flags = QUENRA3_FLAG_HARMONIC_CUT;
  item.estimator = QUENRA3_ESTIMATOR_LOW_PASS;
  item.frame_pitch = [](int32_t frame) { return 6000 + frame; };
  const HostCallbacks* t = HostItem::Callbacks();
  QnNoteRange range{0, 0};
  t->QueryProperty(item.id(), QUENRA3_PROPERTY_NOTE_RANGE, &range);
  EXPECT_EQ(range.lowest_note, 43);
  EXPECT_EQ(range.note_span, 25);
  int32_t value = 0;
  t->QueryProperty(item.id(), QUENRA3_PROPERTY_FLAGS, &value);
  EXPECT_EQ(value, QUENRA3_FLAG_HARMONIC_CUT);
  t->QueryProperty(item.id(), QUENRA3_PROPERTY_F0_ESTIMATOR, &value);
  EXPECT_EQ(value, QUENRA3_ESTIMATOR_LOW_PASS);
  // The payload carries the question as well as the answer: frame 12 goes in, and 6000 + 12 comes
  // back in pitch.
  QnFramePitch pitch{12, 0};
  t->QueryProperty(item.id(), QUENRA3_PROPERTY_FRAME_PITCH, &pitch);
  EXPECT_EQ(pitch.pitch, 6012);
  EXPECT_EQ(item.frame_pitch_queries, std::vector<int32_t>{12});
  EXPECT_EQ(item.flags_queries, 1);
  item.answer_properties = false;
  // Cleared because value still holds the estimator answer, which would hide whether this query
  // wrote anything.
  value = 0;
  t->QueryProperty(item.id(), QUENRA3_PROPERTY_FLAGS, &value);
  EXPECT_EQ(value, 0);

  item.cache_folder = "/tmp/cache/";
  item.cache_base_name = std::string(300, 'x');
  char buffer[260];
  // Filling with a nonzero byte means any terminator found below was written by the callback.
  std::memset(buffer, '#', sizeof(buffer));
  t->GetCacheFolder(item.id(), 260, buffer);
  EXPECT_STREQ(buffer, "/tmp/cache/");
  t->GetCacheBaseName(item.id(), 260, buffer);
  EXPECT_EQ(std::strlen(buffer), 259u);  // truncated, still terminated
  item.on_progress = [&](int32_t p) { value = p; };
  t->ReportProgress(item.id(), 42);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(item.progress, std::vector<int32_t>{42});
}

TEST(NeutralFrameEdit, AsksForNoChange) {
  const FrameEdit e = NeutralFrameEdit();
  EXPECT_EQ(e.pitch_valid, 1);
  EXPECT_EQ(e.source_pitch, e.target_pitch);
  EXPECT_EQ(e.formant_shift, 0);
  EXPECT_EQ(e.aperiodicity_edit, 0);
  EXPECT_DOUBLE_EQ(e.gain, 1.0);
  EXPECT_DOUBLE_EQ(e.pan, 0.0);
  // A positive level keeps the equality below from passing with both levels left at zero.
  EXPECT_GT(e.source_level, 0.0);
  EXPECT_DOUBLE_EQ(e.target_level, e.source_level);
}

}  // namespace
}  // namespace quenra_host
