// Population tables: the person identifiers of the configured populations
// population1 .. population4, each loaded from one or more files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "registers/keep_filters.h"
#include "registers/records.h"
#include "registers/text_index.h"
#include "runtime/paths.h"
#include "registers/register_error.h"

namespace korvane::population {

enum class PopulationKind : std::uint8_t { Population1 = 0, Population2 = 1, Population3 = 2, Population4 = 3 };

// "Population1" .. "Population4".
std::string_view population_kind_text(PopulationKind kind);

// One loaded population slot.
struct PopulationTable {
  registers::PersonSet ids;  // distinct trimmed identifiers
  std::uint64_t rows = 0;     // data rows of all files (saturating)
  std::uint64_t missing = 0;  // rows whose identifier is null or blank (saturating)
  PopulationKind kind = PopulationKind::Population1;
  // The identifiers of `ids` in a flat look-up table, when the table was
  // built along with the set (one file read). It holds views of the set's
  // own strings: it stays valid while those nodes live, wherever the set is
  // moved, and describes the set only while their counts agree.
  std::shared_ptr<const registers::TextIndex> index;

  // Union of the identifiers, saturating sums of the counts; the kind stays.
  void merge(PopulationTable&& other);
};

// Reads every file of a slot (in parallel on the worker pool). A failing file
// fails the slot with "failed to read population files: ..." around the
// file's register error; with several failing files, the earliest in list
// order among those read is reported.
std::expected<PopulationTable, CohortBuilderError> load_population_table(const PathList& files, PopulationKind kind);

// The table of a file read into shards (each a set of distinct identifiers
// with its row counts): the union of the shards' identifiers, moved out of
// them, and the saturating sums of their counts. The shards are emptied.
// The identifiers are sorted by the hash bucket they fall in, on the worker
// pool, before the one thread that fills the set inserts them, so it walks
// the hash table in order; the emptied shards are released on the pool.
PopulationTable merge_population_shards(std::vector<registers::PopulationIdShard>& shards, PopulationKind kind);

// One file: Parquet files by their identifier column, every other extension
// through the POPULATION_TABLE register reader (SAS7BDAT; CSV is refused).
std::expected<PopulationTable, RegisterFieldError> load_population_file(const std::filesystem::path& path,
                                                                        PopulationKind kind);

// A Parquet population file. The identifier column is the first candidate
// name the file has exactly, else the first found ignoring case and
// surrounding blanks; only that column is read. Identifiers are trimmed; a
// null or blank cell counts as missing; numbers are read as decimal text
// (with a warning, once per file). A file without row groups adds nothing.
std::expected<PopulationTable, RegisterFieldError> read_parquet_person_ids(const std::filesystem::path& path,
                                                                           PopulationKind kind);

}  // namespace korvane::population
