// Shell completion scripts generated from the command tree.
//
// Every script completes the subcommand names (and "help"), the options of
// the subcommand being typed plus the global counters and -h/--help, the
// words of an enumeration after its option, and file names for paths and the
// positional configuration file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_args.h"
#include "cli/command_tree.h"

namespace korvane::cli {

// The script of `shell` for the commands `names` (the first one also names
// the script's functions). Deterministic: the same tree gives the same text.
std::string generate_completions(const CommandDef& root, CompletionShell shell,
                                 const std::vector<std::string>& names);

}  // namespace korvane::cli
