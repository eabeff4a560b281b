#include "outcomes/kvr_step.h"

namespace korvane::outcomes {

Result<KvrOutcomesResult> build_kvr_outcomes(const config::PipelineConfig&, const std::filesystem::path&,
                                             const lpr::LprCachePayload*, const vital::VitalStatusInputs&) {
  return fail("build kvr outcomes is not available yet in this build");
}

}  // namespace korvane::outcomes
