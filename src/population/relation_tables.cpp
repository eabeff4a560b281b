#include "population/relation_tables.h"

#include <fmt/format.h>

#include <algorithm>

#include "columnar/parquet_reader.h"
#include "config/parquet_tunables.h"
#include "population/file_reads.h"
#include "population/load_errors.h"
#include "registers/column_errors.h"
#include "registers/parquet_cells.h"
#include "registers/parquet_readers.h"
#include "registers/population.h"
#include "registers/register_readers.h"
#include "registers/source_format.h"
#include "runtime/logging.h"

namespace korvane::population {

namespace {

// Parquet relation files report under one label whatever their layout.
constexpr std::string_view kParquetLabel = registers::kPopulationRelationRegister;

struct ParquetLayout {
  std::string_view person;
  std::string_view relative;
  std::string_view third;
};

std::expected<RelationRead, RegisterFieldError> read_parquet_relations(const std::filesystem::path& path,
                                                                       bool partner) {
  const ParquetLayout layout =
      partner ? ParquetLayout{"CPR_POP3", "CPR_POP4", "REGISTER"} : ParquetLayout{"CPR_POP1", "CPR_POP2", "SLAEGT_TYPE"};
  auto index = registers::parquet_column_names(path);
  if (!index) return std::unexpected(RegisterFieldError::from_io_error(kParquetLabel, "parquet_schema_read", index.error().to_string()));
  std::vector<std::size_t> positions;
  for (const auto name : {layout.person, layout.relative, layout.third}) {
    const auto p = index->find_first({name});
    if (!p) return registers::missing_column(kParquetLabel, std::string(name));
    positions.push_back(*p);
  }
  std::optional<std::size_t> register_position =
      partner ? std::optional<std::size_t>(positions[2]) : index->find_first({"REGISTER", "register"});

  // Only the needed columns are read, by their names in the file.
  columnar::ParquetReadOptions options;
  options.batch_size = static_cast<std::int64_t>(config::parquet_tunables().reader_batch_size);
  std::vector<std::size_t> wanted = positions;
  if (register_position && *register_position != positions[2]) wanted.push_back(*register_position);
  for (const auto p : wanted) options.columns.push_back(index->names()[p]);
  auto batch_column = [&](std::size_t file_position) {
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (wanted[i] == file_position) return i;
    }
    return std::size_t{0};
  };
  const std::size_t person_col = 0, relative_col = 1, third_col = 2;
  constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);
  const std::size_t register_col = register_position ? batch_column(*register_position) : kNoColumn;

  auto stream_error = [&](std::string_view text) {
    return std::unexpected(RegisterFieldError::from_io_error(kParquetLabel, "parquet_batch_stream", text));
  };
  auto stream_failure = [](const Error& e) {
    return RegisterFieldError::from_io_error(kParquetLabel, "parquet_batch_stream", e.to_string());
  };
  KORVANE_ASSIGN_OR_RETURN_WITH(auto reader, columnar::ParquetBatchReader::open(path, options), stream_failure);
  for (const std::size_t c : {person_col, relative_col}) {
    const auto& field = reader.schema()->field(static_cast<int>(c));
    if (!columnar::is_text(field.type.id)) {
      log_warn(fmt::format("relation table identifier column '{}' is {}; identifiers are read as its decimal text, "
                           "which loses leading zeros",
                           field.name, field.type.name()),
               {{"file", log_display_path(path)}, {"column", field.name}, {"type", field.type.name()}});
    }
  }

  RelationRead out;
  // The row count of the file footer, within reason: a damaged footer must not make a huge reservation.
  out.records.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(reader.file().num_rows(), 0, std::int64_t{1} << 24)));
  while (true) {
    KORVANE_ASSIGN_OR_RETURN_WITH(const auto next, reader.next(), stream_failure);
    if (!next) break;
    const columnar::RecordBatch& batch = *next;
    const auto& columns = batch.columns();
    for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
      auto person = registers::parquet_row_utils::cell_to_string(*columns[person_col], row);
      if (!person) return stream_error(person.error().to_string());
      auto relative = registers::parquet_row_utils::cell_to_string(*columns[relative_col], row);
      if (!relative) return stream_error(relative.error().to_string());
      registers::RelationRow decoded;
      decoded.person = std::move(*person);
      decoded.relative = std::move(*relative);
      auto read_i32 = [&](std::size_t c) -> std::optional<std::int32_t> {
        auto v = registers::parquet_row_utils::cell_to_i32(*columns[c], row);
        return v ? *v : std::nullopt;
      };
      if (decoded.person && decoded.relative) {
        decoded.kind_code = read_i32(third_col);
        if (register_col != kNoColumn) decoded.register_code = read_i32(register_col);
      }
      auto record = registers::relation_record(decoded, partner);
      if (!record) {
        ++out.blank_rows;
        continue;
      }
      out.records.push_back(std::move(*record));
    }
  }
  return out;
}

}  // namespace

std::string_view relation_kind_text(RelationKind kind) {
  switch (kind) {
    case RelationKind::Mother: return "Mother";
    case RelationKind::Father: return "Father";
    case RelationKind::Sibling: return "Sibling";
    case RelationKind::Partner: return "Partner";
    case RelationKind::Unclassified: return "Unknown";
  }
  return "Unknown";
}

std::expected<RelationRead, RegisterFieldError> read_relation_file(const std::filesystem::path& path,
                                                                   PopulationKind kind) {
  const bool partner = kind == PopulationKind::Population4;
  if (registers::source_format_from_extension(path) == registers::SourceFormat::Parquet) {
    return read_parquet_relations(path, partner);
  }
  RelationRead out;
  KORVANE_ASSIGN_OR_RETURN(out.records, partner ? registers::read_population_partner_relations(path, &out.blank_rows)
                                                 : registers::read_population_relations(path, &out.blank_rows));
  return out;
}

std::expected<RelationRead, CohortBuilderError> read_relation_table(const PathList& files, PopulationKind kind) {
  using FileResult = std::expected<RelationRead, RegisterFieldError>;
  const std::string_view label = kind == PopulationKind::Population4 ? registers::kPopulationPartnerRegister
                                                                     : registers::kPopulationRelationRegister;
  auto results = detail::read_files<FileResult>(
      files.size(),
      [&](std::size_t i) {
        log_path_event("Reading Relation table file", files[i]);
        return read_relation_file(files[i], kind);
      },
      [&](std::size_t i, std::string_view what) -> FileResult {
        return std::unexpected(RegisterFieldError::from_io_error(label, "population_relation_read",
                                                                 fmt::format("{}: {}", files[i].string(), what)));
      });
  for (auto& r : results) {
    if (r && !*r) return std::unexpected(population_load_error("population_relation_read", r->error()));
  }
  RelationRead out;
  for (auto& r : results) {
    if (!r) continue;
    auto& read = **r;
    out.blank_rows += read.blank_rows;
    if (out.records.empty()) {
      out.records = std::move(read.records);
      continue;
    }
    out.records.insert(out.records.end(), std::make_move_iterator(read.records.begin()),
                       std::make_move_iterator(read.records.end()));
  }
  return out;
}

}  // namespace korvane::population
