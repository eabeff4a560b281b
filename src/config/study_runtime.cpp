/*
 * Settles which configuration file a command runs with and loads it for the study. A path is
 * chosen from the command line, the environment or the project directory, and failing those a
 * preset is built as text and written to a temporary directory. If source overrides are given, the
 * chosen file is loaded, changed and written out as a new runtime file, whose path replaces the
 * first. Loading for the study is a separate step that parses the file and then sets or fills in
 * the study's values in memory, leaving the file untouched.
 */
#include "config/study_runtime.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "config/runtime_file.h"
#include "config/text.h"
#include "runtime/atomic_file.h"
#include "runtime/settings.h"

namespace korvane::config {
namespace {

// A TOML basic string for a value placed in the preset.
std::string preset_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out += c;
    }
  }
  return out + "\"";
}

bool path_exists(const std::string& path) {
  // Links are not followed, so a link whose target is gone still counts as existing. A lookup that
  // fails, for example because a parent directory may not be searched, counts as not existing and
  // does not throw.
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

Result<std::string> write_built_in_preset() {
  const std::string text = built_in_preset_text(preset_locations_from_env());
  auto dir = private_temp_subdir("korvane_default_preset");
  if (!dir) return fail(fmt::format("failed to create {} directory: {}", "default korvane preset", dir.error().message()));
  const std::filesystem::path path = *dir / "pipeline.default.toml";
  const std::string path_text = path.string();
  // Checked before writing, so a path that cannot be passed on as text leaves no preset file
  // behind.
  if (!is_valid_utf8(path_text)) return fail("Invalid temp dir path");
  if (auto st = write_file_atomic(path, text); !st) {
    return fail(fmt::format("failed to write {} config: {}", "default korvane preset", st.error().message()));
  }
  return path_text;
}

Result<std::string> with_overrides(const std::string& path, const SourceOverrides& overrides) {
  // Without overrides the path is returned as it came, and the file is neither opened nor checked
  // here. With them, a failure to register, load or write ends the call with that error.
  if (!overrides.any()) return path;
  KORVANE_RETURN_IF_ERROR(register_source_override(source_override_map(overrides)));
  KORVANE_ASSIGN_OR_RETURN(auto config, PipelineConfig::load(path));
  apply_overrides(config, overrides);
  return write_runtime_config(config, "korvane_cli_runtime", "korvane");
}

}  // namespace

std::string env_var_or_default(const char* name, std::string_view fallback) {
  const auto v = settings::environment_value(name);
  // Unset, invalid and blank values all lead to the fallback: "  /data  " gives "/data", while a
  // value of spaces only gives the default.
  if (!v || !is_valid_utf8(*v)) return std::string(fallback);
  std::string_view trimmed = trim_unicode(*v);
  return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

PresetLocations preset_locations_from_env() {
  PresetLocations l;
  l.quarn_root = env_var_or_default("KORVANE_QUARN_ROOT", l.quarn_root);
  l.external_root = env_var_or_default("KORVANE_EXTERNAL_ROOT", l.external_root);
  l.prepare_output_dir = env_var_or_default("KORVANE_PREPARE_OUTPUT_DIR", l.prepare_output_dir);
  l.analysis_output_dir = env_var_or_default("KORVANE_ANALYSIS_OUTPUT_DIR", l.analysis_output_dir);
  return l;
}

std::string built_in_preset_text(const PresetLocations& l) {
  std::string t;
  // `base_paths` has to stand before the first table header, since TOML would otherwise place it
  // inside that table. Values from PresetLocations go through preset_string because they can come
  // from the environment.
  t += fmt::format("base_paths = [{}, {}]\n", preset_string(l.quarn_root), preset_string(l.external_root));
  t += "\n[study]\n";
  t += "name = \"korvane\"\n";
  t += "data_start_year = 1994\n";
  t += "data_end_year = 2024\n";
  t += "data_min_age = 0\n";
  t += "data_max_age = 5\n";
  t += "\n[pipeline]\n";
  t += "cohort_source = \"build\"\n";
  t += "steps = [\"population\", \"cohort_base\", \"vital\", \"cohort\", \"lpr\", \"kvr\"]\n";
  t += "resume_from_manifest = true\n";
  t += "\n[population_files]\n";
  t += "population1 = \"*population1*.sas7bdat\"\n";
  t += "\n[cohort]\n";
  t += "age_at_dx_min = 0\n";
  t += "age_at_dx_max = 5\n";
  t += "\n[cohort.bef]\n";
  t += "source_path = \"*BEF*.sas7bdat\"\n";
  t += "\n[components.lpr]\n";
  t += "lpr2_admissions_path = \"*LPR*ADM*.sas7bdat\"\n";
  t += "lpr2_visits_path = \"*LPR*BES*.sas7bdat\"\n";
  t += "lpr2_diagnoses_path = \"*LPR*DIAG*.sas7bdat\"\n";
  t += "lpr3_kontakter_path = \"*KONTAKTER*.sas7bdat\"\n";
  // KONTAKTER and DIAGNOSER files belong to their own keys, not to these.
  t += "lpr3_kontakt_path = \"*KONTAKT.sas7bdat;*KONTAKT[!E]*.sas7bdat\"\n";
  t += "lpr3_diagnoser_path = \"*DIAGNOSER*.sas7bdat\"\n";
  t += "lpr3_diagnose_path = \"*DIAGNOSE.sas7bdat;*DIAGNOSE[!R]*.sas7bdat\"\n";
  t += "kvr_primary_source = \"contact\"\n";
  t += "kvr_allow_outpatient = true\n";
  t += "\n[report]\n";
  t += fmt::format("output_dir = {}\n", preset_string(l.prepare_output_dir));
  t += "formats = [\"csv\", \"md\"]\n";
  t += "\n[analysis]\n";
  // The same directory as `output_dir` in [report], so moving it by its variable moves both
  // together.
  t += fmt::format("input_dir = {}\n", preset_string(l.prepare_output_dir));
  t += fmt::format("output_dir = {}\n", preset_string(l.analysis_output_dir));
  return t;
}

Result<std::string> resolve_study_runtime(const std::optional<std::string>& config_path,
                                          const SourceOverrides& overrides) {
  std::optional<std::string> candidate;
  if (const auto v = settings::environment_value("KORVANE_RUN_ALL_CONFIG"); v && is_valid_utf8(*v)) {
    // A value that is empty after normalizing, or that names nothing on disk, is no error: the
    // search goes on to the project directory.
    const std::string path = normalize_override_value(*v);
    if (!path.empty() && path_exists(path)) candidate = path;
  }
  if (!candidate) {
    if (const auto dir = settings::environment_value(kProjectDirEnv); dir && is_valid_utf8(*dir)) {
      const std::string path = (std::filesystem::path(*dir) / "config/pipeline.default.toml").string();
      if (path_exists(path)) candidate = path;
    }
  }
  std::string chosen;
  // A path from the command line wins and is not tested for existence here. The preset is written
  // only when neither of the other sources gave a file.
  if (config_path) {
    chosen = *config_path;
  } else if (candidate) {
    chosen = *candidate;
  } else {
    auto preset = write_built_in_preset();
    if (!preset) return preset;
    chosen = *preset;
  }
  return with_overrides(chosen, overrides);
}

Result<std::string> resolve_config_command_runtime(const std::string& config_path, const SourceOverrides& overrides) {
  return with_overrides(config_path, overrides);
}

// Two kinds of setting are mixed here. The name, the cohort age limits and the base source are
// overwritten whatever the file says; the study years and ages, `population1` and the analysis
// directories are filled in only when missing. A file with data_start_year = 2000 keeps it, but
// one with age_at_dx_max = 10 ends up with 5.
void apply_study_fixed_values(PipelineConfig& c) {
  c.study.name = "korvane";
  if (!c.study.data_start_year) c.study.data_start_year = 1994;
  if (!c.study.data_end_year) c.study.data_end_year = 2024;
  if (!c.study.data_min_age) c.study.data_min_age = 0;
  if (!c.study.data_max_age) c.study.data_max_age = 5;
  c.cohort.age_at_dx_min = 0;
  c.cohort.age_at_dx_max = 5;
  if (!c.population_files) c.population_files = PopulationFilesConfig{};
  if (!c.population_files->population1) c.population_files->population1 = "*population1*.sas7bdat";
  c.population_files->base_source = PopulationBaseSource::PopulationFiles;
  if (!c.analysis) c.analysis = AnalysisConfig{};
  if (!c.analysis->output_dir) c.analysis->output_dir = "./outputs/results";
  // Falls back to the report directory as loaded, so the analysis input follows a changed [report]
  // `output_dir`. The analysis section has to exist by now, which the step above ensures.
  if (!c.analysis->input_dir) c.analysis->input_dir = c.report.output_dir;
}

Result<PipelineConfig> load_study_pipeline_config(const std::string& path) {
  auto config = PipelineConfig::load(path);
  if (!config) return config;
  apply_study_fixed_values(*config);
  return config;
}

}  // namespace korvane::config
