// The `quenra edit` command: registered on the program's command line by one call, it runs
// the editor's server itself when chosen.
#pragma once

namespace CLI {
class App;
}

namespace quenra_cli {

// Adds `edit RECORDING [--port P] [--open]` and the analysis options to app. In builds
// without the editor the command only says so.
void AddEditCommand(CLI::App& app);

}  // namespace quenra_cli
