#include "registers/vital.h"

#include "registers/row_macros.h"

namespace korvane::registers {

std::string_view vital_register_text(VitalRegister reg) {
  switch (reg) {
    case VitalRegister::Dod: return kDodRegister;
    case VitalRegister::Vnds: return kVndsRegister;
    case VitalRegister::Dodsaars: return kDodsaarsRegister;
    case VitalRegister::Dodsaasg: return kDodsaasgRegister;
  }
  return kDodRegister;
}

std::expected<VitalColumns, RegisterFieldError> resolve_vital_columns(VitalRegister reg, const ColumnIndex& index,
                                                                 const std::filesystem::path& file) {
  VitalColumns c;
  c.reg = reg;
  const auto person = index.find_first({"PNR", "PERSON_ID"});
  if (!person) return missing_column(vital_register_text(reg), "PNR / PERSON_ID");
  c.person_id = *person;
  c.year = index.find("YEAR");
  if (!c.year) c.default_year = year_from_file_name(file);
  c.cpr_check = index.find("CPRTJEK");
  c.cpr_type = index.find("CPRTYPE");
  switch (reg) {
    case VitalRegister::Dod:
      c.death_date = index.find("DODDATO");
      c.age_at_death = index.find("ALDER_HAEND");
      break;
    case VitalRegister::Vnds:
      c.event_date = index.find("HAEND_DATO");
      c.event_code = index.find("INDUD_KODE");
      c.country_code = index.find("INDUD_LAND");
      break;
    case VitalRegister::Dodsaars:
      c.death_date = index.find("DODSDATO");
      c.cause_primary = index.find("DODSAARSAG_P");
      c.cause_secondary_1 = index.find("DODSAARSAG_M1");
      c.cause_secondary_2 = index.find("DODSAARSAG_M2");
      c.cause_secondary_3 = index.find("DODSAARSAG_M3");
      c.cause_manner = index.find("DODSMAADE");
      break;
    case VitalRegister::Dodsaasg:
      for (int i = 0; i < 8; ++i) c.other_causes[i] = index.find("C_DOD_2" + std::to_string(i + 1));
      c.death_date = index.find("DODSDATO");
      c.status_date = index.find("STATUSDATO");
      c.underlying_cause = index.find("C_DOD_1");
      c.chain_1a = index.find("C_DOD_1A");
      c.chain_1b = index.find("C_DOD_1B");
      c.chain_1c = index.find("C_DOD_1C");
      c.chain_1d = index.find("C_DOD_1D");
      c.municipality = index.find("KOM");
      break;
  }
  return c;
}

bool keep_vital_person(const PersonSet* persons, std::string_view person_id) {
  if (!persons) return true;
  return !persons->empty() && persons->contains(person_id);
}

RowResult<std::vector<std::string>> collect_other_causes(SasRow row,
                                                         const std::array<std::optional<std::size_t>, 8>& positions) {
  std::vector<std::string> out;
  for (const auto& p : positions) {
    if (!p) continue;
    KORVANE_ROW_TRY(cell, row_value(row, *p));
    if (auto text = sas_value_to_string(cell)) out.push_back(std::move(*text));
  }
  return out;
}

#define KV_VITAL_PERSON(Record)                                        \
  KORVANE_ROW_TRY(person, required_text_field(row, c.person_id));      \
  if (!person) return std::optional<Record>();                         \
  Record r;                                                            \
  r.person_id = std::move(*person);                                    \
  KORVANE_ROW_TRY(cpr, required_number_field(row, c.cpr_check, c.cpr_type)); \
  r.cpr_check = std::move(cpr.first);                                  \
  r.cpr_type = std::move(cpr.second)

#define KV_FIELD(field, reader, pos) { KORVANE_ROW_TRY(v, reader(row, c.pos)); r.field = std::move(v); }

RowResult<std::optional<DodDeathRecord>> decode_dod_row(SasRow row, const VitalColumns& c) {
  KV_VITAL_PERSON(DodDeathRecord);
  KV_FIELD(death_date, required_date_field, death_date)
  KV_FIELD(age_at_death, optional_i32_field, age_at_death)
  return std::optional<DodDeathRecord>(std::move(r));
}

RowResult<std::optional<VndsRecord>> decode_vnds_row(SasRow row, const VitalColumns& c) {
  KV_VITAL_PERSON(VndsRecord);
  KV_FIELD(event_date, required_date_field, event_date)
  KV_FIELD(event_code, optional_text_field, event_code)
  KV_FIELD(country_code, optional_i32_field, country_code)
  return std::optional<VndsRecord>(std::move(r));
}

RowResult<std::optional<DodsaarsRecord>> decode_dodsaars_row(SasRow row, const VitalColumns& c) {
  KV_VITAL_PERSON(DodsaarsRecord);
  KV_FIELD(death_date, required_date_field, death_date)
  KV_FIELD(cause_primary, optional_text_field, cause_primary)
  KV_FIELD(cause_secondary_1, optional_text_field, cause_secondary_1)
  KV_FIELD(cause_secondary_2, optional_text_field, cause_secondary_2)
  KV_FIELD(cause_secondary_3, optional_text_field, cause_secondary_3)
  KV_FIELD(cause_manner, optional_text_field, cause_manner)
  return std::optional<DodsaarsRecord>(std::move(r));
}

RowResult<std::optional<DodsaasgRecord>> decode_dodsaasg_row(SasRow row, const VitalColumns& c) {
  KV_VITAL_PERSON(DodsaasgRecord);
  KV_FIELD(death_date, required_date_field, death_date)
  KV_FIELD(status_date, required_date_field, status_date)
  KV_FIELD(underlying_cause, optional_text_field, underlying_cause)
  KV_FIELD(chain_1a, optional_text_field, chain_1a)
  KV_FIELD(chain_1b, optional_text_field, chain_1b)
  KV_FIELD(chain_1c, optional_text_field, chain_1c)
  KV_FIELD(chain_1d, optional_text_field, chain_1d)
  KV_FIELD(other_causes, collect_other_causes, other_causes)
  KV_FIELD(municipality, optional_text_field, municipality)
  return std::optional<DodsaasgRecord>(std::move(r));
}

}  // namespace korvane::registers
