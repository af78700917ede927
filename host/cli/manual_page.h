// The manual page quenra.1, written from the command-line definition itself, so that it says
// what --help says: the commands, their options with the help text, and their examples.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace quenra_cli {

// The page in roff (man(7) macros) for the program app and every visible subcommand.
std::string ManualPage(const CLI::App& app, const std::string& version);

}  // namespace quenra_cli
