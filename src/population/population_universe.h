// The population universe: which configured populations count
// (universe_populations, else universe_mode) and the identifiers they give.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "population/population_step.h"
#include "population/population_tables.h"
#include "population/relation_tables.h"

namespace korvane::population {

struct UniverseSelection {
  std::vector<PopulationKind> selected;     // without repeats, in first-seen order
  std::vector<std::string> unknown_labels;  // trimmed, without repeats, in first-seen order
  bool mode_ignored = false;                // the list decided although a mode was given
  // A mode word that names nothing (blank included): the selection fell back to Population1.
  std::optional<std::string> unknown_mode;
};

// Labels "pop1".."pop4" / "population1".."population4" (trimmed, ASCII case
// ignored) when `populations` has entries; else the mode: absent gives
// Population1, "all"/"union" all four, "none"/"custom" nothing, "popN" or
// "populationN" that one, any other text Population1. Never fails.
UniverseSelection resolve_universe_selection(const std::optional<std::string>& mode,
                                             const std::vector<std::string>& populations);

// No universe without a table or a selected kind; otherwise the identifiers
// of the selected tables, plus every non-blank identifier of the relation
// records when `include_relation_ids` (possibly an empty set).
std::optional<PopulationUniverse> build_population_universe(const std::vector<PopulationTable>& tables,
                                                            const std::vector<RelationTable>& relations,
                                                            const std::vector<PopulationKind>& selected,
                                                            bool include_relation_ids);

// The same universe, built from the selected tables' own sets instead of
// copies: the largest selected set becomes the universe and the others'
// identifiers are moved into it. The selected tables are left without
// identifiers (their counts stay); nothing happens to them when no universe
// is built.
std::optional<PopulationUniverse> take_population_universe(std::vector<PopulationTable>& tables,
                                                           const std::vector<RelationTable>& relations,
                                                           const std::vector<PopulationKind>& selected,
                                                           bool include_relation_ids);

}  // namespace korvane::population
