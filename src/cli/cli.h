// The korvane command line: the one header other modules include.
//
//   cli_args.h     the decoded command line: Cli, CliCommand, the argument
//                  records, the source overrides and the value enumerations
//   runners.h      one runner per subcommand and the CommandContext they get
//   run_command.h  dispatch from a Cli to its runner; explicit log level
//   entry.h        run_main: the whole program entry, driven by tests too
//   command_tree.h the declarative description of every subcommand/argument
//   parser.h       parsing, help pages and usage errors over that tree
//   decode.h       parsed values -> Cli
//   completions.h  bash, elvish, fish, PowerShell and zsh scripts
//
// Parser choice: a small parser of our own over a declarative command tree,
// not CLI11. The help pages, the usage errors and the completion scripts of
// five shells must all follow from one description of the command line, and
// CLI11 brings no completion generators: with it the tree would be described
// twice or read back out of CLI11's internals. The command line is small
// (ten subcommands, long options, two short counters), so one tree plus a
// few hundred lines of parser keep every rule in one place and explicit: no
// option value starting with "-" as a separate word, counters capped at 255,
// enumeration words matched exactly, -v conflicting with -q.
#pragma once

#include "cli/cli_args.h"
#include "cli/entry.h"
#include "cli/run_command.h"
#include "cli/runners.h"
