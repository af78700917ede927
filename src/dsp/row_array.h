// A two-dimensional array of doubles stored contiguously, with a row-pointer view for the
// functions that take "an array of row pointers".
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quenra3 {

class RowArray {
 public:
  RowArray() = default;
  RowArray(int32_t rows, int32_t columns) { Resize(rows, columns); }
  // A copy owns its own storage, so its row pointers must point into it.
  RowArray(const RowArray& other) : data_(other.data_), rows_(other.rows_), columns_(other.columns_) { Point(); }
  RowArray& operator=(const RowArray& other) {
    if (this != &other) {
      data_ = other.data_;
      rows_ = other.rows_;
      columns_ = other.columns_;
      Point();
    }
    return *this;
  }
  // Moving keeps the storage buffer, so the moved pointers stay valid.
  RowArray(RowArray&&) noexcept = default;
  RowArray& operator=(RowArray&&) noexcept = default;

  // Reallocates to rows x columns zeroed values. The element count is formed in 64 bits: one
  // that the address space cannot hold (possible where size_t has 32 bits) throws
  // std::length_error, leaving the array empty, instead of wrapping to a smaller allocation.
  void Resize(int32_t rows, int32_t columns) {
    const int64_t r = rows > 0 ? rows : 0;
    const int64_t c = columns > 0 ? columns : 0;
    if (static_cast<uint64_t>(r) * static_cast<uint64_t>(c) > data_.max_size()) {
      Release();
      throw std::length_error("RowArray larger than the address space");
    }
    rows_ = static_cast<int32_t>(r);
    columns_ = static_cast<int32_t>(c);
    data_.assign(static_cast<size_t>(r) * static_cast<size_t>(c), 0.0);
    Point();
  }
  // Frees the storage.
  void Release() {
    std::vector<double>().swap(data_);
    std::vector<double*>().swap(pointers_);
    rows_ = columns_ = 0;
  }

  int32_t rows() const { return rows_; }
  int32_t columns() const { return columns_; }
  double* row(int32_t r) { return pointers_[static_cast<size_t>(r)]; }
  const double* row(int32_t r) const { return pointers_[static_cast<size_t>(r)]; }
  double* const* row_pointers() { return pointers_.data(); }
  bool empty() const { return data_.empty(); }

 private:
  void Point() {
    pointers_.resize(static_cast<size_t>(rows_));
    for (int32_t r = 0; r < rows_; ++r)
      pointers_[static_cast<size_t>(r)] = data_.data() + static_cast<size_t>(r) * static_cast<size_t>(columns_);
  }

  std::vector<double> data_;
  std::vector<double*> pointers_;
  int32_t rows_ = 0;
  int32_t columns_ = 0;
};

}  // namespace quenra3
