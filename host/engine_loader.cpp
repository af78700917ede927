/*
 * Opens the engine library by path and fills one function pointer for each export, behind small
 * wrappers that hide the difference between Windows and the dlopen family. Failures do not throw:
 * the first one is kept as text, and callers have to ask ok() before using a pointer.
 */
#include "engine_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#include <climits>
#endif

namespace quenra_host {

namespace {

#if defined(_WIN32)
void* OpenModule(const std::string& path) { return reinterpret_cast<void*>(LoadLibraryA(path.c_str())); }
void* FindSymbol(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}
void CloseModule(void* module) { FreeLibrary(reinterpret_cast<HMODULE>(module)); }
std::string LastError() { return "error " + std::to_string(GetLastError()); }
#if !defined(_WIN64)
// The 32-bit DLL exports the standard-call decorated names.
constexpr const char* kNames[5] = {"_Initialize@4", "_OpenWaveFile@12", "_CloseWaveFile@4", "_Synthesize@24",
                                   "_SynthesizeW@20"};
#else
constexpr const char* kNames[5] = {"Initialize", "OpenWaveFile", "CloseWaveFile", "Synthesize", "SynthesizeW"};
#endif
#else
// RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps the
// engine's symbols from serving libraries loaded afterwards.
void* OpenModule(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* FindSymbol(void* module, const char* name) { return dlsym(module, name); }
void CloseModule(void* module) { dlclose(module); }
std::string LastError() {
  // dlerror() returns null when no error is pending, which a std::string cannot be built from.
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}
// The constructor picks these by index, so their order is fixed.
constexpr const char* kNames[5] = {"Initialize", "OpenWaveFile", "CloseWaveFile", "Synthesize", "SynthesizeW"};
#endif

// Only the first missing export is recorded; later ones leave the message alone.
template <typename Fn>
bool Resolve(void* module, const char* name, Fn& fn, std::string& error) {
  fn = reinterpret_cast<Fn>(FindSymbol(module, name));
  if (fn == nullptr && error.empty()) error = std::string("export ") + name + " not found";
  return fn != nullptr;
}

}  // namespace

EngineLibrary::EngineLibrary(const std::string& path) {
  module_ = OpenModule(path);
  if (module_ == nullptr) {
    error_ = "cannot load engine library " + path + ": " + LastError();
    return;
  }
  Resolve(module_, kNames[0], Initialize, error_);
  Resolve(module_, kNames[1], OpenWaveFile, error_);
  Resolve(module_, kNames[2], CloseWaveFile, error_);
  Resolve(module_, kNames[3], Synthesize, error_);
  Resolve(module_, kNames[4], SynthesizeW, error_);
}

// Unloading makes the function pointers invalid, so engine handles must be closed before this.
EngineLibrary::~EngineLibrary() {
  if (module_ != nullptr) CloseModule(module_);
}

std::string DefaultEngineLibraryPath() {
#if defined(_WIN32)
  return "quenra3.dll";
#else
  char buffer[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n > 0) {
    std::string exe(buffer, static_cast<size_t>(n));
    const auto slash = exe.rfind('/');
    if (slash != std::string::npos) {
      const std::string folder = exe.substr(0, slash + 1);
      const std::string beside = folder + "libquenra3.so";
#ifdef QUENRA_ENGINE_RELATIVE_DIR
      // Installed: the program in bin/, the engine in the library folder beside it.
      const std::string installed = folder + QUENRA_ENGINE_RELATIVE_DIR + "/libquenra3.so";
      if (access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0) return installed;
#endif
      // Also the answer when neither file exists, so a load error names this path.
      return beside;
    }
  }
  // Without a slash, dlopen searches the system's library paths.
  return "libquenra3.so";
#endif
}

}  // namespace quenra_host
