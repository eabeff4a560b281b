// The cohort base lookups: the cohort's person set and each person's birth
// date, read from the cohort base's own columns.
#include <unordered_map>

#include "cohort/cohort_base.h"
#include "cohort/cohort_step.h"
#include "registers/text.h"

namespace korvane::cohort {

Result<std::optional<registers::PersonSet>> read_cohort_person_ids(const std::filesystem::path& output_dir) {
  registers::PersonSet ids;
  KORVANE_ASSIGN_OR_RETURN(const bool found,
                           cohort_base_io::for_each_cohort_person(output_dir, false, [&](const cohort_base_io::CohortPersonRow& row) {
                             if (registers::trim_ws(row.person_id).empty()) return;
                             if (!ids.contains(row.person_id)) ids.emplace(row.person_id);
                           }));
  if (!found) return std::optional<registers::PersonSet>();
  return std::optional<registers::PersonSet>(std::move(ids));
}

Result<std::optional<registers::BirthDateMap>> read_cohort_birth_dates(const std::filesystem::path& output_dir) {
  // Per person the birth date of the row with the latest reference date; of
  // rows with the same reference date the later one in the file.
  struct Entry {
    registers::Date birth;
    std::optional<registers::Date> reference;
  };
  std::unordered_map<std::string, Entry, registers::TextHash, std::equal_to<>> latest;
  KORVANE_ASSIGN_OR_RETURN(const bool found,
                           cohort_base_io::for_each_cohort_person(output_dir, true, [&](const cohort_base_io::CohortPersonRow& row) {
                             if (!row.birth_date || registers::trim_ws(row.person_id).empty()) return;
                             auto it = latest.find(row.person_id);
                             if (it == latest.end()) {
                               latest.emplace(std::string(row.person_id), Entry{*row.birth_date, row.reference_date});
                               return;
                             }
                             if (it->second.reference && row.reference_date && *row.reference_date < *it->second.reference) {
                               return;
                             }
                             it->second = Entry{*row.birth_date, row.reference_date};
                           }));
  if (!found) return std::optional<registers::BirthDateMap>();
  registers::BirthDateMap out;
  out.reserve(latest.size());
  for (auto& [id, entry] : latest) out.emplace(id, entry.birth);
  return std::optional<registers::BirthDateMap>(std::move(out));
}

}  // namespace korvane::cohort
