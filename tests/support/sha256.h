// SHA-256 of a byte string, as lowercase hex: the fingerprints of cache files and renders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenra3::testing {

std::string Sha256Hex(const std::vector<uint8_t>& bytes);

}  // namespace quenra3::testing
