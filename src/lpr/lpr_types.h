// The contact cache: unified patient-register contacts of LPR2 and LPR3,
// stitched care episodes, and what the cache loader hands the LPR artifacts
// and the outcome step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lpr/contact_source_list.h"
#include "lpr/held_records.h"
#include "lpr/lpr2_admission_lookup.h"
#include "registers/calendar.h"
#include "registers/records.h"

namespace korvane::lpr {

// The kind of care, in declaration order (the merge priority is separate).
enum class LprPatientType : std::uint8_t {
  Inpatient = 0,
  ElectiveOutpatient = 1,
  AcuteOutpatient = 2,
  Emergency = 3,
  Outpatient = 4,
  Unknown = 5,
};

struct LprContact {
  registers::ShortText person_id;
  registers::ShortText contact_id;
  registers::OptionalShortText episode_id;
  LprContactSource source = LprContactSource::Admissions;
  std::optional<registers::DateTime> start;
  std::optional<registers::DateTime> end;
  LprPatientType patient_type = LprPatientType::Unknown;
  bool operator==(const LprContact&) const = default;
};

struct LprEpisode {
  registers::ShortText person_id;
  registers::ShortText episode_id;  // "{person_id}-{k}"
  std::optional<registers::DateTime> start;
  std::optional<registers::DateTime> end;
  LprPatientType patient_type = LprPatientType::Unknown;
  std::uint64_t contact_count = 0;
  ContactSourceList sources;
  std::vector<registers::ShortText> source_episode_ids;
  bool operator==(const LprEpisode&) const = default;
};

// Counters over the raw LPR3 contacts (saturating).
struct Lpr3ContactGapCounts {
  std::uint64_t contacts = 0;
  std::uint64_t missing_unit_answering = 0;
  std::uint64_t missing_unit_referring = 0;
  std::uint64_t missing_unit_admitting = 0;
  std::uint64_t missing_urgency = 0;
  bool operator==(const Lpr3ContactGapCounts&) const = default;
};

struct LprLoadDiagnostics {
  std::optional<std::uint64_t> lpr2_diagnosis_rows;
  std::optional<std::uint64_t> lpr2_diagnosis_rows_unmatched;
  std::optional<std::uint64_t> lpr2_admissions_without_diagnosis;
  std::optional<std::uint64_t> lpr3_pair_counter_1;
  std::optional<std::uint64_t> lpr3_pair_counter_2;
  std::optional<std::uint64_t> lpr3_pair_counter_3;
  std::optional<std::uint64_t> lpr3_pair_counter_4;
  bool operator==(const LprLoadDiagnostics&) const = default;
};

struct LprStitchSummary {
  std::uint64_t contacts_seen = 0;
  std::uint64_t episodes = 0;
  std::uint64_t contacts_missing_dates = 0;
  std::int64_t stitch_window_hours = 4;
  bool operator==(const LprStitchSummary&) const = default;
};

// The distinct LPR3 contact ids of a load, in byte order.
using Lpr3ContactIdList = std::vector<std::string>;

// The LPR2 diagnoses of a load, held where their reads put them.
using Lpr2DiagnosisList = HeldRecords<registers::Lpr2DiagnosisRecord>;
// The LPR3 diagnoses and the raw LPR3 contacts of a load, likewise.
using Lpr3DiagnosisList = HeldRecords<registers::Lpr3DiagnosisRecord>;
using Lpr3RawContactList = HeldRecords<registers::Lpr3RawContact>;

// The in-memory result of the contact pipeline.
struct LprCachePayload {
  std::vector<LprContact> contacts;
  std::vector<LprEpisode> episodes;
  Lpr2AdmissionLookup lpr2_admission_index;  // its RECNUMs are the admitted LPR2 RECNUMs
  Lpr3RawContactList lpr3_raw_contacts;
  std::optional<Lpr2DiagnosisList> lpr2_diagnoses;
  std::optional<Lpr3DiagnosisList> lpr3_diagnoses;
  std::optional<Lpr3ContactIdList> lpr3_contact_ids;
  std::optional<std::string> patient_type_method;
  std::optional<std::string> department_unit;
  std::optional<Lpr3ContactGapCounts> lpr3_contact_gaps;
  std::optional<LprLoadDiagnostics> load_diagnostics;
  LprStitchSummary stitch_summary;
};

// One diagnosis joined to a person.
struct KvrDiagnosisRow {
  registers::ShortText person_id;
  registers::ShortText diagnosis_code;
  std::optional<registers::Date> diagnosis_date;
  bool operator==(const KvrDiagnosisRow&) const = default;
};

// A KvrDiagnosisRow whose texts refer into the diagnoses and the records they
// were joined to, which must outlive it.
struct KvrDiagnosisView {
  std::string_view person_id;
  std::string_view diagnosis_code;
  std::optional<registers::Date> diagnosis_date;
};
// Such rows in parts that follow each other, as the blocks that made them.
using KvrDiagnosisViewParts = std::vector<std::vector<KvrDiagnosisView>>;

// How far the two LPR3 evidence routes agree over the same diagnoses.
struct Lpr3EvidenceRouteCounts {
  std::uint64_t diagnosis_count = 0;
  std::uint64_t inpatient_contact_rows = 0;
  std::uint64_t episode_rows = 0;
  // Distinct (person, code) pairs found by exactly one route.
  std::uint64_t keys_in_one_route = 0;
  bool operator==(const Lpr3EvidenceRouteCounts&) const = default;
};

}  // namespace korvane::lpr
