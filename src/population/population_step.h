// The population step: source validation, then the population universe, the
// relations index and the population checks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "config/pipeline_config.h"
#include "registers/keep_filters.h"
#include "registers/text_index.h"
#include "runtime/error.h"

namespace korvane::population {

// The study's set of person identifiers (trimmed texts).
struct PopulationUniverse {
  registers::PersonSet person_ids;
  // The same identifiers in a flat look-up table, when one came with the
  // set: views of person_ids' own strings (see indexed_person_ids()).
  std::shared_ptr<const registers::TextIndex> index;

  // The index when it describes person_ids exactly: as many texts, viewing
  // the strings of this set (not of a copy of it); otherwise none.
  const registers::TextIndex* indexed_person_ids() const {
    if (!index || index->size() != person_ids.size()) return nullptr;
    if (index->empty()) return index.get();
    const std::string_view first = index->text(0);
    const auto it = person_ids.find(first);
    if (it == person_ids.end() || it->data() != first.data()) return nullptr;
    return index.get();
  }
};

// What the population step built; the prepare stage keeps only the universe.
// No universe when the selection is empty (universe_mode "none", say).
struct PopulationArtifacts {
  std::optional<PopulationUniverse> universe;
  std::optional<std::filesystem::path> population_qc_path;
  std::optional<std::filesystem::path> relations_index_path;
};

// Checks every configured register source path before anything is read.
Status validate_source_paths(const config::PipelineConfig& config);

// None when the configuration has no population files or the base source is
// disabled; otherwise the universe and the written outputs. A run that
// writes no relations index (no relation record) or no population checks
// removes the file of an earlier run.
Result<std::optional<PopulationArtifacts>> build_population_artifacts(const config::PipelineConfig& config,
                                                                      const std::filesystem::path& output_dir);

}  // namespace korvane::population
