/*
 * Turns LPR2 visit, admission and diagnosis files, in SAS7BDAT or Parquet form, into record
 * vectors. A reader first resolves column names to positions, then decodes rows through a context
 * holding those positions, the filter and, for Parquet, the sink. Filters act as early as
 * possible: on SAS input a skip predicate on the source comes first, then a check on borrowed cell
 * text, then a keep check on the decoded record, and these stages have to agree with each other.
 * Diagnosis rows may instead be matched through a shared Lpr2DiagnosisJoin, which also counts
 * them, so a row must reach its counters exactly once whichever stage drops it.
 */
#include "registers/lpr2.h"

#include <algorithm>

#include "registers/parquet_cells.h"
#include "registers/parquet_readers.h"
#include "registers/register_readers.h"
#include "runtime/error.h"
#include "registers/text.h"
#include "runtime/saturating.h"

namespace korvane::registers {

// The person column is optional and stays unset when absent, which later makes keep_lpr2_visit
// judge such visits on their date alone. RECNUM and the visit date are required.
std::expected<Lpr2BesColumns, RegisterFieldError> resolve_lpr2_bes_columns(const ColumnIndex& index,
                                                                      const std::filesystem::path& file) {
  Lpr2BesColumns c;
  // This first test only selects the error text. A file with neither a person nor a RECNUM column
  // fails here with all the accepted names; a file with PNR but no RECNUM passes it and fails at
  // the RECNUM lookup below.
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
  // The file name is consulted only when there is no YEAR column, so at most one of `year` and
  // `default_year` is set here.
  if (!c.year) c.default_year = year_from_file_name(file);
  return c;
}

// Both date columns must exist even though a single cell may be empty: keep_lpr2_admission falls
// back from the admission date to the discharge date row by row. The three positions are assigned
// together once all are known.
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

// Adds the person and the year to the map of resolve_lpr2_adm_columns. The person is looked up
// first, so a file lacking both PNR and RECNUM is reported as lacking the person.
std::expected<Lpr2AdmScanColumns, RegisterFieldError> resolve_lpr2_adm_scan_columns(const ColumnIndex& index,
                                                                               const std::filesystem::path& file) {
  Lpr2AdmScanColumns c;
  const auto person = index.find_first({"PNR", "person_id"});
  if (!person) return missing_column(kLpr2AdmRegister, "PNR / person_id");
  c.person_id = *person;
  c.year = index.find_first({"YEAR"});
  if (!c.year) c.default_year = year_from_file_name(file);
  auto map = resolve_lpr2_adm_columns(index);
  KORVANE_RETURN_IF_ERROR(map);
  c.columns = *map;
  return c;
}

// Covers the descriptive columns only; RECNUM is resolved by resolve_lpr2_diag_scan_columns.
// C_TILDIAG and D_INDDTO may be absent, in which case the matching record fields stay unset.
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

// RECNUM links a diagnosis to its admission, as these rows carry no person column in the map, so
// it is required and checked before the descriptive columns.
std::expected<Lpr2DiagScanColumns, RegisterFieldError> resolve_lpr2_diag_scan_columns(const ColumnIndex& index,
                                                                                 const std::filesystem::path& file) {
  Lpr2DiagScanColumns c;
  const auto recnum = index.find_first({"RECNUM", "recnum"});
  if (!recnum) return missing_column(kLpr2DiagRegister, "RECNUM / recnum");
  c.recnum = *recnum;
  c.year = index.find_first({"YEAR"});
  if (!c.year) c.default_year = year_from_file_name(file);
  auto map = resolve_lpr2_diag_columns(index);
  KORVANE_RETURN_IF_ERROR(map);
  c.columns = *map;
  return c;
}

// Asks for nothing but RECNUM, so a diagnosis file without C_DIAG or C_DIAGTYPE still resolves
// here while resolve_lpr2_diag_scan_columns would reject it.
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

// Cells are read one at a time and the first one that fails ends the decode with its error. A
// missing person column leaves `person_id` unset rather than empty, a difference keep_lpr2_visit
// relies on.
RowResult<Lpr2VisitRecord> decode_lpr2_bes_row(SasRow row, const Lpr2BesColumns& c) {
  Lpr2VisitRecord r;
  if (c.person_id) {
    KORVANE_ASSIGN_OR_RETURN(auto person, text_at(row, *c.person_id));
    r.person_id = std::move(person);
  }
  KORVANE_ASSIGN_OR_RETURN(auto recnum, text_at(row, c.recnum));
  r.recnum = text_or_empty(std::move(recnum));
  KORVANE_ASSIGN_OR_RETURN(auto visit, row_value(row, c.visit_date));
  r.visit_date = sas_date_value(visit);
  return r;
}

// Must name each cell decode_lpr2_adm_row reads, because read_lpr2_admissions_sas restricts the
// source to this list. A column added to that decode has to be added here as well.
std::vector<std::size_t> lpr2_adm_row_positions(const Lpr2AdmScanColumns& c) {
  return {c.person_id, c.columns.recnum, c.columns.admission_date, c.columns.discharge_date};
}

// An absent person or RECNUM becomes an empty string, so a decoded admission carries a person text
// in every case and has no counterpart to the visit without a person.
RowResult<Lpr2AdmissionIndexEntry> decode_lpr2_adm_row(SasRow row, const Lpr2AdmScanColumns& c) {
  Lpr2AdmissionIndexEntry r;
  KORVANE_ASSIGN_OR_RETURN(auto person, text_at(row, c.person_id));
  r.person_id = text_or_empty(std::move(person));
  KORVANE_ASSIGN_OR_RETURN(auto recnum, text_at(row, c.columns.recnum));
  r.recnum = text_or_empty(std::move(recnum));
  KORVANE_ASSIGN_OR_RETURN(auto in, sas_date_cell(row, c.columns.admission_date));
  r.admission_date = in;
  KORVANE_ASSIGN_OR_RETURN(auto out, sas_date_cell(row, c.columns.discharge_date));
  r.discharge_date = out;
  return r;
}

// An absent RECNUM or code becomes empty text, which the keep rules test for. Type, subtype and
// date stay optional, so a consumer can tell a missing value from a present one.
RowResult<Lpr2DiagnosisRecord> decode_lpr2_diag_row(SasRow row, const Lpr2DiagScanColumns& c) {
  Lpr2DiagnosisRecord r;
  KORVANE_ASSIGN_OR_RETURN(auto recnum, text_at(row, c.recnum));
  r.recnum = text_or_empty(std::move(recnum));
  KORVANE_ASSIGN_OR_RETURN(auto code, text_at(row, c.columns.diagnosis_code));
  r.diagnosis_code = text_or_empty(std::move(code));
  KORVANE_ASSIGN_OR_RETURN(auto type, text_at(row, c.columns.diagnosis_type));
  r.diagnosis_type = std::move(type);
  if (c.columns.diagnosis_subtype) {
    KORVANE_ASSIGN_OR_RETURN(auto sub, text_at(row, *c.columns.diagnosis_subtype));
    r.diagnosis_subtype = std::move(sub);
  }
  if (c.columns.diagnosis_date) {
    KORVANE_ASSIGN_OR_RETURN(auto date, row_value(row, *c.columns.diagnosis_date));
    r.diagnosis_date = sas_date_value(date);
  }
  return r;
}

// A row with a blank RECNUM yields an empty string instead of being dropped, and repeated numbers
// are not merged here.
RowResult<std::string> decode_lpr2_diag_recnum_row(SasRow row, const Lpr2DiagRecnumColumns& c) {
  KORVANE_ASSIGN_OR_RETURN(auto recnum, text_at(row, c.recnum));
  return text_or_empty(std::move(recnum));
}

// Without a filter everything is kept. The branch depends on whether `person_id` is set, not on
// its text: set means person and date are judged together, unset means the year of the visit date
// decides alone.
bool keep_lpr2_visit(const EventKeepFilter* filter, const Lpr2VisitRecord& record) {
  if (!filter) return true;
  if (record.person_id) return keep_event_record(*filter, *record.person_id, record.visit_date);
  return keep_event_year(*filter, record.visit_date);
}

// The discharge date stands in when the admission date is missing: an entry with no admission date
// and a discharge on 2 May 2003 is judged on 2 May 2003. decode_lpr2_adm_sas_row repeats this
// choice before decoding, so a change here belongs there too.
bool keep_lpr2_admission(const EventKeepFilter* filter, const Lpr2AdmissionIndexEntry& record) {
  if (!filter) return true;
  return keep_event_record(*filter, record.person_id,
                           record.admission_date ? record.admission_date : record.discharge_date);
}

// Keeps a pointer to `admitted`, so the index must outlive the join and keep its size: the ids
// found in it are used as positions in `seen_`. There is one flag per entry, and an empty index
// still gets an array of one.
Lpr2DiagnosisJoin::Lpr2DiagnosisJoin(const TextIndex& admitted)
    : admitted_(&admitted),
      ordered_(admitted),
      maybe_admitted_(admitted),
      seen_(new std::atomic<std::uint8_t>[admitted.size() == 0 ? 1 : admitted.size()]) {
  // Relaxed order is enough because no other thread can hold the join while it is being
  // constructed.
  for (std::size_t i = 0; i < admitted.size(); ++i) seen_[i].store(0, std::memory_order_relaxed);
}

// Call once per row, since each call adds to the row count whether or not the RECNUM is found. The
// tallies go into the slot counts_.local() returns, and rows() and unmatched() add the slots up. A
// match also marks its admission as seen; two threads marking the same one both store 1, so the
// order between them does not matter.
bool Lpr2DiagnosisJoin::count(std::string_view recnum) {
  Counts& c = counts_.local();
  ++c.rows;
  const std::uint32_t id = find(recnum, c.counting);
  if (id == TextIndex::kAbsent) {
    ++c.unmatched;
    return false;
  }
  // Read first: the flag's cache line stays shared until the one write.
  if (seen_[id].load(std::memory_order_relaxed) == 0) seen_[id].store(1, std::memory_order_relaxed);
  return true;
}

// Returns true exactly when it has counted the row, which then must not reach count(). On false
// nothing is tallied and the later decode counts the row. With rows A (admitted), X (not admitted)
// and a blank, X is counted here and the other two by count(), giving rows 3 and, if the index
// holds no blank text, unmatched 2.
bool Lpr2DiagnosisJoin::count_if_surely_unmatched(std::string_view recnum) {
  // A blank RECNUM is left for the decode, because the SAS keep rule retains such rows although
  // they match no admission.
  if (recnum.empty()) return false;
  Counts& c = counts_.local();
  // The lookup uses `before_decoding` where count() uses `counting`, so the two stages keep
  // separate lookup state within one slot.
  if (find(recnum, c.before_decoding) != TextIndex::kAbsent) return false;
  ++c.rows;
  ++c.unmatched;
  return true;
}

// Sums the slots at the moment of the call, so ask after reading has finished; rows counted later
// are missing from the result.
std::uint64_t Lpr2DiagnosisJoin::rows() const {
  std::uint64_t n = 0;
  counts_.for_each([&](const Counts& c) { n = add_saturating(n, c.rows); });
  return n;
}

// Includes rows with a blank RECNUM that count() found no match for, even when the SAS path keeps
// them. It is therefore not the number of rows dropped.
std::uint64_t Lpr2DiagnosisJoin::unmatched() const {
  std::uint64_t n = 0;
  counts_.for_each([&](const Counts& c) { n = add_saturating(n, c.unmatched); });
  return n;
}

// Counts the admissions whose flag is still 0: of three admitted with ids 0 and 2 seen, the answer
// is 1. Parquet rows with a blank code are dropped before count(), so an admission having only
// such rows is included. Meaningful once all diagnosis rows have been read.
std::uint64_t Lpr2DiagnosisJoin::admitted_without_rows() const {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < admitted_->size(); ++i) {
    if (seen_[i].load(std::memory_order_relaxed) == 0) ++n;
  }
  return n;
}

namespace {

// The keep rules of the two formats, the RECNUM looked up once.
bool keep_diagnosis(const Lpr2DiagnosisFilter* filter, const Lpr2DiagnosisRecord& record, bool parquet) {
  // A join takes precedence over the plain `admitted` set, which is then ignored.
  if (filter && filter->join) {
    // A Parquet row with a blank RECNUM or code is no diagnosis row at all:
    // dropped before the join counts it.
    if (parquet && (trim_ws(record.recnum).empty() || trim_ws(record.diagnosis_code).empty())) return false;
    // Counted before the decision, so a SAS row with a blank RECNUM enters the tallies and is
    // still kept by the next line. Callers that have already counted the row must not come through
    // here.
    const bool admitted = filter->join->count(record.recnum);
    return admitted || (!parquet && record.recnum.empty());
  }
  // No filter and a filter with a null set mean the same to both rules below: no restriction by
  // admission.
  const RecnumSet* admitted = filter ? filter->admitted : nullptr;
  return parquet ? keep_lpr2_diagnosis_parquet(admitted, record) : keep_lpr2_diagnosis_sas(admitted, record);
}

}  // namespace

// A blank RECNUM is kept even with a set given, so the set excludes only rows that name an
// admission outside it.
bool keep_lpr2_diagnosis_sas(const RecnumSet* admitted, const Lpr2DiagnosisRecord& record) {
  if (!admitted || record.recnum.empty()) return true;
  return admitted->contains(record.recnum);
}

// The blank test comes before the set test, so a row without a RECNUM or code is dropped even when
// `admitted` is null. The SAS rule keeps both kinds of row in that case.
bool keep_lpr2_diagnosis_parquet(const RecnumSet* admitted, const Lpr2DiagnosisRecord& record) {
  if (trim_ws(record.recnum).empty() || trim_ws(record.diagnosis_code).empty()) return false;
  return !admitted || admitted->contains(record.recnum);
}

// ---- Reading LPR2 files ------------------------------------------------------------------------------

using namespace reading;

namespace {

// The person of a row as its decoding reads it, for the keep check made
// before the decode: a text borrowed from the row (trimmed), or the text of a
// number, held in `number`; none for a cell of any other kind.
std::optional<std::string_view> person_key(const SasCell& cell, std::string& number) {
  if (auto text = sas_text_view(cell)) return text;
  auto made = sas_value_to_string(cell);
  if (!made) return std::nullopt;
  // The view returned next points into `number`, so the caller has to keep that string alive and
  // unchanged for as long as it uses the view.
  number = std::move(*made);
  return std::string_view(number);
}

}  // namespace

SasRowStatus decode_lpr2_bes_sas_row(const Lpr2BesReadContext& context, SasRow row, std::uint64_t ordinal) {
  // A visit of a named person outside the cohort is not decoded further
  // (a visit without a person is kept or dropped on its date alone).
  // A named visit whose date the filter drops is not decoded further either:
  // the decode would copy the person the view shows and read the same date.
  const Lpr2BesColumns& c = context.columns;
  // Guards the direct cell access below. With positions 0, 3 and 5 the row needs at least 6 cells;
  // a shorter one goes to the full decode, which reports the error.
  if (context.filter && c.person_id && std::max({*c.person_id, c.recnum, c.visit_date}) < row.size()) {
    std::string number;
    const auto person = person_key(row[*c.person_id], number);
    // A blank person falls through to the full decode, where the rule for visits without a person
    // can apply.
    if (person && !person->empty()) {
      // An empty status passes the row over without a record.
      if (!keep_event_record(*context.filter, *person, sas_date_value(row[c.visit_date]))) return {};
      // Kept on the same person and date as the decoded visit would be.
      return lpr_sas_row(context, row, ordinal, decode_lpr2_bes_row, [](const Lpr2VisitRecord&) { return true; });
    }
  }
  // Reached without a filter, without a person column, with a blank or unreadable person, or with
  // a row too short; here the keep rule has to run on the decoded record.
  return lpr_sas_row(context, row, ordinal, decode_lpr2_bes_row,
                     [&](const Lpr2VisitRecord& r) { return keep_lpr2_visit(context.filter, r); });
}

SasRowStatus decode_lpr2_adm_sas_row(const Lpr2AdmReadContext& context, SasRow row, std::uint64_t ordinal) {
  // The person and the date first: an admission the filter drops on them is
  // not decoded further (the decode would copy the person the view shows and
  // read the same dates), unless the row is too short for the column map,
  // whose error the full decode reports.
  const Lpr2AdmScanColumns& c = context.columns;
  if (context.filter &&
      std::max({c.person_id, c.columns.recnum, c.columns.admission_date, c.columns.discharge_date}) < row.size()) {
    std::string number;
    const auto person = person_key(row[c.person_id], number);
    // A blank person is judged here too, in contrast to visits, because the decoded admission
    // would hand the same empty text to keep_event_record.
    if (person) {
      // The same fallback as keep_lpr2_admission, made on the raw cells. If the two differed, a
      // row could be dropped here that the decoded record would have kept.
      const std::optional<Date> admitted = sas_date_value(row[c.columns.admission_date]);
      const std::optional<Date> date = admitted ? admitted : sas_date_value(row[c.columns.discharge_date]);
      if (!keep_event_record(*context.filter, *person, date)) return {};
      // Kept on the same person and date as the decoded admission would be.
      return lpr_sas_row(context, row, ordinal, decode_lpr2_adm_row,
                         [](const Lpr2AdmissionIndexEntry&) { return true; });
    }
  }
  return lpr_sas_row(context, row, ordinal, decode_lpr2_adm_row,
                     [&](const Lpr2AdmissionIndexEntry& r) { return keep_lpr2_admission(context.filter, r); });
}

// Forwards unchanged, so rows read for an index follow the same keep rule and report the same
// errors as decode_lpr2_adm_sas_row.
SasRowStatus decode_lpr2_adm_index_sas_row(const Lpr2AdmReadContext& context, SasRow row, std::uint64_t ordinal) {
  return decode_lpr2_adm_sas_row(context, row, ordinal);
}

namespace {

// True when every column the diagnosis decode reads lies within a row of
// `row_size` cells.
bool diag_row_positions_fit(const Lpr2DiagScanColumns& c, std::size_t row_size) {
  // An absent optional column counts as position 0, which cannot raise the maximum. With RECNUM at
  // 2, code at 4, type at 5, no subtype and the date at 7, `last` is 7 and a row needs 8 cells.
  const std::size_t last = std::max({c.recnum, c.columns.diagnosis_code, c.columns.diagnosis_type,
                                     c.columns.diagnosis_subtype.value_or(0), c.columns.diagnosis_date.value_or(0)});
  return last < row_size;
}

// The RECNUM of a diagnosis row as the full decode reads it (trimmed, blank
// and non-text cells empty), without copying it; none when the cell holds a
// number (converted to text by the full decode) or a column the full decode
// reads lies beyond the row (the full decode reports it).
std::optional<std::string_view> diag_recnum_view(SasRow row, const Lpr2DiagScanColumns& c) {
  if (!diag_row_positions_fit(c, row.size())) return std::nullopt;
  return sas_text_view(row[c.recnum]);
}

}  // namespace

// The join counts a row in one of two places: directly on the borrowed RECNUM, or inside
// keep_diagnosis after a full decode. Each path returns by itself, which keeps a row from being
// counted twice.
SasRowStatus decode_lpr2_diag_sas_row(const Lpr2DiagReadContext& context, SasRow row, std::uint64_t ordinal) {
  Lpr2DiagnosisJoin* join = context.filter ? context.filter->join : nullptr;
  if (join) {
    // Most rows belong to admissions outside the cohort: their RECNUM is
    // looked up before anything else of the row is copied.
    if (const auto recnum = diag_recnum_view(row, context.columns)) {
      const bool admitted = join->count(*recnum);
      // A blank RECNUM has been counted as unmatched but goes on to be decoded and kept, the same
      // outcome keep_diagnosis gives for SAS rows.
      if (!admitted && !recnum->empty()) return {};
      // The keep check has to accept everything here: calling keep_diagnosis would count the row a
      // second time.
      return lpr_sas_row(context, row, ordinal, decode_lpr2_diag_row, [](const Lpr2DiagnosisRecord&) { return true; });
    }
  }
  // Handles reads without a join, and with one the rows whose RECNUM is a number or that are too
  // short. A row that fails to decode is reported rather than matched.
  return lpr_sas_row(context, row, ordinal, decode_lpr2_diag_row,
                     [&](const Lpr2DiagnosisRecord& r) { return keep_diagnosis(context.filter, r, false); });
}

// No filter applies, so each row that decodes yields one string, possibly empty.
SasRowStatus decode_lpr2_diag_recnum_sas_row(const Lpr2DiagRecnumReadContext& context, SasRow row,
                                             std::uint64_t ordinal) {
  return lpr_sas_row(context, row, ordinal, decode_lpr2_diag_recnum_row, [](const std::string&) { return true; });
}

// The RECNUM position is a separate argument because Lpr2DiagColumns does not hold it. No keep
// rule is applied here; callers decide before or after the call.
Lpr2DiagnosisRecord decode_lpr2_diag_parquet_row(const Columns& c, std::int64_t row, const Lpr2DiagColumns& d,
                                                 std::size_t recnum_position) {
  Lpr2DiagnosisRecord r;
  r.recnum = text_or_empty(text_value(c, recnum_position, row));
  // Codes are trimmed as the SAS7BDAT cells are, so a padded code reads the
  // same from either format.
  r.diagnosis_code = std::string(trim_ws(text_or_empty(text_value(c, d.diagnosis_code, row))));
  r.diagnosis_type = text_value(c, d.diagnosis_type, row);
  r.diagnosis_subtype = text_value(c, d.diagnosis_subtype, row);
  r.diagnosis_date = date_value(c, d.diagnosis_date, row);
  return r;
}

// Each row is tested on its person before any strings are built, then on person and date together
// once decoded.
ParquetBatchStatus decode_lpr2_bes_parquet_batch(const Lpr2BesReadContext& context, const ParquetRegisterBatch& batch,
                                                 std::uint64_t first_row) {
  const Lpr2BesColumns& cols = context.columns;
  return lpr_parquet_batch(context, batch, first_row,
                           [&](const Columns& c, std::int64_t row) -> std::optional<Lpr2VisitRecord> {
                             // Drops on the person alone and only when the text can be borrowed
                             // and is not blank. Other rows go on, and keep_lpr2_visit below
                             // settles them.
                             if (context.filter) {
                               const auto person = borrowed_text(c, cols.person_id, row);
                               const std::string_view trimmed = person ? trim_ws(*person) : std::string_view();
                               if (!trimmed.empty() && !keep_event_person(*context.filter, trimmed)) {
                                 return std::nullopt;
                               }
                             }
                             Lpr2VisitRecord r;
                             r.person_id = identifier_value(c, cols.person_id, row);
                             r.recnum = text_or_empty(text_value(c, cols.recnum, row));
                             r.visit_date = date_value(c, cols.visit_date, row);
                             // Still needed after the early test, which has not looked at the date
                             // and has let through rows with no borrowed person.
                             if (!keep_lpr2_visit(context.filter, r)) return std::nullopt;
                             return r;
                           });
}

// The order of tests goes from cheap to costly: borrowed person, then RECNUM, then the dates and
// the full keep rule.
ParquetBatchStatus decode_lpr2_adm_parquet_batch(const Lpr2AdmReadContext& context, const ParquetRegisterBatch& batch,
                                                 std::uint64_t first_row) {
  const Lpr2AdmScanColumns& cols = context.columns;
  return lpr_parquet_batch(context, batch, first_row,
                           [&](const Columns& c, std::int64_t row) -> std::optional<Lpr2AdmissionIndexEntry> {
                             if (context.filter) {
                               const auto person = borrowed_text(c, cols.person_id, row);
                               // A blank person is put to the filter as well, as in
                               // decode_lpr2_adm_sas_row; visits exempt it.
                               if (person && !keep_event_person(*context.filter, trim_ws(*person))) {
                                 return std::nullopt;
                               }
                             }
                             Lpr2AdmissionIndexEntry r;
                             r.person_id = text_or_empty(identifier_value(c, cols.person_id, row));
                             r.recnum = text_or_empty(text_value(c, cols.columns.recnum, row));
                             // An admission without a RECNUM could not be joined to any diagnosis,
                             // so it is dropped before its dates are read. This holds without a
                             // filter too; decode_lpr2_adm_row makes no such test.
                             if (trim_ws(r.recnum).empty()) return std::nullopt;
                             r.admission_date = date_value(c, cols.columns.admission_date, row);
                             r.discharge_date = date_value(c, cols.columns.discharge_date, row);
                             if (!keep_lpr2_admission(context.filter, r)) return std::nullopt;
                             return r;
                           });
}

ParquetBatchStatus decode_lpr2_diag_parquet_batch(const Lpr2DiagReadContext& context,
                                                  const ParquetRegisterBatch& batch, std::uint64_t first_row) {
  const Lpr2DiagScanColumns& cols = context.columns;
  Lpr2DiagnosisJoin* join = context.filter ? context.filter->join : nullptr;
  return lpr_parquet_batch(context, batch, first_row,
                           [&](const Columns& c, std::int64_t row) -> std::optional<Lpr2DiagnosisRecord> {
                             if (join) {
                               // As the SAS7BDAT rows: the RECNUM and code decide
                               // first, the rest is copied for a kept row only.
                               const auto recnum = borrowed_text(c, cols.recnum, row);
                               const auto code = borrowed_text(c, cols.columns.diagnosis_code, row);
                               // Both texts must be borrowable to decide early. Otherwise the row
                               // is decoded in full below, and keep_diagnosis makes the same blank
                               // tests and the one count.
                               if (recnum && code) {
                                 // Has to precede count(): a blank row is no diagnosis row in
                                 // Parquet and must not appear in the join's tallies.
                                 if (trim_ws(*recnum).empty() || trim_ws(*code).empty()) return std::nullopt;
                                 if (!join->count(*recnum)) return std::nullopt;
                                 // Returned directly, since passing through keep_diagnosis would
                                 // count the row again.
                                 return decode_lpr2_diag_parquet_row(c, row, cols.columns, cols.recnum);
                               }
                             }
                             // Reached without a join, or with a RECNUM or code that could not be
                             // borrowed; nothing has been counted at this point.
                             Lpr2DiagnosisRecord r = decode_lpr2_diag_parquet_row(c, row, cols.columns, cols.recnum);
                             if (!keep_diagnosis(context.filter, r, true)) return std::nullopt;
                             return r;
                           });
}

// Yields a string for each row it is given, empty for a missing RECNUM, in line with
// decode_lpr2_diag_recnum_row.
ParquetBatchStatus decode_lpr2_diag_recnum_parquet_batch(const Lpr2DiagRecnumReadContext& context,
                                                         const ParquetRegisterBatch& batch, std::uint64_t first_row) {
  const Lpr2DiagRecnumColumns& cols = context.columns;
  return lpr_parquet_batch(context, batch, first_row, [&](const Columns& c, std::int64_t row) -> std::optional<std::string> {
    return text_or_empty(text_value(c, cols.recnum, row));
  });
}

// ---- Readers ---------------------------------------------------------------------------------------

RegisterResult<std::vector<Lpr2VisitRecord>> read_lpr2_visits_sas(SasSource& source, const std::filesystem::path& path,
                                                                  const EventKeepFilter* filter) {
  auto columns = resolve_lpr2_bes_columns(ColumnIndex::build(source.column_names()), path);
  // The visits of named persons outside the cohort are passed over undecoded,
  // as decode_lpr2_bes_sas_row would drop them.
  if (columns && filter && columns->person_id &&
      std::max({*columns->person_id, columns->recnum, columns->visit_date}) < source.column_names().size()) {
    skip_rows_by_key_text(source, *columns->person_id, [filter](std::string_view text) {
      const std::string_view person = trim_ws(text);
      // A blank person is not skipped, because such a visit may still be kept on its date. The
      // test looks at the person only, so a visit passing it can yet be dropped on its date in
      // decode_lpr2_bes_sas_row.
      return !person.empty() && !keep_event_person(*filter, person);
    });
  }
  // `columns` may hold an error at this point; it is handed on as it is, after the setup above was
  // bypassed.
  return read_lpr_sas<Lpr2VisitRecord>(kLpr2BesRegister, source, columns, filter, decode_lpr2_bes_sas_row);
}

RegisterResult<std::vector<Lpr2AdmissionIndexEntry>> read_lpr2_admissions_sas(SasSource& source,
                                                                              const std::filesystem::path& path,
                                                                              const EventKeepFilter* filter) {
  auto columns = resolve_lpr2_adm_scan_columns(ColumnIndex::build(source.column_names()), path);
  // An admission file has more columns than the index reads: only those are
  // decoded, and admissions of persons outside the cohort are passed over
  // undecoded, as decode_lpr2_adm_sas_row would drop them.
  if (columns) {
    // Has to happen before the rows are read. The list includes the person column, which the skip
    // predicate below depends on.
    source.read_only(lpr2_adm_row_positions(*columns));
    const Lpr2AdmScanColumns& c = *columns;
    // The predicate is installed only when all four positions lie within the file's columns, the
    // same bound decode_lpr2_adm_sas_row checks per row, so a row that should report an error is
    // not passed over silently.
    if (filter && std::max({c.person_id, c.columns.recnum, c.columns.admission_date, c.columns.discharge_date}) <
                      source.column_names().size()) {
      skip_rows_by_key_text(source, c.person_id, [filter](std::string_view person) {
        // No exemption for a blank person, to match the row decode. The date is left to that
        // decode.
        return !keep_event_person(*filter, trim_ws(person));
      });
    }
  }
  return read_lpr_sas<Lpr2AdmissionIndexEntry>(kLpr2AdmRegister, source, columns, filter, decode_lpr2_adm_sas_row);
}

RegisterResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses_sas(SasSource& source,
                                                                         const std::filesystem::path& path,
                                                                         const RecnumSet* admitted) {
  // Wraps the plain set in a filter without a join. The temporary lives until the call returns,
  // which is long enough because the result is a vector of records.
  return read_lpr2_diagnoses_sas(source, path, Lpr2DiagnosisFilter{admitted, nullptr});
}

namespace {

// The column map of a diagnosis file, its rows told apart before decoding
// where the filter allows.
std::expected<Lpr2DiagScanColumns, RegisterFieldError> prepare_lpr2_diagnosis_scan(SasSource& source,
                                                                                 const std::filesystem::path& path,
                                                                                 const Lpr2DiagnosisFilter& filter) {
  // A resolution error is returned untouched and no predicate is installed, so the caller's read
  // can report it.
  auto columns = resolve_lpr2_diag_scan_columns(ColumnIndex::build(source.column_names()), path);
  // Most rows belong to admissions outside the cohort: a RECNUM the join
  // surely does not hold passes its row over before the row is decoded,
  // counted as decode_lpr2_diag_sas_row would count and drop it.
  if (columns && filter.join && diag_row_positions_fit(*columns, source.column_names().size())) {
    Lpr2DiagnosisJoin* join = filter.join;
    // The predicate has a side effect: true means the row is already in the join's counts. It
    // therefore relies on being asked once per row, and the join must outlive the reading of the
    // source.
    source.skip_rows_by_text(columns->recnum,
                             [join](std::string_view recnum) { return join->count_if_surely_unmatched(trim_ws(recnum)); });
  }
  return columns;
}

}  // namespace

// The scan must be prepared before read_lpr_sas starts, since that step puts the skip predicate on
// the source. Rows the predicate lets through are counted by decode_lpr2_diag_sas_row, so the two
// together cover the file.
RegisterResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses_sas(SasSource& source,
                                                                         const std::filesystem::path& path,
                                                                         const Lpr2DiagnosisFilter& filter) {
  const auto columns = prepare_lpr2_diagnosis_scan(source, path, filter);
  return read_lpr_sas<Lpr2DiagnosisRecord>(kLpr2DiagRegister, source, columns, &filter, decode_lpr2_diag_sas_row);
}

// Keeps and counts the same rows as read_lpr2_diagnoses_sas, but hands back the sink itself
// instead of a vector, leaving the caller to take the records out.
RegisterResult<std::unique_ptr<UnorderedRecordSink<Lpr2DiagnosisRecord>>> scan_lpr2_diagnoses_sas(
    SasSource& source, const std::filesystem::path& path, const Lpr2DiagnosisFilter& filter) {
  const auto columns = prepare_lpr2_diagnosis_scan(source, path, filter);
  return scan_lpr_sas<Lpr2DiagnosisRecord>(kLpr2DiagRegister, source, columns, &filter, decode_lpr2_diag_sas_row);
}

RegisterResult<std::vector<std::string>> read_lpr2_diag_recnums_sas(SasSource& source) {
  // The null filter is cast to a NoKeepFilter pointer because a bare nullptr would give the
  // template no filter type to work with.
  return read_lpr_sas<std::string>(kLpr2DiagRegister, source,
                                   resolve_lpr2_diag_recnum_columns(ColumnIndex::build(source.column_names())),
                                   static_cast<const NoKeepFilter*>(nullptr), decode_lpr2_diag_recnum_sas_row);
}

// Runs in a fixed order: resolve the columns, check their types, then decode batch by batch. A
// missing column or an unsuitable type thus ends the read before any row is decoded.
ParquetResult<std::vector<Lpr2VisitRecord>> read_lpr2_visits_parquet(const std::filesystem::path& path,
                                                                     const EventKeepFilter* filter) {
  constexpr std::string_view reg = kLpr2BesRegister;
  return with_lpr_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<Lpr2VisitRecord>> {
    const auto cols = resolve_lpr2_bes_columns(f.index, path);
    if (!cols) return std::unexpected(cols.error());
    // Filled by check_column_types and then moved into decode_lpr_batches, so the check has to
    // come first and the vector is not to be used after the move.
    std::vector<std::size_t> mapped;
    auto check = check_column_types(reg, path, f, mapped,
                                    {{cols->person_id, FieldShape::Identifier}, {cols->recnum, FieldShape::Text},
                                     {cols->visit_date, FieldShape::Date}});
    KORVANE_RETURN_IF_ERROR(check);
    // Declared before the context because the context and decode_lpr_batches share it: the batch
    // decoder is given it through the context, and the records are collected from it at the end.
    UnorderedRecordSink<Lpr2VisitRecord> sink;
    const Lpr2BesReadContext context{reg, nullptr, *cols, filter, sink};
    // The person row filter passed last works ahead of the batch decode, which still applies the
    // full rule with the date.
    return decode_lpr_batches(reg, path, f, std::move(mapped), sink,
                              [&](const ParquetRegisterBatch& batch, std::uint64_t first_row) {
                                return decode_lpr2_bes_parquet_batch(context, batch, first_row);
                              },
                              event_person_row_filter(f, cols->person_id, filter));
  });
}

ParquetResult<std::vector<Lpr2AdmissionIndexEntry>> read_lpr2_admissions_parquet(const std::filesystem::path& path,
                                                                                 const EventKeepFilter* filter) {
  constexpr std::string_view reg = kLpr2AdmRegister;
  using Read = ParquetResult<std::vector<Lpr2AdmissionIndexEntry>>;
  return with_lpr_parquet(reg, path, [&](const ParquetRegisterFile& f) -> Read {
    const auto cols = resolve_lpr2_adm_scan_columns(f.index, path);
    if (!cols) return std::unexpected(cols.error());
    std::vector<std::size_t> mapped;
    // The person is checked as an Identifier rather than as Text, matching the identifier_value
    // call that reads it in the batch decode; RECNUM is read with text_value and checked as Text.
    auto check = check_column_types(reg, path, f, mapped,
                                    {{cols->person_id, FieldShape::Identifier},
                                     {cols->columns.recnum, FieldShape::Text},
                                     {cols->columns.admission_date, FieldShape::Date},
                                     {cols->columns.discharge_date, FieldShape::Date}});
    KORVANE_RETURN_IF_ERROR(check);
    UnorderedRecordSink<Lpr2AdmissionIndexEntry> sink;
    const Lpr2AdmReadContext context{reg, nullptr, *cols, filter, sink};
    return decode_lpr_batches(reg, path, f, std::move(mapped), sink,
                              [&](const ParquetRegisterBatch& batch, std::uint64_t first_row) {
                                return decode_lpr2_adm_parquet_batch(context, batch, first_row);
                              },
                              event_person_row_filter(f, cols->person_id, filter));
  });
}

ParquetResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses_parquet(const std::filesystem::path& path,
                                                                            const RecnumSet* admitted) {
  // As in the SAS overload, the temporary filter outlives the whole read because the call finishes
  // before it is destroyed.
  return read_lpr2_diagnoses_parquet(path, Lpr2DiagnosisFilter{admitted, nullptr});
}

ParquetResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses_parquet(const std::filesystem::path& path,
                                                                            const Lpr2DiagnosisFilter& filter) {
  constexpr std::string_view reg = kLpr2DiagRegister;
  using Read = ParquetResult<std::vector<Lpr2DiagnosisRecord>>;
  return with_lpr_parquet(reg, path, [&](const ParquetRegisterFile& f) -> Read {
    const auto cols = resolve_lpr2_diag_scan_columns(f.index, path);
    if (!cols) return std::unexpected(cols.error());
    const auto& d = cols->columns;
    std::vector<std::size_t> mapped;
    // The optional subtype and date are passed as they are, present or not, so a subtype or date
    // column that does exist is checked before decoding too.
    auto check = check_column_types(reg, path, f, mapped,
                                    {{cols->recnum, FieldShape::Text}, {d.diagnosis_code, FieldShape::Text},
                                     {d.diagnosis_type, FieldShape::Text}, {d.diagnosis_subtype, FieldShape::Text},
                                     {d.diagnosis_date, FieldShape::Date}});
    KORVANE_RETURN_IF_ERROR(check);
    UnorderedRecordSink<Lpr2DiagnosisRecord> sink;
    const Lpr2DiagReadContext context{reg, nullptr, *cols, &filter, sink};
    // No person row filter is passed here, as the diagnosis map has no person column. Dropping and
    // counting are left to decode_lpr2_diag_parquet_batch.
    return decode_lpr_batches(reg, path, f, std::move(mapped), sink,
                              [&](const ParquetRegisterBatch& batch, std::uint64_t first_row) {
                                return decode_lpr2_diag_parquet_batch(context, batch, first_row);
                              });
  });
}

// Reads a single column and gives the context a null filter, so blank and repeated numbers remain
// in the result.
ParquetResult<std::vector<std::string>> read_lpr2_diag_recnums_parquet(const std::filesystem::path& path) {
  constexpr std::string_view reg = kLpr2DiagRegister;
  return with_lpr_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<std::string>> {
    const auto cols = resolve_lpr2_diag_recnum_columns(f.index, path);
    if (!cols) return std::unexpected(cols.error());
    std::vector<std::size_t> mapped;
    auto check = check_column_types(reg, path, f, mapped, {{cols->recnum, FieldShape::Text}});
    KORVANE_RETURN_IF_ERROR(check);
    UnorderedRecordSink<std::string> sink;
    const Lpr2DiagRecnumReadContext context{reg, nullptr, *cols, nullptr, sink};
    return decode_lpr_batches(reg, path, f, std::move(mapped), sink,
                              [&](const ParquetRegisterBatch& batch, std::uint64_t first_row) {
                                return decode_lpr2_diag_recnum_parquet_batch(context, batch, first_row);
                              });
  });
}

// The path goes to both callbacks because the resolver may need the file name for the year.
// Filtering is the same rule in either format, applied by the reader that gets chosen.
RegisterResult<std::vector<Lpr2VisitRecord>> read_lpr2_visits(const std::filesystem::path& path,
                                                              const EventKeepFilter* filter) {
  return dispatch_lpr(
      kLpr2BesRegister, path, [&](SasSource& s) { return read_lpr2_visits_sas(s, path, filter); },
      [&]() { return read_lpr2_visits_parquet(path, filter); });
}
// The formats differ in one result: the Parquet batch decode drops admissions with a blank RECNUM,
// a test the SAS row decode here does not make.
RegisterResult<std::vector<Lpr2AdmissionIndexEntry>> read_lpr2_admissions(const std::filesystem::path& path,
                                                                          const EventKeepFilter* filter) {
  return dispatch_lpr(
      kLpr2AdmRegister, path, [&](SasSource& s) { return read_lpr2_admissions_sas(s, path, filter); },
      [&]() { return read_lpr2_admissions_parquet(path, filter); });
}
// Takes a plain set only. A caller that wants the join and its counts uses the overloads taking an
// Lpr2DiagnosisFilter. Rows with a blank RECNUM survive from SAS files but not from Parquet files.
RegisterResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses(const std::filesystem::path& path,
                                                                     const RecnumSet* admitted) {
  return dispatch_lpr(
      kLpr2DiagRegister, path, [&](SasSource& s) { return read_lpr2_diagnoses_sas(s, path, admitted); },
      [&]() { return read_lpr2_diagnoses_parquet(path, admitted); });
}
// The result may hold empty strings and duplicates in either format, so a caller needing distinct
// admissions has to reduce it.
RegisterResult<std::vector<std::string>> read_lpr2_diag_recnums(const std::filesystem::path& path) {
  return dispatch_lpr(
      kLpr2DiagRegister, path, [&](SasSource& s) { return read_lpr2_diag_recnums_sas(s); },
      [&]() { return read_lpr2_diag_recnums_parquet(path); });
}

}  // namespace korvane::registers
