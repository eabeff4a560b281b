#include "config/source_catalog_pass.h"

#include "runtime/source_catalog.h"

namespace korvane::config {

PipelineConfig resolve_source_catalog(const PipelineConfig& config) {
  const SourceCatalogResolver resolver = SourceCatalogResolver::load(config.base_path, config.base_paths);
  PipelineConfig out = config;
  if (out.population_files) {
    auto& p = *out.population_files;
    for (auto* value : {&p.population1, &p.population2, &p.population3, &p.population4, &p.relation_pop2,
                        &p.relation_pop4, &p.public_stats_csv}) {
      resolver.rewrite_in_place(*value);
    }
  }
  auto& c = out.cohort;
  if (c.bef) resolver.rewrite_in_place(c.bef->source_path);
  if (c.vnds) resolver.rewrite_in_place(c.vnds->source_path);
  if (c.dod) resolver.rewrite_in_place(c.dod->source_path);
  if (c.dodsaars) resolver.rewrite_in_place(c.dodsaars->source_path);
  if (c.dodsaasg) resolver.rewrite_in_place(c.dodsaasg->source_path);
  if (c.akm) resolver.rewrite_in_place(c.akm->source_path);
  if (c.uddf) resolver.rewrite_in_place(c.uddf->source_path);
  if (c.mfr) resolver.rewrite_in_place(c.mfr->source_path);
  for_each_component_source_path(
      out.components, [&](std::string& value) { resolver.rewrite_in_place(value); },
      [&](std::optional<std::string>& value) { resolver.rewrite_in_place(value); });
  return out;
}

}  // namespace korvane::config
