#include "registers/lpr3.h"

#include <algorithm>

#include "registers/conversions.h"
#include "registers/row_macros.h"
#include "registers/text.h"

namespace korvane::registers {
namespace {

// Checks that every name is present, in order; the first absent one is the error.
std::expected<std::vector<std::size_t>, RegisterFieldError> require_all(const ColumnIndex& index, std::string_view reg,
                                                                  std::initializer_list<std::string_view> names) {
  std::vector<std::size_t> out;
  for (auto n : names) {
    const auto p = index.find(n);
    if (!p) return missing_column(reg, std::string(n));
    out.push_back(*p);
  }
  return out;
}

}  // namespace

std::expected<Lpr3KontakterColumns, RegisterFieldError> resolve_lpr3_kontakter_columns(const ColumnIndex& index) {
  Lpr3KontakterColumns c;
  const auto contact = index.find_first({"DW_EK_KONTAKT"});
  if (!contact) return missing_column(kLpr3KontakterRegister, "DW_EK_KONTAKT");
  const auto person = index.find_first({"PNR", "CPR", "person_id"});
  if (!person) return missing_column(kLpr3KontakterRegister, "PNR/CPR");
  c.contact_id = *contact, c.person_id = *person;
  c.episode_id = index.find("DW_EK_FORLOEB");
  c.contact_type = index.find("KONTAKTTYPE");
  c.start_date = index.find("DATO_START");
  c.end_date = index.find("DATO_SLUT");
  c.start_timestamp = index.find("DATOTIDSPUNKT_START");
  c.end_timestamp = index.find("DATOTIDSPUNKT_SLUT");
  c.source_system = index.find("LPRINDBERETNINGSSYSTEM");
  c.referral_reason = index.find("HENVISNINGSAARSAG");
  c.referral_method = index.find("HENVISNINGSMAADE");
  c.contact_reason = index.find("KONTAKTAARSAG");
  c.priority = index.find("PRIORITET");
  c.unit_answering = index.find("SORENHED_ANS");
  c.unit_referring = index.find("SORENHED_HEN");
  c.unit_admitting = index.find("SORENHED_IND");
  return c;
}

std::expected<Lpr3KontaktColumns, RegisterFieldError> resolve_lpr3_kontakt_columns(const ColumnIndex& index) {
  Lpr3KontaktColumns c;
  const auto contact = index.find("DW_EK_KONTAKT");
  if (!contact) return missing_column(kLpr3KontaktRegister, "DW_EK_KONTAKT");
  c.contact_id = *contact;
  c.start_timestamp = index.find("KONT_STARTTIDSPUNKT");
  c.end_timestamp = index.find("KONT_SLUTTIDSPUNKT");
  c.reporting_system = index.find_first({"INDBERETNINGSSYSTEM", "LPRINDBERETNINGSSYSTEM"});
  return c;
}

std::expected<Lpr3DiagnosisColumns, RegisterFieldError> resolve_lpr3_diagnoser_columns(const ColumnIndex& index) {
  const auto p = require_all(index, kLpr3DiagnoserRegister,
                             {"DW_EK_KONTAKT", "DIAGNOSEKODE", "DIAGNOSETYPE", "DIAGNOSETYPE_TEKST",
                              "LPRINDBERETNINGSSYSTEM", "SENERE_AFKRAEFTET", "DIAGNOSEKODE_PARENT",
                              "DIAGNOSETYPE_PARENT"});
  if (!p) return std::unexpected(p.error());
  return Lpr3DiagnosisColumns{(*p)[0], (*p)[1], (*p)[2], (*p)[3], (*p)[4], (*p)[5], "DIAGNOSER"};
}

std::expected<Lpr3DiagnosisColumns, RegisterFieldError> resolve_lpr3_diagnose_columns(const ColumnIndex& index) {
  const auto p = require_all(index, kLpr3DiagnoseRegister,
                             {"DW_EK_KONTAKT", "DIAG_KODE", "DIAG_KODE_TYPE", "DIAG_PARENT_KODE",
                              "DIAG_PARENT_KODE_TYPE", "SENERE_AFKRAEFTET"});
  if (!p) return std::unexpected(p.error());
  // diagnosis_type takes DIAG_PARENT_KODE, diagnosis_code_type DIAG_KODE_TYPE.
  return Lpr3DiagnosisColumns{(*p)[0], (*p)[1], (*p)[3], std::nullopt, (*p)[2], (*p)[5], "DIAGNOSE"};
}

RowResult<Lpr3RawContact> decode_lpr3_kontakter_row(SasRow row, const Lpr3KontakterColumns& c) {
  Lpr3RawContact r;
  KORVANE_ROW_TRY(contact, text_at(row, c.contact_id));
  r.contact_id = text_or_empty(std::move(contact));
  KORVANE_ROW_TRY(person, text_at(row, c.person_id));
  r.person_id = text_or_empty(std::move(person));
#define KV_OPT_TEXT(field) { KORVANE_ROW_TRY(v, optional_text_field(row, c.field)); r.field = std::move(v); }
  KV_OPT_TEXT(episode_id)
  KV_OPT_TEXT(contact_type)
  { KORVANE_ROW_TRY(v, sas_date_cell(row, c.start_date)); r.start_date = v; }
  { KORVANE_ROW_TRY(v, sas_date_cell(row, c.end_date)); r.end_date = v; }
  { KORVANE_ROW_TRY(v, optional_datetime_field(row, c.start_timestamp)); r.start_timestamp = v; }
  { KORVANE_ROW_TRY(v, optional_datetime_field(row, c.end_timestamp)); r.end_timestamp = v; }
  KV_OPT_TEXT(source_system)
  KV_OPT_TEXT(referral_reason)
  KV_OPT_TEXT(referral_method)
  KV_OPT_TEXT(contact_reason)
  KV_OPT_TEXT(priority)
  KV_OPT_TEXT(unit_answering)
  KV_OPT_TEXT(unit_referring)
  KV_OPT_TEXT(unit_admitting)
#undef KV_OPT_TEXT
  return r;
}

RowResult<Lpr3KontaktRecord> decode_lpr3_kontakt_row(SasRow row, const Lpr3KontaktColumns& c) {
  Lpr3KontaktRecord r;
  KORVANE_ROW_TRY(contact, text_at(row, c.contact_id));
  r.contact_id = text_or_empty(std::move(contact));
  { KORVANE_ROW_TRY(v, optional_datetime_field(row, c.start_timestamp)); r.start_timestamp = v; }
  { KORVANE_ROW_TRY(v, optional_datetime_field(row, c.end_timestamp)); r.end_timestamp = v; }
  { KORVANE_ROW_TRY(v, optional_text_field(row, c.reporting_system)); r.reporting_system = std::move(v); }
  return r;
}

RowResult<Lpr3DiagnosisRecord> decode_lpr3_diagnosis_row(SasRow row, const Lpr3DiagnosisColumns& c) {
  Lpr3DiagnosisRecord r;
  KORVANE_ROW_TRY(contact, text_at(row, c.contact_id));
  r.contact_id = text_or_empty(std::move(contact));
  KORVANE_ROW_TRY(code, text_at(row, c.diagnosis_code));
  r.diagnosis_code = text_or_empty(std::move(code));
  KORVANE_ROW_TRY(type, text_at(row, c.diagnosis_type));
  r.diagnosis_type = std::move(type);
  if (c.diagnosis_type_text) {
    KORVANE_ROW_TRY(type_text, text_at(row, *c.diagnosis_type_text));
    r.diagnosis_type_text = std::move(type_text);
  }
  KORVANE_ROW_TRY(code_type, text_at(row, c.diagnosis_code_type));
  r.diagnosis_code_type = std::move(code_type);
  KORVANE_ROW_TRY(later, text_at(row, c.later_invalidated));
  r.later_invalidated = std::move(later);
  r.source_table = std::string(c.source_table);
  return r;
}

bool keep_lpr3_kontakt(const WantedContacts& wanted, const Lpr3KontaktRecord& record) {
  if (!wanted.ids || wanted.ids->empty()) return true;
  if (std::binary_search(wanted.ids->begin(), wanted.ids->end(), record.contact_id)) return true;
  if (wanted.unmatched) wanted.unmatched->fetch_add(1);
  return false;
}

std::optional<Date> lpr3_event_date(const Lpr3RawContact& contact) {
  if (contact.start_timestamp) return contact.start_timestamp->date;
  return contact.start_date;
}

bool keep_lpr3_contact(const EventKeepFilter* filter, const Lpr3RawContact& contact) {
  if (trim_ws(contact.contact_id).empty()) return false;
  if (!filter) return true;
  return keep_event_record(*filter, contact.person_id, lpr3_event_date(contact));
}

std::optional<DateTime> lpr3_parquet_datetime(std::string_view text) {
  if (auto dt = parse_datetime_text(text)) return dt;
  if (auto d = parse_yyyymmdd(text)) return DateTime{*d, 0};
  return std::nullopt;
}

}  // namespace korvane::registers
