/*
 * Fails every cache load with a fixed error, without looking at the configuration, cohort or birth
 * dates.
 */
#include "lpr/lpr_step.h"

namespace korvane::lpr {

Result<std::optional<LprCachePayload>> load_lpr_cache(const config::PipelineConfig&, const registers::PersonSet*,
                                                      const registers::BirthDateMap*) {
  return fail("load lpr cache is not available yet in this build");
}

}  // namespace korvane::lpr
