// File system helpers of the command-line host: paths, private temporary files, folder
// checks, and the two checksums it needs (the engine's cache key, and a content hash that
// names converted inputs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quenra_cli {

// The characters that separate folders in a path, and the one the host appends.
#if defined(_WIN32)
constexpr const char* kPathSeparators = "/\\";
constexpr char kPathSeparator = '\\';
#else
constexpr const char* kPathSeparators = "/";
constexpr char kPathSeparator = '/';
#endif

// Reads an open descriptor to its end, handing each block to sink; throws CliError naming it
// when a read fails.
void ReadAll(int fd, const std::string& name, const std::function<void(const char*, size_t)>& sink);

// 64-bit FNV-1a of bytes, continuing from h (the offset basis to start).
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
uint64_t Fnv1a64(const void* data, size_t n, uint64_t h = kFnvBasis);

// Writes all n bytes or throws CliError naming what was written.
void WriteAll(int fd, const void* data, size_t n, const std::string& name);

// The folder part of a path ("." when there is none), without a trailing '/'.
std::string DirectoryOf(const std::string& path);
// The last part of a path: "/a/voice.wav" -> "voice.wav".
std::string FileNameOf(const std::string& path);
// The file name without folder and last extension: "/a/voice.take2.wav" -> "voice.take2".
std::string StemOf(const std::string& path);
// The absolute, canonical path of an existing file (realpath(3); the full path on Windows);
// throws CliError otherwise.
std::string CanonicalPath(const std::string& path);
// True when both paths exist and name the same file (device and inode; volume and file index
// on Windows).
bool SameFile(const std::string& a, const std::string& b);
bool FileExists(const std::string& path);

// Creates the folder and its parents as needed; false when that fails.
bool MakeDirectories(const std::string& path);
// True when a file can be created in the folder (checked by creating and removing one).
bool IsWritableDirectory(const std::string& path);
// $XDG_CACHE_HOME/quenra, else $HOME/.cache/quenra (on Windows %LOCALAPPDATA%\\quenra); empty
// when neither is set.
std::string UserCacheDirectory();

// A new file of a unique name in a folder, opened for binary writing and removed again unless
// committed: by the destructor on every return and exception, and by the handlers that
// InstallTempFileCleanup sets for the signals that end a run (Ctrl-C, SIGTERM, a closed
// terminal).
class TempFile {
 public:
  TempFile(const std::string& folder, const std::string& prefix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the file, makes it readable like a normal new file and renames it to target.
  void CommitTo(const std::string& target);

 private:
  int fd_ = -1;
  std::string path_;
  bool committed_ = false;
  int slot_ = -1;  // place in the signal handler's list
};

// Sets handlers for SIGINT, SIGTERM (and SIGHUP, SIGPIPE where they exist) that remove every
// uncommitted TempFile and then end the process as the signal would have.
void InstallTempFileCleanup();

// CRC-32 (reflected polynomial 0xEDB88320, zlib's) of a whole file; the engine names its
// cache files by it. 0 for a file that cannot be read.
uint32_t Crc32OfFile(const std::string& path);
// 64-bit FNV-1a of a whole file, as 16 lower-case hex digits; throws CliError when unreadable.
std::string ContentHashOfFile(const std::string& path);

}  // namespace quenra_cli
