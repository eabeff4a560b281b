#include "outcomes/cache_evidence.h"

#include "lpr/lpr2_diagnosis_evidence.h"
#include "lpr/lpr3_evidence_routes.h"

namespace korvane::outcomes {

namespace {

// The rows stay in the parts the joins made them in: none is copied to
// join the parts.
EvidenceRows rows_of_parts(lpr::KvrDiagnosisViewParts parts) {
  EvidenceRows rows;
  for (auto& part : parts) rows.append(std::move(part));
  return rows;
}

}  // namespace

EvidenceRows lpr2_cache_evidence(const lpr::Lpr2DiagnosisList& diagnoses,
                                 const lpr::Lpr2AdmissionLookup& admissions) {
  return rows_of_parts(lpr::lpr2_map_evidence_parts(diagnoses, admissions));
}

EvidenceRows lpr3_contact_evidence(const lpr::Lpr3DiagnosisList& diagnoses,
                                   const lpr::Lpr3RawContactList& raw_contacts,
                                   const std::vector<std::string>* inpatient_types) {
  return rows_of_parts(lpr::contact_evidence_parts(diagnoses, raw_contacts, inpatient_types));
}

}  // namespace korvane::outcomes
