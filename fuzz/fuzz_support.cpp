/*
 * Provides the file helpers: one temporary folder per process, and a whole-file binary write.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "fuzz_input.h"

namespace quenra3_fuzz {

std::string FuzzFolder() {
  // The static initialiser runs once, so later calls return the same folder; /tmp/ stands in if
  // mkdtemp fails.
  static std::string folder = [] {
    std::string pattern = "/tmp/quenra3-fuzz-XXXXXX";
    char* made = mkdtemp(pattern.data());
    return std::string(made != nullptr ? made : "/tmp") + "/";
  }();
  return folder;
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  // Closing comes first so the file is closed even after a short write.
  return std::fclose(f) == 0 && ok;
}

}  // namespace quenra3_fuzz
