// The stage view of the pipeline configuration: the program's loader reads
// the configuration model from the same bytes the digest is taken from and
// completes it with the study's fixed values.
#include <fmt/format.h>

#include "config/pipeline_config.h"
#include "config/profile.h"
#include "config/source_catalog_pass.h"
#include "config/study_runtime.h"
#include "runtime/text.h"
#include "stage/stage_config.h"

namespace korvane {

// Takes the configuration by value because the last step moves it into `full`; every field of the
// view has to be copied out of `loaded` before that. Absent [pipeline], [orchestrator] or
// [analysis] sections leave the defaults in place or get a fallback here.
StageConfig stage_config_from(config::PipelineConfig loaded) {
  StageConfig out;
  if (loaded.pipeline) {
    const auto& p = *loaded.pipeline;
    out.has_pipeline = true;
    out.steps = p.steps;
    out.force_steps = p.force_steps;
    out.log_level = p.log_level;
    out.progress = p.progress;
    out.cohort_source_files = p.cohort_source == config::CohortSource::Files;
  }
  if (loaded.orchestrator) {
    out.resume_prepare_stage = loaded.orchestrator->resume_prepare_stage;
    out.resume_analysis_stage = loaded.orchestrator->resume_analysis_stage;
  }
  out.study_name = loaded.study.name;
  out.report_output_dir = loaded.report.output_dir;
  if (loaded.analysis) {
    // The analysis reads where the prepare stage wrote unless the file says otherwise: with a
    // report output_dir of "out" and no input_dir, this gives "out".
    out.analysis_input_dir = loaded.analysis->input_dir.value_or(loaded.report.output_dir);
    out.analysis_output_dir = loaded.analysis->output_dir.value_or("./outputs/results");
  } else {
    out.analysis_input_dir = loaded.report.output_dir;
    out.analysis_output_dir = "./outputs/results";
  }
  out.profile_id = config::cost_scheme_label(loaded.analysis);
  out.base_path = loaded.base_path;
  out.base_path_count = loaded.base_paths.size();
  out.banner_extra_rows = config::active_study_env_overrides();
  // From here on `loaded` is moved from. Copies of the view share this one const record, so a
  // change means building a new record, not editing it.
  out.full = std::make_shared<const config::PipelineConfig>(std::move(loaded));
  return out;
}

StageConfigLoader default_stage_config_loader() {
  return [](const std::filesystem::path& path, const std::string& bytes) -> Result<StageConfig> {
    if (!is_valid_utf8(bytes)) {
      return fail(fmt::format("failed to read pipeline config {}: stream did not contain valid UTF-8", path.string()));
    }
    KORVANE_ASSIGN_OR_RETURN(auto loaded, config::PipelineConfig::from_toml_str(bytes));
    // Has to run before the view is taken, so that the copied fields and `full` agree on the fixed
    // values.
    config::apply_study_fixed_values(loaded);
    return stage_config_from(std::move(loaded));
  };
}

StageConfig resolve_stage_source_catalog(const StageConfig& view) {
  StageConfig out = view;
  if (view.full) {
    // Only `full` is exchanged; the fields already copied out stay as they were in `view`, and
    // `view` keeps its own record. A view without a configuration comes back unchanged.
    out.full = std::make_shared<const config::PipelineConfig>(config::resolve_source_catalog(*view.full));
  }
  return out;
}


}  // namespace korvane
