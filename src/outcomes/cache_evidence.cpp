#include "outcomes/cache_evidence.h"

#include "lpr/lpr2_diagnosis_evidence.h"
#include "lpr/lpr3_evidence_routes.h"

namespace korvane::outcomes {

EvidenceRows lpr2_cache_evidence(const std::vector<registers::Lpr2DiagnosisRecord>& diagnoses,
                                 const lpr::Lpr2AdmissionLookup& admissions) {
  EvidenceRows rows;
  rows.append(lpr::lpr2_map_evidence_views(diagnoses, admissions));
  return rows;
}

EvidenceRows lpr3_contact_evidence(const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
                                   const std::vector<registers::Lpr3RawContact>& raw_contacts,
                                   const std::vector<std::string>* inpatient_types) {
  EvidenceRows rows;
  rows.append(lpr::contact_evidence_views(diagnoses, raw_contacts, inpatient_types));
  return rows;
}

}  // namespace korvane::outcomes
