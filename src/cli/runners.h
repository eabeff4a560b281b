// The runners of the ten subcommands, one function each, called by
// run_command (run_command.cpp). A runner receives its decoded record and
// the command context, and returns success or an error; the program entry
// reports the error under "korvane" and ends with status 1.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "cli/cli_args.h"
#include "runtime/error.h"

namespace korvane::cli {

struct CommandContext {
  // Explicit log level from -v/-q ("off" ... "trace"); absent without either,
  // so the configured level applies.
  std::optional<std::string> log_level;
  std::ostream& out;  // results: printed configuration, manifests, scripts
  std::ostream& err;  // prompts and diagnostics
};

Status run_prepare(const CommonPrepareWithOverrides& args, CommandContext& ctx);
Status run_results(const CommonAnalyzeArgs& args, CommandContext& ctx);
Status run_study(const CommonRunAllWithOverrides& args, CommandContext& ctx);
Status run_config(const CommonConfigEffectiveWithOverrides& args, CommandContext& ctx);
Status run_config_source(const CommonConfigSourceWithOverrides& args, CommandContext& ctx);
Status run_check(const CommonCheckWithOverrides& args, CommandContext& ctx);
Status run_clean(const CommonCleanWithOverrides& args, CommandContext& ctx);
Status run_manifest_inspect(const CommonManifestInspectArgs& args, CommandContext& ctx);
Status run_manifest_diff(const CommonManifestDiffArgs& args, CommandContext& ctx);
Status run_completions(const CommonCompletionsArgs& args, CommandContext& ctx);

// The error of a subcommand whose runner is not built yet.
Error command_not_available(std::string_view name);

}  // namespace korvane::cli
