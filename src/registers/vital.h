// Vital-status registers: deaths (DOD), migrations (VNDS) and causes of
// death (DODSAARS, DODSAASG).
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string_view>

#include "registers/column_errors.h"
#include "registers/keep_filters.h"
#include "registers/reading_path.h"
#include "registers/record_sink.h"
#include "registers/records.h"
#include "registers/sas_values.h"
#include "registers/source_format.h"

namespace korvane::registers {

inline constexpr std::string_view kDodRegister = "DOD";
inline constexpr std::string_view kVndsRegister = "VNDS";
inline constexpr std::string_view kDodsaarsRegister = "DODSAARS";
inline constexpr std::string_view kDodsaasgRegister = "DODSAASG";

enum class VitalRegister : std::uint8_t { Dod, Vnds, Dodsaars, Dodsaasg };
std::string_view vital_register_text(VitalRegister reg);

// The positions a vital register's decoder reads. Absent columns give no value.
struct VitalColumns {
  VitalRegister reg = VitalRegister::Dod;
  std::size_t person_id = 0;
  std::optional<std::size_t> year;
  std::optional<std::int32_t> default_year;
  std::optional<std::size_t> death_date;   // DODDATO (DOD) or DODSDATO
  std::optional<std::size_t> status_date;  // STATUSDATO
  std::optional<std::size_t> age_at_death; // ALDER_HAEND
  std::optional<std::size_t> event_date, event_code, country_code;  // HAEND_DATO, INDUD_KODE, INDUD_LAND
  std::optional<std::size_t> cause_primary, cause_secondary_1, cause_secondary_2, cause_secondary_3, cause_manner;
  std::optional<std::size_t> underlying_cause, chain_1a, chain_1b, chain_1c, chain_1d, municipality;
  std::array<std::optional<std::size_t>, 8> other_causes{};  // C_DOD_21..C_DOD_28
  std::optional<std::size_t> cpr_check, cpr_type;
};

// The person identifier under PNR, PERSON_ID (required), then every other
// column under its register name.
std::expected<VitalColumns, RegisterFieldError> resolve_vital_columns(VitalRegister reg, const ColumnIndex& index,
                                                                 const std::filesystem::path& file = {});

// No record when the person identifier is missing or blank.
RowResult<std::optional<DodDeathRecord>> decode_dod_row(SasRow row, const VitalColumns& c);
RowResult<std::optional<VndsRecord>> decode_vnds_row(SasRow row, const VitalColumns& c);
RowResult<std::optional<DodsaarsRecord>> decode_dodsaars_row(SasRow row, const VitalColumns& c);
RowResult<std::optional<DodsaasgRecord>> decode_dodsaasg_row(SasRow row, const VitalColumns& c);
RowResult<std::vector<std::string>> collect_other_causes(SasRow row,
                                                         const std::array<std::optional<std::size_t>, 8>& positions);

// The person filter: none keeps all, an empty set keeps none.
bool keep_vital_person(const PersonSet* persons, std::string_view person_id);

// ---- Decoding a vital-register file -----------------------------------------------------------------
// The context's filter is the person set (none keeps all).

template <class Record>
using VitalReadContext = RegisterReadContext<UnorderedRecordSink<Record>, VitalColumns, PersonSet>;

// Row sinks of the SAS7BDAT scans: count the row, decode it (a malformed row
// is skipped under the skip budget), keep the row of a wanted person, push.
SasRowStatus decode_dod_sas_row(const VitalReadContext<DodDeathRecord>& context, SasRow row, std::uint64_t ordinal);
SasRowStatus decode_vnds_sas_row(const VitalReadContext<VndsRecord>& context, SasRow row, std::uint64_t ordinal);
SasRowStatus decode_dodsaars_sas_row(const VitalReadContext<DodsaarsRecord>& context, SasRow row,
                                     std::uint64_t ordinal);
SasRowStatus decode_dodsaasg_sas_row(const VitalReadContext<DodsaasgRecord>& context, SasRow row,
                                     std::uint64_t ordinal);

// Parquet batch decoders: every row counted, decoded, filtered and pushed.
ParquetBatchStatus decode_dod_parquet_batch(const VitalReadContext<DodDeathRecord>& context,
                                            const ParquetRegisterBatch& batch, std::uint64_t first_row);
ParquetBatchStatus decode_vnds_parquet_batch(const VitalReadContext<VndsRecord>& context,
                                             const ParquetRegisterBatch& batch, std::uint64_t first_row);
ParquetBatchStatus decode_dodsaars_parquet_batch(const VitalReadContext<DodsaarsRecord>& context,
                                                 const ParquetRegisterBatch& batch, std::uint64_t first_row);
ParquetBatchStatus decode_dodsaasg_parquet_batch(const VitalReadContext<DodsaasgRecord>& context,
                                                 const ParquetRegisterBatch& batch, std::uint64_t first_row);

}  // namespace korvane::registers
