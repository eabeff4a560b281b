// LPR3 (the newer patient register): contacts (KONTAKTER), contact
// date-times (KONTAKT) and the two diagnosis layouts (DIAGNOSER, DIAGNOSE).
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "registers/column_errors.h"
#include "registers/keep_filters.h"
#include "registers/reading_path.h"
#include "registers/record_sink.h"
#include "registers/records.h"
#include "registers/sas_values.h"
#include "registers/source_format.h"
#include "registers/text_index.h"

namespace korvane::registers {

inline constexpr std::string_view kLpr3KontakterRegister = "LPR3_KONTAKTER";
inline constexpr std::string_view kLpr3KontaktRegister = "LPR3_KONTAKT";
inline constexpr std::string_view kLpr3DiagnoserRegister = "LPR3_DIAGNOSER";
inline constexpr std::string_view kLpr3DiagnoseRegister = "LPR3_DIAGNOSE";

struct Lpr3KontakterColumns {
  std::size_t contact_id = 0;
  std::size_t person_id = 0;
  std::optional<std::size_t> episode_id, contact_type, start_date, end_date, start_timestamp, end_timestamp,
      source_system, referral_reason, referral_method, contact_reason, priority, unit_answering, unit_referring,
      unit_admitting;
};
struct Lpr3KontaktColumns {
  std::size_t contact_id = 0;
  std::optional<std::size_t> start_timestamp, end_timestamp, reporting_system;
};
// Positions of a diagnosis table: the DIAGNOSE layout leaves type_text absent.
struct Lpr3DiagnosisColumns {
  std::size_t contact_id = 0;
  std::size_t diagnosis_code = 0;
  std::size_t diagnosis_type = 0;
  std::optional<std::size_t> diagnosis_type_text;
  std::size_t diagnosis_code_type = 0;
  std::size_t later_invalidated = 0;
  std::string_view source_table;  // "DIAGNOSER" or "DIAGNOSE"
};

std::expected<Lpr3KontakterColumns, RegisterFieldError> resolve_lpr3_kontakter_columns(const ColumnIndex& index);
std::expected<Lpr3KontaktColumns, RegisterFieldError> resolve_lpr3_kontakt_columns(const ColumnIndex& index);
std::expected<Lpr3DiagnosisColumns, RegisterFieldError> resolve_lpr3_diagnoser_columns(const ColumnIndex& index);
std::expected<Lpr3DiagnosisColumns, RegisterFieldError> resolve_lpr3_diagnose_columns(const ColumnIndex& index);

RowResult<Lpr3RawContact> decode_lpr3_kontakter_row(SasRow row, const Lpr3KontakterColumns& columns);
RowResult<Lpr3KontaktRecord> decode_lpr3_kontakt_row(SasRow row, const Lpr3KontaktColumns& columns);
RowResult<Lpr3DiagnosisRecord> decode_lpr3_diagnosis_row(SasRow row, const Lpr3DiagnosisColumns& columns);

// The wanted contact ids of a KONTAKT read: sorted byte-wise and distinct;
// empty keeps all. `lookup`, when given, holds the same ids and answers
// instead of a binary search of the list.
struct WantedContacts {
  const std::vector<std::string>* ids = nullptr;
  StripedCount* unmatched = nullptr;  // rows not on the list, counted when given
  const TextLookup* lookup = nullptr;
};
// A row not on a non-empty list is counted and dropped.
bool keep_lpr3_kontakt(const WantedContacts& wanted, const Lpr3KontaktRecord& record);
// The event date of a contact: the date of start_timestamp, else start_date.
std::optional<Date> lpr3_event_date(const Lpr3RawContact& contact);
// Parquet KONTAKTER rule (and the pair reader's rule after a SAS scan):
// blank contact ids drop, then the keep filter when given.
bool keep_lpr3_contact(const EventKeepFilter* filter, const Lpr3RawContact& contact);
// The part of keep_lpr3_contact that the KONTAKT join cannot change: a
// non-blank contact id and, with a filter, a person that passes it. A contact
// failing it fails keep_lpr3_contact before and after the join.
bool keep_lpr3_contact_keys(const EventKeepFilter* filter, std::string_view contact_id, std::string_view person_id);
// The contact ids whose diagnoses a diagnosis read keeps; none keeps all.
using Lpr3ContactIdSet = std::unordered_set<std::string>;
// A diagnosis read's view of the wanted contact ids: most diagnosis rows are
// of other contacts, so a presence filter answers first. The set (or list of
// distinct ids) must outlive it.
class Lpr3WantedContactIds {
 public:
  explicit Lpr3WantedContactIds(const Lpr3ContactIdSet& ids) : lookup_(views_of(ids)) {}
  explicit Lpr3WantedContactIds(const std::vector<std::string>& distinct_ids) : lookup_(views_of(distinct_ids)) {}
  bool contains(std::string_view id) const { return lookup_.contains(id); }

 private:
  template <class Ids>
  static std::vector<std::string_view> views_of(const Ids& ids) {
    return std::vector<std::string_view>(ids.begin(), ids.end());
  }
  TextLookup lookup_;
};
// A Parquet date-time text: parse_datetime_text, else the date of parse_yyyymmdd at midnight.
std::optional<DateTime> lpr3_parquet_datetime(std::string_view text);

// ---- Decoding an LPR3 file ---------------------------------------------------------------------------
// The LPR3 contexts hold no skip log: every row error is fatal. The
// KONTAKTER filter applies keep_lpr3_contact to Parquet rows; SAS7BDAT rows
// get keep_lpr3_contact_keys, and keep_lpr3_contact only when they carry
// their own start time (the pair reader tests the others' dates after the
// join, which can give them one).

using Lpr3KontakterReadContext =
    RegisterReadContext<UnorderedRecordSink<Lpr3RawContact>, Lpr3KontakterColumns, EventKeepFilter>;
using Lpr3KontaktReadContext =
    RegisterReadContext<UnorderedRecordSink<Lpr3KontaktRecord>, Lpr3KontaktColumns, WantedContacts>;
using Lpr3DiagnosisReadContext =
    RegisterReadContext<UnorderedRecordSink<Lpr3DiagnosisRecord>, Lpr3DiagnosisColumns, Lpr3WantedContactIds>;

// Row sinks of the SAS7BDAT scans.
SasRowStatus decode_lpr3_kontakter_sas_row(const Lpr3KontakterReadContext& context, SasRow row, std::uint64_t ordinal);
SasRowStatus decode_lpr3_kontakt_sas_row(const Lpr3KontaktReadContext& context, SasRow row, std::uint64_t ordinal);
SasRowStatus decode_lpr3_diagnoser_sas_row(const Lpr3DiagnosisReadContext& context, SasRow row, std::uint64_t ordinal);
SasRowStatus decode_lpr3_diagnose_sas_row(const Lpr3DiagnosisReadContext& context, SasRow row, std::uint64_t ordinal);

// The contact of one Parquet row (never fails).
Lpr3RawContact decode_lpr3_kontakter_parquet_row(const Columns& columns, std::int64_t row,
                                                 const Lpr3KontakterColumns& map);

// Parquet batch decoders.
ParquetBatchStatus decode_lpr3_kontakter_parquet_batch(const Lpr3KontakterReadContext& context,
                                                       const ParquetRegisterBatch& batch, std::uint64_t first_row);
ParquetBatchStatus decode_lpr3_kontakt_parquet_batch(const Lpr3KontaktReadContext& context,
                                                     const ParquetRegisterBatch& batch, std::uint64_t first_row);
ParquetBatchStatus decode_lpr3_diagnoser_parquet_batch(const Lpr3DiagnosisReadContext& context,
                                                       const ParquetRegisterBatch& batch, std::uint64_t first_row);
ParquetBatchStatus decode_lpr3_diagnose_parquet_batch(const Lpr3DiagnosisReadContext& context,
                                                      const ParquetRegisterBatch& batch, std::uint64_t first_row);

}  // namespace korvane::registers
