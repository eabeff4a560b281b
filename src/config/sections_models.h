// The [models] section: model settings held as data and written back
// unchanged.
//
// The keys of two groups, ExposureInteractions (the three
// `include_exposed_...` flags) and InteractionSettings (`auto_interactions`
// to `interaction_min_group_size`), stand directly in the [models] table.
// They are held here as plain members in their written places, read after
// every other key, and an undeclared key is reported only once everything
// else has read ("unknown field `x`", without a list). So the table has no
// array form.
//
// A key missing from a present [models] table mostly takes the section
// default, except five that take the zero value of their type:
// `model_selection_source`, `model_selection_metric`,
// `interaction_error_metric` (empty), `interaction_error_threshold` (0.0) and
// `interaction_min_group_size` (0).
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

// A key missing from a present [models.per_component] takes false or 0;
// the members hold the values of a wholly absent table.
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

// The value of every key missing from a present [models] table.
ModelsConfig models_absent_keys();

const RecordSpec<RegularizationConfig>& regularization_spec();
const RecordSpec<PerComponentConfig>& per_component_spec();
// The keys of ModelsConfig itself (the group keys are taken by its finish step).
const RecordSpec<ModelsConfig>& models_spec();

// The reader of the `models` value: a table only (an array is refused before
// any key is read).
struct ModelsReader {
  using value_type = ModelsConfig;
  ReadResult<ModelsConfig> operator()(const TomlValue& v) const;
  std::string expected() const { return "struct ModelsConfig"; }
};
inline ModelsReader models_reader() { return {}; }

void serialize_models_toml(TomlDocWriter& doc, TomlDocWriter::TableId root, const ModelsConfig& models);
void write_models_json(JsonWriter& json, const ModelsConfig& models);

}  // namespace korvane::config
