#include "population/population_tables.h"

#include <fmt/format.h>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

#include <limits>
#include <string>

#include "columnar/parquet_reader.h"
#include "population/file_reads.h"
#include "population/load_errors.h"
#include "runtime/text_order.h"
#include "registers/parquet_cells.h"
#include "registers/register_readers.h"
#include "registers/source_format.h"
#include "registers/text.h"
#include "runtime/fill_array.h"
#include "runtime/logging.h"
#include "runtime/saturating.h"

namespace korvane::population {

namespace {

constexpr std::string_view kRegister = registers::kPopulationTableRegister;

PopulationTable empty_table(PopulationKind kind) {
  PopulationTable t;
  t.kind = kind;
  return t;
}

bool is_parquet_path(const std::filesystem::path& path) {
  return registers::source_format_from_extension(path) == registers::SourceFormat::Parquet;
}

// The identifier column: the first candidate the file names exactly (the
// last column of that name), else the first candidate found ignoring case
// and surrounding blanks.
std::optional<std::size_t> identifier_column(const columnar::ParquetFile& file) {
  const auto& columns = file.columns();
  for (const auto alias : registers::population_person_aliases()) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].name == alias) found = i;
    }
    if (found) return found;
  }
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c.name);
  return registers::ColumnIndex::build(names).find_first(registers::population_person_aliases());
}

}  // namespace

std::string_view population_kind_text(PopulationKind kind) {
  switch (kind) {
    case PopulationKind::Population1: return "Population1";
    case PopulationKind::Population2: return "Population2";
    case PopulationKind::Population3: return "Population3";
    case PopulationKind::Population4: return "Population4";
  }
  return "Population1";
}

void PopulationTable::merge(PopulationTable&& other) {
  if (ids.empty()) {
    ids.swap(other.ids);
    index = std::move(other.index);
  } else {
    ids.reserve(ids.size() + other.ids.size());
    ids.merge(other.ids);
  }
  rows = add_saturating(rows, other.rows);
  missing = add_saturating(missing, other.missing);
}

PopulationTable merge_population_shards(std::vector<registers::PopulationIdShard>& shards, PopulationKind kind) {
  using Node = registers::PersonSet::node_type;
  PopulationTable table = empty_table(kind);
  std::vector<std::size_t> first(shards.size() + 1, 0);
  for (std::size_t s = 0; s < shards.size(); ++s) {
    first[s + 1] = first[s] + shards[s].person_ids.size();
    table.rows = add_saturating(table.rows, shards[s].total_rows);
    table.missing = add_saturating(table.missing, shards[s].missing_persons);
  }
  table.ids.reserve(first.back());

  // The shards' nodes are taken out whole (no identifier is copied or
  // allocated again), each with the bucket it will fall in.
  // The text's sort key sits in the entry: sorting and comparing neighbours
  // rarely reach the identifiers themselves, which lie scattered in the nodes.
  struct Entry {
    std::size_t bucket;
    TextKey key;
    std::string_view text;
    std::uint32_t shard;
    std::uint32_t node;
  };
  std::vector<std::vector<Node>> nodes(shards.size());
  FillArray<Entry> entries(first.back());
  const registers::PersonSet& target = table.ids;
  tbb::parallel_for(std::size_t{0}, shards.size(), [&](std::size_t s) {
    registers::PersonSet& ids = shards[s].person_ids;
    std::vector<Node>& taken = nodes[s];
    taken.reserve(ids.size());
    for (std::size_t at = first[s]; !ids.empty(); ++at) {
      const std::string& text = taken.emplace_back(ids.extract(ids.begin())).value();
      entries.set(at, target.bucket(text), TextKey::of(text), std::string_view(text), static_cast<std::uint32_t>(s),
                  static_cast<std::uint32_t>(taken.size() - 1));
    }
    ids = {};
  });
  // Equal identifiers (from different shards) share a bucket; ordering by
  // text within a bucket makes the fill order independent of the shards.
  tbb::parallel_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.bucket != b.bucket ? a.bucket < b.bucket : text_key_less(a.key, a.text, b.key, b.text);
  });
  // The first entry of each run of equal texts is the one the set keeps
  // (a repeat's node is freed when it is linked): marked before any is.
  std::vector<std::uint8_t> kept(entries.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), 16384), [&](const auto& range) {
    for (std::size_t i = range.begin(); i < range.end(); ++i) {
      const Entry& a = entries[i];
      if (i == 0) {
        kept[i] = 1;
        continue;
      }
      const Entry& b = entries[i - 1];
      kept[i] = a.key.high != b.key.high || a.key.low != b.key.low || a.key.size != b.key.size ||
                (a.key.size > 16 && a.text != b.text);
    }
  });
  // Linking the nodes is one thread's work; the flat index of the kept
  // texts (views of the same strings) is built on the other workers meanwhile.
  tbb::parallel_invoke(
      [&] {
        // The nodes lie wherever their shard's thread allocated them: the next
        // ones are fetched while one is linked.
        constexpr std::size_t kAhead = 8;
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (i + kAhead < entries.size()) __builtin_prefetch(entries[i + kAhead].text.data());
          // A repeated identifier's node is freed here.
          table.ids.insert(std::move(nodes[entries[i].shard][entries[i].node]));
        }
      },
      [&] {
        std::vector<std::string_view> texts;
        texts.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (kept[i]) texts.push_back(entries[i].text);
        }
        table.index = std::make_shared<const registers::TextIndex>(registers::TextIndex::of_distinct(std::move(texts)));
      });
  return table;
}

std::expected<PopulationTable, RegisterFieldError> read_parquet_person_ids(const std::filesystem::path& path,
                                                                           PopulationKind kind) {
  KORVANE_ASSIGN_OR_RETURN_WITH(auto file, columnar::ParquetFile::open(path), [](const Error& e) {
    return RegisterFieldError::from_io_error(kRegister, "parquet_schema_read", e.to_string());
  });
  PopulationTable table = empty_table(kind);
  // A file without row groups holds no row, whatever its columns.
  if (file->num_row_groups() == 0) return table;
  const auto column = identifier_column(*file);
  if (!column) return std::unexpected(RegisterFieldError::with_kind(FieldErrorKind::MissingColumn, kRegister, "CPR"));
  const auto& meta = file->columns()[*column];
  if (!meta.unsupported && !columnar::is_text(meta.type.id)) {
    log_warn(fmt::format("population table identifier column '{}' is {}; identifiers are read as its decimal text, "
                         "which loses leading zeros",
                         meta.name, meta.type.name()),
             {{"file", log_display_path(path)}, {"column", meta.name}, {"type", meta.type.name()}});
  }
  for (int group = 0; group < file->num_row_groups(); ++group) {
    KORVANE_ASSIGN_OR_RETURN_WITH(const auto values, file->read_column(group, *column), [](const Error& e) {
      return RegisterFieldError::from_io_error(kRegister, "parquet_batch_stream", e.to_string());
    });
    const columnar::Array& array = *values;
    for (std::int64_t row = 0; row < array.length(); ++row) {
      increment_saturating(table.rows);
      auto text = registers::parquet_row_utils::cell_to_string(array, row);
      if (!text) return std::unexpected(RegisterFieldError::from_io_error(kRegister, "parquet_batch_stream", text.error().to_string()));
      const std::string_view id = *text ? registers::trim_ws(**text) : std::string_view();
      if (id.empty()) {
        increment_saturating(table.missing);
        continue;
      }
      table.ids.emplace(id);
    }
  }
  return table;
}

std::expected<PopulationTable, RegisterFieldError> load_population_file(const std::filesystem::path& path,
                                                                        PopulationKind kind) {
  log_path_event("Reading Population file", path);
  if (is_parquet_path(path)) return read_parquet_person_ids(path, kind);
  KORVANE_ASSIGN_OR_RETURN(auto shards, registers::read_population_table(path));
  return merge_population_shards(shards, kind);
}

std::expected<PopulationTable, CohortBuilderError> load_population_table(const PathList& files, PopulationKind kind) {
  using FileResult = std::expected<PopulationTable, RegisterFieldError>;
  auto results = detail::read_files<FileResult>(
      files.size(), [&](std::size_t i) { return load_population_file(files[i], kind); },
      [&](std::size_t i, std::string_view what) -> FileResult {
        return std::unexpected(RegisterFieldError::from_io_error(kRegister, "population_table_read",
                                                                 fmt::format("{}: {}", files[i].string(), what)));
      });
  for (auto& r : results) {
    if (r && !*r) return std::unexpected(population_load_error("population_table_read", r->error()));
  }
  PopulationTable table = empty_table(kind);
  for (auto& r : results) {
    if (r) table.merge(std::move(**r));
  }
  return table;
}

}  // namespace korvane::population
