// The decoded records of the registers, handed to the prepare steps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "registers/calendar.h"
#include "registers/short_text.h"

namespace korvane::registers {

// Hash of texts that also accepts string_view keys, so lookups allocate nothing.
struct TextHash {
  using is_transparent = void;
  // A std::string converts to a view here, so a stored identifier and a view of the same
  // characters hash alike. Lookup by view in PersonSet rests on that, together with
  // `is_transparent` and the transparent std::equal_to<>; dropping one of them brings back a
  // temporary string per lookup.
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// A set of person identifiers.
using PersonSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// ---- Population tables ----------------------------------------------------

enum class RelationKind : std::uint8_t { Mother = 0, Father = 1, Sibling = 2, Partner = 3, Unclassified = 4 };

// `kind` starts as Unclassified because the enumerator with value 0 is Mother: a zeroed default
// would turn a relation nobody classified into a mother.
struct RelationRecord {
  std::string person_id;    // trimmed, not empty
  std::string relative_id;  // trimmed, not empty
  // Kept beside `kind` and compared with it, so two records for the same pair and kind but with
  // different codes are not equal.
  std::optional<std::int32_t> register_code;
  RelationKind kind = RelationKind::Unclassified;
  bool operator==(const RelationRecord&) const = default;
};

// One shard of a population table read: the distinct identifiers pushed into
// it and its row counts (saturating). The set has the person set's type, so
// its nodes can be moved into a table's set as they are.
struct PopulationIdShard {
  // A repeated identifier leaves the set unchanged, so its size can be lower than `total_rows`.
  // When shards are filled by thread, as ShardedSink does, one person can sit in several of them;
  // count persons after merging the sets, not by adding their sizes.
  PersonSet person_ids;
  std::uint64_t total_rows = 0;
  std::uint64_t missing_persons = 0;
};

// ---- BEF and MFR -------------------------------------------------------------

struct BefRecord {
  // The one member that is not optional, which is why kBefOptionalMembers leaves it out.
  std::string person_id;
  // From here to `version` the members match kBefOptionalMembers entry for entry. A member added
  // here but not there still compiles and still counts in operator==, but code that walks the
  // tuple passes over it.
  std::optional<std::int32_t> sex;
  std::optional<std::int32_t> age;
  std::optional<Date> birth_date;
  std::optional<std::string> civil_status;
  // Text rather than a number, so a code with leading zeros would keep them.
  std::optional<std::string> municipality;
  std::optional<std::string> region;
  std::optional<std::int32_t> household_size;
  std::optional<std::int32_t> household_children;
  std::optional<std::int32_t> family_size;
  std::optional<std::int32_t> family_children;
  std::optional<std::int32_t> household_type;
  std::optional<std::int32_t> family_type;
  std::optional<std::string> family_id;
  std::optional<std::int32_t> fm_mark;
  std::optional<std::string> spouse_id;
  std::optional<std::string> cohabiting_partner_id;
  std::optional<std::string> mother_id;
  std::optional<std::string> father_id;
  std::optional<std::int32_t> origin_country;
  std::optional<std::int32_t> ie_type;
  std::optional<std::int32_t> citizenship;
  std::optional<Date> residence_from;
  std::optional<Date> civil_status_from;
  std::optional<std::int32_t> family_position;
  std::optional<std::string> cpr_check;
  std::optional<std::string> cpr_type;
  std::optional<std::int32_t> version;
  // An empty optional equals another empty one but not a zero: records with `household_children`
  // empty and 0 differ.
  bool operator==(const BefRecord&) const = default;
};

// The optional members of a BEF record after the person, in declaration
// order: what packing and the cohort rows walk field by field.
inline constexpr auto kBefOptionalMembers = std::make_tuple(
    &BefRecord::sex, &BefRecord::age, &BefRecord::birth_date, &BefRecord::civil_status, &BefRecord::municipality,
    &BefRecord::region, &BefRecord::household_size, &BefRecord::household_children, &BefRecord::family_size,
    &BefRecord::family_children, &BefRecord::household_type, &BefRecord::family_type, &BefRecord::family_id,
    &BefRecord::fm_mark, &BefRecord::spouse_id, &BefRecord::cohabiting_partner_id, &BefRecord::mother_id,
    &BefRecord::father_id, &BefRecord::origin_country, &BefRecord::ie_type, &BefRecord::citizenship,
    &BefRecord::residence_from, &BefRecord::civil_status_from, &BefRecord::family_position, &BefRecord::cpr_check,
    &BefRecord::cpr_type, &BefRecord::version);


struct MfrRecord {
  std::string person_id;
  std::optional<std::string> mother_id;
  std::optional<std::string> father_id;
  // A plain integer that is 0 until set, so unlike its optional neighbours it has no separate
  // state for a missing value.
  std::int32_t year = 0;
  std::optional<std::int32_t> parity;
  std::optional<std::int32_t> births_count;
  std::optional<std::int32_t> multiple_birth_number;
  std::optional<std::int32_t> multiple_birth_flag;
  std::optional<std::int32_t> gestational_age_days;
  std::optional<std::int32_t> birth_weight_grams;
  std::optional<std::int32_t> apgar_score_5min;
  std::optional<std::int32_t> maternal_age;
  std::optional<std::int32_t> paternal_age;
  std::optional<std::string> source_table;
  bool operator==(const MfrRecord&) const = default;
};

// ---- LPR2 ----------------------------------------------------------------------

struct Lpr2VisitRecord {
  // Optional here but required in Lpr2AdmissionIndexEntry: a visit can be kept without a person,
  // so check it before using it as a key.
  OptionalShortText person_id;
  ShortText recnum;
  std::optional<Date> visit_date;
  bool operator==(const Lpr2VisitRecord&) const = default;
};

struct Lpr2AdmissionIndexEntry {
  ShortText person_id;
  ShortText recnum;
  // Neither date is required and the type does not order them, so a length of stay can be computed
  // only after checking both.
  std::optional<Date> admission_date;
  std::optional<Date> discharge_date;
  bool operator==(const Lpr2AdmissionIndexEntry&) const = default;
};

struct Lpr2DiagnosisRecord {
  // The one member shared with the visit and admission records. A diagnosis has no person of its
  // own, so it can be tied to one only through a record with the same `recnum`.
  ShortText recnum;
  ShortText diagnosis_code;
  OptionalShortText diagnosis_type;
  OptionalShortText diagnosis_subtype;
  std::optional<Date> diagnosis_date;
  bool operator==(const Lpr2DiagnosisRecord&) const = default;
};

// ---- LPR3 ----------------------------------------------------------------------

struct Lpr3RawContact {
  ShortText contact_id;
  ShortText person_id;
  OptionalShortText episode_id;
  OptionalShortText contact_type;
  std::optional<Date> start_date;
  std::optional<Date> end_date;
  // Stored beside `start_date`, not derived from it: one can be set while the other is empty, and
  // equality compares both. Code that changes a contact's start has to update the two together;
  // the same goes for the end.
  std::optional<DateTime> start_timestamp;
  std::optional<DateTime> end_timestamp;
  OptionalShortText source_system;
  OptionalShortText reporting_system;  // filled by the contact pair reader
  OptionalShortText referral_reason;
  OptionalShortText referral_method;
  OptionalShortText contact_reason;
  OptionalShortText priority;
  OptionalShortText unit_answering;
  OptionalShortText unit_referring;
  OptionalShortText unit_admitting;
  bool operator==(const Lpr3RawContact&) const = default;
};

// All four members also exist in Lpr3RawContact under the same names and types, so they can be
// carried over one for one to the contact with the same `contact_id`.
struct Lpr3KontaktRecord {
  ShortText contact_id;
  OptionalShortText reporting_system;
  std::optional<DateTime> start_timestamp;
  std::optional<DateTime> end_timestamp;
  bool operator==(const Lpr3KontaktRecord&) const = default;
};

struct Lpr3DiagnosisRecord {
  // There is no person here; `contact_id` is the member in common with Lpr3RawContact, which has
  // one.
  ShortText contact_id;
  ShortText diagnosis_code;
  OptionalShortText diagnosis_type;
  OptionalShortText diagnosis_type_text;
  OptionalShortText diagnosis_code_type;
  ShortText source_table;  // "DIAGNOSER" or "DIAGNOSE"
  // Optional text, not a bool: testing whether it is present does not tell what it says.
  OptionalShortText later_invalidated;
  bool operator==(const Lpr3DiagnosisRecord&) const = default;
};

// ---- Vital registers ---------------------------------------------------------

struct DodDeathRecord {
  std::string person_id;
  // Optional, so the presence of a record does not guarantee a known date.
  std::optional<Date> death_date;
  std::optional<std::int32_t> age_at_death;
  std::optional<std::string> cpr_check;
  std::optional<std::string> cpr_type;
  bool operator==(const DodDeathRecord&) const = default;
};

struct VndsRecord {
  std::string person_id;
  std::optional<Date> event_date;
  std::optional<std::string> event_code;
  std::optional<std::int32_t> country_code;
  std::optional<std::string> cpr_check;
  std::optional<std::string> cpr_type;
  bool operator==(const VndsRecord&) const = default;
};

struct DodsaarsRecord {
  std::string person_id;
  std::optional<Date> death_date;
  std::optional<std::string> cause_primary;
  // Three separate members rather than a list, so a gap keeps its place: the second can be empty
  // while the third is set.
  std::optional<std::string> cause_secondary_1;
  std::optional<std::string> cause_secondary_2;
  std::optional<std::string> cause_secondary_3;
  std::optional<std::string> cause_manner;
  std::optional<std::string> cpr_check;
  std::optional<std::string> cpr_type;
  bool operator==(const DodsaarsRecord&) const = default;
};

struct DodsaasgRecord {
  std::string person_id;
  std::optional<Date> death_date;
  std::optional<Date> status_date;
  std::optional<std::string> underlying_cause;
  std::optional<std::string> chain_1a;
  std::optional<std::string> chain_1b;
  std::optional<std::string> chain_1c;
  std::optional<std::string> chain_1d;
  // Open in number, unlike the fixed secondary causes of DodsaarsRecord. An empty vector is the
  // one way to say there are none, and order counts in operator==: {A, B} differs from {B, A}.
  std::vector<std::string> other_causes;
  std::optional<std::string> municipality;
  std::optional<std::string> cpr_check;
  std::optional<std::string> cpr_type;
  bool operator==(const DodsaasgRecord&) const = default;
};

}  // namespace korvane::registers
