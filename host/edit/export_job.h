// An export of the edited recording, run as a child `quenra render` of the same program: it
// starts from a fresh engine (whose noise generator no playback has moved, so the file is the
// one quenra render writes) and leaves the server's engine to playback while it runs. Its
// progress bar on stderr is read through a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_util.h"

namespace quenra_edit {

struct ExportStatus {
  std::string state = "idle";  // "idle", "running", "done", "failed"
  int progress = 0;
  std::string path;
  std::string error;
  std::string note;  // what a finished export had to say (a warning of clipping, say)
};

class ExportJob {
 public:
  ExportJob() = default;
  ~ExportJob();  // ends a running child and waits for it
  ExportJob(const ExportJob&) = delete;
  ExportJob& operator=(const ExportJob&) = delete;

  // Starts `arguments` (the program first, run without a shell) writing `path`; `edits` is the
  // edit file it reads, removed when it ends. Throws CliError when it cannot start.
  void Start(const std::vector<std::string>& arguments, const std::string& path,
             std::unique_ptr<quenra_cli::TempFile> edits);
  bool running() const;
  ExportStatus status() const;

 private:
  void Follow(int from_child, pid_t child, std::unique_ptr<quenra_cli::TempFile> edits);

  mutable std::mutex mutex_;
  ExportStatus status_;
  pid_t child_ = -1;
  std::thread follower_;
};

// The path of the running program, for starting it again; throws CliError when unknown.
std::string ProgramPath();

}  // namespace quenra_edit
