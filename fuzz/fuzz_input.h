// Reads typed values from a fuzzer's byte string; past the end every value reads as zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quenra3_fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <typename T>
  T Take() {
    T value{};
    const size_t n = sizeof(T) < remaining() ? sizeof(T) : remaining();
    if (n > 0) std::memcpy(&value, data_ + offset_, n);
    offset_ += n;
    return value;
  }
  // A value in lo .. hi (inclusive), uniform over the taken bits.
  int32_t Int(int32_t lo, int32_t hi) {
    const uint32_t span = static_cast<uint32_t>(hi - lo) + 1u;
    const uint32_t raw = Take<uint32_t>();
    return span == 0 ? static_cast<int32_t>(raw) : lo + static_cast<int32_t>(raw % span);
  }
  bool Bool() { return (Take<uint8_t>() & 1) != 0; }
  // A double that is sometimes one of the awkward values.
  double Double() {
    const uint8_t kind = Take<uint8_t>();
    switch (kind % 8) {
      case 0: return 0.0;
      case 1: return 1.0;
      case 2: return __builtin_nan("");
      case 3: return kind & 8 ? __builtin_inf() : -__builtin_inf();
      case 4: return -1.0;
      default: return Take<double>();
    }
  }
  std::vector<uint8_t> Bytes(size_t max) {
    const size_t n = max < remaining() ? max : remaining();
    std::vector<uint8_t> out(data_ + offset_, data_ + offset_ + n);
    offset_ += n;
    return out;
  }
  size_t remaining() const { return size_ - offset_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// A private folder for the files of one fuzzing process, ending with '/'.
std::string FuzzFolder();
// Writes bytes to path (truncating); returns false on failure.
bool WriteFile(const std::string& path, const void* data, size_t size);

}  // namespace quenra3_fuzz
