// Services shared by the writers and readers of the patient-register
// artifacts: where an artifact file lies, how a date-time is stored, how a
// list of rows is written in chunks, and how a file of ours is read back
// leniently (a reader of our own artifacts never fails: an unusable file
// reads as nothing and its caller turns to the next source).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/artifact_reader.h"
#include "artifacts/artifact_writer.h"
#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/schema.h"
#include "registers/calendar.h"
#include "registers/parquet_cells.h"
#include "registers/short_text.h"
#include "runtime/error.h"

namespace korvane::lpr {

inline constexpr std::string_view kUnifiedContactsFile = "lpr_unified_contacts.parquet";
inline constexpr std::string_view kUnifiedEpisodesFile = "lpr_unified_episodes.parquet";
inline constexpr std::string_view kCostPlaceholderFile = "lpr_cost_placeholder.parquet";
inline constexpr std::string_view kLpr2AdmissionIndexFile = "lpr2_admission_index.parquet";
inline constexpr std::string_view kLpr2DiagnosesFile = "lpr2_diagnoses.parquet";
inline constexpr std::string_view kLpr3DiagnosesFile = "lpr3_diagnoses.parquet";
inline constexpr std::string_view kLpr3RawContactsFile = "lpr3_raw_contacts.parquet";

// The layout path of an artifact under the stage output directory.
std::filesystem::path artifact_file_path(const std::filesystem::path& output_dir, std::string_view file_name);

// The existing file of an artifact: the layout path first, then the file
// directly in the output directory; none when neither exists.
std::optional<std::filesystem::path> locate_artifact(const std::filesystem::path& output_dir,
                                                     std::string_view file_name);

// Removes the artifact of an earlier run (layout path and flat path), so a
// run that has nothing to write for it never leaves a stale file that a
// later reader would take as current. Failing to remove an existing file is
// an I/O error.
Status remove_stale_artifact(const std::filesystem::path& output_dir, std::string_view file_name);

// Milliseconds since 1970-01-01T00:00:00 of a naive date-time.
std::int64_t timestamp_millis(const registers::DateTime& value);
// Days since 1970-01-01.
std::int32_t date32_days(const registers::Date& value);

// A date-time cell of a record batch: millisecond timestamps (whatever their
// time zone annotation; the sub-second part is dropped, toward minus
// infinity) and second timestamps; none for a missing column, a null cell,
// any other type, or a value outside the calendar's range.
std::optional<registers::DateTime> timestamp_cell(const registers::Columns& columns,
                                                  std::optional<std::size_t> position, std::int64_t row);

// Appends an optional text to a text column: its text, or a null.
inline void append_optional_text(columnar::StringBuilder& column, const registers::OptionalShortText& value) {
  if (value) {
    column.append(value->view());
  } else {
    column.append_null();
  }
}

// Builds the column arrays of rows [begin, end) in schema order.
using ChunkBuilder = artifacts::ChunkColumns;

// Writes `rows` rows in record batches of the report chunk size (no empty
// batch; no rows give a file with the schema only) under a temporary name
// and renames the file into place once complete; temporary files of the same
// artifact left by a killed run are removed first. Failures are the I/O error
// of the register input layer ("failed to read config file: {}") carrying
// the library's message; the previous file at `path` stays untouched.
Status write_artifact_chunks(const std::filesystem::path& path, const columnar::SchemaPtr& schema, std::size_t rows,
                             const ChunkBuilder& build);

// The first half of write_artifact_chunks: every batch written, the writer
// still open, so nothing is in place yet. close_artifact_chunks completes the
// file and renames it into place; dropping the writer instead leaves the
// previous file at the path untouched.
Result<artifacts::ReportParquetWriter> write_artifact_chunks_open(const std::filesystem::path& path,
                                                                  const columnar::SchemaPtr& schema, std::size_t rows,
                                                                  const ChunkBuilder& build);
Status close_artifact_chunks(artifacts::ReportParquetWriter& writer);

// One artifact of a group written together: its file name, whether this run
// has it, and how its rows are written (up to the close) at a given path.
struct ArtifactJob {
  std::string_view file_name;
  bool due = false;
  std::function<Result<artifacts::ReportParquetWriter>(const std::filesystem::path&)> write;
};

// Writes the due artifacts of `jobs` at their layout paths and removes the
// earlier run's file of those not due, as if one after another in list
// order, stopping at the first failure: the rows of all due files are built
// and encoded at once on the pool, but each file is completed and put in
// place only after every file before it in the list was, so a failure leaves
// the files after it untouched. Returns the names of the files written, in
// list order.
Result<std::vector<std::string>> write_artifact_group(const std::filesystem::path& output_dir,
                                                      const std::vector<ArtifactJob>& jobs);

using artifacts::batch_column;
using artifacts::read_artifact_batches;

// A text cell as stored (Utf8 or LargeUtf8); none for null or other types.
inline std::optional<std::string> text_cell(const registers::Columns& columns, std::optional<std::size_t> position,
                                            std::int64_t row) {
  return registers::arrow_ipc_reader::string_cell(columns, position, row);
}

}  // namespace korvane::lpr
