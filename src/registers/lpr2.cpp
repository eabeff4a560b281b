#include "registers/lpr2.h"

#include "registers/row_macros.h"
#include "registers/text.h"

namespace korvane::registers {

std::expected<Lpr2BesColumns, RegisterFieldError> resolve_lpr2_bes_columns(const ColumnIndex& index,
                                                                      const std::filesystem::path& file) {
  Lpr2BesColumns c;
  if (!index.find_first({"PNR", "person_id", "RECNUM", "recnum"})) {
    return missing_column(kLpr2BesRegister, "PNR / person_id / RECNUM / recnum");
  }
  c.person_id = index.find_first({"PNR", "person_id"});
  const auto recnum = index.find_first({"RECNUM", "recnum"});
  if (!recnum) return missing_column(kLpr2BesRegister, "RECNUM");
  c.recnum = *recnum;
  const auto visit = index.find_first({"D_AMBDTO", "visit_date", "ambdto"});
  if (!visit) return missing_column(kLpr2BesRegister, "D_AMBDTO");
  c.visit_date = *visit;
  c.year = index.find_first({"YEAR"});
  if (!c.year) c.default_year = year_from_file_name(file);
  return c;
}

std::expected<Lpr2AdmColumns, RegisterFieldError> resolve_lpr2_adm_columns(const ColumnIndex& index) {
  Lpr2AdmColumns c;
  const auto recnum = index.find_first({"RECNUM", "recnum"});
  if (!recnum) return missing_column(kLpr2AdmRegister, "RECNUM");
  const auto in = index.find_first({"D_INDDTO", "admission_date", "inddto"});
  if (!in) return missing_column(kLpr2AdmRegister, "D_INDDTO");
  const auto out = index.find_first({"D_UDDTO", "discharge_date", "uddto"});
  if (!out) return missing_column(kLpr2AdmRegister, "D_UDDTO");
  c.recnum = *recnum, c.admission_date = *in, c.discharge_date = *out;
  return c;
}

std::expected<Lpr2AdmScanColumns, RegisterFieldError> resolve_lpr2_adm_scan_columns(const ColumnIndex& index,
                                                                               const std::filesystem::path& file) {
  Lpr2AdmScanColumns c;
  const auto person = index.find_first({"PNR", "person_id"});
  if (!person) return missing_column(kLpr2AdmRegister, "PNR / person_id");
  c.person_id = *person;
  c.year = index.find_first({"YEAR"});
  if (!c.year) c.default_year = year_from_file_name(file);
  auto map = resolve_lpr2_adm_columns(index);
  if (!map) return std::unexpected(map.error());
  c.columns = *map;
  return c;
}

std::expected<Lpr2DiagColumns, RegisterFieldError> resolve_lpr2_diag_columns(const ColumnIndex& index) {
  Lpr2DiagColumns c;
  const auto code = index.find_first({"C_DIAG"});
  if (!code) return missing_column(kLpr2DiagRegister, "C_DIAG");
  const auto type = index.find_first({"C_DIAGTYPE"});
  if (!type) return missing_column(kLpr2DiagRegister, "C_DIAGTYPE");
  c.diagnosis_code = *code, c.diagnosis_type = *type;
  c.diagnosis_subtype = index.find_first({"C_TILDIAG"});
  c.diagnosis_date = index.find_first({"D_INDDTO"});
  return c;
}

std::expected<Lpr2DiagScanColumns, RegisterFieldError> resolve_lpr2_diag_scan_columns(const ColumnIndex& index,
                                                                                 const std::filesystem::path& file) {
  Lpr2DiagScanColumns c;
  const auto recnum = index.find_first({"RECNUM", "recnum"});
  if (!recnum) return missing_column(kLpr2DiagRegister, "RECNUM / recnum");
  c.recnum = *recnum;
  c.year = index.find_first({"YEAR"});
  if (!c.year) c.default_year = year_from_file_name(file);
  auto map = resolve_lpr2_diag_columns(index);
  if (!map) return std::unexpected(map.error());
  c.columns = *map;
  return c;
}

std::expected<Lpr2DiagRecnumColumns, RegisterFieldError> resolve_lpr2_diag_recnum_columns(const ColumnIndex& index,
                                                                                     const std::filesystem::path& file) {
  Lpr2DiagRecnumColumns c;
  const auto recnum = index.find_first({"RECNUM", "recnum"});
  if (!recnum) return missing_column(kLpr2DiagRegister, "RECNUM / recnum");
  c.recnum = *recnum;
  c.year = index.find_first({"YEAR"});
  if (!c.year) c.default_year = year_from_file_name(file);
  return c;
}

RowResult<Lpr2VisitRecord> decode_lpr2_bes_row(SasRow row, const Lpr2BesColumns& c) {
  Lpr2VisitRecord r;
  if (c.person_id) {
    KORVANE_ROW_TRY(person, text_at(row, *c.person_id));
    r.person_id = std::move(person);
  }
  KORVANE_ROW_TRY(recnum, text_at(row, c.recnum));
  r.recnum = text_or_empty(std::move(recnum));
  KORVANE_ROW_TRY(visit, row_value(row, c.visit_date));
  r.visit_date = sas_date_value(visit);
  return r;
}

RowResult<Lpr2AdmissionIndexEntry> decode_lpr2_adm_row(SasRow row, const Lpr2AdmScanColumns& c) {
  Lpr2AdmissionIndexEntry r;
  KORVANE_ROW_TRY(person, text_at(row, c.person_id));
  r.person_id = text_or_empty(std::move(person));
  KORVANE_ROW_TRY(recnum, text_at(row, c.columns.recnum));
  r.recnum = text_or_empty(std::move(recnum));
  KORVANE_ROW_TRY(in, sas_date_cell(row, c.columns.admission_date));
  r.admission_date = in;
  KORVANE_ROW_TRY(out, sas_date_cell(row, c.columns.discharge_date));
  r.discharge_date = out;
  return r;
}

RowResult<Lpr2DiagnosisRecord> decode_lpr2_diag_row(SasRow row, const Lpr2DiagScanColumns& c) {
  Lpr2DiagnosisRecord r;
  KORVANE_ROW_TRY(recnum, text_at(row, c.recnum));
  r.recnum = text_or_empty(std::move(recnum));
  KORVANE_ROW_TRY(code, text_at(row, c.columns.diagnosis_code));
  r.diagnosis_code = text_or_empty(std::move(code));
  KORVANE_ROW_TRY(type, text_at(row, c.columns.diagnosis_type));
  r.diagnosis_type = std::move(type);
  if (c.columns.diagnosis_subtype) {
    KORVANE_ROW_TRY(sub, text_at(row, *c.columns.diagnosis_subtype));
    r.diagnosis_subtype = std::move(sub);
  }
  if (c.columns.diagnosis_date) {
    KORVANE_ROW_TRY(date, row_value(row, *c.columns.diagnosis_date));
    r.diagnosis_date = sas_date_value(date);
  }
  return r;
}

RowResult<std::string> decode_lpr2_diag_recnum_row(SasRow row, const Lpr2DiagRecnumColumns& c) {
  KORVANE_ROW_TRY(recnum, text_at(row, c.recnum));
  return text_or_empty(std::move(recnum));
}

bool keep_lpr2_visit(const EventKeepFilter* filter, const Lpr2VisitRecord& record) {
  if (!filter) return true;
  if (record.person_id) return keep_event_record(*filter, *record.person_id, record.visit_date);
  return keep_event_year(*filter, record.visit_date);
}

bool keep_lpr2_admission(const EventKeepFilter* filter, const Lpr2AdmissionIndexEntry& record) {
  if (!filter) return true;
  return keep_event_record(*filter, record.person_id,
                           record.admission_date ? record.admission_date : record.discharge_date);
}

bool keep_lpr2_diagnosis_sas(const RecnumSet* admitted, const Lpr2DiagnosisRecord& record) {
  if (!admitted || record.recnum.empty()) return true;
  return admitted->contains(record.recnum);
}

bool keep_lpr2_diagnosis_parquet(const RecnumSet* admitted, const Lpr2DiagnosisRecord& record) {
  if (trim_ws(record.recnum).empty() || trim_ws(record.diagnosis_code).empty()) return false;
  return !admitted || admitted->contains(record.recnum);
}

}  // namespace korvane::registers
