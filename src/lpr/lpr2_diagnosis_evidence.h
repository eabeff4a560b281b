// LPR2 diagnoses joined to their admissions: an LPR2_DIAG row names its
// admission by RECNUM, and only the admission carries the person and the
// admission date. The diagnoses and the admission index each come from the
// first source that serves: the contact cache, else this run's artifacts
// ("lpr2_diagnoses.parquet", "lpr2_admission_index.parquet"), else the
// LPR2_DIAG and LPR2_ADM registers.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "config/sections_components.h"
#include "lpr/lpr3_evidence_routes.h"
#include "lpr/lpr_types.h"
#include "registers/records.h"
#include "registers/register_error.h"

namespace korvane::lpr {

// One evidence row per diagnosis whose RECNUM is an admission's (exact text)
// and whose code is not blank: the admission's person, the code as stored,
// the admission date, else the diagnosis date. In diagnosis order.
std::vector<KvrDiagnosisRow> collect_lpr2_map_evidence(const Lpr2DiagnosisList& diagnoses,
                                                       const Lpr2AdmissionLookup& admissions);
// The same rows, pointing at the diagnoses' and the look-up's texts.
std::vector<KvrDiagnosisView> lpr2_map_evidence_views(const Lpr2DiagnosisList& diagnoses,
                                                      const Lpr2AdmissionLookup& admissions);
// The same rows as they are made, block by block on the pool: the parts in
// order hold the rows in order.
KvrDiagnosisViewParts lpr2_map_evidence_parts(const Lpr2DiagnosisList& diagnoses,
                                              const Lpr2AdmissionLookup& admissions);

// Empty when `lpr2_diagnoses_path` is absent or blank or
// `lpr2_admissions_path` is blank. Fails when a register has to be read and
// cannot be: "failed to read LPR SAS7BDAT: io boundary error: kind=kvr_read
// source={register error}" for LPR2_ADM, the LPR2_DIAG read error naming the
// file for a diagnosis file.
std::expected<std::vector<KvrDiagnosisRow>, CohortBuilderError> collect_lpr2_diagnosis_evidence(
    const std::filesystem::path& output_dir, const std::vector<std::string>& roots,
    const config::LprComponentConfig& lpr, const LprCachePayload* payload);

}  // namespace korvane::lpr
