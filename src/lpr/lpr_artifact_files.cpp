#include "lpr/lpr_artifact_files.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <tbb/parallel_for.h>

#include "artifacts/artifact_catalog.h"
#include "artifacts/artifact_writer.h"
#include "columnar/parquet_reader.h"
#include "config/parquet_tunables.h"
#include "registers/register_error.h"
#include "runtime/atomic_file.h"

namespace korvane::lpr {

namespace {

Error io_error(std::string text) { return CohortBuilderError::io(std::move(text)).to_error(); }

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

// Floor division for negative millisecond values.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<registers::DateTime> datetime_from_seconds(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, 86400);
  const auto date = registers::date_from_epoch_days(days);
  if (!date) return std::nullopt;
  return registers::DateTime{*date, static_cast<std::int32_t>(seconds - days * 86400)};
}

}  // namespace

std::filesystem::path artifact_file_path(const std::filesystem::path& output_dir, std::string_view file_name) {
  return artifacts::artifact_path(output_dir, file_name);
}

std::optional<std::filesystem::path> locate_artifact(const std::filesystem::path& output_dir,
                                                     std::string_view file_name) {
  auto layout = artifact_file_path(output_dir, file_name);
  if (entry_exists(layout)) return layout;
  auto flat = output_dir / std::string(file_name);
  if (entry_exists(flat)) return flat;
  return std::nullopt;
}

Status remove_stale_artifact(const std::filesystem::path& output_dir, std::string_view file_name) {
  for (const auto& path : {artifact_file_path(output_dir, file_name), output_dir / std::string(file_name)}) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && entry_exists(path)) return std::unexpected(io_error(path.string() + ": " + ec.message()));
  }
  return {};
}

std::int64_t timestamp_millis(const registers::DateTime& value) {
  return (registers::epoch_days(value.date) * 86400 + value.seconds_of_day) * 1000;
}

std::int32_t date32_days(const registers::Date& value) {
  return static_cast<std::int32_t>(registers::epoch_days(value));
}

std::optional<registers::DateTime> timestamp_cell(const registers::Columns& columns,
                                                  std::optional<std::size_t> position, std::int64_t row) {
  if (!position || *position >= columns.size() || !columns[*position]) return std::nullopt;
  const columnar::Array& column = *columns[*position];
  if (column.type_id() != columnar::TypeId::Timestamp || row < 0 || row >= column.length()) return std::nullopt;
  if (column.is_null(row)) return std::nullopt;
  const std::int64_t v = column.value<std::int64_t>(row);
  switch (column.type().unit) {
    case columnar::TimeUnit::Milli:
      return datetime_from_seconds(floor_div(v, 1000));
    case columnar::TimeUnit::Second:
      return datetime_from_seconds(v);
    default:
      return std::nullopt;
  }
}

Status write_artifact_chunks(const std::filesystem::path& path, const columnar::SchemaPtr& schema, std::size_t rows,
                             const ChunkBuilder& build) {
  remove_stale_temporaries_of(path);
  auto writer = artifacts::create_parquet_artifact_writer(path, schema);
  if (!writer) return std::unexpected(io_error(writer.error().to_string()));
  const std::size_t chunk =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, artifacts::report_writer_settings().chunk_rows));
  // The columns of a window of chunks are built on the pool; the batches are
  // written one after another in row order.
  constexpr std::size_t kWindow = 4;
  std::vector<std::vector<columnar::ArrayPtr>> built(kWindow);
  for (std::size_t first = 0; first < rows; first += chunk * kWindow) {
    const std::size_t count = std::min(kWindow, (rows - first + chunk - 1) / chunk);
    tbb::parallel_for(std::size_t{0}, count, [&](std::size_t k) {
      const std::size_t begin = first + k * chunk;
      built[k] = build(begin, std::min(rows, begin + chunk));
    });
    for (std::size_t k = 0; k < count; ++k) {
      auto batch = columnar::RecordBatch::make(schema, std::move(built[k]));
      built[k].clear();
      if (!batch) return std::unexpected(io_error(batch.error().to_string()));
      auto written = artifacts::write_artifact_batch(*writer, *batch);
      if (!written) return std::unexpected(io_error(written.error().to_string()));
    }
  }
  auto closed = artifacts::close_artifact_writer(*writer);
  if (!closed) return std::unexpected(io_error(closed.error().to_string()));
  return {};
}

}  // namespace korvane::lpr
