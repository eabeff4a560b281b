// Evidence rows borrowed from the contact cache of this run: the rows the
// LPR step's evidence builders give for the cache (lpr/lpr2_diagnosis_evidence.h,
// lpr/lpr3_evidence_routes.h), in the same order, but pointing at the
// cache's texts instead of copying them. The joins run in blocks on the
// worker pool and each block's rows stay a part of the list. The cache must
// outlive the rows.
#pragma once

#include <string>
#include <vector>

#include "lpr/lpr_types.h"
#include "outcomes/evidence_rows.h"
#include "registers/records.h"

namespace korvane::outcomes {

// One row per diagnosis whose RECNUM is an admission's (exact text) and
// whose code is not blank: the admission's person, the code as stored, the
// admission date, else the diagnosis date; in diagnosis order (as
// lpr::collect_lpr2_map_evidence).
EvidenceRows lpr2_cache_evidence(const lpr::Lpr2DiagnosisList& diagnoses,
                                 const lpr::Lpr2AdmissionLookup& admissions);

// One row per diagnosis whose contact identifier is that of a raw contact
// with a person (the last such contact in list order) and whose code is not
// blank: the contact's person, the code as stored, the contact's date; in
// diagnosis order. With `inpatient_types`, only contacts whose type (absent:
// the empty text) equals one of them, ASCII case ignored (as
// lpr::evidence_via_inpatient_contacts); without, every contact (as
// lpr::evidence_via_all_contacts).
EvidenceRows lpr3_contact_evidence(const lpr::Lpr3DiagnosisList& diagnoses,
                                   const lpr::Lpr3RawContactList& raw_contacts,
                                   const std::vector<std::string>* inpatient_types);

}  // namespace korvane::outcomes
