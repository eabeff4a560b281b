// BEF (population register snapshots) and MFR (medical birth register):
// column maps and row decoders.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "registers/column_errors.h"
#include "registers/records.h"
#include "registers/sas_values.h"
#include "registers/source_format.h"
#include <filesystem>

namespace korvane::registers {

inline constexpr std::string_view kBefRegister = "BEF";
inline constexpr std::string_view kMfrRegister = "MFR";

// The 27 optional BEF fields after the person identifier, in record order.
enum class BefField : std::uint8_t {
  sex, age, birth_date, civil_status, municipality, region, household_size, household_children, family_size,
  family_children, household_type, family_type, family_id, fm_mark, spouse_id, cohabiting_partner_id, mother_id,
  father_id, origin_country, ie_type, citizenship, residence_from, civil_status_from, family_position, cpr_check,
  cpr_type, version
};
inline constexpr std::size_t kBefFieldCount = 27;

struct BefColumnMap {
  std::size_t person_id = 0;
  std::array<std::optional<std::size_t>, kBefFieldCount> fields{};
  std::optional<std::size_t> at(BefField f) const { return fields[static_cast<std::size_t>(f)]; }
};

// The register column of each BEF field (KOEN, ALDER, FOED_DAG, ...).
std::string_view bef_register_column(BefField field);

// Alias lists: the person identifier and, per field, the register column and
// the field's own name. Callers may pass their own lists.
struct BefAliases {
  std::vector<std::string_view> person_id{"PNR", "PERSON_ID", "CPR"};
  std::array<std::vector<std::string_view>, kBefFieldCount> fields = default_fields();
  static std::array<std::vector<std::string_view>, kBefFieldCount> default_fields();
};
std::expected<BefColumnMap, RegisterFieldError> resolve_bef_columns(const ColumnIndex& index,
                                                               const BefAliases& aliases = {});

struct MfrColumnMap {
  std::size_t person_id = 0;
  std::optional<std::size_t> mother_id, father_id, birth_date, parity, births_count, multiple_birth_number,
      multiple_birth_flag, gestational_days, gestational_weeks, gestational_days_after_weeks, birth_weight_grams,
      apgar_score_5min, maternal_age, paternal_age, source_table;
};

// The MFR map with the optional year column; without one, the year of the
// file name is the default year.
struct MfrColumns {
  MfrColumnMap map;
  std::optional<std::size_t> year;
  std::optional<std::int32_t> default_year;
};
std::expected<MfrColumns, RegisterFieldError> resolve_mfr_columns(const ColumnIndex& index,
                                                              const std::filesystem::path& file);

// The sex rule of both registers: a number is the code; a text "M"/"m" is 1,
// "F"/"f" is 2, other texts are read leniently.
std::optional<std::int32_t> sex_from_text(std::string_view text);

// Gestational age in days from days, weeks and days after weeks.
std::optional<std::int32_t> gestational_age_days(std::optional<std::int32_t> days, std::optional<std::int32_t> weeks,
                                                 std::optional<std::int32_t> days_after_weeks);

// No record when the row has no person identifier.
RowResult<std::optional<BefRecord>> decode_bef_row(SasRow row, const BefColumnMap& map);
// The same in two parts, so that a row the keep rule rejects is not decoded
// in full: the person, age and birth date, then the other fields.
RowResult<std::optional<BefRecord>> decode_bef_row_key(SasRow row, const BefColumnMap& map);
RowResult<bool> decode_bef_row_rest(SasRow row, const BefColumnMap& map, BefRecord& record);
// No record without a person identifier or a year. A text birth date is read
// as YYYYMMDD digits first, as on the Parquet path, then as a flexible date.
RowResult<std::optional<MfrRecord>> decode_mfr_row(SasRow row, const MfrColumnMap& map,
                                                   std::optional<std::size_t> year_position,
                                                   std::optional<std::int32_t> default_year);

// The year of an MFR birth-date cell (SAS form).
std::optional<std::int32_t> mfr_birth_year(const SasCell& cell);

}  // namespace korvane::registers
