// The whole pipeline configuration: thirteen members in key order, absent
// keys filled with fixed values; loading from a file or text, and writing
// back as TOML or JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/sections.h"
#include "config/sections_components.h"
#include "config/sections_models.h"
#include "config/sections_outcomes.h"
#include "config/sections_report.h"
#include "runtime/error.h"

namespace korvane::config {

struct SourceOverrides;

// Largest configuration file read: configurations are a few kilobytes, and
// an endless device must not be read until memory runs out.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t(8) << 20;

struct PipelineConfig {
  std::optional<std::string> base_path;
  std::vector<std::string> base_paths;
  std::optional<PipelineRunConfig> pipeline;
  std::optional<OrchestratorConfig> orchestrator;
  std::optional<AnalysisConfig> analysis;
  StudyConfig study = StudyConfig::section_default();
  std::optional<PopulationFilesConfig> population_files;
  CohortConfig cohort;
  MissingnessConfig missingness;
  OutcomesConfig outcomes = OutcomesConfig::section_default();
  ComponentsConfig components = ComponentsConfig::section_default();
  ModelsConfig models = ModelsConfig::section_default();
  ReportConfig report = ReportConfig::section_default();

  // Reads the file as UTF-8 text and parses it. Errors:
  // "failed to read pipeline config {path}: {reason}" or the parse errors.
  // A file (or device) longer than kMaxConfigFileBytes is refused.
  static Result<PipelineConfig> load(const std::string& path);
  // "failed to parse pipeline config: {TOML error with position}".
  static Result<PipelineConfig> from_toml_str(std::string_view text);

  // Applies command-line overrides and discovers register files under the
  // given roots (see overrides.h).
  void apply_overrides(const SourceOverrides& overrides);

  // The document text (never fails with the in-memory writer).
  Result<std::string> serialize_toml() const;
  // Indented JSON, no trailing line end.
  std::string serialize_json() const;

  bool operator==(const PipelineConfig&) const = default;
};

const RecordSpec<PipelineConfig>& pipeline_config_spec();

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace korvane::config
