/*
 * Reads LPR3 diagnoses from pairs of DIAGNOSER and DIAGNOSE files, in either Parquet or SAS7BDAT.
 * load_lpr3_diagnoses expands both path specs, pairs the files by period and reads the pairs in
 * parallel through read_logged_pair and read_pair_parts. hold_pairs then lines up the parts in
 * pair order, DIAGNOSER first, without gathering the records into one vector. The single-pair
 * functions use the same reading steps but return a plain vector. Errors are found by position, so
 * parts and pairs must keep the same order throughout.
 */
#include "lpr/lpr3_diagnoses.h"

#include <atomic>
#include <optional>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "lpr/concat.h"
#include "lpr/held_records.h"
#include "lpr/register_files.h"
#include "registers/lpr3.h"
#include "registers/parquet_readers.h"
#include "registers/register_readers.h"
#include "runtime/logging.h"
#include "runtime/first_failure.h"
#include "runtime/text.h"

namespace korvane::lpr {
namespace {

using registers::Lpr3DiagnosisRecord;
using Records = std::vector<Lpr3DiagnosisRecord>;
using RecordsResult = std::expected<Records, RegisterFieldError>;

// Checks the columns before decoding any rows: first that the names can be read, then that the
// contact key is there, then that the table's other columns resolve. `diagnoser` selects both the
// column rules and the register named in errors.
RecordsResult read_parquet_table(const std::filesystem::path& path, bool diagnoser,
                                 const registers::Lpr3WantedContactIds* contact_ids = nullptr) {
  const std::string_view reg = diagnoser ? registers::kLpr3DiagnoserRegister : registers::kLpr3DiagnoseRegister;
  auto names = registers::parquet_column_names(path);
  if (!names) {
    DecodeContext ctx;
    ctx.kind = "parquet_read";
    ctx.path = path.string();
    ctx.register_name = std::string(reg);
    ctx.source = names.error().to_string();
    return std::unexpected(RegisterFieldError::io(reg, "parquet_read", std::nullopt, ctx.to_string()));
  }
  // Tested ahead of the resolver, so a file without the contact key gets the same MissingColumn
  // error on the Parquet and the SAS7BDAT route.
  if (!names->find("DW_EK_KONTAKT")) {
    return std::unexpected(RegisterFieldError::with_kind(FieldErrorKind::MissingColumn, reg, "DW_EK_KONTAKT"));
  }
  // Resolved here only for its error; the reader below is given the path and the flag, not this
  // map.
  const auto map = diagnoser ? registers::resolve_lpr3_diagnoser_columns(*names)
                             : registers::resolve_lpr3_diagnose_columns(*names);
  KORVANE_RETURN_IF_ERROR(map);
  return registers::read_lpr3_diagnoses_parquet(path, diagnoser, contact_ids);
}

using Part = RecordPart<Lpr3DiagnosisRecord>;
using PartResult = std::expected<Part, RegisterFieldError>;

// The records of one table of a pair: DIAGNOSER first, then DIAGNOSE.
struct PairParts {
  Part diagnoser;
  Part diagnose;
};
using PairPartsResult = std::expected<PairParts, RegisterFieldError>;

// A SAS7BDAT table's records, left in the sink of its scan.
PartResult scan_sas_table(const std::filesystem::path& path, bool diagnoser,
                          const registers::Lpr3WantedContactIds* contact_ids) {
  const std::string_view reg = diagnoser ? registers::kLpr3DiagnoserRegister : registers::kLpr3DiagnoseRegister;
  auto source = open_register_sas(reg, path);
  KORVANE_RETURN_IF_ERROR(source);
  const auto index = registers::ColumnIndex::build((*source)->column_names());
  if (!index.find("DW_EK_KONTAKT")) {
    return std::unexpected(RegisterFieldError::with_kind(FieldErrorKind::MissingColumn, reg, "DW_EK_KONTAKT"));
  }
  const auto map = diagnoser ? registers::resolve_lpr3_diagnoser_columns(index)
                             : registers::resolve_lpr3_diagnose_columns(index);
  KORVANE_RETURN_IF_ERROR(map);
  // The column checks above have to pass first, so that a file of the wrong shape fails before its
  // rows are scanned.
  auto sink = registers::scan_lpr3_diagnoses_sas(**source, diagnoser, contact_ids);
  KORVANE_RETURN_IF_ERROR(sink);
  Part part;
  part.sink = std::move(*sink);
  return part;
}

// Wraps the decoded rows as a part, so that both formats can be held and gathered alike.
PartResult parquet_part(const std::filesystem::path& path, bool diagnoser,
                        const registers::Lpr3WantedContactIds* contact_ids) {
  auto rows = read_parquet_table(path, diagnoser, contact_ids);
  KORVANE_RETURN_IF_ERROR(rows);
  Part part;
  part.rows = std::move(*rows);
  return part;
}

PairPartsResult read_pair_parts(const std::filesystem::path& diagnoser_path, const std::filesystem::path& diagnose_path,
                                const registers::Lpr3WantedContactIds* contact_ids) {
  // The first file decides the format of the pair. A mismatch is refused before either file is
  // opened, so no work is spent on a pair that cannot be used.
  const bool parquet = is_parquet_path(diagnoser_path);
  if (parquet != is_parquet_path(diagnose_path)) {
    DecodeContext ctx;
    ctx.kind = "mixed_formats";
    ctx.register_name = "LPR3_DIAGNOSIS";
    ctx.source = fmt::format("mixed LPR3 diagnosis file formats are not supported: {} and {}",
                             diagnoser_path.string(), diagnose_path.string());
    return std::unexpected(
        RegisterFieldError::io("LPR3_DIAGNOSIS", "mixed_formats", std::nullopt, ctx.to_string()));
  }
  // The contact-id filter applies while decoding: diagnoses of other contacts
  // are never held.
  auto first = parquet ? parquet_part(diagnoser_path, true, contact_ids)
                       : scan_sas_table(diagnoser_path, true, contact_ids);
  // A failure here ends the pair before the DIAGNOSE file is read, so when both are bad the
  // DIAGNOSER error is the one reported.
  KORVANE_RETURN_IF_ERROR(first);
  auto second = parquet ? parquet_part(diagnose_path, false, contact_ids)
                        : scan_sas_table(diagnose_path, false, contact_ids);
  KORVANE_RETURN_IF_ERROR(second);
  return PairParts{std::move(*first), std::move(*second)};
}

// The error of a table whose records could not be drained from their sink.
RegisterFieldError drain_failure(bool diagnoser) {
  return registers::drain_error(registers::ErrorWording::PatientRegister,
                                diagnoser ? registers::kLpr3DiagnoserRegister : registers::kLpr3DiagnoseRegister,
                                registers::kSasSinkPoisoned);
}

RecordsResult read_pair(const std::filesystem::path& diagnoser_path, const std::filesystem::path& diagnose_path,
                        const registers::Lpr3WantedContactIds* contact_ids) {
  auto parts = read_pair_parts(diagnoser_path, diagnose_path, contact_ids);
  KORVANE_RETURN_IF_ERROR(parts);
  Records out;
  // A failure is reported as the position in this list, so 0 means DIAGNOSER and 1 DIAGNOSE.
  // Reordering the list would make the error name the wrong register.
  if (const auto failed = gather_parts(out, {&parts->diagnoser, &parts->diagnose})) {
    return std::unexpected(drain_failure(*failed == 0));
  }
  return out;
}

// Names both files of the pair, because the error underneath may come from either table.
CohortBuilderError pair_read_error(const FilePair& pair, const RegisterFieldError& error) {
  return lpr_read_error("lpr3_diagnoses_sas_read", fmt::format("{}, {}", pair.first.string(), pair.second.string()),
                        error);
}

LprResult<PairParts> read_logged_pair(const FilePair& pair, const registers::Lpr3WantedContactIds* contact_ids,
                                      StepSpan* span) {
  log_path_event("Reading LPR3 diagnoser file", pair.first);
  log_path_event("Reading LPR3 diagnose file", pair.second);
  auto parts = read_pair_parts(pair.first, pair.second, contact_ids);
  if (!parts) return std::unexpected(pair_read_error(pair, parts.error()));
  // Counts a pair only once both of its tables have been read.
  if (span) span->inc(1);
  return std::move(*parts);
}

// The records of every pair, in pair order, then DIAGNOSER before DIAGNOSE,
// held where their reads put them.
LprResult<Lpr3DiagnosisList> hold_pairs(const std::vector<FilePair>& pairs, std::vector<PairParts*> parts) {
  // Pair i fills positions 2i and 2i + 1, so `parts` must match `pairs` one to one. The parts are
  // moved from, and the caller's PairParts are left empty-handed.
  std::vector<Part> all;
  all.reserve(2 * parts.size());
  for (PairParts* p : parts) {
    all.push_back(std::move(p->diagnoser));
    all.push_back(std::move(p->diagnose));
  }
  auto held = Lpr3DiagnosisList::of_parts(std::move(all));
  // Undoes that layout: a failed part 5 belongs to pair 5 / 2 = 2 and, being odd, to its DIAGNOSE
  // table.
  if (!held) return std::unexpected(pair_read_error(pairs[held.error() / 2], drain_failure(held.error() % 2 == 0)));
  return std::move(*held);
}

// No list means no filter at all, while an empty list still builds one. The two cases must stay
// apart, so callers turn only nullopt into a null pointer.
std::optional<registers::Lpr3WantedContactIds> wanted_ids(const Lpr3ContactIdList* contact_ids) {
  if (!contact_ids) return std::nullopt;
  return registers::Lpr3WantedContactIds(*contact_ids);
}

}  // namespace

RecordsResult read_lpr3_diagnoser_parquet(const std::filesystem::path& path) { return read_parquet_table(path, true); }
RecordsResult read_lpr3_diagnose_parquet(const std::filesystem::path& path) { return read_parquet_table(path, false); }

RecordsResult read_lpr3_diagnosis_pair(const std::filesystem::path& diagnoser_path,
                                       const std::filesystem::path& diagnose_path, const Lpr3ContactIdList* contact_ids) {
  // Kept in a local for the whole read, since the readers receive only a pointer to it.
  const auto wanted = wanted_ids(contact_ids);
  return read_pair(diagnoser_path, diagnose_path, wanted ? &*wanted : nullptr);
}

LprResult<Records> read_lpr3_diagnoses(const FilePair& pair, const Lpr3ContactIdList* contact_ids, StepSpan* span) {
  const auto wanted = wanted_ids(contact_ids);
  auto parts = read_logged_pair(pair, wanted ? &*wanted : nullptr, span);
  KORVANE_RETURN_IF_ERROR(parts);
  // Goes through the same holding step as the many-pair load, with one pair, so that a sink
  // failure is reported in the same form; take() then hands over the records as a vector.
  auto held = hold_pairs({pair}, {&*parts});
  KORVANE_RETURN_IF_ERROR(held);
  return held->take();
}

LprResult<Lpr3DiagnosisList> load_lpr3_diagnoses(const std::vector<std::string>& roots,
                                       const std::optional<std::string>& diagnoser_spec,
                                       const std::optional<std::string>& diagnose_spec,
                                       const Lpr3ContactIdList* contact_ids) {
  // Both tables are needed to form pairs, so one missing or blank spec gives an empty list before
  // any path is expanded.
  if (!diagnoser_spec || !diagnose_spec || trim_unicode(*diagnoser_spec).empty() ||
      trim_unicode(*diagnose_spec).empty()) {
    return Lpr3DiagnosisList{};
  }
  auto diagnoser = expand_path_spec(roots, *diagnoser_spec);
  KORVANE_RETURN_IF_ERROR_WITH(diagnoser, CohortBuilderError::io);
  report_expanded_paths("LPR3 diagnoser", diagnoser->size(), *diagnoser_spec, roots.size());
  auto diagnose = expand_path_spec(roots, *diagnose_spec);
  KORVANE_RETURN_IF_ERROR_WITH(diagnose, CohortBuilderError::io);
  report_expanded_paths("LPR3 diagnose", diagnose->size(), *diagnose_spec, roots.size());
  // A DIAGNOSE pattern also matches DIAGNOSER files: each table leaves out
  // the files that name the other one. Files named otherwise are all read.
  auto [own_diagnoser, dropped_a] = drop_other_table_files(std::move(*diagnoser), "DIAGNOSER", "DIAGNOSE");
  auto [own_diagnose, dropped_b] = drop_other_table_files(std::move(*diagnose), "DIAGNOSE", "DIAGNOSER");
  if (const auto dropped = add_saturating(dropped_a, dropped_b); dropped > 0) {
    KORVANE_LOG(LogLevel::Info, "zuvade_zedazir_idezuv::lpr_pipeline",
                "Dropped LPR3 DIAGNOSE/DIAGNOSER files that name the other table", {{"dropped", dropped}});
  }
  // Pairs are formed from the filtered lists, since a file left in the wrong table would be
  // offered as a partner for its own period. A pairing error ends the load before any file is
  // read.
  auto pairs = pair_files_by_period(own_diagnoser, "DIAGNOSER", own_diagnose, "DIAGNOSE", "lpr3_diagnoser_path");
  KORVANE_RETURN_IF_ERROR(pairs);
  StepSpan span = step_span("lpr3_diagnoses_files", pairs->size());
  // The pairs are read side by side, each into its own sinks, where their
  // records stay, in pair order. After a failure no later pair
  // is started, every earlier one still is: the error returned is that of the
  // first pair in order that fails, as a reading in order gives.
  std::vector<std::optional<LprResult<PairParts>>> per_pair(pairs->size());
  FirstFailure failure;
  // Built once and shared by all the tasks, which only read it.
  const auto wanted = wanted_ids(contact_ids);
  tbb::parallel_for(std::size_t{0}, pairs->size(), [&](std::size_t i) {
    if (failure.passed(i)) return;
    per_pair[i] = read_logged_pair((*pairs)[i], wanted ? &*wanted : nullptr, &span);
    if (!*per_pair[i]) failure.fail(i);
  });
  // Pointers into per_pair, which therefore has to stay alive and unresized until hold_pairs has
  // moved the records out.
  std::vector<PairParts*> parts;
  parts.reserve(per_pair.size());
  for (auto& pair_parts : per_pair) {
    if (!pair_parts) continue;  // not started after a failure earlier in order
    // The walk is in pair order, so if pair 4 failed before pair 2 did, the error of pair 2 is
    // returned.
    KORVANE_RETURN_IF_ERROR(*pair_parts);
    parts.push_back(&**pair_parts);
  }
  // Reached only when no pair failed, so none was skipped and parts[i] still belongs to pair i, as
  // hold_pairs requires.
  return hold_pairs(*pairs, std::move(parts));
}

}  // namespace korvane::lpr
