// Placeholder until the analysis run lands: no recording is analysed yet.
#include "engine/analysis_run.h"

namespace quenra3 {

bool RunAnalysis(EngineHandle&, const char*, const HostCallbacks*, int32_t, bool) { return false; }

}  // namespace quenra3
