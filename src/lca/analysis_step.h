// The analysis step: reads the prepared tables, builds and screens the
// indicators, fits the latent class models of the configured range, selects
// one and writes its tables and charts.
#pragma once

#include <string>

#include "config/pipeline_config.h"
#include "runtime/error.h"

namespace korvane::lca {

Status run_latent_class_analysis(const config::PipelineConfig& config, const std::string& input_dir,
                                 const std::string& output_dir);

}  // namespace korvane::lca
