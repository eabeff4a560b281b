/*
 * Turns the vital registers into the step's output files and in-memory results. For migration
 * events and for deaths alike, a configured register with an active source is listed, read by the
 * reader for its source format and written out, while an inactive one has its earlier output
 * removed. The two build functions wrap the internal runs and convert their error type. Their
 * results are meant to be handed to make_vital_status_inputs, which joins them with the migration
 * settings from the configuration.
 */
#include "vital/vital_step.h"

#include <fmt/format.h>
#include <tbb/parallel_invoke.h>

#include "artifacts/artifact_catalog.h"
#include "vital/dod_causes.h"
#include "vital/dod_deaths.h"
#include "vital/vital_files.h"
#include "vital/vital_readers.h"
#include "vital/vnds_person_summary.h"
#include "vital/vnds_unmapped_codes.h"

namespace korvane::vital {
namespace {

namespace fs = std::filesystem;
using config::SourceFormat;

// An output of a register this run does not read must not outlive the run
// that wrote it: a later step would take it as current.
VitalResult<void> remove_stale_output(const fs::path& path) {
  // With an error code, remove does not throw, and a path that does not exist is no error, so a
  // first run with nothing to delete succeeds.
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected(CohortBuilderError::io(fmt::format("cannot remove {}: {}", path.string(), ec.message())));
  return {};
}

// Record appears only in the return type, so callers must name it, while the three callables are
// deduced. Just the callable of the chosen format is run.
template <class Record, class Register, class Csv, class Parquet>
VitalResult<std::vector<Record>> read_by_format(SourceFormat format, const FileList& files, Register&& sas, Csv&& csv,
                                                Parquet&& parquet) {
  switch (format) {
    case SourceFormat::Csv: return csv(files);
    case SourceFormat::Parquet: return parquet(files);
    // Leaves the switch for the sas call below, which also gives the function a return on every
    // path.
    case SourceFormat::Sas7bdat: break;
  }
  return sas(files);
}

// An empty optional means the register is not active. An active register without any events still
// gives a summary, with an empty grouping, so callers can tell the two apart.
VitalResult<std::optional<VndsPersonSummary>> run_vnds(const config::PipelineConfig& config, const fs::path& output_dir,
                                                       const PersonSet* keep) {
  const fs::path summary_path = artifacts::artifact_path(output_dir, "vnds_person_summary.parquet");
  const fs::path codes_path = artifacts::artifact_path(output_dir, "vnds_unmapped_codes.csv");
  const auto& vnds = config.cohort.vnds;
  if (!vnds || !source_active(vnds->source_path)) {
    KORVANE_RETURN_IF_ERROR(remove_stale_output(summary_path));
    KORVANE_RETURN_IF_ERROR(remove_stale_output(codes_path));
    return std::optional<VndsPersonSummary>();
  }
  KORVANE_ASSIGN_OR_RETURN(
      const FileList files,
      list_register_files(config, vnds->source_path, vnds->source_format,
                          {"VNDS", "Skipped VNDS CSV files outside study year range",
                           "Skipped VNDS parquet files outside study year range"}));
  // The lambdas carry keep and the label, which leaves read_by_format with one call shape, a file
  // list in and records out.
  KORVANE_ASSIGN_OR_RETURN(
      auto records,
      read_by_format<registers::VndsRecord>(
          vnds->source_format, files, [&](const FileList& f) { return read_vnds_register(f, "VNDS", keep); },
          [&](const FileList& f) { return read_vnds_csv(f, keep); },
          [&](const FileList& f) { return read_vnds_parquet(f, keep); }));
  VndsPersonSummary summary;
  // The records are moved into the grouping and must not be used after this. Both outputs below
  // are computed from the grouped events.
  summary.events_by_person = group_vnds_events(std::move(records));
  // Rows and counts have to be computed before the return statement moves the summary away.
  const auto rows = summarize_vnds_persons(summary.events_by_person, vnds->immigration_codes, vnds->emigration_codes);
  const auto counts =
      count_unmapped_vnds_codes(summary.events_by_person, vnds->immigration_codes, vnds->emigration_codes);
  KORVANE_RETURN_IF_ERROR(write_vnds_person_summary(rows, summary_path));
  KORVANE_RETURN_IF_ERROR(write_vnds_unmapped_codes(counts, codes_path));
  return std::optional<VndsPersonSummary>(std::move(summary));
}

// One death register of the step: its files, then its records.
template <class Record>
struct DeathRegisterRead {
  // Decided once per register, then used both to start the listing and to choose between writing
  // and removing the output.
  bool active = false;
  // Unset while the register is inactive, otherwise the listing or its error.
  std::optional<VitalResult<FileList>> files;
  // Stays unset when the register is inactive or its listing failed, so files must be checked
  // before this is dereferenced.
  std::optional<VitalResult<std::vector<Record>>> records;
};

VitalResult<DeathOutputs> run_deaths(const config::PipelineConfig& config, const fs::path& output_dir,
                                     const PersonSet* keep) {
  DeathOutputs out;
  const auto& cohort = config.cohort;
  const fs::path dod_path = artifacts::artifact_path(output_dir, "dod_deaths.parquet");
  const fs::path saars_path = artifacts::artifact_path(output_dir, "dodsaars_causes.csv");
  const fs::path saasg_path = artifacts::artifact_path(output_dir, "dodsaasg_causes.csv");
  const FileSelectionLabels cause_labels{"DOD cause", "Skipped CSV files outside study year range",
                                         "Skipped parquet files outside study year range"};

  // The three registers are read side by side; their outputs are written,
  // and a failure reported, register by register in the order below, as
  // reading them one after another would.
  DeathRegisterRead<registers::DodDeathRecord> dod;
  DeathRegisterRead<registers::DodsaarsRecord> saars;
  DeathRegisterRead<registers::DodsaasgRecord> saasg;
  // The configuration section is optional, and the left side of && keeps source_path from being
  // read when it is absent.
  dod.active = cohort.dod && source_active(cohort.dod->source_path);
  saars.active = cohort.dodsaars && source_active(cohort.dodsaars->source_path);
  saasg.active = cohort.dodsaasg && source_active(cohort.dodsaasg->source_path);
  // A listing error is stored here and not returned. If the DODSAARS listing fails, for example,
  // DOD is still read and dod_deaths.parquet written before that error is returned.
  if (dod.active) {
    dod.files = list_register_files(config, cohort.dod->source_path, cohort.dod->source_format,
                                    {"DOD", "Skipped DOD CSV files outside study year range",
                                     "Skipped DOD parquet files outside study year range"});
  }
  if (saars.active) {
    saars.files =
        list_register_files(config, cohort.dodsaars->source_path, cohort.dodsaars->source_format, cause_labels);
  }
  if (saasg.active) {
    saasg.files =
        list_register_files(config, cohort.dodsaasg->source_path, cohort.dodsaasg->source_format, cause_labels);
  }
  const auto read_dod = [&] {
    // The first test covers an inactive register, the second a failed listing. Both leave records
    // unset.
    if (!dod.files || !*dod.files) return;
    dod.records = read_by_format<registers::DodDeathRecord>(
        cohort.dod->source_format, **dod.files, [&](const FileList& f) { return read_dod_register(f, "DOD", keep); },
        [&](const FileList& f) { return read_dod_csv(f, keep); },
        [&](const FileList& f) { return read_dod_parquet(f, keep); });
  };
  const auto read_saars = [&] {
    if (!saars.files || !*saars.files) return;
    saars.records = read_by_format<registers::DodsaarsRecord>(
        cohort.dodsaars->source_format, **saars.files,
        [&](const FileList& f) { return read_dodsaars_register(f, "DOD cause", keep); },
        [&](const FileList& f) { return read_dodsaars_csv(f, keep); },
        [&](const FileList& f) { return read_dodsaars_parquet(f, keep); });
  };
  const auto read_saasg = [&] {
    if (!saasg.files || !*saasg.files) return;
    saasg.records = read_by_format<registers::DodsaasgRecord>(
        cohort.dodsaasg->source_format, **saasg.files,
        [&](const FileList& f) { return read_dodsaasg_register(f, "DOD cause", keep); },
        [&](const FileList& f) { return read_dodsaasg_csv(f, keep); },
        [&](const FileList& f) { return read_dodsaasg_parquet(f, keep); });
  };
  // Returns only after all three callables have finished, so their captured references stay valid
  // and the results can be read below. Each callable assigns the records of its own register
  // alone, and the shared keep set is reached through a pointer to const, so no lock is taken
  // here.
  tbb::parallel_invoke(read_dod, read_saars, read_saasg);

  if (dod.active) {
    out.registers_active = true;
    // The order matters: after a failed listing records is unset, and this return keeps the next
    // line from dereferencing it.
    KORVANE_RETURN_IF_ERROR(*dod.files);
    KORVANE_RETURN_IF_ERROR(*dod.records);
    out.death_dates = build_death_date_map(**dod.records);
    KORVANE_RETURN_IF_ERROR(write_dod_deaths(**dod.records, dod_path));
  } else {
    KORVANE_RETURN_IF_ERROR(remove_stale_output(dod_path));
  }
  if (saars.active) {
    // Any one active register sets the flag. With DODSAARS alone active it is true while
    // death_dates keeps its initial value, since only the DOD branch fills it.
    out.registers_active = true;
    KORVANE_RETURN_IF_ERROR(*saars.files);
    KORVANE_RETURN_IF_ERROR(*saars.records);
    KORVANE_RETURN_IF_ERROR(write_dodsaars_causes(**saars.records, saars_path));
  } else {
    KORVANE_RETURN_IF_ERROR(remove_stale_output(saars_path));
  }
  if (saasg.active) {
    out.registers_active = true;
    KORVANE_RETURN_IF_ERROR(*saasg.files);
    KORVANE_RETURN_IF_ERROR(*saasg.records);
    KORVANE_RETURN_IF_ERROR(write_dodsaasg_causes(**saasg.records, saasg_path));
  } else {
    KORVANE_RETURN_IF_ERROR(remove_stale_output(saasg_path));
  }
  return out;
}

}  // namespace

Result<std::optional<VndsPersonSummary>> build_vnds_person_summary(const config::PipelineConfig& config,
                                                                   const std::filesystem::path& output_dir,
                                                                   const registers::PersonSet* cohort_ids) {
  auto result = run_vnds(config, output_dir, cohort_ids);
  if (!result) return fail(result.error().to_error());
  // The dereferenced result is an lvalue, so without the move the grouped events would be copied.
  return std::move(*result);
}

Result<DeathOutputs> build_death_outputs(const config::PipelineConfig& config, const std::filesystem::path& output_dir,
                                         const registers::PersonSet* cohort_ids) {
  auto result = run_deaths(config, output_dir, cohort_ids);
  if (!result) return fail(result.error().to_error());
  return std::move(*result);
}

// Takes both results by value, so a caller that moves them in avoids copying the maps.
VitalStatusInputs make_vital_status_inputs(const config::PipelineConfig& config,
                                           std::optional<VndsPersonSummary> vnds, DeathOutputs deaths) {
  VitalStatusInputs inputs;
  // Depends on the section being present, not on its source being active. A configured but
  // inactive VNDS therefore still passes on its codes and re-entry setting, next to an empty vnds.
  if (config.cohort.vnds) {
    inputs.immigration_codes = config.cohort.vnds->immigration_codes;
    inputs.emigration_codes = config.cohort.vnds->emigration_codes;
    inputs.allow_reentry = config.cohort.vnds->allow_reentry;
  }
  inputs.vnds = std::move(vnds);
  inputs.deaths = std::move(deaths);
  return inputs;
}

}  // namespace korvane::vital
