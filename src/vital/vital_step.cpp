#include "vital/vital_step.h"

namespace korvane::vital {

Result<std::optional<VndsPersonSummary>> build_vnds_person_summary(const config::PipelineConfig&,
                                                                   const std::filesystem::path&,
                                                                   const registers::PersonSet*) {
  return fail("build vnds person summary is not available yet in this build");
}

Result<DeathOutputs> build_death_outputs(const config::PipelineConfig&, const std::filesystem::path&,
                                         const registers::PersonSet*) {
  return fail("build death outputs is not available yet in this build");
}

VitalStatusInputs make_vital_status_inputs(const config::PipelineConfig& config,
                                           std::optional<VndsPersonSummary> vnds, DeathOutputs deaths) {
  VitalStatusInputs inputs;
  if (config.cohort.vnds) {
    inputs.immigration_codes = config.cohort.vnds->immigration_codes;
    inputs.emigration_codes = config.cohort.vnds->emigration_codes;
    inputs.allow_reentry = config.cohort.vnds->allow_reentry;
  }
  inputs.vnds = std::move(vnds);
  inputs.deaths = std::move(deaths);
  return inputs;
}

}  // namespace korvane::vital
