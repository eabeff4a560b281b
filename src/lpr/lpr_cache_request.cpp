/*
 * Decides whether the patient registers are to be read at all and runs the contact cache loader
 * with the matching request, either the full one of the step or the reduced one for LPR3 contacts.
 */
#include "lpr/lpr_cache_request.h"

#include <utility>

#include "lpr/lpr_step.h"
#include "runtime/text.h"

namespace korvane::lpr {

std::optional<LprCacheRequest> lpr_cache_request(const config::PipelineConfig& config,
                                                 const registers::PersonSet* persons,
                                                 const registers::BirthDateMap* birth_dates) {
  if (!config.components.lpr) return std::nullopt;
  const auto& lpr = *config.components.lpr;
  // One filled path is enough to go on; only when both are blank is there no request.
  if (is_blank(lpr.lpr2_admissions_path) && is_blank(lpr.lpr3_kontakter_path)) return std::nullopt;
  return lpr_step_cache_request(config, persons, birth_dates);
}

LprResult<std::vector<registers::Lpr3RawContact>> collect_lpr3_raw_contacts_from_cache(
    const config::LprComponentConfig& lpr, const std::vector<std::string>& roots) {
  auto cache = build_lpr_cache(lpr3_contacts_cache_request(lpr, roots));
  KORVANE_RETURN_IF_ERROR(cache);
  return cache->lpr3_raw_contacts.take();
}

Result<std::optional<LprCachePayload>> load_lpr_cache(const config::PipelineConfig& config,
                                                      const registers::PersonSet* cohort_ids,
                                                      const registers::BirthDateMap* birth_dates) {
  const auto request = lpr_cache_request(config, cohort_ids, birth_dates);
  // An empty optional inside a successful result means there was nothing to load. A loader failure
  // is an error instead, converted to the general error type, so callers can tell the two apart.
  if (!request) return std::optional<LprCachePayload>{};
  auto payload = build_lpr_cache(*request);
  if (!payload) return std::unexpected(payload.error().to_error());
  return std::optional<LprCachePayload>(std::move(*payload));
}

}  // namespace korvane::lpr
