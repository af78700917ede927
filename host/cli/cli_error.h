// The one kind of failure the command-line host reports: a message for the user, printed by
// main as "quenra: error: <message>" before a non-zero exit.
#pragma once

#include <stdexcept>
#include <string>

namespace quenra_cli {

class CliError : public std::runtime_error {
 public:
  explicit CliError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quenra_cli
