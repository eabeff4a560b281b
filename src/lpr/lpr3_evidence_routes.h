// The evidence rows of LPR3 diagnoses: a diagnosis names only its contact,
// so it reaches a person and a date through the raw LPR3 contacts (all, or
// those of the inpatient contact types) or through the unified contacts and
// the inpatient episodes they fall into. All functions are pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lpr/lpr_types.h"
#include "registers/calendar.h"
#include "registers/records.h"

namespace korvane::lpr {

// The rows of `views`, texts copied (on the pool).
std::vector<KvrDiagnosisRow> rows_of_views(const std::vector<KvrDiagnosisView>& views);
// The rows of the parts in one list, in order.
std::vector<KvrDiagnosisView> joined_parts(KvrDiagnosisViewParts parts);

// The rows evidence_via_inpatient_contacts (with `inpatient_types`) or
// evidence_via_all_contacts (without) give, in the same order, pointing at
// the diagnoses' and contacts' texts.
std::vector<KvrDiagnosisView> contact_evidence_views(const Lpr3DiagnosisList& diagnoses,
                                                     const Lpr3RawContactList& raw_contacts,
                                                     const std::vector<std::string>* inpatient_types);
// The same rows as they are made, block by block on the pool.
KvrDiagnosisViewParts contact_evidence_parts(const Lpr3DiagnosisList& diagnoses,
                                             const Lpr3RawContactList& raw_contacts,
                                             const std::vector<std::string>* inpatient_types);

// Through the raw contacts whose contact type equals one of `inpatient_types`
// (ASCII case ignored, no trimming; an absent type is the empty text).
std::vector<KvrDiagnosisRow> evidence_via_inpatient_contacts(
    const Lpr3DiagnosisList& diagnoses,
    const Lpr3RawContactList& raw_contacts, const std::vector<std::string>& inpatient_types);
// Through the raw contacts of any type.
std::vector<KvrDiagnosisRow> evidence_via_all_contacts(const Lpr3DiagnosisList& diagnoses,
                                                       const Lpr3RawContactList& raw_contacts);
// Through the LPR3 unified contacts and the first episode window of the
// person that contains the contact's start, when that episode is inpatient.
// Links key on (source, contact id): only LPR3 contacts can carry an LPR3
// diagnosis, whatever identifiers the LPR2 contacts have.
std::vector<KvrDiagnosisRow> evidence_via_unified_episodes(const Lpr3DiagnosisList& diagnoses,
                                                           const std::vector<LprContact>& contacts,
                                                           const std::vector<LprEpisode>& episodes);

Lpr3EvidenceRouteCounts compare_lpr3_evidence_routes(const Lpr3DiagnosisList& diagnoses,
                                                     const std::vector<LprContact>& contacts,
                                                     const std::vector<LprEpisode>& episodes,
                                                     const std::vector<std::string>& inpatient_types,
                                                     const Lpr3RawContactList& raw_contacts);

}  // namespace korvane::lpr
