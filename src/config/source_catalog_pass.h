// The raw-data source catalogue applied to a loaded configuration: every
// register path value (population files, the cohort registers, the
// component sources) is rewritten through the catalogue.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/pipeline_config.h"

namespace korvane::config {

// A copy of `config` whose register path values are rewritten through the
// catalogue files; every other value is copied unchanged. Cannot fail.
PipelineConfig resolve_source_catalog(const PipelineConfig& config);

// Calls `visit` on every register path value the configuration holds
// (population files, the cohort registers, the component sources); absent
// optional values are skipped.
void for_each_register_path_value(PipelineConfig& config, const std::function<void(std::string&)>& visit);

// The register path values, in the order `for_each_register_path_value`
// visits them.
std::vector<std::string> register_path_values(const PipelineConfig& config);

}  // namespace korvane::config
