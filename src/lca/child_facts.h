// The children of the analysis and their facts: the outcome table's positive
// children joined with the cohort base, the unified episodes, the child birth
// facts and censoring, and the yes/no candidate indicators built from them.
//
// Every input is read as a stream of record batches of only the columns used,
// and only the rows of the outcome table's positive children are kept, so
// memory grows with those children, not with the prepared tables.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/date.h"
#include "runtime/error.h"

namespace korvane::lca {

// One kept row of the outcome table.
struct KvrOutcomeRow {
  std::string person_id;  // as stored, untrimmed
  bool is_kvr = false;
  std::map<std::string, bool> categories;
  // The category text was present but not an object of booleans.
  bool categories_malformed = false;
};

struct KvrResultsRead {
  std::vector<KvrOutcomeRow> rows;  // one per person: the last row of a person wins
  std::uint64_t duplicate_rows = 0;
  std::uint64_t malformed_categories = 0;  // rows whose category text was unusable
  std::uint64_t blank_positive_ids = 0;    // positive rows left out for a blank person id
};

// "kvr_results.parquet" under the prepare output directory. Errors: the file
// is missing (kind absent), or cannot be read (the cause).
struct InputError {
  bool absent = false;
  Error cause;  // why a present file could not be read
};
std::expected<KvrResultsRead, InputError> read_kvr_results(const std::filesystem::path& prepare_dir);

// The parsed category object, or none when the text is not one JSON object
// of booleans.
std::optional<std::map<std::string, bool>> parse_category_json(std::string_view text);

struct CohortFacts {
  std::optional<std::int32_t> sex;
  std::optional<Date> birth_date;
};
struct CensoringFacts {
  bool eligible_resident = false;
  std::optional<Date> death_date;
  std::optional<Date> emigration_date;
};
struct EpisodeSummary {
  std::uint64_t episodes = 0;
  std::uint64_t contacts = 0;
  bool has_emergency = false;
};
// The nine birth-register indicators, each optional.
using BirthFlags = std::array<std::optional<std::uint8_t>, 9>;

// What the step keeps of the companion tables: only persons of `keep`.
template <class T>
struct PersonTable {
  std::unordered_map<std::string, T> rows;
  std::uint64_t duplicate_rows = 0;
};

struct PreparedInputs {
  std::optional<Date> reference_date;  // the latest over all cohort-base rows
  PersonTable<CohortFacts> cohort;
  PersonTable<EpisodeSummary> episodes;
  PersonTable<BirthFlags> birth_flags;
  PersonTable<CensoringFacts> censoring;
  bool censoring_present = false;
};

using PersonKeys = std::unordered_map<std::string, bool>;

// Each reader streams its file; only persons in `keep` are held.
std::expected<void, InputError> read_cohort_base_facts(const std::filesystem::path& prepare_dir,
                                                       const PersonKeys& keep, PreparedInputs& out);
std::expected<void, InputError> read_episode_summaries(const std::filesystem::path& prepare_dir,
                                                       const PersonKeys& keep, PreparedInputs& out);
std::expected<void, InputError> read_birth_flags(const std::filesystem::path& prepare_dir, const PersonKeys& keep,
                                                 PreparedInputs& out);
std::expected<void, InputError> read_censoring_facts(const std::filesystem::path& prepare_dir,
                                                     const PersonKeys& keep, PreparedInputs& out);

struct LcaChildFacts {
  std::string person_id;
  std::string sex;  // "male", "female" or "unknown"
  std::vector<std::optional<std::uint8_t>> indicator_values;
  std::int64_t birth_year = 0;
  std::map<std::string, bool> categories;
  bool categories_malformed = false;
  bool full_followup_to_age6 = false;
  bool has_emergency_episode = false;
};

// Positive children left out, by reason.
struct ChildrenLeftOut {
  std::uint64_t blank_id = 0;
  std::uint64_t no_cohort_row = 0;
  std::uint64_t no_birth_date = 0;
};

// The sixth birthday: the same month and day six years on; 29 February gives 28 February.
Date sixth_birthday(const Date& birth);

// The positive children sorted by person id (byte order), indicator values still empty.
std::vector<LcaChildFacts> build_child_facts(std::vector<KvrOutcomeRow> outcomes, const PreparedInputs& inputs,
                                             const Date& reference_date, ChildrenLeftOut* left_out = nullptr);

// The candidate names in column order; fills every child's indicator values.
std::vector<std::string> build_candidate_indicators(std::vector<LcaChildFacts>& children,
                                                    const PreparedInputs& inputs);

// The nine birth-register indicators of one birth-fact row (fields in the
// order parity, multiple_birth_flag, gestational_age_days,
// birth_weight_grams, apgar_score_5min, maternal_age).
struct BirthFactFields {
  std::optional<std::int32_t> parity;
  std::optional<std::int32_t> multiple_birth_flag;
  std::optional<std::int32_t> gestational_age_days;
  std::optional<std::int32_t> birth_weight_grams;
  std::optional<std::int32_t> apgar_score_5min;
  std::optional<std::int32_t> maternal_age;
};
BirthFlags birth_flags_of(const BirthFactFields& fields);

}  // namespace korvane::lca
