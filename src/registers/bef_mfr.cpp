/*
 * Maps the columns of BEF and MFR files by alias and decodes SAS rows into records through those
 * maps. A resolver works on a file's column index and fails only when no person identifier column
 * is found; other missing columns are kept as empty positions. The row decoders then take the map
 * with each row and report three outcomes: an error, no record, or a record. BEF decoding has a
 * key step and a rest step so that a caller can apply its keep rule in between, while an MFR row
 * is decoded in one go. The sex and gestational age rules are separate functions because the
 * Parquet decoders use them too.
 */
#include "registers/bef_mfr.h"

#include <algorithm>
#include <climits>

#include "registers/conversions.h"
#include "runtime/error.h"
#include "registers/text.h"

namespace korvane::registers {
namespace {

// Indexed by the numeric value of BefField, so the order must follow the enum: KOEN at 0 is sex,
// ALDER at 1 is age. A missing entry would still compile, leaving an empty name at the end and
// shifting those after the gap.
constexpr std::array<std::string_view, kBefFieldCount> kBefColumns = {
    "KOEN",     "ALDER",    "FOED_DAG", "CIVST",   "KOM",      "REG",      "ANTPERSH", "ANTBOERNH", "ANTPERSF",
    "ANTBOERNF", "HUSTYPE", "FAMILIE_TYPE", "FAMILIE_ID", "FM_MARK", "AEGTE_ID", "SAMBO_ID", "MOR_ID", "FAR_ID",
    "OPR_LAND", "IE_TYPE",  "STATSB",   "BOP_VFRA", "CIV_VFRA", "PLADS",    "CPRTJEK",  "CPRTYPE",  "VERSION"};

// Same order as kBefColumns, since default_fields pairs the two tables by index.
constexpr std::array<std::string_view, kBefFieldCount> kBefFieldNames = {
    "sex",          "age",          "birth_date",      "civil_status", "municipality",   "region",
    "household_size", "household_children", "family_size", "family_children", "household_type", "family_type",
    "family_id",    "fm_mark",      "spouse_id",       "cohabiting_partner_id", "mother_id", "father_id",
    "origin_country", "ie_type",    "citizenship",     "residence_from", "civil_status_from", "family_position",
    "cpr_check",    "cpr_type",     "version"};

// The numeric reading comes first, so the letters M and F matter only for a cell that yields no
// number.
std::optional<std::int32_t> sex_from_cell(const SasCell& cell) {
  if (auto v = sas_value_to_i32_lenient(cell)) return v;
  const auto text = sas_value_to_string(cell);
  if (!text) return std::nullopt;
  return sex_from_text(*text);
}

}  // namespace

std::string_view bef_register_column(BefField field) { return kBefColumns[static_cast<std::size_t>(field)]; }

std::array<std::vector<std::string_view>, kBefFieldCount> BefAliases::default_fields() {
  std::array<std::vector<std::string_view>, kBefFieldCount> out;
  // The lists hold views of string literals, which outlive every BefAliases. A caller passing its
  // own lists must keep their text alive as long.
  for (std::size_t i = 0; i < kBefFieldCount; ++i) out[i] = {kBefColumns[i], kBefFieldNames[i]};
  // The fields whose register columns go by other names as well.
  out[static_cast<std::size_t>(BefField::cohabiting_partner_id)] = {"E_FAELLE_ID", "SAMBO_ID", "COHABITING_PARTNER_ID"};
  // Assignment replaces the pair set by the loop, so each list here has to repeat the register
  // column.
  out[static_cast<std::size_t>(BefField::fm_mark)] = {"FM_MARK", "FMMARK"};
  // Column and field name differ only in letter case here and for version, so one alias is listed.
  out[static_cast<std::size_t>(BefField::ie_type)] = {"IE_TYPE"};
  out[static_cast<std::size_t>(BefField::version)] = {"VERSION"};
  return out;
}

std::expected<BefColumnMap, RegisterFieldError> resolve_bef_columns(const ColumnIndex& index, const BefAliases& aliases) {
  BefColumnMap map;
  const auto person = index.find_first(aliases.person_id);
  if (!person) return missing_column(kBefRegister, join_aliases(aliases.person_id));
  map.person_id = *person;
  // An absent optional column is no failure; its position stays empty.
  for (std::size_t i = 0; i < kBefFieldCount; ++i) map.fields[i] = index.find_first(aliases.fields[i]);
  return map;
}

std::expected<MfrColumns, RegisterFieldError> resolve_mfr_columns(const ColumnIndex& index,
                                                              const std::filesystem::path& file) {
  MfrColumns out;
  // Kept in a variable so that the lookup and the error text use the same names.
  const std::vector<std::string_view> person{"PNR", "PERSON_ID", "CPR_BARN"};
  const auto p = index.find_first(person);
  if (!p) return missing_column(kMfrRegister, join_aliases(person));
  MfrColumnMap& m = out.map;
  m.person_id = *p;
  m.mother_id = index.find_first({"CPR_MODER", "MOTHER_ID"});
  m.father_id = index.find_first({"CPR_FADER", "CPR_FAR", "FATHER_ID"});
  m.birth_date = index.find_first({"FOEDSELSDATO"});
  m.parity = index.find_first({"PARITY", "PARITET", "V_PARITET"});
  m.births_count = index.find_first({"BIRTHS_COUNT", "LIVE_BIRTHS", "TIDLIGEREFOEDSLER_I_DANMARK"});
  m.multiple_birth_number = index.find_first({"BARNSNUMMER_FLERFOLDSFOEDSEL", "BARNSLEVENDENR_FLERFOLDFOEDSEL"});
  m.multiple_birth_flag = index.find_first({"MULTIPLE_BIRTH_FLAG", "FLERFOLDSFOEDSEL_BEREGNET"});
  // Days, weeks and days after weeks are mapped separately; gestational_age_days reduces them to
  // one value per row.
  m.gestational_days = index.find_first({"GESTATIONAL_AGE_DAYS", "GESTATIONSALDER_DAGE"});
  m.gestational_weeks = index.find_first({"GESTATIONAL_AGE_WEEKS", "GESTATIONSALDER_UGER"});
  m.gestational_days_after_weeks =
      index.find_first({"GESTATIONAL_AGE_DAYS_AFTER_WEEKS", "GESTATIONSALDER_DAGE_EFTER_UGER"});
  m.birth_weight_grams = index.find_first({"BIRTH_WEIGHT_GRAMS", "VAEGT_BARN"});
  m.apgar_score_5min =
      index.find_first({"APGAR_SCORE_5MIN", "APGARSCORE_EFTER5MINUTTER", "APGARSCORE", "V_APGAR5"});
  m.maternal_age = index.find_first({"MATERNAL_AGE", "ALDER_MODER"});
  m.paternal_age = index.find_first({"PATERNAL_AGE", "ALDER_FADER"});
  m.source_table = index.find_first({"SOURCE_TABLE"});
  out.year = index.find_first({"YEAR", "FOEDSELSAAR"});
  // The file name counts only when the whole column is missing. With a year column present, a row
  // whose year cell is empty must get its year from the birth date or is dropped.
  if (!out.year) out.default_year = year_from_file_name(file);
  return out;
}

std::optional<std::int32_t> sex_from_text(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.size() == 1) {
    if (t[0] == 'm' || t[0] == 'M') return 1;
    if (t[0] == 'f' || t[0] == 'F') return 2;
  }
  // Longer texts and other single characters, such as "2", are read as a number.
  return parse_lenient_i32(t);
}

std::optional<std::int32_t> gestational_age_days(std::optional<std::int32_t> days, std::optional<std::int32_t> weeks,
                                                 std::optional<std::int32_t> days_after_weeks) {
  // Zero and negative values count as missing, here and for the weeks. A positive day count wins
  // even when the weeks disagree.
  if (days && *days > 0) return days;
  if (weeks && *weeks > 0) {
    // The product is formed in 64 bits and capped, as a large week count times 7 would overflow 32
    // bits. The sum is capped again below because up to 6 days are added.
    std::int64_t total = std::min<std::int64_t>(static_cast<std::int64_t>(*weeks) * 7, INT32_MAX);
    // Days after weeks are held to 0 to 6: 39 weeks and 4 days give 273 + 4 = 277, while 40 weeks
    // and 9 days give 280 + 6 = 286.
    if (days_after_weeks) total += std::clamp(*days_after_weeks, 0, 6);
    return static_cast<std::int32_t>(std::min<std::int64_t>(total, INT32_MAX));
  }
  return std::nullopt;
}

RowResult<std::optional<BefRecord>> decode_bef_row_key(SasRow row, const BefColumnMap& map) {
  KORVANE_ASSIGN_OR_RETURN(auto person, optional_text_field(row, map.person_id));
  // A blank identifier is treated like a missing one: an empty optional, which is not an error.
  if (!person || trim_ws(*person).empty()) return std::optional<BefRecord>();
  std::optional<BefRecord> out(std::in_place);
  BefRecord& r = *out;
  r.person_id = std::string(trim_ws(*person));
  KORVANE_ASSIGN_OR_RETURN(auto age, optional_i32_field(row, map.at(BefField::age)));
  r.age = age;
  KORVANE_ASSIGN_OR_RETURN(auto birth, sas_date_cell(row, map.at(BefField::birth_date)));
  r.birth_date = birth;
  return out;
}

// Expects the record that decode_bef_row_key made from the same row, and leaves its person, age
// and birth date alone. The returned bool is always true; only the error carries information.
// After an error the record is partly filled and must be discarded.
RowResult<bool> decode_bef_row_rest(SasRow row, const BefColumnMap& map, BefRecord& r) {
  using F = BefField;
  auto text = [&](F f) { return optional_text_field(row, map.at(f)); };
  auto integer = [&](F f) { return optional_i32_field(row, map.at(f)); };
  auto date = [&](F f) { return sas_date_cell(row, map.at(f)); };
  // Sex is read from the raw cell, as it may hold a letter instead of a number.
  if (auto pos = map.at(F::sex)) {
    KORVANE_ASSIGN_OR_RETURN(auto cell, row_value(row, *pos));
    r.sex = sex_from_cell(cell);
  }
// The argument names both the BefField enumerator and the BefRecord member, so the two must be
// spelled alike. The braces give each use its own scope for v.
#define KV_TEXT(field) { KORVANE_ASSIGN_OR_RETURN(auto v, text(F::field)); r.field = std::move(v); }
#define KV_INT(field) { KORVANE_ASSIGN_OR_RETURN(auto v, integer(F::field)); r.field = v; }
#define KV_DATE(field) { KORVANE_ASSIGN_OR_RETURN(auto v, date(F::field)); r.field = v; }
  KV_TEXT(civil_status)
  KV_TEXT(municipality)
  KV_TEXT(region)
  KV_INT(household_size)
  KV_INT(household_children)
  KV_INT(family_size)
  KV_INT(family_children)
  KV_INT(household_type)
  KV_INT(family_type)
  KV_TEXT(family_id)
  KV_INT(fm_mark)
  KV_TEXT(spouse_id)
  KV_TEXT(cohabiting_partner_id)
  KV_TEXT(mother_id)
  KV_TEXT(father_id)
  KV_INT(origin_country)
  KV_INT(ie_type)
  KV_INT(citizenship)
  KV_DATE(residence_from)
  KV_DATE(civil_status_from)
  KV_INT(family_position)
  KV_TEXT(cpr_check)
  KV_TEXT(cpr_type)
  KV_INT(version)
#undef KV_TEXT
#undef KV_INT
#undef KV_DATE
  return true;
}

RowResult<std::optional<BefRecord>> decode_bef_row(SasRow row, const BefColumnMap& map) {
  KORVANE_ASSIGN_OR_RETURN(auto key, decode_bef_row_key(row, map));
  if (!key) return key;
  // Fills the record inside key in place, so returning key afterwards hands back the complete
  // record.
  KORVANE_ASSIGN_OR_RETURN(auto done, decode_bef_row_rest(row, map, *key));
  (void)done;
  return key;
}

std::optional<std::int32_t> mfr_birth_year(const SasCell& cell) {
  switch (cell.kind) {
    // Plain numbers are taken as SAS day counts from 1960-01-01, not as YYYYMMDD digits. The
    // fraction is cut off first: 21915.7 becomes day 21915, which lies in 2020.
    case SasCell::Kind::Float64: return sas_days_to_year(saturating_trunc_i64(cell.number));
    case SasCell::Kind::Int32:
    case SasCell::Kind::Int64: return sas_days_to_year(cell.integer);
    case SasCell::Kind::Date:
    case SasCell::Kind::DateTime: {
      const auto dt = cell.date_time();
      if (!dt) return std::nullopt;
      return static_cast<std::int32_t>(year_of(dt->date));
    }
    case SasCell::Kind::Text: return birth_date_text_year(cell.text);
    default: return std::nullopt;
  }
}

RowResult<std::optional<MfrRecord>> decode_mfr_row(SasRow row, const MfrColumnMap& map,
                                                   std::optional<std::size_t> year_position,
                                                   std::optional<std::int32_t> default_year) {
  KORVANE_ASSIGN_OR_RETURN(auto person, optional_text_field(row, map.person_id));
  if (!person) return std::optional<MfrRecord>();
  // The year is sought in a fixed order: year column, birth date, default year. Each later source
  // is used only when the earlier ones gave nothing.
  std::optional<std::int32_t> year;
  if (year_position) {
    KORVANE_ASSIGN_OR_RETURN(auto cell, row_value(row, *year_position));
    year = sas_value_to_i32_lenient(cell);
  }
  if (!year && map.birth_date) {
    KORVANE_ASSIGN_OR_RETURN(auto cell, row_value(row, *map.birth_date));
    year = mfr_birth_year(cell);
  }
  if (!year) year = default_year;
  // The record's year is not optional, so a row without one yields no record.
  if (!year) return std::optional<MfrRecord>();
  MfrRecord r;
  r.person_id = std::string(trim_ws(*person));
  r.year = *year;
  KORVANE_ASSIGN_OR_RETURN(auto mother, optional_text_field(row, map.mother_id));
  r.mother_id = std::move(mother);
  KORVANE_ASSIGN_OR_RETURN(auto father, optional_text_field(row, map.father_id));
  r.father_id = std::move(father);
  // Parity goes through the lenient conversion, unlike the other counts, which use
  // optional_i32_field.
  if (map.parity) {
    KORVANE_ASSIGN_OR_RETURN(auto cell, row_value(row, *map.parity));
    r.parity = sas_value_to_i32_lenient(cell);
  }
// Works only where the map position and the record member share a name, which is why gestational
// age is handled by hand.
#define KV_MFR_INT(field) { KORVANE_ASSIGN_OR_RETURN(auto v, optional_i32_field(row, map.field)); r.field = v; }
  KV_MFR_INT(births_count)
  KV_MFR_INT(multiple_birth_number)
  KV_MFR_INT(multiple_birth_flag)
  KORVANE_ASSIGN_OR_RETURN(auto gd, optional_i32_field(row, map.gestational_days));
  KORVANE_ASSIGN_OR_RETURN(auto gw, optional_i32_field(row, map.gestational_weeks));
  KORVANE_ASSIGN_OR_RETURN(auto ga, optional_i32_field(row, map.gestational_days_after_weeks));
  // Only the combined day count is stored; the three source values are not kept.
  r.gestational_age_days = gestational_age_days(gd, gw, ga);
  KV_MFR_INT(birth_weight_grams)
  KV_MFR_INT(apgar_score_5min)
  KV_MFR_INT(maternal_age)
  KV_MFR_INT(paternal_age)
#undef KV_MFR_INT
  KORVANE_ASSIGN_OR_RETURN(auto source, optional_text_field(row, map.source_table));
  r.source_table = std::move(source);
  return std::optional<MfrRecord>(std::move(r));
}

}  // namespace korvane::registers
