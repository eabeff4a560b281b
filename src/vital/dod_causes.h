// dodsaars_causes.csv and dodsaasg_causes.csv: the cause-of-death records as
// read, one line per record. Comma-separated, fields quoted only when they
// hold a comma, a quote or a line break, dates YYYY-MM-DD, absent values
// empty. The header line comes with the first record: a register without
// records gives an empty file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "registers/records.h"
#include "vital/vital_readers.h"

namespace korvane::vital {

// The DODSAASG row of the export: other_causes joined with "|", absent when
// the record has none.
struct DodsaasgCsvRow {
  std::string person_id;
  std::optional<Date> death_date;
  std::optional<Date> status_date;
  std::optional<std::string> underlying_cause;
  std::optional<std::string> chain_1a;
  std::optional<std::string> chain_1b;
  std::optional<std::string> chain_1c;
  std::optional<std::string> chain_1d;
  std::optional<std::string> other_causes;
  std::optional<std::string> municipality;
  std::optional<std::string> cpr_check;
  std::optional<std::string> cpr_type;
};
DodsaasgCsvRow dodsaasg_csv_row(const registers::DodsaasgRecord& record);

VitalResult<void> write_dodsaars_causes(const std::vector<registers::DodsaarsRecord>& records,
                                        const std::filesystem::path& path);
VitalResult<void> write_dodsaasg_causes(const std::vector<registers::DodsaasgRecord>& records,
                                        const std::filesystem::path& path);

}  // namespace korvane::vital
