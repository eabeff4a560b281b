// The declarative command tree of `korvane`.
//
// One function, build_cli_command(), describes every subcommand and argument:
// names, value names, kinds, requirements, defaults, permitted words and help
// texts. Everything else is derived from this one description: parsing and
// usage errors (parser.h), help pages, the decoding into the records of
// cli_args.h (decode.h) and the shell completion scripts (completions.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::cli {

enum class ArgKind : unsigned char {
  Counter,      // no value; each occurrence adds one, capped at 255
  Flag,         // no value; present means true
  Path,         // one value, held as a path
  Text,         // one value
  Enumeration,  // one value out of `choices`, matched exactly
};

struct ArgDef {
  std::string id;          // record field name, lower snake case
  std::string long_name;   // option name without "--"; empty for a positional
  char short_name = 0;     // 0 when the option has no short name
  std::string value_name;  // shown in help and usage for the value
  ArgKind kind = ArgKind::Text;
  bool positional = false;
  bool required = false;
  bool repeatable = false;  // a value option that may be given several times
  bool global = false;      // accepted before or after the subcommand name
  std::optional<std::string> default_value;
  std::vector<std::string> choices;  // words of an enumeration, in order
  std::string help;
  std::string help_heading;  // section of the help page; empty: "Options"
  std::vector<std::string> conflicts_with;  // ids

  bool takes_value() const { return kind != ArgKind::Counter && kind != ArgKind::Flag; }
};

// A named set of arguments; groups constrain nothing and only mirror the
// records the arguments decode into.
struct ArgGroupDef {
  std::string name;
  std::vector<std::string> members;  // ids
};

struct CommandDef {
  std::string name;
  std::string about;
  std::vector<ArgDef> args;  // in declaration (and help) order
  std::vector<ArgGroupDef> groups;
  std::vector<CommandDef> subcommands;  // in help order
  bool subcommand_required = false;
  bool help_on_bare_invocation = false;

  const ArgDef* find_arg(std::string_view id) const;
  const ArgDef* find_long(std::string_view long_name) const;
  const ArgDef* find_short(char short_name) const;
  const CommandDef* find_subcommand(std::string_view name) const;
  // The positional arguments, in order.
  std::vector<const ArgDef*> positionals() const;
};

// The root command "korvane_cli" with its global counters and the ten
// subcommands. Built the same way on every call.
CommandDef build_cli_command();

// Adds the thirteen source-override options (and their two groups) after the
// command's own arguments.
CommandDef& add_source_override_args(CommandDef& command);

}  // namespace korvane::cli
