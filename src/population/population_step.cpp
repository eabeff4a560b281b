#include "population/population_step.h"

namespace korvane::population {

Status validate_source_paths(const config::PipelineConfig&) {
  return fail("validate source paths is not available yet in this build");
}

Result<std::optional<PopulationArtifacts>> build_population_artifacts(const config::PipelineConfig&,
                                                                      const std::filesystem::path&) {
  return fail("build population artifacts is not available yet in this build");
}

}  // namespace korvane::population
