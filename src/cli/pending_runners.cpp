// Subcommands whose runners are not built yet: each ends with one error line.
// Replace a stub by deleting it here and defining the runner where it lives.
#include <fmt/format.h>

#include "cli/runners.h"

namespace korvane::cli {

Error command_not_available(std::string_view name) {
  return Error(fmt::format("the '{}' command is not available yet", name));
}

Status run_prepare(const CommonPrepareWithOverrides&, CommandContext&) {
  return std::unexpected(command_not_available("prepare"));
}
Status run_results(const CommonAnalyzeArgs&, CommandContext&) {
  return std::unexpected(command_not_available("results"));
}
Status run_study(const CommonRunAllWithOverrides&, CommandContext&) {
  return std::unexpected(command_not_available("study"));
}
Status run_manifest_inspect(const CommonManifestInspectArgs&, CommandContext&) {
  return std::unexpected(command_not_available("manifest-inspect"));
}
Status run_manifest_diff(const CommonManifestDiffArgs&, CommandContext&) {
  return std::unexpected(command_not_available("manifest-diff"));
}

}  // namespace korvane::cli
