// A small command-line parser over the declarative tree of command_tree.h.
//
// (Why our own parser and not CLI11: see cli.h.)
//
// Rules: options are "--name VALUE" or "--name=VALUE"; only -v/-q (and -h)
// have short forms, which may be bundled ("-vvv"); "--" ends the options;
// the global counters are accepted before and after the subcommand name;
// -h/--help and the "help" subcommand print help to standard output with
// status 0; every usage error is printed to standard error with status 2.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_tree.h"

namespace korvane::cli {

// What the command line said about one argument.
struct MatchedArg {
  std::vector<std::string> values;  // values in command-line order (or the default)
  unsigned occurrences = 0;         // counters and flags; capped at 255
  bool defaulted = false;           // the value is the declared default
};

// Every argument of a command that has a value after parsing: given ones,
// defaults, and flags/counters (0 occurrences when absent). Optional value
// arguments that were not given are absent.
using ArgMatches = std::map<std::string, MatchedArg, std::less<>>;

struct ParsedCommandLine {
  ArgMatches root;                 // the global counters
  std::optional<std::string> subcommand;
  ArgMatches sub;                  // the subcommand's own arguments
};

// The parser stops: a help page (status 0, standard output) or a usage error
// (status 2, standard error). `text` is complete, ending in a line break.
struct ParserExit {
  int status = 2;
  bool to_stdout = false;
  std::string text;
};

// `args[0]` is the program's own name (its file name is shown in usage lines).
std::expected<ParsedCommandLine, ParserExit> parse_command_line(const CommandDef& root,
                                                                const std::vector<std::string>& args);

// The name shown in usage lines: the file name of args[0], or the root's name.
std::string display_name(const CommandDef& root, const std::vector<std::string>& args);

// Help page of the root (`sub` null) or of one subcommand.
std::string render_help(const CommandDef& root, const CommandDef* sub, std::string_view bin);

// A usage error in the parser's layout: "error: <message>", the usage line of
// the command and a pointer to --help.
std::string render_usage_error(const CommandDef& root, const CommandDef* sub,
                               std::string_view bin, std::string_view message);

}  // namespace korvane::cli
