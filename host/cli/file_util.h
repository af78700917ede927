// File system helpers of the command-line host: paths, private temporary files, folder
// checks, and the two checksums it needs (the engine's cache key, and a content hash that
// names converted inputs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <sys/types.h>
#endif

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
// A path as a shell word that names it again when pasted into a command: quoted where it holds
// anything but letters, digits and ./_-+=:,@%, and led by ./ when it starts with '-' (so that
// it is not read as an option). On Windows, double quotes where needed.
std::string ShellWord(const std::string& path);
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

// Files that another process (the analysis) writes under their final names: removed by the
// signal handlers while they are pending, and by the destructor unless kept, so that an analysis
// that did not finish leaves no partial cache behind.
class PendingFiles {
 public:
  explicit PendingFiles(std::vector<std::string> paths);
  ~PendingFiles();
  PendingFiles(const PendingFiles&) = delete;
  PendingFiles& operator=(const PendingFiles&) = delete;
  void Keep();

 private:
  std::vector<std::string> paths_;
  std::vector<int> slots_;
  bool kept_ = false;
};

// Sets handlers for SIGINT, SIGTERM (and SIGHUP, SIGPIPE where they exist) that end the child
// processes started by StartChild (SIGTERM, then waiting for them), remove every uncommitted
// TempFile and pending file, and then end the process as the signal would have.
void InstallTempFileCleanup();

#if !defined(_WIN32)
// fork(), with the child recorded for the signal handlers; the child starts with none of its
// own. Returns fork's result.
pid_t StartChild();
// Waits for a child started by StartChild (any of them for -1), forgets it and stores its wait
// status; returns its pid, or -1 with errno set when there is none.
pid_t WaitForChild(pid_t pid, int* status);
#endif

// CRC-32 (reflected polynomial 0xEDB88320, zlib's) of a whole file; the engine names its
// cache files by it. 0 for a file that cannot be read.
uint32_t Crc32OfFile(const std::string& path);
// 64-bit FNV-1a of a whole file, as 16 lower-case hex digits; throws CliError when unreadable.
std::string ContentHashOfFile(const std::string& path);

}  // namespace quenra_cli
