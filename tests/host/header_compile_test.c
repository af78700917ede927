/* Compile check of the public header: built as C and as C++ under several language standards
 * with every warning an error. The header's own static checks hold the record layouts of the
 * compiler at hand. With QUENRA3_CHECK_WINDOWS_H the header follows <windows.h>, whose macros
 * must not clash with it. */
#if defined(QUENRA3_CHECK_WINDOWS_H)
#include <windows.h>
#endif

#include "quenra3/quenra3.h"

/* A host callback of every slot type, with the calling convention of the table. */
static int32_t QUENRA3_CALL FrameCount(int32_t item) { return item; }
static int32_t QUENRA3_CALL FrameEdits(int32_t item, int32_t frame, int32_t count, FrameEdit* edits) {
  (void)frame;
  if (edits != NULL && count > 0) edits[0].pitch_valid = item;
  return count;
}
static double QUENRA3_CALL Map(int32_t item, double position) { return position + item; }
static void QUENRA3_CALL Progress(int32_t item, int32_t percent) { (void)item, (void)percent; }
static int32_t QUENRA3_CALL CacheString(int32_t item, int32_t capacity, char* buffer) {
  (void)item;
  if (buffer != NULL && capacity > 0) buffer[0] = '\0';
  return 0;
}
static int32_t QUENRA3_CALL Query(int32_t item, uint32_t id, void* payload) {
  if (id == QUENRA3_PROPERTY_NOTE_RANGE) ((QnNoteRange*)payload)->lowest_note = item;
  if (id == QUENRA3_PROPERTY_FLAGS) *(int32_t*)payload = QUENRA3_FLAG_HOST_PITCH | QUENRA3_FLAG_HARMONIC_CUT;
  if (id == QUENRA3_PROPERTY_F0_ESTIMATOR) *(int32_t*)payload = QUENRA3_ESTIMATOR_LOW_PASS;
  if (id == QUENRA3_PROPERTY_FRAME_PITCH) ((QnFramePitch*)payload)->pitch = QUENRA3_FLAG_AUX2_ATTENUATION;
  return 0;
}

/* The table a host hands to the engine, and the five exports as a host resolves them. */
const HostCallbacks header_check_table = {FrameCount, FrameEdits, NULL, NULL, Map, Map, Progress,
                                          CacheString, CacheString, NULL, Query};

typedef int32_t(QUENRA3_CALL* InitializeFn)(const EngineSettings*);
typedef EngineHandle*(QUENRA3_CALL* OpenWaveFileFn)(const char*, const HostCallbacks*, int32_t);
typedef int32_t(QUENRA3_CALL* CloseWaveFileFn)(EngineHandle*);
typedef int32_t(QUENRA3_CALL* SynthesizeFn)(EngineHandle*, const HostCallbacks*, int32_t, int32_t, int32_t, double*);
typedef int32_t(QUENRA3_CALL* SynthesizeWFn)(EngineHandle*, const HostCallbacks*, int32_t, int32_t, FrameParameters*);

struct HeaderCheckExports {
  InitializeFn initialize;
  OpenWaveFileFn open;
  CloseWaveFileFn close;
  SynthesizeFn synthesize;
  SynthesizeWFn synthesize_w;
};

const struct HeaderCheckExports header_check_exports = {Initialize, OpenWaveFile, CloseWaveFile, Synthesize,
                                                        SynthesizeW};

double HeaderCheckRecords(const FrameParameters* parameters, const FrameEdit* edit) {
  const EngineSettings settings = {(int32_t)sizeof(EngineSettings), 0};
  return parameters->f0 + parameters->spectrum[0] + parameters->aperiodicity[0] + parameters->aux_factor_1 +
         edit->gain + edit->target_level + settings.size;
}
