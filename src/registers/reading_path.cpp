#include "registers/reading_path.h"

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>

#include "config/parquet_tunables.h"
#include "registers/conversions.h"
#include "registers/text.h"
#include "runtime/helpers.h"

namespace korvane::registers {
namespace {

std::int64_t reader_batch_size() {
  return static_cast<std::int64_t>(config::parquet_tunables().reader_batch_size);
}

}  // namespace

Result<ColumnIndex> parquet_column_names(const std::filesystem::path& path) {
  auto file = columnar::ParquetFile::open(path);
  KORVANE_RETURN_IF_ERROR(file);
  std::vector<std::string> names;
  for (const auto& c : (*file)->columns()) names.push_back(c.name);
  return ColumnIndex::build(names);
}

Result<ParquetRegisterFile> open_parquet_register_file(const std::filesystem::path& path) {
  auto file = columnar::ParquetFile::open(path);
  KORVANE_RETURN_IF_ERROR(file);
  ParquetRegisterFile out;
  for (const auto& c : (*file)->columns()) {
    out.names.push_back(c.name);
    out.types.push_back(c.type);
  }
  out.index = ColumnIndex::build(out.names);
  out.file = std::move(*file);
  return out;
}

Result<ParquetRegisterStream> ParquetRegisterStream::open(const ParquetRegisterFile& f,
                                                         std::vector<std::size_t> positions,
                                                         int read_ahead_row_groups,
                                                         std::shared_ptr<const columnar::RowFilter> row_filter) {
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  columnar::ParquetReadOptions options;
  options.batch_size = std::max<std::int64_t>(1, std::min<std::int64_t>(reader_batch_size(), f.file->num_rows()));
  options.read_ahead_row_groups = std::max(0, read_ahead_row_groups);
  options.row_filter = std::move(row_filter);
  // The reader picks columns by name; a name the file holds twice cannot be
  // picked that way, so such a file is read with all its columns.
  bool by_name = true;
  for (const std::size_t p : positions) {
    const auto found = f.file->column_index(f.names[p]);
    if (!found || *found != p) by_name = false;
  }
  std::vector<std::size_t> slots;
  if (by_name) {
    for (const std::size_t p : positions) options.columns.push_back(f.names[p]);
    slots = positions;
  } else {
    for (std::size_t p = 0; p < f.names.size(); ++p) slots.push_back(p);
  }
  auto reader = columnar::ParquetBatchReader::make(f.file, options);
  KORVANE_RETURN_IF_ERROR(reader);
  ParquetRegisterStream out(std::move(*reader));
  out.slots_ = std::move(slots);
  out.width_ = f.names.size();
  return out;
}

std::shared_ptr<const columnar::RowFilter> reading::event_person_row_filter(const ParquetRegisterFile& f,
                                                                            std::optional<std::size_t> person_column,
                                                                            const EventKeepFilter* filter) {
  if (!filter || !filter->persons || !person_column || *person_column >= f.types.size()) return nullptr;
  if (!columnar::is_text(f.types[*person_column].id)) return nullptr;
  auto out = std::make_shared<columnar::RowFilter>();
  out->column = *person_column;
  out->select = [filter](const columnar::Array& persons, std::vector<std::uint32_t>& rows) {
    for (std::int64_t i = 0; i < persons.length(); ++i) {
      if (!persons.is_null(i)) {
        const std::string_view person = trim_ws(persons.string_value(i));
        if (!person.empty() && !keep_event_person(*filter, person)) continue;
      }
      rows.push_back(static_cast<std::uint32_t>(i));
    }
  };
  return out;
}

Result<std::optional<ParquetRegisterBatch>> ParquetRegisterStream::next() {
  auto batch = reader_.next();
  KORVANE_RETURN_IF_ERROR(batch);
  if (!*batch) return std::optional<ParquetRegisterBatch>();
  ParquetRegisterBatch out;
  out.num_rows = (*batch)->num_rows();
  out.columns.resize(width_);
  const Columns& read = (*batch)->columns();
  for (std::size_t i = 0; i < read.size() && i < slots_.size(); ++i) out.columns[slots_[i]] = read[i];
  return std::optional<ParquetRegisterBatch>(std::move(out));
}

namespace reading {

void skip_rows_by_key_text(SasSource& source, std::size_t position, std::function<bool(std::string_view)> skip) {
  const auto by_number = [skip](const SasCell& cell) {
    const std::optional<std::string> text = sas_value_to_string(cell);
    return skip(text ? std::string_view(*text) : std::string_view());
  };
  if (source.skip_rows_by_number(position, by_number)) return;
  source.skip_rows_by_text(position, std::move(skip));
}

std::size_t sas_scan_threads() { return static_cast<std::size_t>(sas_parallel_threads()); }

RegisterFieldError carried_map_failure(std::string_view reg, const RegisterFieldError& error) {
  const auto carried = RegisterFieldError::from_sas7bdat(invalid_sas_configuration(error.to_string()));
  return decoder_fatal_error(reg, carried.to_string());
}

SasRowStatus row_error(std::string_view reg, SkipLog& log, const RegisterFieldError& error) {
  if (is_skippable(error, log)) {
    record_skipped_row(log, reg, error.to_string());
    return {};
  }
  return std::unexpected(fatal_decode_error(reg, error));
}

ParquetBatchStatus check_column_types(std::string_view reg, const std::filesystem::path& path,
                                      const ParquetRegisterFile& f, std::vector<std::size_t>& positions,
                                      std::span<const TypedColumn> columns) {
  for (const auto& c : columns) {
    if (!c.position) continue;
    const auto& type = f.types[*c.position];
    if (!column_converts(type, c.shape)) {
      return std::unexpected(column_type_error(reg, path, f.names[*c.position], type.name(), field_shape_name(c.shape)));
    }
    positions.push_back(*c.position);
  }
  return {};
}

std::vector<std::size_t> converted_integer_columns(const ParquetRegisterFile& f, std::span<const TypedColumn> columns) {
  std::vector<std::size_t> out;
  for (const auto& c : columns) {
    if (!c.position || (c.shape != FieldShape::Int32 && c.shape != FieldShape::Int32OrText)) continue;
    const auto id = f.types[*c.position].id;
    const bool floating = id == columnar::TypeId::Float32 || id == columnar::TypeId::Float64;
    if (floating || (c.shape == FieldShape::Int32 && columnar::is_text(id))) out.push_back(*c.position);
  }
  return out;
}

ParquetBatchStatus check_whole_numbers(std::string_view reg, const std::filesystem::path& path,
                                       const ParquetRegisterFile& f, const ParquetRegisterBatch& batch,
                                       std::span<const std::size_t> converted_columns) {
  for (const std::size_t position : converted_columns) {
    if (position >= batch.columns.size() || !batch.columns[position]) continue;
    const columnar::Array& a = *batch.columns[position];
    const auto refused = [&](std::string_view value) {
      return std::unexpected(RegisterFieldError::with_kind(
          FieldErrorKind::InvalidConfiguration, reg, f.names[position], a.type().name(),
          fmt::format("{}: column {} of type {} holds {}, not a whole number within 32 bits", path.string(),
                      f.names[position], a.type().name(), value)));
    };
    if (columnar::is_text(a.type_id())) {
      for (std::int64_t row = 0; row < a.length(); ++row) {
        if (a.is_null(row)) continue;
        const std::string_view t = trim_ws(a.string_value(row));
        if (t.empty() || parse_strict_i32(t)) continue;
        return refused(fmt::format("'{}'", t));
      }
      continue;
    }
    const bool single = a.type_id() == columnar::TypeId::Float32;
    for (std::int64_t row = 0; row < a.length(); ++row) {
      if (a.is_null(row)) continue;
      const double v = single ? static_cast<double>(a.value<float>(row)) : a.value<double>(row);
      // Not a number is a missing value, as in SAS7BDAT, and reads as none.
      if (std::isnan(v)) continue;
      if (std::isfinite(v) && v == std::trunc(v) && v >= -2147483648.0 && v <= 2147483647.0) continue;
      return refused(shortest_decimal(v));
    }
  }
  return {};
}

std::size_t decode_window() {
  const auto workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return 2 * workers;
}

namespace {
std::atomic<std::size_t> active_streams{0};
}  // namespace

DecodeWindowShare::DecodeWindowShare() { active_streams.fetch_add(1); }
DecodeWindowShare::~DecodeWindowShare() { active_streams.fetch_sub(1); }

std::size_t DecodeWindowShare::batches() const {
  const std::size_t active = active_streams.load();
  if (active <= 1) return decode_window();
  return std::max<std::size_t>(1, decode_window() / (2 * active));
}

bool DecodeWindowShare::shared() const { return active_streams.load() > 1; }

std::optional<std::string> trimmed_text(const Columns& c, std::optional<std::size_t> p, std::int64_t row) {
  auto t = text_value(c, p, row);
  if (!t) return std::nullopt;
  const std::string_view v = trim_ws(*t);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

RegisterFieldError no_batch_decoding(std::string_view reg) {
  const RegisterFieldError e = RegisterFieldError::make(reg, "batch", std::nullopt,
                                                        "batch decoding is not implemented for this register reader");
  return RegisterFieldError::from_sas7bdat(invalid_sas_configuration(e.to_string()));
}


}  // namespace reading
}  // namespace korvane::registers
