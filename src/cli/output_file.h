// The --output file of the small commands (config, manifest-inspect,
// manifest-diff, completions).
#pragma once

#include <filesystem>
#include <string_view>

#include "runtime/error.h"

namespace korvane::cli {

// Writes `text` to `target`:
// - a missing or regular file is written under a temporary name in its
//   directory and renamed into place;
// - a symbolic link is followed to the file it names, which is then written
//   as above (the link itself stays a link);
// - an existing file that is not a regular file (a device, a pipe) is
//   written through, never replaced; a directory is refused.
// The error carries the system's text only; callers add the path.
Status write_output_file(const std::filesystem::path& target, std::string_view text);

}  // namespace korvane::cli
