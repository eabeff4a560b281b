// The configuration commands (config, config-source, check, clean) and the
// pieces of runtime resolution they share with the stage commands.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "cli/runners.h"
#include "config/overrides.h"
#include "config/pipeline_config.h"
#include "runtime/error.h"

namespace korvane::cli {

// The command line's source overrides as the configuration layer takes them.
config::SourceOverrides to_source_overrides(const KorvaneSourceOverrideArgs& args);

// prepare and study: the configuration file to load (see
// config::resolve_study_runtime).
Result<std::string> resolve_study_runtime(const std::optional<std::filesystem::path>& config_path,
                                          const KorvaneSourceOverrideArgs& overrides);
// config, config-source, check and clean: the given path, or a runtime
// configuration written with the overrides applied.
Result<std::string> resolve_config_command_runtime(const std::filesystem::path& config_path,
                                                   const KorvaneSourceOverrideArgs& overrides);

// Resolves, loads with the study's fixed values and passes the configuration
// through the raw-data source catalogue; `runtime_path` receives the path.
Result<config::PipelineConfig> load_effective_config(const std::filesystem::path& config_path,
                                                     const KorvaneSourceOverrideArgs& overrides,
                                                     std::string& runtime_path);

// Configuration banner rows: config, strategy, report_output,
// results_output and the study environment row.
std::vector<std::string> print_config_banner(std::string_view config_path, const config::PipelineConfig& config);

// Removes the directory tree at `path` when it exists and appends
// "{label}={display path}" to `removed`. Errors:
// "failed to remove {label} directory {path}: {reason}".
Status remove_output_dir(std::vector<std::string>& removed, std::string_view label, const std::string& path);

// Why `target` must never be removed by clean, or nothing when it may be:
// the file-system root or a directory directly under it (/etc, /usr, ...),
// the home directory, the current directory or one of their parents, a
// raw-data root, a directory inside one or one of its parents (raw data is
// only ever read), or a directory holding a configuration file (or one of its
// parents). Paths are compared after resolving links.
std::optional<std::string> clean_refusal(const std::filesystem::path& target,
                                         const std::vector<std::filesystem::path>& raw_roots,
                                         const std::vector<std::filesystem::path>& config_dirs,
                                         const std::filesystem::path& cwd, const std::optional<std::filesystem::path>& home);

// The clean command with its console made explicit (tests drive this).
struct CleanConsole {
  bool interactive = false;  // standard input and standard error are consoles
  // One line of the answer; nothing at end of input; an error when reading fails.
  std::function<Result<std::optional<std::string>>()> read_line;
};
Status run_clean_with(const CommonCleanWithOverrides& args, CommandContext& ctx, const CleanConsole& console);

}  // namespace korvane::cli
