#include "population/population_universe.h"

#include <algorithm>

#include "runtime/text.h"

namespace korvane::population {

namespace {

std::optional<PopulationKind> label_kind(std::string_view lower) {
  if (lower == "pop1" || lower == "population1") return PopulationKind::Population1;
  if (lower == "pop2" || lower == "population2") return PopulationKind::Population2;
  if (lower == "pop3" || lower == "population3") return PopulationKind::Population3;
  if (lower == "pop4" || lower == "population4") return PopulationKind::Population4;
  return std::nullopt;
}

constexpr PopulationKind kAll[] = {PopulationKind::Population1, PopulationKind::Population2,
                                   PopulationKind::Population3, PopulationKind::Population4};

}  // namespace

UniverseSelection resolve_universe_selection(const std::optional<std::string>& mode,
                                             const std::vector<std::string>& populations) {
  UniverseSelection out;
  if (!populations.empty()) {
    for (const auto& entry : populations) {
      const std::string_view trimmed = trim_unicode(entry);
      if (trimmed.empty()) continue;
      if (const auto kind = label_kind(ascii_lower(trimmed))) {
        if (std::find(out.selected.begin(), out.selected.end(), *kind) == out.selected.end()) {
          out.selected.push_back(*kind);
        }
      } else if (std::find(out.unknown_labels.begin(), out.unknown_labels.end(), trimmed) == out.unknown_labels.end()) {
        out.unknown_labels.emplace_back(trimmed);
      }
    }
    out.mode_ignored = mode.has_value();
    return out;
  }
  const std::string word = ascii_lower(trim_unicode(mode.value_or("population1")));
  if (word == "all" || word == "union") {
    out.selected.assign(std::begin(kAll), std::end(kAll));
  } else if (word == "none" || word == "custom") {
    // nothing selected
  } else if (const auto kind = label_kind(word)) {
    out.selected.push_back(*kind);
  } else {
    out.selected.push_back(PopulationKind::Population1);
    out.unknown_mode = *mode;
  }
  return out;
}

namespace {

bool is_selected(const std::vector<PopulationKind>& selected, PopulationKind kind) {
  return std::find(selected.begin(), selected.end(), kind) != selected.end();
}

void add_relation_ids(PopulationUniverse& universe, const std::vector<RelationTable>& relations) {
  for (const auto& table : relations) {
    for (const auto& r : table.records) {
      for (const std::string* id : {&r.person_id, &r.relative_id}) {
        if (!is_blank(*id)) universe.person_ids.insert(*id);
      }
    }
  }
}

}  // namespace

std::optional<PopulationUniverse> build_population_universe(const std::vector<PopulationTable>& tables,
                                                            const std::vector<RelationTable>& relations,
                                                            const std::vector<PopulationKind>& selected,
                                                            bool include_relation_ids) {
  if (tables.empty() || selected.empty()) return std::nullopt;
  PopulationUniverse universe;
  for (const auto& t : tables) {
    if (!is_selected(selected, t.kind)) continue;
    universe.person_ids.insert(t.ids.begin(), t.ids.end());
  }
  if (include_relation_ids) add_relation_ids(universe, relations);
  return universe;
}

std::optional<PopulationUniverse> take_population_universe(std::vector<PopulationTable>& tables,
                                                           const std::vector<RelationTable>& relations,
                                                           const std::vector<PopulationKind>& selected,
                                                           bool include_relation_ids) {
  if (tables.empty() || selected.empty()) return std::nullopt;
  PopulationTable* largest = nullptr;
  for (auto& t : tables) {
    if (is_selected(selected, t.kind) && (!largest || t.ids.size() > largest->ids.size())) largest = &t;
  }
  PopulationUniverse universe;
  if (largest) {
    universe.person_ids.swap(largest->ids);
    // Its index views the nodes that now make up the universe; whatever is
    // added below shows in the counts (see indexed_person_ids()).
    universe.index = std::move(largest->index);
    for (auto& t : tables) {
      if (&t == largest || !is_selected(selected, t.kind)) continue;
      universe.person_ids.merge(t.ids);  // moves the nodes; identifiers already held stay behind
      t.ids = {};
    }
  }
  if (include_relation_ids) add_relation_ids(universe, relations);
  return universe;
}

}  // namespace korvane::population
