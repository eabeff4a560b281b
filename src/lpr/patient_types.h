// Patient-type classification of joined LPR3 contacts: each contact's kind of
// care from the figures of its hospital unit (overnight and urgency shares),
// by one of two methods, and the conversion into unified contacts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/sections_components.h"
#include "lpr/lpr_types.h"
#include "registers/records.h"

namespace korvane::lpr {

enum class LprPatientTypeMethod : std::uint8_t { DepartmentDataDriven = 0, Hybrid = 1 };
enum class LprDepartmentUnit : std::uint8_t { UnitAnswering = 0, UnitReferring = 1, UnitAdmitting = 2 };
enum class LprUrgency : std::uint8_t { Acute = 0, Elective = 1, Unknown = 2 };

struct LprPatientTypeSettings {
  std::vector<std::string> acute_codes;
  std::vector<std::string> elective_codes;
  double elective_threshold = 0.3;
  double acute_threshold = 0.23;
  LprPatientTypeMethod method = LprPatientTypeMethod::Hybrid;
  LprDepartmentUnit department_unit = LprDepartmentUnit::UnitAnswering;

  // From [components.lpr]: code lists as written; thresholds or 0.3 / 0.23;
  // department_field "referring"/"admitting" (ASCII case ignored, nothing
  // trimmed), else answering; patient_type_method "department",
  // "data_driven" or "department_data_driven", else hybrid.
  static LprPatientTypeSettings from_config(const config::LprComponentConfig& lpr);
  bool operator==(const LprPatientTypeSettings&) const = default;
};

// The DepartmentDataDriven limits.
inline constexpr double kInpatientOvernightShare = 0.94;
inline constexpr double kOutpatientOvernightShare = 0.05;
inline constexpr double kInpatientElectiveShare = 0.36;
inline constexpr double kOutpatientElectiveShare = 0.23;

// ("department_data_driven" | "hybrid", "unit_answering" | "unit_referring" | "unit_admitting").
std::pair<std::string, std::string> patient_type_method_label(LprPatientTypeMethod method, LprDepartmentUnit unit);

// Acute when the urgency text (referral_method when present, else priority,
// else "") equals an acute code, else Elective for an elective code, else
// Unknown; ASCII letters compared without case, nothing trimmed.
LprUrgency urgency_class(const registers::Lpr3RawContact& contact, const LprPatientTypeSettings& settings);

// Adds one contact to the gap counters (saturating).
void count_raw_contact_gaps(Lpr3ContactGapCounts& gaps, const registers::Lpr3RawContact& contact);

struct Lpr3ContactIds {
  Lpr3ContactIdList ids;
  Lpr3ContactGapCounts gaps;
};
// Nothing for an empty list; else the distinct contact ids and the gaps.
std::optional<Lpr3ContactIds> collect_lpr3_contact_ids(const Lpr3RawContactList& contacts);

struct PatientTypeClassification {
  std::vector<LprPatientType> types;  // one per contact, in input order
  std::optional<Lpr3ContactIdList> contact_ids;
  std::optional<Lpr3ContactGapCounts> gaps;
};
// Classifies every contact (and collects the ids beside it on the pool).
PatientTypeClassification classify_patient_types(const Lpr3RawContactList& contacts,
                                                 const LprPatientTypeSettings& settings);

// The unified contact of a joined LPR3 contact: start from start_timestamp,
// else start_date at midnight; end likewise; source Contacts.
LprContact to_unified_contact(const registers::Lpr3RawContact& contact, LprPatientType type);

}  // namespace korvane::lpr
