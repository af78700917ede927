/*
 * Checks the text of a requested path, resolves its parent folder on disk, then looks up the entry
 * itself, and hands back a path rebuilt from the folder and the bare name.
 */
#include "folder_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "cli_error.h"
#include "file_util.h"

namespace quenra_edit {

using quenra_cli::CliError;

namespace {

constexpr size_t kLongestName = 255;

}  // namespace

std::string PathInFolder(const std::string& folder, const std::string& requested, bool must_exist) {
  if (requested.empty()) throw CliError("no file name given");
  // The C calls below stop at a NUL, so they would see a shorter path than the one checked.
  if (requested.size() >= PATH_MAX || requested.find('\0') != std::string::npos) {
    throw CliError("the path is not one this system can name");
  }
  const std::string path = requested.front() == '/' ? requested : folder + "/" + requested;
  const auto slash = path.find_last_of('/');
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.size() > kLongestName) {
    throw CliError("'" + requested + "' names no file");
  }
  char resolved[PATH_MAX];
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  // With folder /a/b, "../b/x.wav" resolves to /a/b and passes; a parent that resolves to /a/b/sub
  // is refused.
  if (realpath(parent.c_str(), resolved) == nullptr || folder != resolved) {
    throw CliError("'" + requested + "' lies outside the recording's folder " + folder);
  }
  const std::string result = folder + "/" + name;
  struct stat st;
  // lstat reports a link itself, where stat would report its target.
  if (lstat(result.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) throw CliError("'" + requested + "' is a link; name the file itself");
    if (!S_ISREG(st.st_mode)) throw CliError("'" + requested + "' is not a file");
  } else if (must_exist) {
    throw CliError("'" + requested + "' does not exist in " + folder);
  }
  return result;
}

}  // namespace quenra_edit
