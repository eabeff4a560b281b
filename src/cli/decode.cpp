/*
 * Moves parsed option values out of the match tables into typed argument records. decode_cli reads
 * the global counters from the root table, then decode_command finds the subcommand by name and
 * calls the decode overload for its record type. The take helpers remove each entry they read, so
 * an id can be consumed once only. An absent required id comes back as a DecodeError, while a
 * value of the wrong shape aborts the process.
 */
#include "cli/decode.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "runtime/error.h"

namespace korvane::cli {
namespace {

using Decoded = std::expected<void, DecodeError>;

DecodeError missing(std::string_view id) {
  return {"the following required argument was not provided: " + std::string(id)};
}

// The tree and the decoding disagree about the type of an id: a programming
// error, not a usage error.
[[noreturn]] void mismatch(std::string_view id, std::string_view expected) {
  // A string_view need not end in a null byte, so each text is printed with an explicit length.
  std::fprintf(stderr, "korvane: internal error: mismatch between definition and access of '%.*s' "
               "(expected %.*s)\n",
               static_cast<int>(id.size()), id.data(), static_cast<int>(expected.size()),
               expected.data());
  std::abort();
}

// Removes the entry as well as returning it; a second take of the same id finds nothing. The value
// is moved out before the erase, which destroys the stored element.
std::optional<MatchedArg> take(ArgMatches& m, std::string_view id) {
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  MatchedArg out = std::move(it->second);
  m.erase(it);
  return out;
}

// Absence is left to the caller to judge, but a present entry must hold exactly one value: none or
// two end in mismatch.
std::optional<std::string> take_single(ArgMatches& m, std::string_view id) {
  auto arg = take(m, id);
  if (!arg) return std::nullopt;
  if (arg->values.size() != 1) mismatch(id, "one value");
  return std::move(arg->values.front());
}

// `out` is written only on success, so a missing id leaves it as it was.
Decoded take_path(ArgMatches& m, std::string_view id, std::filesystem::path& out) {
  auto v = take_single(m, id);
  if (!v) return std::unexpected(missing(id));
  out = std::filesystem::path(std::move(*v));
  return {};
}

// Absence is not an error here and leaves `out` untouched, normally the record's empty optional.
void take_optional_path(ArgMatches& m, std::string_view id,
                        std::optional<std::filesystem::path>& out) {
  if (auto v = take_single(m, id)) out = std::filesystem::path(std::move(*v));
}

void take_optional_text(ArgMatches& m, std::string_view id, std::optional<std::string>& out) {
  if (auto v = take_single(m, id)) out = std::move(*v);
}

// Accepts any number of values, so it uses take directly instead of the one-value check.
void take_list(ArgMatches& m, std::string_view id, std::vector<std::string>& out) {
  if (auto arg = take(m, id)) out = std::move(arg->values);
}

// The table needs an entry even for a flag that was not typed: zero occurrences give false, while
// no entry at all is an error. A flag carrying a value aborts.
Decoded take_flag(ArgMatches& m, std::string_view id, bool& out) {
  auto arg = take(m, id);
  if (!arg) return std::unexpected(missing(id));
  if (!arg->values.empty()) mismatch(id, "a flag");
  out = arg->occurrences > 0;
  return {};
}

// Expects words that were already checked against the enumeration, since an unknown one aborts
// instead of producing a usage error. The result therefore always holds a value.
template <class E>
std::optional<E> enum_value(std::string_view id, const std::string& word) {
  auto e = parse_enum_word<E>(word);
  if (!e) mismatch(id, "a word of its enumeration");
  return e;
}

template <class E>
Decoded take_enum(ArgMatches& m, std::string_view id, E& out) {
  auto v = take_single(m, id);
  if (!v) return std::unexpected(missing(id));
  // The dereference relies on mismatch not returning for an unknown word.
  out = *enum_value<E>(id, *v);
  return {};
}

template <class E>
void take_optional_enum(ArgMatches& m, std::string_view id, std::optional<E>& out) {
  if (auto v = take_single(m, id)) out = enum_value<E>(id, *v);
}

// Reports through `error` so that several counters can be read in a row; only the first missing id
// is kept, and a missing counter yields 0.
std::uint8_t take_count(ArgMatches& m, std::string_view id, std::string& error) {
  auto arg = take(m, id);
  if (!arg) {
    if (error.empty()) error = missing(id).message;
    return 0;
  }
  // Clamped before narrowing: 300 occurrences give 255, where a bare cast would wrap to 44.
  return static_cast<std::uint8_t>(std::min(arg->occurrences, 255u));
}

// The type_identity argument carries no data; it only selects the overload for the wanted record.
// Required fields return at once when absent, so their order decides which missing id is reported.
// Here the configuration path is optional, but print_plan and resume_policy must have entries.
std::expected<CommonPrepareArgs, DecodeError> decode(ArgMatches& m, std::type_identity<CommonPrepareArgs>) {
  CommonPrepareArgs r;
  take_optional_path(m, "config", r.config);
  KORVANE_RETURN_IF_ERROR(take_flag(m, "print_plan", r.print_plan));
  KORVANE_RETURN_IF_ERROR(take_enum(m, "resume_policy", r.resume_policy));
  return r;
}

// Unlike prepare, this record requires the configuration path.
std::expected<CommonAnalyzeArgs, DecodeError> decode(ArgMatches& m, std::type_identity<CommonAnalyzeArgs>) {
  CommonAnalyzeArgs r;
  KORVANE_RETURN_IF_ERROR(take_path(m, "config", r.config));
  take_optional_path(m, "analysis_input_dir", r.analysis_input_dir);
  take_optional_path(m, "analysis_output_dir", r.analysis_output_dir);
  take_list(m, "analysis_args", r.analysis_args);
  KORVANE_RETURN_IF_ERROR(take_flag(m, "print_plan", r.print_plan));
  KORVANE_RETURN_IF_ERROR(take_enum(m, "resume_policy", r.resume_policy));
  return r;
}

// The configuration path is optional again, and this record has no analysis_input_dir.
std::expected<CommonRunAllArgs, DecodeError> decode(ArgMatches& m, std::type_identity<CommonRunAllArgs>) {
  CommonRunAllArgs r;
  take_optional_path(m, "config", r.config);
  take_optional_path(m, "analysis_output_dir", r.analysis_output_dir);
  take_list(m, "analysis_args", r.analysis_args);
  KORVANE_RETURN_IF_ERROR(take_flag(m, "print_plan", r.print_plan));
  KORVANE_RETURN_IF_ERROR(take_enum(m, "resume_policy", r.resume_policy));
  return r;
}

std::expected<CommonConfigEffectiveArgs, DecodeError> decode(
    ArgMatches& m, std::type_identity<CommonConfigEffectiveArgs>) {
  CommonConfigEffectiveArgs r;
  KORVANE_RETURN_IF_ERROR(take_path(m, "config", r.config));
  KORVANE_RETURN_IF_ERROR(take_enum(m, "format", r.format));
  take_optional_path(m, "output", r.output);
  return r;
}

std::expected<CommonConfigSourceArgs, DecodeError> decode(ArgMatches& m,
                                                          std::type_identity<CommonConfigSourceArgs>) {
  CommonConfigSourceArgs r;
  KORVANE_RETURN_IF_ERROR(take_path(m, "config", r.config));
  return r;
}

std::expected<CommonCheckArgs, DecodeError> decode(ArgMatches& m, std::type_identity<CommonCheckArgs>) {
  CommonCheckArgs r;
  KORVANE_RETURN_IF_ERROR(take_path(m, "config", r.config));
  return r;
}

std::expected<CommonCleanArgs, DecodeError> decode(ArgMatches& m, std::type_identity<CommonCleanArgs>) {
  CommonCleanArgs r;
  KORVANE_RETURN_IF_ERROR(take_path(m, "config", r.config));
  KORVANE_RETURN_IF_ERROR(take_enum(m, "target", r.target));
  KORVANE_RETURN_IF_ERROR(take_flag(m, "yes", r.yes));
  return r;
}

// The id "output_dir" is a required path here, while decode_source_override_args reads the same id
// as an optional override.
std::expected<CommonManifestInspectArgs, DecodeError> decode(
    ArgMatches& m, std::type_identity<CommonManifestInspectArgs>) {
  CommonManifestInspectArgs r;
  KORVANE_RETURN_IF_ERROR(take_path(m, "output_dir", r.output_dir));
  KORVANE_RETURN_IF_ERROR(take_enum(m, "stage", r.stage));
  take_optional_path(m, "output", r.output);
  return r;
}

// If both sides are absent, only `left` is reported.
std::expected<CommonManifestDiffArgs, DecodeError> decode(ArgMatches& m,
                                                          std::type_identity<CommonManifestDiffArgs>) {
  CommonManifestDiffArgs r;
  KORVANE_RETURN_IF_ERROR(take_path(m, "left", r.left));
  KORVANE_RETURN_IF_ERROR(take_path(m, "right", r.right));
  take_optional_path(m, "output", r.output);
  return r;
}

std::expected<CommonCompletionsArgs, DecodeError> decode(ArgMatches& m,
                                                         std::type_identity<CommonCompletionsArgs>) {
  CommonCompletionsArgs r;
  KORVANE_RETURN_IF_ERROR(take_enum(m, "shell", r.shell));
  take_optional_path(m, "output", r.output);
  return r;
}

// Both parts draw on the same table, the record first. An id used by both would be consumed by the
// record and look absent to the overrides, so wrapped records need ids of their own.
template <class Args>
std::expected<WithOverrides<Args>, DecodeError> decode(ArgMatches& m,
                                                       std::type_identity<WithOverrides<Args>>) {
  KORVANE_ASSIGN_OR_RETURN(auto args, decode(m, std::type_identity<Args>{}));
  return WithOverrides<Args>{std::move(args), decode_source_override_args(m)};
}

// Walks the alternatives of CliCommand by index at compile time, comparing the name at each step.
// kSubcommandNames must list its names in the order of the variant, or a name would be decoded
// into another command's record.
template <std::size_t I = 0>
std::expected<CliCommand, DecodeError> decode_command(std::string_view name, ArgMatches& m) {
  // The end case is chosen at compile time, so no name or alternative past the last one is ever
  // accessed.
  if constexpr (I == std::variant_size_v<CliCommand>) {
    return std::unexpected(DecodeError{"the subcommand '" + std::string(name) + "' wasn't recognized"});
  } else {
    if (name != kSubcommandNames[I]) return decode_command<I + 1>(name, m);
    using Record = std::variant_alternative_t<I, CliCommand>;
    KORVANE_ASSIGN_OR_RETURN(auto record, decode(m, std::type_identity<Record>{}));
    // Built by index, which keeps the alternative tied to the matched name even if two
    // alternatives shared a type.
    return CliCommand(std::in_place_index<I>, std::move(record));
  }
}

}  // namespace

// Every field is optional, so this returns no error; an absent id leaves its field empty.
KorvaneSourceOverrideArgs decode_source_override_args(ArgMatches& m) {
  KorvaneSourceOverrideArgs r;
  take_optional_enum(m, "cohort_source", r.core.cohort_source);
  take_optional_path(m, "report_output_dir", r.core.report_output_dir);
  take_optional_text(m, "bef_source_path", r.core.bef_source_path);
  take_optional_text(m, "akm_source_path", r.core.akm_source_path);
  take_optional_text(m, "uddf_source_path", r.core.uddf_source_path);
  take_optional_text(m, "mfr_source_path", r.core.mfr_source_path);
  take_optional_text(m, "vnds_source_path", r.core.vnds_source_path);
  take_optional_text(m, "dod_source_path", r.core.dod_source_path);
  take_optional_text(m, "dodsaars_source_path", r.core.dodsaars_source_path);
  take_optional_text(m, "dodsaasg_source_path", r.core.dodsaasg_source_path);
  take_optional_path(m, "output_dir", r.output_dir);
  take_optional_path(m, "quarn_root", r.quarn_root);
  take_optional_path(m, "external_root", r.external_root);
  return r;
}

// Takes the parsed line by value because decoding empties its tables.
std::expected<Cli, DecodeError> decode_cli(ParsedCommandLine parsed) {
  Cli cli;
  std::string error;
  cli.verbose = take_count(parsed.root, "verbose", error);
  cli.quiet = take_count(parsed.root, "quiet", error);
  // Checked after both counters; if both are missing, the message names "verbose".
  if (!error.empty()) return std::unexpected(DecodeError{error});
  if (!parsed.subcommand) return std::unexpected(DecodeError{"a subcommand is required but one was not provided"});
  // The subcommand's options come from their own table, separate from the root counters.
  KORVANE_ASSIGN_OR_RETURN(cli.command, decode_command(*parsed.subcommand, parsed.sub));
  return cli;
}

}  // namespace korvane::cli
