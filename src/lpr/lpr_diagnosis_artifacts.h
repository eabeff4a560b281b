// The diagnosis and raw-contact artifacts of the contact cache:
// "lpr2_admission_index.parquet", "lpr2_diagnoses.parquet",
// "lpr3_diagnoses.parquet" and "lpr3_raw_contacts.parquet", with their
// readers. A reader never fails: a missing or unusable file gives none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "columnar/schema.h"
#include "lpr/lpr_artifact_files.h"
#include "lpr/lpr_types.h"
#include "registers/records.h"
#include "runtime/error.h"

namespace korvane::lpr {

columnar::SchemaPtr lpr2_admission_index_schema();
columnar::SchemaPtr lpr2_diagnoses_schema();
columnar::SchemaPtr lpr3_diagnoses_schema();
columnar::SchemaPtr lpr3_raw_contacts_schema();

// The cache's admission index as rows, sorted by RECNUM bytes; the index
// keeps no discharge date.
std::vector<registers::Lpr2AdmissionIndexEntry> admission_index_rows(const Lpr2AdmissionLookup& index);

// Writes each file the cache has rows for, in the order admission index,
// LPR2 diagnoses, LPR3 diagnoses, raw LPR3 contacts, and returns their bare
// names in that order. A file the cache has no rows for is removed, so an
// earlier run's file is never read as this run's. Stops at the first failure.
Result<std::vector<std::string>> write_diagnosis_artifacts(const std::filesystem::path& output_dir,
                                                           const LprCachePayload& payload);
// The four files as jobs of write_artifact_group, in that order; the jobs
// borrow `payload`.
std::vector<ArtifactJob> diagnosis_artifact_jobs(const LprCachePayload& payload);
Status write_lpr3_raw_contacts(const Lpr3RawContactList& contacts,
                               const std::filesystem::path& path);
// Removes all four files (a run without a contact cache).
Status remove_stale_diagnosis_artifacts(const std::filesystem::path& output_dir);

std::optional<std::vector<registers::Lpr3DiagnosisRecord>> read_lpr3_diagnoses(const std::filesystem::path& output_dir);
std::optional<std::vector<registers::Lpr3RawContact>> read_lpr3_raw_contacts(const std::filesystem::path& output_dir);
// The LPR2 files: `recnum` and `diagnosis_code` (resp. `person_id` and
// `recnum`) are required; a blank value is kept.
std::optional<std::vector<registers::Lpr2DiagnosisRecord>> read_lpr2_diagnoses_artifact(
    const std::filesystem::path& output_dir);
std::optional<std::vector<registers::Lpr2AdmissionIndexEntry>> read_lpr2_admission_index_artifact(
    const std::filesystem::path& output_dir);

}  // namespace korvane::lpr
