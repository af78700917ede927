// Paths the page may name: files directly inside the recording's folder. A request's path is
// outside input, so it is resolved here and refused unless its folder, with every link
// followed, is the recording's folder, and its last part is a plain name that is not a link.
#pragma once

#include <string>

namespace quenra_edit {

// The path of `requested` (a name, or a path relative to or into `folder`) inside `folder`
// (canonical, without a trailing separator); throws CliError saying why it is refused.
// must_exist: the file must be there and be a regular file.
std::string PathInFolder(const std::string& folder, const std::string& requested, bool must_exist);

}  // namespace quenra_edit
