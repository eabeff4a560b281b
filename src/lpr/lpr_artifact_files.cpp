/*
 * Finds, removes and writes the parquet files of an output directory, and converts date-times to
 * and from the epoch numbers stored in them. Writing has two halves: an open step that writes the
 * batches and hands back the writer, and a close step that puts the file in place. A group write
 * runs the open steps as parallel tasks, one result slot per job, then closes the files one by one
 * in list order. Writer errors are turned into this layer's I/O error on the way out.
 */
#include "lpr/lpr_artifact_files.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "artifacts/artifact_catalog.h"
#include "artifacts/artifact_writer.h"
#include "columnar/parquet_reader.h"
#include "config/parquet_tunables.h"
#include "registers/register_error.h"
#include "runtime/atomic_file.h"

namespace korvane::lpr {

namespace {

Error io_error(std::string text) { return CohortBuilderError::io(std::move(text)).to_error(); }

// The status is that of the entry itself, not of a link's target, so a dangling symlink counts as
// existing. A path whose status cannot be read counts as absent.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

// Floor division for negative millisecond values.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so a nonzero remainder with operands of opposite sign
  // needs one step down: -1 / 1000 gives 0 with remainder -1, and the result becomes -1.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<registers::DateTime> datetime_from_seconds(std::int64_t seconds) {
  // Flooring keeps the second of the day within 0 to 86399 before 1970 too: -1 second gives day -1
  // and -1 + 86400 = 86399, the last second of 1969-12-31.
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
    // Removing a file that is not there is no error. A failed removal counts only while the entry
    // still exists, so a file that vanished in the meantime does not fail the run.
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
  // The unit comes from the column's own type, so files with second timestamps read correctly
  // beside the millisecond ones written here. Other units give none rather than a wrongly scaled
  // date.
  switch (column.type().unit) {
    case columnar::TimeUnit::Milli:
      return datetime_from_seconds(floor_div(v, 1000));
    case columnar::TimeUnit::Second:
      return datetime_from_seconds(v);
    default:
      return std::nullopt;
  }
}

Result<artifacts::ReportParquetWriter> write_artifact_chunks_open(const std::filesystem::path& path,
                                                                  const columnar::SchemaPtr& schema, std::size_t rows,
                                                                  const ChunkBuilder& build) {
  // This must come before the writer is opened: the cleanup targets temporary files of this same
  // path, and the new writer works under such a name.
  remove_stale_temporaries_of(path);
  KORVANE_ASSIGN_OR_RETURN_WITH(
      auto writer,
      artifacts::write_artifact_chunks_open(path, schema, rows, artifacts::report_writer_settings().chunk_rows, build),
      [](const Error& e) { return io_error(e.to_string()); });
  return writer;
}

Status close_artifact_chunks(artifacts::ReportParquetWriter& writer) {
  auto closed = artifacts::close_artifact_writer(writer);
  if (!closed) return std::unexpected(io_error(closed.error().to_string()));
  return {};
}

Status write_artifact_chunks(const std::filesystem::path& path, const columnar::SchemaPtr& schema, std::size_t rows,
                             const ChunkBuilder& build) {
  KORVANE_ASSIGN_OR_RETURN(auto writer, write_artifact_chunks_open(path, schema, rows, build));
  return close_artifact_chunks(writer);
}

Result<std::vector<std::string>> write_artifact_group(const std::filesystem::path& output_dir,
                                                      const std::vector<ArtifactJob>& jobs) {
  // Sized up front so that each task fills only its own slot and no lock is needed. Slots of jobs
  // not due stay empty.
  std::vector<std::optional<Result<artifacts::ReportParquetWriter>>> open(jobs.size());
  tbb::task_group group;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (!jobs[k].due) continue;
    // The index is captured by value because the loop moves on while the task runs.
    group.run([&, k] {
      auto writer = jobs[k].write(artifact_file_path(output_dir, jobs[k].file_name));
      // Everything but the rename happens here, side by side: the last row
      // groups, the footer and the wait for the disk.
      if (writer) {
        if (auto finished = writer->writer().finish(); !finished) {
          // A failed finish takes the writer's place in the slot, so the loop below reports it at
          // the job's turn in the list, not when it happens.
          writer = std::unexpected(io_error(finished.error().to_string()));
        }
      }
      open[k].emplace(std::move(writer));
    });
  }
  group.wait();
  std::vector<std::string> written;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (!jobs[k].due) {
      KORVANE_RETURN_IF_ERROR(remove_stale_artifact(output_dir, jobs[k].file_name));
      continue;
    }
    // The slot is filled here: the job is due, and the wait above has let its task end.
    auto& writer = *open[k];
    KORVANE_RETURN_IF_ERROR(writer);
    KORVANE_RETURN_IF_ERROR(close_artifact_chunks(*writer));
    written.emplace_back(jobs[k].file_name);
  }
  return written;
}

}  // namespace korvane::lpr
