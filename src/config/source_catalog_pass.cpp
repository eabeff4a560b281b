/*
 * Walks the register path strings of a configuration with one visitor: one caller collects them,
 * the other rewrites them through the catalogue. Both callers work on a copy, so the configuration
 * given to them stays as it was. A new register path has to be added to the walk, or it is neither
 * listed nor rewritten.
 */
#include "config/source_catalog_pass.h"

#include "runtime/source_catalog.h"

namespace korvane::config {

void for_each_register_path_value(PipelineConfig& config, const std::function<void(std::string&)>& visit) {
  auto visit_optional = [&](std::optional<std::string>& value) {
    if (value) visit(*value);
  };
  if (config.population_files) {
    auto& p = *config.population_files;
    for (auto* value : {&p.population1, &p.population2, &p.population3, &p.population4, &p.relation_pop2,
                        &p.relation_pop4, &p.public_stats_csv}) {
      visit_optional(*value);
    }
  }
  auto& c = config.cohort;
  if (c.bef) visit(c.bef->source_path);
  if (c.vnds) visit(c.vnds->source_path);
  if (c.dod) visit(c.dod->source_path);
  if (c.dodsaars) visit(c.dodsaars->source_path);
  if (c.dodsaasg) visit(c.dodsaasg->source_path);
  if (c.akm) visit(c.akm->source_path);
  if (c.uddf) visit(c.uddf->source_path);
  if (c.mfr) visit(c.mfr->source_path);
  for_each_component_source_path(config.components, visit, visit_optional);
}

std::vector<std::string> register_path_values(const PipelineConfig& config) {
  // The walk hands out mutable references, so a const configuration has to be copied even just to
  // read it.
  PipelineConfig copy = config;
  std::vector<std::string> out;
  for_each_register_path_value(copy, [&](std::string& value) { out.push_back(value); });
  return out;
}

PipelineConfig resolve_source_catalog(const PipelineConfig& config) {
  // Loaded once, from the roots in the input, and then used for all the values.
  const SourceCatalogResolver resolver = SourceCatalogResolver::load(config.base_path, config.base_paths);
  PipelineConfig out = config;
  for_each_register_path_value(out, [&](std::string& value) { resolver.rewrite_in_place(value); });
  return out;
}

}  // namespace korvane::config
