#include "outcomes/kvr_step.h"

#include <fmt/format.h>
#include <oneapi/tbb/task_group.h>

#include "artifacts/artifact_catalog.h"
#include "config/parquet_tunables.h"
#include "lpr/cache_loading.h"
#include "outcomes/cache_evidence.h"
#include "outcomes/code_sets.h"
#include "outcomes/csv_rows.h"
#include "outcomes/followup_to_age6.h"
#include "outcomes/kvr_diagnoses.h"
#include "outcomes/kvr_results.h"
#include "outcomes/kvr_unmapped_codes.h"
#include "outcomes/lpr_evidence_sources.h"
#include "outcomes/parquet_output.h"
#include "runtime/logging.h"
#include "runtime/paths.h"
#include "registers/register_error.h"
#include "runtime/text.h"

namespace korvane::outcomes {

namespace {

bool lpr3_configured(const config::LprComponentConfig& lpr) {
  return lpr.lpr3_diagnoser_path && !is_blank(*lpr.lpr3_diagnoser_path) && lpr.lpr3_diagnose_path &&
         !is_blank(*lpr.lpr3_diagnose_path) && !is_blank(lpr.lpr3_kontakter_path) &&
         !is_blank(lpr.lpr3_kontakt_path);
}

Error no_inpatient_types() {
  return CohortBuilderError::invalid_path("components.lpr.kvr_inpatient_contact_types",
                                          "inpatient-only KVR classification requires non-empty "
                                          "kvr_inpatient_contact_types (or set kvr_allow_outpatient=true)")
      .to_error();
}

// The LPR2 evidence: borrowed from the cache when it holds the diagnoses,
// else built by the LPR step's evidence builder.
std::expected<EvidenceRows, CohortBuilderError> collect_lpr2_evidence(const config::LprComponentConfig& lpr,
                                                                      const std::filesystem::path& output_dir,
                                                                      const std::vector<std::string>& base_paths,
                                                                      const lpr::LprCachePayload* payload) {
  if (!lpr.lpr2_diagnoses_path || is_blank(*lpr.lpr2_diagnoses_path) || is_blank(lpr.lpr2_admissions_path)) {
    return EvidenceRows{};
  }
  if (payload && payload->lpr2_diagnoses) {
    return lpr2_cache_evidence(*payload->lpr2_diagnoses, payload->lpr2_admission_index);
  }
  auto built = lpr::collect_lpr2_diagnosis_evidence(output_dir, base_paths, lpr, payload);
  if (!built) return std::unexpected(std::move(built).error());
  return EvidenceRows(std::move(*built));
}

Result<EvidenceRows> collect_lpr3_evidence(const config::PipelineConfig& config, const config::LprComponentConfig& lpr,
                                           const std::filesystem::path& output_dir,
                                           const std::vector<std::string>& base_paths,
                                           const lpr::LprCachePayload* payload) {
  const bool contact_route = lpr::kvr_contact_route(lpr);
  // Through the raw contacts of the cache, the rows point at the cache's
  // texts.
  if (contact_route && payload && payload->lpr3_diagnoses) {
    if (lpr.kvr_allow_outpatient) {
      return lpr3_contact_evidence(*payload->lpr3_diagnoses, payload->lpr3_raw_contacts, nullptr);
    }
    if (lpr.kvr_inpatient_contact_types.empty()) return fail(no_inpatient_types());
    return lpr3_contact_evidence(*payload->lpr3_diagnoses, payload->lpr3_raw_contacts,
                                 &lpr.kvr_inpatient_contact_types);
  }

  // The diagnoses.
  std::optional<lpr::Lpr3DiagnosisList> read_diagnoses;
  const lpr::Lpr3DiagnosisList* diagnoses = nullptr;
  if (payload && payload->lpr3_diagnoses) {
    diagnoses = &*payload->lpr3_diagnoses;
  } else if ((read_diagnoses = lpr::read_lpr3_diagnoses(output_dir))) {
    diagnoses = &*read_diagnoses;
  } else {
    // A register that cannot be read fails the step naming the files: an
    // empty evidence list must not pass for a run that never saw them.
    auto from_registers = lpr::build_lpr3_diagnoses(base_paths, *lpr.lpr3_diagnoser_path, *lpr.lpr3_diagnose_path);
    if (!from_registers) return fail(from_registers.error().to_error());
    read_diagnoses = std::move(*from_registers);
    diagnoses = &*read_diagnoses;
  }

  if (!contact_route) {
    if (payload) {
      return EvidenceRows(lpr::evidence_via_unified_episodes(*diagnoses, payload->contacts, payload->episodes));
    }
    auto contacts = lpr::read_unified_contacts(output_dir);
    auto episodes = lpr::read_unified_episodes(output_dir);
    if (contacts && episodes) {
      return EvidenceRows(lpr::evidence_via_unified_episodes(*diagnoses, *contacts, *episodes));
    }
    KORVANE_ASSIGN_OR_RETURN(auto rebuilt, rebuild_unified_contacts(config, base_paths));
    return EvidenceRows(lpr::evidence_via_unified_episodes(*diagnoses, rebuilt.contacts, rebuilt.episodes));
  }

  std::optional<lpr::Lpr3RawContactList> read_contacts;
  const lpr::Lpr3RawContactList* raw = nullptr;
  if (payload) {
    raw = &payload->lpr3_raw_contacts;
  } else if ((read_contacts = lpr::read_lpr3_raw_contacts(output_dir))) {
    raw = &*read_contacts;
  } else {
    KORVANE_ASSIGN_OR_RETURN(read_contacts, rebuild_lpr3_raw_contacts(config, base_paths));
    raw = &*read_contacts;
  }
  if (lpr.kvr_allow_outpatient) return EvidenceRows(lpr::evidence_via_all_contacts(*diagnoses, *raw));
  if (lpr.kvr_inpatient_contact_types.empty()) return fail(no_inpatient_types());
  return EvidenceRows(lpr::evidence_via_inpatient_contacts(*diagnoses, *raw, lpr.kvr_inpatient_contact_types));
}

}  // namespace

bool kvr_reads_unified_contacts(const config::PipelineConfig& config) {
  if (!config.components.lpr) return false;
  const config::LprComponentConfig& lpr = *config.components.lpr;
  return lpr3_configured(lpr) && !lpr::kvr_contact_route(lpr);
}

Result<KvrOutcomesResult> build_kvr_outcomes(const config::PipelineConfig& config,
                                             const std::filesystem::path& output_dir,
                                             const lpr::LprCachePayload* payload,
                                             const vital::VitalStatusInputs& vital) {
  KvrOutcomesResult result;
  if (!config.components.lpr) return result;
  const config::LprComponentConfig& lpr = *config.components.lpr;
  const std::vector<std::string> base_paths = collect_path_values(config.base_path, config.base_paths);

  // The LPR2 evidence, the LPR3 evidence and the cohort side of the
  // follow-up summary need nothing of each other and are formed at once on
  // the worker pool; the cohort side is needed only by the follow-up
  // summary, so the outcome files are formed and written while it is read.
  // Without a contact cache both evidence sources may read whole registers,
  // so they then run one after the other, as the memory of one register read
  // at a time allows.
  std::optional<FollowupCohort> cohort;
  tbb::task_group cohort_reader;
  cohort_reader.run([&] { cohort = read_followup_cohort(output_dir, &vital); });
  // Every return waits for the reader first.
  struct WaitFor {
    tbb::task_group& group;
    ~WaitFor() { group.wait(); }
  } wait_for_cohort{cohort_reader};

  const bool with_lpr3 = lpr3_configured(lpr);
  std::expected<EvidenceRows, CohortBuilderError> lpr2 = EvidenceRows{};
  Result<EvidenceRows> lpr3 = EvidenceRows{};
  auto collect_lpr3 = [&] { lpr3 = collect_lpr3_evidence(config, lpr, output_dir, base_paths, payload); };
  tbb::task_group group;
  group.run([&] {
    lpr2 = collect_lpr2_evidence(lpr, output_dir, base_paths, payload);
    if (with_lpr3 && !payload && lpr2) collect_lpr3();
  });
  if (with_lpr3 && payload) group.run(collect_lpr3);
  group.wait();
  if (!lpr2) return fail(lpr2.error().to_error());
  if (!lpr3) return fail(std::move(lpr3).error());
  EvidenceRows evidence(std::move(*lpr2));
  evidence.append(std::move(*lpr3));

  // "kvr_diagnoses.parquet" needs only the evidence: its rows are encoded
  // while the evidence is folded and "kvr_results.parquet" is encoded. Both
  // files are put in place in writing order once complete.
  const std::uint64_t chunk_rows = config::report_parquet_tunables().parquet_chunk_rows;
  Result<artifacts::ReportParquetWriter> diagnoses_file = fail("kvr_diagnoses.parquet was not written");
  tbb::task_group diagnoses_writer;
  diagnoses_writer.run([&] {
    diagnoses_file = write_kvr_diagnoses_open(artifacts::artifact_path(output_dir, "kvr_diagnoses.parquet"), evidence,
                                              chunk_rows);
  });

  code_sets::KvrCodeSets code_sets;
  const EvidenceCodes codes = classify_evidence_codes(evidence, code_sets);
  KvrFoldResult fold = fold_evidence(evidence, codes, code_sets);
  const auto unmapped = count_unmapped_codes(codes);

  KvrOutcomeSummary summary;
  summary.evidence_rows = evidence.size();
  summary.kvr_positive_children = fold.rows.size();
  summary.blank_code_rows = fold.counts.blank_code_rows;
  summary.relevant_rows_without_date = fold.counts.relevant_rows_without_date;
  summary.unmapped_code_rows = fold.counts.unmapped_code_rows;
  summary.blank_person_rows = fold.counts.blank_person_rows;
  if (summary.blank_person_rows > 0) {
    log_warn(fmt::format("kvr: {} relevant diagnosis rows without a person id were left out of kvr_results.parquet",
                         summary.blank_person_rows));
  }

  auto results_file =
      write_kvr_results_open(artifacts::artifact_path(output_dir, "kvr_results.parquet"), fold.rows, chunk_rows);
  diagnoses_writer.wait();
  if (!results_file) return fail(std::move(results_file).error());
  if (!diagnoses_file) {
    KORVANE_RETURN_IF_ERROR(close_parquet_chunks(*results_file));
    return fail(std::move(diagnoses_file).error());
  }

  // The outcome files are completed side by side (each synced and renamed
  // from its own temporary name) while the follow-up summary waits for the
  // cohort side; failures are reported in writing order.
  Status results_closed;
  Status diagnoses_closed;
  Status unmapped_written;
  tbb::task_group completing;
  completing.run([&] { results_closed = close_parquet_chunks(*results_file); });
  completing.run([&] { diagnoses_closed = close_parquet_chunks(*diagnoses_file); });
  completing.run([&] {
    unmapped_written = write_csv_rows(unmapped, artifacts::artifact_path(output_dir, "kvr_unmapped_codes.csv"));
  });
  cohort_reader.wait();
  Status followup_written;
  std::vector<std::string> followup_files;
  if (cohort) {
    followup_written = write_followup_tables(output_dir, summarize_followup(*cohort, fold.rows), followup_files);
  }
  completing.wait();
  KORVANE_RETURN_IF_ERROR(results_closed);
  summary.outputs.push_back("kvr_results.parquet");
  KORVANE_RETURN_IF_ERROR(diagnoses_closed);
  summary.outputs.push_back("kvr_diagnoses.parquet");
  KORVANE_RETURN_IF_ERROR(unmapped_written);
  summary.outputs.push_back("kvr_unmapped_codes.csv");
  KORVANE_RETURN_IF_ERROR(followup_written);
  summary.outputs.insert(summary.outputs.end(), followup_files.begin(), followup_files.end());
  result.summary = std::move(summary);
  return result;
}

}  // namespace korvane::outcomes
