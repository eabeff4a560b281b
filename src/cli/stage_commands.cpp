// The runners of prepare, results and study: they resolve the configuration
// path, check that the configuration loads, and hand over to the stage
// runners of the stage runtime.

#include <fmt/format.h>

#include "cli/config_commands.h"
#include "cli/runners.h"
#include "cli/status_fields.h"
#include "runtime/console.h"
#include "runtime/logging.h"
#include "config/study_runtime.h"
#include "stage/prepare_stage.h"
#include "stage/stage_lifecycle.h"
#include "stage/study_scheduler.h"

namespace korvane::cli {
namespace {

// Loads the configuration once to stop early when it does not load; the
// stage runners load it again for the run.
Status check_config_loads(const std::filesystem::path& path) {
  KORVANE_RETURN_IF_ERROR(config::load_study_pipeline_config(path.string()));
  return {};
}

}  // namespace

Status run_prepare(const CommonPrepareWithOverrides& command, CommandContext& ctx) {
  KORVANE_ASSIGN_OR_RETURN(std::filesystem::path config, resolve_study_runtime(command.args.config, command.overrides));
  KORVANE_RETURN_IF_ERROR(check_config_loads(config));
  KORVANE_RETURN_IF_ERROR_WITH(
      run_prepare_stage(
          {config, ctx.log_level, command.args.print_plan, command.args.resume_policy == ResumePolicy::Strict}),
      run_error_cause);
  return {};
}

Status run_results(const CommonAnalyzeArgs& args, CommandContext& ctx) {
  KORVANE_RETURN_IF_ERROR(check_config_loads(args.config));
  AnalysisStageRequest request;
  request.config_path = args.config;
  request.analysis_args = args.analysis_args;
  request.analysis_input_dir = args.analysis_input_dir;
  request.analysis_output_dir = args.analysis_output_dir;
  request.print_plan = args.print_plan;
  request.strict = args.resume_policy == ResumePolicy::Strict;
  request.log_level = ctx.log_level;
  KORVANE_RETURN_IF_ERROR_WITH(run_analysis_stage(request), run_error_cause);
  return {};
}

Status run_study(const CommonRunAllWithOverrides& command, CommandContext& ctx) {
  const auto& args = command.args;
  KORVANE_ASSIGN_OR_RETURN(std::filesystem::path config, resolve_study_runtime(args.config, command.overrides));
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
