// The engine library the end-to-end tests load, as a path the running program can open.
#pragma once

#include <string>

namespace quenra3::testing {

// The build writes the library's path as the build machine sees it. A Windows build that runs
// under wine on that machine reaches the same file through drive Z:, which maps the root.
inline std::string EngineLibraryPath() {
  std::string path = QUENRA3_TEST_LIBRARY_PATH;
#if defined(_WIN32)
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
#endif
  return path;
}

}  // namespace quenra3::testing
