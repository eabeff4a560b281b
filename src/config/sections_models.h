// The [models] section. Read today as plain keys with the values of the
// section default for absent keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/json_writer.h"
#include "config/record_reader.h"
#include "config/toml_writer.h"

namespace korvane::config {

enum class RuntimeProfile { Standard, Fast };
enum class ConvergencePolicy { Relaxed, Strict };

struct RegularizationConfig {
  std::string type = "elastic_net";
  double lambda = 0.1;
  double alpha = 0.5;
  bool exclude_intercept = true;
  bool operator==(const RegularizationConfig&) const = default;
};

struct PerComponentConfig {
  bool enabled = false;
  std::uint64_t max_components = 10;
  bool operator==(const PerComponentConfig&) const = default;
};

std::vector<std::string> default_age_bands();
std::vector<std::string> default_descriptive_strata();

struct ModelsConfig {
  RuntimeProfile runtime_profile = RuntimeProfile::Standard;
  ConvergencePolicy convergence_policy = ConvergencePolicy::Relaxed;
  bool enable_mtp = true;
  std::string primary = "two_part";
  std::vector<std::string> candidates = {"two_part", "tweedie", "lognormal"};
  std::vector<double> tweedie_powers = {1.2, 1.5, 1.8};
  std::uint64_t cv_folds = 5;
  RegularizationConfig regularization;
  bool robust_se = true;
  std::optional<std::string> cluster = std::string("family_id");
  std::string model_selection_source = "cv";
  std::string model_selection_metric = "rmse";
  bool include_exposed_age_interaction = false;
  bool include_exposed_severity_interactions = false;
  bool include_exposed_diagnosis_interactions = false;
  bool auto_interactions = false;
  double interaction_error_threshold = 0.1;
  std::string interaction_error_metric = "mean_rel_error";
  std::uint64_t interaction_min_group_size = 200;
  std::uint64_t calibration_min_group_size = 200;
  std::vector<std::string> calibration_age_bands = default_age_bands();
  std::vector<std::string> calibration_groups = default_descriptive_strata();
  PerComponentConfig per_component;

  static ModelsConfig section_default() { return ModelsConfig{}; }
  bool operator==(const ModelsConfig&) const = default;
};

const RecordSpec<ModelsConfig>& models_spec();
void serialize_models_toml(TomlDocWriter& doc, TomlDocWriter::TableId root, const ModelsConfig& models);
void write_models_json(JsonWriter& json, const ModelsConfig& models);

}  // namespace korvane::config
