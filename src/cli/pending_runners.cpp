// Subcommands whose runners are not built yet: each ends with one error line.
// Replace a stub by deleting it here and defining the runner where it lives.
#include <fmt/format.h>

#include "cli/runners.h"

namespace korvane::cli {

Error command_not_available(std::string_view name) {
  return Error(fmt::format("the '{}' command is not available yet", name));
}

}  // namespace korvane::cli
