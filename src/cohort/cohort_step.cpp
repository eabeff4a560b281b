#include "cohort/cohort_step.h"

namespace korvane::cohort {

Result<std::optional<CohortBaseResult>> build_cohort_base(const config::PipelineConfig&, const std::filesystem::path&,
                                                          const population::PopulationUniverse*) {
  return fail("build cohort base is not available yet in this build");
}

Result<std::optional<registers::PersonSet>> read_cohort_person_ids(const std::filesystem::path&) {
  return fail("read cohort person ids is not available yet in this build");
}

Result<std::optional<registers::BirthDateMap>> read_cohort_birth_dates(const std::filesystem::path&) {
  return fail("read cohort birth dates is not available yet in this build");
}

Result<std::optional<BirthFactsResult>> build_mfr_child_birth_facts(const config::PipelineConfig&,
                                                                    const std::filesystem::path&,
                                                                    const registers::PersonSet*) {
  return fail("build mfr child birth facts is not available yet in this build");
}

Result<std::optional<CensoringResult>> build_cohort_censoring(const std::filesystem::path&,
                                                              const vital::VitalStatusInputs&) {
  return fail("build cohort censoring is not available yet in this build");
}

}  // namespace korvane::cohort
