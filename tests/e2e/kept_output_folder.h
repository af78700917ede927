// Where an end-to-end test writes files another program compares: the folder named by an
// environment variable (created; a POSIX path seen through drive Z: under wine), or fallback.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quenra3::testing {

inline std::filesystem::path KeptOutputFolder(const char* variable, const std::filesystem::path& fallback) {
  const char* out = std::getenv(variable);
  if (out == nullptr || *out == '\0') return fallback;
  std::string path = out;
#if defined(_WIN32)
  if (path[0] == '/') path = "Z:" + path;
#endif
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace quenra3::testing
