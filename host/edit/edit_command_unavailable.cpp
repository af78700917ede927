// `quenra edit` in builds without the editor's server (the Windows program, or a machine
// without cpp-httplib): the command exists and says so.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <CLI/CLI.hpp>

#include "edit_command.h"

namespace quenra_cli {

void AddEditCommand(CLI::App& app) {
  auto input = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand("edit", "open a recording in the editor (not in this build)");
  cmd->add_option("IN", *input, "input recording");
  cmd->allow_extras();
  cmd->callback([] {
    std::fprintf(stderr, "quenra: error: this build of quenra has no editor (it needs cpp-httplib and POSIX)\n");
    std::exit(1);
  });
}

}  // namespace quenra_cli
