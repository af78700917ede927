// Byte offsets into the cache files are 64-bit on every target, so that files beyond 2 GiB
// page correctly; on 32-bit POSIX targets that needs the large-file interface.
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif

#include "engine/cache_files.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace quenra3 {

namespace {

constexpr size_t kFingerprintBlockBytes = 0x20000;  // 128 KiB per read
constexpr uint32_t kCrcPolynomial = 0xEDB88320u;    // reflected CRC-32 (ISO-HDLC)
constexpr bool kNativeLittleEndian = std::endian::native == std::endian::little;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File OpenFile(const char* path, const char* mode) {
  if (path == nullptr || path[0] == '\0') return File();
  return File(std::fopen(path, mode));
}

// Closes the file and reports whether every buffered byte reached it.
bool CloseFile(File file) { return std::fclose(file.release()) == 0; }

bool SeekFromStart(std::FILE* file, int64_t offset) {
#if defined(_WIN32)
  return _fseeki64(file, offset, SEEK_SET) == 0;
#else
  static_assert(sizeof(off_t) >= 8, "cache offsets need a 64-bit off_t");
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// Length of the file in bytes, or -1 when it cannot be opened or measured.
int64_t FileSize(const char* path) {
  File file = OpenFile(path, "rb");
  if (!file) return -1;
#if defined(_WIN32)
  if (_fseeki64(file.get(), 0, SEEK_END) != 0) return -1;
  return _ftelli64(file.get());
#else
  if (fseeko(file.get(), 0, SEEK_END) != 0) return -1;
  return static_cast<int64_t>(ftello(file.get()));
#endif
}

// --- Little-endian encoding ---------------------------------------------------------------

void PutLittleEndian32(uint32_t value, unsigned char* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}
void PutLittleEndian64(uint64_t value, unsigned char* bytes) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}
uint32_t GetLittleEndian32(const unsigned char* bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}
uint64_t GetLittleEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Turns doubles read as stored bytes into native values (nothing to do on little-endian).
void DecodeDoubles(std::span<double> values) {
  if constexpr (!kNativeLittleEndian) {
    for (double& v : values) {
      unsigned char bytes[8];
      std::memcpy(bytes, &v, 8);
      v = std::bit_cast<double>(GetLittleEndian64(bytes));
    }
  }
}

// One write of values.size() doubles in stored byte order.
bool WriteDoubles(std::FILE* file, std::span<const double> values) {
  if (values.empty()) return true;
  if constexpr (kNativeLittleEndian) {
    return std::fwrite(values.data(), sizeof(double), values.size(), file) == values.size();
  } else {
    std::vector<unsigned char> bytes(values.size() * 8);
    for (size_t i = 0; i < values.size(); ++i) PutLittleEndian64(std::bit_cast<uint64_t>(values[i]), &bytes[8 * i]);
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  }
}

// Reads up to values.size() doubles; returns how many were read completely.
size_t ReadDoubles(std::FILE* file, std::span<double> values) {
  if (values.empty()) return 0;
  const size_t read = std::fread(values.data(), sizeof(double), values.size(), file);
  DecodeDoubles(values.first(read));
  return read;
}

const char* ModeString(CacheWriteMode mode) { return mode == CacheWriteMode::Append ? "ab" : "wb"; }

// --- Fingerprint --------------------------------------------------------------------------

// CRC-32 tables for eight bytes per step: tables[0] is the byte-wise table, tables[k] the
// effect of a byte followed by k zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

CrcTables BuildCrcTables() {
  CrcTables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i;
    for (int step = 0; step < 8; ++step) v = (v & 1u) != 0 ? (v >> 1) ^ kCrcPolynomial : v >> 1;
    tables[0][i] = v;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFFu];
  }
  return tables;
}

// The CRC of bytes[0 .. count - 1] continued from crc: eight bytes per step while they last,
// then one at a time, the same value as the byte-wise loop.
uint32_t ExtendCrc(const CrcTables& t, uint32_t crc, const unsigned char* bytes, size_t count) {
  for (; count >= 8; bytes += 8, count -= 8) {
    const uint32_t low = crc ^ (static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                                static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    crc = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^ t[4][low >> 24] ^
          t[3][bytes[4]] ^ t[2][bytes[5]] ^ t[1][bytes[6]] ^ t[0][bytes[7]];
  }
  for (; count > 0; ++bytes, --count) crc = (crc >> 8) ^ t[0][(crc ^ *bytes) & 0xFFu];
  return crc;
}

// --- Names --------------------------------------------------------------------------------

// Formats one cache path; false when it does not fit with its NUL.
bool FormCachePath(char (&out)[kCachePathCapacity], const char* folder, const char* base_name, uint32_t fingerprint,
                   const char* suffix) {
  const int written = std::snprintf(out, sizeof(out), "%s%s_%08x_%s.qnra", folder, base_name,
                                    static_cast<unsigned>(fingerprint), suffix);
  return written >= 0 && written < kCachePathCapacity;
}

void ClearCachePaths(EngineHandle& handle) {
  handle.f0_path[0] = handle.sp_path[0] = handle.ap_path[0] = handle.st_path[0] = '\0';
}

// --- Paging -------------------------------------------------------------------------------

// Reads rows first_row .. first_row + rows - 1 of a row file into rows 0 .. rows - 1 of page.
// The page's rows are contiguous, so one unbuffered read fills them, straight from the file
// into the page: what a read of one row after the other, stopping at the first short one,
// leaves there too. A short read fills the rows before it and the start of the row it ends in;
// rows not read keep their content.
void ReadPageRows(const char* path, int32_t first_row, int32_t rows, RowArray& page) {
  File file = OpenFile(path, "rb");
  if (!file || rows <= 0) return;
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  const int32_t row_length = page.columns();
  const int64_t offset = static_cast<int64_t>(first_row) * row_length * static_cast<int64_t>(sizeof(double));
  if (!SeekFromStart(file.get(), offset)) return;
  const std::span<double> values(page.row(0), static_cast<size_t>(rows) * static_cast<size_t>(row_length));
  ReadDoubles(file.get(), values);
}

// Copies rows first_row .. first_row + rows - 1 of rows held in memory into page, as
// ReadPageRows does from a file.
void CopyPageRows(const double* source, int32_t first_row, int32_t rows, RowArray& page) {
  const auto row_length = static_cast<size_t>(page.columns());
  for (int32_t r = 0; r < rows; ++r) {
    const double* row = source + (static_cast<size_t>(first_row) + static_cast<size_t>(r)) * row_length;
    std::copy(row, row + row_length, page.row(r));
  }
}

}  // namespace

uint32_t ComputeSourceFingerprint(const char* path) {
  static const CrcTables tables = BuildCrcTables();
  std::vector<unsigned char> buffer(kFingerprintBlockBytes);  // zero-initialised, per call
  uint32_t crc = 0xFFFFFFFFu;
  if (File file = OpenFile(path, "rb")) {
    size_t read = 0;
    do {
      read = std::fread(buffer.data(), 1, buffer.size(), file.get());
      crc = ExtendCrc(tables, crc, buffer.data(), read);
    } while (read == buffer.size());
  }
  return crc ^ 0xFFFFFFFFu;
}

bool FormCachePaths(EngineHandle& handle, const char* folder, const char* base_name, uint32_t fingerprint) {
  if (folder == nullptr || base_name == nullptr) {
    ClearCachePaths(handle);
    return false;
  }
  const bool formed = FormCachePath(handle.f0_path, folder, base_name, fingerprint, "f0") &&
                      FormCachePath(handle.sp_path, folder, base_name, fingerprint, "sp") &&
                      FormCachePath(handle.ap_path, folder, base_name, fingerprint, "ap") &&
                      FormCachePath(handle.st_path, folder, base_name, fingerprint, "st");
  if (!formed) ClearCachePaths(handle);
  return formed;
}

bool CacheSetExists(const EngineHandle& handle) {
  for (const char* path : {handle.f0_path, handle.sp_path, handle.ap_path, handle.st_path}) {
    if (!OpenFile(path, "rb")) return false;
  }
  return true;
}

bool StoredStateValid(const StoredState& state) {
  return state.frame_period_ms == kStoredFramePeriodMs && state.sample_rate > 0 &&
         state.sample_rate <= kMaxStoredSampleRate && state.frame_count >= 0 &&
         state.fft_size >= kMinStoredFftSize && state.fft_size <= kMaxStoredFftSize &&
         std::has_single_bit(static_cast<uint32_t>(state.fft_size));
}

bool CacheSetConsistent(const EngineHandle& handle) {
  if (FileSize(handle.st_path) != kStateRecordBytes) return false;
  StoredState state;
  if (!ReadStateRecord(handle.st_path, state) || !StoredStateValid(state)) return false;
  const int64_t value_bytes = static_cast<int64_t>(sizeof(double)) * state.frame_count;
  const int64_t row_bytes = value_bytes * (state.fft_size / 2 + 1);
  return FileSize(handle.f0_path) >= value_bytes && FileSize(handle.sp_path) >= row_bytes &&
         FileSize(handle.ap_path) >= row_bytes;
}

bool ReadStateRecord(const char* path, StoredState& state) {
  File file = OpenFile(path, "rb");
  if (!file) return false;
  unsigned char bytes[kStateRecordBytes];
  if (std::fread(bytes, 1, sizeof(bytes), file.get()) != sizeof(bytes)) return false;
  state.frame_period_ms = std::bit_cast<double>(GetLittleEndian64(bytes));
  state.sample_rate = static_cast<int32_t>(GetLittleEndian32(bytes + 8));
  state.frame_count = static_cast<int32_t>(GetLittleEndian32(bytes + 12));
  state.fft_size = static_cast<int32_t>(GetLittleEndian32(bytes + 16));
  return true;
}

int64_t ReadCacheValues(const char* path, std::span<double> values) {
  File file = OpenFile(path, "rb");
  if (!file) return 0;
  return static_cast<int64_t>(ReadDoubles(file.get(), values));
}

bool WriteCacheRows(const char* path, CacheWriteMode mode, const double* const* rows, int32_t first, int32_t count,
                    int32_t row_length) {
  if (first < 0 || count < 0 || row_length <= 0 || (rows == nullptr && count > 0)) return false;
  File file = OpenFile(path, ModeString(mode));
  if (!file) return false;
  bool written = true;
  for (int32_t r = first; r < first + count && written; ++r) {
    written = WriteDoubles(file.get(), std::span<const double>(rows[r], static_cast<size_t>(row_length)));
  }
  return CloseFile(std::move(file)) && written;
}

bool WriteCacheValues(const char* path, CacheWriteMode mode, const double* values, int32_t count) {
  if (count < 0 || (values == nullptr && count > 0)) return false;
  File file = OpenFile(path, ModeString(mode));
  if (!file) return false;
  const bool written = WriteDoubles(file.get(), std::span<const double>(values, static_cast<size_t>(count)));
  return CloseFile(std::move(file)) && written;
}

bool WriteStateRecord(const char* path, const StoredState& state) {
  unsigned char bytes[kStateRecordBytes];
  PutLittleEndian64(std::bit_cast<uint64_t>(state.frame_period_ms), bytes);
  PutLittleEndian32(static_cast<uint32_t>(state.sample_rate), bytes + 8);
  PutLittleEndian32(static_cast<uint32_t>(state.frame_count), bytes + 12);
  PutLittleEndian32(static_cast<uint32_t>(state.fft_size), bytes + 16);
  File file = OpenFile(path, "wb");
  if (!file) return false;
  const bool written = std::fwrite(bytes, 1, sizeof(bytes), file.get()) == sizeof(bytes);
  return CloseFile(std::move(file)) && written;
}

CacheSetWrite::CacheSetWrite(const EngineHandle& handle) : handle_(handle) { std::remove(handle_.st_path); }

CacheSetWrite::~CacheSetWrite() {
  if (committed_) return;
  for (const char* path : {handle_.st_path, handle_.f0_path, handle_.sp_path, handle_.ap_path}) std::remove(path);
}

void LoadFramePage(EngineHandle& handle, int32_t frame) {
  if (frame < 0 || frame >= handle.frame_count) return;
  if (handle.page_start != -1 && frame >= handle.page_start && frame - handle.page_start < kPageFrames) return;
  handle.page_start = (frame / kPageFrames) * kPageFrames;
  const int32_t row_length = RowLength(handle);
  if (handle.spectrum_page.columns() != row_length || handle.aperiodicity_page.columns() != row_length) return;
  const int32_t rows = std::min({kPageFrames, handle.frame_count - handle.page_start, handle.spectrum_page.rows(),
                                 handle.aperiodicity_page.rows()});
  if (handle.memory_spectrum != nullptr && handle.memory_aperiodicity != nullptr) {
    CopyPageRows(handle.memory_spectrum, handle.page_start, rows, handle.spectrum_page);
    CopyPageRows(handle.memory_aperiodicity, handle.page_start, rows, handle.aperiodicity_page);
    return;
  }
  ReadPageRows(handle.sp_path, handle.page_start, rows, handle.spectrum_page);
  ReadPageRows(handle.ap_path, handle.page_start, rows, handle.aperiodicity_page);
}

}  // namespace quenra3
