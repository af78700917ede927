#include "edit_command.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "cli_error.h"
#include "edit_plan.h"
#include "edit_server.h"

extern char** environ;

namespace quenra_cli {

namespace {

struct EditFlags {
  quenra_edit::EditServerOptions server;
  std::string estimator = "tracker";
  std::string f0_range;
  bool open = false;
};

// Hands the address to the desktop's opener, without a shell; the editor runs on whether or
// not that works.
void OpenInBrowser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    std::fprintf(stderr, "quenra edit: note: cannot start xdg-open; open %s yourself\n", url.c_str());
  }
  posix_spawn_file_actions_destroy(&actions);
}

// Runs the server until Ctrl-C or SIGTERM. The signals are taken by a thread of their own
// (blocked everywhere else, before the server starts its threads): the first stops the server,
// which ends once the analysis has finished; a second ends the program at once.
void RunEdit(EditFlags& flags) {
  AnalysisOptions& analysis = flags.server.analysis;
  analysis.f0_source = flags.estimator == "lowpass"    ? F0Source::kLowPass
                       : flags.estimator == "bandpass" ? F0Source::kBandPass
                                                       : F0Source::kTracker;
  if (!flags.f0_range.empty()) {
    analysis.note_range = ParseF0Range(flags.f0_range, &analysis.f0_low_hz, &analysis.f0_high_hz);
    analysis.has_f0_range = true;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A page closed in the middle of an answer must not end the server.
  std::signal(SIGPIPE, SIG_IGN);

  quenra_edit::EditServer server(flags.server);
  const std::string url = server.Bind();
  std::printf("quenra edit: %s (Ctrl-C stops)\n", url.c_str());
  std::fflush(stdout);
  if (flags.open) OpenInBrowser(url);

  std::thread waiter([&server, &signals] {
    bool stopping = false;
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0 || signal == SIGUSR1) return;
      if (stopping) std::_Exit(130);
      stopping = true;
      server.Stop();
    }
  });
  server.Serve();
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
}

}  // namespace

void AddEditCommand(CLI::App& app) {
  auto flags = std::make_shared<EditFlags>();
  CLI::App* cmd = app.add_subcommand("edit", "open a recording in the editor: a page served on 127.0.0.1");
  cmd->add_option("IN", flags->server.input, "input recording")->required()->check(CLI::ExistingFile);
  cmd->add_option("--port", flags->server.port, "port to listen on (default 8470; another when it is taken, 0 any)")
      ->check(CLI::Range(0, 65535));
  cmd->add_flag("--open", flags->open, "open the page in the desktop's browser");
  cmd->add_option("--estimator", flags->estimator, "F0 source: tracker (default), bandpass or lowpass")
      ->check(CLI::IsMember({"tracker", "bandpass", "lowpass"}))
      ->group("Analysis");
  cmd->add_option("--f0-range", flags->f0_range, "F0 search range LOW:HIGH in Hz (default 65:1047)")->group("Analysis");
  cmd->add_option("--cache", flags->server.analysis.cache_dir, "folder for the analysis cache files")->group("Analysis");
  cmd->add_option("--engine", flags->server.analysis.engine_path, "engine library to load")->group("Analysis");
  cmd->footer(
      "The edits are saved on every change beside the recording (voice.edits.json for voice.wav),\n"
      "in the edit file format of quenra render --edits.");
  cmd->callback([flags] {
    try {
      RunEdit(*flags);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quenra: error: %s\n", e.what());
      std::exit(1);
    }
  });
}

}  // namespace quenra_cli
