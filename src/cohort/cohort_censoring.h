// Cohort censoring: each cohort child's follow-up start (its birth date),
// death, emigration, resident eligibility and the censoring date and reason
// that follow, in "cohort_censoring.parquet" (one row per child).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registers/records.h"

namespace korvane::cohort {

inline constexpr std::string_view kCohortCensoringFile = "cohort_censoring.parquet";

enum class CensorReason : std::uint8_t { Death = 0, Emigration = 1, None = 2 };
// "Death", "Emigration", "None".
std::string_view censor_reason_text(CensorReason reason);

struct CohortCensoringRow {
  std::string person_id;
  registers::Date index_date;
  std::optional<registers::Date> death_date;
  std::optional<registers::Date> emigration_date;
  std::optional<registers::Date> censor_date;
  bool eligible_resident = true;
  CensorReason censor_reason = CensorReason::None;
  bool operator==(const CohortCensoringRow&) const = default;
};

// The censoring date and reason of a death and an emigration date: the
// earlier of the two; death on the same day wins.
std::pair<std::optional<registers::Date>, CensorReason> censor_by(std::optional<registers::Date> death,
                                                                  std::optional<registers::Date> emigration);

// The rows of the file in file order; none when it is missing or unusable.
std::optional<std::vector<CohortCensoringRow>> read_cohort_censoring(const std::filesystem::path& output_dir);

}  // namespace korvane::cohort
