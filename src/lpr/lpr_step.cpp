#include "lpr/lpr_step.h"

namespace korvane::lpr {

Result<LprArtifactsResult> write_lpr_cache_artifacts(const std::filesystem::path&, const LprCachePayload*) {
  return fail("write lpr cache artifacts is not available yet in this build");
}

Result<LprArtifactsResult> write_cost_placeholder(const std::filesystem::path&, const LprCachePayload*) {
  return fail("write cost placeholder is not available yet in this build");
}

Result<Lpr3RouteCounts> check_lpr3_evidence_routes(const config::PipelineConfig&, const std::filesystem::path&,
                                                   const LprCachePayload*) {
  return fail("check lpr3 evidence routes is not available yet in this build");
}

}  // namespace korvane::lpr
