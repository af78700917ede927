// The host's own PNG encoder, for builds without libpng (the Windows program): 8-bit RGB,
// no filtering, the image data in stored (uncompressed) deflate blocks. Larger than a
// compressed file, but any PNG reader opens it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenra_cli {

// The whole PNG file of a width x height RGB image (rows top first, 3 bytes per pixel).
std::string EncodeStoredPng(int width, int height, const std::vector<uint8_t>& rgb);

}  // namespace quenra_cli
