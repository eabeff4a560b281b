#include "population/population_step.h"

#include <fmt/format.h>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <system_error>

#include "artifacts/artifact_catalog.h"
#include "population/population_qc.h"
#include "population/population_tables.h"
#include "population/population_universe.h"
#include "population/public_stats.h"
#include "population/relation_tables.h"
#include "population/relations_index.h"
#include "population/source_path_validation.h"
#include "runtime/logging.h"
#include "runtime/text.h"

namespace korvane::population {

namespace {

using StepResult = std::expected<std::optional<PopulationArtifacts>, CohortBuilderError>;
using Outcome = std::expected<void, CohortBuilderError>;

struct Slot {
  std::string_view key;
  const std::optional<std::string>* value;
  PopulationKind kind;
  std::string_view table_name;  // relation slots
};

std::unexpected<CohortBuilderError> no_files(std::string_view key, std::string_view configured) {
  return std::unexpected(
      CohortBuilderError::invalid_path(std::string(key), fmt::format("pattern resolved no files: {}", configured)));
}

// Removes an output of an earlier run that this run does not write.
Outcome remove_stale(const std::filesystem::path& output_dir, std::string_view file_name) {
  const auto path = artifacts::population_artifact_relative_path(output_dir, file_name);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return std::unexpected(CohortBuilderError::io(fmt::format("{}: {}", path.string(), ec.message())));
  return {};
}

Outcome remove_stale_outputs(const std::filesystem::path& output_dir) {
  KORVANE_RETURN_IF_ERROR(remove_stale(output_dir, "population_qc.csv"));
  return remove_stale(output_dir, "relations_index.parquet");
}

void warn_blank_relation_rows(std::string_view table, std::uint64_t blank_rows) {
  if (blank_rows == 0) return;
  log_warn(fmt::format("{}: {} rows without a person or relative identifier were skipped", table, blank_rows),
           {{"table", std::string(table)}, {"skipped_rows", blank_rows}});
}

Outcome read_public_stats(const std::vector<std::string>& roots, const config::PopulationFilesConfig& pf) {
  if (!pf.public_stats_csv || is_blank(*pf.public_stats_csv)) return {};
  KORVANE_ASSIGN_OR_RETURN_WITH(auto files, resolve_public_stats_files(roots, *pf.public_stats_csv),
                                CohortBuilderError::io);
  if (files.empty()) return no_files("population_files.public_stats_csv", *pf.public_stats_csv);
  for (const auto& file : files) {
    KORVANE_RETURN_IF_ERROR_WITH(load_public_population_stats(file), CohortBuilderError::io);
  }
  return {};
}

StepResult build(const config::PipelineConfig& config, const std::filesystem::path& output_dir) {
  if (!config.population_files) {
    KORVANE_RETURN_IF_ERROR(remove_stale_outputs(output_dir));
    return std::nullopt;
  }
  const auto& pf = *config.population_files;
  if (pf.base_source == config::PopulationBaseSource::Disabled) {
    log_info("Population base source disabled; skipping population artifact generation");
    KORVANE_RETURN_IF_ERROR(remove_stale_outputs(output_dir));
    return std::nullopt;
  }
  const Slot population_slots[] = {
      {"population_files.population1", &pf.population1, PopulationKind::Population1, {}},
      {"population_files.population2", &pf.population2, PopulationKind::Population2, {}},
      {"population_files.population3", &pf.population3, PopulationKind::Population3, {}},
      {"population_files.population4", &pf.population4, PopulationKind::Population4, {}},
  };
  const Slot relation_slots[] = {
      {"population_files.relation_pop2", &pf.relation_pop2, PopulationKind::Population2, "relationstabel_pop2"},
      {"population_files.relation_pop4", &pf.relation_pop4, PopulationKind::Population4, "relationstabel_pop4"},
  };
  const bool any_population = std::any_of(std::begin(population_slots), std::end(population_slots),
                                          [](const Slot& s) { return *s.value && !is_blank(**s.value); });
  if (!any_population) {
    return std::unexpected(CohortBuilderError::invalid_config(
        "population_files", "base_source is `population_files` but no population table paths are configured"));
  }
  const std::vector<std::string> roots = collect_path_values(config.base_path, config.base_paths);

  // The files of every slot are resolved in slot order, then all slots are
  // read at the same time; a failure is reported as the slot-by-slot reading
  // would meet it: the first slot in order whose files did not resolve or
  // whose read failed.
  struct SlotRead {
    const Slot* slot = nullptr;
    std::expected<PathList, CohortBuilderError> files = PathList{};
    std::optional<std::expected<PopulationTable, CohortBuilderError>> table;
    std::optional<std::expected<RelationRead, CohortBuilderError>> relations;
  };
  std::vector<SlotRead> reads;
  const auto add_read = [&](const Slot& slot, Result<PathList> files, std::string_view resolved) {
    SlotRead& read = reads.emplace_back();
    read.slot = &slot;
    if (!files) {
      read.files = std::unexpected(CohortBuilderError::io(files.error()));
    } else if (files->empty()) {
      read.files = no_files(slot.key, **slot.value);
    } else {
      log_info(resolved, {{"kind", std::string(population_kind_text(slot.kind))}, {"files", files->size()}});
      read.files = std::move(*files);
    }
  };
  for (const auto& slot : population_slots) {
    if (!*slot.value || is_blank(**slot.value)) continue;
    add_read(slot, expand_path_spec(roots, **slot.value), "Population files resolved");
  }
  const std::size_t population_reads = reads.size();
  for (const auto& slot : relation_slots) {
    if (!*slot.value) continue;
    add_read(slot, resolve_relation_files(roots, **slot.value), "Relation table files resolved");
  }
  // Each file read turns what escapes it into its file's error.
  const auto read_slot = [&](std::size_t i) {
    SlotRead& read = reads[i];
    if (!read.files) return;
    if (i < population_reads) read.table = load_population_table(*read.files, read.slot->kind);
    else read.relations = read_relation_table(*read.files, read.slot->kind);
  };
  // The relation tables' check rows and the relations index need only the
  // relation tables: once every relation slot is read they are built, side by
  // side with the population tables still being read and merged. Their
  // results are used only when every slot succeeded.
  std::vector<RelationTable> relations;
  std::vector<PopulationQcRow> relation_qc_rows;
  std::vector<RelationIndexRow> index_rows;
  // The index is encoded as soon as it is built; its file appears only when
  // the writer is closed below, in its place among the outputs.
  std::optional<Result<OpenRelationsIndex>> index_writer;
  const auto read_relations_and_index = [&] {
    tbb::parallel_for(population_reads, reads.size(), read_slot);
    for (std::size_t i = population_reads; i < reads.size(); ++i) {
      if (!reads[i].files || !*reads[i].relations) return;
    }
    for (std::size_t i = population_reads; i < reads.size(); ++i) {
      RelationRead& got = **reads[i].relations;
      relations.push_back({std::string(reads[i].slot->table_name), std::move(got.records), got.blank_rows});
    }
    std::vector<const std::vector<RelationRecord>*> record_lists;
    for (const auto& table : relations) record_lists.push_back(&table.records);
    tbb::parallel_invoke([&] { relation_qc_rows = build_population_qc_rows({}, relations); },
                         [&] {
                           index_rows = build_relations_index(record_lists);
                           if (!index_rows.empty()) index_writer = open_relations_index_parquet(index_rows, output_dir);
                         });
  };
  tbb::parallel_invoke([&] { tbb::parallel_for(std::size_t{0}, population_reads, read_slot); },
                       read_relations_and_index);

  std::vector<PopulationTable> tables;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SlotRead& read = reads[i];
    KORVANE_RETURN_IF_ERROR(read.files);
    if (i < population_reads) {
      KORVANE_RETURN_IF_ERROR(*read.table);
      tables.push_back(std::move(**read.table));
      continue;
    }
    KORVANE_RETURN_IF_ERROR(*read.relations);
    // The tables were made only when every relation slot was read; a later
    // slot's failure leaves this slot's records where they were read.
    const bool made = relations.size() == reads.size() - population_reads;
    const std::string_view name = read.slot->table_name;
    const std::uint64_t blank_rows = (**read.relations).blank_rows;
    const bool no_record =
        made ? relations[i - population_reads].records.empty() : (**read.relations).records.empty();
    warn_blank_relation_rows(name, blank_rows);
    if (no_record) {
      log_warn(fmt::format("{} yielded no relation record", name),
               {{"table", std::string(name)}, {"files", read.files->size()}});
    }
  }
  reads.clear();

  // The population tables' check rows need only their counts: they are taken
  // first, so the universe can then take the tables' identifier sets. The
  // check rows and the index are written and the universe used in the order
  // below, so a failure stops the run where it always did.
  const UniverseSelection selection = resolve_universe_selection(pf.universe_mode, pf.universe_populations);
  std::vector<PopulationQcRow> qc_rows = build_population_qc_rows(tables, {});
  qc_rows.insert(qc_rows.end(), std::make_move_iterator(relation_qc_rows.begin()),
                 std::make_move_iterator(relation_qc_rows.end()));
  std::optional<PopulationUniverse> universe;
  if (selection.unknown_labels.empty()) {
    universe = take_population_universe(tables, relations, selection.selected, pf.include_relation_ids);
  }

  PopulationArtifacts out;
  KORVANE_ASSIGN_OR_RETURN_WITH(out.population_qc_path, write_population_qc_csv(qc_rows, output_dir),
                                CohortBuilderError::io);

  if (index_rows.empty()) {
    KORVANE_RETURN_IF_ERROR(remove_stale(output_dir, "relations_index.parquet"));
  } else {
    if (!index_writer) index_writer = open_relations_index_parquet(index_rows, output_dir);
    KORVANE_RETURN_IF_ERROR_WITH(*index_writer, CohortBuilderError::io);
    KORVANE_ASSIGN_OR_RETURN_WITH(out.relations_index_path, close_relations_index_parquet(**index_writer),
                                  CohortBuilderError::io);
  }
  index_writer.reset();
  index_rows = {};

  KORVANE_RETURN_IF_ERROR(read_public_stats(roots, pf));

  if (!selection.unknown_labels.empty()) {
    return std::unexpected(CohortBuilderError::invalid_config(
        "population_files.universe_populations",
        fmt::format("unknown universe population labels: {}", join_strings(selection.unknown_labels, ", "))));
  }
  if (selection.mode_ignored) {
    log_info("population universe mode ignored because explicit universe_populations were provided",
             {{"mode", pf.universe_mode.value_or("")},
              {"explicit", LogValue::debug(debug_list(pf.universe_populations))}});
  }
  if (selection.unknown_mode) {
    log_warn(fmt::format("unknown universe_mode '{}'; the population universe uses Population1", *selection.unknown_mode),
             {{"mode", *selection.unknown_mode}, {"population", "Population1"}});
  }
  out.universe = std::move(universe);
  return out;
}

}  // namespace

Status validate_source_paths(const config::PipelineConfig& config) {
  auto checked = check_source_paths(config);
  if (!checked) return fail(checked.error().to_error());
  return {};
}

Result<std::optional<PopulationArtifacts>> build_population_artifacts(const config::PipelineConfig& config,
                                                                      const std::filesystem::path& output_dir) {
  auto built = build(config, output_dir);
  if (!built) return fail(built.error().to_error());
  return std::move(*built);
}

}  // namespace korvane::population
