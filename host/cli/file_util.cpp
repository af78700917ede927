/*
 * Moves bytes between descriptors and files, takes paths apart, hashes file contents, and cleans
 * up after a run that ends early. New output is written under a unique temporary name and takes
 * its final name by a rename in CommitTo, so a failed write leaves the old target as it was.
 * TempFile, PendingFiles and StartChild enter what they own in fixed global tables, which the
 * signal handler walks to end children first and remove files second. InstallTempFileCleanup has
 * to run before those tables are of use, and a child from StartChild has to be collected with
 * WaitForChild so that its slot is freed. Both file checksums stream through ForEachBlock and
 * carry their state from one block to the next.
 */
#include "file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "cli_error.h"

namespace quenra_cli {

void ReadAll(int fd, const std::string& name, const std::function<void(const char*, size_t)>& sink) {
  std::vector<char> block(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    // A signal that arrives before any byte was read is no failure, so this test stands ahead of
    // the error test and the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CliError("cannot read " + name + ": " + std::strerror(errno));
    if (n == 0) return;
    // The block is overwritten by the next read, so sink must use or copy the bytes before it
    // returns. A pipe may hand over fewer than 65536 bytes at a time; only a result of 0 ends the
    // loop.
    sink(block.data(), static_cast<size_t>(n));
  }
}

uint64_t Fnv1a64(const void* data, size_t n, uint64_t h) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    // XOR before multiply is what makes this the 1a variant; the swapped order gives other hashes.
    // Since h is the whole state, hashing "ab" equals hashing "a" and passing that result as h for
    // "b".
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

void WriteAll(int fd, const void* data, size_t n, const std::string& name) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw CliError("cannot write " + name + ": " + std::strerror(errno));
    }
    // A write may take just part of the data: with 10 bytes left and a result of 4, the pointer
    // moves on by 4 and the loop offers the remaining 6.
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of(kPathSeparators);
  if (slash == std::string::npos) return ".";
  // The root keeps its separator: "/a" gives "/", where the general case below would give an empty
  // string.
  if (slash == 0) return path.substr(0, 1);
#if defined(_WIN32)
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);  // the root of a drive
#endif
  return path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
  const auto slash = path.find_last_of(kPathSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string StemOf(const std::string& path) {
  const auto slash = path.find_last_of(kPathSeparators);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A dot in first place belongs to the name, so ".profile" stays whole, while "voice." loses its
  // dot and becomes "voice".
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

std::string ShellWord(const std::string& path) {
#if defined(_WIN32)
  constexpr const char* kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./_-+=:,@%\\";
#else
  constexpr const char* kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./_-+=:,@%";
#endif
  // The "./" goes on before the quoting test, since quotes alone would not stop a program from
  // reading "-a b" as an option; that path ends up as './-a b'.
  const std::string word = !path.empty() && path[0] == '-' ? "./" + path : path;
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
#if defined(_WIN32)
  return "\"" + word + "\"";
#else
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so an apostrophe closes the quotes, adds an
  // escaped one and opens them again: it's becomes 'it'\''s'. An empty path comes out as ''.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
#endif
}

#if defined(_WIN32)
std::string CanonicalPath(const std::string& path) {
  char buffer[MAX_PATH];
  struct stat st;
  // _fullpath works on the text alone and accepts names that do not exist, so existence is tested
  // here first.
  if (stat(path.c_str(), &st) != 0) throw CliError("cannot read input " + path + ": " + std::strerror(errno));
  if (_fullpath(buffer, path.c_str(), sizeof(buffer)) == nullptr) {
    throw CliError("cannot read input " + path + ": the full path is too long");
  }
  return buffer;
}

namespace {

// Volume serial number and file index of an existing file or folder.
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  // An access mask of 0 is enough to query a file's identity and does not need read permission.
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileA open a folder.
  HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  return ok;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!FileIdentity(a, ia) || !FileIdentity(b, ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}
#else
std::string CanonicalPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) {
    throw CliError("cannot read input " + path + ": " + std::strerror(errno));
  }
  return buffer;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
#endif

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Recursion creates the outermost folder first. For "a/b/" the parent is "a/b", which is made by
  // the inner call; mkdir of "a/b/" then reports EEXIST, which counts as success. The same test
  // accepts a folder that another process made since the stat above.
  const std::string parent = DirectoryOf(path);
  if (parent != path && parent != "." && parent != "/" && !MakeDirectories(parent)) return false;
#if defined(_WIN32)
  return mkdir(path.c_str()) == 0 || errno == EEXIST;
#else
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
#endif
}

namespace {

// Creates a new file of a unique name folder/prefix + six characters for reading and writing
// in binary; returns its descriptor and name, or -1 with errno set.
int CreateUniqueFile(const std::string& folder, const std::string& prefix, std::string& name) {
#if defined(_WIN32)
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned long long counter = 0;
  unsigned long long seed = (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^ GetTickCount();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The counter grows with every attempt and across calls, so two files asked for within one
    // tick of the clock still start from different values.
    unsigned long long v = seed + 0x9E3779B97F4A7C15ull * ++counter;
    std::string suffix;
    for (int i = 0; i < 6; ++i, v /= 36) suffix.push_back(kLetters[v % 36]);
    name = folder + "/" + prefix + suffix;
    const int fd = _open(name.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
    // Only a name already taken is worth another attempt; other errors return at once with errno
    // intact. After 100 taken names the function returns -1 with errno still EEXIST.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
#else
  std::string pattern = folder + "/" + prefix + "XXXXXX";
  // mkstemp writes the chosen characters over the six X in place, so it needs a writable,
  // NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = mkstemp(buffer.data());
  name = buffer.data();
  return fd;
#endif
}

}  // namespace

bool IsWritableDirectory(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string name;
  const int fd = CreateUniqueFile(path, ".quenra-probe-", name);
  if (fd < 0) return false;
  // Closed before it is unlinked, because Windows refuses to delete a file that is still open this
  // way.
  close(fd);
  unlink(name.c_str());
  return true;
}

std::string UserCacheDirectory() {
#if defined(_WIN32)
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && local[0] != '\0') return std::string(local) + "\\quenra";
  return "";
#else
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative value is passed over like an unset one: XDG_CACHE_HOME=cache falls through to HOME,
  // so the cache folder never depends on the current folder.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/quenra";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/quenra";
  return "";
#endif
}

namespace {

// The uncommitted temporary files, for the signal handler: fixed slots of NUL-terminated paths,
// each published by its flag after the path is written, so that the handler reads only
// complete names and calls nothing but unlink.
constexpr int kTempSlots = 16;
constexpr size_t kTempPathCapacity = 4096;
char g_temp_paths[kTempSlots][kTempPathCapacity];
std::atomic<bool> g_temp_used[kTempSlots];

// Returns the slot, or -1 when the path with its NUL does not fit or the 16 slots are taken; the
// file is then removed by its owner's destructor but unknown to the signal handler. Testing and
// setting the flag are separate steps, so registration belongs to one thread.
int RegisterTemp(const std::string& path) {
  if (path.size() >= kTempPathCapacity) return -1;
  for (int i = 0; i < kTempSlots; ++i) {
    if (g_temp_used[i].load()) continue;
    std::memcpy(g_temp_paths[i], path.c_str(), path.size() + 1);
    g_temp_used[i].store(true);
    return i;
  }
  return -1;
}

void UnregisterTemp(int slot) {
  if (slot >= 0) g_temp_used[slot].store(false);
}

#if !defined(_WIN32)
// The running children (the analysis, or the renders of several inputs), for the handler: a
// signal that reaches this process alone must not leave them running. 0 marks a free slot.
constexpr int kChildSlots = 264;  // above the most renders at a time (256) and the analysis
std::atomic<pid_t> g_children[kChildSlots];
// The same signals that InstallTempFileCleanup handles on these platforms. The two lists must stay
// equal: a signal handled there but not blocked in StartChild could arrive between fork and
// RecordChild.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void RecordChild(pid_t pid) {
  for (auto& slot : g_children) {
    // A failed exchange overwrites its expected value with what the slot holds, so free_slot is
    // set to 0 anew for each slot.
    pid_t free_slot = 0;
    if (slot.compare_exchange_strong(free_slot, pid)) return;
  }
}

void ForgetChild(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t recorded = pid;
    if (slot.compare_exchange_strong(recorded, 0)) return;
  }
}

// Sends SIGTERM to every running child and waits until each has ended (and removed its own
// temporary files), so that none writes on after this process has removed what it left.
void EndChildren() {
  // All children are signalled before the first wait, so they shut down side by side instead of
  // one after another.
  for (auto& slot : g_children) {
    if (const pid_t pid = slot.load(); pid > 0) kill(pid, SIGTERM);
  }
  for (auto& slot : g_children) {
    if (const pid_t pid = slot.load(); pid > 0) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}
#endif

extern "C" void RemoveTempFilesAndExit(int signal_number) {
#if !defined(_WIN32)
  EndChildren();
#endif
  for (int i = 0; i < kTempSlots; ++i) {
    if (g_temp_used[i].load()) unlink(g_temp_paths[i]);
  }
  // With the default action back in place, the raised signal ends the process, and the parent
  // shell sees death by that signal instead of an ordinary exit status.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

void InstallTempFileCleanup() {
  for (int s : {SIGINT, SIGTERM}) std::signal(s, RemoveTempFilesAndExit);
#if !defined(_WIN32)
  for (int s : {SIGHUP, SIGPIPE}) std::signal(s, RemoveTempFilesAndExit);
#endif
}

#if !defined(_WIN32)
pid_t StartChild() {
  // The signals stay blocked until the child is recorded (in the parent) or the inherited
  // record is cleared (in the child), so that the handler never misses or ends the wrong one.
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (int s : kEndingSignals) sigaddset(&ending, s);
  sigprocmask(SIG_BLOCK, &ending, &previous);
  const pid_t pid = fork();
  if (pid > 0) RecordChild(pid);
  if (pid == 0) {
    for (auto& slot : g_children) slot.store(0);
  }
  // A signal that came in while blocked is delivered here, when the table is already right for
  // this process. A failed fork also passes through, with nothing recorded.
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return pid;
}

pid_t WaitForChild(pid_t pid, int* status) {
  // Waits without reaping first: the child's pid stays taken while it is forgotten, so the
  // handler can never signal another process that got the same number.
  siginfo_t info;
  std::memset(&info, 0, sizeof(info));
  while (waitid(pid < 0 ? P_ALL : P_PID, pid < 0 ? 0 : static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return -1;
  }
  ForgetChild(info.si_pid);
  while (waitpid(info.si_pid, status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return info.si_pid;
}
#endif

PendingFiles::PendingFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {
  for (const auto& path : paths_) slots_.push_back(RegisterTemp(path));
}

PendingFiles::~PendingFiles() {
  for (size_t i = 0; i < paths_.size(); ++i) {
    // The file goes before its slot is released, so a signal between the two steps still finds the
    // name listed.
    if (!kept_) unlink(paths_[i].c_str());
    UnregisterTemp(slots_[i]);
  }
}

void PendingFiles::Keep() {
  kept_ = true;
  for (int& slot : slots_) {
    UnregisterTemp(slot);
    // Once released, a slot may be taken by another file; -1 keeps the destructor from freeing
    // that file's entry.
    slot = -1;
  }
}

TempFile::TempFile(const std::string& folder, const std::string& prefix) {
  fd_ = CreateUniqueFile(folder, prefix, path_);
  if (fd_ < 0) throw CliError("cannot create a file in " + folder + ": " + std::strerror(errno));
  slot_ = RegisterTemp(path_);
}

TempFile::~TempFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_) unlink(path_.c_str());
  UnregisterTemp(slot_);
}

void TempFile::CommitTo(const std::string& target) {
#if defined(_WIN32)
  // Created read-write already; Windows renames over an existing file only when asked to.
  if (close(fd_) != 0) {
    // Marks the descriptor as gone even though close failed, so that the destructor does not close
    // it a second time.
    fd_ = -1;
    throw CliError("cannot write " + target + ": " + std::strerror(errno));
  }
  fd_ = -1;
  if (MoveFileExA(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
    throw CliError("cannot write " + target + ": error " + std::to_string(GetLastError()));
  }
  committed_ = true;
#else
  // The mask can be read only by setting it, hence the second call that puts it back. mkstemp
  // creates files with mode 0600; under a mask of 022 the result here is 0644.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  if (close(fd_) != 0) {
    fd_ = -1;
    throw CliError("cannot write " + target + ": " + std::strerror(errno));
  }
  fd_ = -1;
  // rename replaces the target in one step but cannot cross file systems, so the temporary file
  // belongs in the target's folder. On failure committed_ is still false and the destructor
  // removes the file.
  if (rename(path_.c_str(), target.c_str()) != 0) {
    throw CliError("cannot write " + target + ": " + std::strerror(errno));
  }
  committed_ = true;
#endif
  // Released after the rename: a signal just before this line makes the handler unlink a name that
  // no longer exists, which does nothing.
  UnregisterTemp(slot_);
  slot_ = -1;
}

namespace {

// Returns false when the open fails, with errno from fopen for the caller's message. An empty file
// returns true without calling fn.
template <typename Fn>
bool ForEachBlock(const std::string& path, Fn fn) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<unsigned char> buffer(1 << 17);
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) fn(buffer.data(), n);
  std::fclose(f);
  return true;
}

}  // namespace

namespace {

// Tables of the CRC-32 taken eight bytes at a time: table[0] is the byte-wise table, table[k]
// the effect of a byte followed by k zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

CrcTables BuildCrcTables() {
  CrcTables table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i;
    // Eight shifts push one byte through the polynomial. For i = 128 the first seven only move the
    // bit down to 1, and the eighth turns it into 0xEDB88320.
    for (int k = 0; k < 8; ++k) v = (v & 1u) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    table[0][i] = v;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) table[k][i] = (table[k - 1][i] >> 8) ^ table[0][table[k - 1][i] & 0xFFu];
  }
  return table;
}

uint32_t ExtendCrc(const CrcTables& t, uint32_t crc, const unsigned char* p, size_t n) {
  for (; n >= 8; p += 8, n -= 8) {
    // The bytes are joined lowest first by shifts, so the result does not depend on the machine's
    // byte order. p[0] uses t[7] because seven more bytes follow it in the group, while p[7] uses
    // t[0].
    const uint32_t low = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    crc = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^ t[4][low >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  // The last 0 to 7 bytes go one at a time. The state is the same as on the fast path, so the
  // block sizes do not change the result.
  for (; n > 0; ++p, --n) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFFu];
  return crc;
}

}  // namespace

uint32_t Crc32OfFile(const std::string& path) {
  static const CrcTables tables = BuildCrcTables();
  // CRC-32 starts from all ones and inverts at the end; ExtendCrc does neither, so both belong
  // here, once per file. With no bytes read the two cancel out to 0.
  uint32_t crc = 0xFFFFFFFFu;
  ForEachBlock(path, [&](const unsigned char* p, size_t n) { crc = ExtendCrc(tables, crc, p, n); });
  return crc ^ 0xFFFFFFFFu;
}

std::string ContentHashOfFile(const std::string& path) {
  uint64_t h = kFnvBasis;
  if (!ForEachBlock(path, [&](const unsigned char* p, size_t n) { h = Fnv1a64(p, n, h); })) {
    throw CliError("cannot read input " + path + ": " + std::strerror(errno));
  }
  // Sixteen digits and the closing NUL; %016llx pads small hashes with zeros, so the text has one
  // length.
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(h));
  return text;
}

}  // namespace quenra_cli
