/*
 * Turns an output position into one edited spectral frame. The position is mapped to a stored
 * frame, whose spectrum and aperiodicity are copied from the current page into the handle's work
 * rows; formant shift, aperiodicity edit and level gain then rewrite those rows in place.
 * SynthesizeW runs this chain and returns pointers to the rows, so a handle holds one frame's
 * result at a time. ReadableFrames has to approve the handle before frames are looked up or
 * copied, because the later steps index with its limit.
 */
#include "engine/frame_modifiers.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "dsp/elementary_functions.h"
#include "dsp/numeric_helpers.h"
#include "engine/cache_files.h"
#include "engine/host_calls.h"

namespace quenra3 {

namespace {

// Replaces a gain that is zero, negative, infinite or NaN, so a target level of 0 scales the
// spectrum by 1e-10 instead of by 0.
constexpr double kLevelGainFloor = 1e-10;
// Far below any meaningful source position, far above the rounding error of positions up to
// 2^31 samples.
constexpr double kFrameBoundaryToleranceSamples = 1e-4;

size_t At(int32_t index) { return static_cast<size_t>(index); }

// Frequencies of bins 0 .. fft_size / 2 before (warped) and after (linear) the shift, and the
// log envelope on the warped axis.
void PrepareWarpedAxes(EngineHandle& handle, double ratio) {
  const int32_t half = handle.fft_size / 2;
  const double n = static_cast<double>(handle.fft_size);
  const double fs = static_cast<double>(handle.sample_rate);
  // With fft_size 1024, 48000 Hz and ratio 2, bin 10 lies at 468.75 Hz on the linear axis and at
  // 937.5 Hz on the warped one, so its envelope value moves up an octave.
  for (int32_t k = 0; k <= half; ++k) {
    handle.warped_axis[At(k)] = k * ratio / n * fs;
    handle.linear_axis[At(k)] = k / n * fs;
  }
  const auto bins = At(half + 1);
  Log(std::span<const double>(handle.spectrum_row.data(), bins), std::span<double>(handle.log_spectrum.data(), bins));
}

// Above trunc(fft_size * ratio / 2) the shifted envelope would need values beyond the Nyquist
// frequency; the last bin that had a source is held there.
void HoldTopBins(EngineHandle& handle, double ratio) {
  const int32_t half = handle.fft_size / 2;
  // For fft_size 1024 and ratio 0.5, b is 256 and bins 256 to 512 repeat bin 255. The lower limit
  // of 1 keeps b - 1 a valid index.
  const int32_t b = std::max(1, static_cast<int32_t>(handle.fft_size * 0.5 * ratio));
  for (int32_t k = b; k <= half; ++k) handle.spectrum_row[At(k)] = handle.spectrum_row[At(b - 1)];
}

// A handle without a stored state has fft_size 0 and empty rows, yet RowLength still gives 1, so
// this check fails and the edits leave such a handle alone.
bool RowsFit(const EngineHandle& handle) {
  const size_t length = At(RowLength(handle));
  return handle.spectrum_row.size() >= length && handle.aperiodicity_row.size() >= length &&
         handle.warped_axis.size() >= length && handle.linear_axis.size() >= length &&
         handle.log_spectrum.size() >= length && handle.warped_log_spectrum.size() >= length;
}

// Expects the page size that PrepareRendering allocates: 1000 rows for a recording of 2500 frames,
// 300 rows for one of 300.
bool PagesFit(const EngineHandle& handle) {
  const int32_t length = RowLength(handle);
  const int32_t rows = std::min(handle.frame_count, kPageFrames);
  return handle.spectrum_page.columns() >= length && handle.aperiodicity_page.columns() >= length &&
         handle.spectrum_page.rows() >= rows && handle.aperiodicity_page.rows() >= rows;
}

// Work rows of a frame that cannot be read: no power, fully aperiodic.
void FillSilentRows(EngineHandle& handle) {
  // The rows can be empty here, so they are grown first; the pointers handed out then refer to at
  // least one value. Growing may move a row, which is why FillParameters must run afterwards.
  const size_t length = At(std::max(RowLength(handle), 1));
  if (handle.spectrum_row.size() < length) handle.spectrum_row.resize(length);
  if (handle.aperiodicity_row.size() < length) handle.aperiodicity_row.resize(length);
  std::fill(handle.spectrum_row.begin(), handle.spectrum_row.begin() + static_cast<std::ptrdiff_t>(length), 0.0);
  std::fill(handle.aperiodicity_row.begin(), handle.aperiodicity_row.begin() + static_cast<std::ptrdiff_t>(length), 1.0);
}

// Maps 5000 to 1.5 and -2500 to 0.75. The sum is formed in double, so host values near the int32
// limit cannot overflow.
double AuxFactor(int32_t ratio) { return ratio == 0 ? 1.0 : (static_cast<double>(ratio) + 10000) * 0.0001; }

void FillParameters(EngineHandle& handle, double f0, const FrameEdit& edit, FrameParameters* parameters) {
  parameters->f0 = f0;
  parameters->fft_size = std::max(handle.fft_size, 0);
  parameters->spectrum = handle.spectrum_row.data();
  parameters->aperiodicity = handle.aperiodicity_row.data();
  parameters->aux_factor_3 = AuxFactor(edit.aux_ratio_3);
  parameters->aux_factor_2 = AuxFactor(edit.aux_ratio_2);
  parameters->aux_factor_1 = AuxFactor(edit.aux_ratio_1);
}

}  // namespace

void ShiftFormants(EngineHandle& handle, int32_t shift_cents) {
  if (shift_cents == 0 || !RowsFit(handle) || handle.fft_size < 2) return;
  const int32_t cents = std::clamp(shift_cents, -kLargestFormantShiftCents, kLargestFormantShiftCents);
  // 1200 cents are one octave: a shift of 1200 gives ratio 2, and -1200 gives 0.5.
  const double ratio = Exp2(cents / 1200.0);
  const int32_t length = RowLength(handle);
  // Must come before spectrum_row is overwritten, since it takes the log envelope from that row.
  // Interpolating logarithms blends neighbouring bins geometrically.
  PrepareWarpedAxes(handle, ratio);
  InterpolateLinear(handle.warped_axis.data(), handle.log_spectrum.data(), length, handle.linear_axis.data(), length,
                    handle.warped_log_spectrum.data());
  Exp(std::span<const double>(handle.warped_log_spectrum.data(), At(length)),
      std::span<double>(handle.spectrum_row.data(), At(length)));
  // From ratio 1 upwards the warped axis reaches the Nyquist frequency, so every bin has a source
  // and nothing needs holding.
  if (ratio < 1) HoldTopBins(handle, ratio);
}

void ModifyAperiodicity(EngineHandle& handle, int32_t edit, AperiodicityMode mode) {
  if (edit == 0 || !RowsFit(handle)) return;
  const int32_t length = RowLength(handle);
  double* spectrum = handle.spectrum_row.data();
  double* aperiodicity = handle.aperiodicity_row.data();
  if (mode == HarmonicCut) {
    // An edit of 2500 keeps 0.75 of the harmonic part and 10000 or more keeps none; a negative
    // edit gives 1, which changes nothing.
    const double h = edit >= 1 ? (10000.0 - std::min(edit, 10000)) * 0.0001 : 1.0;
    for (int32_t k = 0; k < length; ++k) {
      const double a = aperiodicity[k];
      // t is the new total power relative to the old. With a = 0.2 and h = 0.5, t is 0.6 and the
      // aperiodicity becomes 1/3, so the noise power stays at 0.2 of the old total.
      const double t = (1 - a) * h + a;
      spectrum[k] *= t;
      aperiodicity[k] = a / t;
    }
    return;
  }
  const int32_t bounded = std::clamp(edit, -kLargestNoiseScaleEdit, kLargestNoiseScaleEdit);
  // The edit is an exponent in units of 1/10000: 10000 multiplies the noise power by 10, -10000 by
  // 0.1.
  const double g = Exp10(static_cast<double>(bounded) * 20 / 10000 / 20);
  for (int32_t k = 0; k < length; ++k) {
    const double a = aperiodicity[k];
    // Here the harmonic power is what stays. With a = 0.2 and g = 10, t is 2.8 and the
    // aperiodicity about 0.714, leaving 0.8 of the old total as harmonic power.
    const double t = a * g + 1 - a;
    spectrum[k] *= t;
    aperiodicity[k] = a * g / t;
  }
}

// With the flag set, a ratio of 2500 gives 0.75. Above 10000 the factor is negative, which
// ApplyLevelGain turns into its floor when the level ratio is positive.
double Aux2Attenuation(int32_t flags, int32_t aux_ratio_2) {
  if ((flags & QUENRA3_FLAG_AUX2_ATTENUATION) != 0 && aux_ratio_2 > 0) return (10000 - aux_ratio_2) * 0.0001;
  return 1.0;
}

void ApplyLevelGain(EngineHandle& handle, const FrameEdit& edit, const HostCallbacks* host, int32_t item) {
  // Leaving here also keeps the division below from dividing by zero.
  if (edit.source_level == 0) return;
  if (edit.gain == 1.0 && edit.target_level == edit.source_level) return;
  const double ratio = edit.target_level / edit.source_level * edit.gain;
  const double attenuation = Aux2Attenuation(QueryFlags(host, item), edit.aux_ratio_2);
  double g = attenuation * ratio;
  // Not-a-number and infinite gains are silence, as in Synthesize.
  if (!(g > 0) || !std::isfinite(g)) g = kLevelGainFloor;
  if (!RowsFit(handle)) return;
  const int32_t length = RowLength(handle);
  // Aperiodicity is a share of the power, so a gain common to the whole frame leaves it unchanged.
  for (int32_t k = 0; k < length; ++k) handle.spectrum_row[At(k)] *= g;
}

// At 48000 Hz and 5 ms a frame spans 240 samples, so position 480 gives frame 2. The frame_limit
// must be at least 1, otherwise the upper bound would return -1.
int32_t FrameAtSource(const EngineHandle& handle, double source_position, int32_t frame_limit) {
  // A position on a frame boundary can come out a rounding error short of it (N frame periods
  // from an origin, N = 803, 811, ...); the tolerance keeps it in the frame that starts there.
  const double frame =
      (source_position + kFrameBoundaryToleranceSamples) / handle.sample_rate * 1000 / handle.frame_period_ms;
  // Compared as doubles first, so that any host answer (NaN, infinite, huge) gives a frame.
  if (!(frame >= 1.0)) return 0;
  if (frame >= static_cast<double>(frame_limit)) return frame_limit - 1;
  return static_cast<int32_t>(frame);
}

int32_t ReadableFrames(const EngineHandle& handle, int32_t host_frames) {
  if (handle.fft_size < 2 || handle.sample_rate <= 0 || !RowsFit(handle) || !PagesFit(handle)) return 0;
  const int64_t track = static_cast<int64_t>(handle.f0_track.size());
  // The F0 track's length is part of the minimum because SynthesizeW indexes the track with the
  // resulting frame. A negative host count ends up as 0.
  return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>({handle.frame_count, host_frames, track})));
}

bool CopyFrameRowsTo(EngineHandle& handle, int32_t frame, double* spectrum, double* aperiodicity) {
  LoadFramePage(handle, frame);
  const int32_t row = frame - handle.page_start;
  // Loading ignores a frame outside the recording, so the page may still be unset or belong to
  // other frames. For frame 2345 the page starts at 2000 and the row is 345. On false the
  // destinations are unwritten.
  if (handle.page_start < 0 || row < 0 || row >= handle.spectrum_page.rows() || row >= handle.aperiodicity_page.rows()) {
    return false;
  }
  const int32_t length = RowLength(handle);
  std::copy(handle.spectrum_page.row(row), handle.spectrum_page.row(row) + length, spectrum);
  std::copy(handle.aperiodicity_page.row(row), handle.aperiodicity_page.row(row) + length, aperiodicity);
  return true;
}

void CopyFrameRows(EngineHandle& handle, int32_t frame) {
  // When the page could not be placed, the previous rows stay.
  CopyFrameRowsTo(handle, frame, handle.spectrum_row.data(), handle.aperiodicity_row.data());
}

double EditedF0(double f0, int32_t source_pitch, int32_t target_pitch) {
  if (f0 == 0.0) return 0.0;
  // Pitches are in cents: going from 6000 to 7200 doubles 220 Hz to 440 Hz. Subtracting in double
  // avoids integer overflow.
  const double edited = Exp2((static_cast<double>(target_pitch) - source_pitch) / 1200) * f0;
  return std::isfinite(edited) ? edited : 0.0;
}

void SynthesizeW(EngineHandle& handle, const HostCallbacks* host, int32_t item, int32_t position,
                 FrameParameters* parameters) {
  const int32_t host_frames = HostFrameCount(host, item);
  if (position < 0 || parameters == nullptr) return;
  const int32_t frames = ReadableFrames(handle, host_frames);
  // The caller still gets usable row pointers here, with f0 0 and neutral factors, instead of
  // stale parameters.
  if (frames <= 0) {
    FillSilentRows(handle);
    FillParameters(handle, 0.0, FrameEdit{}, parameters);
    return;
  }
  const int32_t i = FrameAtSource(handle, HostOutputToSource(host, item, position), frames);
  FrameEdit edit;
  HostFrameEdit(host, item, i, edit);
  const double f0 = EditedF0(handle.f0_track[At(i)], edit.source_pitch, edit.target_pitch);
  CopyFrameRows(handle, i);
  // The shift comes before the aperiodicity edit, which scales each bin by that bin's own
  // aperiodicity; in reverse order those factors would be moved to other bins along with the
  // envelope.
  ShiftFormants(handle, edit.formant_shift);
  ModifyAperiodicity(handle, edit.aperiodicity_edit, NoiseScale);
  ApplyLevelGain(handle, edit, host, item);
  FillParameters(handle, f0, edit, parameters);
}

}  // namespace quenra3
