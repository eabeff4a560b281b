// Where the outcome step finds its patient-register inputs when this run
// holds no contact cache: the LPR step's artifacts read back from the
// prepare output directory (each reader gives nothing when its file cannot
// be used), the register files themselves, or the contact cache loader.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/pipeline_config.h"
#include "lpr/lpr_types.h"
#include "outcomes/evidence_routes.h"
#include "registers/records.h"
#include "runtime/error.h"

namespace korvane::outcomes {

// The artifact in its layout place ("lpr/<name>"), else at the top of the
// output directory; nothing when neither exists.
std::optional<std::filesystem::path> locate_lpr_artifact(const std::filesystem::path& output_dir,
                                                         std::string_view name);

// "lpr2_diagnoses.parquet": `recnum` and `diagnosis_code` required.
std::optional<std::vector<registers::Lpr2DiagnosisRecord>> read_lpr2_diagnoses_artifact(
    const std::filesystem::path& output_dir);
// "lpr2_admission_index.parquet" as a RECNUM map (the last row of a RECNUM wins).
std::optional<lpr::Lpr2AdmissionLookup> read_lpr2_admission_index_artifact(const std::filesystem::path& output_dir);
// "lpr3_diagnoses.parquet": `contact_id` and `diagnosis_code` required.
std::optional<std::vector<registers::Lpr3DiagnosisRecord>> read_lpr3_diagnoses_artifact(
    const std::filesystem::path& output_dir);
// "lpr3_raw_contacts.parquet": `contact_id` and `person_id` required.
std::optional<std::vector<registers::Lpr3RawContact>> read_lpr3_raw_contacts_artifact(
    const std::filesystem::path& output_dir);
// "lpr_unified_contacts.parquet".
std::optional<std::vector<lpr::LprContact>> read_unified_contacts_artifact(const std::filesystem::path& output_dir);
// "lpr_unified_episodes.parquet".
std::optional<std::vector<lpr::LprEpisode>> read_unified_episodes_artifact(const std::filesystem::path& output_dir);

// LPR2 diagnoses joined to persons through the admissions (RECNUM), each
// source taken from the cache, else the artifacts, else the registers. Empty
// when `lpr2_diagnoses_path` is unset or blank or `lpr2_admissions_path` is
// blank. A register that cannot be read fails the call, naming the file.
Result<std::vector<KvrDiagnosisRow>> collect_lpr2_diagnosis_evidence(const std::filesystem::path& output_dir,
                                                                     const std::vector<std::string>& base_paths,
                                                                     const config::LprComponentConfig& lpr,
                                                                     const lpr::LprCachePayload* cache);

// The join of LPR2 diagnoses with an admission map: one row per diagnosis
// whose RECNUM is found and whose code is not blank, dated by the admission
// date, else the diagnosis date.
std::vector<KvrDiagnosisRow> collect_lpr2_map_evidence(const std::vector<registers::Lpr2DiagnosisRecord>& diagnoses,
                                                       const lpr::Lpr2AdmissionLookup& admissions);

// The DIAGNOSER and DIAGNOSE files of the two path specs, paired by position
// in their sorted lists. A file that cannot be read fails the call, naming it.
Result<std::vector<registers::Lpr3DiagnosisRecord>> read_lpr3_diagnosis_registers(
    const std::vector<std::string>& base_paths, const std::string& diagnoser_spec, const std::string& diagnose_spec);

struct UnifiedContactsAndEpisodes {
  std::vector<lpr::LprContact> contacts;
  std::vector<lpr::LprEpisode> episodes;
};

// Runs the contact cache loader over the LPR3 contact registers only (no
// LPR2 paths, no diagnoses) and keeps its contacts and episodes.
Result<UnifiedContactsAndEpisodes> rebuild_unified_contacts(const config::PipelineConfig& config,
                                                            const std::vector<std::string>& base_paths);
// Runs the contact cache loader to collect the joined LPR3 contacts.
Result<std::vector<registers::Lpr3RawContact>> rebuild_lpr3_raw_contacts(const config::PipelineConfig& config,
                                                                         const std::vector<std::string>& base_paths);

}  // namespace korvane::outcomes
