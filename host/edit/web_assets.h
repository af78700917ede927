// The page's files (web/), compiled into the program so that the editor needs nothing beside
// it at run time. The table is generated at build time by embed_web.cmake.
#pragma once

#include <cstddef>
#include <span>

namespace quenra_edit {

struct WebAsset {
  const char* name;  // file name, as the page requests it
  const char* type;  // its content type
  const unsigned char* data;
  size_t size;
};

std::span<const WebAsset> WebAssets();

}  // namespace quenra_edit
