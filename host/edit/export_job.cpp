#include "export_job.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "cli_error.h"

extern char** environ;

namespace quenra_edit {

using quenra_cli::CliError;

namespace {

constexpr size_t kKeptMessage = 4096;  // the end of the child's stderr, for a failure's message

// The child's stderr (a terminal's, so lines end in "\r\n") holds progress bars ("\r<label> [===   ]  42%") and messages. Takes the
// percentage of each finished bar redraw of the render, and keeps the other text.
class StderrReader {
 public:
  // Returns the render's latest percentage, or -1 when the text held none.
  int Take(const char* data, size_t size) {
    int percent = -1;
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (c == '\r' || c == '\n') {
        percent = std::max(percent, Finish());
        continue;
      }
      if (line_.size() < kKeptMessage) line_ += c;
    }
    return percent;
  }
  std::string message() {
    Finish();
    return messages_;
  }

 private:
  int Finish() {
    int percent = -1;
    const bool bar = line_.rfind("rendering ", 0) == 0 && line_.size() >= 4 && line_.back() == '%';
    if (bar) {
      percent = std::atoi(line_.c_str() + line_.size() - 4);
    } else if (!line_.empty() && line_.rfind("analysing ", 0) != 0) {
      messages_ += line_ + "\n";
      if (messages_.size() > kKeptMessage) messages_.erase(0, messages_.size() - kKeptMessage);
    }
    line_.clear();
    return percent;
  }

  std::string line_;
  std::string messages_;
};

// The warnings and notes of a finished render, without its summary line.
std::string Warnings(const std::string& said) {
  std::string kept, line;
  std::istringstream lines(said);
  while (std::getline(lines, line)) {
    if (line.rfind("quenra: warning: ", 0) != 0 && line.rfind("quenra: note: ", 0) != 0) continue;
    kept += (kept.empty() ? "" : "\n") + line;
  }
  return kept;
}

}  // namespace

std::string ProgramPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(path)) throw CliError("cannot find the quenra program to export with");
  return std::string(path, static_cast<size_t>(n));
}

ExportJob::~ExportJob() {
  {
    std::lock_guard lock(mutex_);
    if (child_ > 0) kill(child_, SIGTERM);
  }
  if (follower_.joinable()) follower_.join();
}

bool ExportJob::running() const {
  std::lock_guard lock(mutex_);
  return status_.state == "running";
}

ExportStatus ExportJob::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void ExportJob::Start(const std::vector<std::string>& arguments, const std::string& path,
                      std::unique_ptr<quenra_cli::TempFile> edits) {
  std::lock_guard lock(mutex_);
  if (status_.state == "running") throw CliError("an export is running already");
  if (follower_.joinable()) follower_.join();  // the last one has ended

  // quenra render draws its progress bar only on a terminal: its stderr is a pseudo-terminal,
  // whose other side is read here.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  const char* name = terminal >= 0 && grantpt(terminal) == 0 && unlockpt(terminal) == 0 ? ptsname(terminal) : nullptr;
  if (name == nullptr) {
    if (terminal >= 0) close(terminal);
    throw CliError(std::string("cannot start the export: no pseudo-terminal (") + std::strerror(errno) + ")");
  }
  const std::string terminal_name = name;
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The server blocks the stop signals in every thread and ignores SIGPIPE; the child gets
  // them back, its own stderr is the pipe, and no descriptor of the server's reaches it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, terminal_name.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  const int error = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    close(terminal);
    throw CliError(std::string("cannot start the export: ") + std::strerror(error));
  }
  child_ = child;
  status_ = ExportStatus{"running", 0, path, "", ""};
  follower_ = std::thread([this, from_child = terminal, child, edits = std::move(edits)]() mutable {
    Follow(from_child, child, std::move(edits));
  });
}

void ExportJob::Follow(int from_child, pid_t child, std::unique_ptr<quenra_cli::TempFile> edits) {
  StderrReader reader;
  char chunk[1024];
  for (;;) {
    const ssize_t n = read(from_child, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the terminal's other side reads EIO once the child has closed it
    const int percent = reader.Take(chunk, static_cast<size_t>(n));
    if (percent >= 0) {
      std::lock_guard lock(mutex_);
      status_.progress = std::min(percent, 99);
    }
  }
  close(from_child);
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  edits.reset();
  std::lock_guard lock(mutex_);
  child_ = -1;
  std::string said = reader.message();
  while (!said.empty() && said.back() == '\n') said.pop_back();
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
    status_.state = "done";
    status_.progress = 100;
    status_.note = Warnings(said);
    return;
  }
  status_.state = "failed";
  status_.error = !said.empty()            ? said
                  : WIFSIGNALED(wait_status) ? "the export was stopped (signal " + std::to_string(WTERMSIG(wait_status)) + ")"
                                             : "the export failed";
}

}  // namespace quenra_edit
