/*
 * Exports cause-of-death records of two register types as CSV, one row per record under a fixed
 * header. Both writers pass a row-writing callback to a shared helper that owns the file's opening
 * and closing, and each callback turns a record into an array of string views in header order.
 * Absent values become empty fields. With no records, neither header nor rows are written.
 */
#include "vital/dod_causes.h"

#include <fmt/format.h>

#include <array>

#include "columnar/csv.h"

namespace korvane::vital {
namespace {

namespace fs = std::filesystem;

// The order here must match the `fields` array in write_dodsaars_causes, because values are paired
// with columns by position alone.
constexpr std::array<std::string_view, 9> kDodsaarsHeader = {
    "person_id", "death_date", "cause_primary", "cause_secondary_1", "cause_secondary_2",
    "cause_secondary_3", "cause_manner", "cpr_check", "cpr_type"};
constexpr std::array<std::string_view, 12> dodsaasg_header() {
  return {"person_id", "death_date", "status_date", "underlying_cause", "chain_1a", "chain_1b",
          "chain_1c",  "chain_1d",   "other_causes", "municipality",    "cpr_check", "cpr_type"};
}

std::string date_text(const std::optional<Date>& d) { return d ? d->to_string() : std::string(); }
// The view points into the optional's own string, so the argument must outlive its use; a
// temporary would leave it dangling.
std::string_view text(const std::optional<std::string>& t) { return t ? std::string_view(*t) : std::string_view(); }

// Opens the export (creating its directory), writes the header before the
// first row and every row through `write_rows`, and puts the file in place.
template <class WriteRows>
VitalResult<void> write_export(const fs::path& path, WriteRows&& write_rows) {
  std::error_code ec;
  // A bare file name has an empty parent path and needs no directory. A directory that already
  // exists is not an error.
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(CohortBuilderError::io(fmt::format("{}: {}", path.parent_path().string(), ec.message())));
  KORVANE_ASSIGN_OR_RETURN_WITH(auto writer, columnar::CsvWriter::open(path), CohortBuilderError::io);
  // A failed row returns before close(), so close() is reached only once all rows are written, and
  // its own failure is reported as well.
  KORVANE_RETURN_IF_ERROR(write_rows(writer));
  KORVANE_RETURN_IF_ERROR_WITH(writer.close(), CohortBuilderError::io);
  return {};
}

}  // namespace

DodsaasgCsvRow dodsaasg_csv_row(const registers::DodsaasgRecord& r) {
  DodsaasgCsvRow row{r.person_id, r.death_date, r.status_date, r.underlying_cause, r.chain_1a, r.chain_1b,
                     r.chain_1c,  r.chain_1d,   std::nullopt,  r.municipality,     r.cpr_check, r.cpr_type};
  // Joins the list into one field: {"A", "B"} becomes "A|B". An empty list leaves the value unset,
  // which is written as an empty field.
  if (!r.other_causes.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < r.other_causes.size(); ++i) {
      if (i > 0) joined += '|';
      joined += r.other_causes[i];
    }
    row.other_causes = std::move(joined);
  }
  return row;
}

VitalResult<void> write_dodsaars_causes(const std::vector<registers::DodsaarsRecord>& records, const fs::path& path) {
  // Adds the row type to errors from writing the header or a row; errors from opening or closing
  // the file do not pass through here.
  const auto row_error = [](const Error& e) {
    return CohortBuilderError::io(fmt::format(
        "CSV write error for row type `cohort_builder_domain::dodsaars::DodsaarsRecord`: {}", e.to_string()));
  };
  return write_export(path, [&](columnar::CsvWriter& w) -> VitalResult<void> {
    bool header = false;
    for (const auto& r : records) {
      if (!header) {
        KORVANE_RETURN_IF_ERROR_WITH(w.write_record(std::span<const std::string_view>(kDodsaarsHeader)), row_error);
        header = true;
      }
      // Kept in a named local because `fields` holds only views, which must stay valid until
      // write_record has returned.
      const std::string death = date_text(r.death_date);
      const std::array<std::string_view, 9> fields = {
          r.person_id,           death,         text(r.cause_primary), text(r.cause_secondary_1),
          text(r.cause_secondary_2), text(r.cause_secondary_3), text(r.cause_manner), text(r.cpr_check),
          text(r.cpr_type)};
      KORVANE_RETURN_IF_ERROR_WITH(w.write_record(std::span<const std::string_view>(fields)), row_error);
    }
    return {};
  });
}

VitalResult<void> write_dodsaasg_causes(const std::vector<registers::DodsaasgRecord>& records, const fs::path& path) {
  static constexpr auto kHeader = dodsaasg_header();
  return write_export(path, [&](columnar::CsvWriter& w) -> VitalResult<void> {
    bool header = false;
    for (const auto& record : records) {
      if (!header) {
        KORVANE_RETURN_IF_ERROR_WITH(w.write_record(std::span<const std::string_view>(kHeader)),
                                     CohortBuilderError::io);
        header = true;
      }
      // The joined other_causes text lives in this row, not in the record, so `r` must outlive the
      // views taken from it below.
      const DodsaasgCsvRow r = dodsaasg_csv_row(record);
      const std::string death = date_text(r.death_date);
      const std::string status = date_text(r.status_date);
      // Same order as dodsaasg_header(). The array's fixed size rejects a thirteenth value at
      // compile time, but a missing one would silently become an empty last field.
      const std::array<std::string_view, 12> fields = {
          r.person_id,    death,          status,          text(r.underlying_cause),
          text(r.chain_1a), text(r.chain_1b), text(r.chain_1c), text(r.chain_1d),
          text(r.other_causes), text(r.municipality), text(r.cpr_check), text(r.cpr_type)};
      KORVANE_RETURN_IF_ERROR_WITH(w.write_record(std::span<const std::string_view>(fields)), CohortBuilderError::io);
    }
    return {};
  });
}

}  // namespace korvane::vital
