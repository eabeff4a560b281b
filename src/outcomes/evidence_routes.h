// Diagnosis evidence: one diagnosis joined to a person and a date, and the
// three ways an LPR3 diagnosis (which names only its contact) reaches a
// person: through inpatient raw contacts, through any raw contact, or through
// the inpatient care episode its unified contact falls into. All functions
// are pure and keep the order of the diagnoses they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lpr/lpr_types.h"
#include "registers/calendar.h"
#include "registers/records.h"

namespace korvane::outcomes {

struct KvrDiagnosisRow {
  std::string person_id;
  std::string diagnosis_code;
  std::optional<registers::Date> diagnosis_date;
  bool operator==(const KvrDiagnosisRow&) const = default;
};

struct RawContactLink {
  std::string_view person_id;
  std::optional<registers::Date> contact_date;
  const std::optional<std::string>* contact_type = nullptr;
};

using RawContactIndex = std::unordered_map<std::string_view, RawContactLink>;

// Contacts with a non-blank person id, keyed by their contact id as stored;
// the last contact of an id wins. Views into `contacts`.
RawContactIndex index_raw_contacts(const std::vector<registers::Lpr3RawContact>& contacts);

// Diagnoses of contacts whose contact type equals one of `inpatient_types`
// (ASCII case ignored, nothing trimmed; an absent type is the empty text).
std::vector<KvrDiagnosisRow> evidence_via_inpatient_contacts(
    const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
    const std::vector<registers::Lpr3RawContact>& contacts, const std::vector<std::string>& inpatient_types);

// Diagnoses of any indexed contact.
std::vector<KvrDiagnosisRow> evidence_via_all_contacts(const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
                                                       const std::vector<registers::Lpr3RawContact>& contacts);

// Diagnoses of unified contacts whose start falls into an inpatient episode
// of the same person (found by time alone), dated by the episode's start.
std::vector<KvrDiagnosisRow> evidence_via_unified_episodes(
    const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses, const std::vector<lpr::LprContact>& contacts,
    const std::vector<lpr::LprEpisode>& episodes);

struct Lpr3EvidenceRouteCounts {
  std::uint64_t diagnosis_count = 0;
  std::uint64_t inpatient_contact_rows = 0;
  std::uint64_t episode_rows = 0;
  std::uint64_t keys_in_one_route = 0;
  bool operator==(const Lpr3EvidenceRouteCounts&) const = default;
};

// How far the inpatient-contact route and the episode route agree on
// (person, code) pairs.
Lpr3EvidenceRouteCounts compare_lpr3_evidence_routes(const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
                                                     const std::vector<lpr::LprContact>& contacts,
                                                     const std::vector<lpr::LprEpisode>& episodes,
                                                     const std::vector<std::string>& inpatient_types,
                                                     const std::vector<registers::Lpr3RawContact>& raw_contacts);

}  // namespace korvane::outcomes
