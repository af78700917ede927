// The host's translation of command-line edits into per-frame records: curves, note ranges,
// levels, and JSON edit files.
#include "edit_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "cli_error.h"
#include "host/cli/cli_test_support.h"

namespace quenra_cli {
namespace {

// The points are joined by straight lines, so 0.25 s gives 25 and 1.5 s, halfway between 100 and
// -100, gives 0. Outside the points there is no extrapolation: -1 s takes the first value and 9 s
// the last.
TEST(Curve, InterpolatesBetweenPointsAndHoldsTheEnds) {
  const Curve c({{1.0, 100.0}, {0.0, 0.0}, {2.0, -100.0}});  // unsorted on purpose
  struct Case {
    double t, want;
  };
  for (const Case& k : {Case{-1.0, 0.0}, Case{0.0, 0.0}, Case{0.25, 25.0}, Case{1.0, 100.0}, Case{1.5, 0.0},
                        Case{2.0, -100.0}, Case{9.0, -100.0}}) {
    EXPECT_DOUBLE_EQ(c.At(k.t), k.want) << "t = " << k.t;
  }
}

TEST(Curve, ParsesSeparatorsAndCommentsAndNamesBadLines) {
  // The four ways of writing a point are mixed on purpose: space, comma, semicolon with tab, and a
  // CRLF line end. Blank lines and text after # add no points, which leaves three. At 0.75 s the
  // value lies midway between 20 and 30.
  const Curve c = ParseCurveText("# header\n0 10\n\n0.5,20 # half\n1.0;\t30\r\n", "c.txt", kPitchShiftRange);
  ASSERT_EQ(c.points().size(), 3u);
  EXPECT_DOUBLE_EQ(c.At(0.75), 25.0);
  struct Bad {
    const char* text;
    const char* where;
  };
  // Text is held to a stricter rule than the constructor, which sorts its points: here a time
  // below the one before it is an error. Line numbers count from 1, and the value is checked
  // against the range passed in, so the same text may be valid for another kind of curve.
  for (const Bad& b : {Bad{"0 1\nx 2\n", "c.txt:2"}, Bad{"0 1 2\n", "c.txt:1"}, Bad{"-1 3\n", "c.txt:1"},
                       Bad{"# only comments\n", "no points"}, Bad{"0 nan\n", "c.txt:1"},
                       Bad{"0 1\n0.5 2\n0.4 3\n", "c.txt:3: the time goes back"},
                       Bad{"0 100000\n", "c.txt:1: expected cents from -4800 to 4800"}}) {
    try {
      ParseCurveText(b.text, "c.txt", kPitchShiftRange);
      ADD_FAILURE() << "accepted: " << b.text;
    } catch (const CliError& e) {
      EXPECT_NE(std::string(e.what()).find(b.where), std::string::npos) << e.what();
    }
  }
}

TEST(NoteRange, CoversTheRequestedHertz) {
  struct Case {
    const char* text;
    int32_t lowest, span;
  };
  // 440 Hz is note 69 exactly; 100 Hz is note 43.35, 400 Hz note 67.35.
  for (const Case& c : {Case{"440:880", 69, 12}, Case{"110:440", 45, 24}, Case{"100:400", 43, 25},
                        Case{"65.41:1046.5", 36, 48}, Case{"439:441", 68, 2}}) {
    // The low end is rounded down to a whole note and the high end up, and the span is their
    // difference. For 100:400 that is 43 and 68, so 25; for 439:441, just either side of note 69,
    // it is 68 and 70, so 2.
    const NoteRange r = ParseF0Range(c.text);
    EXPECT_EQ(r.lowest_note, c.lowest) << c.text;
    EXPECT_EQ(r.note_span, c.span) << c.text;
    // The range really covers the request.
    double low = 0, high = 0;
    // The request is read again here, apart from the parser under test, and the notes are turned
    // back into Hz. The small tolerance lets exact notes such as 440 pass despite rounding in pow.
    std::sscanf(c.text, "%lf:%lf", &low, &high);
    EXPECT_LE(440.0 * std::pow(2.0, (r.lowest_note - 69) / 12.0), low + 1e-9) << c.text;
    EXPECT_GE(440.0 * std::pow(2.0, (r.lowest_note + r.note_span - 69) / 12.0), high - 1e-9) << c.text;
  }
  // Both ends must be present, numeric and above zero, since a note number needs a logarithm, and
  // the low end must come first. A third part is an error too, not ignored.
  for (const char* bad : {"", "100", "100:", ":400", "400:100", "0:100", "-5:100", "a:b", "100:400:500"}) {
    EXPECT_THROW(ParseF0Range(bad), CliError) << bad;
  }
}

TEST(HzToAbsoluteCents, UsesTheEngineScale) {
  // The scale has 1200 cents to the octave with 440 Hz at 6900, a hundred times the note number
  // 69. Zero Hz has no logarithm and maps to 0, the value that also marks an unvoiced frame in the
  // source pitch.
  EXPECT_EQ(HzToAbsoluteCents(440.0), 6900);
  EXPECT_EQ(HzToAbsoluteCents(880.0), 8100);
  EXPECT_EQ(HzToAbsoluteCents(220.0), 5700);
  EXPECT_EQ(HzToAbsoluteCents(0.0), 0);
}

TEST(FrameLevels, RmsPerFiveMillisecondsWithAFloor) {
  // 8000 Hz: 40 samples per frame. Frame 0 silent, frame 1 a constant 0.5, frame 2 a square
  // wave of amplitude 0.25, frame 3 only partly present and louder than full scale.
  std::vector<float> x(130, 0.0f);
  for (size_t i = 40; i < 80; ++i) x[i] = 0.5f;
  for (size_t i = 80; i < 120; ++i) x[i] = (i % 2) ? 0.25f : -0.25f;
  for (size_t i = 120; i < 130; ++i) x[i] = 3.0f;  // beyond full scale
  // The arguments are the samples, the rate, the number of frames wanted and the floor. The count
  // is not derived from the samples: 130 of them fill only three and a quarter frames, yet five
  // levels come back.
  const auto levels = FrameLevels(x, 8000, 5, 1e-9);
  ASSERT_EQ(levels.size(), 5u);
  EXPECT_DOUBLE_EQ(levels[0], 1e-9);
  EXPECT_DOUBLE_EQ(levels[1], 0.5);
  EXPECT_DOUBLE_EQ(levels[2], 0.25);
  EXPECT_DOUBLE_EQ(levels[3], 1.0);   // the 10 samples present, held at full scale
  EXPECT_DOUBLE_EQ(levels[4], 1e-9);  // beyond the samples
}

TEST(FrameLevels, FramesOfFractionalLengthTileTheSamples) {
  // 44100 Hz: frames are 220.5 samples; every sample belongs to exactly one frame.
  std::vector<float> x(2205, 0.0f);
  x[220] = 1.0f;  // frame 0 covers 0..220
  x[221] = 1.0f;  // frame 1 starts at ceil(220.5) = 221
  // Frame 1 runs from 221 to 440, so it holds 220 samples where frame 0 holds 221. One full-scale
  // sample in each gives the two different divisors below. A boundary off by one sample would put
  // both in the same frame and leave the other at 0.
  const auto levels = FrameLevels(x, 44100, 10, 0.0);
  EXPECT_NEAR(levels[0], std::sqrt(1.0 / 221.0), 1e-12);
  EXPECT_NEAR(levels[1], std::sqrt(1.0 / 220.0), 1e-12);
  EXPECT_DOUBLE_EQ(levels[2], 0.0);
}

// Builds source frames whose levels differ from one to the next, so an edit plan that mixed up its
// frames would show. Pitch is in absolute cents, near 5700 (220 Hz) on even frames.
SourceFrames Frames(size_t n) {
  SourceFrames f;
  for (size_t i = 0; i < n; ++i) {
    f.level.push_back(0.1 * (i + 1));
    f.pitch.push_back(i % 2 == 0 ? 5700 + static_cast<int32_t>(i) : 0);  // odd frames unvoiced
  }
  return f;
}

TEST(BuildEditPlan, ConstantEditsReachEveryFrame) {
  EditOptions o;
  o.pitch_cents = 300;
  o.formant_cents = -150;
  o.breath = 4000;
  o.harmonic_cut = true;
  o.gain_db = 20.0;
  o.pan = -0.5;
  const EditPlan plan = BuildEditPlan(o, Frames(6));
  ASSERT_EQ(plan.edits.size(), 6u);
  EXPECT_EQ(plan.flags, QUENRA3_FLAG_HARMONIC_CUT);
  for (size_t i = 0; i < 6; ++i) {
    const FrameEdit& e = plan.edits[i];
    // An unvoiced frame gets 6000 as its source pitch instead of 0. The shift is then added as for
    // a voiced frame, so the target is 6300 and the frame still counts as valid.
    const int32_t source = i % 2 == 0 ? 5700 + static_cast<int32_t>(i) : 6000;
    EXPECT_EQ(e.pitch_valid, 1);
    EXPECT_EQ(e.source_pitch, source) << i;
    EXPECT_EQ(e.target_pitch, source + 300) << i;
    EXPECT_EQ(e.formant_shift, -150);
    EXPECT_EQ(e.aperiodicity_edit, 4000);
    // Decibels are amplitude decibels: 20 dB is 10^(20/20) = 10. Gain stays apart from the levels,
    // which is why the target level below still equals the source level.
    EXPECT_DOUBLE_EQ(e.gain, 10.0);
    EXPECT_DOUBLE_EQ(e.pan, -0.5);
    EXPECT_DOUBLE_EQ(e.source_level, 0.1 * (i + 1));
    EXPECT_DOUBLE_EQ(e.target_level, e.source_level);
    // The OR is zero only when all three ratios are zero.
    EXPECT_EQ(e.aux_ratio_1 | e.aux_ratio_2 | e.aux_ratio_3, 0);
  }
}

TEST(BuildEditPlan, CurvesAreSampledAtFrameTimes) {
  EditOptions o;
  o.pitch_cents = 100;
  o.pitch_curve = Curve({{0.0, 0.0}, {0.02, 1200.0}});  // frame 4 is at 0.02 s
  o.level_curve = Curve({{0.0, 0.0}, {0.01, -20.0}});
  const EditPlan plan = BuildEditPlan(o, Frames(6));
  // Frames are 5 ms apart, so the curve climbs 300 cents a frame, and the constant 100 is added to
  // it: frame 2, at 0.01 s, gets 600 + 100 = 700. Frame 5 lies past the last point and keeps the
  // end value.
  const int32_t shift[6] = {100, 400, 700, 1000, 1300, 1300};
  // The level curve is in decibels and scales the target level only. Frame 1 is halfway down, at
  // -10 dB, which is 10^-0.5; from frame 2 on the curve holds -20 dB, a factor of 0.1.
  const double level_gain[6] = {1.0, std::pow(10.0, -0.5), 0.1, 0.1, 0.1, 0.1};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(plan.edits[i].target_pitch - plan.edits[i].source_pitch, shift[i]) << i;
    EXPECT_NEAR(plan.edits[i].target_level / plan.edits[i].source_level, level_gain[i], 1e-12) << i;
  }
}

TEST(ApplyEditJson, SelectsFramesByIndexRangeAndTime) {
  EditPlan plan = BuildEditPlan(EditOptions{}, Frames(10));
  // The default fields reach the whole plan, while each entry of the list changes only the fields
  // it names in the frames it selects. Fields that no entry names keep what the options gave.
  ApplyEditJson(R"({
    "default": {"aux_ratio_1": 7},
    "frames": [
      {"frame": 2, "target_pitch": 6900, "pitch_valid": 0},
      {"from": 4, "to": 6, "formant_shift": 250, "aperiodicity_edit": -3000},
      {"start": 0.03, "end": 0.04, "pan": 1, "gain_db": -20},
      {"from": 8, "source_level": 0, "target_level": 0.5, "aux_ratio_2": 2500, "aux_ratio_3": -1},
      {"frame": 0, "source_pitch": 6000, "pitch_shift": -1200, "level_db": 6}
    ],
    "flags": 20
  })", "e.json", plan);
  EXPECT_EQ(plan.flags, 20);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(plan.edits[i].aux_ratio_1, 7) << i;
  EXPECT_EQ(plan.edits[2].target_pitch, 6900);
  EXPECT_EQ(plan.edits[2].pitch_valid, 0);
  EXPECT_EQ(plan.edits[1].pitch_valid, 1);
  // The upper index is exclusive: 4 to 6 selects frames 4 and 5, and frame 6 keeps its shift of 0.
  for (size_t i : {4u, 5u}) {
    EXPECT_EQ(plan.edits[i].formant_shift, 250);
    EXPECT_EQ(plan.edits[i].aperiodicity_edit, -3000);
  }
  EXPECT_EQ(plan.edits[6].formant_shift, 0);
  EXPECT_DOUBLE_EQ(plan.edits[6].pan, 1.0);  // 0.03 s is frame 6; 0.04 s (frame 8) is excluded
  EXPECT_DOUBLE_EQ(plan.edits[7].pan, 1.0);
  EXPECT_DOUBLE_EQ(plan.edits[8].pan, 0.0);
  EXPECT_NEAR(plan.edits[6].gain, 0.1, 1e-12);
  // Without an upper end the selection runs to the last frame. Levels given this way are absolute,
  // so a source level of 0 is kept as it is.
  for (size_t i : {8u, 9u}) {
    EXPECT_DOUBLE_EQ(plan.edits[i].source_level, 0.0);
    EXPECT_DOUBLE_EQ(plan.edits[i].target_level, 0.5);
    EXPECT_EQ(plan.edits[i].aux_ratio_2, 2500);
    EXPECT_EQ(plan.edits[i].aux_ratio_3, -1);
  }
  EXPECT_EQ(plan.edits[0].source_pitch, 6000);
  // A shift is relative to the source pitch set in the same entry: 6000 - 1200 = 4800. Taken from
  // the frame's former source, 5700, it would have been 4500.
  EXPECT_EQ(plan.edits[0].target_pitch, 4800);
  // The level change is likewise relative to the source level, 0.1 for frame 0: 6 dB is 10^(6/20),
  // about 1.995, so the target is about 0.2.
  EXPECT_NEAR(plan.edits[0].target_level, 0.1 * std::pow(10.0, 0.3), 1e-12);
}

TEST(ApplyEditJson, RejectsMistakesWithTheirPlace) {
  struct Case {
    const char* json;
    const char* fragment;
  };
  // Fragments hold the path of the faulty field, such as frames[0].pan, because that is what leads
  // a user to the mistake. An empty selection is an error, not a silent no-op. Column 14 in the
  // syntax case is the x itself, counted from 1.
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"42", "expected an object"},
      {R"({"frame": []})", "unknown key \"frame\""},
      {R"({"frames": {}})", "must be an array"},
      {R"({"frames": [{"frame": 1, "pich_shift": 3}]})", "frames[0].pich_shift: unknown field"},
      {R"({"frames": [{"pan": 1}]})", "needs frame"},
      {R"({"frames": [{"frame": 10, "pan": 1}]})", "selects no frame"},
      {R"({"frames": [{"from": 5, "to": 5, "pan": 1}]})", "selects no frame"},
      {R"({"frames": [{"frame": 1, "from": 2, "pan": 1}]})", "either frame"},
      {R"({"frames": [{"frame": 1, "pan": 3}]})", "frames[0].pan: expected a position from -1 to 1, got 3"},
      {R"({"frames": [{"frame": 1, "gain": "loud"}]})", "expected a number"},
      {R"({"frames": [{"frame": 1, "formant_shift": 1e12}]})", "formant_shift: expected cents from -4800 to 4800"},
      {R"({"frames": [{"frame": 1, "source_level": -1}]})", "source_level: expected a level"},
      // Every field has its range; selections must be whole frames inside the item.
      {R"({"default": {"pitch_shift": 99999}})", "default.pitch_shift: expected cents"},
      {R"({"default": {"formant_shift": 99999}})", "default.formant_shift: expected cents"},
      {R"({"default": {"aperiodicity_edit": 99999}})", "aperiodicity_edit: expected ten-thousandths"},
      {R"({"default": {"target_pitch": 1e9}})", "target_pitch: expected absolute cents"},
      {R"({"default": {"gain_db": 1000}})", "gain_db: expected decibels"},
      {R"({"default": {"level_db": 100000}})", "level_db: expected decibels"},
      {R"({"default": {"aux_ratio_2": 20000}})", "aux_ratio_2: expected ten-thousandths"},
      {R"({"default": {"pitch_valid": 2}})", "pitch_valid"},
      {R"({"flags": 8})", "flags"},
      {R"({"frames": [{"frame": 1.5, "pan": 1}]})", "frames[0].frame: expected a whole number"},
      {R"({"frames": [{"start": 0, "end": 99, "pan": 1}]})", "frames[0].end: 99 s is after the end of the item"},
      {R"({"frames": [{"from": 0, "to": 11, "pan": 1}]})", "frames[0].to: 11 is beyond the item's 10 frames"},
      {"{\n  \"frames\": [x]}", "not valid JSON at line 2, column 14"},
      {R"({"frames": [3]})", "frames[0]: expected an object"},
      {R"({"default": {"gain": 1e400}})", "not valid JSON: a number beyond the range of numbers"},
  };
  for (const Case& c : cases) {
    // A fresh plan for each case keeps edits made before a failure from reaching the next one. Its
    // ten frames last 0.05 s and have the indices 0 to 9, which is what makes frame 10, the end 11
    // and 99 s out of bounds.
    EditPlan plan = BuildEditPlan(EditOptions{}, Frames(10));
    try {
      ApplyEditJson(c.json, "e.json", plan);
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const CliError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << c.json << " -> " << e.what();
      // Finding the name at position 0 means the message starts with the file. The next check
      // keeps the JSON parser's own exception text out of what the user reads.
      EXPECT_EQ(std::string(e.what()).rfind("e.json", 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("json.exception"), std::string::npos) << e.what();
    }
  }
}

// What only the whole record shows: the constant shift and the curve together, and the
// harmonic-cut limit of the aperiodicity edit.
TEST(BuildEditPlan, RefusesFramesOutsideTheRanges) {
  // Each part is within 4800 cents by itself, but the sum is not: at frame 3 it is 4000 + 900 =
  // 4900. Checking the options one by one would miss this.
  EditOptions o;
  o.pitch_cents = 4000;
  o.pitch_curve = Curve({{0.0, 0.0}, {0.02, 1200.0}});
  EXPECT_THROW(BuildEditPlan(o, Frames(6)), CliError);
  EditOptions cut;
  // The same value is accepted first without the harmonic cut and then refused with it, so the
  // refusal comes from the combination.
  cut.breath = 15000;
  EXPECT_NO_THROW(BuildEditPlan(cut, Frames(3)));
  cut.harmonic_cut = true;
  try {
    BuildEditPlan(cut, Frames(3));
    ADD_FAILURE() << "accepted a harmonic cut beyond 10000";
  } catch (const CliError& e) {
    EXPECT_NE(std::string(e.what()).find("harmonic-cut"), std::string::npos) << e.what();
  }
}

TEST(ApplyEditJson, ATopLevelArrayIsTheFrameList) {
  EditPlan plan = BuildEditPlan(EditOptions{}, Frames(4));
  // The bare array is handled like the value of "frames", and frames it does not select keep the
  // gain of 1.
  ApplyEditJson(R"([{"frame": 3, "gain": 0.5}])", "e.json", plan);
  EXPECT_DOUBLE_EQ(plan.edits[3].gain, 0.5);
  EXPECT_DOUBLE_EQ(plan.edits[2].gain, 1.0);
}

TEST(BuildEditPlan, ReadsTheEditFileLast) {
  quenra_test::TempDir dir;
  const std::string path = dir / "e.json";
  {
    // The inner scope closes the stream, so the text is on disk before the plan reads it.
    std::ofstream f(path);
    f << R"({"frames": [{"frame": 1, "formant_shift": 0}]})";
  }
  EditOptions o;
  o.formant_cents = 300;
  o.edits_file = path;
  const EditPlan plan = BuildEditPlan(o, Frames(3));
  // The file's value replaces the option's instead of adding to it, so an explicit 0 in frame 1
  // cancels the 300 that frame 0 keeps.
  EXPECT_EQ(plan.edits[0].formant_shift, 300);
  EXPECT_EQ(plan.edits[1].formant_shift, 0);
  // A file that cannot be read is an error; the plan is not built from the other options alone.
  o.edits_file = dir / "missing.json";
  EXPECT_THROW(BuildEditPlan(o, Frames(3)), CliError);
}

// The files the README uses as examples stay valid.
TEST(Examples, CurveAndEditFilesParse) {
  const std::string dir = std::string(QUENRA3_SOURCE_DIR) + "/examples/";
  const Curve pitch = ReadCurveFile(dir + "pitch-rise.txt", kPitchShiftRange);
  EXPECT_DOUBLE_EQ(pitch.At(0.0), 0.0);
  EXPECT_GT(pitch.At(1.4), 0.0);
  const Curve level = ReadCurveFile(dir + "fade-out.txt", kLevelDbRange);
  EXPECT_LT(level.At(1.4), 0.0);
  EditOptions o;
  o.edits_file = dir + "edits.json";
  // The count matters because selections beyond the item are refused. At 5 ms a frame, 285 frames
  // last 1.425 s, and frame 200, checked below, is at 1 s.
  const EditPlan plan = BuildEditPlan(o, Frames(285));  // the demo voice's frame count
  EXPECT_EQ(plan.edits[0].formant_shift, 100);
  EXPECT_EQ(plan.edits[0].target_pitch - plan.edits[0].source_pitch, -300);
  EXPECT_EQ(plan.edits[200].target_pitch - plan.edits[200].source_pitch, 400);
}

}  // namespace
}  // namespace quenra_cli
