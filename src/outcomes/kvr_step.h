// The outcome step ("kvr"): diagnoses classified into the study's diagnosis
// categories, one outcome row per cohort child, and the follow-up and
// incidence tables to age six.
#pragma once

#include <cstdint>
#include <filesystem>

#include "config/pipeline_config.h"
#include "lpr/lpr_types.h"
#include "runtime/error.h"
#include "vital/vital_step.h"

namespace korvane::outcomes {

struct KvrOutcomesResult {
  std::uint64_t children = 0;
  std::uint64_t positive_children = 0;
};

Result<KvrOutcomesResult> build_kvr_outcomes(const config::PipelineConfig& config,
                                             const std::filesystem::path& output_dir,
                                             const lpr::LprCachePayload* payload,
                                             const vital::VitalStatusInputs& vital);

}  // namespace korvane::outcomes
