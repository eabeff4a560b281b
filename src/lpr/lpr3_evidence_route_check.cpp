// check_lpr3_evidence_routes: the two LPR3 evidence routes over the same
// diagnoses, each input from the first source that has it (the cache, else
// this run's artifact, else the registers for the diagnoses).
#include "lpr/lpr3_evidence_routes.h"
#include "lpr/lpr3_register_diagnoses.h"
#include "lpr/lpr_diagnosis_artifacts.h"
#include "lpr/lpr_step.h"
#include "lpr/lpr_unified_artifacts.h"
#include "runtime/logging.h"
#include "runtime/paths.h"
#include "runtime/text.h"

namespace korvane::lpr {

Result<std::optional<Lpr3EvidenceRouteCounts>> check_lpr3_evidence_routes(const config::PipelineConfig& config,
                                                                          const std::filesystem::path& output_dir,
                                                                          const LprCachePayload* payload) {
  if (!config.components.lpr) return std::optional<Lpr3EvidenceRouteCounts>{};
  const auto& lpr = *config.components.lpr;
  if (!lpr.lpr3_diagnoser_path || is_blank(*lpr.lpr3_diagnoser_path) || !lpr.lpr3_diagnose_path ||
      is_blank(*lpr.lpr3_diagnose_path)) {
    return std::optional<Lpr3EvidenceRouteCounts>{};
  }
  const auto roots = collect_path_values(config.base_path, config.base_paths);

  // Diagnoses: cache, else artifact, else registers. A register read that
  // fails fails the check: counts over an empty list would pass for a
  // comparison that never saw the diagnoses.
  Lpr3DiagnosisList owned_diagnoses;
  const Lpr3DiagnosisList* diagnoses = &owned_diagnoses;
  if (payload && payload->lpr3_diagnoses) {
    diagnoses = &*payload->lpr3_diagnoses;
  } else if (auto from_file = read_lpr3_diagnoses(output_dir)) {
    owned_diagnoses = std::move(*from_file);
  } else {
    auto from_registers = build_lpr3_diagnoses(roots, *lpr.lpr3_diagnoser_path, *lpr.lpr3_diagnose_path);
    if (!from_registers) return std::unexpected(from_registers.error().to_error());
    owned_diagnoses = std::move(*from_registers);
  }

  std::vector<LprContact> owned_contacts;
  std::vector<LprEpisode> owned_episodes;
  Lpr3RawContactList owned_raw;
  const std::vector<LprContact>* contacts = &owned_contacts;
  const std::vector<LprEpisode>* episodes = &owned_episodes;
  const Lpr3RawContactList* raw = &owned_raw;
  if (payload) {
    contacts = &payload->contacts;
    episodes = &payload->episodes;
    raw = &payload->lpr3_raw_contacts;
  } else {
    if (auto c = read_unified_contacts(output_dir)) owned_contacts = std::move(*c);
    if (auto e = read_unified_episodes(output_dir)) owned_episodes = std::move(*e);
    if (auto r = read_lpr3_raw_contacts(output_dir)) owned_raw = std::move(*r);
  }
  if (contacts->empty() || episodes->empty() || raw->empty()) return std::optional<Lpr3EvidenceRouteCounts>{};

  const auto counts =
      compare_lpr3_evidence_routes(*diagnoses, *contacts, *episodes, lpr.kvr_inpatient_contact_types, *raw);
  log_debug("lpr3 evidence route check", {{"diagnoses", std::to_string(counts.diagnosis_count)},
                                          {"inpatient_contact_rows", std::to_string(counts.inpatient_contact_rows)},
                                          {"episode_rows", std::to_string(counts.episode_rows)},
                                          {"keys_in_one_route", std::to_string(counts.keys_in_one_route)}});
  return std::optional<Lpr3EvidenceRouteCounts>{counts};
}

}  // namespace korvane::lpr
