// Loads the engine library at run time by path and resolves its five exports by name, as a
// host editor does.
#pragma once

#include <string>

#include "quenra3/quenra3.h"

namespace quenra_host {

class EngineLibrary {
 public:
  using InitializeFn = int32_t(QUENRA3_CALL*)(const EngineSettings*);
  using OpenWaveFileFn = EngineHandle*(QUENRA3_CALL*)(const char*, const HostCallbacks*, int32_t);
  using CloseWaveFileFn = int32_t(QUENRA3_CALL*)(EngineHandle*);
  using SynthesizeFn = int32_t(QUENRA3_CALL*)(EngineHandle*, const HostCallbacks*, int32_t, int32_t, int32_t, double*);
  using SynthesizeWFn = int32_t(QUENRA3_CALL*)(EngineHandle*, const HostCallbacks*, int32_t, int32_t, FrameParameters*);

  // Opens the library; ok() tells whether it and all five exports were found.
  explicit EngineLibrary(const std::string& path);
  ~EngineLibrary();
  EngineLibrary(const EngineLibrary&) = delete;
  EngineLibrary& operator=(const EngineLibrary&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  InitializeFn Initialize = nullptr;
  OpenWaveFileFn OpenWaveFile = nullptr;
  CloseWaveFileFn CloseWaveFile = nullptr;
  SynthesizeFn Synthesize = nullptr;
  SynthesizeWFn SynthesizeW = nullptr;

 private:
  void* module_ = nullptr;
  std::string error_;
};

// The engine library next to the running program, or, when it is not there, in the library
// folder of an installation (the program's folder + QUENRA_ENGINE_RELATIVE_DIR, e.g. ../lib).
std::string DefaultEngineLibraryPath();

}  // namespace quenra_host
