/*
 * quenra3: speech analysis and resynthesis engine, public boundary.
 *
 * A host loads the engine library, optionally calls Initialize once, and then for each
 * source recording calls OpenWaveFile, any number of Synthesize / SynthesizeW calls with the
 * returned handle, and CloseWaveFile. Every export runs on the calling thread and calls the
 * host back only on that thread, during the export. One OpenWaveFile may run at a time, and
 * calls on one handle must not overlap. The engine takes no locks and starts no threads.
 *
 * Frames are 5 ms apart (200 per second); host frame i is the engine's analysis frame i.
 * Pitch is in cents (6900 = 440 Hz), notes in semitones (69 = 440 Hz), integer ratios in
 * ten-thousandths (10000 = 1.0), sample positions in samples of the source's sample rate.
 *
 * Record layouts. With 4-byte pointers (32-bit Windows, the shipping target) the records are:
 *   HostCallbacks 44 bytes, FrameEdit 80 bytes, FrameParameters 48 bytes (spectrum at 12,
 *   aperiodicity at 16, 4 unused bytes at 20, doubles at 0, 24, 32, 40).
 * With 8-byte pointers the field order is the same with natural alignment:
 *   HostCallbacks 88 bytes, FrameEdit 80 bytes, FrameParameters 56 bytes (spectrum at 16,
 *   aperiodicity at 24, aux factors at 32, 40, 48).
 * Every double sits on a multiple of 8 through the field order and the explicit unused field
 * alone, so ABIs that align doubles to 4 inside records (i686 Linux) give the same offsets.
 * The static checks at the end of this header hold these layouts on every compiler.
 */
#ifndef QUENRA3_QUENRA3_H
#define QUENRA3_QUENRA3_H

#include <stddef.h>
#include <stdint.h>

/* Calling convention of the exports and of every host callback. */
#if defined(_WIN32) && !defined(_WIN64)
#define QUENRA3_CALL __stdcall
#else
#define QUENRA3_CALL
#endif

/* Marks the five exports while the library is built. On Windows the module definition file
 * names them with their decorated names, so nothing else may add export entries there. */
#if defined(QUENRA3_BUILDING_LIBRARY) && !defined(_WIN32) && defined(__GNUC__)
#define QUENRA3_EXPORT __attribute__((visibility("default")))
#else
#define QUENRA3_EXPORT
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
#define QUENRA3_POINTER_BYTES 4
#else
#define QUENRA3_POINTER_BYTES 8
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Host property identifiers passed to HostCallbacks.QueryProperty. */
#define QUENRA3_PROPERTY_NOTE_RANGE 0x12340100u   /* payload QnNoteRange */
#define QUENRA3_PROPERTY_FLAGS 0x12340101u        /* payload int32_t, bits below */
#define QUENRA3_PROPERTY_F0_ESTIMATOR 0x12340103u /* payload int32_t; 2 = low-pass estimator */
#define QUENRA3_PROPERTY_FRAME_PITCH 0x12340104u  /* payload QnFramePitch */

/* Bits of the Flags property; all other bits are ignored. */
#define QUENRA3_FLAG_AUX2_ATTENUATION 4 /* aux_ratio_2 > 0 attenuates the level gain */
#define QUENRA3_FLAG_HOST_PITCH 8       /* analysis takes F0 from the FramePitch property */
#define QUENRA3_FLAG_HARMONIC_CUT 16    /* Synthesize edits aperiodicity in harmonic-cut mode */

/* F0Estimator value that selects the low-pass filter-bank estimator. */
#define QUENRA3_ESTIMATOR_LOW_PASS 2

/* Payload of QUENRA3_PROPERTY_NOTE_RANGE: F0 floor = note lowest_note, ceiling = lowest_note + note_span. */
typedef struct QnNoteRange {
  int32_t lowest_note;
  int32_t note_span;
} QnNoteRange;

/* Payload of QUENRA3_PROPERTY_FRAME_PITCH: the engine writes frame, the host writes pitch
 * (cents on the absolute scale, 0 = unvoiced). */
typedef struct QnFramePitch {
  int32_t frame;
  int32_t pitch;
} QnFramePitch;

/* The host's edit record of one frame of an item, fetched with GetFrameEdits. */
typedef struct FrameEdit {
  int32_t reserved0;
  int32_t pitch_valid;       /* nonzero: this record's pitch pair may be used */
  int32_t reserved1;
  int32_t source_pitch;      /* cents */
  int32_t target_pitch;      /* cents; F0 is multiplied by 2^((target - source) / 1200) */
  int32_t formant_shift;     /* cents; 0 = none */
  double gain;               /* linear gain factor */
  double pan;                /* -1 left .. 1 right, 0 centre */
  double source_level;       /* level of the source; 0 marks a silent frame */
  double target_level;       /* wanted level; level gain = target_level / source_level */
  int32_t aperiodicity_edit; /* ten-thousandths; 0 = none */
  int32_t aux_ratio_1;       /* returned to the host as aux_factor_1 by SynthesizeW */
  int32_t aux_ratio_2;       /* returned as aux_factor_2; attenuates under FLAG_AUX2_ATTENUATION */
  int32_t aux_ratio_3;       /* returned as aux_factor_3 */
  int32_t reserved2[2];
} FrameEdit;

/* The record SynthesizeW fills in host memory. The two arrays belong to the engine handle:
 * the pointers stay valid until CloseWaveFile, the values until the next Synthesize or
 * SynthesizeW call on the same handle. The host must not free them. */
typedef struct FrameParameters {
  double f0;              /* Hz after the pitch edit; 0 for an unvoiced frame */
  int32_t fft_size;       /* the arrays hold fft_size / 2 + 1 values */
  double* spectrum;       /* edited spectral envelope, power per bin */
  double* aperiodicity;   /* edited aperiodicity per bin, 0 .. 1 */
#if QUENRA3_POINTER_BYTES == 4
  int32_t unused;         /* not written by the engine */
#endif
  double aux_factor_3;    /* (aux_ratio_3 + 10000) * 0.0001 */
  double aux_factor_2;
  double aux_factor_1;
} FrameParameters;

/* Settings record of Initialize: size is the record's own length in bytes. */
typedef struct EngineSettings {
  int32_t size;
  int32_t value;
} EngineSettings;

/* The host's callback table. Every slot is called on the thread of the export that calls it,
 * and only during that export; item is the host's identifier, passed back unchanged. */
typedef struct HostCallbacks {
  /* Slot 0: number of frames for which the host holds edit records. */
  int32_t(QUENRA3_CALL* GetFrameCount)(int32_t item);
  /* Slot 1: copies count (always 1) records from frame on into edits (engine memory, valid
   * for the call). The result is ignored. */
  int32_t(QUENRA3_CALL* GetFrameEdits)(int32_t item, int32_t frame, int32_t count, FrameEdit* edits);
  /* Slots 2 and 3: never called; may be null. */
  void* reserved2;
  void* reserved3;
  /* Slot 4: source sample position that an output sample position plays. */
  double(QUENRA3_CALL* MapOutputToSource)(int32_t item, double output_position);
  /* Slot 5: output sample position at which a source sample position plays. */
  double(QUENRA3_CALL* MapSourceToOutput)(int32_t item, double source_position);
  /* Slot 6: analysis progress in percent, 0 .. 100 (the engine never sends 100). */
  void(QUENRA3_CALL* ReportProgress)(int32_t item, int32_t percent);
  /* Slot 7: writes the cache folder as a NUL-terminated string into buffer (capacity bytes,
   * always 260, engine memory). The folder ends with a separator when one is needed. */
  int32_t(QUENRA3_CALL* GetCacheFolder)(int32_t item, int32_t capacity, char* buffer);
  /* Slot 8: writes the cache base name, as slot 7. */
  int32_t(QUENRA3_CALL* GetCacheBaseName)(int32_t item, int32_t capacity, char* buffer);
  /* Slot 9: never called; may be null. */
  void* reserved9;
  /* Slot 10: fills the payload of property id (engine memory, zeroed before the call). */
  int32_t(QUENRA3_CALL* QueryProperty)(int32_t item, uint32_t id, void* payload);
} HostCallbacks;

/* Opaque per-recording state returned by OpenWaveFile. */
typedef struct EngineHandle EngineHandle;

/* Stores a copy of the first min(size, 8) bytes of settings; always returns 0. */
QUENRA3_EXPORT int32_t QUENRA3_CALL Initialize(const EngineSettings* settings);

/* Analyses the recording at path (or reuses its cache files) and returns a new handle, or null
 * when the recording cannot be analysed. Reports progress through host->ReportProgress. */
QUENRA3_EXPORT EngineHandle* QUENRA3_CALL OpenWaveFile(const char* path, const HostCallbacks* host, int32_t item);

/* Frees the handle and everything it owns; a null handle does nothing. Returns 0. */
QUENRA3_EXPORT int32_t QUENRA3_CALL CloseWaveFile(EngineHandle* handle);

/* Renders count interleaved left/right frames of output positions position .. position +
 * count - 1 into out (2 * count doubles). Contiguous requests continue seamlessly. Returns 0. */
QUENRA3_EXPORT int32_t QUENRA3_CALL Synthesize(EngineHandle* handle, const HostCallbacks* host, int32_t item,
                                               int32_t position, int32_t count, double* out);

/* Fills parameters with the edited F0, envelope and aperiodicity of the frame that plays at
 * output position. Returns 0. */
QUENRA3_EXPORT int32_t QUENRA3_CALL SynthesizeW(EngineHandle* handle, const HostCallbacks* host, int32_t item,
                                                int32_t position, FrameParameters* parameters);

#ifdef __cplusplus
}
#endif

/* Layout checks. */
#ifdef __cplusplus
#define QUENRA3_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QUENRA3_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

QUENRA3_STATIC_ASSERT(sizeof(FrameEdit) == 80, "FrameEdit is 80 bytes");
QUENRA3_STATIC_ASSERT(offsetof(FrameEdit, pitch_valid) == 4, "FrameEdit.pitch_valid at 4");
QUENRA3_STATIC_ASSERT(offsetof(FrameEdit, source_pitch) == 12, "FrameEdit.source_pitch at 12");
QUENRA3_STATIC_ASSERT(offsetof(FrameEdit, formant_shift) == 20, "FrameEdit.formant_shift at 20");
QUENRA3_STATIC_ASSERT(offsetof(FrameEdit, gain) == 24, "FrameEdit.gain at 24");
QUENRA3_STATIC_ASSERT(offsetof(FrameEdit, pan) == 32, "FrameEdit.pan at 32");
QUENRA3_STATIC_ASSERT(offsetof(FrameEdit, source_level) == 40, "FrameEdit.source_level at 40");
QUENRA3_STATIC_ASSERT(offsetof(FrameEdit, target_level) == 48, "FrameEdit.target_level at 48");
QUENRA3_STATIC_ASSERT(offsetof(FrameEdit, aperiodicity_edit) == 56, "FrameEdit.aperiodicity_edit at 56");
QUENRA3_STATIC_ASSERT(offsetof(FrameEdit, aux_ratio_3) == 68, "FrameEdit.aux_ratio_3 at 68");
QUENRA3_STATIC_ASSERT(sizeof(QnNoteRange) == 8 && sizeof(QnFramePitch) == 8, "payloads are two int32");
QUENRA3_STATIC_ASSERT(sizeof(EngineSettings) == 8, "EngineSettings is 8 bytes");
QUENRA3_STATIC_ASSERT(offsetof(FrameParameters, fft_size) == 8, "FrameParameters.fft_size at 8");
#if QUENRA3_POINTER_BYTES == 4
QUENRA3_STATIC_ASSERT(sizeof(HostCallbacks) == 44, "HostCallbacks is 44 bytes with 4-byte pointers");
QUENRA3_STATIC_ASSERT(offsetof(HostCallbacks, MapOutputToSource) == 16, "slot 4 at 16");
QUENRA3_STATIC_ASSERT(offsetof(HostCallbacks, QueryProperty) == 40, "slot 10 at 40");
QUENRA3_STATIC_ASSERT(sizeof(FrameParameters) == 48, "FrameParameters is 48 bytes with 4-byte pointers");
QUENRA3_STATIC_ASSERT(offsetof(FrameParameters, spectrum) == 12, "FrameParameters.spectrum at 12");
QUENRA3_STATIC_ASSERT(offsetof(FrameParameters, aperiodicity) == 16, "FrameParameters.aperiodicity at 16");
QUENRA3_STATIC_ASSERT(offsetof(FrameParameters, aux_factor_3) == 24, "FrameParameters.aux_factor_3 at 24");
QUENRA3_STATIC_ASSERT(offsetof(FrameParameters, aux_factor_1) == 40, "FrameParameters.aux_factor_1 at 40");
#else
QUENRA3_STATIC_ASSERT(sizeof(HostCallbacks) == 88, "HostCallbacks is 88 bytes with 8-byte pointers");
QUENRA3_STATIC_ASSERT(offsetof(HostCallbacks, QueryProperty) == 80, "slot 10 at 80");
QUENRA3_STATIC_ASSERT(sizeof(FrameParameters) == 56, "FrameParameters is 56 bytes with 8-byte pointers");
QUENRA3_STATIC_ASSERT(offsetof(FrameParameters, spectrum) == 16, "FrameParameters.spectrum at 16");
QUENRA3_STATIC_ASSERT(offsetof(FrameParameters, aux_factor_3) == 32, "FrameParameters.aux_factor_3 at 32");
#endif

#endif /* QUENRA3_QUENRA3_H */
