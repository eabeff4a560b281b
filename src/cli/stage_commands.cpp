// The runners of prepare, results and study: they resolve the configuration
// path, check that the configuration loads, and hand over to the stage
// runners of the stage runtime.
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "cli/entry.h"
#include "cli/runners.h"
#include "cli/status_fields.h"
#include "runtime/console.h"
#include "runtime/logging.h"
#include "runtime/text.h"
#include "stage/prepare_stage.h"
#include "stage/stage_lifecycle.h"
#include "stage/study_scheduler.h"

namespace korvane::cli {
namespace {

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The configuration file of prepare and study: the one given, else the file
// KORVANE_RUN_ALL_CONFIG names, else "config/pipeline.default.toml".
// Source-override options and the built-in preset are applied by the study
// runtime resolution, which takes over this function's place.
Result<std::filesystem::path> resolve_stage_config_path(const std::optional<std::filesystem::path>& given,
                                                        const KorvaneSourceOverrideArgs& overrides) {
  if (!overrides.empty()) return fail("source-override options are not available yet for stage commands");
  if (given) return *given;
  if (const char* env = std::getenv(std::string(kRunAllConfigVariable).c_str())) {
    std::string path(trim_unicode(env));
    for (auto& c : path) {
      if (c == '\\') c = '/';
    }
    if (!path.empty() && file_exists(path)) return std::filesystem::path(path);
  }
  if (file_exists(kDefaultConfigPath)) return std::filesystem::path(kDefaultConfigPath);
  return fail(fmt::format("no pipeline configuration found: pass a configuration file or set {}",
                          kRunAllConfigVariable));
}

// Loads the configuration once to stop early when it does not load.
Status check_config_loads(const std::filesystem::path& path) {
  auto loaded = load_stage_config(path, default_stage_environment().load_config);
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

}  // namespace

Status run_prepare(const CommonPrepareWithOverrides& command, CommandContext& ctx) {
  auto config = KORVANE_TRY(resolve_stage_config_path(command.args.config, command.overrides));
  KORVANE_TRY(check_config_loads(config));
  auto result = run_prepare_stage(
      {config, ctx.log_level, command.args.print_plan, command.args.resume_policy == ResumePolicy::Strict});
  if (!result) return std::unexpected(result.error().error);
  return {};
}

Status run_results(const CommonAnalyzeArgs& args, CommandContext& ctx) {
  KORVANE_TRY(check_config_loads(args.config));
  AnalysisStageRequest request;
  request.config_path = args.config;
  request.analysis_args = args.analysis_args;
  request.analysis_input_dir = args.analysis_input_dir;
  request.analysis_output_dir = args.analysis_output_dir;
  request.print_plan = args.print_plan;
  request.strict = args.resume_policy == ResumePolicy::Strict;
  request.log_level = ctx.log_level;
  auto result = run_analysis_stage(request);
  if (!result) return std::unexpected(result.error().error);
  return {};
}

Status run_study(const CommonRunAllWithOverrides& command, CommandContext& ctx) {
  const auto& args = command.args;
  auto config = KORVANE_TRY(resolve_stage_config_path(args.config, command.overrides));
  const bool strict = args.resume_policy == ResumePolicy::Strict;
  emit_ui_event("study", "start",
                {"config=" + display_path(config.string()), status_field_str("resume_policy", strict ? "strict" : "auto"),
                 status_field_bool("print_plan", args.print_plan)});
  Status ran = check_config_loads(config);
  if (ran) {
    ran = run_study_stages(
        StudyStageArgs{config, args.analysis_args, args.analysis_output_dir, args.print_plan, strict, ctx.log_level});
  }
  if (!ran) {
    print_resume_hint(default_stage_services(), "study", {{"message", ran.error().message()}});
    return ran;
  }
  emit_ui_event("study", "done", {kv_row_path("config", config.string())});
  return {};
}

}  // namespace korvane::cli
