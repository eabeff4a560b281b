/*
 * Reruns the LPR cache loader from the configuration and hands back only the lists the caller
 * needs, turning loader failures into the general error type.
 */
#include "outcomes/lpr_evidence_sources.h"

#include <utility>

namespace korvane::outcomes {

namespace {

// Without an LPR table the default settings are used, so the optional is never dereferenced while
// empty.
config::LprComponentConfig lpr_section(const config::PipelineConfig& config) {
  return config.components.lpr ? *config.components.lpr : config::LprComponentConfig{};
}

}  // namespace

Result<UnifiedContactsAndEpisodes> rebuild_unified_contacts(const config::PipelineConfig& config,
                                                            const std::vector<std::string>& base_paths) {
  auto cache = lpr::build_lpr_cache(lpr::lpr3_contacts_cache_request(lpr_section(config), base_paths));
  if (!cache) return fail(cache.error().to_error());
  // Moves the two lists out; the rest of the cache is freed on return.
  return UnifiedContactsAndEpisodes{std::move(cache->contacts), std::move(cache->episodes)};
}

Result<std::vector<registers::Lpr3RawContact>> rebuild_lpr3_raw_contacts(const config::PipelineConfig& config,
                                                                         const std::vector<std::string>& base_paths) {
  auto contacts = lpr::collect_lpr3_raw_contacts_from_cache(lpr_section(config), base_paths);
  if (!contacts) return fail(contacts.error().to_error());
  // The explicit move avoids copying the list out of its wrapper.
  return std::move(*contacts);
}

}  // namespace korvane::outcomes
