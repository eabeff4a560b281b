// Decoding of the parsed command line into the records of cli_args.h.
//
// Each record field is taken from the parsed values under the field's id.
// For any command line the parser accepted against build_cli_command() the
// decoding succeeds, because both come from the same declarations; the error
// texts below only appear when the two disagree about a required value.
#pragma once

#include <expected>
#include <string>

#include "cli/cli_args.h"
#include "cli/parser.h"

namespace korvane::cli {

// A command line the parser accepted that the records cannot hold; its
// message is shown as a usage error, for example "a subcommand is required
// but one was not provided".
struct DecodeError {
  std::string message;
  bool operator==(const DecodeError&) const = default;
};

// The whole command line.
std::expected<Cli, DecodeError> decode_cli(ParsedCommandLine parsed);

// The thirteen source-override options of one subcommand's values; ids that
// were not given stay absent, values are taken over unchanged.
KorvaneSourceOverrideArgs decode_source_override_args(ArgMatches& matches);

}  // namespace korvane::cli
