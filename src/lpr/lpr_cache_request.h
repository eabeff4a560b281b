// What the LPR step asks of the contact cache loader: whether the study uses
// the patient registers at all, and the joined LPR3 contacts of a reduced
// loader run for the readers that have neither the cache nor the artifact.
// The requests themselves are built by the loader's own request builders
// (cache_loading.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/pipeline_config.h"
#include "lpr/cache_loading.h"
#include "registers/keep_filters.h"
#include "registers/records.h"
#include "runtime/error.h"

namespace korvane::lpr {

// None when there is no [components.lpr] table or both contact sources
// (LPR2 admissions, LPR3 KONTAKTER) are blank: the step has nothing to do.
// Otherwise the step's request (`lpr_step_cache_request`).
std::optional<LprCacheRequest> lpr_cache_request(const config::PipelineConfig& config,
                                                 const registers::PersonSet* persons,
                                                 const registers::BirthDateMap* birth_dates);

// The joined LPR3 contacts of a reduced loader run
// (`lpr3_contacts_cache_request`), in the loader's order. A loader failure
// is returned as the loader's error; a caller that may go on without the
// contacts (the LPR step) takes an empty list in its place, a caller that
// may not (the outcome step) fails with it.
LprResult<std::vector<registers::Lpr3RawContact>> collect_lpr3_raw_contacts_from_cache(
    const config::LprComponentConfig& lpr, const std::vector<std::string>& roots);

}  // namespace korvane::lpr
