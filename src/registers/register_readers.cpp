/*
 * Reads the population, BEF, MFR, vital, LPR2 and LPR3 register files into vectors of typed
 * records, or into shards for the population table. A path-based reader goes through dispatch,
 * which picks the format from the path and then either opens a SAS source or calls the Parquet
 * reader. A SAS reader resolves its columns first, then scans rows through a function that
 * decodes, filters and pushes records into a sink shared by the whole scan, which is drained once
 * the scan has ended. Row errors are skippable within a budget for BEF, MFR and the vital
 * registers; elsewhere one undecodable row fails the read.
 */
#include "registers/register_readers.h"

#include <fmt/format.h>

#include "registers/parquet_readers.h"
#include "runtime/helpers.h"

namespace korvane::registers {
namespace {

using Failure = std::expected<void, SasSinkFailure>;

// Runs the scan, checks the skip budget (when the register keeps a skip
// log) and drains the sink in file row order.
template <class Record, class RowFn>
RegisterResult<std::vector<Record>> run_sas_read(std::string_view reg, SasSource& source, const SkipLog* log,
                                                 UnorderedRecordSink<Record>& sink, RowFn&& row_fn) {
  // The row function may run on several threads at once, so whatever it shares between rows must
  // stand concurrent use: the sink, the atomic counters of the skip log, and the captured filters
  // and columns, which are only read.
  const std::size_t threads = static_cast<std::size_t>(sas_parallel_threads());
  auto scanned = source.scan(threads, [&](SasRow row, std::uint64_t ordinal) { return row_fn(row, ordinal); });
  // The order of the checks decides which error the caller sees. A failed scan is reported before
  // the budget is looked at, and a broken budget before the sink is drained, so a file with too
  // many skipped rows gives an error and no partial vector.
  if (!scanned) return std::unexpected(sas_scan_error(reg, scanned.error()));
  // A null log means the register has no skip rule: its row function has to turn a decode error
  // into a failure itself, as read_lpr_sas does, and no budget applies.
  if (log) {
    if (auto budget = check_skip_budget(*log); !budget) return std::unexpected(budget_error(reg, budget.error()));
  }
  auto drained = sink.drain();
  if (!drained) return std::unexpected(drain_error(reg, kSasSinkPoisoned));
  // The dereferenced result is an lvalue, so without the move the whole record vector would be
  // copied into the returned value.
  return std::move(*drained);
}

// Call only after testing that map holds an error; reading error() from a successful result is
// undefined behaviour. T plays no part beyond letting one function serve the different column map
// types. The inner error is handed on as display text, so its kind and field are no longer
// separate values that a caller could test.
template <class T>
RegisterFieldError map_failure(std::string_view reg, const std::expected<T, RegisterFieldError>& map) {
  // The error text already names a register and field of its own; decoder_fatal_error receives
  // that whole sentence as its text, so the final message nests one error inside another.
  return decoder_fatal_error(reg, map.error().to_string());
}

// Push for the registers whose sinks put the converted sink error into the
// shard error (population, BEF, MFR, vital).
template <class Record>
Failure push_converted(std::string_view reg, UnorderedRecordSink<Record>& sink, Record&& record, std::uint64_t ordinal) {
  // Record&& is a forwarding reference here, and Record is also deduced from the sink. Callers
  // must therefore pass an rvalue: an lvalue would deduce a reference type that disagrees with the
  // sink, and the call would not compile. The ordinal travels with the record because rows can
  // arrive out of order and the drain restores file order from it. Ordinals may have gaps: if row
  // 5 is filtered out, 4 and 6 still sort correctly.
  if (!sink.push(std::move(record), ordinal)) {
    return std::unexpected(shard_error(reg, converted_sink_error(reg, kSasSinkPoisoned).to_string()));
  }
  return {};
}

// Push for the patient-register sinks (the sink error itself in the shard error).
template <class Record>
Failure push_plain(std::string_view reg, UnorderedRecordSink<Record>& sink, Record record, std::uint64_t ordinal) {
  // The record is taken by value, so this version also accepts an lvalue, at the price of a copy.
  // Callers move their record in to avoid that.
  if (!sink.push(std::move(record), ordinal)) {
    return std::unexpected(shard_error(reg, sink_error(reg, kSasSinkPoisoned).to_string()));
  }
  return {};
}

// The skip rule of a row error in a register with a skip log.
Failure row_error(std::string_view reg, SkipLog& log, const RegisterFieldError& error) {
  // A skipped row returns success, which lets the scan go on to the next row; the only trace of it
  // is the entry in the log. The budget is not tested here but once, after the scan, in
  // run_sas_read.
  if (is_skippable(error, log)) {
    record_skipped_row(log, reg, error.to_string());
    return {};
  }
  return std::unexpected(fatal_decode_error(reg, error));
}

// Shared body of the four vital readers. Decode returns two layers: an outer error is a row that
// could not be read and goes to row_error, while an empty inner optional is a row that yields no
// record and is dropped without being logged as skipped. Only when both layers hold a value may
// the record be dereferenced.
template <class Record, class Decode>
RegisterResult<std::vector<Record>> read_vital_sas(VitalRegister which, SasSource& source, const PersonSet* persons,
                                                   Decode decode) {
  const std::string_view reg = vital_register_text(which);
  const auto index = ColumnIndex::build(source.column_names());
  const auto columns = resolve_vital_columns(which, index);
  if (!columns) {
    // The plan reports a missing person column as a reader error.
    const auto carried = RegisterFieldError::from_sas7bdat(invalid_sas_configuration(columns.error().to_string()));
    // The carried error names its register as 'unknown', since from_sas7bdat is not told which
    // file is being read. The wrapping call adds the real register.
    return std::unexpected(decoder_fatal_error(reg, carried.to_string()));
  }
  SkipLog log;
  UnorderedRecordSink<Record> sink;
  return run_sas_read(reg, source, &log, sink, [&](SasRow row, std::uint64_t ordinal) -> Failure {
    // Counted before decoding, so skipped and filtered rows are included. With 1000 rows, 10
    // skipped and 200 filtered out, rows_read is 1000 and the skipped share is 1.00%; counting
    // after the filter would make it 10 of 800, or 1.25%.
    log.rows_read.fetch_add(1);
    auto rec = decode(row, *columns);
    if (!rec) return row_error(reg, log, row_read_error(rec.error()));
    // The person test runs on the fully decoded record. A row that fails to decode is therefore
    // logged as skipped, or ends the read, even when its person would have been filtered out.
    if (!*rec || !keep_vital_person(persons, (*rec)->person_id)) return {};
    return push_converted(reg, sink, std::move(**rec), ordinal);
  });
}

// Opens the source, keeps it alive for the length of the call and closes over nothing afterwards,
// so fn must return finished data and no reference into the source. The return type is taken from
// fn, which lets the open error be returned as the same kind of result.
template <class Fn>
auto with_sas(std::string_view reg, const std::filesystem::path& path, Fn&& fn) -> decltype(fn(std::declval<SasSource&>())) {
  auto source = open_sas_source(path);
  if (!source) return std::unexpected(sas_open_error(reg, path, source.error()));
  return fn(**source);
}

// Format dispatch: CSV refused, SAS7BDAT and Parquet by their readers.
template <class SasFn, class ParquetFn>
auto dispatch(std::string_view reg, const std::filesystem::path& path, bool shard_wording, SasFn&& sas,
              ParquetFn&& parquet) -> decltype(sas(std::declval<SasSource&>())) {
  // The format is settled before either reader runs, so an unsupported extension or a CSV path
  // fails without a source being opened. The SAS case leaves the switch and carries on below. The
  // return type comes from the SAS function, so the Parquet function must return something
  // convertible to it. shard_wording affects nothing but the CSV refusal.
  const auto format = source_format_from_path(path);
  if (!format) return std::unexpected(unsupported_extension_error(reg, format.error()));
  switch (*format) {
    case SourceFormat::Csv: return std::unexpected(csv_refused_error(reg, path, shard_wording));
    case SourceFormat::Parquet: return parquet();
    case SourceFormat::Sas7bdat: break;
  }
  return with_sas(reg, path, sas);
}

}  // namespace

// ---- Population ------------------------------------------------------------------------

RegisterResult<std::vector<PopulationIdShard>> read_population_table_sas(SasSource& source) {
  constexpr std::string_view reg = kPopulationTableRegister;
  const auto columns = resolve_population_table_columns(ColumnIndex::build(source.column_names()));
  if (!columns) {
    // The column error is wrapped twice to give the same nesting as other reader errors. The
    // carried text begins "io error in register 'unknown', field 'sas7bdat'", and
    // decoder_fatal_error then supplies the register that is really being read.
    const auto carried = RegisterFieldError::from_sas7bdat(invalid_sas_configuration(columns.error().to_string()));
    return std::unexpected(decoder_fatal_error(reg, carried.to_string()));
  }
  SkipLog log;
  // This reader does not use run_sas_read because it folds rows into shards instead of keeping one
  // record per row. The row ordinal is ignored, so the result carries no file order, and the
  // shards are returned as they are, without being merged here.
  ShardedSink<PopulationIdShard> sink;
  const std::size_t threads = static_cast<std::size_t>(sas_parallel_threads());
  auto scanned = source.scan(threads, [&](SasRow row, std::uint64_t) -> Failure {
    log.rows_read.fetch_add(1);
    const auto cell = row_value(row, columns->person_id);
    // A cell that cannot be read fails the whole table; it is not passed to row_error, so no row
    // is skipped here.
    if (!cell) return std::unexpected(fatal_decode_error(reg, row_read_error(cell.error())));
    const auto key = sas_value_to_key_text(*cell);
    if (!sink.with_next_shard([&](PopulationIdShard& shard) { fold_population_person(shard, key); })) {
      return std::unexpected(shard_error(reg, converted_sink_error(reg, kSasSinkPoisoned).to_string()));
    }
    return {};
  });
  if (!scanned) return std::unexpected(sas_scan_error(reg, scanned.error()));
  if (auto budget = check_skip_budget(log); !budget) return std::unexpected(budget_error(reg, budget.error()));
  auto drained = sink.drain_shards();
  if (!drained) return std::unexpected(drain_error(reg, kSasSinkPoisoned));
  return std::move(*drained);
}

// The partner flag selects three things that must agree: the register named in errors, the column
// resolver, and the way relation_record builds the record from the decoded row. Both variants
// share one row decoder.
RegisterResult<std::vector<RelationRecord>> read_relations_sas(SasSource& source, bool partner,
                                                             std::uint64_t* blank_rows) {
  const std::string_view reg = partner ? kPopulationPartnerRegister : kPopulationRelationRegister;
  const auto index = ColumnIndex::build(source.column_names());
  const auto columns =
      partner ? resolve_population_partner_relation_columns(index) : resolve_population_relation_columns(index);
  if (!columns) return std::unexpected(map_failure(reg, columns));
  SkipLog log;
  UnorderedRecordSink<RelationRecord> sink;
  // Rows are counted from several threads, hence the atomic; the caller's plain integer is written
  // once, after the scan.
  std::atomic<std::uint64_t> blank{0};
  auto records = run_sas_read(reg, source, &log, sink, [&](SasRow row, std::uint64_t ordinal) -> Failure {
    log.rows_read.fetch_add(1);
    const auto decoded = decode_population_row(row, *columns);
    if (!decoded) return std::unexpected(fatal_decode_error(reg, row_read_error(decoded.error())));
    auto record = relation_record(*decoded, partner);
    // A row that decodes but yields no relation is normal input, not an error: it is counted as
    // blank and stays out of the skip log.
    if (!record) {
      blank.fetch_add(1);
      return {};
    }
    return push_converted(reg, sink, std::move(*record), ordinal);
  });
  // Written even when the read failed, in which case it covers only the rows handled up to then.
  // If the columns could not be resolved the function has already returned and the caller's value
  // is untouched.
  if (blank_rows) *blank_rows = blank.load();
  return records;
}

RegisterResult<std::vector<PopulationIdShard>> read_population_table(const std::filesystem::path& path) {
  return dispatch(
      kPopulationTableRegister, path, true, [](SasSource& s) { return read_population_table_sas(s); },
      [&]() { return read_population_table_parquet(path); });
}

RegisterResult<std::vector<RelationRecord>> read_population_relations(const std::filesystem::path& path,
                                                                      std::uint64_t* blank_rows) {
  // The register constant labels format and open errors, while the false flag makes
  // read_relations_sas choose the label for the later ones. The two must name the same register,
  // as must the constant and the true flag in the partner version.
  return dispatch(
      kPopulationRelationRegister, path, true, [&](SasSource& s) { return read_relations_sas(s, false, blank_rows); },
      [&]() { return read_relations_parquet(path, false); });
}

RegisterResult<std::vector<RelationRecord>> read_population_partner_relations(const std::filesystem::path& path,
                                                                              std::uint64_t* blank_rows) {
  return dispatch(
      kPopulationPartnerRegister, path, true, [&](SasSource& s) { return read_relations_sas(s, true, blank_rows); },
      [&]() { return read_relations_parquet(path, true); });
}

// ---- BEF and MFR ---------------------------------------------------------------------------

RegisterResult<std::vector<BefRecord>> read_bef_sas(SasSource& source, const BefKeepFilter& filter,
                                                    const BefAliases& aliases,
                                                    const std::function<void(BefRecord&&)>* consumer) {
  constexpr std::string_view reg = kBefRegister;
  const auto map = resolve_bef_columns(ColumnIndex::build(source.column_names()), aliases);
  if (!map) return std::unexpected(map_failure(reg, map));
  SkipLog log;
  UnorderedRecordSink<BefRecord> sink;
  // The consumer has to be in place before the scan starts pushing records. With a null consumer
  // the records are collected in the sink and returned as a vector.
  if (consumer) sink.set_consumer(*consumer);
  return run_sas_read(reg, source, &log, sink, [&](SasRow row, std::uint64_t ordinal) -> Failure {
    log.rows_read.fetch_add(1);
    // The keep rule reads only the key fields: a rejected row is not decoded further.
    auto rec = decode_bef_row_key(row, *map);
    if (!rec) return row_error(reg, log, row_read_error(rec.error()));
    // Both an empty result and a record refused by the filter end here as success. Since the
    // remaining fields are never decoded for such a row, a bad value in one of them neither counts
    // as skipped nor fails the read.
    if (!*rec || !keep_bef_record(filter, **rec)) return {};
    // Fills in the record begun by decode_bef_row_key, so the key step must come first. A failure
    // here follows the same skip rule as a failure in the key fields.
    if (auto rest = decode_bef_row_rest(row, *map, **rec); !rest) {
      return row_error(reg, log, row_read_error(rest.error()));
    }
    return push_converted(reg, sink, std::move(**rec), ordinal);
  });
}

RegisterResult<std::vector<MfrRecord>> read_mfr_sas(SasSource& source, const std::filesystem::path& path,
                                                    const MfrKeepFilter& filter) {
  constexpr std::string_view reg = kMfrRegister;
  // The path is needed in addition to the open source because the resolver takes it into account;
  // its result supplies the column map, the year and the default year that decode_mfr_row receives
  // for every row.
  const auto columns = resolve_mfr_columns(ColumnIndex::build(source.column_names()), path);
  if (!columns) return std::unexpected(map_failure(reg, columns));
  SkipLog log;
  UnorderedRecordSink<MfrRecord> sink;
  return run_sas_read(reg, source, &log, sink, [&](SasRow row, std::uint64_t ordinal) -> Failure {
    log.rows_read.fetch_add(1);
    auto rec = decode_mfr_row(row, columns->map, columns->year, columns->default_year);
    if (!rec) return row_error(reg, log, mfr_decoder_fatal_error(rec.error().display()));
    // Unlike BEF, the row is decoded in one step, so the filter sees a complete record and saves
    // no decoding work.
    if (!*rec || !keep_mfr_record(filter, **rec)) return {};
    return push_converted(reg, sink, std::move(**rec), ordinal);
  });
}

RegisterResult<std::vector<BefRecord>> read_bef_file(const std::filesystem::path& path, const BefKeepFilter& filter,
                                                     const BefAliases& aliases) {
  return dispatch(
      kBefRegister, path, false, [&](SasSource& s) { return read_bef_sas(s, filter, aliases); },
      [&]() { return read_bef_parquet(path, filter, aliases); });
}

RegisterResult<void> for_each_bef_record(const std::filesystem::path& path, const BefKeepFilter& filter,
                                         const BefRecordConsumer& consumer) {
  // The vector that comes back is ignored: records are meant to reach the caller through the
  // consumer, and only success or failure is taken from the result. Empty braces stand for default
  // column aliases.
  auto done = dispatch(
      kBefRegister, path, false, [&](SasSource& s) { return read_bef_sas(s, filter, {}, &consumer); },
      [&]() { return read_bef_parquet(path, filter, {}, &consumer); });
  // The error is rewrapped because the reader's result holds a vector while this function's holds
  // nothing.
  if (!done) return std::unexpected(done.error());
  return {};
}

RegisterResult<std::vector<MfrRecord>> read_mfr_file(const std::filesystem::path& path, const MfrKeepFilter& filter) {
  return dispatch(
      kMfrRegister, path, false, [&](SasSource& s) { return read_mfr_sas(s, path, filter); },
      [&]() { return read_mfr_parquet(path, filter); });
}

// ---- Vital -------------------------------------------------------------------------------------

RegisterResult<std::vector<DodDeathRecord>> read_dod_sas(SasSource& source, const PersonSet* persons) {
  // The register value and the decoder must be changed together. All four registers share one
  // column type, so pairing a decoder with the wrong register would still compile and would read
  // through columns resolved for another file.
  return read_vital_sas<DodDeathRecord>(VitalRegister::Dod, source, persons, decode_dod_row);
}
RegisterResult<std::vector<VndsRecord>> read_vnds_sas(SasSource& source, const PersonSet* persons) {
  return read_vital_sas<VndsRecord>(VitalRegister::Vnds, source, persons, decode_vnds_row);
}
RegisterResult<std::vector<DodsaarsRecord>> read_dodsaars_sas(SasSource& source, const PersonSet* persons) {
  return read_vital_sas<DodsaarsRecord>(VitalRegister::Dodsaars, source, persons, decode_dodsaars_row);
}
RegisterResult<std::vector<DodsaasgRecord>> read_dodsaasg_sas(SasSource& source, const PersonSet* persons) {
  return read_vital_sas<DodsaasgRecord>(VitalRegister::Dodsaasg, source, persons, decode_dodsaasg_row);
}

RegisterResult<std::vector<DodDeathRecord>> read_dod_file(const std::filesystem::path& path, const PersonSet* persons) {
  return dispatch(
      kDodRegister, path, false, [&](SasSource& s) { return read_dod_sas(s, persons); },
      [&]() { return read_dod_parquet(path, persons); });
}
RegisterResult<std::vector<VndsRecord>> read_vnds_file(const std::filesystem::path& path, const PersonSet* persons) {
  return dispatch(
      kVndsRegister, path, false, [&](SasSource& s) { return read_vnds_sas(s, persons); },
      [&]() { return read_vnds_parquet(path, persons); });
}
RegisterResult<std::vector<DodsaarsRecord>> read_dodsaars_file(const std::filesystem::path& path,
                                                               const PersonSet* persons) {
  return dispatch(
      kDodsaarsRegister, path, false, [&](SasSource& s) { return read_dodsaars_sas(s, persons); },
      [&]() { return read_dodsaars_parquet(path, persons); });
}
RegisterResult<std::vector<DodsaasgRecord>> read_dodsaasg_file(const std::filesystem::path& path,
                                                               const PersonSet* persons) {
  return dispatch(
      kDodsaasgRegister, path, false, [&](SasSource& s) { return read_dodsaasg_sas(s, persons); },
      [&]() { return read_dodsaasg_parquet(path, persons); });
}

// ---- LPR2 -------------------------------------------------------------------------------------------

namespace {
// Shared body of the LPR2 and LPR3 SAS readers. It has no skip log: the first row that cannot be
// decoded fails the read. Decode returns a record or an error, with no empty case as in the vital
// registers, so leaving a row out is entirely up to keep.
template <class Record, class Columns, class Decode, class Keep>
RegisterResult<std::vector<Record>> read_lpr_sas(std::string_view reg, SasSource& source,
                                                 const std::expected<Columns, RegisterFieldError>& columns,
                                                 Decode decode, Keep keep) {
  if (!columns) return std::unexpected(map_failure(reg, columns));
  UnorderedRecordSink<Record> sink;
  return run_sas_read<Record>(reg, source, nullptr, sink, [&](SasRow row, std::uint64_t ordinal) -> Failure {
    auto rec = decode(row, *columns);
    if (!rec) return std::unexpected(lpr_decode_error(reg, row_read_error(rec.error())));
    // Keep is asked after decoding, so a faulty row fails the read even if it would have been left
    // out.
    if (!keep(*rec)) return {};
    return push_plain(reg, sink, std::move(*rec), ordinal);
  });
}
}  // namespace

RegisterResult<std::vector<Lpr2VisitRecord>> read_lpr2_visits_sas(SasSource& source, const std::filesystem::path& path,
                                                                  const EventKeepFilter* filter) {
  // The resolved columns are a temporary bound to a reference parameter. It lives until this full
  // expression ends, which covers the whole scan; storing the reference for later use would leave
  // it dangling.
  return read_lpr_sas<Lpr2VisitRecord>(
      kLpr2BesRegister, source, resolve_lpr2_bes_columns(ColumnIndex::build(source.column_names()), path),
      decode_lpr2_bes_row, [&](const Lpr2VisitRecord& r) { return keep_lpr2_visit(filter, r); });
}

RegisterResult<std::vector<Lpr2AdmissionIndexEntry>> read_lpr2_admissions_sas(SasSource& source,
                                                                              const std::filesystem::path& path,
                                                                              const EventKeepFilter* filter) {
  return read_lpr_sas<Lpr2AdmissionIndexEntry>(
      kLpr2AdmRegister, source, resolve_lpr2_adm_scan_columns(ColumnIndex::build(source.column_names()), path),
      decode_lpr2_adm_row, [&](const Lpr2AdmissionIndexEntry& r) { return keep_lpr2_admission(filter, r); });
}

RegisterResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses_sas(SasSource& source,
                                                                         const std::filesystem::path& path,
                                                                         const RecnumSet* admitted) {
  return read_lpr_sas<Lpr2DiagnosisRecord>(
      kLpr2DiagRegister, source, resolve_lpr2_diag_scan_columns(ColumnIndex::build(source.column_names()), path),
      decode_lpr2_diag_row, [&](const Lpr2DiagnosisRecord& r) { return keep_lpr2_diagnosis_sas(admitted, r); });
}

RegisterResult<std::vector<std::string>> read_lpr2_diag_recnums_sas(SasSource& source) {
  // Here the record is a bare string, one for each decoded row. Nothing is filtered and no repeats
  // are removed, so a value found on three rows is pushed three times.
  return read_lpr_sas<std::string>(kLpr2DiagRegister, source,
                                   resolve_lpr2_diag_recnum_columns(ColumnIndex::build(source.column_names())),
                                   decode_lpr2_diag_recnum_row, [](const std::string&) { return true; });
}

RegisterResult<std::vector<Lpr2VisitRecord>> read_lpr2_visits(const std::filesystem::path& path,
                                                              const EventKeepFilter* filter) {
  return dispatch(
      kLpr2BesRegister, path, false, [&](SasSource& s) { return read_lpr2_visits_sas(s, path, filter); },
      [&]() { return read_lpr2_visits_parquet(path, filter); });
}
RegisterResult<std::vector<Lpr2AdmissionIndexEntry>> read_lpr2_admissions(const std::filesystem::path& path,
                                                                          const EventKeepFilter* filter) {
  return dispatch(
      kLpr2AdmRegister, path, false, [&](SasSource& s) { return read_lpr2_admissions_sas(s, path, filter); },
      [&]() { return read_lpr2_admissions_parquet(path, filter); });
}
RegisterResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses(const std::filesystem::path& path,
                                                                     const RecnumSet* admitted) {
  return dispatch(
      kLpr2DiagRegister, path, false, [&](SasSource& s) { return read_lpr2_diagnoses_sas(s, path, admitted); },
      [&]() { return read_lpr2_diagnoses_parquet(path, admitted); });
}
RegisterResult<std::vector<std::string>> read_lpr2_diag_recnums(const std::filesystem::path& path) {
  return dispatch(
      kLpr2DiagRegister, path, false, [&](SasSource& s) { return read_lpr2_diag_recnums_sas(s); },
      [&]() { return read_lpr2_diag_recnums_parquet(path); });
}

// ---- LPR3 -------------------------------------------------------------------------------------------

RegisterResult<std::vector<Lpr3RawContact>> read_lpr3_kontakter_sas(SasSource& source) {
  return read_lpr_sas<Lpr3RawContact>(kLpr3KontakterRegister, source,
                                      resolve_lpr3_kontakter_columns(ColumnIndex::build(source.column_names())),
                                      decode_lpr3_kontakter_row, [](const Lpr3RawContact&) { return true; });
}

RegisterResult<std::vector<Lpr3KontaktRecord>> read_lpr3_kontakt_sas(SasSource& source, const WantedContacts& wanted) {
  // Rows are tested against wanted during the scan, possibly from several threads, so the set must
  // be complete before the call and must not change while it runs.
  return read_lpr_sas<Lpr3KontaktRecord>(
      kLpr3KontaktRegister, source, resolve_lpr3_kontakt_columns(ColumnIndex::build(source.column_names())),
      decode_lpr3_kontakt_row, [&](const Lpr3KontaktRecord& r) { return keep_lpr3_kontakt(wanted, r); });
}

RegisterResult<std::vector<Lpr3DiagnosisRecord>> read_lpr3_diagnoses_sas(SasSource& source, bool diagnoser) {
  const auto index = ColumnIndex::build(source.column_names());
  // The flag picks the register label and the resolver together. Both resolvers must return the
  // same type, as the conditional expression below and the common row decoder depend on it.
  const std::string_view reg = diagnoser ? kLpr3DiagnoserRegister : kLpr3DiagnoseRegister;
  return read_lpr_sas<Lpr3DiagnosisRecord>(
      reg, source, diagnoser ? resolve_lpr3_diagnoser_columns(index) : resolve_lpr3_diagnose_columns(index),
      decode_lpr3_diagnosis_row, [](const Lpr3DiagnosisRecord&) { return true; });
}

RegisterResult<std::vector<Lpr3RawContact>> read_lpr3_kontakter(const std::filesystem::path& path,
                                                                 const EventKeepFilter* filter) {
  return dispatch(
      kLpr3KontakterRegister, path, false, [&](SasSource& s) { return read_lpr3_kontakter_sas(s); },
      [&]() { return read_lpr3_kontakter_parquet(path, filter); });
}
RegisterResult<std::vector<Lpr3KontaktRecord>> read_lpr3_kontakt(const std::filesystem::path& path,
                                                                 const WantedContacts& wanted) {
  return dispatch(
      kLpr3KontaktRegister, path, false, [&](SasSource& s) { return read_lpr3_kontakt_sas(s, wanted); },
      [&]() { return read_lpr3_kontakt_parquet(path, wanted); });
}
RegisterResult<std::vector<Lpr3DiagnosisRecord>> read_lpr3_diagnoser(const std::filesystem::path& path) {
  // The constant and the true flag belong together: with a false flag, an open error would name
  // one register and a scan error of the same file the other. The Parquet reader takes the same
  // flag.
  return dispatch(
      kLpr3DiagnoserRegister, path, false, [&](SasSource& s) { return read_lpr3_diagnoses_sas(s, true); },
      [&]() { return read_lpr3_diagnoses_parquet(path, true); });
}
RegisterResult<std::vector<Lpr3DiagnosisRecord>> read_lpr3_diagnose(const std::filesystem::path& path) {
  return dispatch(
      kLpr3DiagnoseRegister, path, false, [&](SasSource& s) { return read_lpr3_diagnoses_sas(s, false); },
      [&]() { return read_lpr3_diagnoses_parquet(path, false); });
}

}  // namespace korvane::registers
