// The command runner: derives the explicit log level from the verbosity
// counts and hands the decoded command to its runner (runners.h).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "cli/cli_args.h"
#include "runtime/error.h"

namespace korvane::cli {

// d = verbose - quiet: below 0 "off", 0 "error", 1 "warn", 2 "info",
// 3 "debug", 4 or more "trace"; absent when both counts are 0.
std::optional<std::string> explicit_log_level(std::uint8_t verbose, std::uint8_t quiet);

// Runs the chosen subcommand to completion. `out` carries results (printed
// configuration, scripts), `err` prompts and diagnostics.
Status run_command(Cli cli, std::ostream& out, std::ostream& err);

}  // namespace korvane::cli
