// The raw-data source catalogue applied to a loaded configuration: every
// register path value (population files, the cohort registers, the
// component sources) is rewritten through the catalogue.
#pragma once

#include "config/pipeline_config.h"

namespace korvane::config {

// A copy of `config` whose register path values are rewritten through the
// catalogue files; every other value is copied unchanged. Cannot fail.
PipelineConfig resolve_source_catalog(const PipelineConfig& config);

}  // namespace korvane::config
