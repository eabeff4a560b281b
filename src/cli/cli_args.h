// The decoded command line: one `Cli` value per run, holding the two
// verbosity counts and the chosen subcommand with its record.
//
// These records are what the command runners receive. Field order follows the
// order in which the options are declared on the command line (see
// command_tree.h); paths are held as given, without trimming or slash
// replacement (the configuration layer does that).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::cli {

// ---- value enumerations ----------------------------------------------------
// Each enumerator has exactly one command-line word; the order of the words is
// the order of the enumerators, of help listings and of error messages.

enum class ResumePolicy : std::uint8_t { Auto, Strict };
enum class CleanTarget : std::uint8_t { Report, Results, All };
enum class CohortSource : std::uint8_t { Build, Files };
enum class ManifestStage : std::uint8_t { Prepare, Analysis };
enum class ConfigFormat : std::uint8_t { Json, Toml };
enum class CompletionShell : std::uint8_t { Bash, Elvish, Fish, Powershell, Zsh };

// The command-line words of enumeration E, in enumerator order.
template <class E>
std::span<const std::string_view> enum_words();

template <>
inline std::span<const std::string_view> enum_words<ResumePolicy>() {
  static constexpr std::array<std::string_view, 2> words{"auto", "strict"};
  return words;
}
template <>
inline std::span<const std::string_view> enum_words<CleanTarget>() {
  static constexpr std::array<std::string_view, 3> words{"report", "results", "all"};
  return words;
}
template <>
inline std::span<const std::string_view> enum_words<CohortSource>() {
  static constexpr std::array<std::string_view, 2> words{"build", "files"};
  return words;
}
template <>
inline std::span<const std::string_view> enum_words<ManifestStage>() {
  static constexpr std::array<std::string_view, 2> words{"prepare", "analysis"};
  return words;
}
template <>
inline std::span<const std::string_view> enum_words<ConfigFormat>() {
  static constexpr std::array<std::string_view, 2> words{"json", "toml"};
  return words;
}
template <>
inline std::span<const std::string_view> enum_words<CompletionShell>() {
  static constexpr std::array<std::string_view, 5> words{"bash", "elvish", "fish", "powershell",
                                                         "zsh"};
  return words;
}

// The word of one enumerator ("strict" for ResumePolicy::Strict).
template <class E>
std::string_view enum_word(E value) {
  return enum_words<E>()[static_cast<std::size_t>(value)];
}

// Exact, case-sensitive match of `word` against the words of E; no trimming,
// no prefixes.
template <class E>
std::optional<E> parse_enum_word(std::string_view word) {
  const auto words = enum_words<E>();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---- source overrides (prepare, study, config, config-source, check, clean) --

struct CoreSourceOverrideArgs {
  std::optional<CohortSource> cohort_source;
  std::optional<std::filesystem::path> report_output_dir;
  std::optional<std::string> bef_source_path;
  std::optional<std::string> akm_source_path;
  std::optional<std::string> uddf_source_path;
  std::optional<std::string> mfr_source_path;
  std::optional<std::string> vnds_source_path;
  std::optional<std::string> dod_source_path;
  std::optional<std::string> dodsaars_source_path;
  std::optional<std::string> dodsaasg_source_path;

  bool operator==(const CoreSourceOverrideArgs&) const = default;
};

struct KorvaneSourceOverrideArgs {
  CoreSourceOverrideArgs core;
  std::optional<std::filesystem::path> output_dir;
  std::optional<std::filesystem::path> quarn_root;
  std::optional<std::filesystem::path> external_root;

  // True when no override option was given at all (an option given with an
  // empty value counts as given).
  bool empty() const { return *this == KorvaneSourceOverrideArgs{}; }
  bool operator==(const KorvaneSourceOverrideArgs&) const = default;
};

// Register key ("akm", "bef", ...) to the per-register source path given on
// the command line. Only present, non-empty values enter; keys ascend byte by
// byte.
using SourceOverrideMap = std::map<std::string, std::string>;
SourceOverrideMap source_override_map(const KorvaneSourceOverrideArgs& args);

// ---- subcommand argument records ------------------------------------------

struct CommonPrepareArgs {
  std::optional<std::filesystem::path> config;
  bool print_plan = false;
  ResumePolicy resume_policy = ResumePolicy::Auto;
  bool operator==(const CommonPrepareArgs&) const = default;
};

struct CommonAnalyzeArgs {
  std::filesystem::path config;
  std::optional<std::filesystem::path> analysis_input_dir;
  std::optional<std::filesystem::path> analysis_output_dir;
  std::vector<std::string> analysis_args;
  bool print_plan = false;
  ResumePolicy resume_policy = ResumePolicy::Auto;
  bool operator==(const CommonAnalyzeArgs&) const = default;
};

struct CommonRunAllArgs {
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> analysis_output_dir;
  std::vector<std::string> analysis_args;
  bool print_plan = false;
  ResumePolicy resume_policy = ResumePolicy::Auto;
  bool operator==(const CommonRunAllArgs&) const = default;
};

struct CommonConfigEffectiveArgs {
  std::filesystem::path config;
  ConfigFormat format = ConfigFormat::Json;
  std::optional<std::filesystem::path> output;
  bool operator==(const CommonConfigEffectiveArgs&) const = default;
};

struct CommonConfigSourceArgs {
  std::filesystem::path config;
  bool operator==(const CommonConfigSourceArgs&) const = default;
};

struct CommonCheckArgs {
  std::filesystem::path config;
  bool operator==(const CommonCheckArgs&) const = default;
};

struct CommonCleanArgs {
  std::filesystem::path config;
  CleanTarget target = CleanTarget::All;
  bool yes = false;
  bool operator==(const CommonCleanArgs&) const = default;
};

struct CommonManifestInspectArgs {
  std::filesystem::path output_dir;
  ManifestStage stage = ManifestStage::Prepare;
  std::optional<std::filesystem::path> output;
  bool operator==(const CommonManifestInspectArgs&) const = default;
};

struct CommonManifestDiffArgs {
  std::filesystem::path left;
  std::filesystem::path right;
  std::optional<std::filesystem::path> output;
  bool operator==(const CommonManifestDiffArgs&) const = default;
};

struct CommonCompletionsArgs {
  CompletionShell shell = CompletionShell::Bash;
  std::optional<std::filesystem::path> output;
  bool operator==(const CommonCompletionsArgs&) const = default;
};

// Subcommand arguments followed by the source overrides.
template <class Args>
struct WithOverrides {
  Args args;
  KorvaneSourceOverrideArgs overrides;
  bool operator==(const WithOverrides&) const = default;
};

using CommonPrepareWithOverrides = WithOverrides<CommonPrepareArgs>;
using CommonRunAllWithOverrides = WithOverrides<CommonRunAllArgs>;
using CommonConfigEffectiveWithOverrides = WithOverrides<CommonConfigEffectiveArgs>;
using CommonConfigSourceWithOverrides = WithOverrides<CommonConfigSourceArgs>;
using CommonCheckWithOverrides = WithOverrides<CommonCheckArgs>;
using CommonCleanWithOverrides = WithOverrides<CommonCleanArgs>;

// One alternative per subcommand, in the order of the help listing:
// prepare, results, study, config, config-source, check, clean,
// manifest-inspect, manifest-diff, completions.
using CliCommand = std::variant<CommonPrepareWithOverrides,      //
                                CommonAnalyzeArgs,               //
                                CommonRunAllWithOverrides,       //
                                CommonConfigEffectiveWithOverrides,
                                CommonConfigSourceWithOverrides,  //
                                CommonCheckWithOverrides,         //
                                CommonCleanWithOverrides,         //
                                CommonManifestInspectArgs,        //
                                CommonManifestDiffArgs,           //
                                CommonCompletionsArgs>;

// The subcommand names, indexed like the alternatives of CliCommand.
inline constexpr std::array<std::string_view, 10> kSubcommandNames{
    "prepare", "results",         "study",         "config",      "config-source",
    "check",   "clean", "manifest-inspect", "manifest-diff", "completions"};

// The subcommand name of a decoded command ("config-source", ...).
inline std::string_view command_name(const CliCommand& command) {
  return kSubcommandNames[command.index()];
}

struct Cli {
  std::uint8_t verbose = 0;  // occurrences of -v/--verbose, at most 255
  std::uint8_t quiet = 0;    // occurrences of -q/--quiet, at most 255
  CliCommand command;
  bool operator==(const Cli&) const = default;
};

}  // namespace korvane::cli
